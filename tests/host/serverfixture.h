// What the end-to-end host tests share: unique names, the server's log, running the server by hand, and the
// names a host prepares for it. serverfixture.cpp starts the private X server once for the whole program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "sanitized.h"
#include "serverlog.h"
#include "xserver.h"

extern char** environ;

namespace hosttest {

namespace wire = hx5::wire;
using hx5host::errc;

using testsupport::logfile;
using testsupport::logged;
using testsupport::uniquename;

// Runs the server with args, its standard error going to log, and returns its wait status.
inline int runserver(const std::vector<std::string>& args, const logfile& log) {
  std::string server = hx5host::defaultserver();
  std::vector<char*> argv{server.data()};
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, server.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    ADD_FAILURE() << "cannot start " << server << ": " << std::strerror(err);
    return -1;
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int ws = 0;
  while (waitpid(pid, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      ADD_FAILURE() << "the server did not end within 10 s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ws;
}

inline bool semexists(const std::string& name) {
  sem_t* s = sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) return false;
  sem_close(s);
  return true;
}

inline bool shmexists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The names a host prepares for a server started by hand: a semaphore and, when asked, a buffer.
class names {
 public:
  names(bool withsem, long shmbytes) : name(uniquename("names")) {
    if (withsem) sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (shmbytes >= 0) {
      const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
      if (fd >= 0) {
        EXPECT_EQ(ftruncate(fd, shmbytes), 0);
        close(fd);
      }
    }
  }
  ~names() {
    if (sem != SEM_FAILED) sem_close(sem);
    sem_unlink(name.c_str());
    shm_unlink(name.c_str());
  }
  names(const names&) = delete;
  names& operator=(const names&) = delete;
  int posts() const {
    int v = -1;
    if (sem != SEM_FAILED) sem_getvalue(sem, &v);
    return v;
  }
  const std::string name;
  sem_t* sem = SEM_FAILED;
};

inline int exitcode(int ws) {
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

inline std::string replace(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace hosttest
