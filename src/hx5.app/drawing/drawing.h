// Vector drawing: the pen, and stroked polylines and filled polygons in the current slot's bitmap.
#pragma once

// The pen's colour index; the polygon requests store into it directly.
extern int linecolor;

// Sets the dash style (clamped to 1..6), the width (negatives become 0) and the colour index, and loads ncol
// colours from planes (ncol reds, then greens, then blues). Always 0.
int style(int lstyle, int lwidth, int lcolor, int ncol, const float* planes);

// Strokes (fill false) the npts-point polyline or fills (fill true) the polygon with corners x, y in plot
// units into the current slot's bitmap with the pen. Always 0. Where memory runs out it throws
// std::bad_alloc: what was drawn so far stays, and the pen and drawing's storage are left fit for the next
// record.
int pathop(bool fill, int npts, const float* x, const float* y);
