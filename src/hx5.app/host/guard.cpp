// The transmit buffer's guard: a host that truncates the buffer's object while the server reads or writes
// it costs the request, never the server.
//
// A page of a shared mapping that lies wholly past the end of its object raises SIGBUS when touched. While a
// request is served, the handler replaces the lost pages, from the faulting one to the end of the buffer,
// with private zero pages, notes the loss and lets the access go on: the request reads zeros and its writes
// go nowhere. At the end of the request the object's own mapping is put back over the whole buffer, so that
// a host that restores the size is served again. Outside a request, outside the buffer, or for a SIGBUS
// that another process sent, the signal keeps its default action.

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host.h"

namespace {

struct guardstate {
  volatile sig_atomic_t serving = 0;  // 1 while a request may touch the buffer
  volatile sig_atomic_t lost = 0;     // 1 once a page of the buffer was lost during this request
  std::uintptr_t begin = 0;           // the buffer's first byte, as an address
  std::uintptr_t end = 0;             // one past its last page
  std::uintptr_t page = 0;            // the system's page size
};

guardstate guard;

// Gives the signal back its default action and raises it again. It is blocked inside its handler, so it is
// taken, and ends the process, as soon as the handler returns.
void fallthrough(int signum) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(signum, &dfl, nullptr);
  raise(signum);
}

extern "C" void onbus(int signum, siginfo_t* info, void*) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  // A code of 0 or less is a signal that a process sent, whose address field means nothing.
  if (guard.serving == 0 || info->si_code <= 0 || at < guard.begin || at >= guard.end) {
    fallthrough(signum);
    return;
  }
  const int saved = errno;
  const std::uintptr_t from = at & ~(guard.page - 1);
  void* zeros = mmap(reinterpret_cast<void*>(from), guard.end - from, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (zeros == MAP_FAILED)
    fallthrough(signum);
  else
    guard.lost = 1;
  errno = saved;
}

}  // namespace

void guardbuffer() {
  guard.page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  guard.begin = reinterpret_cast<std::uintptr_t>(shmbuf);
  guard.end = guard.begin + ((static_cast<std::uintptr_t>(shmsize) + guard.page - 1) & ~(guard.page - 1));
  struct sigaction sa {};
  sa.sa_sigaction = onbus;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, nullptr);
}

// The fences keep the compiler from moving the request's touches of the buffer out of the guarded stretch.
void beginrequest() {
  guard.lost = 0;
  guard.serving = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool bufferlost() {
  return guard.lost != 0;
}

long long endrequest() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guard.serving = 0;
  if (guard.lost == 0) return -1;
  void* back =
      mmap(shmbuf, static_cast<std::size_t>(shmsize), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
  if (back == MAP_FAILED) {
    // Without the object's pages the buffer would only ever hold zeros; nothing could be served again.
    std::fprintf(stderr, "hx5:Unable to map the transmit buffer again, exiting\n");
    std::exit(1);
  }
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}
