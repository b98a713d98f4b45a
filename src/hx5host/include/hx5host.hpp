// The host library: starts an hx5 server as a child process and drives it through the transmit buffer.
//
// A session owns everything one server needs: a named semaphore (created with value 0) and a shared-memory
// transmit buffer (created exclusively, owner-only, at the size asked for), both under one fresh name of the
// form "/hx5-<pid>-<counter>-<random>", and the server process, started with that name, the buffer size and
// this process's id. A request is encoded into the buffer, announced by one datagram to the server's
// message port (the abstract Unix-domain address made of a NUL byte and the name), and answered when the
// server posts the semaphore; the reply is then decoded from the buffer.
//
// Errors are values. Every call returns a status whose message says what went wrong; no call waits without
// a time-out, and every wait notices at once a server that has ended. The server's own answer to a request
// (the result word: 0, -1 or 1) is not an error of the library: it is part of the reply.
//
// After a request has timed out the server may still post its answer later, which would then be taken for
// the answer to the next request. A session that has timed out is therefore out of step: every further
// request fails with errc::state, and only stop() is left.
//
// Finding the server (options.server empty): the library looks, in this order, beside its own file, in the
// programs' folder of the kit it belongs to (for the shared library bin/hx5 next to its lib/ folder,
// ../bin/hx5 from it, symbolic links resolved; for the static library, which is linked into the program, hx5
// in the program's own folder), then at the path in the host's HX5_SERVER environment variable, then at the
// path it was configured with. The first executable file is started; when there is none, start() fails with
// errc::spawn and a message that names every place looked at.
//
// The server's diagnostics: unless options send its standard error to a descriptor or a file, the library
// reads it through a pipe and hands each line to options.diagnostic; with no handler the lines are dropped.
// The pipe is drained during the library's own waits (every request's, and stop()'s) and nowhere else, so a
// line reaches the handler during the first call after the server wrote it; every line written before a
// reply reaches it before that request's call returns. Without a handler an answer costs no read of the
// pipe: it is read only while a wait goes on and when the server has ended. The server never waits on the
// pipe: a host that does not call the library while the server writes more than the pipe holds (up to
// 1 MiB) loses lines. The last lines (from the pipe or the log file) end the message of a failed start.
//
// Spawn errors (errc::spawn): ENOENT "server program <path> not found", EACCES "server program <path> is not
// executable (permission denied)", ENOEXEC "server program <path> is not an executable file", any other
// error "cannot start server program <path>: <strerror>". A server that ends before its ready post, or that
// posts and ends because its start-up failed, is errc::exited with its exit status or signal.
//
// A session is used from one thread at a time. The library reaps its own child with waitpid(); a host that
// sets SIGCHLD to SIG_IGN loses the server's exit status, which is then reported as unknown.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hx5host {

// The option bits of the cursor requests (cc and ct's opts). The values are those of the C header's
// HX5HOST_CURSOR_... bits.
namespace cursoropt {
inline constexpr int bell = 0x01;        // ring the user's alert once when the operation starts
inline constexpr int rubberband = 0x02;  // a line from the anchor (ax, ay) to the crosshair
}  // namespace cursoropt

// What kind of failure a status reports. The values are those of the C header's HX5HOST_E... codes.
enum class errc : int {
  ok = 0,        // success
  argument = 1,  // a request that cannot be encoded: too long for the buffer or for its int16 field
  system = 2,    // a system call of the library failed (creating the names, the socket, a wait)
  spawn = 3,     // the server program could not be started
  exited = 4,    // the server has ended (before it was ready, or while a request was outstanding)
  timeout = 5,   // no post within the time-out
  state = 6,     // the session is not running, or is out of step after a time-out
};

// The outcome of a call: a code and, unless ok, a message that names the request and the cause.
struct status {
  errc code = errc::ok;  // what kind of failure, errc::ok for success
  std::string message;   // one line, empty for success
  explicit operator bool() const { return code == errc::ok; }
};

// How a session starts its server. Time-outs are in milliseconds; 0 means no limit (the wait still ends
// when the server does).
struct options {
  std::string server;          // path of the server program; empty: defaultserver()
  std::size_t size = 65536;    // transmit buffer size in bytes; at least 8, the request header
  int stderrfd = -1;           // when >= 0, the server's standard error goes to this descriptor
  std::string stderrpath;      // otherwise, when not empty, to this file (created or truncated, mode 0600)
  pid_t hostpid = 0;           // the host process id passed to the server; 0: this process
  int startuptimeout = 10000;  // for the ready post
  int requesttimeout = 10000;  // for the post of every request but cc and ct
  int cursortimeout = 0;       // for cc and ct, which wait for the user
  int stoptimeout = 5000;      // from SIGTERM to the server's end, before SIGKILL
  // Each line of the server's standard error, without its line feed (a line longer than 4096 bytes comes in
  // pieces), when neither stderrfd nor stderrpath sends it elsewhere. Called from inside the library's calls
  // (stop() and the destructor included), from the thread that makes them; it must not call the session. An
  // exception it throws is dropped with its line.
  std::function<void(std::string_view line)> diagnostic;
};

