// hx5-manpages DIR: writes the manual page of every program into DIR (hx5.1, hx5-demo.1, hx5play.1), made
// from the programs' help texts. The build's manpages target runs it on docs/man.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "manual.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: hx5-manpages DIR\n", stderr);
    return 2;
  }
  const struct {
    std::string_view program;
    std::string_view text;
  } programs[] = {{"hx5", manual::hx5}, {"hx5-demo", manual::hx5demo}, {"hx5play", manual::hx5play}};
  for (const auto& p : programs) {
    const std::string path = std::string(argv[1]) + "/" + std::string(p.program) + ".1";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << manual::page(p.program, p.text);
    f.close();
    if (!f) {
      std::fprintf(stderr, "hx5-manpages: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
