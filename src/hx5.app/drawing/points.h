// The points of a request's polylines queued to be stroked together, and of a polygon being filled, read
// from the host's planes into pixels (points.cpp): the drawing entry points' storage between the pen and the
// strokes.
#pragma once

#include <cstdint>
#include <span>

#include "requests.h"

namespace drawing {

// Marks for the next upload the box of the finite points, grown by margin pixels on every side for the line's
// width, its caps and the antialiased edge. It comes before the drawing, so that what a record drew before an
// allocation failed is shown too.
void markdrawn(platform::bitmap& bm, const box& finitebox, double margin);

// Empties the points read and the rows of their blocks.
void clearpoints();

// Empties the points and makes room for a request's total points, up to the most queued at once.
void reservepoints(std::size_t total);

// Queues the polyline x, y (npts points, at least 2, in plot units scaled by sx and sy to pixels) to be
// stroked into bm with the dash style, width and pixel given. The polylines queued before are stroked first
// where its points would not fit in the room the points have, since growing it would move theirs, or where
// they go to another bitmap.
void queuepolyline(platform::bitmap& bm, int npts, const float* x, const float* y, float sx, float sy,
                   const dashstyle& ds, double linewidth, std::uint32_t pixel);

// Reads the queued polylines' points, marks what each will draw and reports its points that are not
// finite, strokes them in order and empties the queue, however the stroking ends.
void strokequeued();

// Reads the polygon x, y (npts points in plot units, scaled by sx and sy) into pixels, in place of any points
// read before: its points, the box of those that are finite and the number that are not.
std::span<const point> readpolygon(int npts, const float* x, const float* y, float sx, float sy, box& finite,
                                   int& bad);

}  // namespace drawing
