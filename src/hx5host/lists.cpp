// The requests that carry lists: dr and fi with their records of points, and rh and rd with a raster image's
// ramp and values. Their entries in the request table point here.

#include <cstring>
#include <limits>
#include <string>

#include "hx5/wire.h"
#include "internal.h"

namespace hx5host::detail {

namespace {

namespace wire = hx5::wire;

// The most ramp entries a raster header may carry.
constexpr std::size_t maxramp = 256;

// dr and fi: records of points, apart by a lone | in a script.

void writepoints(std::span<const float> x, std::span<const float> y, std::string& out) {
  // Joins each point into one word without a space, so that readpoints gets it back as a single
  // tuple: x 0.5 and y 0.25 become 0.5,0.25. The loop counts by x alone, so y must be at least as
  // long.
  for (std::size_t i = 0; i < x.size(); ++i) add(out, num(x[i]) + ',' + num(y[i]));
}

// Reads "x,y" words up to the end of a record.
bool readpoints(fields& f, const char* what, std::vector<float>& x, std::vector<float>& y) {
  bool ok = true;
  // more() turns false at a lone | as well as at the end of the line, and the | is left unread for
  // readdr or readfi to step over. A record without points is accepted, since ok is then still
  // true.
  while (ok && f.more()) {
    float xy[2];
    ok = f.tuple(what, 2, xy);
    x.push_back(xy[0]);
    y.push_back(xy[1]);
  }
  return ok;
}

}  // namespace

// Works in two passes: the first checks all records and adds up their bytes, the second writes
// them. Nothing may touch b before fits() has agreed, because a refused call must leave the buffer
// as it was.
status encodedr(const call& c, unsigned char* b, std::size_t size) {
  if (c.lines.size() > maxcount)
    return refuse("'dr': " + std::to_string(c.lines.size()) + " records do not fit an int16");
  std::size_t need = wire::dr::first;
  for (const polyline& l : c.lines) {
    if (l.x.size() != l.y.size()) return refuse("'dr': a polyline's x and y differ in length");
    if (l.x.size() > maxcount)
      return refuse("'dr': " + std::to_string(l.x.size()) + " points do not fit an int16");
    // Records vary in length with their points, so the total comes from the same
    // wire::dr::record() that moves the write position below. The two must stay in step, or the
    // size check would not cover what is written.
    need += wire::dr::record(l.x.size());
  }
  if (status r = fits(wire::op::dr, need, size); !r) return r;
  header(b, wire::op::dr);
  wire::store<std::int16_t>(b, wire::hdr::count, static_cast<std::int16_t>(c.lines.size()));
  std::size_t at = wire::dr::first;
  for (const polyline& l : c.lines) {
    const std::size_t n = l.x.size();
    wire::store<std::int16_t>(b, at + wire::dr::npts, static_cast<std::int16_t>(n));
    wire::store<std::int16_t>(b, at + wire::dr::lwidth, l.lwidth);
    wire::store<std::int16_t>(b, at + wire::dr::lstyle, l.lstyle);
    wire::store<std::int16_t>(b, at + wire::dr::lcolor, l.lcolor);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) {
      std::memcpy(b + at + wire::dr::xplane, l.x.data(), 4 * n);
      // The y plane starts right behind the n x values of 4 bytes each: with 3 points it lies 12
      // bytes after the x plane.
      std::memcpy(b + at + wire::dr::xplane + 4 * n, l.y.data(), 4 * n);
    }
    at += wire::dr::record(n);
  }
  return {};
}

bool readdr(fields& f, request& q) {
  // A line without fields is a dr of no records.
  bool ok = true;
  while (ok && f.at < f.w.size()) {
    request::line l;
    ok = f.int16("lwidth", l.lwidth) && f.int16("lstyle", l.lstyle) && f.int16("lcolor", l.lcolor) &&
         readpoints(f, "a point (x,y)", l.x, l.y);
    q.lines.push_back(std::move(l));
    if (!ok || !f.bar()) break;
    ++f.at;
    // A | promises another record. Without this test the loop would simply end and accept a line
    // such as dr 1 1 0 0.5,0.25 | whose six words leave f.at equal to 6 after the bar.
    if (f.at == f.w.size()) ok = f.fail("lwidth of the polyline after |");
  }
  return ok;
}

