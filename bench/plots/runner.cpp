// Starts a plotting program, feeds it, watches the root window's damage and takes the time; see runner.h.

#include "runner.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace plots {
namespace {

using clock_type = std::chrono::steady_clock;

// How long the screen must stay undamaged, and without mapped windows, before a run starts.
constexpr auto settle = std::chrono::milliseconds(200);
// How long a program may take to end once its standard input has closed, before it is killed.
constexpr auto endlimit = std::chrono::seconds(10);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "plotbench: %s\n", what.c_str());
  std::exit(1);
}

double since(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// An owned file descriptor.
struct fd {
  int value = -1;  // the descriptor, -1 when none
  fd() = default;
  explicit fd(int v) : value(v) {}
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd() { reset(); }
  void reset() {
    if (value >= 0) close(value);
    value = -1;
  }
};

// Takes every pending damage report, subtracting the damage so that the next change reports again; returns
// whether there was any.
bool takedamage(screen& s) {
  bool any = false;
  while (XPending(s.dpy) > 0) {
    XEvent ev;
    XNextEvent(s.dpy, &ev);
    if (ev.type == s.damagebase + XDamageNotify) any = true;
  }
  if (any) {
    XDamageSubtract(s.dpy, s.damage, None, None);
    XFlush(s.dpy);
  }
  return any;
}

// Waits up to ms milliseconds for an event on the X connection or a line on out (when >= 0).
void await(screen& s, int out, int ms) {
  pollfd p[2] = {{ConnectionNumber(s.dpy), POLLIN, 0}, {out, POLLIN, 0}};
  poll(p, out >= 0 ? 2 : 1, std::max(ms, 0));
}

bool anymapped(screen& s) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  bool mapped = false;
  if (XQueryTree(s.dpy, DefaultRootWindow(s.dpy), &root, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n && !mapped; ++i) {
      XWindowAttributes a;
      mapped = XGetWindowAttributes(s.dpy, children[i], &a) != 0 && a.map_state == IsViewable;
    }
    if (children != nullptr) XFree(children);
  }
  return mapped;
}

// Waits until the screen has been quiet, with no window mapped, for the settle time.
void settledown(screen& s) {
  auto calm = clock_type::now();
  const auto limit = calm + std::chrono::seconds(30);
  for (;;) {
    const auto now = clock_type::now();
    if (takedamage(s) || anymapped(s)) calm = now;
    if (now - calm >= settle) return;
    if (now > limit) die("the screen does not settle: a window stays mapped or damage keeps coming");
    await(s, -1, 20);
  }
}

// Counts the pixels of the screen that are not white and, when snap is not empty, writes the smallest
// rectangle that holds them all to that file as a binary PPM.
long inspect(screen& s, const std::string& snap) {
  // XDestroyImage is a macro, so the owner calls it from a function of its own.
  auto destroy = [](XImage* i) { XDestroyImage(i); };
  std::unique_ptr<XImage, decltype(destroy)> img(
      XGetImage(s.dpy, DefaultRootWindow(s.dpy), 0, 0, static_cast<unsigned>(s.width),
                static_cast<unsigned>(s.height), AllPlanes, ZPixmap),
      destroy);
  if (!img) return -1;
  long n = 0;
  int x0 = s.width, y0 = s.height, x1 = -1, y1 = -1;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      if ((XGetPixel(img.get(), x, y) & 0xffffff) != 0xffffff) {
        ++n;
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
  if (!snap.empty() && n > 0) {
    std::ofstream f(snap, std::ios::binary);
    f << "P6\n" << x1 - x0 + 1 << " " << y1 - y0 + 1 << "\n255\n";
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const unsigned long px = XGetPixel(img.get(), x, y);
        const char rgb[3] = {static_cast<char>(px >> 16), static_cast<char>(px >> 8), static_cast<char>(px)};
        f.write(rgb, 3);
      }
  }
  return n;
}

