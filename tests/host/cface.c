/* A host written in C: the C header compiles as C, and a session runs through it. */
#include <stdio.h>
#include <string.h>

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

/* The lines a C handler collects: the handler appends each one, and a line feed, to text. */
struct collected {
  char text[256];
  size_t used;
};

static void collect(const char* line, size_t length, void* user) {
  struct collected* c = (struct collected*)user;
  if (c->used + length + 2 > sizeof c->text || line[length] != '\0') return;
  memcpy(c->text + c->used, line, length);
  c->used += length;
  c->text[c->used++] = '\n';
  c->text[c->used] = '\0';
}

/* Runs ru and gd with a diagnostics handler set before the start and copies what it collected to lines. */
int cface_diagnostics(const char* server, char* lines, size_t capacity) {
  hx5host_options o;
  hx5host_session* h = NULL;
  struct collected c = {"", 0};
  float a = 0, b = 0, d = 0;
  int32_t result = 0;
  int st;
  hx5host_defaults(&o);
  o.server = server;
  hx5host_set_diagnostic(collect, &c);
  st = hx5host_start(&o, &h);
  hx5host_set_diagnostic(NULL, NULL);
  if (st == HX5HOST_OK) st = hx5host_ru(h, &a, &b, &d, &result);
  if (st == HX5HOST_OK) st = hx5host_gd(h, &a, &b, &result);
  hx5host_free(h);
  snprintf(lines, capacity, "%s", st == HX5HOST_OK ? c.text : hx5host_error());
  return st;
}
