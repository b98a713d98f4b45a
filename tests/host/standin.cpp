// A stand-in server for the library's own tests: it speaks the handshake like the real server, logs every
// request it receives on standard error, and answers with fixed replies, so that the library's encoding and
// decoding, its raster chunking and its handling of a silent or dying server can be checked before (and
// independently of) the server's subsystems.
//
// Usage: host_standin <name> <size> <pid>. Standard error gets one line per request, "<op> <window>
// <count>"; for rd also the first and last value of the chunk, for rh instead its fields and ramp. Replies:
//   cc: xpos 0.25, ypos 0.75, key 'q'       ct: xpos 0.5, ypos 0.125, text "typed"
//   gd: width 1234, aspect 0.5              gr: aspect 0.75 for slots 0..4, result -1 otherwise
//   gr slot 7: no answer at all             gr slot 8: exit status 3 without an answer
//   gr slot 6: from now on SIGTERM is ignored (result 0)
//   rd with window 9: result 1              everything else: result 0
//   gr slot 10: answers, then writes the flood (below) and posts a second time when it is written
//   gr slot 11: writes the flood, then answers
//   gr slot 12: writes one line of 10000 'x' without its line feed, then answers
// The flood: 100000 lines "hx5:flood <i> ... padding" of 64 bytes with their line feeds, i from 000000 up,
// then "hx5:flood done".
// SIGTERM ends it with status 0, as it ends the server.

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hx5/wire.h"

namespace wire = hx5::wire;

// Lines in the flood: several times what the largest pipe holds.
constexpr int flood = 100000;

void writeflood() {
  for (int i = 0; i < flood; ++i) std::fprintf(stderr, "hx5:flood %06d %*s\n", i, 64 - 18, "padding");
  std::fprintf(stderr, "hx5:flood done\n");
}

extern "C" void terminated(int) {
  _exit(0);
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  signal(SIGTERM, terminated);
  const char* name = argv[1];
  const auto size = static_cast<std::size_t>(std::atol(argv[2]));
  sem_t* sem = sem_open(name, 0);
  const int fd = shm_open(name, O_RDWR, 0);
  if (sem == SEM_FAILED || fd < 0 || size < wire::hdr::size) return 2;
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 2;
  auto* b = static_cast<unsigned char*>(map);
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(name);
  if (len + 1 > sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path + 1, name, len);
  if (bind(sock, reinterpret_cast<const sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len)) != 0)
    return 2;
  sem_post(sem);

  for (;;) {
    char datagram[64];
    if (recv(sock, datagram, sizeof datagram, 0) < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    const std::uint32_t code = wire::code(b[0], b[1]);
    const int window = wire::load<std::int16_t>(b, wire::hdr::window);
    const int count = wire::load<std::int16_t>(b, wire::hdr::count);
    if (code == wire::op::rh) {
      std::fprintf(stderr, "rh %d %dx%d plot %g %g %g %g data %g %g %g %g ramp", window,
                   wire::load<std::int32_t>(b, wire::rh::iw), wire::load<std::int32_t>(b, wire::rh::ih),
                   static_cast<double>(wire::load<float>(b, wire::rh::xpmn)),
                   static_cast<double>(wire::load<float>(b, wire::rh::ypmn)),
                   static_cast<double>(wire::load<float>(b, wire::rh::xpmx)),
                   static_cast<double>(wire::load<float>(b, wire::rh::ypmx)),
                   static_cast<double>(wire::load<float>(b, wire::rh::xdmn)),
                   static_cast<double>(wire::load<float>(b, wire::rh::ydmn)),
                   static_cast<double>(wire::load<float>(b, wire::rh::xdmx)),
                   static_cast<double>(wire::load<float>(b, wire::rh::ydmx)));
      const auto ntab = wire::load<std::int32_t>(b, wire::rh::ntab);
      for (std::int32_t i = 0; i < ntab && wire::rh::bytes(static_cast<std::size_t>(i) + 1) <= size; ++i) {
        const std::size_t at = wire::rh::bytes(static_cast<std::size_t>(i));
        std::fprintf(stderr, " %g:%g,%g,%g", static_cast<double>(wire::load<float>(b, at)),
                     static_cast<double>(wire::load<float>(b, at + 4)),
                     static_cast<double>(wire::load<float>(b, at + 8)),
                     static_cast<double>(wire::load<float>(b, at + 12)));
      }
      std::fprintf(stderr, "\n");
    } else if (code == wire::op::rd && count > 0)
      std::fprintf(
          stderr, "%c%c %d %d %g %g\n", b[0], b[1], window, count,
          static_cast<double>(wire::load<float>(b, wire::rd::values)),
          static_cast<double>(wire::load<float>(b, wire::rd::bytes(static_cast<std::size_t>(count) - 1))));
    else
      std::fprintf(stderr, "%c%c %d %d\n", b[0], b[1], window, count);

    std::int32_t result = 0;
    if (code == wire::op::cc) {
      wire::store<float>(b, wire::cur::xpos, 0.25f);
      wire::store<float>(b, wire::cur::ypos, 0.75f);
      b[wire::cur::key] = 'q';
    } else if (code == wire::op::ct) {
      wire::store<float>(b, wire::cur::xpos, 0.5f);
      wire::store<float>(b, wire::cur::ypos, 0.125f);
      std::memcpy(b + wire::cur::text, "typed", 6);
    } else if (code == wire::op::gd) {
      wire::store<float>(b, wire::gd::width, 1234.0f);
      wire::store<float>(b, wire::gd::aspect, 0.5f);
    } else if (code == wire::op::gr) {
      if (window == 7) continue;
      if (window == 8) return 3;
      if (window == 6) signal(SIGTERM, SIG_IGN);
      if (window == 11) writeflood();
      if (window == 12) std::fprintf(stderr, "%s", std::string(10000, 'x').c_str());
      if (window >= 0 && window <= 4)
        wire::store<float>(b, wire::gr::aspect, 0.75f);
      else
        result = -1;
    } else if (code == wire::op::rd && window == 9) {
      result = 1;
    }
    wire::store<std::int32_t>(b, wire::hdr::result, result);
    sem_post(sem);
    if (code == wire::op::gr && window == 10) {
      writeflood();
      sem_post(sem);
    }
  }
}
