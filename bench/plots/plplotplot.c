/* The plot benchmark's PLplot host: draws the points of a file in a window of the given size with PLplot's
 * driver DEVICE (xwin or xcairo), one plline per polyline of plotdata_linepoints points, black on white,
 * without axes; flushes, prints "done" and keeps the window until its standard input ends.
 * Usage: plots_plplot DEVICE POINTS WIDTH HEIGHT */
#include <stdio.h>
#include <stdlib.h>

#include <plplot.h>

#include "plotdata.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: plots_plplot DEVICE POINTS WIDTH HEIGHT\n");
    return 2;
  }
  size_t n;
  float *x, *y;
  if (plotdata_read("plots_plplot", argv[2], &n, &x, &y) != 0) return 1;
  const int width = atoi(argv[3]), height = atoi(argv[4]);
  PLFLT* px = malloc(plotdata_linepoints * sizeof(PLFLT));
  PLFLT* py = malloc(plotdata_linepoints * sizeof(PLFLT));
  if (px == NULL || py == NULL || width <= 0 || height <= 0) return 1;

  plsdev(argv[1]);
  plspage(0, 0, width, height, 0, 0);
  plscolbg(255, 255, 255);
  plscol0(1, 0, 0, 0);
  plspause(0);
  plinit();
  pladv(0);
  plvpor(0, 1, 0, 1);
  plwind(0, 1, 0, (PLFLT)height / width);
  plcol0(1);
  plwidth(1);
  for (size_t at = 0; at < n; at += plotdata_linepoints) {
    const size_t len = n - at < plotdata_linepoints ? n - at : plotdata_linepoints;
    for (size_t i = 0; i < len; ++i) px[i] = x[at + i], py[i] = y[at + i];
    plline((PLINT)len, px, py);
  }
  plflush();
  printf("done\n");
  fflush(stdout);
  plotdata_awaiteof();
  plend();
  free(px);
  free(py);
  free(x);
  free(y);
  return 0;
}