// The server program that start() uses when options.server is empty: the first executable file of the
// places above, or the configured path when there is none.
std::string defaultserver();

// A window rectangle in display-width units, for cr.
struct rect {
  float x0 = 0;  // left edge
  float y0 = 0;  // bottom edge
  float x1 = 0;  // right edge
  float y1 = 0;  // top edge
};

// One polyline of dr: its pen and its points in plot units. x and y must have the same length.
struct polyline {
  std::int16_t lwidth = 1;   // line width in bitmap pixels
  std::int16_t lstyle = 1;   // dash style 1..6
  std::int16_t lcolor = 0;   // pen colour index
  std::span<const float> x;  // x of each point
  std::span<const float> y;  // y of each point
};

// One polygon of fi: its fill colour index and its corners in plot units. x and y must have the same length.
struct polygon {
  std::int16_t lcolor = 0;   // fill colour index
  std::span<const float> x;  // x of each corner
  std::span<const float> y;  // y of each corner
};

// One colour-ramp entry of a raster image.
struct rampentry {
  float value = 0;  // data value
  float red = 0;    // colour at that value, 0..1
  float green = 0;
  float blue = 0;
};

// A raster image: where it goes, the grid's extent, and its colour ramp. The values come separately.
struct rasterheader {
  std::int32_t iw = 0;              // grid columns
  std::int32_t ih = 0;              // grid rows
  rect plot;                        // image rectangle on the plot, plot units (x0, y0, x1, y1)
  rect data;                        // plot units: x, y of grid column 0 and row 0, of the last column and row
  std::span<const rampentry> ramp;  // at most 256 entries
};

// The answer to gd.
struct displaymetrics {
  std::int32_t result = 0;  // always 0 from a server that serves gd
  float width = 0;          // the main display's width in pixels
  float aspect = 0;         // its height over its width
};

// The answer to gr; aspect is set only when result is 0.
struct windowaspect {
  std::int32_t result = 0;  // 0, or -1 for a slot outside 0..4
  float aspect = 0;         // the slot's height over width
};

// The answer to ru.
struct usage {
  std::int32_t result = 0;  // always 0
  float cpu = 0;            // the server's CPU seconds so far
  float dt = 0;             // CPU seconds inside request handling, this request not included
  float dtsys = 0;          // CPU seconds between requests, up to the start of this one
};

// The answer to cc.
struct keyanswer {
  std::int32_t result = 0;  // always 0
  float xpos = 0;           // cursor position at the end, plot units
  float ypos = 0;
  unsigned char key = 0;  // first byte of the key's UTF-8 characters
};

// The answer to ct.
struct textanswer {
  std::int32_t result = 0;  // always 0
  float xpos = 0;           // cursor position at the end, plot units
  float ypos = 0;
  std::string text;  // one byte per key typed, without the terminating zero
};

// The script request and reply, for perform() below, which drives a session as its typed calls do.
struct request;
struct reply;

class session {
 public:
  session();
  ~session();  // stops a running server
  // A session stays where it was made: its server and names belong to that one object.
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Creates the names, starts the server and waits for its ready post. A session starts once; on failure
  // everything created is removed again and the server, if it was started, is reaped.
  status start(const options& opts = {});

  // Ends the server with SIGTERM, reaps it (SIGKILL after the stop time-out), and removes both names. A
  // server that has already ended is only reaped. Fails only when the server had to be killed or ended
  // with a non-zero status on SIGTERM; the names are removed in every case. Safe to call more than once.
  status stop();

  // The fourteen requests. `result` receives the server's result word.
  status cr(int window, const rect& r, std::int32_t& result);
  status de(int window, std::int32_t& result);
  // Pen and colour table; red, green and blue must have the same length.
  status st(int lstyle, int lwidth, int lcolor, std::span<const float> red, std::span<const float> green,
            std::span<const float> blue, std::int32_t& result);
  status er(int window, std::int32_t& result);
  status fl(std::int32_t& result);
  status dr(std::span<const polyline> lines, std::int32_t& result);
  status fi(std::span<const polygon> shapes, std::int32_t& result);
  // Sends rh, then the values (iw*ih of them, row 0 first) in rd chunks as large as the buffer holds.
  // Stops at the first non-zero result, which is returned; otherwise result is that of the last chunk.
  status raster(int window, const rasterheader& header, std::span<const float> values, std::int32_t& result);
  // The two halves of raster(), one request each: the header alone, and one chunk of values (as many as
  // the buffer holds at most).
  status rh(int window, const rasterheader& header, std::int32_t& result);
  status rd(int window, std::span<const float> values, std::int32_t& result);
  // opts: the bits of cursoropt below.
  status cc(int opts, float ax, float ay, keyanswer& answer);
  status ct(int opts, float ax, float ay, textanswer& answer);
  status gd(displaymetrics& answer);
  status gr(int window, windowaspect& answer);
  status ru(usage& answer);

