// The counting relay between X clients and the X server.

#include "xrelay.h"

#include "xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace testsupport {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "xrelay: %s\n", what);
  std::exit(1);
}

sockaddr_un address(const std::string& path, bool abstract, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::size_t at = abstract ? 1 : 0;
  std::memcpy(a.sun_path + at, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
  return a;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// One client's two connections, and what has come from the server but is not yet a whole message.
struct pair {
  int client = -1;
  int server = -1;
  bool setup = false;    // the server's connection setup has gone by
  bool asked = false;    // the client has sent something since the last reply
  std::string incoming;  // the server's bytes not yet read as a whole message
  bool opened = false;   // the client's connection setup has gone by
  std::string outgoing;  // the client's bytes not yet read as a whole request
  std::vector<int> fds;  // descriptors that came with the client's bytes, to go with the next request
};

// The most descriptors that one read from a client takes.
constexpr std::size_t maxfds = 16;

// Reads what the client sent into buf, up to size bytes, and the descriptors that came with it into fds;
// the bytes read, 0 once the client has gone.
ssize_t receive(int fd, char* buf, std::size_t size, std::vector<int>& fds) {
  iovec io{buf, size};
  alignas(cmsghdr) char control[CMSG_SPACE(maxfds * sizeof(int))];
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
  for (cmsghdr* h = CMSG_FIRSTHDR(&m); n > 0 && h != nullptr; h = CMSG_NXTHDR(&m, h))
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int d = -1;
        std::memcpy(&d, CMSG_DATA(h) + i * sizeof(int), sizeof d);
        fds.push_back(d);
      }
    }
  return n;
}

// Passes the first byte of p on to socket fd with the descriptors fds, which it then closes here; false once
// its peer has gone.
bool passfds(int fd, const char* p, std::vector<int>& fds) {
  iovec io{const_cast<char*>(p), 1};
  alignas(cmsghdr) char control[CMSG_SPACE(maxfds * sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
  cmsghdr* h = CMSG_FIRSTHDR(&m);
  h->cmsg_level = SOL_SOCKET;
  h->cmsg_type = SCM_RIGHTS;
  h->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  std::memcpy(CMSG_DATA(h), fds.data(), fds.size() * sizeof(int));
  const bool sent = ::sendmsg(fd, &m, MSG_NOSIGNAL) == 1;
  for (const int d : fds) ::close(d);
  fds.clear();
  return sent;
}

// Passes n bytes on to socket fd whole; false once its peer has gone.
bool pass(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

// Reads the whole messages at the front of the server's bytes; counts the replies that end a wait.
void readreplies(pair& c, std::atomic<long>& trips) {
  for (;;) {
    if (!c.setup) {
      if (c.incoming.size() < 8) return;
      const std::size_t total =
          8 + 4 * (static_cast<unsigned char>(c.incoming[6]) |
                   static_cast<std::size_t>(static_cast<unsigned char>(c.incoming[7])) << 8);
      if (c.incoming.size() < total) return;
      c.incoming.erase(0, total);
      c.setup = true;
      c.asked = false;
      continue;
    }
    if (c.incoming.size() < 32) return;
    const int type = static_cast<unsigned char>(c.incoming[0]) & 0x7f;
    std::size_t total = 32;
    // Replies and generic events carry a length of more 4-byte units.
    if (type == 1 || type == 35) total += 4 * static_cast<std::size_t>(le32(c.incoming, 4));
    if (c.incoming.size() < total) return;
    if (type == 1 && c.asked) {
      ++trips;
      c.asked = false;
    }
    c.incoming.erase(0, total);
  }
}

// The length in bytes of the whole request at the front of out, or 0 while it is not all there. Requests are
// counted in 4-byte units; a length of 0 is BIG-REQUESTS', whose length follows in the next 4 bytes.
std::size_t requestlength(const std::string& out, bool opened) {
  if (!opened) {
    if (out.size() < 12) return 0;
    const auto u16 = [&](std::size_t at) {
      return static_cast<std::size_t>(static_cast<unsigned char>(out[at]) |
                                      static_cast<unsigned char>(out[at + 1]) << 8);
    };
    const std::size_t n = 12 + ((u16(6) + 3) & ~std::size_t{3}) + ((u16(8) + 3) & ~std::size_t{3});
    return out.size() >= n ? n : 0;
  }
  if (out.size() < 4) return 0;
  std::size_t n = 4 * static_cast<std::size_t>(static_cast<unsigned char>(out[2]) |
                                               static_cast<unsigned char>(out[3]) << 8);
  if (n == 0) {
    if (out.size() < 8) return 0;
    n = 4 * static_cast<std::size_t>(le32(out, 4));
  }
  return out.size() >= n ? n : 0;
}

}  // namespace

xrelay::xrelay(bool descriptors) : descriptors_(descriptors) {
  const char* d = std::getenv("DISPLAY");
  if (d == nullptr || d[0] != ':') fail("DISPLAY names no local display");
  target_ = std::string("/tmp/.X11-unix/X") + std::string(d + 1, std::strcspn(d + 1, "."));
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("no socket");
  for (int n = 600; n < 700 && name_.empty(); ++n) {
    socklen_t len = 0;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    const sockaddr_un a = address(path, true, len);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&a), len) == 0) name_ = ":" + std::to_string(n);
  }
  if (name_.empty() || ::listen(listener_, 4) != 0) fail("no free display number");
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail("no pipe");
  thread_ = std::thread([this] { run(); });
}

