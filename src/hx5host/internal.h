// The host library's internals: descriptor and file owners, the request table that both the session and the
// script format are driven by, the script's text primitives, the trace file, the server's standard error as
// lines, the search for the server program, and what a session holds.
#pragma once

#include <semaphore.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hx5host.hpp"

namespace hx5host::detail {

// Owns a descriptor.
class fdowner {
 public:
  fdowner() = default;
  explicit fdowner(int fd) : fd_(fd) {}
  ~fdowner() { reset(); }
  fdowner(const fdowner&) = delete;
  fdowner& operator=(const fdowner&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;  // the descriptor, -1 for none
};

// Closes a stdio stream.
struct fileclose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using fileptr = std::unique_ptr<std::FILE, fileclose>;

// One request as the typed calls give it: the fields of `request`, with views instead of copies of its
// lists. Only the fields of `code` are read.
struct call {
  std::uint32_t code = 0;                         // the request code (hx5::wire::op)
  int window = 0;                                 // cr de er rh rd gr
  rect box{};                                     // cr
  int lstyle = 1, lwidth = 1, lcolor = 0;         // st
  std::span<const float> red{}, green{}, blue{};  // st
  std::span<const polyline> lines{};              // dr
  std::span<const polygon> shapes{};              // fi
  const rasterheader* raster = nullptr;           // rh
  std::span<const float> values{};                // rd
  std::int32_t opts = 0;                          // cc ct
  float ax = 0, ay = 0;                           // cc ct
};

// A script request seen as a call; it holds the record views that a call's spans point to.
class callof {
 public:
  explicit callof(const request& q);
  callof(const callof&) = delete;
  callof& operator=(const callof&) = delete;
  const call& get() const { return c_; }

 private:
  std::vector<polyline> lines_;  // views of q's dr records
  std::vector<polygon> shapes_;  // views of q's fi records
  rasterheader raster_;          // q's rh fields
  call c_;                       // the call over all of them
};

// Walks the words of one script line field by field, and words each failure as what was expected there.
struct fields {
  std::string op;                   // the request's name, for messages
  std::vector<std::string_view> w;  // the line's words, the request's name first
  std::size_t at = 1;               // the next word
  std::string error;                // the first failure, empty while all is well
  // An rd line's "@FILE first count", which the reader resolves against its values files.
  struct valuesref {
    bool named = false;     // the line names a file; otherwise its values are inline
    std::string file;       // the file as written
    std::size_t first = 0;  // index of the first value
    std::size_t count = 0;  // number of values
  } valuesfile;

  // True while a field of the current record follows; a lone | ends a record.
  bool more() const { return at < w.size() && w[at] != "|"; }
  bool bar() const { return at < w.size() && w[at] == "|"; }
  bool fail(const std::string& expected);
  bool integer(const char* name, long long lo, long long hi, long long& v);
  bool int16(const char* name, int& v);
  bool int16(const char* name, std::int16_t& v);
  bool int32(const char* name, std::int32_t& v);
  bool real(const char* name, float& v);
  // The next word as n numbers apart by commas, as in "0.1,0.2".
  bool tuple(const char* what, std::size_t n, float* v);
  bool end();