void writedr(const call& c, const std::string&, std::string& out) {
  for (std::size_t r = 0; r < c.lines.size(); ++r) {
    const polyline& l = c.lines[r];
    // Goes before every record but the first, so a line never ends in a |, which readdr would
    // refuse.
    if (r > 0) add(out, "|");
    add(out, std::to_string(l.lwidth));
    add(out, std::to_string(l.lstyle));
    add(out, std::to_string(l.lcolor));
    writepoints(l.x, l.y, out);
  }
}

// Checks and adds up first and writes afterwards, as encodedr does. A polygon's record has a
// colour but no pen width or style, and its colour comes before the number of corners in the
// script too.
status encodefi(const call& c, unsigned char* b, std::size_t size) {
  if (c.shapes.size() > maxcount)
    return refuse("'fi': " + std::to_string(c.shapes.size()) + " records do not fit an int16");
  std::size_t need = wire::fi::first;
  for (const polygon& p : c.shapes) {
    if (p.x.size() != p.y.size()) return refuse("'fi': a polygon's x and y differ in length");
    if (p.x.size() > maxcount)
      return refuse("'fi': " + std::to_string(p.x.size()) + " corners do not fit an int16");
    need += wire::fi::record(p.x.size());
  }
  if (status r = fits(wire::op::fi, need, size); !r) return r;
  header(b, wire::op::fi);
  wire::store<std::int16_t>(b, wire::hdr::count, static_cast<std::int16_t>(c.shapes.size()));
  std::size_t at = wire::fi::first;
  for (const polygon& p : c.shapes) {
    const std::size_t n = p.x.size();
    wire::store<std::int16_t>(b, at + wire::fi::lcolor, p.lcolor);
    wire::store<std::int16_t>(b, at + wire::fi::npts, static_cast<std::int16_t>(n));
    if (n > 0) {
      std::memcpy(b + at + wire::fi::xplane, p.x.data(), 4 * n);
      std::memcpy(b + at + wire::fi::xplane + 4 * n, p.y.data(), 4 * n);
    }
    at += wire::fi::record(n);
  }
  return {};
}

bool readfi(fields& f, request& q) {
  bool ok = true;
  while (ok && f.at < f.w.size()) {
    request::shape p;
    ok = f.int16("lcolor", p.lcolor) && readpoints(f, "a corner (x,y)", p.x, p.y);
    q.shapes.push_back(std::move(p));
    if (!ok || !f.bar()) break;
    ++f.at;
    if (f.at == f.w.size()) ok = f.fail("lcolor of the polygon after |");
  }
  return ok;
}

void writefi(const call& c, const std::string&, std::string& out) {
  for (std::size_t r = 0; r < c.shapes.size(); ++r) {
    const polygon& p = c.shapes[r];
    if (r > 0) add(out, "|");
    add(out, std::to_string(p.lcolor));
    writepoints(p.x, p.y, out);
  }
}

// rh and rd: a raster image's header and one chunk of its values.

status encoderh(const call& c, unsigned char* b, std::size_t size) {
  // Read without a null test, so every call with this code must have raster set; callof points it
  // at its own header.
  const rasterheader& h = *c.raster;
  if (h.ramp.size() > maxramp)
    return refuse("'rh': " + std::to_string(h.ramp.size()) + " ramp entries, at most " +
                  std::to_string(maxramp));
  if (status r = fits(wire::op::rh, wire::rh::bytes(h.ramp.size()), size); !r) return r;
  header(b, wire::op::rh);
  storewindow(b, c.window);
  wire::store<std::int32_t>(b, wire::rh::iw, h.iw);
  wire::store<std::int32_t>(b, wire::rh::ih, h.ih);
  wire::store<float>(b, wire::rh::xpmn, h.plot.x0);
  wire::store<float>(b, wire::rh::ypmn, h.plot.y0);
  wire::store<float>(b, wire::rh::xpmx, h.plot.x1);
  wire::store<float>(b, wire::rh::ypmx, h.plot.y1);
  wire::store<float>(b, wire::rh::xdmn, h.data.x0);
  wire::store<float>(b, wire::rh::ydmn, h.data.y0);
  wire::store<float>(b, wire::rh::xdmx, h.data.x1);
  wire::store<float>(b, wire::rh::ydmx, h.data.y1);
  wire::store<std::int32_t>(b, wire::rh::ntab, static_cast<std::int32_t>(h.ramp.size()));
  for (std::size_t i = 0; i < h.ramp.size(); ++i) {
    // The size of a header with i ramp entries is also the offset where entry i starts, since the
    // entries follow one another. Each takes four floats, 16 bytes.
    const std::size_t at = wire::rh::bytes(i);
    wire::store<float>(b, at, h.ramp[i].value);
    wire::store<float>(b, at + 4, h.ramp[i].red);
    wire::store<float>(b, at + 8, h.ramp[i].green);
    wire::store<float>(b, at + 12, h.ramp[i].blue);
  }
  return {};
}

