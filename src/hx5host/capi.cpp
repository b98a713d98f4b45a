// The C face of the host library: each function forwards to the session and keeps the failure's message.

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.h"
#include "hx5host.hpp"

// The two faces name the protocol's cursor option bits; both must say what the server reads.
static_assert(HX5HOST_CURSOR_BELL == hx5host::cursoropt::bell &&
              hx5host::cursoropt::bell == hx5::wire::curopt::bell);
static_assert(HX5HOST_CURSOR_RUBBERBAND == hx5host::cursoropt::rubberband &&
              hx5host::cursoropt::rubberband == hx5::wire::curopt::rubberband);

// C callers see only an incomplete type, so they can hold a pointer to it but must create and
// release it through hx5host_start and hx5host_free.
struct hx5host_session {
  hx5host::session s;  // the session itself
};

namespace {

// The message of this thread's last failed call.
thread_local std::string lasterror;

// The diagnostics handler for sessions started from now on, and its user pointer; set from any thread.
struct diagnostichandler {
  hx5host_diagnostic handler = nullptr;  // the host's function, or none
  void* user = nullptr;                  // passed to it with every line
};
std::mutex handlerlock;     // guards handler
diagnostichandler handler;  // the one in force

// A success leaves the earlier message in place. The cast hands the errc number to C unchanged, so
// the errc values and the HX5HOST_ codes must stay equal.
int report(const hx5host::status& st) {
  if (!st) lasterror = st.message;
  return static_cast<int>(st.code);
}

// Also the answer to a null result or a null required array, with the same message and code, so
// the text does not tell which pointer was missing.
int nullsession() {
  lasterror = "hx5host: no session";
  return HX5HOST_ESTATE;
}

// A null pointer or a count of zero or less gives an empty view. The floats are not copied, so the
// caller's array must last through the request.
std::span<const float> plane(const float* p, int n) {
  return n > 0 && p != nullptr ? std::span<const float>(p, static_cast<std::size_t>(n))
                               : std::span<const float>();
}

// The header of a raster image from the C face's arrays: plot[4], data[4] and ntab ramp entries of four,
// which are copied into entries, where the header's ramp points.
hx5host::rasterheader header(int32_t iw, int32_t ih, const float* plot, const float* data, int ntab,
                             const float* ramp, std::vector<hx5host::rampentry>& entries) {
  // The ramp is flat, four floats an entry: entry 2 is read from ramp[8] to ramp[11]. A null ramp
  // or a count of zero or less adds nothing.
  for (int i = 0; i < ntab && ramp != nullptr; ++i)
    entries.push_back({ramp[4 * i], ramp[4 * i + 1], ramp[4 * i + 2], ramp[4 * i + 3]});
  hx5host::rasterheader hd;
  // Set only after the last push_back, since growth can move the elements. The vector belongs to
  // the caller because it must outlive the returned header.
  hd.ramp = entries;
  hd.iw = iw;
  hd.ih = ih;
  // plot and data are read without a test here; the callers have already refused null for both.
  hd.plot = {plot[0], plot[1], plot[2], plot[3]};
  hd.data = {data[0], data[1], data[2], data[3]};
  return hd;
}

}  // namespace