 private:
  // The next word as the value of the named field, with an optional "name=" before it.
  bool field(const char* name, std::string_view& value);
};

// A float as the shortest text that reads back as the same float.
std::string num(float v);
// The words of a line up to its comment.
std::vector<std::string_view> words(std::string_view line);
bool tofloat(std::string_view t, float& v);

// Everything the library knows about one request code, in both directions: to the buffer and back, and to
// a script line and back. The wire functions check first and write nothing when they fail.
struct kind {
  const char* name;    // the two letters, as scripts and messages write them
  std::uint32_t code;  // the request code
  bool waitsforuser;   // answered when the user has answered: the cursor time-out applies
  // Checks the call against the buffer's size and encodes it; errc::argument when it cannot be sent.
  status (*encode)(const call& c, unsigned char* buf, std::size_t size);
  // Reads the reply fields beyond the result word; nullptr when the reply is the result word alone.
  void (*decode)(const unsigned char* buf, std::size_t size, reply& r);
  // Reads a script line's fields after the name into q; false with f.error (or nothing) on a bad field.
  bool (*read)(fields& f, request& q);
  // Appends the call's fields as script text, each after a space; rd writes rdvalues when not empty.
  void (*write)(const call& c, const std::string& rdvalues, std::string& out);
  // Appends the reply fields beyond the result word; nullptr when there are none.
  void (*writereply)(const reply& r, std::string& out);
};

// The largest count that an int16 field can carry: of records, points, colours or rd values.
inline constexpr std::size_t maxcount = 32767;

// A failure of the session's own, and a system call's failure worded after what it was doing.
status fail(errc code, std::string message);
std::string syserror(const std::string& what, int err);

// The fourteen kinds; find() gives nullptr for a code or a name that is none of them.
std::span<const kind> kinds();
const kind* find(std::uint32_t code);
const kind* find(std::string_view name);
// The two letters of any code, for messages.
std::string nameof(std::uint32_t code);
// Refuses (errc::argument) a request of need bytes that a buffer of size bytes cannot hold.
status fits(std::uint32_t code, std::size_t need, std::size_t size);

// What the request files share in encoding and writing a request. refuse() words a call that cannot be sent
// (errc::argument). header() writes the op code of a request and clears the rest of the header, so that the
// fields a request does not use (and the server's diagnostics, which print them) hold zeros rather than an
// old request's bytes. storewindow() stores the slot; add() appends one word after a space.
status refuse(std::string message);
void header(unsigned char* b, std::uint32_t code);
void storewindow(unsigned char* b, int window);
void add(std::string& out, const std::string& t);

// The table's functions for the requests that carry lists (lists.cpp), as kind names them.
status encodedr(const call& c, unsigned char* b, std::size_t size);
bool readdr(fields& f, request& q);
void writedr(const call& c, const std::string& rdvalues, std::string& out);
status encodefi(const call& c, unsigned char* b, std::size_t size);
bool readfi(fields& f, request& q);
void writefi(const call& c, const std::string& rdvalues, std::string& out);
status encoderh(const call& c, unsigned char* b, std::size_t size);
bool readrh(fields& f, request& q);
void writerh(const call& c, const std::string& rdvalues, std::string& out);
status encoderd(const call& c, unsigned char* b, std::size_t size);
bool readrd(fields& f, request& q);
void writerd(const call& c, const std::string& rdvalues, std::string& out);

// A recording in progress.
struct tracefile {
  fileptr script;           // the request lines and reply comments
  fileptr values;           // the numbers of every rd chunk, one a line
  std::string valuesname;   // the values file's name as the script names it (no folder)
  std::size_t nvalues = 0;  // numbers written to the values file so far
};

// Creates the trace at path and its values file beside it.
status opentrace(const std::string& path, tracefile& t);

// Records one call and what came of it: the reply when outcome is ok, the failure otherwise.
void record(tracefile& t, const call& c, const reply& r, const status& outcome);

// The read end of the pipe that carries the server's standard error, cut into lines for a handler. Nothing
// here waits: the session drains the pipe during the waits it makes anyway and once more after the server
// has ended. The server's end does not block either, so a host that reads late loses lines rather than
// stopping the server.
class errpipe {
 public:
  // The most lines kept for a start-up error, and the longest line handed on whole.
  static constexpr std::size_t keptlines = 3;
  static constexpr std::size_t longestline = 4096;

