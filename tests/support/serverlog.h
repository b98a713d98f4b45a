// What the tests that run the server through the host library share: names that no other test program takes,
// and a file that receives the server's standard error. Header only; its users link the host library.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "hx5host.hpp"

namespace testsupport {

inline int namecounter = 0;  // the number of the next name that uniquename gives in this program

// A name for a semaphore, a buffer or a file, unique to this process and to this call: the process id keeps
// the test programs that ctest runs at once apart, the counter the names of one program.
inline std::string uniquename(const char* what) {
  return "/hx5-test-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(namecounter++);
}

// A file that receives a server's standard error, removed at the end of the test; a failed test shows what
// the server wrote.
class logfile {
 public:
  logfile() : path_("/tmp" + uniquename("log") + ".log") {}
  ~logfile() {
    if (testing::Test::HasFailure()) std::fprintf(stderr, "server's standard error:\n%s", text().c_str());
    unlink(path_.c_str());
  }
  logfile(const logfile&) = delete;
  logfile& operator=(const logfile&) = delete;
  const std::string& path() const { return path_; }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // What has been written since the last call.
  std::string fresh() {
    const std::string all = text();
    std::string added = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return added;
  }
  // How many times needle occurs in what has been written.
  int count(const std::string& needle) const {
    const std::string all = text();
    int n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;      // the file, under /tmp
  std::size_t seen_ = 0;  // how much of it fresh has already answered
};

// Options for a session whose server writes its standard error to log, with a buffer of size bytes.
inline hx5host::options logged(const logfile& log, std::size_t size = 65536) {
  hx5host::options o;
  o.size = size;
  o.stderrpath = log.path();
  return o;
}

}  // namespace testsupport
