// Replays fuzz inputs against the real server through the host library, out of process, and prints each
// request's answer and time: the way to look at a finding of the fuzz target in the server as the host sees
// it. The frames are those of hx5_fuzz.cpp; frames sent as signals or with a truncated buffer are skipped.
//
// Usage: hx5_fuzz_replay <input>...   (needs DISPLAY; the server's standard error stays on this terminal)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.hpp"

namespace {

namespace wire = hx5::wire;

// The fuzz target's buffer size and frame layout.
constexpr std::size_t buffersize = 8192;
constexpr std::size_t frameheader = 3;
constexpr unsigned char assignal = 0x02;
constexpr unsigned char truncated = 0x04;

int replay(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  hx5host::options o;
  o.size = buffersize;
  o.cursortimeout = 5000;
  hx5host::session s;
  if (const hx5host::status st = s.start(o); !st) {
    std::fprintf(stderr, "hx5_fuzz_replay: %s\n", st.message.c_str());
    return 1;
  }
  std::size_t at = 0;
  int index = 0;
  while (at + frameheader <= data.size()) {
    const unsigned char flags = data[at];
    std::size_t n = static_cast<std::size_t>(data[at + 1]) | static_cast<std::size_t>(data[at + 2]) << 8;
    at += frameheader;
    n = std::min({n, data.size() - at, buffersize});
    const unsigned char* bytes = data.data() + at;
    at += n;
    ++index;
    if ((flags & (assignal | truncated)) != 0) continue;
    unsigned char* b = s.buffer();
    std::memset(b, 0, buffersize);
    std::memcpy(b, bytes, n);
    const char op[3] = {static_cast<char>(b[0]), static_cast<char>(b[1]), 0};
    const auto t0 = std::chrono::steady_clock::now();
    const hx5host::status st = s.exchange();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!st) {
      std::printf("%s: frame %d (%s): %s\n", path, index, op, st.message.c_str());
      return 1;
    }
    std::printf("%s: frame %d (%s): result %d in %.1f ms\n", path, index, op,
                wire::load<std::int32_t>(b, wire::hdr::result), ms);
  }
  const hx5host::status st = s.stop();
  if (!st) std::printf("%s: stop: %s\n", path, st.message.c_str());
  return st ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hx5_fuzz_replay <input>...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) status |= replay(argv[i]);
  return status;
}
