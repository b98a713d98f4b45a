// What the tests of the server under address-space limits share. The limit is set in the server's own
// process before it runs, by the aslimit program beside the test, so that start-up and every allocation after
// it live under the limit; a step runs one such server, makes requests of it and records what they got.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "sanitized.h"
#include "xprobe.h"
#include "xserver.h"

namespace memorytest {

namespace wire = hx5::wire;

// A mebibyte, in bytes.
constexpr unsigned long long mib = 1ull << 20;

// Limits below this cannot even load the server's libraries.
constexpr unsigned long long lowestlimit = 8 * mib;

// A limit that every request fits.
constexpr unsigned long long highestlimit = 1024 * mib;

// The path of a program built beside this test.
std::string besideself(const char* name);

// Types one key through XTEST; it reaches the window that has the keyboard focus.
void type(KeySym sym);

// What one request did under one limit.
enum class outcome {
  done,     // answered 0
  refused,  // answered, with another result
  lost,     // not answered: the server ended or the wait timed out
};

// One step of the sweep: a session whose server runs under the limit, and what its requests got.
class step {
 public:
  explicit step(unsigned long long limit);
  ~step() { std::remove(log_.c_str()); }
  step(const step&) = delete;
  step& operator=(const step&) = delete;

  // Starts the server; false when it could not start under the limit.
  bool start();
  const hx5host::status& startup() const { return startup_; }

  // Makes one request through call and records its outcome under name.
  void request(const std::string& name, const std::function<hx5host::status(std::int32_t&)>& call);

  // A cursor request (cc or ct) answered through XTEST by key, typed until the reply comes.
  void cursor(const std::string& name, std::uint32_t code, KeySym key);

  // A cc answered by presses of keycode code, made until the reply comes; the reply's key byte is left in
  // key.
  void keyed(const std::string& name, KeyCode code, unsigned char& key);

  // Whether the window of slot shows its mark within half a second, recorded under name: a dark pixel at
  // (x, y) of its content (y up) and white at (offx, offy), where nothing is drawn. A window whose bitmap
  // could not be had shows white at both, and one never drawn shows what lay under it.
  void shows(const std::string& name, int slot, int x, int y, int offx, int offy);

  // Ends the server with SIGTERM; true when it ended with status 0.
  bool stop();

  bool alive() const { return kill(s_.pid(), 0) == 0 && s_.waitstatus() == -1; }
  hx5host::session& session() { return s_; }

  struct result {
    std::string name;     // what it was recorded under
    outcome what;         // what came of it
    std::int32_t value;   // the result word
    std::string message;  // the library's message when the request was lost
  };
  const std::vector<result>& results() const { return results_; }
  int waitstatus() const { return status_; }

  // The top-level window of the server titled for slot, or 0.
  Window slotwindow(int slot) const;

  // What the server has written to its standard error so far.
  std::string log() const;

  // The server's lines about what it could not do, each once, window ids left out.
  std::vector<std::string> failurelines() const;

  // The lines of the server's standard error that are not its own diagnostics.
  std::vector<std::string> foreignlines() const;

 private:
  unsigned long long limit_;     // the address-space limit of the server's process, in bytes
  std::string log_;              // the file that takes the server's standard error
  hx5host::session s_;           // the session with the server
  hx5host::status startup_;      // what the start answered
  std::vector<result> results_;  // every request's outcome, in the order made
  int status_ = -1;              // the server's wait status once stopped, -1 before
};

// A number of bytes in mebibytes, as the tests' messages give it.
std::string mibs(unsigned long long bytes);

}  // namespace memorytest
