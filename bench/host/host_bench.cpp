// Round-trip time of ru and gd through the host library, against a bare ping-pong over the same transport: a
// named semaphore and an abstract datagram socket, with a forked child that posts for every datagram and does
// nothing else. All are measured in interleaved rounds of one run, and the medians are printed with their
// ratios to the bare ping-pong.
//
// Between the two, ping-pongs that add, one step after another, the system calls that the library's wait and
// a server's path make for a request and no other work. On this side: the waits of 20 ms slices. In the
// child, first the path that checks every message: the receive with the sender's credentials, the wait on an
// epoll set of four sources like the server's, and the process CPU clock read before and after the post.
// Then the server's path: the port connected to this side's socket after the first message, so that the
// kernel keeps other senders out and no credentials come, a receive that waits on the port alone with the
// port's time-out and a reading of the monotonic clock every turn, and the CPU readings at each request's
// start and end. The last two steps are the bare ping-pong again with the two CPU readings alone, which is
// the floor that exact figures set on the transport, and with two system calls that do nothing in their
// places, the part of that floor that is the system call's own. What ru and gd take beyond the step with
// their calls is the work of the server and the library.
//
// On one core a ping-pong child that does less per round trip than this side usually runs as soon as this
// side sends, and posts before this side waits, so that neither the wait nor the post calls the kernel; one
// that does more runs only once this side waits, and both futex calls are made. The ping-pongs therefore
// count the round trips whose post came before the wait.
//
// The library is measured three ways: as a host gets it by default, with the server's standard error in the
// library's pipe and no handler for its lines; with a handler, for which the pipe is read after every answer;
// and with the standard error in a file. Where HX5_BENCH_OTHER_SERVER names another build's server, its ru
// and gd are measured in the same rounds, so that two builds compare side by side.
//
// A round trip costs a few microseconds when both sides share a core and several times that when the wake-up
// crosses to another core, so an unpinned figure mostly says where the scheduler put the processes. The
// benchmark therefore pins them and measures both placements: everything on one core, and this process on
// one core with the servers and the ping-pong children on another.

#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hx5host.hpp"
#include "xserver.h"

namespace {

constexpr int rounds = 15;
constexpr int perround = 2000;

using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "host_bench: %s\n", what.c_str());
  std::exit(1);
}

// What a ping-pong makes of each round trip beyond the bare one's send, wait, receive and post.
struct calls {
  const char* label;  // what it adds to the step before it
  bool librarywait;   // this side: a send that does not block and a wait in 20 ms slices
  bool credentials;   // the child receives with the sender's credentials
  bool sources;       // the child waits on an epoll set of four descriptors before it receives
  bool alone;         // the child connects to this side's socket and waits on it alone, with a time-out
  int readings;       // process CPU clock readings around the child's post: 0, 1 (before) or 2
  bool nothing;       // the readings' system calls replaced by ones that do nothing
};

// The steps, each adding one thing to the one before but for the last two, which start again from the bare
// ping-pong, the first.
const calls steps[] = {
    {"bare ping-pong", false, false, false, false, 0, false},
    {"+ the library's wait", true, false, false, false, 0, false},
    {"+ sender's credentials", true, true, false, false, 0, false},
    {"+ four sources", true, true, true, false, 0, false},
    {"+ two CPU readings", true, true, true, false, 2, false},
    {"wait, the port alone", true, false, false, true, 0, false},
    {"+ two CPU readings", true, false, false, true, 2, false},
    {"bare, two CPU readings", false, false, false, false, 2, false},
    {"bare, two null calls", false, false, false, false, 2, true},
};

// A ping-pong partner: the semaphore, the socket connected to the child, and the child.
struct pingpong {
  std::string name;  // name of the semaphore and of the socket address
  sem_t* sem;        // posted by the child once per datagram
  int sock;          // connected to the child's socket
  pid_t child;       // the child, which ends with this process
  long early = 0;    // round trips whose post came before this side waited
};

// One CPU reading of the child, or a system call that does nothing in its place.
void reading(const calls& k) {
  timespec t{};
  if (k.nothing)
    syscall(SYS_getppid);
  else
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
}

