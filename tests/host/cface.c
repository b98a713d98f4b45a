/* A host written in C: the C header compiles as C, and a session runs through it. */
#include <stdio.h>

#include "hx5host.h"

int cface_session(const char* server, char* message, size_t capacity) {
  hx5host_options o;
  hx5host_session* h = NULL;
  float cpu = 0, dt = 0, dtsys = 0;
  int32_t result = -7;
  int st;
  hx5host_defaults(&o);
  o.server = server;
  o.stderr_path = "/dev/null";
  st = hx5host_start(&o, &h);
  if (st != HX5HOST_OK) {
    snprintf(message, capacity, "start: %s", hx5host_error());
    return st;
  }
  st = hx5host_ru(h, &cpu, &dt, &dtsys, &result);
  if (st == HX5HOST_OK && result != 0) {
    snprintf(message, capacity, "ru answered %d", (int)result);
    st = -1;
  } else if (st != HX5HOST_OK) {
    snprintf(message, capacity, "ru: %s", hx5host_error());
  }
  if (st == HX5HOST_OK) {
    st = hx5host_stop(h);
    if (st != HX5HOST_OK) snprintf(message, capacity, "stop: %s", hx5host_error());
  }
  hx5host_free(h);
  return st;
}
