// The byte layout of the transmit buffer: every request, every reply and the request codes.
//
// Both sides of the link use this header, so that an offset is written down exactly once. All numbers are in
// the machine's native byte order (little-endian); int16 and int32 are two's complement, floats IEEE 754
// singles. Offsets count bytes from the first byte of the buffer. Lists and records are packed without
// padding. Access goes through load() and store(), which copy bytes and so never make an unaligned access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hx5::wire {

// A request code: byte 0 of the buffer in bits 24-31, byte 1 in bits 16-23, two spaces in bits 0-15.
constexpr std::uint32_t code(unsigned char b0, unsigned char b1) {
  return (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16) | 0x2020u;
}

// The fourteen request codes, in the order in which the server tests them.
namespace op {
inline constexpr std::uint32_t cr = code('c', 'r');  // open or re-activate a window slot
inline constexpr std::uint32_t de = code('d', 'e');  // close a window slot
inline constexpr std::uint32_t st = code('s', 't');  // set the pen and load the pen colours
inline constexpr std::uint32_t er = code('e', 'r');  // make a slot current and erase it
inline constexpr std::uint32_t fl = code('f', 'l');  // show the current slot's bitmap
inline constexpr std::uint32_t dr = code('d', 'r');  // stroke polylines
inline constexpr std::uint32_t fi = code('f', 'i');  // fill polygons
inline constexpr std::uint32_t rh = code('r', 'h');  // raster image header
inline constexpr std::uint32_t rd = code('r', 'd');  // raster data chunk
inline constexpr std::uint32_t cc = code('c', 'c');  // cursor with a single key
inline constexpr std::uint32_t ct = code('c', 't');  // cursor with a line of text
inline constexpr std::uint32_t gd = code('g', 'd');  // display metrics
inline constexpr std::uint32_t gr = code('g', 'r');  // window aspect
inline constexpr std::uint32_t ru = code('r', 'u');  // CPU usage
}  // namespace op

// Common request header and the result word that overwrites its first four bytes.
namespace hdr {
inline constexpr std::size_t op = 0;      // 2 ASCII characters; bytes 2-3 are never read
inline constexpr std::size_t window = 4;  // int16, slot 0..4
inline constexpr std::size_t count = 6;   // int16, length of the request's list
inline constexpr std::size_t size = 8;    // bytes of the header; the smallest usable buffer
inline constexpr std::size_t result = 0;  // int32 reply: 0 success, -1 bad slot or request, 1 raster failure
}  // namespace hdr

// cr: the window's content rectangle, in display-width units.
namespace cr {
inline constexpr std::size_t x0 = 8;   // float, left edge
inline constexpr std::size_t y0 = 12;  // float, bottom edge
inline constexpr std::size_t x1 = 16;  // float, right edge
inline constexpr std::size_t y1 = 20;  // float, top edge
inline constexpr std::size_t size = 24;
}  // namespace cr

// st: pen and colour planes. The planes are ncol reds, then ncol greens, then ncol blues (floats).
namespace st {
inline constexpr std::size_t lstyle = 8;   // int16, dash style 1..6
inline constexpr std::size_t lwidth = 10;  // int16, line width in bitmap pixels
inline constexpr std::size_t lcolor = 12;  // int16, pen colour index
inline constexpr std::size_t ncol = 14;    // int16, number of colours n
inline constexpr std::size_t planes = 16;  // 3n floats
inline constexpr std::size_t size = 16;
constexpr std::size_t bytes(std::size_t n) {
  return planes + 12 * n;
}
}  // namespace st

// dr: count polyline records from byte 8. A record of n points is 8 + 8n bytes.
namespace dr {
inline constexpr std::size_t first = 8;
inline constexpr std::size_t npts = 0;    // int16, within the record
inline constexpr std::size_t lwidth = 2;  // int16 (width before dash style, unlike st)
inline constexpr std::size_t lstyle = 4;  // int16
inline constexpr std::size_t lcolor = 6;  // int16
inline constexpr std::size_t xplane = 8;  // n floats, then the y plane of n floats
constexpr std::size_t record(std::size_t n) {
  return xplane + 8 * n;
}
}  // namespace dr

