// Writes the fuzzer's seed corpus: one file per sequence of valid requests, in the frame format of
// hx5_fuzz.cpp, so that every request kind and the common sequences are covered from the first run.
//
// Usage: hx5_fuzz_seeds <directory>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hx5/wire.h"

namespace {

namespace wire = hx5::wire;

using bytes = std::vector<unsigned char>;

// One request being built: the header, then fields at their offsets.
struct request {
  bytes b;
  // A size below the 8-byte header is raised to it. The parentheses make a vector of that many
  // zero bytes, so fields left unset go out as zero.
  request(const char* op, std::size_t size) : b(size < wire::hdr::size ? wire::hdr::size : size) {
    b[0] = static_cast<unsigned char>(op[0]);
    b[1] = static_cast<unsigned char>(op[1]);
  }
  // T fixes how many bytes are stored. Floats are deduced, but integer fields need an explicit
  // int16 or int32, because a plain int would write four bytes and run over the neighbouring
  // field.
  template <typename T>
  request& set(std::size_t off, T v) {
    // Growing on demand lets dr and fi start with the bare header and append records; resize fills
    // any gap with zeros.
    if (b.size() < off + sizeof v) b.resize(off + sizeof v);
    wire::store<T>(b.data(), off, v);
    return *this;
  }
};

// A sequence of frames, each with its flags byte.
struct sequence {
  bytes out;
  // The default flags of 1 turn the run loop once after the request. The length field has 16 bits,
  // so a request must stay below 65536 bytes or the frames after it would be misread.
  sequence& add(const request& r, unsigned char flags = 1) {
    out.push_back(flags);
    out.push_back(static_cast<unsigned char>(r.b.size() & 0xff));
    out.push_back(static_cast<unsigned char>(r.b.size() >> 8));
    out.insert(out.end(), r.b.begin(), r.b.end());
    return *this;
  }
};

request cr(int window, float x0, float y0, float x1, float y1) {
  return request("cr", wire::cr::size)
      .set<std::int16_t>(wire::hdr::window, static_cast<std::int16_t>(window))
      .set(wire::cr::x0, x0)
      .set(wire::cr::y0, y0)
      .set(wire::cr::x1, x1)
      .set(wire::cr::y1, y1);
}

request slot(const char* op, int window) {
  return request(op, wire::hdr::size).set<std::int16_t>(wire::hdr::window, static_cast<std::int16_t>(window));
}

// The size follows from ncol: four colours give 16 + 12 * 4 = 64 bytes. The window field stays 0.
request st(int lstyle, int lwidth, int lcolor, int ncol) {
  request r("st", wire::st::bytes(static_cast<std::size_t>(ncol)));
  r.set<std::int16_t>(wire::st::lstyle, static_cast<std::int16_t>(lstyle))
      .set<std::int16_t>(wire::st::lwidth, static_cast<std::int16_t>(lwidth))
      .set<std::int16_t>(wire::st::lcolor, static_cast<std::int16_t>(lcolor))
      .set<std::int16_t>(wire::st::ncol, static_cast<std::int16_t>(ncol));
  // One index runs through the red, green and blue planes in turn, and the modulo keeps values
  // within 0 to 1. With ncol 4, the reds are 0, 1/6, 2/6, 3/6 and the greens begin at 4/6.
  for (int i = 0; i < 3 * ncol; ++i)
    r.set(wire::st::planes + 4 * static_cast<std::size_t>(i), static_cast<float>(i % 7) / 6.0f);
  return r;
}

// Builds one record per entry of npts, each starting where the last ended. For {3, 5} the records
// start at bytes 8 and 40 and the request ends at 88. Styles cycle through 1 to 6.
request dr(const std::vector<int>& npts) {
  request r("dr", wire::dr::first);
  r.set<std::int16_t>(wire::hdr::count, static_cast<std::int16_t>(npts.size()));
  std::size_t at = wire::dr::first;
  for (std::size_t k = 0; k < npts.size(); ++k) {
    const auto n = static_cast<std::size_t>(npts[k]);
    r.set<std::int16_t>(at + wire::dr::npts, static_cast<std::int16_t>(n))
        .set<std::int16_t>(at + wire::dr::lwidth, static_cast<std::int16_t>(k + 1))
        .set<std::int16_t>(at + wire::dr::lstyle, static_cast<std::int16_t>(k % 6 + 1))
        .set<std::int16_t>(at + wire::dr::lcolor, static_cast<std::int16_t>(k));
    for (std::size_t i = 0; i < n; ++i) {
      r.set(at + wire::dr::xplane + 4 * i, 0.1f + 0.8f * static_cast<float>(i) / static_cast<float>(n));
      // The y plane starts n floats after the x plane, so the first y already grows the buffer
      // past all x values; the later x writes land inside it.
      r.set(at + wire::dr::xplane + 4 * (n + i), 0.05f + 0.1f * static_cast<float>((i * 7 + k) % 5));
    }
    at += wire::dr::record(n);
  }
  return r;
}

// Four corners come out as (0.2, 0.1), (0.7, 0.1), (0.2, 0.4), (0.7, 0.4), in that order, so the
// outline crosses itself.
request fi(const std::vector<int>& npts) {
  request r("fi", wire::fi::first);
  r.set<std::int16_t>(wire::hdr::count, static_cast<std::int16_t>(npts.size()));
  std::size_t at = wire::fi::first;
  for (std::size_t k = 0; k < npts.size(); ++k) {
    const auto n = static_cast<std::size_t>(npts[k]);
    r.set<std::int16_t>(at + wire::fi::lcolor, static_cast<std::int16_t>(k + 1))
        .set<std::int16_t>(at + wire::fi::npts, static_cast<std::int16_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      r.set(at + wire::fi::xplane + 4 * i, 0.2f + 0.5f * static_cast<float>(i % 2));
      // The integer division is intended: corners 0 and 1 share one y, corners 2 and 3 the next.
      r.set(at + wire::fi::xplane + 4 * (n + i), 0.1f + 0.3f * static_cast<float>(i / 2));
    }
    at += wire::fi::record(n);
  }
  return r;
}

request rh(int window, int iw, int ih, int ntab) {
  request r("rh", wire::rh::bytes(static_cast<std::size_t>(ntab)));
  r.set<std::int16_t>(wire::hdr::window, static_cast<std::int16_t>(window))
      .set<std::int32_t>(wire::rh::iw, iw)
      .set<std::int32_t>(wire::rh::ih, ih)
      .set(wire::rh::xpmn, 0.1f)
      .set(wire::rh::ypmn, 0.1f)
      .set(wire::rh::xpmx, 0.4f)
      .set(wire::rh::ypmx, 0.3f)
      .set(wire::rh::xdmn, 0.0f)
      .set(wire::rh::ydmn, 0.0f)
      .set(wire::rh::xdmx, 1.0f)
      .set(wire::rh::ydmx, 1.0f)
      .set<std::int32_t>(wire::rh::ntab, ntab);
  for (int e = 0; e < ntab; ++e) {
    const std::size_t at = wire::rh::ramp + wire::rh::entry * static_cast<std::size_t>(e);
    // A single-entry ramp would divide by zero, hence the fixed 0. Three entries give t = 0, 0.5
    // and 1, with red rising, green falling and blue constant.
    const float t = ntab > 1 ? static_cast<float>(e) / static_cast<float>(ntab - 1) : 0.0f;
    r.set(at, t).set(at + 4, t).set(at + 8, 1.0f - t).set(at + 12, 0.5f);
  }
  return r;
}

// first lets a later chunk carry on where the one before it stopped, in steps of 0.05.
request rd(int window, int count, float first) {
  request r("rd", wire::rd::bytes(static_cast<std::size_t>(count)));
  r.set<std::int16_t>(wire::hdr::window, static_cast<std::int16_t>(window))
      .set<std::int16_t>(wire::hdr::count, static_cast<std::int16_t>(count));
  for (int i = 0; i < count; ++i)
    r.set(wire::rd::values + 4 * static_cast<std::size_t>(i), first + 0.05f * static_cast<float>(i));
  return r;
}

request cursor(const char* op, int opts) {
  return request(op, wire::cur::size)
      .set<std::int32_t>(wire::cur::opts, opts)
      .set(wire::cur::ax, 0.25f)
      .set(wire::cur::ay, 0.2f);
}

bool write(const std::string& dir, const char* name, const sequence& s) {
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(s.out.data(), 1, s.out.size(), f) == s.out.size();
  // fclose comes first in the condition so that the file is closed even after a short write; its
  // result also reveals data that could not be flushed.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hx5_fuzz_seeds <directory>\n");
    return 2;
  }
  // The directory must already exist, since fopen does not create it.
  const std::string dir = argv[1];
  struct seed {
    // Not owned: the names are string literals, which outlive the vector.
    const char* name;
    sequence s;
  };
  std::vector<seed> seeds;

