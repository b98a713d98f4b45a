// The message port and the signal bridge over a datagram socket and a self-pipe.

#include "cocoasignal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

struct portstate {
  int init = 0;                        // 1 once a message source has been installed
  int fd = -1;                         // the port's socket
  runloopcallback callback = nullptr;  // called for every message
  long uid = -1;                       // the only sender user id accepted: the server's effective one
  bool peer = false;                   // connected to the host's socket, the only sender the kernel lets in
};

struct bridgestate {
  int installed = 0;                      // 1 once the bridge has been set up
  int rawReceivePort = -1;                // read end of the self-pipe, watched by the run loop
  int sendPort = -1;                      // write end, written by the handler
  unsigned char message[sigmsg::length];  // the prebuilt message the handler sends
  runloopcallback callback = nullptr;     // called for every message read
};

portstate port;
bridgestate bridge;

// Datagram content is ignored; a short buffer is enough, and longer datagrams are truncated.
constexpr std::size_t maxmessage = 256;

void putword(unsigned char* msg, std::size_t off, std::uint32_t v) {
  std::memcpy(msg + off, &v, sizeof v);
}

// The sender's user id in a message received with credentials; -1 where none came.
long senderuid(msghdr& msg) {
  long uid = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      uid = cred.uid;
    }
  }
  return uid;
}

// What one receive with the sender's credentials and address brought.
struct checked {
  ssize_t n = -1;         // the datagram's length, or -1 with errno set
  long uid = -1;          // the sender's user id
  sockaddr_un from{};     // the sender's address
  socklen_t fromlen = 0;  // and its length
};

// Receives one datagram into data with its sender's credentials and address; flags are the receive's
// (MSG_DONTWAIT, or none for a receive that waits up to the socket's time-out). A receive that does not wait
// is tried again where a signal cut it short; one that waits ends there, so that the loop looks at the
// signal bridge.
checked receivechecked(unsigned char (&data)[maxmessage], int flags) {
  checked r;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_name = &r.from;
  msg.msg_namelen = sizeof r.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  do r.n = ::recvmsg(port.fd, &msg, flags);
  while (r.n < 0 && errno == EINTR && flags == MSG_DONTWAIT);
  if (r.n >= 0) {
    r.uid = senderuid(msg);
    r.fromlen = msg.msg_namelen;
  }
  return r;
}

// Connects the port to the socket that sent the host's first message, when that socket has an address.
// From then on the kernel refuses every other sender's datagram (EPERM at its send), so the server needs
// neither credentials nor a check per message. What is queued already came before the connection, while
// the host waited for its answer: none of it is the host's, and it is dropped. A sender without an address
// leaves the port as it was, taking credentials and checking each message.
void connectpeer(const sockaddr_un& from, socklen_t fromlen) {
  if (fromlen <= static_cast<socklen_t>(offsetof(sockaddr_un, sun_path))) return;
  if (::connect(port.fd, reinterpret_cast<const sockaddr*>(&from), fromlen) != 0) return;
  port.peer = true;
  unsigned char data[maxmessage];
  for (;;) {
    const checked r = receivechecked(data, MSG_DONTWAIT);
    if (r.n < 0) break;
    if (r.uid != port.uid)
      std::fprintf(stderr, "hx5:messageport: ignored a message from user id %ld\n", r.uid);
    else
      std::fprintf(stderr, "hx5:messageport: ignored a message from a socket other than the host's\n");
  }
  const int off = 0;
  ::setsockopt(port.fd, SOL_SOCKET, SO_PASSCRED, &off, sizeof off);
}

// Receives one datagram of the port and serves it; flags as for receivechecked. Answers whether a datagram
// came, served or dropped. One receive is all a message costs: the host sends the next one only after the
// server's post, and should more be queued, the socket stays readable for the loop's next turn, so no
// receive is spent learning that the queue is empty.
bool receive(int flags) {
  unsigned char data[maxmessage];
  ssize_t n;
  if (port.peer) {
    do n = ::recv(port.fd, data, sizeof data, flags);
    while (n < 0 && errno == EINTR && flags == MSG_DONTWAIT);
  } else {
    const checked r = receivechecked(data, flags);
    n = r.n;
    if (n >= 0) {
      if (r.uid != port.uid) {
        std::fprintf(stderr, "hx5:messageport: ignored a message from user id %ld\n", r.uid);
        return true;
      }
      connectpeer(r.from, r.fromlen);
    }
  }
  if (n < 0) {
    // A wait that timed out or that a signal cut short found nothing; the loop looks at every source next.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      std::fprintf(stderr, "hx5:messageport: receive failed: %s\n", std::strerror(errno));
    return false;
  }
  port.callback(uWK, data,
                static_cast<std::size_t>(n) < sizeof data ? static_cast<std::size_t>(n) : sizeof data);
  return true;
}

