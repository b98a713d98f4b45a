// The host link: the request dispatcher and the state that start-up shares with it.
//
// Bad input. The dispatcher never reads or writes outside the transmit buffer, whatever the request says. Its
// one rule for lists: a request whose fixed fields, records, planes, ramp or values would reach past the end
// of the buffer, or that gives a list a negative length, is refused whole. Nothing of it is carried out (no
// record is drawn, no state changes), `result` is -1, one diagnostic line names the request, and the
// semaphore is posted as for every request. A colour count of 0 or less in st is not a list length: it names
// an empty palette, and no plane is read. Each length is read from the buffer once, and the value checked is
// the value used, whatever the host writes meanwhile.
//
// A truncated buffer. A request that touches a page of the buffer that the host's truncation of the object
// has removed is refused: what it did before the touch stands, the rest of it reads zeros, `result` is -1
// where the first four bytes still exist, one diagnostic line, and the post as always. A request that stays
// within the pages left is served. Once the host restores the size, requests are served again.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>

extern int pid;                // the host's process id, from the command line
extern sem_t* sem;             // the host's semaphore; posted once per handled request
extern int fd;                 // descriptor of the transmit buffer's shared-memory object; -1 until opened
extern unsigned char* shmbuf;  // the mapped transmit buffer
extern long shmsize;           // the buffer's size in bytes, from the command line
extern float tout;             // total CPU seconds at the end of the last handled request
extern float dt;               // CPU seconds spent handling requests
extern float dtsys;            // CPU seconds spent between requests

// The one callback of the message port and the signal bridge: serves the request in the buffer for a message
// from the host, ends the application for SIGTERM.
void AppEventHandler(std::uint64_t tag, const void* message, std::size_t length);

// Ends the server because its host process is gone: one line, then the application's termination with status
// 0, on behalf of sender. The names of the semaphore and the buffer are kept, as for SIGTERM.
[[noreturn]] void hostgone(const void* sender);

// Watches the host process pid from the run loop's default mode, so that the server ends (hostgone) as soon
// as the host does. Where the system gives no process descriptor for pid, nothing is watched.
void watchhost();

// The guard of the transmit buffer against a host that truncates its object. guardbuffer installs it, once,
// after the buffer is mapped. Between beginrequest and endrequest, a touch of a page of the buffer that the
// object no longer backs does not end the server: the lost pages read as zeros and take writes that go
// nowhere, and bufferlost answers true from then on. endrequest maps the object over the whole buffer again
// and answers the object's size in bytes when pages were lost, -1 when none were. Outside a request, a
// touch of a lost page, like any other SIGBUS, ends the process.
void guardbuffer();
void beginrequest();
bool bufferlost();
long long endrequest();
