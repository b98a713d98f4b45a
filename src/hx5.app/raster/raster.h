// Raster images: assembly of gridded data from a header and chunks, resampling and the colour ramp.
#pragma once

// Handles an rh request (header true) or an rd request (header false) that starts at request in the transmit
// buffer; the caller has checked that its ramp or values lie inside the buffer. 0 on success or when more data
// is expected, 1 on failure.
int raster(int window, bool header, const unsigned char* request);
