// What the host library's tests against the stand-in server share: temporary paths, the stand-in's place,
// files read back whole, the names a session leaves, a session with the stand-in as a fixture, and the
// fields of a request read back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.h"
#include "hx5host.hpp"

namespace libtest {

namespace wire = hx5::wire;
using hx5host::errc;

inline int counter = 0;

inline std::string tmppath(const char* what) {
  return "/tmp/hx5-library-test-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(counter++);
}

inline std::string beside(const char* program) {
  std::string p = hx5host::defaultserver();
  return p.substr(0, p.rfind('/') + 1) + program;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& name) {
  sem_t* s = sem_open(name.c_str(), 0);
  if (s != SEM_FAILED) sem_close(s);
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return s != SEM_FAILED || fd >= 0;
}

// A session with the stand-in server, whose request log is read back through log().
class StandIn : public testing::Test {
 protected:
  void start(std::size_t size = 4096, int requesttimeout = 10000) {
    hx5host::options o;
    o.server = beside("host_standin");
    o.size = size;
    o.stderrpath = logpath;
    o.requesttimeout = requesttimeout;
    const hx5host::status st = s.start(o);
    ASSERT_TRUE(st) << st.message;
  }
  void TearDown() override { unlink(logpath.c_str()); }
  std::string log() const { return slurp(logpath); }

  const std::string logpath = tmppath("log");
  hx5host::session s;
};

// A float and an int16 field of a request's bytes.
inline float f32(const unsigned char* b, std::size_t off) {
  return wire::load<float>(b, off);
}
inline int i16(const unsigned char* b, std::size_t off) {
  return wire::load<std::int16_t>(b, off);
}

}  // namespace libtest