// The child: for every datagram on s, what k asks for and one post. The four sources are the socket, pipes in
// place of the signal bridge and the X connection, and a process descriptor of its parent as the host watch.
[[noreturn]] void partner(int s, sem_t* sem, const calls& k) {
  const int on = 1;
  if (k.credentials && setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) _exit(1);
  int set = -1;
  if (k.sources) {
    int bridge[2], x[2];
    set = epoll_create1(0);
    const long host = syscall(SYS_pidfd_open, getppid(), 0U);
    if (pipe2(bridge, O_NONBLOCK) != 0 || pipe2(x, O_NONBLOCK) != 0 || set < 0 || host < 0) _exit(1);
    for (const int fd : {s, bridge[0], static_cast<int>(host), x[0]}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) != 0) _exit(1);
    }
  }
  if (k.alone) {
    // The first datagram names the peer, the only sender that the socket takes from then on.
    char d[64];
    sockaddr_un from{};
    socklen_t fromlen = sizeof from;
    const timeval bound{0, 10000};
    if (recvfrom(s, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &fromlen) < 0 ||
        connect(s, reinterpret_cast<const sockaddr*>(&from), fromlen) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0)
      _exit(1);
    sem_post(sem);
  }
  for (;;) {
    char d[64];
    ssize_t n;
    if (k.alone) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      n = recv(s, d, sizeof d, 0);
    } else {
      if (k.sources) {
        epoll_event ready[4];
        if (epoll_wait(set, ready, 4, -1) < 0) continue;
      }
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
      iovec iov{d, sizeof d};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const int flags = k.sources ? MSG_DONTWAIT : 0;
      n = k.credentials ? recvmsg(s, &msg, flags) : recv(s, d, sizeof d, flags);
    }
    if (n < 0) continue;
    if (n == 0 || d[0] == 'q') _exit(0);
    if (k.readings > 0) reading(k);
    sem_post(sem);
    if (k.readings > 1) reading(k);
  }
}

pingpong startpingpong(const calls& k, int index) {
  pingpong p{"/hx5-bench-" + std::to_string(getpid()) + "-" + std::to_string(index), SEM_FAILED, -1, -1};
  sem_unlink(p.name.c_str());
  p.sem = sem_open(p.name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (p.sem == SEM_FAILED) die("cannot create the semaphore");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, p.name.data(), p.name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + p.name.size());
  p.child = fork();
  if (p.child < 0) die("cannot fork");
  if (p.child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&addr), len) != 0) _exit(1);
    sem_post(p.sem);
    partner(s, p.sem, k);
  }
  while (sem_wait(p.sem) != 0)
    if (errno != EINTR) die("waiting for the ping-pong child");
  // This side's socket has an address of the kernel's choosing, as the library's has, for the child to
  // connect to.
  p.sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un unnamed{};
  unnamed.sun_family = AF_UNIX;
  if (p.sock < 0 ||
      bind(p.sock, reinterpret_cast<const sockaddr*>(&unnamed), sizeof unnamed.sun_family) != 0 ||
      connect(p.sock, reinterpret_cast<const sockaddr*>(&addr), len) != 0)
    die("cannot reach the ping-pong child");
  if (k.alone) {
    const char w = 'w';
    if (send(p.sock, &w, 1, 0) != 1) die("ping-pong send failed");
    while (sem_wait(p.sem) != 0)
      if (errno != EINTR) die("waiting for the ping-pong child");
  }
  return p;
}

void stoppingpong(pingpong& p) {
  const char q = 'q';
  send(p.sock, &q, 1, 0);
  waitpid(p.child, nullptr, 0);
  close(p.sock);
  sem_close(p.sem);
  sem_unlink(p.name.c_str());
}

// One round trip of ping-pong p as k asks for.
void roundtrip(pingpong& p, const calls& k) {
  const char w = 'w';
  if (!k.librarywait) {
    if (send(p.sock, &w, 1, 0) != 1) die("ping-pong send failed");
    // The test that every wait on the semaphore makes first, counted.
    if (sem_trywait(p.sem) == 0) {
      ++p.early;
      return;
    }
    while (sem_wait(p.sem) != 0)
      if (errno != EINTR) die("ping-pong wait failed");
    return;
  }
  if (send(p.sock, &w, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) die("ping-pong send failed");
  if (sem_trywait(p.sem) == 0) {
    ++p.early;
    return;
  }
  for (;;) {
    timespec slice{};
    clock_gettime(CLOCK_MONOTONIC, &slice);
    slice.tv_nsec += 20000000;
    if (slice.tv_nsec >= 1000000000) {
      slice.tv_nsec -= 1000000000;
      ++slice.tv_sec;
    }
    if (sem_clockwait(p.sem, CLOCK_MONOTONIC, &slice) == 0) break;
    if (errno != EINTR && errno != ETIMEDOUT) die("ping-pong wait failed");
  }
}

// Mean microseconds per round trip over n calls of f.
template <typename F>
double timed(int n, F&& f) {
  const auto t0 = clock_type::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count() / n;
}

// Moves process pid (0: this one) to the one CPU cpu.
void pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(pid, sizeof set, &set) != 0)
    die("cannot pin a process: " + std::string(strerror(errno)));
}

