// What guarding the transmit buffer costs a request, against the fstat of the buffer's object that each
// request used to make to find a truncated buffer before touching it. Both are measured in this process, in
// interleaved rounds, with the cheapest whole request (ru, served by the dispatcher as a host message would
// be, guard included) beside them for scale; the medians are printed with their ratios.

#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cocoasignal.h"
#include "host.h"

namespace {

constexpr int rounds = 15;
constexpr int perround = 200000;
constexpr long buffersize = 65536;

using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "guard_bench: %s\n", what);
  std::exit(1);
}

// Mean nanoseconds per call over n calls of f.
template <typename F>
double timed(int n, F&& f) {
  const auto t0 = clock_type::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  fd = memfd_create("hx5-guard-bench", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, buffersize) != 0) die("cannot make the buffer");
  void* map = mmap(nullptr, buffersize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) die("cannot map the buffer");
  shmbuf = static_cast<unsigned char*>(map);
  shmsize = buffersize;
  static sem_t posts;
  if (sem_init(&posts, 0, 0) != 0) die("cannot make the semaphore");
  sem = &posts;
  guardbuffer();

  long long seen = 0;
  auto check = [&] {
    struct stat st {};
    if (fstat(fd, &st) != 0) die("fstat failed");
    seen += st.st_size < shmsize ? 1 : 0;
  };
  auto guard = [&] {
    beginrequest();
    seen += bufferlost() ? 1 : 0;
    seen += endrequest();
  };
  auto ru = [&] {
    shmbuf[0] = 'r';
    shmbuf[1] = 'u';
    AppEventHandler(uWK, nullptr, 0);
    while (sem_trywait(sem) == 0) {
    }
  };

  timed(perround, check);
  timed(perround, guard);
  timed(perround / 10, ru);
  std::vector<double> tcheck, tguard, tru;
  for (int r = 0; r < rounds; ++r) {
    tcheck.push_back(timed(perround, check));
    tguard.push_back(timed(perround, guard));
    tru.push_back(timed(perround / 10, ru));
  }
  const double c = median(tcheck), g = median(tguard), q = median(tru);
  std::printf("per request, median of %d interleaved rounds\n", rounds);
  std::printf("  fstat of the object (the former check)  %8.1f ns\n", c);
  std::printf("  the guard's bracket                     %8.1f ns  %6.3fx the fstat\n", g, g / c);
  std::printf("  a whole ru request, guard included      %8.1f ns  fstat %5.1f%%, guard %5.1f%% of it\n", q,
              100 * c / q, 100 * g / q);
  // The sum keeps the measured calls from being left out. With the buffer never truncated, each check adds
  // 0 and each guard bracket -1 (nothing lost): one warm-up and the rounds of perround brackets each.
  if (seen != -static_cast<long long>(rounds + 1) * perround) die("the buffer was found truncated");
  return 0;
}