std::string lastline(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

pid_t spawn(const program& p, int in, int out, const std::string& logpath) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child > 0) setpgid(child, child);  // in both, so that the group is there whichever runs first
  if (child != 0) return child;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  // A group of its own, so that the processes it starts (hx5's server, gnuplot's X11 driver) can be ended
  // with it.
  setpgid(0, 0);
  const int err = open(logpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  for (int d = 3; d < 1024; ++d) close(d);
  std::vector<char*> argv;
  for (const auto& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  std::fprintf(stderr, "cannot run %s\n", argv[0]);
  _exit(127);
}

// Ends the child: closes its input and waits, then kills its group when it has not ended within the end
// limit.
void finish(pid_t child, fd& in) {
  in.reset();
  const auto limit = clock_type::now() + endlimit;
  while (waitpid(child, nullptr, WNOHANG) == 0) {
    if (clock_type::now() > limit) {
      kill(-child, SIGKILL);
      waitpid(child, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

screen openscreen() {
  screen s;
  s.dpy = XOpenDisplay(nullptr);
  if (s.dpy == nullptr) die("cannot connect to the X server");
  int error = 0;
  if (!XDamageQueryExtension(s.dpy, &s.damagebase, &error)) die("the X server lacks the DAMAGE extension");
  s.damage = XDamageCreate(s.dpy, DefaultRootWindow(s.dpy), XDamageReportNonEmpty);
  s.width = DisplayWidth(s.dpy, DefaultScreen(s.dpy));
  s.height = DisplayHeight(s.dpy, DefaultScreen(s.dpy));
  XSync(s.dpy, False);
  // A program that reads its input slowly, or ends early, must not end the benchmark.
  signal(SIGPIPE, SIG_IGN);
  return s;
}

outcome run(screen& s, const program& p, const std::string& logpath, double quiet, double limit,
            const std::string& snap) {
  settledown(s);
  int inpipe[2], outpipe[2];
  if (pipe2(inpipe, O_CLOEXEC) != 0 || pipe2(outpipe, O_CLOEXEC) != 0) die("cannot make a pipe");
  fd in(inpipe[1]), out(outpipe[0]);
  fd childin(inpipe[0]), childout(outpipe[1]);

  const auto start = clock_type::now();
  const pid_t child = spawn(p, childin.value, childout.value, logpath);
  if (child < 0) die("cannot fork");
  childin.reset();
  childout.reset();
  std::thread writer([&p, w = in.value] {
    const char* at = p.input.data();
    std::size_t left = p.input.size();
    while (left > 0) {
      const ssize_t n = write(w, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  });

  outcome o;
  std::string said;
  bool done = false, ended = false;
  auto last = start, doneat = start;
  const auto deadline =
      start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(limit));
  const auto quietfor =
      std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(quiet));
  for (;;) {
    const auto now = clock_type::now();
    if (takedamage(s)) {
      if (done) o.quietgap = std::max(o.quietgap, since(std::max(last, doneat), now));
      last = now;
    }
    if (done && now - std::max(last, doneat) >= quietfor) break;
    if (now > deadline) {
      char what[64];
      std::snprintf(what, sizeof what, "no picture within the limit of %g s", limit);
      o.failure = what;
      break;
    }
    if (!done && !ended) {
      char buf[64];
      pollfd pf{out.value, POLLIN, 0};
      if (poll(&pf, 1, 0) > 0) {
        const ssize_t n = read(out.value, buf, sizeof buf);
        if (n <= 0)
          ended = true;
        else
          said.append(buf, static_cast<std::size_t>(n));
        if (said.find("done\n") != std::string::npos) done = true, doneat = clock_type::now();
      }
      if (ended) {
        o.failure = "ended its output before saying done: " + lastline(logpath);
        break;
      }
    }
    const auto wake = done ? std::max(last, doneat) + quietfor : deadline;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - clock_type::now()).count();
    await(s, done ? -1 : out.value, static_cast<int>(std::min<long long>(ms + 1, 100)));
  }
  if (o.failure.empty() && last == start) o.failure = "said done but drew nothing";
  if (o.failure.empty()) {
    o.ok = true;
    o.seconds = since(start, last);
    o.said = since(start, doneat);
    o.nonwhite = inspect(s, snap);
  } else {
    kill(-child, SIGKILL);
  }
  // The writer is through once the program has said done, since that comes after the last of its input;
  // a killed program ends the writer's wait with a broken pipe.
  writer.join();
  finish(child, in);
  return o;
}

}  // namespace plots
