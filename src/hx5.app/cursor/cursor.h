// The interactive cursor: the modal cursor operation and the crosshair overlay's drawing.
#pragma once

#include <cstddef>

// Runs the cursor operation on the current slot until the user has pressed a key (text false) or ended a line
// (text true), then stores the position in plot units in *xpos and *ypos and the key, or the line ended by a
// zero byte, at out, which has room for capacity bytes. Always 0.
int cursor(bool text, int opts, float ax, float ay, float* xpos, float* ypos, unsigned char* out,
           std::size_t capacity);
