// Runs a command under a private X server of its own, for test programs that cannot start one themselves:
// `xrun COMMAND [ARGS...]` ends with the command's exit status (128 + the signal when one ended it).

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "xserver.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xrun COMMAND [ARGS...]\n");
    return 2;
  }
  testsupport::startxserver();
  pid_t pid = 0;
  if (const int e = posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ); e != 0) {
    std::fprintf(stderr, "xrun: cannot start %s\n", argv[1]);
    return 127;
  }
  int ws = 0;
  if (waitpid(pid, &ws, 0) != pid) return 127;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}
