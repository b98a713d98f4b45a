// The request table: for each of the fourteen requests, how it goes into the buffer and what its reply
// holds, and how it reads from and writes to a script line. The session and the script format both go
// through it, so a request's layout and its text are written down once, side by side. The requests that
// carry lists (dr, fi, rh, rd) are written down in lists.cpp.

#include <cstring>
#include <string>

#include "hx5/wire.h"
#include "internal.h"

namespace hx5host::detail {

namespace wire = hx5::wire;

status refuse(std::string message) {
  return status{errc::argument, std::move(message)};
}

void header(unsigned char* b, std::uint32_t code) {
  std::memset(b, 0, wire::hdr::size);
  // The code's top byte goes first, whatever the machine's byte order, and its low 16 bits are not
  // stored: 0x63720000 gives 0x63 and 0x72, the letters c and r. This must follow the memset,
  // which clears these bytes too.
  b[wire::hdr::op] = static_cast<unsigned char>(code >> 24);
  b[wire::hdr::op + 1] = static_cast<unsigned char>((code >> 16) & 0xff);
}

void storewindow(unsigned char* b, int window) {
  // Must come after header(), which would clear the slot again. The field is an int16, so a window
  // beyond 32767 would not arrive as given.
  wire::store<std::int16_t>(b, wire::hdr::window, static_cast<std::int16_t>(window));
}

void add(std::string& out, const std::string& t) {
  out += ' ';
  out += t;
}

namespace {

// Requests of a slot alone (de, er, gr) and of nothing at all (fl, gd, ru).

bool readwindow(fields& f, request& q) {
  return f.int16("window", q.window);
}

bool readnothing(fields&, request&) {
  return true;
}

void writewindow(const call& c, const std::string&, std::string& out) {
  add(out, std::to_string(c.window));
}

// The table allows a nullptr for decode and writereply but not for write, so requests without
// fields need this empty function.
void writenothing(const call&, const std::string&, std::string&) {}

// Does not look at the buffer's size, so b must have room for the header. For gr, encodegr first
// checks the room that the reply needs.
template <std::uint32_t code>
status encodewindow(const call& c, unsigned char* b, std::size_t) {
  header(b, code);
  storewindow(b, c.window);
  return {};
}

// A request with no fields beyond the header, and a reply of `need` bytes.
template <std::uint32_t code, std::size_t need>
status encodebare(const call&, unsigned char* b, std::size_t size) {
  // need covers the reply as well as the request, because both use the same buffer: decodegd and
  // decoderu load their fields without a check of their own and rely on this one.
  if (status r = fits(code, need, size); !r) return r;
  header(b, code);
  return {};
}

// cr: a window rectangle.

status encodecr(const call& c, unsigned char* b, std::size_t size) {
  if (status r = fits(wire::op::cr, wire::cr::size, size); !r) return r;
  header(b, wire::op::cr);
  storewindow(b, c.window);
  wire::store<float>(b, wire::cr::x0, c.box.x0);
  wire::store<float>(b, wire::cr::y0, c.box.y0);
  wire::store<float>(b, wire::cr::x1, c.box.x1);
  wire::store<float>(b, wire::cr::y1, c.box.y1);
  return {};
}

bool readcr(fields& f, request& q) {
  return f.int16("window", q.window) && f.real("x0", q.box.x0) && f.real("y0", q.box.y0) &&
         f.real("x1", q.box.x1) && f.real("y1", q.box.y1);
}

void writecr(const call& c, const std::string&, std::string& out) {
  add(out, std::to_string(c.window));
  for (float v : {c.box.x0, c.box.y0, c.box.x1, c.box.y1}) add(out, num(v));
}

// st: the pen and the colour table as three planes.

status encodest(const call& c, unsigned char* b, std::size_t size) {
  const std::size_t n = c.red.size();
  // The three copies below each take 4 * n bytes, with n from the red plane alone; a shorter green
  // or blue plane would be read past its end.
  if (c.green.size() != n || c.blue.size() != n)
    return refuse("'st': the red, green and blue planes differ in length");
  if (n > maxcount) return refuse("'st': " + std::to_string(n) + " colours do not fit an int16");
  if (status r = fits(wire::op::st, wire::st::bytes(n), size); !r) return r;
  header(b, wire::op::st);
  wire::store<std::int16_t>(b, wire::st::lstyle, static_cast<std::int16_t>(c.lstyle));
  wire::store<std::int16_t>(b, wire::st::lwidth, static_cast<std::int16_t>(c.lwidth));
  wire::store<std::int16_t>(b, wire::st::lcolor, static_cast<std::int16_t>(c.lcolor));
  wire::store<std::int16_t>(b, wire::st::ncol, static_cast<std::int16_t>(n));
  if (n > 0) {
    std::memcpy(b + wire::st::planes, c.red.data(), 4 * n);
    // The planes lie one behind the other, red, green, blue: with 2 colours green starts 8 bytes
    // after red and blue 16.
    std::memcpy(b + wire::st::planes + 4 * n, c.green.data(), 4 * n);
    std::memcpy(b + wire::st::planes + 8 * n, c.blue.data(), 4 * n);
  }
  return {};
}

bool readst(fields& f, request& q) {
  bool ok = f.int16("lstyle", q.lstyle) && f.int16("lwidth", q.lwidth) && f.int16("lcolor", q.lcolor);
  while (ok && f.at < f.w.size()) {
    float rgb[3];
    ok = f.tuple("a colour (red,green,blue)", 3, rgb);
    // A script has one word per colour, the request one list per component. The lists grow
    // together and only after a whole colour was read, which keeps them equal in length as
    // encodest demands.
    if (ok) {
      q.red.push_back(rgb[0]);
      q.green.push_back(rgb[1]);
      q.blue.push_back(rgb[2]);
    }
  }
  return ok;
}

void writest(const call& c, const std::string&, std::string& out) {
  add(out, std::to_string(c.lstyle));
  add(out, std::to_string(c.lwidth));
  add(out, std::to_string(c.lcolor));
  for (std::size_t i = 0; i < c.red.size(); ++i)
    add(out, num(c.red[i]) + ',' + num(c.green[i]) + ',' + num(c.blue[i]));
}

// cc and ct: the cursor operations, which wait for the user.

template <std::uint32_t code>
status encodecursor(const call& c, unsigned char* b, std::size_t size) {
  if (status r = fits(code, wire::cur::size, size); !r) return r;
  header(b, code);
  wire::store<std::int32_t>(b, wire::cur::opts, c.opts);
  wire::store<float>(b, wire::cur::ax, c.ax);
  wire::store<float>(b, wire::cur::ay, c.ay);
  return {};
}

bool readcursor(fields& f, request& q) {
  return f.int32("opts", q.opts) && f.real("ax", q.ax) && f.real("ay", q.ay);
}

void writecursor(const call& c, const std::string&, std::string& out) {
  add(out, std::to_string(c.opts));
  add(out, num(c.ax));
  add(out, num(c.ay));
}

void decodecc(const unsigned char* b, std::size_t, reply& r) {
  r.a = wire::load<float>(b, wire::cur::xpos);
  r.b = wire::load<float>(b, wire::cur::ypos);
  r.key = b[wire::cur::key];
}

void decodect(const unsigned char* b, std::size_t size, reply& r) {
  r.a = wire::load<float>(b, wire::cur::xpos);
  r.b = wire::load<float>(b, wire::cur::ypos);
  // The text ends at its zero byte, or at the buffer's end should the zero byte be missing.
  const auto* text = reinterpret_cast<const char*>(b + wire::cur::text);
  // The limit is the room left after the text's offset. size must not be below that offset, or the
  // unsigned subtraction would wrap to a huge number.
  r.text.assign(text, ::strnlen(text, size - wire::cur::text));
}

void writecc(const reply& r, std::string& out) {
  out += " xpos " + num(r.a) + " ypos " + num(r.b) + " key " + std::to_string(r.key);
  // Shows the character only for visible ASCII, 0x21 to 0x7e: 65 gives key 65 'A', while a space
  // or a control code gives the number alone.
  if (r.key >= 0x21 && r.key < 0x7f) out += std::string(" '") + static_cast<char>(r.key) + "'";
}

void writect(const reply& r, std::string& out) {
  out += " xpos " + num(r.a) + " ypos " + num(r.b) + " text \"";
  // Taken as unsigned so that bytes from 0x80 up count as large numbers; as negative chars they
  // would print with more than two hex digits.
  for (unsigned char ch : r.text) {
    // The backslash is escaped too, so that one in the text cannot be taken for the start of an
    // escape. The text a"b followed by a line feed comes out as a\"b\x0a and stays on one line.
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", ch);
      out += b;
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
}

// gd, gr and ru: the queries.

void decodegd(const unsigned char* b, std::size_t, reply& r) {
  r.a = wire::load<float>(b, wire::gd::width);
  r.b = wire::load<float>(b, wire::gd::aspect);
}

void writegd(const reply& r, std::string& out) {
  out += " width " + num(r.a) + " aspect " + num(r.b);
}

status encodegr(const call& c, unsigned char* b, std::size_t size) {
  if (status r = fits(wire::op::gr, wire::gr::size, size); !r) return r;
  return encodewindow<wire::op::gr>(c, b, size);
}

// The aspect is there only for a slot that the server accepted.
void decodegr(const unsigned char* b, std::size_t, reply& r) {
  // Needs r.result filled in before the call. For any other result r.a keeps what it held, and
  // writegr leaves the aspect out by the same test.
  if (r.result == 0) r.a = wire::load<float>(b, wire::gr::aspect);
}

void writegr(const reply& r, std::string& out) {
  if (r.result == 0) out += " aspect " + num(r.a);
}

void decoderu(const unsigned char* b, std::size_t, reply& r) {
  r.a = wire::load<float>(b, wire::ru::cpu);
  r.b = wire::load<float>(b, wire::ru::dt);
  r.c = wire::load<float>(b, wire::ru::dtsys);
}

void writeru(const reply& r, std::string& out) {
  out += " cpu " + num(r.a) + " dt " + num(r.b) + " dtsys " + num(r.c);
}

namespace op = wire::op;

// In the order of the request codes' list.
constexpr kind table[] = {
    {"cr", op::cr, false, encodecr, nullptr, readcr, writecr, nullptr},
    {"de", op::de, false, encodewindow<op::de>, nullptr, readwindow, writewindow, nullptr},
    {"st", op::st, false, encodest, nullptr, readst, writest, nullptr},
    {"er", op::er, false, encodewindow<op::er>, nullptr, readwindow, writewindow, nullptr},
    {"fl", op::fl, false, encodebare<op::fl, wire::hdr::size>, nullptr, readnothing, writenothing, nullptr},
    {"dr", op::dr, false, encodedr, nullptr, readdr, writedr, nullptr},
    {"fi", op::fi, false, encodefi, nullptr, readfi, writefi, nullptr},
    {"rh", op::rh, false, encoderh, nullptr, readrh, writerh, nullptr},
    {"rd", op::rd, false, encoderd, nullptr, readrd, writerd, nullptr},
    {"cc", op::cc, true, encodecursor<op::cc>, decodecc, readcursor, writecursor, writecc},
    {"ct", op::ct, true, encodecursor<op::ct>, decodect, readcursor, writecursor, writect},
    {"gd", op::gd, false, encodebare<op::gd, wire::gd::size>, decodegd, readnothing, writenothing, writegd},
    {"gr", op::gr, false, encodegr, decodegr, readwindow, writewindow, writegr},
    {"ru", op::ru, false, encodebare<op::ru, wire::ru::size>, decoderu, readnothing, writenothing, writeru},
};

}  // namespace

std::span<const kind> kinds() {
  return table;
}

const kind* find(std::uint32_t code) {
  // Compares all 32 bits, though header() and nameof() use only the upper 16: a code with the
  // right letters but other low bits is not found.
  for (const kind& k : table)
    if (k.code == code) return &k;
  return nullptr;
}

const kind* find(std::string_view name) {
  // Matches the whole name and its case, so neither CR nor crx is found.
  for (const kind& k : table)
    if (name == k.name) return &k;
  return nullptr;
}

status fits(std::uint32_t code, std::size_t need, std::size_t size) {
  if (need <= size) return {};
  return refuse("'" + nameof(code) + "' needs " + std::to_string(need) + " bytes, the buffer holds " +
                std::to_string(size));
}

std::string nameof(std::uint32_t code) {
  // Takes the letters from the code itself, not from the table, so it also works for a code that
  // find() does not know. With parentheses instead of braces the two chars would be taken as a
  // count and a fill character.
  return std::string{static_cast<char>(code >> 24), static_cast<char>((code >> 16) & 0xff)};
}

// The call only views q's lists, so q must outlive this object and its lists must not change size
// meanwhile.
callof::callof(const request& q) {
  // Both vectors must be complete before c_ takes spans of them, since a later push_back could
  // move the records and leave the spans pointing at freed memory.
  for (const request::line& l : q.lines) lines_.push_back({l.lwidth, l.lstyle, l.lcolor, l.x, l.y});
  for (const request::shape& p : q.shapes) shapes_.push_back({p.lcolor, p.x, p.y});
  raster_ = {q.iw, q.ih, q.plot, q.data, q.ramp};
  // Filled by position, in the order of call's members; swapping neighbours of the same type, such
  // as lstyle and lwidth, would still compile. Every field is set whatever q.code is, and the
  // encode function picks those it needs.
  c_ = {q.code, q.window, q.box,   q.lstyle, q.lwidth, q.lcolor, q.red, q.green,
        q.blue, lines_,   shapes_, &raster_, q.values, q.opts,   q.ax,  q.ay};
}

}  // namespace hx5host::detail
