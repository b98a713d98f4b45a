// The main run loop: one wait over the descriptors registered for the mode it runs in.
//
// Each mode keeps an epoll set of its descriptors, so that a turn costs one system call however many sources
// there are, and the kernel looks only at the descriptors that became ready rather than at every one each
// turn. A descriptor that epoll does not take (a regular file, say) makes the turns of its modes poll()
// every descriptor instead, as does a turn in several modes at once.
//
// A turn allocates nothing: what it works on lives on its own stack, in arrays of maxsources, so that a turn
// still runs when no memory is left.
//
// A source may wait by itself (addsource's direct): the message port, whose next datagram usually comes
// before anything else. A turn then makes one receive instead of a wait on the set and a receive, and the
// other sources are looked at whenever that receive times out or a signal cuts it short, and at the latest
// every directms while the port keeps the loop busy.

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform.h"

namespace platform {
namespace {

// The modes that have a set of their own, one bit each.
constexpr std::array<unsigned, 2> setmodes{defaultmode, trackingmode};

struct source {
  int fd;                         // the descriptor waited on
  unsigned modes;                 // the modes in which it is served
  std::function<void()> fn;       // runs when fd is readable or pending() says so
  std::function<bool()> pending;  // optional: work already read and waiting
  std::function<bool()> direct;   // optional: waits on this source alone and serves it
  bool alive = true;              // false once removed, so that a turn in progress skips it
  unsigned joined = 0;            // the modes whose epoll set holds fd
};

struct loopstate {
  std::vector<std::shared_ptr<source>> sources;   // registered descriptors, in registration order
  std::vector<std::function<void()>> observers;   // steps at the start of every turn
  unsigned mode = defaultmode;                    // mode of the innermost turn running
  std::array<int, setmodes.size()> sets{-1, -1};  // each mode's epoll set; -1 until made
  bool forked = false;   // this is a child forked since the sets were made: it makes its own again
  long long looked = 0;  // monotonic nanoseconds when a turn last waited on every source
};

loopstate& loop() {
  static loopstate state = [] {
    loopstate made;
    made.sources.reserve(maxsources);
    return made;
  }();
  return state;
}

// A forked child shares its parent's epoll sets, and a change that either made to them would reach the
// other; the child therefore leaves them to the parent and makes its own at its first turn.
void afterfork() {
  loopstate& state = loop();
  for (int& set : state.sets) {
    if (set >= 0) ::close(set);
    set = -1;
  }
  for (const auto& s : state.sources) s->joined = 0;
  state.forked = true;
}

// The epoll set of the one mode bit m, made on first use; -1 when it cannot be made.
int setof(unsigned m) {
  loopstate& state = loop();
  for (std::size_t i = 0; i < setmodes.size(); ++i) {
    if (setmodes[i] != m) continue;
    if (state.sets[i] < 0) {
      static const bool registered = ::pthread_atfork(nullptr, nullptr, afterfork) == 0;
      if (!registered) return -1;
      state.sets[i] = ::epoll_create1(EPOLL_CLOEXEC);
    }
    return state.sets[i];
  }
  return -1;
}

// Puts s into the epoll set of each of its modes that does not hold it yet.
void join(source& s) {
  for (unsigned m : setmodes) {
    if ((s.modes & m) == 0 || (s.joined & m) != 0) continue;
    const int set = setof(m);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = s.fd;
    // A child's set made again may hold the descriptor already, when the child added it before its first
    // turn.
    if (set >= 0 && (::epoll_ctl(set, EPOLL_CTL_ADD, s.fd, &ev) == 0 || errno == EEXIST)) s.joined |= m;
  }
}

// Whether the turn in mode can wait on its set: mode is one mode bit and every source watched holds its
// place in that mode's set.
bool bysets(unsigned mode, const std::array<std::shared_ptr<source>, maxsources>& watched,
            std::size_t count) {
  if (setof(mode) < 0) return false;
  for (std::size_t i = 0; i < count; ++i)
    if ((watched[i]->joined & mode) == 0) return false;
  return true;
}

long long nanoseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

bool addsource(int fd, unsigned modes, std::function<void()> fn, std::function<bool()> pending,
               std::function<bool()> direct) {
  removesource(fd);
  auto& sources = loop().sources;
  if (sources.size() >= maxsources) {
    std::fprintf(stderr, "hx5:runloop: no room for a source on descriptor %d; %zu are registered\n", fd,
                 sources.size());
    return false;
  }
  sources.push_back(
      std::make_shared<source>(source{fd, modes, std::move(fn), std::move(pending), std::move(direct)}));
  join(*sources.back());
  return true;
}

void removesource(int fd) {
  loopstate& state = loop();
  std::erase_if(state.sources, [&state, fd](const std::shared_ptr<source>& s) {
    if (s->fd != fd) return false;
    s->alive = false;
    // The descriptor may be closed already, which has taken it out of the sets.
    for (std::size_t i = 0; i < setmodes.size(); ++i)
      if ((s->joined & setmodes[i]) != 0 && state.sets[i] >= 0)
        ::epoll_ctl(state.sets[i], EPOLL_CTL_DEL, fd, nullptr);
    s->joined = 0;
    return true;
  });
}

void addobserver(std::function<void()> fn) {
  loop().observers.push_back(std::move(fn));
}

unsigned currentmode() {
  return loop().mode;
}

bool runonce(unsigned mode, int timeoutms) {
  auto& state = loop();
  if (state.forked) {
    state.forked = false;
    for (const auto& s : state.sources) join(*s);
  }
  // A nested turn (the cursor operation's, inside a callback) restores the outer turn's mode when it ends.
  struct modescope {
    unsigned& slot;
    unsigned saved;
    ~modescope() { slot = saved; }
  } scope{state.mode, state.mode};
  state.mode = mode;
  // Indexing, not iterators: an observer may register another one.
  for (std::size_t i = 0; i < state.observers.size(); ++i) state.observers[i]();

  // The turn works on a snapshot, since callbacks may add and remove sources or run nested turns.
  std::array<std::shared_ptr<source>, maxsources> watched;
  std::size_t count = 0;
  for (const auto& s : state.sources)
    if (s->modes & mode) watched[count++] = s;
  if (count == 0) return false;

  // Work already read waits for no descriptor, but the others are still looked at, without waiting, so that
  // what became ready meanwhile is served in this turn too, in the order of registration.
  std::array<bool, maxsources> has{};
  bool any = false;
  for (std::size_t i = 0; i < count; ++i)
    if (watched[i]->pending && watched[i]->pending()) any = has[i] = true;

  // A wait on the direct source alone, while the others have been looked at lately.
  if (!any && timeoutms < 0 && nanoseconds() - state.looked < directms * 1000000LL) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!watched[i]->direct) continue;
      if (watched[i]->direct()) return true;
      break;
    }
  }

  const int wait = any ? 0 : timeoutms;
  int n;
  const bool sets = bysets(mode, watched, count);
  if (sets) {
    std::array<epoll_event, maxsources> ready{};
    do n = ::epoll_wait(setof(mode), ready.data(), static_cast<int>(count), wait);
    while (n < 0 && errno == EINTR);
    for (int k = 0; k < n; ++k)
      for (std::size_t i = 0; i < count; ++i)
        if (watched[i]->fd == ready[static_cast<std::size_t>(k)].data.fd) has[i] = true;
  } else {
    std::array<pollfd, maxsources> fds{};
    for (std::size_t i = 0; i < count; ++i) fds[i] = {watched[i]->fd, POLLIN, 0};
    do n = ::poll(fds.data(), count, wait);
    while (n < 0 && errno == EINTR);
    for (int k = 0; n > 0 && k < static_cast<int>(count); ++k)
      if (fds[static_cast<std::size_t>(k)].revents != 0) has[static_cast<std::size_t>(k)] = true;
  }
  state.looked = nanoseconds();
  if (n < 0) {
    std::fprintf(stderr, "hx5:runloop: %s failed: %s\n", sets ? "epoll_wait" : "poll", std::strerror(errno));
    if (!any) return true;
  }
  for (std::size_t i = 0; i < count; ++i)
    if (has[i] && watched[i]->alive) watched[i]->fn();
  return true;
}

}  // namespace platform