  // Creates the pipe and asks for 1 MiB of room in it (the system may grant less); the handler may be empty
  // (lines are then only kept).
  status open(std::function<void(std::string_view)> handler);
  // The server's end, for its standard error; closed here once the server has it.
  int writeend() const { return write_.get(); }
  void closewriteend() { write_.reset(); }
  // Reads what the pipe holds without waiting and hands on every whole line. True when it read anything.
  bool drain();
  // Whether a handler takes the lines; without one they are only kept for a start-up error.
  bool handled() const { return static_cast<bool>(handler_); }
  // After the server has ended: reads the rest and hands on an unterminated last line as well.
  void finish();
  // The last lines read, oldest first.
  const std::deque<std::string>& last() const { return last_; }

 private:
  void deliver(std::string_view line);

  fdowner read_;                                   // our end, non-blocking
  fdowner write_;                                  // the server's end until it has been passed on
  std::function<void(std::string_view)> handler_;  // the host's handler, if any
  std::string partial_;                            // the start of a line whose line feed is still to come
  std::deque<std::string> last_;                   // the last keptlines lines
};

// The last lines of a regular file (the log file a host named), oldest first; none for another kind of file.
std::deque<std::string> lastlines(int fd);

// One place where the server program may be.
struct serverplace {
  std::string path;  // the program's path; empty for an environment variable that is not set
  std::string why;   // where the place comes from, for messages
};

// The places looked at, in order, for a library whose code lies in the file `object` (the shared library,
// or the program itself when inprogram), with `env` the value of HX5_SERVER (nullptr when it is not set)
// and `installed` the server's configured path.
std::vector<serverplace> serverplaces(const std::string& object, bool inprogram, const char* env,
                                      const std::string& installed);
// The first place that holds an executable file; otherwise errc::spawn, naming every place looked at.
status pickserver(const std::vector<serverplace>& places, std::string& path);
// The places for this process's copy of the library.
std::vector<serverplace> serverplaces();

}  // namespace hx5host::detail

namespace hx5host {

// Everything one session holds: the names, the server process and its standard error, and the recording.
// Its functions are the library's own and stay out of the shared library's interface.
struct [[gnu::visibility("hidden")]] session::state {
  options opts;                  // how the server was started, with the time-outs
  std::string name;              // the common name of semaphore, buffer and port
  sem_t* sem = SEM_FAILED;       // the semaphore, created by us
  detail::fdowner shm;           // the buffer's shared-memory object
  unsigned char* buf = nullptr;  // the mapped buffer
  std::size_t size = 0;          // its size in bytes
  detail::fdowner sock;          // our datagram socket, connected to the port once the server is ready
  sockaddr_un addr{};            // the port's abstract address
  socklen_t addrlen = 0;         // its length
  pid_t pid = -1;                // the server, -1 before it has been spawned
  int waitstatus = -1;           // its wait status once reaped, -1 before
  bool running = false;          // started and not yet stopped
  bool outofstep = false;        // a request timed out; its post may still come
  std::unique_ptr<detail::errpipe> errors;   // the server's standard error, unless the host sent it elsewhere
  std::unique_ptr<detail::tracefile> trace;  // the recording in progress, if any

  // Removes both names and releases what the session holds; the server must be reaped already.
  void release();
  // Reaps the server without waiting. True when it has ended (now or before).
  bool reaped();
  // Waits up to ms for the server to end; true when it has.
  bool reapwithin(int ms);
  // Ends the server with SIGKILL and reaps it, unless it has ended already.
  void kill();
  // Reads the rest of the server's standard error once it has ended.
  void drained();
  // How the server ended, for messages.
  std::string ended() const;
  // Waits for one post, timeoutms at most (0: no limit), watching the server and draining its standard
  // error.
  status awaitpost(std::string_view what, int timeoutms);
  // Sends the one wake-up datagram of what.
  status send(const std::string& what);
  // Checks that requests may be sent at all.
  status ready(const std::string& what) const;
  // Encodes one typed call, exchanges it with the server, decodes the reply into r and records both in the
  // trace. r is left alone but for what the server answered.
  status run(const detail::call& c, reply& r);
  // The same for a call whose reply is the result word alone, which is stored in result on success.
  status run(const detail::call& c, std::int32_t& result);
};

}  // namespace hx5host
