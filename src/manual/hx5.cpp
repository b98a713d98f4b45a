// The help text of the server, which is also its manual page.

#include "manual.h"

namespace manual {

// Holds one string that is printed unchanged for --help and also parsed by column, so its spacing
// matters as much as its words. lines() splits it at line feeds, usage() picks out the SYNOPSIS
// lines, and page() turns the whole into man macros. In EXIT STATUS the tag "0" and three spaces
// put the description at offset 4, so its continuation lines must start in column 4 + 4 = 8; one
// at column 9 would be set as a verbatim block instead. NAME follows the opening parenthesis
// directly, since a line break there would print as a blank first line. The extern declaration in
// manual.h gives this const external linkage, which other source files need to link to it.
const std::string_view hx5 = R"text(NAME
    hx5 - graphics display server for plotting programs

SYNOPSIS
    hx5 NAME SIZE HOSTPID
    hx5 --help | --version

DESCRIPTION
    hx5 is started by a host program, not by hand. The host creates a named
    POSIX semaphore (with value 0) and a POSIX shared-memory object of SIZE
    bytes, both under one NAME, and starts hx5 with that name, the size and
    its own process id. The server maps the buffer, listens for wake-up
    datagrams on the abstract Unix-domain address made of a NUL byte and NAME,
    posts the semaphore once when it is ready, and from then on handles one
    request per datagram: it reads the request from the buffer, carries it
    out, writes the reply into the buffer and posts the semaphore.

    The server opens up to five plot windows on the X display named by
    DISPLAY, draws polylines, filled polygons and colour-mapped raster images
    into an off-screen bitmap per window, shows them, and runs cursor
    operations (a crosshair and an optional rubber band that follow the
    pointer until a key is pressed or a line is typed).

    The host side of the protocol (requests, replies, handshake, errors) is
    described in /usr/share/doc/libhx5host-dev/PROTOCOL.md, installed with
    the host library's development package. The host library libhx5host
    (headers hx5host.h and hx5host.hpp) does all of this for a host; hx5play
    drives a server from a text script.

OPTIONS
    --help      print this text and exit.
    --version   print the version and exit.

    Either is taken only as the one argument. Otherwise the three arguments
    are the server's whole configuration: arguments after the third are
    ignored, and no file, environment variable or setting is read, except
    DISPLAY by the X library, HX5_THREADS: the number of threads that share
    the arithmetic of a big raster image, by default one for each CPU the
    server may run on; 1 keeps every piece of work on one thread; and
    HX5_SCALAR: when it is set, to anything, drawing uses only the vector
    instructions that every x86-64 processor has (SSE2), also where the
    processor has more; the pictures are the same either way.

SIGNALS
    SIGTERM ends the server with status 0, after the request in progress (if
    any) has been answered. The server also ends when its host process is
    gone.

DIAGNOSTICS
    One line each on standard error, beginning with "hx5:". With fewer than
    three arguments the server prints
    "hx5:usage: hx5 <semaphore> <shared mem> <KET pid>." and exits.

EXIT STATUS
    0   --help or --version; or ended by SIGTERM or because the host has
        gone.
    1   start-up failed: wrong usage, no such semaphore or buffer, the buffer
        cannot be mapped, the port's name is taken, or the display cannot be
        opened. Once the semaphore is open, a failed start-up posts it once
        (so the host's wait ends) and removes both names; only when too few
        descriptors are left for the signal pipe does the server exit without
        a post and keep both names.

SEE ALSO
    hx5-demo(1), hx5play(1)
)text";

}  // namespace manual
