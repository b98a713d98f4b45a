/* The plot benchmark's hx5 host: draws the points of a file in a window of the given size with the host
 * library, in dr requests of plotdata_linesperdr polylines, shows them with fl, prints "done" and keeps the
 * window until its standard input ends. With PLOTS_HX5_PHASES set it also prints, to its standard error, the
 * seconds since its start at which each phase ended: the points read, the server started, the window made,
 * the last dr answered and fl answered, for a breakdown of its time.
 * Usage: plots_hx5 POINTS WIDTH HEIGHT */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <hx5host.h>

#include "plotdata.h"

static int check(int status, const char* what) {
  if (status != HX5HOST_OK) fprintf(stderr, "plots_hx5: %s: %s\n", what, hx5host_error());
  return status == HX5HOST_OK;
}

static double seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* Prints the seconds from t0 at which the phase ended, when phases are asked for. */
static void phase(double t0, const char* what) {
  if (getenv("PLOTS_HX5_PHASES") != NULL) fprintf(stderr, "plots_hx5: %-8s %.4f s\n", what, seconds() - t0);
}

int main(int argc, char** argv) {
  const double t0 = seconds();
  if (argc != 4) {
    fprintf(stderr, "usage: plots_hx5 POINTS WIDTH HEIGHT\n");
    return 2;
  }
  size_t n;
  float *x, *y;
  if (plotdata_read("plots_hx5", argv[1], &n, &x, &y) != 0) return 1;
  phase(t0, "read");
  const float width = (float)atoi(argv[2]), height = (float)atoi(argv[3]);

  hx5host_session* h;
  if (!check(hx5host_start(NULL, &h), "start")) return 1;
  phase(t0, "start");
  int32_t r;
  float display = 0;
  float white_black_r[] = {1, 0}, white_black_g[] = {1, 0}, white_black_b[] = {1, 0};
  int ok = check(hx5host_gd(h, &display, NULL, &r), "gd") && display > 0;
  /* The window's rectangle in display-width units, a little in from the lower left corner. */
  ok = ok &&
       check(hx5host_cr(h, 0, 0.02f, 0.02f, 0.02f + width / display, 0.02f + height / display, &r), "cr");
  ok = ok && check(hx5host_st(h, 1, 1, 1, 2, white_black_r, white_black_g, white_black_b, &r), "st");
  ok = ok && check(hx5host_er(h, 0, &r), "er");
  phase(t0, "window");

  hx5host_polyline lines[plotdata_linesperdr];
  size_t at = 0;
  while (ok && at < n) {
    int count = 0;
    for (; count < plotdata_linesperdr && at < n; ++count) {
      const size_t len = n - at < plotdata_linepoints ? n - at : plotdata_linepoints;
      hx5host_polyline line = {1, 1, 1, (int)len, x + at, y + at};
      lines[count] = line;
      at += len;
    }
    ok = check(hx5host_dr(h, count, lines, &r), "dr");
  }
  phase(t0, "dr");
  ok = ok && check(hx5host_fl(h, &r), "fl");
  phase(t0, "fl");
  if (ok) {
    printf("done\n");
    fflush(stdout);
    plotdata_awaiteof();
  }
  hx5host_free(h);
  free(x);
  free(y);
  return ok ? 0 : 1;
}
