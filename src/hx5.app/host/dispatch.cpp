// The request dispatcher: decodes the request in the transmit buffer, carries it out, answers and posts.

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <new>

#include "cocoasignal.h"
#include "cursor.h"
#include "drawing.h"
#include "host.h"
#include "hx5/wire.h"
#include "platform.h"
#include "raster.h"
#include "windows.h"

int pid = 0;
sem_t* sem = nullptr;
int fd = -1;
unsigned char* shmbuf = nullptr;
long shmsize = 0;
float tout = 0;
float dt = 0;
float dtsys = 0;

namespace {

namespace wire = hx5::wire;

// The signal that, where it is routed to the dispatcher, asks it to serve the buffer like a host message.
constexpr int worksignal = SIGUSR1;

std::int16_t i16(std::size_t off) {
  return wire::load<std::int16_t>(shmbuf, off);
}
std::int32_t i32(std::size_t off) {
  return wire::load<std::int32_t>(shmbuf, off);
}
float f32(std::size_t off) {
  return wire::load<float>(shmbuf, off);
}
float* fptr(std::size_t off) {
  return reinterpret_cast<float*>(shmbuf + off);
}

// A reading of the process's CPU time, user plus system, in the resource-usage form of the statistics: whole
// seconds and the microseconds beyond them. The process CPU clock gives the same total as getrusage (the
// kernel derives the user and system split of getrusage from that very clock) at a lower price, and the
// dispatcher takes two readings a request.
struct cputime {
  long long secs = 0;   // whole seconds
  long long usecs = 0;  // microseconds beyond secs
};

double total(const cputime& u) {
  return static_cast<double>(u.secs) + 1e-6 * static_cast<double>(u.usecs);
}

cputime reading() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return {static_cast<long long>(t.tv_sec), static_cast<long long>(t.tv_nsec / 1000)};
}

void botch() {
  const auto b0 = static_cast<signed char>(shmbuf[0]);
  const auto b1 = static_cast<signed char>(shmbuf[1]);
  std::fprintf(stderr, "hx5:Protocol botch: %c%c(%1x%1x) window %d npts %d\n", b0, b1,
               static_cast<unsigned>(b0), static_cast<unsigned>(b1), i16(wire::hdr::window),
               i16(wire::hdr::count));
}

// The bad-input rule of host.h: false, after one diagnostic line, when a request of need bytes would not fit.
bool fits(unsigned long long need) {
  if (need <= static_cast<unsigned long long>(shmsize)) return true;
  std::fprintf(stderr,
               "hx5:%c%c: request of %llu bytes runs past the end of the %ld-byte transmit buffer, refused\n",
               shmbuf[0], shmbuf[1], need, shmsize);
  return false;
}

bool nonnegative(long n) {
  if (n >= 0) return true;
  std::fprintf(stderr, "hx5:%c%c: negative list length %ld, refused\n", shmbuf[0], shmbuf[1], n);
  return false;
}

// Records a dr or fi request can hold: its record count is an int16.
constexpr int maxrecords = 32767;

// The list of the dr or fi request being served, as checked. The host may rewrite the buffer while a request
// is served (a bug, or another thread of its own), so each length is read from the buffer once, checked, and
// used from here.
struct recordlist {
  int count = 0;                       // records in the request
  std::int16_t npts[maxrecords] = {};  // point count of each record
  pathrecord lines[maxrecords] = {};   // a dr's records as drawing takes them
};
recordlist records;

// Walks the records of a dr or fi request from first (record size from the point count at npts within each
// record), keeps their lengths in records and answers whether they all lie inside the buffer.
bool recordsfit(std::size_t first, std::size_t npts, std::size_t (*record)(std::size_t)) {
  records.count = 0;
  const int count = i16(wire::hdr::count);
  unsigned long long at = first;
  for (int i = 0; i < count; ++i) {
    if (!fits(at + npts + sizeof(std::int16_t))) return false;
    const std::int16_t n = i16(static_cast<std::size_t>(at) + npts);
    if (!nonnegative(n)) return false;
    records.npts[i] = n;
    at += record(static_cast<std::size_t>(n));
    if (!fits(at)) return false;
  }
  records.count = count > 0 ? count : 0;
  return true;
}

int strokes() {
  if (!recordsfit(wire::dr::first, wire::dr::npts, wire::dr::record)) return -1;
  std::size_t at = wire::dr::first;
  for (int i = 0; i < records.count; ++i) {
    const int n = records.npts[i];
    records.lines[i] = {i16(at + wire::dr::lstyle),
                        i16(at + wire::dr::lwidth),
                        i16(at + wire::dr::lcolor),
                        n,
                        fptr(at + wire::dr::xplane),
                        fptr(at + wire::dr::xplane + sizeof(float) * static_cast<std::size_t>(n))};
    at += wire::dr::record(static_cast<std::size_t>(n));
  }
  return polylines(records.lines, records.count);
}

int fills() {
  if (!recordsfit(wire::fi::first, wire::fi::npts, wire::fi::record)) return -1;
  std::size_t at = wire::fi::first;
  for (int i = 0; i < records.count; ++i) {
    const int n = records.npts[i];
    linecolor = i16(at + wire::fi::lcolor);
    pathop(true, n, fptr(at + wire::fi::xplane),
           fptr(at + wire::fi::xplane + sizeof(float) * static_cast<std::size_t>(n)));
    at += wire::fi::record(static_cast<std::size_t>(n));
  }
  return 0;
}

int pen() {
  if (!fits(wire::st::size)) return -1;
  const int n = i16(wire::st::ncol);
  if (n > 0 && !fits(wire::st::bytes(static_cast<std::size_t>(n)))) return -1;
  return style(i16(wire::st::lstyle), i16(wire::st::lwidth), i16(wire::st::lcolor), n,
               fptr(wire::st::planes));
}

