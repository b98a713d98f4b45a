// The main run loop: one poll() over the descriptors registered for the mode it runs in.
//
// A turn allocates nothing: what it works on lives on its own stack, in arrays of maxsources, so that a turn
// still runs when no memory is left.

#include <poll.h>

#include <array>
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
  static loopstate state = [] {
    loopstate made;
    made.sources.reserve(maxsources);
    return made;
  }();
  return state;
}

}  // namespace

bool addsource(int fd, unsigned modes, std::function<void()> fn, std::function<bool()> pending) {
  removesource(fd);
  auto& sources = loop().sources;
  if (sources.size() >= maxsources) {
    std::fprintf(stderr, "hx5:runloop: no room for a source on descriptor %d; %zu are registered\n", fd,
                 sources.size());
    return false;
  }
  sources.push_back(std::make_shared<source>(source{fd, modes, std::move(fn), std::move(pending)}));
  return true;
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
  std::array<std::shared_ptr<source>, maxsources> watched;
  std::size_t count = 0;
  for (const auto& s : state.sources)
    if (s->modes & mode) watched[count++] = s;
  if (count == 0) return false;

  // Work already read waits for no descriptor, but the others are still polled, without waiting, so that what
  // became ready meanwhile is served in this turn too, in the order of registration.
  std::array<bool, maxsources> has{};
  bool any = false;
  for (std::size_t i = 0; i < count; ++i)
    if (watched[i]->pending && watched[i]->pending()) any = has[i] = true;

  std::array<pollfd, maxsources> fds{};
  for (std::size_t i = 0; i < count; ++i) fds[i] = {watched[i]->fd, POLLIN, 0};
  int n;
  do n = ::poll(fds.data(), count, any ? 0 : timeoutms);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    std::fprintf(stderr, "hx5:runloop: poll failed: %s\n", std::strerror(errno));
    if (!any) return true;
  } else {
    for (std::size_t i = 0; i < count; ++i)
      if (fds[i].revents != 0) has[i] = true;
  }
  for (std::size_t i = 0; i < count; ++i)
    if (has[i] && watched[i]->alive) watched[i]->fn();
  return true;
}

}  // namespace platform
