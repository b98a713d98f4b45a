/* The points that every host of the plot benchmark draws, as the driver writes them to a file: n x values
 * and then n y values, native 32-bit floats, in plot units (x from 0 to 1 across the window, y from 0 to the
 * window's height over its width). Each host draws them as polylines of plotdata_linepoints points, point
 * i * plotdata_linepoints starting a new one, so that every program draws the same segments. */
#ifndef PLOTDATA_H
#define PLOTDATA_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Points of one polyline, and polylines of one hx5 dr request. */
enum { plotdata_linepoints = 1000, plotdata_linesperdr = 8 };

/* Reads the file at path into *x and *y (malloc'd, n floats each; the caller frees them) and stores n.
 * Returns 0, or -1 with a message on stderr naming the program prog. */
int plotdata_read(const char* prog, const char* path, size_t* n, float** x, float** y);

/* Blocks until standard input ends, which is how the driver tells a host that its run is over. */
void plotdata_awaiteof(void);

#ifdef __cplusplus
}
#endif

#endif