  // Records every request of the typed calls above, and its reply, to the file at path (created or
  // truncated, mode 0600) as a request script that hx5play plays back; the values of rd chunks go to
  // path + ".values", which the script names. An empty path ends the recording. Raw requests through
  // send() and exchange() are not recorded.
  status trace(const std::string& path);

  // Raw access, for tests: the buffer and its size, the name, the server's process id.
  unsigned char* buffer() const;
  std::size_t size() const;
  const std::string& name() const;
  pid_t pid() const;
  // Sends one datagram to the port without touching the buffer.
  status send();
  // Waits up to timeoutms (0: no limit) for one post; errc::exited when the server ends first. A time-out
  // here does not put the session out of step.
  status awaitpost(int timeoutms);
  // send() and then awaitpost() with the request time-out.
  status exchange();
  // The server's wait status once it has been reaped, -1 before.
  int waitstatus() const;

 private:
  friend status perform(session& s, const request& q, reply& r);
  struct state;
  std::unique_ptr<state> s;
};

// Request scripts: one request a line, the format that hx5play plays and that trace() writes.
//
//   cr window x0 y0 x1 y1          de window             er window             fl
//   st lstyle lwidth lcolor r,g,b ...                    (one triple per colour)
//   dr lwidth lstyle lcolor x,y x,y ... | lwidth lstyle lcolor x,y ... | ...   (records apart by |)
//   fi lcolor x,y x,y ... | lcolor x,y ... | ...
//   rh window iw ih xpmn ypmn xpmx ypmx xdmn ydmn xdmx ydmx value,r,g,b ...   (one per ramp entry)
//   rd window v v v ...   or   rd window @FILE first count   (values first.. of a file of numbers)
//   cc opts ax ay                  ct opts ax ay         gd      gr window     ru
//
// Any scalar field may be written name=value with its name as above (window=0). A # begins a comment
// that runs to the end of the line. Integers are decimal (or 0x hexadecimal for opts); FILE is taken
// relative to the script's folder. trace() writes each reply as a comment line beginning "#>".

// One request of a script, with everything it carries.
struct request {
  std::uint32_t code = 0;               // the request code (hx5::wire::op)
  int window = 0;                       // cr de er rh rd gr
  rect box;                             // cr: the window rectangle
  int lstyle = 1;                       // st
  int lwidth = 1;                       // st
  int lcolor = 0;                       // st
  std::vector<float> red, green, blue;  // st: the colour planes
  struct line {
    std::int16_t lwidth = 1, lstyle = 1, lcolor = 0;  // the record's pen
    std::vector<float> x, y;                          // its points
  };
  std::vector<line> lines;  // dr
  struct shape {
    std::int16_t lcolor = 0;  // the fill colour index
    std::vector<float> x, y;  // the corners
  };
  std::vector<shape> shapes;    // fi
  std::int32_t iw = 0, ih = 0;  // rh: the grid
  rect plot;                    // rh: image rectangle, plot units
  rect data;                    // rh: grid extent
  std::vector<rampentry> ramp;  // rh
  std::vector<float> values;    // rd
  std::int32_t opts = 0;        // cc ct
  float ax = 0, ay = 0;         // cc ct: the rubber-band anchor
};

// Every reply field a request can have; which are set depends on the request.
struct reply {
  std::int32_t result = 0;    // the result word
  float a = 0, b = 0, c = 0;  // gd: width, aspect; gr: aspect; ru: cpu, dt, dtsys; cc ct: xpos, ypos
  unsigned char key = 0;      // cc
  std::string text;           // ct
};

// Reads a script line by line; a reader keeps the values files that rd lines name.
class scriptreader {
 public:
  // Values files are looked up relative to basedir ("" for the current folder).
  explicit scriptreader(std::string basedir = "");
  // Parses one line into out. A blank or comment-only line sets blank and leaves out alone. A wrong line
  // fails with errc::argument and a message that names the field expected and what stood there.
  status parse(std::string_view line, request& out, bool& blank);

 private:
  std::string basedir_;            // folder of the script
  std::string lastfile_;           // the values file read last
  std::vector<float> lastvalues_;  // its numbers
};

// The request as one script line, without a line feed. rd values are written inline.
std::string formatrequest(const request& q);
// A reply as the text after "#> " (for example "result 0 aspect 0.5625").
std::string formatreply(std::uint32_t code, const reply& r);
// Sends q through the session's typed calls and fills in r.
status perform(session& s, const request& q, reply& r);

}  // namespace hx5host
