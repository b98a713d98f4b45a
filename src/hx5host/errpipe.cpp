// The server's standard error as lines: the pipe that carries it, drained without waiting, and the tail of
// a log file for a start-up error.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal.h"

namespace hx5host::detail {

namespace {

// The pipe's capacity that we ask for: a server's burst of diagnostics between two drains fits, so that it
// is not lost. The system may grant less (an unprivileged user's pipes are limited); the default then stays.
constexpr int pipebytes = 1 << 20;

}  // namespace

status errpipe::open(std::function<void(std::string_view)> handler) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return status{errc::system, std::string("cannot create the pipe for the server's standard error: ") +
                                    std::strerror(errno)};
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  ::fcntl(read_.get(), F_SETPIPE_SZ, pipebytes);
  handler_ = std::move(handler);
  partial_.clear();
  last_.clear();
  return {};
}

void errpipe::deliver(std::string_view line) {
  last_.emplace_back(line);
  if (last_.size() > keptlines) last_.pop_front();
  if (!handler_) return;
  // A handler that throws loses its line; the request under way must not be left half done.
  try {
    handler_(line);
  } catch (...) {
  }
}

bool errpipe::drain() {
  if (read_.get() < 0) return false;
  bool got = false;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(read_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got = true;
    std::string_view rest(chunk, static_cast<std::size_t>(n));
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      const std::size_t take = lf == std::string_view::npos ? rest.size() : lf;
      if (partial_.size() + take > longestline) {
        // A line this long is handed on in pieces rather than held without limit.
        const std::size_t room = longestline - partial_.size();
        partial_.append(rest.substr(0, room));
        deliver(partial_);
        partial_.clear();
        rest.remove_prefix(room);
        continue;
      }
      partial_.append(rest.substr(0, take));
      if (lf == std::string_view::npos) break;
      deliver(partial_);
      partial_.clear();
      rest.remove_prefix(lf + 1);
    }
  }
}

void errpipe::finish() {
  drain();
  if (!partial_.empty()) {
    deliver(partial_);
    partial_.clear();
  }
}

std::deque<std::string> lastlines(int fd) {
  std::deque<std::string> lines;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return lines;
  const off_t want = static_cast<off_t>(errpipe::keptlines * errpipe::longestline);
  const off_t from = st.st_size > want ? st.st_size - want : 0;
  std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
  const ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
  if (n <= 0) return lines;
  tail.resize(static_cast<std::size_t>(n));
  std::string_view rest(tail);
  // A line cut by the start of the tail is no whole line.
  if (from > 0) rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    lines.emplace_back(rest.substr(0, lf));
    if (lines.size() > errpipe::keptlines) lines.pop_front();
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace hx5host::detail