  // The window is opened and the pen set before anything is drawn, and the slot is closed last, so
  // the requests between them have a window to work on.
  seeds.push_back({"plot", sequence()
                               .add(cr(0, 0.1f, 0.1f, 0.4f, 0.3f))
                               .add(st(1, 1, 0, 4))
                               .add(slot("er", 0))
                               .add(dr({3, 5}))
                               .add(fi({4}))
                               .add(request("fl", wire::hdr::size))
                               .add(request("gd", wire::gd::size))
                               .add(slot("gr", 0))
                               .add(request("ru", wire::ru::size))
                               .add(slot("de", 0))});
  // The 4 by 3 grid needs 12 values, sent as chunks of 5 and 7. The second starts at 5 * 0.05 =
  // 0.25, continuing the first.
  seeds.push_back({"raster", sequence()
                                 .add(cr(1, 0.2f, 0.2f, 0.5f, 0.4f))
                                 .add(rh(1, 4, 3, 3))
                                 .add(rd(1, 5, 0.0f))
                                 .add(rd(1, 7, 0.25f))
                                 .add(request("fl", wire::hdr::size))});
  // The window comes first because the fuzz target sends its Return keys to the current slot's
  // window. Option 3 is bell plus rubber band, 1 is bell alone.
  seeds.push_back(
      {"cursor", sequence().add(cr(0, 0.1f, 0.1f, 0.3f, 0.3f)).add(cursor("cc", 3)).add(cursor("ct", 1))});
  // Covers two slots open together, cr on a slot already open, a second de of slot 4 and a gr on
  // it once closed.
  seeds.push_back({"windows", sequence()
                                  .add(cr(0, 0.05f, 0.05f, 0.2f, 0.2f))
                                  .add(cr(4, 0.3f, 0.3f, 0.5f, 0.45f))
                                  .add(slot("er", 4))
                                  .add(slot("er", 0))
                                  .add(cr(0, 0.05f, 0.05f, 0.2f, 0.2f))
                                  .add(slot("de", 4))
                                  .add(slot("de", 4))
                                  .add(slot("gr", 4))});
  // Bit 1 marks a signal and the number sits from bit 2 up: 2 | (10 << 2) is 42, 2 | (1 << 2) is
  // 6. Bit 2 of the 6 belongs to the number and does not ask for truncation.
  seeds.push_back({"signals", sequence()
                                  .add(request("ru", wire::ru::size), 2 | (10 << 2))
                                  .add(request("gd", wire::gd::size), 2 | (1 << 2))});
  // Flags 4 cut the buffer's object to the request's own length, here 32 bytes for dr and 16 for
  // ru, and skip the run loop turn.
  seeds.push_back({"truncated", sequence().add(dr({2}), 4).add(request("ru", wire::ru::size), 4)});
  // The code zz matches no request; offsets 4 and 6 are the header's window and count.
  seeds.push_back(
      {"botch",
       sequence().add(request("zz", wire::hdr::size).set<std::int16_t>(4, 3).set<std::int16_t>(6, 7))});
  // Each code alone with 24 bytes, zero after the code, so window and count are 0 and no earlier
  // request has opened a window. The fuzz target clears the rest of the buffer, so the longer rh
  // header reads as zeros too.
  for (const char* op :
       {"cr", "de", "st", "er", "fl", "dr", "fi", "rh", "rd", "cc", "ct", "gd", "gr", "ru"}) {
    seeds.push_back({op, sequence().add(request(op, 24))});
  }
  // The first failure ends the run with status 1; files written before it stay.
  for (const seed& s : seeds) {
    std::string name = std::string("seed-") + s.name;
    if (!write(dir, name.c_str(), s.s)) {
      std::fprintf(stderr, "hx5_fuzz_seeds: cannot write %s/%s\n", dir.c_str(), name.c_str());
      return 1;
    }
  }
  return 0;
}
