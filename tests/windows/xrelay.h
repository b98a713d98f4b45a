// A relay between X clients and the X server that counts the round trips the clients wait through: it passes
// every byte on unchanged, and the descriptors that come with them unless told to drop them, reads the
// server's replies as they go by, and counts a round trip each time a reply comes after the clients have sent
// something since the last one. Replies that answer a batch of requests sent together (as XInternAtoms sends
// them) count once, as the client waits for them once.
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class xrelay {
 public:
  // Listens on a free display number of its own and relays each client that connects to the display that
  // DISPLAY names now (a local one, ":N"), with the descriptors that the clients send where descriptors is
  // true, else without them. Ends the program with a message when it cannot.
  explicit xrelay(bool descriptors = true);
  ~xrelay();
  xrelay(const xrelay&) = delete;
  xrelay& operator=(const xrelay&) = delete;

  // The relay's display name, for DISPLAY or XOpenDisplay.
  const std::string& display() const { return name_; }
  // Round trips counted since the relay began.
  long roundtrips() const { return trips_.load(); }
  // Spoils the next request of extension opcode major and minor opcode minor from any client: its 32-bit
  // field at byte offset at is overwritten with all ones (a resource or id that cannot exist).
  void spoil(int major, int minor, int at) {
    spoilat_ = at;
    spoilminor_ = minor;
    spoilmajor_ = major;
  }
  // Whether the request to spoil has gone by spoiled.
  bool spoiled() const { return spoilmajor_.load() == 0; }
  // Requests of major opcode major and minor opcode minor (the second byte of a request, which a core
  // request uses for data of its own) that the clients have sent since the relay began.
  long requests(int major, int minor) const { return requests_[kind(major, minor)].load(); }
  // Requests of major opcode major, whatever their second byte.
  long requests(int major) const;

 private:
  void run();
  bool descriptors_;                // descriptors that clients send go on to the X server
  int listener_ = -1;               // the relay's listening socket
  int wake_[2] = {-1, -1};          // a pipe whose write end ends run()
  std::string target_;              // the abstract socket address of the X server's display, after its NUL
  std::string name_;                // the relay's display name
  std::atomic<long> trips_{0};      // round trips counted
  std::atomic<int> spoilmajor_{0};  // the major opcode of the request to spoil; 0 for none
  std::atomic<int> spoilminor_{0};  // its minor opcode
  std::atomic<int> spoilat_{0};     // the offset of the field to overwrite
  static std::size_t kind(int major, int minor) {
    return static_cast<std::size_t>(major & 0xff) << 8 | static_cast<std::size_t>(minor & 0xff);
  }
  std::array<std::atomic<long>, 1 << 16> requests_{};  // requests sent, by kind(major, minor)
  std::thread thread_;                                 // runs run()
};

// Starts the program's private X server without a window manager and a relay in front of it, passing
// descriptors on or not, and points DISPLAY at the relay, so that every connection the program opens from now
// on goes by it. The relay lives as long as the program.
xrelay* relayedxserver(bool descriptors = true);

}  // namespace testsupport
