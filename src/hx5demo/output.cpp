// What the demo writes: the journal of its steps, and a PNG of each window read back from the display.

#include <string>

#include "demo.h"
#include "snap.h"

namespace hx5demo {

void journal::say(const std::string& line) const {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (file) {
    std::fprintf(file.get(), "%s\n", line.c_str());
    std::fflush(file.get());
  }
}

void demo::snapshots() {
  // A round trip first, so that the last fl has been shown.
  hx5host::displaymetrics m;
  check(s_.gd(m), "gd");
  std::string message;
  if (!x_) x_ = snap::open(message);
  if (!x_) throw failure{"read-back: " + message};
  for (int slot = 0; slot < 2; ++slot) {
    const unsigned long w = snap::waitforslot(x_.get(), s_.pid(), slot, 5000);
    if (w == 0) throw failure{"window " + std::to_string(slot + 1) + " does not show on the display"};
    const std::string path = out_ + "/window" + std::to_string(slot + 1) + ".png";
    const auto settle = [this] {
      if (snap::roundtrip(s_)) snap::roundtrip(s_);
    };
    if (const std::string e = snap::writepng(x_.get(), w, path, settle); !e.empty())
      throw failure{path + ": " + e};
    pngs_.push_back(path);
  }
}

}  // namespace hx5demo
