// The help text of hx5-demo, which is also its manual page.

#include "manual.h"

namespace manual {

// Holds the help of the demo as a raw string literal, viewed without a copy and valid for the
// whole run. The sizes, times and file names in it are plain words that must be changed by hand
// along with the demo, such as the 300 by 240 grid (72,000 values) and the 60 seconds of the
// cursor step. The two trace files belong together: the script names its values file without a
// folder, and hx5play gives its script reader the script's own folder as the base, so they have to
// be moved as a pair and keep their names.
const std::string_view hx5demo = R"text(NAME
    hx5-demo - show what the hx5 display server can do, through its library

SYNOPSIS
    hx5-demo [--headless] [--out DIR]
    hx5-demo --help | --version

DESCRIPTION
    hx5-demo starts an hx5 server through the host library and plays a plot
    session the way a plotting host would. The first window gets axes and
    tick marks, curves in several colours and widths in all six dash styles,
    a histogram and a filled region. The second gets a colour-mapped raster
    image of a two-dimensional function (a grid of 300 by 240 values, sent in
    chunks) with a colour bar beside it. Then comes a cursor step with a
    rubber band: point into the first window and press a key; the demo marks
    the point and prints its position in plot units. Press q to end.

    Without a display (DISPLAY not set), or with --headless, the same session
    runs on a private Xvfb: the pointer move and the keys of the cursor step
    come through the XTEST extension. In every case a PNG of each window, read
    back from the X server, a text of what was done and a trace of the
    session for hx5play are written, and the demo says where.

OPTIONS
    --headless   use a private Xvfb even where a display is set.
    --out DIR    write the files into DIR (created if needed); otherwise into
                 a fresh folder in /tmp, which the demo names.
    --help       print this text.
    --version    print the version.

FILES
    window1.png, window2.png
                 the two windows at the end.
    window1-cursor.png
                 the rubber band of the cursor step (on a private Xvfb).
    session.txt  what the demo did, step by step, with the server's answers.
    trace.hx5, trace.hx5.values
                 the session as a request script; hx5play trace.hx5 plays it
                 again.
    server.log   the server's diagnostics.

EXIT STATUS
    0   the session ran to its end.
    1   it did not: no display and no Xvfb, a server that would not start or
        stopped answering (every wait has a time-out; the cursor step ends
        after 60 seconds without a key), or a failed read-back.
    2   wrong usage.

SEE ALSO
    hx5(1), hx5play(1)
)text";

}  // namespace manual
