// The help text of hx5play, which is also its manual page.

#include "manual.h"

namespace manual {

// Holds the one text that --help prints unchanged, that usage() takes its SYNOPSIS lines from and
// that page() turns into the manual page, so its columns act as syntax. Headings stand in column 0
// and body lines at four spaces. Under OPTIONS, "--server PATH" and its gap fill 16 columns, so
// page() expects the description to continue at column 4 + 16 = 20; a line at another depth leaves
// the item. The blank line before each example or table matters too: without it, the sentence
// above would be set as a tag. The extern declaration in manual.h gives this const external
// linkage.
const std::string_view hx5play = R"text(NAME
    hx5play - play a request script on an hx5 display server

SYNOPSIS
    hx5play [--server PATH] [--size BYTES] [--trace FILE] [--snap DIR]
            [--timeout MS] [--hold] [--headless] [--check] SCRIPT
    hx5play --help | --version

DESCRIPTION
    hx5play starts an hx5 server, sends the requests of SCRIPT (- for
    standard input) one by one and prints each reply decoded, with the
    script's line number first:

      3 gd: result 0 width 1920 aspect 0.5625

    A wrong line gets a message on standard error with its line number and
    what was expected there, and nothing is sent for it; the rest of the
    script is played:

      hx5play: plot.hx5:7: 'cr': expected y0 (a number), found 'abc'

    At the end the server is stopped, and its windows close with it unless
    --hold keeps them. The host library records a session in the same format
    (hx5host::session::trace, hx5host_trace), so any session can be played
    again with hx5play.

SCRIPT FORMAT
    One request a line. A # begins a comment that runs to the end of the
    line; blank lines are skipped. Fields come in the order below, and any
    scalar field may also be written name=value with the name shown. Numbers
    are decimal (floats as in C); integers may be written 0x... in
    hexadecimal. Points are x,y pairs and colours r,g,b triples, in the units
    of the protocol: window rectangles in display-width units, points in plot
    units, colour components from 0 to 1.

      cr window x0 y0 x1 y1     open window slot 0..4, or re-activate it
      de window                 close a window
      st lstyle lwidth lcolor r,g,b ...
                                dash style 1..6, line width, colour index,
                                and the colour table, one triple a colour
      er window                 make a window current and erase it
      fl                        show the current window's picture
      dr lwidth lstyle lcolor x,y ... [| lwidth lstyle lcolor x,y ...]
                                stroke polylines, records apart by a lone |
      fi lcolor x,y ... [| lcolor x,y ...]
                                fill polygons
      rh window iw ih xpmn ypmn xpmx ypmx xdmn ydmn xdmx ydmx value,r,g,b ...
                                start a raster image of iw by ih values: its
                                rectangle on the plot, the data extent of its
                                grid and the colour ramp
      rd window v v ...         a chunk of raster values, inline
      rd window @FILE first count
                                values first to first+count-1 (counted from
                                0) of a file of numbers apart by white space,
                                found relative to the script's folder
      cc opts ax ay             cursor answered by one key; opts bit 0x02
                                draws a rubber band from (ax, ay)
      ct opts ax ay             cursor answered by a line of text
      gd                        display metrics
      gr window                 the window's height over its width
      ru                        the server's CPU usage

    A trace adds, after each request, a comment "#>" with the reply as
    hx5play prints it, or "#!" with the library's message when the request
    failed.

OPTIONS
    --server PATH   the server program; by default hx5 beside hx5play.
    --size BYTES    the transmit buffer's size (default 65536).
    --trace FILE    record the session to FILE (and FILE.values) as it is
                    played.
    --snap DIR      at the end of the script, write DIR/windowN.png of every
                    window the server shows: each window's own picture, also
                    where another window covers it.
    --timeout MS    give up a cursor request (cc, ct) that no one has answered
                    within MS milliseconds; the script ends there with status
                    1. By default hx5play waits for the user.
    --hold          at the end of the script, keep the windows on the display
                    until they have all been closed or q has been pressed in
                    one of them; then stop the server. It needs a display
                    that someone sees: not a private Xvfb.
    --headless      run on a private Xvfb even where DISPLAY is set; where it
                    is not, that is what happens anyway.
    --check         only read the script and report its wrong lines; no server
                    is started.
    --help          print this text.
    --version       print the version.

EXIT STATUS
    0   every line was read and answered.
    1   a line was wrong, a request failed, the server could not be started
        or ended on its own, or a window could not be read back.
    2   wrong usage, --hold on a private Xvfb among it.

EXAMPLE
    A red line and a blue triangle, kept on the display until closed:

      # hx5play --hold plot.hx5
      cr 0 0.1 0.1 0.6 0.4
      st 1 2 1 1,1,1 0.8,0.1,0.1 0.1,0.1,0.8
      er 0
      dr 2 1 1 0.1,0.1 0.9,0.5
      fi 2 0.4,0.2 0.6,0.2 0.5,0.4
      fl

SEE ALSO
    hx5(1), hx5-demo(1)
)text";

}  // namespace manual
