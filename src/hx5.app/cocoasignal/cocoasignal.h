// Run-loop signalling: the two sources of work on the main run loop.
//
// A named message port, through which a host process wakes the server, and a signal bridge, which turns a
// POSIX signal into a run-loop event so that it is handled on the main thread by ordinary code. Both call one
// callback on the main thread, in the run loop's default mode only, and tell themselves apart by the tag they
// pass. The module knows nothing of what the messages mean.
//
// Transport. The port is a Unix-domain datagram socket in the abstract namespace, its address a NUL byte and
// then the name exactly as given. Every datagram is one message; its content is passed on but carries no
// meaning here, and nothing is sent back. Until the first message, the socket receives each sender's
// credentials, and a datagram from another user id than the server's own is not a message: it is dropped
// with one diagnostic line. The first message that passes, when its sender's socket has an address (the
// host library's has one), connects the port to that socket: from then on the kernel refuses every other
// sender (its send fails with EPERM), what was queued before is dropped with a line each, and messages are
// received without credentials. A sender without an address leaves every message checked as before. The
// loop may wait on the port alone (platform's addsource, direct), for at most platform::directms. The bridge
// is a non-blocking self-pipe: the handler writes one prebuilt 32-byte message per delivery, and the loop
// reads whole messages. All descriptors are close-on-exec.
#pragma once

#include <cstddef>
#include <cstdint>

// The tags handed to the callback: 'WORK' for a message from the port, 'SGNL' for a forwarded signal.
inline constexpr std::uint64_t uWK = 0x574F524B;
inline constexpr std::uint64_t uSG = 0x53474E4C;

// The 32-byte signal message, little-endian words.
namespace sigmsg {
inline constexpr std::size_t bits = 0;      // 19: the remote port passed by copy
inline constexpr std::size_t size = 4;      // 32, the whole message
inline constexpr std::size_t remote = 8;    // the bridge's receiving descriptor
inline constexpr std::size_t local = 12;    // 0, none
inline constexpr std::size_t voucher = 16;  // 0
inline constexpr std::size_t id = 20;       // the signal number, stored at every delivery
inline constexpr std::size_t body1 = 24;    // 0
inline constexpr std::size_t body2 = 28;    // the signal number again
inline constexpr std::size_t length = 32;
}  // namespace sigmsg

// The callback of both sources: the tag, and the message received (the datagram from the port, or the
// 32-byte signal message) with its length in bytes. It runs on the main thread and returns no reply.
using runloopcallback = void (*)(std::uint64_t tag, const void* message, std::size_t length);

// Installs the message port under name on the main run loop, default mode. Returns 0 when installed, 1 when
// not, after a diagnostic line: a second installation in one process, or a name that is taken by another
// process or does not fit the socket address.
int installMessagePortRunLoopSource(const char* name, runloopcallback callback);

// Routes the signal signum into the bridge, setting the bridge up on the first call with callback (later
// calls only route one more signal, and their callback is not used). When the bridge cannot be set up, the
// process ends with status 1 after a diagnostic line.
void installSignalRunLoopSource(int signum, runloopcallback callback);