int rasterheader() {
  if (!fits(wire::rh::size)) return -1;
  const std::int32_t n = i32(wire::rh::ntab);
  if (!nonnegative(n) || !fits(wire::rh::bytes(static_cast<std::size_t>(n)))) return -1;
  return raster(i16(wire::hdr::window), true, shmbuf, n);
}

int rasterdata() {
  const int n = i16(wire::hdr::count);
  if (!nonnegative(n) || !fits(wire::rd::bytes(static_cast<std::size_t>(n)))) return -1;
  return raster(i16(wire::hdr::window), false, shmbuf, n);
}

int pointer(bool text) {
  // The text area runs to the end of the buffer; it must hold at least the closing zero byte.
  if (!fits(wire::cur::size)) return -1;
  const int opts = i32(wire::cur::opts);
  const float ax = f32(wire::cur::ax);
  const float ay = f32(wire::cur::ay);
  return cursor(text, opts, ax, ay, fptr(wire::cur::xpos), fptr(wire::cur::ypos), shmbuf + wire::cur::text,
                static_cast<std::size_t>(shmsize) - wire::cur::text);
}

// The total is the request's own entry reading, taken a moment before and kept to the microsecond as every
// reading is, rather than a third reading, which would cost every ru one more system call.
int usage(const cputime& now) {
  if (!fits(wire::ru::size)) return -1;
  wire::store<std::int32_t>(shmbuf, wire::hdr::result, 0);
  wire::store<float>(shmbuf, wire::ru::cpu, static_cast<float>(total(now)));
  wire::store<float>(shmbuf, wire::ru::dt, dt);
  wire::store<float>(shmbuf, wire::ru::dtsys, dtsys);
  return 0;
}

// Carries out the request with the given code, which began at the CPU reading in, and answers its result.
int serve(std::uint32_t code, const cputime& in) {
  switch (code) {
    case wire::op::cr: {
      if (!fits(wire::cr::size)) return -1;
      const int window = i16(wire::hdr::window);
      const int r =
          create(window, f32(wire::cr::x0), f32(wire::cr::y0), f32(wire::cr::x1), f32(wire::cr::y1));
      if (window >= 0 && window < nslots) cur = window;
      return r;
    }
    case wire::op::de:
      return destroy(i16(wire::hdr::window));
    case wire::op::st:
      return pen();
    case wire::op::er: {
      const int window = i16(wire::hdr::window);
      if (window < 0 || window >= nslots) return -1;
      cur = window;
      setactive(cur);
      return erase(cur);
    }
    case wire::op::fl:
      return flush(cur);
    case wire::op::dr:
      return strokes();
    case wire::op::fi:
      return fills();
    case wire::op::rh:
      return rasterheader();
    case wire::op::rd:
      return rasterdata();
    case wire::op::cc:
      return pointer(false);
    case wire::op::ct:
      return pointer(true);
    case wire::op::gd:
      if (!fits(wire::gd::size)) return -1;
      return getratio(fptr(wire::gd::width));
    case wire::op::gr:
      if (!fits(wire::gr::size)) return -1;
      return getrootsize(i16(wire::hdr::window), fptr(wire::gr::aspect));
    case wire::op::ru:
      return usage(in);
    default:
      botch();
      return -1;
  }
}

// Serves the request, catching an allocation that fails anywhere inside its operation: the request then
// answers -1 with one line, and the server goes on with whatever state the operation left consistent.
int guarded(std::uint32_t code, const cputime& in) {
  try {
    return serve(code, in);
  } catch (const std::bad_alloc&) {
    // The request is named from its code, which was read once; the host may have rewritten the buffer since.
    std::fprintf(stderr, "hx5:%c%c: out of memory, request refused\n", static_cast<char>(code >> 24),
                 static_cast<char>((code >> 16) & 0xffU));
    return -1;
  }
}

void request() {
  const cputime in = reading();
  dtsys = static_cast<float>(dtsys + (total(in) - tout));

  beginrequest();
  const std::uint32_t code = wire::code(shmbuf[0], shmbuf[1]);
  // A header already lost is no request at all: nothing of it is carried out.
  const int result = bufferlost() ? -1 : guarded(code, in);
  // The answer is written while the guard stands, since the host may truncate the object at any moment.
  if (bufferlost())
    wire::store<std::int32_t>(shmbuf, wire::hdr::result, -1);
  else if (code != wire::op::ru || result != 0)
    wire::store<std::int32_t>(shmbuf, wire::hdr::result, result);
  const long long left = endrequest();
  if (left >= 0)
    std::fprintf(stderr, "hx5:Transmit buffer truncated to %lld of %ld bytes, request refused\n", left,
                 shmsize);
  sem_post(sem);

  const cputime out = reading();
  dt = static_cast<float>(
      dt + (static_cast<double>(out.secs - in.secs) + 1e-6 * static_cast<double>(out.usecs - in.usecs)));
  tout = static_cast<float>(total(out));
}

}  // namespace

void AppEventHandler(std::uint64_t tag, const void* message, std::size_t length) {
  if (tag == uSG) {
    std::int32_t signum = 0;
    if (length >= sigmsg::length) signum = wire::load<std::int32_t>(message, sigmsg::id);
    if (signum == SIGTERM)
      platform::application::sharedApplication().terminate(&platform::application::sharedApplication());
    if (signum != worksignal) {
      std::fprintf(stderr, "hx5:Got unexpected signal %d, ignore\n", signum);
      return;
    }
  } else if (tag != uWK) {
    return;
  }
  request();
}