// fi: count polygon records from byte 8. A record of n corners is 4 + 8n bytes.
namespace fi {
inline constexpr std::size_t first = 8;
inline constexpr std::size_t lcolor = 0;  // int16, within the record
inline constexpr std::size_t npts = 2;    // int16
inline constexpr std::size_t xplane = 4;  // n floats, then the y plane of n floats
constexpr std::size_t record(std::size_t n) {
  return xplane + 8 * n;
}
}  // namespace fi

// rh: raster header. Rectangles are in plot units; the ramp has ntab entries of value, red, green, blue.
namespace rh {
inline constexpr std::size_t iw = 12;    // int32, grid columns
inline constexpr std::size_t ih = 16;    // int32, grid rows
inline constexpr std::size_t xpmn = 20;  // float, plot rectangle
inline constexpr std::size_t ypmn = 24;
inline constexpr std::size_t xpmx = 28;
inline constexpr std::size_t ypmx = 32;
inline constexpr std::size_t xdmn = 36;  // float, data rectangle: grid column 0, row 0, last column, last row
inline constexpr std::size_t ydmn = 40;
inline constexpr std::size_t xdmx = 44;
inline constexpr std::size_t ydmx = 48;
inline constexpr std::size_t ntab = 52;   // int32, ramp entries
inline constexpr std::size_t ramp = 56;   // ntab entries
inline constexpr std::size_t entry = 16;  // bytes of one ramp entry: four floats
inline constexpr std::size_t size = 56;
constexpr std::size_t bytes(std::size_t n) {
  return ramp + entry * n;
}
}  // namespace rh

// rd: count grid values (floats) from byte 8; window and count in the header.
namespace rd {
inline constexpr std::size_t values = 8;
constexpr std::size_t bytes(std::size_t n) {
  return values + 4 * n;
}
}  // namespace rd

// cc and ct: the same request; the reply overwrites it.
namespace cur {
inline constexpr std::size_t opts = 8;   // int32 request, option bits
inline constexpr std::size_t ax = 12;    // float request, rubber-band anchor x, plot units
inline constexpr std::size_t ay = 16;    // float request, anchor y
inline constexpr std::size_t xpos = 4;   // float reply, cursor x, plot units
inline constexpr std::size_t ypos = 8;   // float reply, cursor y
inline constexpr std::size_t key = 12;   // 1 byte reply (cc): no terminator
inline constexpr std::size_t text = 12;  // bytes reply (ct): ended by a zero byte, up to the buffer's end
inline constexpr std::size_t size = 20;
}  // namespace cur

// The option bits of the cursor requests' opts; the other bits have no effect.
namespace curopt {
inline constexpr std::int32_t bell = 0x01;        // ring the user's alert once when the operation starts
inline constexpr std::int32_t rubberband = 0x02;  // draw the line from the anchor to the crosshair
inline constexpr std::int32_t crosshair =
    0x80;  // crosshair on; the server sets it for the operation's duration
}  // namespace curopt

// gd reply.
namespace gd {
inline constexpr std::size_t width = 4;   // float, display width in pixels
inline constexpr std::size_t aspect = 8;  // float, display height over width
inline constexpr std::size_t size = 12;
}  // namespace gd

// gr: window in the header; reply.
namespace gr {
inline constexpr std::size_t aspect = 4;  // float, the slot's height over width; written only on success
inline constexpr std::size_t size = 8;
}  // namespace gr

// ru reply.
namespace ru {
inline constexpr std::size_t cpu = 4;     // float, total CPU seconds
inline constexpr std::size_t dt = 8;      // float, CPU seconds inside request handling before this request
inline constexpr std::size_t dtsys = 12;  // float, CPU seconds outside request handling
inline constexpr std::size_t size = 16;
}  // namespace ru

// Reads a T at byte offset off of buf.
template <typename T>
T load(const void* buf, std::size_t off) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(buf) + off, sizeof v);
  return v;
}

// Writes v at byte offset off of buf.
template <typename T>
void store(void* buf, std::size_t off, T v) {
  std::memcpy(static_cast<unsigned char*>(buf) + off, &v, sizeof v);
}

}  // namespace hx5::wire