// The port's source: one datagram when the loop found the socket readable, and the wait on the port alone.
void drainport() {
  receive(MSG_DONTWAIT);
}

bool waitport() {
  return receive(0);
}

// Reads whole signal messages until the pipe is empty, one callback each.
void drainbridge() {
  for (;;) {
    unsigned char msg[sigmsg::length];
    const ssize_t n = ::read(bridge.rawReceivePort, msg, sizeof msg);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof msg)) return;
    bridge.callback(uSG, msg, sizeof msg);
  }
}

// Writes "hx5:mach_msg_send failed in signal handler, retcode %0x!\n" with async-signal-safe calls only.
[[noreturn]] void sendfailed(int code) {
  char line[80];
  const char head[] = "hx5:mach_msg_send failed in signal handler, retcode ";
  const char tail[] = "!\n";
  std::size_t n = 0;
  for (const char* p = head; *p != '\0'; ++p) line[n++] = *p;
  char digits[8];
  int k = 0;
  auto v = static_cast<unsigned>(code);
  do {
    digits[k++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (k > 0) line[n++] = digits[--k];
  for (const char* p = tail; *p != '\0'; ++p) line[n++] = *p;
  [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, line, n);
  ::_exit(1);
}

extern "C" void _signalHandler(int signum) {
  const int saved = errno;
  putword(bridge.message, sigmsg::id, static_cast<std::uint32_t>(signum));
  putword(bridge.message, sigmsg::body1, 0);
  putword(bridge.message, sigmsg::body2, static_cast<std::uint32_t>(signum));
  for (;;) {
    const ssize_t n = ::write(bridge.sendPort, bridge.message, sizeof bridge.message);
    if (n == static_cast<ssize_t>(sizeof bridge.message)) break;
    if (n < 0 && errno == EINTR) continue;
    // A full pipe means that events are pending already; this one is dropped.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    sendfailed(n < 0 ? errno : 0);
  }
  errno = saved;
}

// The descriptor on which the run loop receives the bridge's messages.
int performGetPort() {
  return bridge.rawReceivePort;
}

}  // namespace

int installMessagePortRunLoopSource(const char* name, runloopcallback callback) {
  if (port.init != 0) {
    std::fprintf(stderr, "hx5:installMessagePort...: One message source only!\n");
    return 1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(name);
  // The abstract address is a NUL byte and the whole name; a name that does not fit is refused, never cut.
  if (len + 1 > sizeof addr.sun_path) {
    std::fprintf(stderr, "hx5:installMessagePort...: Unable to create local CFMessagePort!\n");
    return 1;
  }
  std::memcpy(addr.sun_path + 1, name, len);
  // Blocking, so that the loop's wait on the port alone is one receive, which the time-out bounds.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const timeval bound{0, platform::directms * 1000};
  const auto addrlen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrlen) != 0) {
    if (fd >= 0) ::close(fd);
    std::fprintf(stderr, "hx5:installMessagePort...: Unable to create local CFMessagePort!\n");
    return 1;
  }
  port.fd = fd;
  port.callback = callback;
  // The server never changes its user id, so the id is read once here rather than for every message.
  port.uid = static_cast<long>(::geteuid());
  platform::addsource(fd, platform::defaultmode, drainport, {}, waitport);
  port.init = 1;
  return 0;
}

void installSignalRunLoopSource(int signum, runloopcallback callback) {
  if (bridge.installed == 0) {
    bridge.installed = 1;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      std::fprintf(stderr, "hx5:Unable to create CFRunLoopSource!\n");
      std::exit(1);
    }
    bridge.rawReceivePort = fds[0];
    bridge.sendPort = fds[1];
    bridge.callback = callback;
    std::memset(bridge.message, 0, sizeof bridge.message);
    putword(bridge.message, sigmsg::bits, 19);
    putword(bridge.message, sigmsg::size, sigmsg::length);
    putword(bridge.message, sigmsg::remote, static_cast<std::uint32_t>(bridge.rawReceivePort));
    platform::addsource(performGetPort(), platform::defaultmode, drainbridge);
  }
  struct sigaction sa {};
  sa.sa_handler = _signalHandler;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signum, &sa, nullptr);
}
