/* The first-plot benchmark's hx5 host: starts the server, makes one 800 by 600 window and draws a box with
 * major and minor ticks on every side, shows it with fl, prints "done" and keeps the window until its
 * standard input ends. */
#include <stdio.h>
#include <unistd.h>

#include <hx5host.h>

/* Ticks per side: majors every tenth of the box, four minors between. */
enum { majors = 11, minors = 40, ticks = majors + minors, perdr = 8 };

static int check(int status, const char* what) {
  if (status != HX5HOST_OK) fprintf(stderr, "firstplot_hx5: %s: %s\n", what, hx5host_error());
  return status == HX5HOST_OK;
}

int main(int argc, char** argv) {
  hx5host_session* h;
  hx5host_options options;
  hx5host_defaults(&options);
  options.server = argc > 1 ? argv[1] : NULL;
  if (!check(hx5host_start(&options, &h), "start")) return 1;
  int32_t r;
  float display = 0;
  float red[] = {1, 0}, green[] = {1, 0}, blue[] = {1, 0};
  int ok = check(hx5host_gd(h, &display, NULL, &r), "gd") && display > 0;
  ok = ok && check(hx5host_cr(h, 0, 0.02f, 0.02f, 0.02f + 800 / display, 0.02f + 600 / display, &r), "cr");
  ok = ok && check(hx5host_st(h, 1, 1, 1, 2, red, green, blue, &r), "st");
  ok = ok && check(hx5host_er(h, 0, &r), "er");

  /* The box from a tenth to nine tenths of the window, in window units (the width is 1). */
  const float x0 = 0.1f, x1 = 0.9f, y0 = 0.075f, y1 = 0.675f;
  float bx[] = {x0, x1, x1, x0, x0}, by[] = {y0, y0, y1, y1, y0};
  hx5host_polyline box = {1, 1, 1, 5, bx, by};
  ok = ok && check(hx5host_dr(h, 1, &box, &r), "dr");
  static float tx[4 * ticks][2], ty[4 * ticks][2];
  static hx5host_polyline lines[4 * ticks];
  int n = 0;
  for (int side = 0; side < 4; ++side)
    for (int i = 0; i < ticks; ++i, ++n) {
      const int major = i < majors;
      const int k = i - majors;
      const float f = major ? (float)i / 10.0f : ((float)(k / 4) + (float)(k % 4 + 1) / 5.0f) / 10.0f;
      const float len = major ? 0.02f : 0.01f;
      const float x = x0 + f * (x1 - x0), y = y0 + f * (y1 - y0);
      switch (side) {
        case 0:
          tx[n][0] = tx[n][1] = x, ty[n][0] = y0, ty[n][1] = y0 + len;
          break;
        case 1:
          tx[n][0] = tx[n][1] = x, ty[n][0] = y1, ty[n][1] = y1 - len;
          break;
        case 2:
          ty[n][0] = ty[n][1] = y, tx[n][0] = x0, tx[n][1] = x0 + len;
          break;
        default:
          ty[n][0] = ty[n][1] = y, tx[n][0] = x1, tx[n][1] = x1 - len;
          break;
      }
      hx5host_polyline tick = {1, 1, 1, 2, tx[n], ty[n]};
      lines[n] = tick;
    }
  for (int at = 0; ok && at < n; at += perdr)
    ok = check(hx5host_dr(h, n - at < perdr ? n - at : perdr, lines + at, &r), "dr");
  ok = ok && check(hx5host_fl(h, &r), "fl");
  if (ok) {
    printf("done\n");
    fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
  }
  hx5host_free(h);
  return ok ? 0 : 1;
}
