// The typed requests of a session. Each one names its fields as a call; the request table encodes it and
// decodes the reply, and one path sends it, waits for the answer and records it in the trace.

#include <algorithm>
#include <cstring>
#include <string>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "internal.h"

namespace hx5host {

namespace wire = hx5::wire;
namespace op = wire::op;

// Steps run in a fixed order: check readiness, encode into buf, send, wait for the post, read the
// reply. The first failure ends the sequence. The lookup is dereferenced unchecked, so c.code must
// be in the request table; perform tests that for codes from outside.
status session::state::run(const detail::call& c, reply& r) {
  const detail::kind& k = *detail::find(c.code);
  const std::string what = "'" + std::string(k.name) + "'";
  // The wait's name for its messages, made without allocating, since every request makes it. Every kind's
  // name is two letters.
  char answer[] = "the answer to 'xx'";
  // The array holds 19 bytes with its terminator, so the offset is 15, the first x; two bytes are
  // replaced and the closing quote and zero stay.
  std::memcpy(answer + sizeof answer - 4, k.name, 2);
  // The lambda gathers each early return in out, so that a failed request reaches the trace as
  // well.
  const status out = [&]() -> status {
    if (status e = ready(what); !e) return e;
    if (status e = k.encode(c, buf, size); !e) return e;
    if (status e = send(what); !e) return e;
    status e = awaitpost(answer, k.waitsforuser ? opts.cursortimeout : opts.requesttimeout);
    // The late reply could still land in buf and be taken for the answer to a later request, so
    // the session is marked before the failure is returned.
    if (e.code == errc::timeout) outofstep = true;
    if (!e) return e;
    // Reply and request share buf. It may be read only after the post, and what the caller needs
    // must be copied into r before the next request overwrites it.
    r.result = wire::load<std::int32_t>(buf, wire::hdr::result);
    if (k.decode != nullptr) k.decode(buf, size, r);
    return {};
  }();
  if (trace) detail::record(*trace, c, r, out);
  return out;
}

// For requests whose whole answer is the result word. On failure result keeps its old value; a
// negative word from the server still counts as success here.
status session::state::run(const detail::call& c, std::int32_t& result) {
  reply r;
  const status out = run(c, r);
  if (out) result = r.result;
  return out;
}

status session::cr(int window, const rect& r, std::int32_t& result) {
  return s->run({.code = op::cr, .window = window, .box = r}, result);
}

status session::de(int window, std::int32_t& result) {
  return s->run({.code = op::de, .window = window}, result);
}

status session::st(int lstyle, int lwidth, int lcolor, std::span<const float> red,
                   std::span<const float> green, std::span<const float> blue, std::int32_t& result) {
  return s->run({.code = op::st,
                 .lstyle = lstyle,
                 .lwidth = lwidth,
                 .lcolor = lcolor,
                 .red = red,
                 .green = green,
                 .blue = blue},
                result);
}

status session::er(int window, std::int32_t& result) {
  return s->run({.code = op::er, .window = window}, result);
}

status session::fl(std::int32_t& result) {
  return s->run({.code = op::fl}, result);
}

status session::dr(std::span<const polyline> lines, std::int32_t& result) {
  return s->run({.code = op::dr, .lines = lines}, result);
}

status session::fi(std::span<const polygon> shapes, std::int32_t& result) {
  return s->run({.code = op::fi, .shapes = shapes}, result);
}

// Sends one rh and then as many rd as the values need. With room for 4 values a chunk, 10 values
// go out as 4, 4 and 2. Readiness is tested first, so a stopped session is reported ahead of a bad
// argument.
status session::raster(int window, const rasterheader& h, std::span<const float> values,
                       std::int32_t& result) {
  if (status r = s->ready("'rh'"); !r) return r;
  // This must precede the unsigned casts below, which would turn -1 into a huge count.
  if (h.iw < 0 || h.ih < 0) return status{errc::argument, "'rh': a negative grid size"};
  const auto cells = static_cast<unsigned long long>(h.iw) * static_cast<unsigned long long>(h.ih);
  if (values.size() != cells)
    return status{errc::argument, "'rh': " + std::to_string(values.size()) + " values for a grid of " +
                                      std::to_string(cells)};
  // The comparison guards an unsigned subtraction that would otherwise wrap. Ten bytes left after
  // the values' offset give a chunk of 2 floats.
  const std::size_t chunk =
      s->size > wire::rd::values ? std::min((s->size - wire::rd::values) / 4, detail::maxcount) : 0;
  // The header is not sent for values that no chunk can carry.
  if (chunk == 0 && !values.empty()) return detail::fits(op::rd, wire::rd::bytes(1), s->size);
  if (status r = rh(window, h, result); !r) return r;
  // The first test sees the result of rh, later ones that of the preceding rd. A non-zero word
  // ends the loop with an OK status, and the caller finds it in result.
  for (std::size_t done = 0; result == 0 && done < values.size();) {
    const std::size_t n = std::min(chunk, values.size() - done);
    if (status r = rd(window, values.subspan(done, n), result); !r) return r;
    done += n;
  }
  return {};
}

status session::rh(int window, const rasterheader& header, std::int32_t& result) {
  return s->run({.code = op::rh, .window = window, .raster = &header}, result);
}

status session::rd(int window, std::span<const float> values, std::int32_t& result) {
  return s->run({.code = op::rd, .window = window, .values = values}, result);
}

status session::cc(int opts, float ax, float ay, keyanswer& answer) {
  reply r;
  const status out = s->run({.code = op::cc, .opts = opts, .ax = ax, .ay = ay}, r);
  if (out) answer = {r.result, r.a, r.b, r.key};
  return out;
}

status session::ct(int opts, float ax, float ay, textanswer& answer) {
  reply r;
  const status out = s->run({.code = op::ct, .opts = opts, .ax = ax, .ay = ay}, r);
  if (out) answer = {r.result, r.a, r.b, std::move(r.text)};
  return out;
}

status session::gd(displaymetrics& answer) {
  reply r;
  const status out = s->run({.code = op::gd}, r);
  if (out) answer = {r.result, r.a, r.b};
  return out;
}

status session::gr(int window, windowaspect& answer) {
  reply r;
  const status out = s->run({.code = op::gr, .window = window}, r);
  if (!out) return out;
  answer.result = r.result;
  // The old aspect stays in place when the server refuses the slot.
  if (r.result == 0) answer.aspect = r.a;
  return out;
}

status session::ru(usage& answer) {
  reply r;
  const status out = s->run({.code = op::ru}, r);
  if (out) answer = {r.result, r.a, r.b, r.c};
  return out;
}

// The current recording is dropped before the new file is opened, so after a failed open nothing
// is recorded.
status session::trace(const std::string& path) {
  s->trace.reset();
  if (path.empty()) return {};
  // Opened aside and moved in only on success, so that run never finds a half-opened trace.
  auto t = std::make_unique<detail::tracefile>();
  if (status r = detail::opentrace(path, *t); !r) return r;
  s->trace = std::move(t);
  return {};
}

status perform(session& s, const request& q, reply& r) {
  r = reply{};
  // An unknown code must stop here, because run dereferences the table entry without a test. r has
  // already been cleared, so it holds no earlier answer.
  if (detail::find(q.code) == nullptr) return status{errc::argument, "not a request of a script"};
  const detail::callof c(q);
  return s.s->run(c.get(), r);
}

}  // namespace hx5host
