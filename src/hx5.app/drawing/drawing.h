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

// One record of a dr request: its pen (as style takes it, with no colours) and its npts points in plot units.
struct pathrecord {
  int lstyle;
  int lwidth;
  int lcolor;
  int npts;
  const float* x;
  const float* y;
};

// Strokes the records in order, each with its own pen, as style and pathop would one record after another,
// with the same bytes and the last record's pen left set; a request long enough is stroked on the worker
// threads. Always 0. Where memory runs out it throws std::bad_alloc, as pathop does, after drawing the
// records read so far.
int polylines(const pathrecord* records, int count);
