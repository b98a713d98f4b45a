// The host watch: the server does not outlive the host that started it.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "host.h"
#include "platform.h"

void hostgone(const void* sender) {
  std::fprintf(stderr, "hx5:KET went away, so I will too...\n");
  platform::application::sharedApplication().terminate(sender);
}

void watchhost() {
  // A process descriptor becomes readable when the process ends, whoever its parent is. Without one (a kernel
  // before pidfd_open, or a host already gone) the check when a main view becomes key is the only one left.
  const long pfd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (pfd < 0) return;
  platform::addsource(static_cast<int>(pfd), platform::defaultmode, [] { hostgone(nullptr); });
}