// The CPUs this process may use.
std::vector<int> cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> v;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) v.push_back(c);
  return v;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (const char* d = std::getenv("DISPLAY"); d == nullptr || *d == '\0') testsupport::startxserver(false);

  hx5host::session piped;
  if (hx5host::status st = piped.start({}); !st) die(st.message);
  hx5host::session handled;
  hx5host::options ho;
  ho.diagnostic = [](std::string_view) {};
  if (hx5host::status st = handled.start(ho); !st) die(st.message);
  hx5host::session filed;
  hx5host::options o;
  o.stderrpath = "/dev/null";
  if (hx5host::status st = filed.start(o); !st) die(st.message);
  hx5host::session other;
  const char* otherserver = std::getenv("HX5_BENCH_OTHER_SERVER");
  if (otherserver != nullptr && *otherserver != '\0') {
    hx5host::options oo;
    oo.server = otherserver;
    if (hx5host::status st = other.start(oo); !st) die(st.message);
  }
  std::vector<pingpong> partners;
  for (const calls& k : steps) partners.push_back(startpingpong(k, static_cast<int>(partners.size())));

  hx5host::usage u;
  hx5host::displaymetrics m;
  auto ru = [&](hx5host::session& s) {
    return [&] {
      if (hx5host::status st = s.ru(u); !st) die(st.message);
    };
  };
  auto gd = [&](hx5host::session& s) {
    return [&] {
      if (hx5host::status st = s.gd(m); !st) die(st.message);
    };
  };
  struct measured {
    const char* label;            // what is measured
    std::function<void()> trip;   // one round trip
    std::vector<double> times{};  // microseconds per round trip, one a round
  };

  const std::vector<int> usable = cpus();
  if (usable.empty()) die("no CPU to run on");
  struct placement {
    const char* label;  // what is where
    int self;           // CPU of this process
    int partner;        // CPU of the server and of the ping-pong child
  };
  std::vector<placement> placements{{"one core", usable[0], usable[0]}};
  if (usable.size() > 1) placements.push_back({"two cores", usable[0], usable[1]});

  std::printf("host round trip, median of %d interleaved rounds of %d requests\n", rounds, perround);
  for (const placement& pl : placements) {
    pin(0, pl.self);
    pin(piped.pid(), pl.partner);
    pin(handled.pid(), pl.partner);
    pin(filed.pid(), pl.partner);
    if (other.pid() > 0) pin(other.pid(), pl.partner);
    for (pingpong& q : partners) {
      pin(q.child, pl.partner);
      q.early = 0;
    }
    std::vector<measured> all;
    for (std::size_t i = 0; i < partners.size(); ++i)
      all.push_back({steps[i].label, [&, i] { roundtrip(partners[i], steps[i]); }});
    all.push_back({"ru", ru(piped)});
    all.push_back({"gd", gd(piped)});
    all.push_back({"ru, a handler", ru(handled)});
    all.push_back({"gd, a handler", gd(handled)});
    all.push_back({"ru, stderr to a file", ru(filed)});
    all.push_back({"gd, stderr to a file", gd(filed)});
    if (other.pid() > 0) {
      all.push_back({"ru, other server", ru(other)});
      all.push_back({"gd, other server", gd(other)});
    }
    for (measured& x : all) timed(perround, x.trip);
    for (int r = 0; r < rounds; ++r)
      for (measured& x : all) x.times.push_back(timed(perround, x.trip));
    std::printf("%s (host on CPU %d, servers and ping-pong children on CPU %d)\n", pl.label, pl.self,
                pl.partner);
    const double b = median(all[0].times);
    const double trips = (rounds + 1.0) * perround;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const double t = median(all[i].times);
      std::printf("  %-22s %8.2f us  %5.2fx bare", all[i].label, t, t / b);
      if (i < partners.size())
        std::printf("  %3.0f%% posted before the wait",
                    100.0 * static_cast<double>(partners[i].early) / trips);
      std::printf("\n");
    }
  }
  if (m.result != 0) die("gd was refused");
  for (pingpong& q : partners) stoppingpong(q);
  if (hx5host::status st = piped.stop(); !st) die(st.message);
  if (hx5host::status st = handled.stop(); !st) die(st.message);
  if (hx5host::status st = filed.stop(); !st) die(st.message);
  if (hx5host::status st = other.stop(); !st) die(st.message);
  return 0;
}