// The order of the fields here is the script's order and has to match writerh. The number of ramp
// entries is not limited here; encoderh refuses more than 256.
bool readrh(fields& f, request& q) {
  bool ok = f.int16("window", q.window) && f.int32("iw", q.iw) && f.int32("ih", q.ih) &&
            f.real("xpmn", q.plot.x0) && f.real("ypmn", q.plot.y0) && f.real("xpmx", q.plot.x1) &&
            f.real("ypmx", q.plot.y1) && f.real("xdmn", q.data.x0) && f.real("ydmn", q.data.y0) &&
            f.real("xdmx", q.data.x1) && f.real("ydmx", q.data.y1);
  while (ok && f.at < f.w.size()) {
    float e[4];
    ok = f.tuple("a ramp entry (value,red,green,blue)", 4, e);
    if (ok) q.ramp.push_back({e[0], e[1], e[2], e[3]});
  }
  return ok;
}

void writerh(const call& c, const std::string&, std::string& out) {
  const rasterheader& h = *c.raster;
  add(out, std::to_string(c.window));
  add(out, std::to_string(h.iw));
  add(out, std::to_string(h.ih));
  for (float v : {h.plot.x0, h.plot.y0, h.plot.x1, h.plot.y1, h.data.x0, h.data.y0, h.data.x1, h.data.y1})
    add(out, num(v));
  for (const rampentry& e : h.ramp)
    add(out, num(e.value) + ',' + num(e.red) + ',' + num(e.green) + ',' + num(e.blue));
}

status encoderd(const call& c, unsigned char* b, std::size_t size) {
  const std::size_t n = c.values.size();
  if (n > maxcount) return refuse("'rd': " + std::to_string(n) + " values do not fit an int16");
  if (status r = fits(wire::op::rd, wire::rd::bytes(n), size); !r) return r;
  header(b, wire::op::rd);
  storewindow(b, c.window);
  wire::store<std::int16_t>(b, wire::hdr::count, static_cast<std::int16_t>(n));
  if (n > 0) std::memcpy(b + wire::rd::values, c.values.data(), 4 * n);
  return {};
}

bool readrd(fields& f, request& q) {
  if (!f.int16("window", q.window)) return false;
  // The values come in two forms: numbers on the line itself, or a reference to a values file. For
  // rd 1 @v.txt 100 50 the reference gives file v.txt, first 100 and count 50, and q.values is
  // left as it was.
  if (f.at < f.w.size() && f.w[f.at].starts_with('@')) {
    std::string file(f.w[f.at].substr(1));
    ++f.at;
    long long first = 0;
    long long count = 0;
    // count stops at 32767, the most that one rd can carry, while first may reach far into a long
    // file, up to the int32 limit.
    if (!f.integer("first", 0, std::numeric_limits<std::int32_t>::max(), first) ||
        !f.integer("count", 0, std::numeric_limits<std::int16_t>::max(), count) || !f.end())
      return false;
    f.valuesfile = {true, std::move(file), static_cast<std::size_t>(first), static_cast<std::size_t>(count)};
    return true;
  }
  bool ok = true;
  while (ok && f.at < f.w.size()) {
    float v = 0;
    ok = f.real("a value", v);
    q.values.push_back(v);
  }
  return ok;
}

void writerd(const call& c, const std::string& rdvalues, std::string& out) {
  add(out, std::to_string(c.window));
  if (!rdvalues.empty()) {
    // rdvalues stands in for the whole list and is added as one piece, spaces included, so a
    // reference like @v.txt 100 50 comes out in the form readrd takes.
    add(out, rdvalues);
    return;
  }
  for (float v : c.values) add(out, num(v));
}

}  // namespace hx5host::detail
