// Start-up and shutdown: attach to what the host prepared under one name, tell it we are ready, run.

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cocoasignal.h"
#include "host.h"
#include "hx5/wire.h"
#include "manual.h"
#include "platform.h"
#include "windows.h"

namespace {

// Releases the host's wait although start-up failed, removes both names and exits with status 1.
[[noreturn]] void abandon(const char* name) {
  sem_post(sem);
  sem_close(sem);
  sem_unlink(name);
  shm_unlink(name);
  std::exit(1);
}

// Opens /dev/null on each of the standard descriptors that is closed. A host may start the server with one
// closed, and the next descriptor opened would then take its number: the transmit buffer or the X
// connection would receive every diagnostic line. Without /dev/null nothing could be trusted, so the server
// ends at once, silently, before it has touched anything of the host's.
void openstandard() {
  for (int want = STDIN_FILENO; want <= STDERR_FILENO; ++want) {
    if (fcntl(want, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower standard descriptors are open by now, so the lowest free number is this one.
    const int got = open("/dev/null", O_RDWR);
    if (got != want) _exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  openstandard();
  // A diagnostic written to a pipe that nobody reads any more must fail with EPIPE, not end the server.
  signal(SIGPIPE, SIG_IGN);
  // --help or --version as the one argument is answered before anything is opened.
  if (argc == 2 && manual::answered(argv[1], manual::hx5)) return 0;
  // Diagnostics are lines on an unbuffered standard error.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  platform::application& NSApp = platform::application::sharedApplication();

  if (argc < 4) {
    std::fprintf(stderr, "hx5:usage: hx5 <semaphore> <shared mem> <KET pid>.\n");
    openlog("hx5", LOG_PID, LOG_USER);
    syslog(LOG_ERR, "usage: hx5 <semaphore> <shared mem> <KET pid>.");
    closelog();
    return 1;
  }
  const char* name = argv[1];
  pid = static_cast<int>(std::atol(argv[3]));

  sem = sem_open(name, 0);
  if (sem == SEM_FAILED) {
    std::fprintf(stderr, "hx5:Unable to link to semaphore %s: %s\n", name, std::strerror(errno));
    return 1;
  }
  shmsize = std::atol(argv[2]);

  do fd = shm_open(name, O_RDWR | O_CLOEXEC, 0400);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    std::fprintf(stderr, "hx5:Unable to open shared memory transmit buffer %s: %s\n", name,
                 std::strerror(errno));
    abandon(name);
  }
  // A mapping past the object's end would fault on first touch, so a short object is refused here.
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < shmsize) {
    std::fprintf(stderr, "hx5:Shared memory transmit buffer %s holds %lld bytes, fewer than the size %ld\n",
                 name, static_cast<long long>(st.st_size), shmsize);
    abandon(name);
  }
  void* map = mmap(nullptr, static_cast<std::size_t>(shmsize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "hx5:Unable to mmap shared memory transmit buffer size %ld: %s\n", shmsize,
                 std::strerror(errno));
    abandon(name);
  }
  shmbuf = static_cast<unsigned char*>(map);
  guardbuffer();
  if (shmsize < static_cast<long>(hx5::wire::hdr::size)) {
    std::fprintf(stderr, "hx5:Shared memory transmit buffer size %ld is below the %zu-byte request header\n",
                 shmsize, hx5::wire::hdr::size);
    abandon(name);
  }

  // Before the port, so that a host that finds no port after the ready post knows that start-up failed.
  if (!platform::opendisplay()) {
    // Xlib takes an empty DISPLAY as no display at all, so it is reported as one that is not set.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
      std::fprintf(stderr, "hx5:Unable to open the X display: DISPLAY is not set\n");
    else
      std::fprintf(stderr, "hx5:Unable to open the X display '%s'\n", display);
    abandon(name);
  }

  if (installMessagePortRunLoopSource(name, AppEventHandler) != 0) {
    std::fprintf(stderr, "hx5:Unable to initialize signalling port '%s'\n", name);
    abandon(name);
  }
  installSignalRunLoopSource(SIGTERM, AppEventHandler);
  watchhost();

  dtsys = 0;
  dt = 0;
  sleep(0);
  sem_post(sem);

  KETDelegate* delegate = new KETDelegate;
  NSApp.setDelegate(delegate);
  NSApp.finishLaunching();
  NSApp.run();

  delete delegate;
  sem_close(sem);
  sem_unlink(name);
  shm_unlink(name);
  return 0;
}
