/* The first-plot benchmark's PLplot host: one 800 by 600 window of the xwin driver with a box and its major
 * and minor ticks on every side, no labels; flushes, prints "done" and keeps the window until its standard
 * input ends. */
#include <stdio.h>
#include <unistd.h>

#include <plplot.h>

int main(void) {
  plsdev("xwin");
  plspage(0, 0, 800, 600, 0, 0);
  plscolbg(255, 255, 255);
  plscol0(1, 0, 0, 0);
  plspause(0);
  plinit();
  pladv(0);
  plvpor(0.1, 0.9, 0.1, 0.9);
  plwind(0, 1, 0, 1);
  plcol0(1);
  plbox("bcst", 0.1, 5, "bcst", 0.1, 5);
  plflush();
  printf("done\n");
  fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  plend();
  return 0;
}
