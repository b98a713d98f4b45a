// The main run loop: one poll() over the descriptors registered for the mode it runs in.

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform.h"

namespace platform {
namespace {

struct source {
  int fd;                         // the descriptor waited on
  unsigned modes;                 // the modes in which it is served
  std::function<void()> fn;       // runs when fd is readable or pending() says so
  std::function<bool()> pending;  // optional: work already read and waiting
  bool alive = true;              // false once removed, so that a turn in progress skips it
};

struct loopstate {
  std::vector<std::shared_ptr<source>> sources;  // registered descriptors, in registration order
  std::vector<std::function<void()>> observers;  // steps at the start of every turn
  unsigned mode = defaultmode;                   // mode of the innermost turn running
};

loopstate& loop() {
  static loopstate state;
  return state;
}

}  // namespace

void addsource(int fd, unsigned modes, std::function<void()> fn, std::function<bool()> pending) {
  removesource(fd);
  loop().sources.push_back(std::make_shared<source>(source{fd, modes, std::move(fn), std::move(pending)}));
}

void removesource(int fd) {
  auto& sources = loop().sources;
  std::erase_if(sources, [fd](const std::shared_ptr<source>& s) {
    if (s->fd != fd) return false;
    s->alive = false;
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
  std::vector<std::shared_ptr<source>> watched;
  for (const auto& s : state.sources)
    if (s->modes & mode) watched.push_back(s);
  if (watched.empty()) return false;

  // Work already read waits for no descriptor, but the others are still polled, without waiting, so that what
  // became ready meanwhile is served in this turn too, in the order of registration.
  std::vector<bool> has(watched.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < watched.size(); ++i)
    if (watched[i]->pending && watched[i]->pending()) any = has[i] = true;

  std::vector<pollfd> fds;
  for (const auto& s : watched) fds.push_back({s->fd, POLLIN, 0});
  int n;
  do n = ::poll(fds.data(), fds.size(), any ? 0 : timeoutms);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    std::fprintf(stderr, "hx5:runloop: poll failed: %s\n", std::strerror(errno));
    if (!any) return true;
  } else {
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) has[i] = true;
  }
  std::vector<std::shared_ptr<source>> ready;
  for (std::size_t i = 0; i < watched.size(); ++i)
    if (has[i]) ready.push_back(watched[i]);
  for (const auto& s : ready)
    if (s->alive) s->fn();
  return true;
}

}  // namespace platform