xrelay::~xrelay() {
  const char bye = 0;
  if (::write(wake_[1], &bye, 1) != 1) std::perror("xrelay");
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(listener_);
}

void xrelay::run() {
  std::vector<pair> pairs;
  char buf[1 << 16];
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const pair& c : pairs) {
      fds.push_back({c.client, POLLIN, 0});
      fds.push_back({c.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      pair c;
      c.client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      c.server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t len = 0;
      const sockaddr_un a = address(target_, false, len);
      if (c.client < 0 || c.server < 0 ||
          ::connect(c.server, reinterpret_cast<const sockaddr*>(&a), len) != 0)
        fail("cannot reach the X server");
      pairs.push_back(c);
      continue;
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      pair& c = pairs[i];
      bool open = true;
      if (fds[2 + 2 * i].revents != 0) {
        const ssize_t n = receive(c.client, buf, sizeof buf, c.fds);
        if (n > 0) c.asked = true;
        open = n > 0;
        // A relay that drops descriptors leaves a request that needs one without it, which the X server
        // refuses.
        if (!descriptors_) {
          for (const int d : c.fds) ::close(d);
          c.fds.clear();
        }
        // Whole requests go on, the one to spoil spoiled.
        if (open) c.outgoing.append(buf, static_cast<std::size_t>(n));
        for (std::size_t len; open && (len = requestlength(c.outgoing, c.opened)) > 0;) {
          const int major = static_cast<unsigned char>(c.outgoing[0]);
          const int at = spoilat_.load();
          if (c.opened && major != 0 && major == spoilmajor_.load() &&
              static_cast<unsigned char>(c.outgoing[1]) == spoilminor_.load() &&
              len >= static_cast<std::size_t>(at) + 4) {
            c.outgoing.replace(static_cast<std::size_t>(at), 4, 4, '\xff');
            spoilmajor_ = 0;
          }
          if (c.opened) ++requests_[kind(major, static_cast<unsigned char>(c.outgoing[1]))];
          c.opened = true;
          // The descriptors go with the first byte of the request that they came with.
          const std::size_t first = c.fds.empty() ? 0 : 1;
          open = (first == 0 || passfds(c.server, c.outgoing.data(), c.fds)) &&
                 pass(c.server, c.outgoing.data() + first, static_cast<ssize_t>(len - first));
          c.outgoing.erase(0, len);
        }
      }
      if (open && fds[3 + 2 * i].revents != 0) {
        const ssize_t n = ::read(c.server, buf, sizeof buf);
        if (n > 0) {
          // Counted before the client sees the reply, so that a count read after its call returns is whole.
          c.incoming.append(buf, static_cast<std::size_t>(n));
          readreplies(c, trips_);
        }
        open = n > 0 && pass(c.client, buf, n);
      }
      if (!open) {
        ::close(c.client);
        ::close(c.server);
        c.client = c.server = -1;
      }
    }
    std::erase_if(pairs, [](const pair& c) { return c.client < 0; });
  }
  for (const pair& c : pairs) {
    ::close(c.client);
    ::close(c.server);
  }
}

long xrelay::requests(int major) const {
  long n = 0;
  for (int minor = 0; minor < 256; ++minor) n += requests(major, minor);
  return n;
}

xrelay* relayedxserver(bool descriptors) {
  startxserver(false);
  auto* relay = new xrelay(descriptors);
  setenv("DISPLAY", relay->display().c_str(), 1);
  return relay;
}

}  // namespace testsupport
