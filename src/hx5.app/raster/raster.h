// Raster images: assembly of gridded data from a header and chunks, resampling and the colour ramp.
//
// One assembly runs at a time, whatever the slot. A header (rh) loads the colour ramp, fixes the image's
// geometry and reserves its storage; chunks (rd) append grid values; the chunk that brings the last value
// resamples the grid bilinearly to one value per pixel, colours every pixel through the ramp and draws the
// image, scaled without interpolation, into the bitmap of the slot that the completing chunk names. A bitmap
// pixel takes the image pixel under its centre when that centre lies inside the plot rectangle. A completing
// chunk for an open slot without a bitmap draws nothing and answers 0.
//
// Refused input, each with one diagnostic line:
// - a header naming a slot outside 0..4 or a closed slot answers -1; one with more than maxramp ramp entries,
//   a grid side below 1, a plot rectangle whose image size is not a number or cannot be held, or storage
//   above maxrasterbytes answers 1. A refused header, like any header, ends the assembly that was in
//   progress.
// - values beyond the ones still missing are dropped and the chunk completes the grid; a completing chunk
//   naming a slot outside 0..4 or a closed slot answers -1 and the finished image is dropped.
// - a negative ramp size or chunk count never comes from a request: the dispatcher refuses it as a list of
//   negative length, answering -1, before calling here. Should one arrive all the same, a header answers 1
//   like any refused header, and a chunk answers 1 and leaves the assembly as it was.
// The two failures that answer 1 silently are a chunk with no assembly in progress and storage that cannot
// be allocated, or that would leave the window system less than its headroom (platform::roomfor). A ramp
// without entries is accepted: it colours nothing (see lookup).
#pragma once

// The ramp holds at most this many entries.
inline constexpr int maxramp = 256;

// The most bytes one image may hold for its grid values, its pixels and the working storage of resampling
// together.
inline constexpr long long maxrasterbytes = 1ll << 30;

// The geometry of one image, in bitmap pixels, as the header fixed it.
struct imagelayout {
  int iw = 0;      // grid columns
  int ih = 0;      // grid rows
  int bw = 0;      // image width in pixels; 0 or less for an empty image
  int bh = 0;      // image height in pixels; 0 or less for an empty image
  float xpmn = 0;  // plot rectangle: lower left corner of the image
  float ypmn = 0;
  float xpmx = 0;  // plot rectangle: upper right corner
  float ypmx = 0;
  float xdmn = 0;  // data rectangle: position of grid column 0 and row 0
  float ydmn = 0;
  float xdmx = 0;  // data rectangle: position of the last grid column and row
  float ydmx = 0;
};

// Handles an rh request (header true) or an rd request (header false) that starts at request in the transmit
// buffer. count is the header's ramp size or the chunk's number of values, as the caller read it from the
// request and checked that the ramp or the values lie inside the buffer; the request's own field is not read
// again, since the host may have rewritten it since. 0 on success or when more data is expected, 1 on
// failure, -1 for a slot that names no window (see above).
int raster(int window, bool header, const unsigned char* request, int count);

// Writes the colour of data value v under the ramp of the last header into the four bytes at pixel: 0, red,
// green, blue. Each component byte is the low 8 bits of the rounded value, so components outside 0..1 wrap
// around; a component that is not finite gives byte 0. A value that is not finite, and every value under a
// ramp without entries, gives white, the colour of pixels outside the data.
void lookup(unsigned char* pixel, float v);

// Resamples the grid zdat (g.iw * g.ih values, row 0 first) into pixels (g.bw * g.bh pixels of four bytes,
// the top row first), colouring through the ramp of the last header. A pixel whose sampling position lies
// outside the data, or is not a finite number, is white. An image one pixel wide (or high) samples at the
// left (or bottom) edge of the plot rectangle. false, with pixels untouched, when the working storage cannot
// be allocated. Bands of rows run on the worker threads (see resamplebands); the bytes are the same for any
// number of threads.
bool resample(const imagelayout& g, const float* zdat, unsigned char* pixels);

// The number of bands of consecutive rows that resample splits the image of geometry g into on a pool of
// threads threads: 1 when the image is too small to pay for waking them, otherwise enough for each thread to
// take several, so that bands of cheap rows (outside the data) and of dear ones even out.
int resamplebands(const imagelayout& g, int threads);

// The geometry of the image being assembled, or null when no assembly is in progress.
const imagelayout* pending();
