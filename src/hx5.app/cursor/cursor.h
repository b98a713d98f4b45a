// The interactive cursor: the modal cursor operation and the crosshair overlay's drawing.
#pragma once

#include <cstddef>

#include "hx5/wire.h"
#include "platform.h"

// The option bits of the cursor requests, kept in the overlay view's opts.
namespace cursoropt = hx5::wire::curopt;

// The crosshair state, in display-width units (times width gives pixels in the main view's coordinates).
// The cursor operation is the only writer; the values persist between operations.
extern float cx;  // crosshair x
extern float cy;  // crosshair y
extern float ox;  // rubber-band anchor x
extern float oy;  // rubber-band anchor y

// Runs the cursor operation on the current slot until the user has pressed a key (text false) or ended a line
// (text true), then stores the position in plot units in *xpos and *ypos and the key, or the line ended by a
// zero byte, at out, which has room for capacity bytes. Always 0.
int cursor(bool text, int opts, float ax, float ay, float* xpos, float* ypos, unsigned char* out,
           std::size_t capacity);

// Draws the whole content of an overlay view of the given bounds into context (y up): clears it to fully
// transparent and, with cursoropt::crosshair in opts, strokes in opaque black a horizontal line through cy
// from x 0 to width, a vertical line through cx from y 0 to width times the bounds' height over width, and
// with cursoropt::rubberband the line from the anchor (ax, ay) to the crosshair, all as one path. The line
// width and the other stroke attributes are the context's. Does nothing for a null context.
void crosshair(cairo_t* context, int opts, float ax, float ay, platform::rect bounds);