extern "C" {

const char* hx5host_error(void) {
  return lasterror.c_str();
}

void hx5host_set_diagnostic(hx5host_diagnostic fn, void* user) {
  // Function and user pointer change under one lock, so a session starting in another thread
  // cannot pair the new function with the old pointer.
  const std::lock_guard<std::mutex> hold(handlerlock);
  handler = {fn, user};
}

void hx5host_defaults(hx5host_options* opts) {
  if (opts == nullptr) return;
  // The values come from a default-constructed options object, so a default changed in the C++
  // face reaches C callers too. The two strings become NULL, which hx5host_start reads as leaving
  // the C++ default alone.
  const hx5host::options d;
  opts->server = nullptr;
  opts->size = d.size;
  opts->stderr_fd = d.stderrfd;
  opts->stderr_path = nullptr;
  opts->hostpid = d.hostpid;
  opts->startup_timeout = d.startuptimeout;
  opts->request_timeout = d.requesttimeout;
  opts->cursor_timeout = d.cursortimeout;
  opts->stop_timeout = d.stoptimeout;
}

int hx5host_start(const hx5host_options* opts, hx5host_session** out) {
  if (out == nullptr) return nullsession();
  *out = nullptr;
  hx5host_options given;
  hx5host_defaults(&given);
  // The caller's structure replaces the defaults as a whole, so a field left at zero counts as
  // zero. Callers should fill it with hx5host_defaults first and then change single fields.
  if (opts != nullptr) given = *opts;
  hx5host::options o;
  // A std::string cannot be built from a null pointer, hence the test here and for stderr_path.
  if (given.server != nullptr) o.server = given.server;
  o.size = given.size;
  o.stderrfd = given.stderr_fd;
  if (given.stderr_path != nullptr) o.stderrpath = given.stderr_path;
  o.hostpid = given.hostpid;
  o.startuptimeout = given.startup_timeout;
  o.requesttimeout = given.request_timeout;
  o.cursortimeout = given.cursor_timeout;
  o.stoptimeout = given.stop_timeout;
  diagnostichandler d;
  {
    // The pair is copied and the lock released before the start below, which may wait for the
    // server. Other threads can set a handler meanwhile, and this session keeps its copy.
    const std::lock_guard<std::mutex> hold(handlerlock);
    d = handler;
  }
  if (d.handler != nullptr)
    o.diagnostic = [d](std::string_view line) {
      // The host gets the line zero-terminated, which a view need not be.
      const std::string text(line);
      d.handler(text.c_str(), text.size(), d.user);
    };
  // The nothrow form turns a failed allocation into a null pointer, which C callers get as a
  // status rather than an exception.
  auto* h = new (std::nothrow) hx5host_session;
  if (h == nullptr) {
    lasterror = "hx5host: out of memory";
    return HX5HOST_ESYSTEM;
  }
  const hx5host::status st = h->s.start(o);
  if (!st) {
    // st is a value of its own, so its message outlives the session deleted here. *out is still
    // NULL from the top of the function.
    delete h;
    return report(st);
  }
  *out = h;
  return HX5HOST_OK;
}

// The handle stays allocated after this, whatever the status, and still has to go to hx5host_free.
int hx5host_stop(hx5host_session* h) {
  return h == nullptr ? nullsession() : report(h->s.stop());
}

void hx5host_free(hx5host_session* h) {
  delete h;
}

int hx5host_cr(hx5host_session* h, int window, float x0, float y0, float x1, float y1, int32_t* result) {
  // result is bound to a reference in the call below, so a null pointer must be refused before it
  // is dereferenced. The other requests test it for the same reason.
  if (h == nullptr || result == nullptr) return nullsession();
  return report(h->s.cr(window, {x0, y0, x1, y1}, *result));
}

int hx5host_de(hx5host_session* h, int window, int32_t* result) {
  if (h == nullptr || result == nullptr) return nullsession();
  return report(h->s.de(window, *result));
}

int hx5host_st(hx5host_session* h, int lstyle, int lwidth, int lcolor, int ncol, const float* red,
               const float* green, const float* blue, int32_t* result) {
  if (h == nullptr || result == nullptr) return nullsession();
  // Each plane is judged by itself: with ncol 8 and a null green, red and blue have 8 floats and
  // green none.
  return report(
      h->s.st(lstyle, lwidth, lcolor, plane(red, ncol), plane(green, ncol), plane(blue, ncol), *result));
}

int hx5host_er(hx5host_session* h, int window, int32_t* result) {
  if (h == nullptr || result == nullptr) return nullsession();
  return report(h->s.er(window, *result));
}

int hx5host_fl(hx5host_session* h, int32_t* result) {
  if (h == nullptr || result == nullptr) return nullsession();
  return report(h->s.fl(*result));
}

int hx5host_dr(hx5host_session* h, int count, const hx5host_polyline* lines, int32_t* result) {
  if (h == nullptr || result == nullptr || (count > 0 && lines == nullptr)) return nullsession();
  // The vector holds only pens and views; the coordinates stay in the caller's arrays. A count of
  // zero or less passes the test above and makes a request without polylines.
  std::vector<hx5host::polyline> v;
  for (int i = 0; i < count; ++i)
    v.push_back({lines[i].lwidth, lines[i].lstyle, lines[i].lcolor, plane(lines[i].x, lines[i].npts),
                 plane(lines[i].y, lines[i].npts)});
  return report(h->s.dr(v, *result));
}

int hx5host_fi(hx5host_session* h, int count, const hx5host_polygon* shapes, int32_t* result) {
  if (h == nullptr || result == nullptr || (count > 0 && shapes == nullptr)) return nullsession();
  std::vector<hx5host::polygon> v;
  for (int i = 0; i < count; ++i)
    v.push_back({shapes[i].lcolor, plane(shapes[i].x, shapes[i].npts), plane(shapes[i].y, shapes[i].npts)});
  return report(h->s.fi(v, *result));
}

int hx5host_raster(hx5host_session* h, int window, int32_t iw, int32_t ih, const float* plot,
                   const float* data, int ntab, const float* ramp, const float* values, int32_t* result) {
  if (h == nullptr || result == nullptr || plot == nullptr || data == nullptr) return nullsession();
  // Widened before multiplying: a 50000 by 50000 grid has 2500000000 cells, more than an int32_t
  // holds. Zero or negative sides give 0 here, and session::raster refuses the negative ones.
  const long long cells = iw > 0 && ih > 0 ? static_cast<long long>(iw) * ih : 0;
  std::span<const float> vals;
  // Null values for a non-empty grid leave the view empty, so the count test in session::raster
  // reports it: a 3 by 2 grid gives 0 values for 6.
  if (cells > 0 && values != nullptr) vals = std::span<const float>(values, static_cast<std::size_t>(cells));
  // Declared outside the call because the header's ramp points into it until the request returns.
  std::vector<hx5host::rampentry> entries;
  return report(h->s.raster(window, header(iw, ih, plot, data, ntab, ramp, entries), vals, *result));
}

int hx5host_rh(hx5host_session* h, int window, int32_t iw, int32_t ih, const float* plot, const float* data,
               int ntab, const float* ramp, int32_t* result) {
  if (h == nullptr || result == nullptr || plot == nullptr || data == nullptr) return nullsession();
  std::vector<hx5host::rampentry> entries;
  return report(h->s.rh(window, header(iw, ih, plot, data, ntab, ramp, entries), *result));
}

int hx5host_rd(hx5host_session* h, int window, int count, const float* values, int32_t* result) {
  if (h == nullptr || result == nullptr || (count > 0 && values == nullptr)) return nullsession();
  std::span<const float> vals;
  // A negative count leaves the view empty; cast directly, it would become an enormous length.
  if (count > 0) vals = std::span<const float>(values, static_cast<std::size_t>(count));
  return report(h->s.rd(window, vals, *result));
}

int hx5host_cc(hx5host_session* h, int opts, float ax, float ay, float* xpos, float* ypos, unsigned char* key,
               int32_t* result) {
  if (h == nullptr || result == nullptr) return nullsession();
  hx5host::keyanswer a;
  const int st = report(h->s.cc(opts, ax, ay, a));
  // Outputs are written only past this point, so a failed call leaves the caller's variables
  // untouched. The answer goes through a local first because the separate pointers may be null.
  if (st != HX5HOST_OK) return st;
  *result = a.result;
  if (xpos != nullptr) *xpos = a.xpos;
  if (ypos != nullptr) *ypos = a.ypos;
  if (key != nullptr) *key = a.key;
  return st;
}

int hx5host_ct(hx5host_session* h, int opts, float ax, float ay, float* xpos, float* ypos, char* text,
               size_t capacity, int32_t* result) {
  if (h == nullptr || result == nullptr) return nullsession();
  hx5host::textanswer a;
  const int st = report(h->s.ct(opts, ax, ay, a));
  if (st != HX5HOST_OK) return st;
  *result = a.result;
  if (xpos != nullptr) *xpos = a.xpos;
  if (ypos != nullptr) *ypos = a.ypos;
  // A capacity of 0 must be excluded before capacity - 1 is formed, since that would wrap to the
  // largest size.
  if (text != nullptr && capacity > 0) {
    // One byte is kept for the terminator: with capacity 4, the text hello is stored as hel and a
    // zero. The cut is not reported in the status.
    const std::size_t n = a.text.size() < capacity - 1 ? a.text.size() : capacity - 1;
    std::memcpy(text, a.text.data(), n);
    text[n] = '\0';
  }
  return st;
}

int hx5host_gd(hx5host_session* h, float* width, float* aspect, int32_t* result) {
  if (h == nullptr || result == nullptr) return nullsession();
  hx5host::displaymetrics a;
  const int st = report(h->s.gd(a));
  if (st != HX5HOST_OK) return st;
  *result = a.result;
  if (width != nullptr) *width = a.width;
  if (aspect != nullptr) *aspect = a.aspect;
  return st;
}

int hx5host_gr(hx5host_session* h, int window, float* aspect, int32_t* result) {
  if (h == nullptr || result == nullptr) return nullsession();
  hx5host::windowaspect a;
  const int st = report(h->s.gr(window, a));
  if (st != HX5HOST_OK) return st;
  *result = a.result;
  // The same condition as in session::gr: with a non-zero result no aspect was taken from the
  // reply, and the caller's value stays.
  if (a.result == 0 && aspect != nullptr) *aspect = a.aspect;
  return st;
}

int hx5host_ru(hx5host_session* h, float* cpu, float* dt, float* dtsys, int32_t* result) {
  if (h == nullptr || result == nullptr) return nullsession();
  hx5host::usage a;
  const int st = report(h->s.ru(a));
  if (st != HX5HOST_OK) return st;
  *result = a.result;
  if (cpu != nullptr) *cpu = a.cpu;
  if (dt != nullptr) *dt = a.dt;
  if (dtsys != nullptr) *dtsys = a.dtsys;
  return st;
}

int hx5host_trace(hx5host_session* h, const char* path) {
  if (h == nullptr) return nullsession();
  // NULL becomes the empty path, which session::trace takes as the end of the recording.
  return report(h->s.trace(path != nullptr ? path : ""));
}

unsigned char* hx5host_buffer(const hx5host_session* h) {
  return h == nullptr ? nullptr : h->s.buffer();
}

size_t hx5host_size(const hx5host_session* h) {
  return h == nullptr ? 0 : h->s.size();
}

const char* hx5host_name(const hx5host_session* h) {
  return h == nullptr ? "" : h->s.name().c_str();
}

// The request must already be in the bytes that hx5host_buffer returns. The reply replaces it
// there, so the caller reads the result word from the buffer, not from the returned status.
int hx5host_exchange(hx5host_session* h) {
  return h == nullptr ? nullsession() : report(h->s.exchange());
}

}  // extern "C"
