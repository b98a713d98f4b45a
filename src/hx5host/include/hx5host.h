/* The host library for C: an opaque session that starts an hx5 server as a child process and sends it
 * requests through the transmit buffer. It is the C face of hx5host.hpp and behaves as that describes; the
 * Fortran module hx5host and the Python package hx5host sit over these functions.
 *
 * Statuses and results. Every function but hx5host_error, hx5host_defaults, hx5host_free, hx5host_buffer,
 * hx5host_size and hx5host_name returns a status: HX5HOST_OK (0), or one of HX5HOST_E..., in which case
 * hx5host_error() gives the message (one line that names the request and the cause) and the outputs hold no
 * answer.
 * The server's own answer to a request, its result word, is stored through `result`, which must not be NULL:
 *    0  done;
 *   -1  a window slot outside 0..4 (cr, er, gr), a slot outside 0..4 or closed (de), or a request the server
 *       refused whole as bad input (its records or lists would reach past the buffer's end);
 *    1  a raster image whose storage the server could not get.
 * A result of -1 or 1 is an answer, not a failure of the library. The other output pointers of a request may
 * be NULL for values the host does not want.
 *
 * Time-outs. No call waits without one (hx5host_options), and every wait notices at once a server that has
 * ended (HX5HOST_EEXITED). After a time-out (HX5HOST_ETIMEOUT) the server may still answer later, so the
 * session is out of step: every further request fails with HX5HOST_ESTATE, and only hx5host_stop and
 * hx5host_free are left.
 *
 * Units and ranges.
 *   - Display-width units, for the window rectangles of hx5host_cr: fractions of the main display's width in
 *     pixels, for x and y alike, the origin at the display's lower left and y going up (on a 1920 by 1080
 *     display x runs from 0 to 1 and y from 0 to 0.5625).
 *   - Plot units, for everything in a window (points, corners, raster rectangles, the rubber band's anchor
 *     and the cursor's answers): fractions of the window's width, x from 0 at the left edge to 1 at the right
 *     edge, y from 0 at the bottom to the window's height over its width at the top (hx5host_gr gives that).
 *   - Window slots are 0..4.
 *   - Colour indices count from 0 into the table that hx5host_st loads; an index past the table draws in
 *     colour 0, and before any table is loaded everything is black. Intensities are 0..1 (others clamped).
 *   - Dash styles are 1..6: 1 solid, 2 to 6 dash patterns; others are clamped into 1..6.
 *   - Line widths are in pixels; 0 and negative widths draw one pixel wide.
 *
 * A session is used from one thread at a time; hx5host_error() is per thread. */
#ifndef HX5HOST_H
#define HX5HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: the return values of the functions below. */
#define HX5HOST_OK 0
#define HX5HOST_EARGUMENT 1 /* a request that cannot be encoded: too long for the buffer or an int16 */
#define HX5HOST_ESYSTEM 2   /* a system call of the library failed */
#define HX5HOST_ESPAWN 3    /* the server program could not be started */
#define HX5HOST_EEXITED 4   /* the server has ended */
#define HX5HOST_ETIMEOUT 5  /* no post within the time-out */
#define HX5HOST_ESTATE 6    /* not running, out of step after a time-out, or a null session or result */

/* Option bits of the cursor requests (the opts of hx5host_cc and hx5host_ct). */
#define HX5HOST_CURSOR_BELL 0x01       /* ring the user's alert once when the operation starts */
#define HX5HOST_CURSOR_RUBBERBAND 0x02 /* a line from the anchor (ax, ay) to the crosshair */

typedef struct hx5host_session hx5host_session;

/* How a session starts its server; hx5host_defaults() fills in the defaults, the values shown. Time-outs are
 * in milliseconds, 0 for no limit (a wait still ends when the server does). The strings are copied by
 * hx5host_start. */
typedef struct hx5host_options {
  const char* server; /* path of the server program; NULL: hx5 beside this program, else the installed one */
  size_t size;        /* transmit buffer size in bytes, at least 8 (65536); it bounds every request */
  int stderr_fd;      /* when >= 0, the server's standard error goes to this descriptor (-1) */
  const char* stderr_path; /* otherwise, when not NULL, to this file, made anew, mode 0600 (NULL) */
  int hostpid;             /* host process id passed to the server; 0: this process (0) */
  int startup_timeout;     /* for the ready post (10000) */
  int request_timeout;     /* for every request but cc and ct (10000) */
  int cursor_timeout;      /* for cc and ct, which wait for the user (0) */
  int stop_timeout;        /* from SIGTERM to the server's end, before SIGKILL (5000) */
} hx5host_options;

/* A polyline of hx5host_dr: its pen and npts points, x[i], y[i] in plot units. Fewer than 2 points draw
 * nothing. Note the order: the width before the style, the other way round from hx5host_st. */
typedef struct hx5host_polyline {
  int16_t lwidth, lstyle, lcolor; /* width in pixels, dash style 1..6, colour index from 0 */
  int npts;                       /* number of points, at most 32767 */
  const float* x;
  const float* y;
} hx5host_polyline;

/* A polygon of hx5host_fi: its fill colour index and npts corners, x[i], y[i] in plot units. Fewer than 3
 * corners fill nothing. */
typedef struct hx5host_polygon {
  int16_t lcolor; /* fill colour index from 0 */
  int npts;       /* number of corners, at most 32767 */
  const float* x;
  const float* y;
} hx5host_polygon;

/* The message of this thread's last failed call, valid until its next failed call; "" when none has
 * failed. A successful call leaves it as it was. */
const char* hx5host_error(void);

/* Fills *opts with the default options (NULL is allowed and does nothing). */
void hx5host_defaults(hx5host_options* opts);

/* Starts a session with opts (NULL: the defaults): creates the semaphore and the transmit buffer under one
 * fresh name, starts the server with it and waits for its ready post. Stores the session in *out, or NULL on
 * failure, when everything created is removed again. HX5HOST_ESPAWN when the server program cannot be
 * started (not found, not executable), HX5HOST_EEXITED when it ends during start-up, HX5HOST_ETIMEOUT when it
 * is not ready in time, HX5HOST_ESYSTEM when the names cannot be created. */
int hx5host_start(const hx5host_options* opts, hx5host_session** out);
/* Ends the server with SIGTERM, reaps it (SIGKILL after the stop time-out) and removes both names, in every
 * case; the session stays allocated until hx5host_free, and its requests then fail with HX5HOST_ESTATE. Fails
 * only when the server had to be killed or ended with a non-zero status. Safe to call more than once. */
int hx5host_stop(hx5host_session* h);
/* Stops a running server and frees the session. NULL is allowed. */
void hx5host_free(hx5host_session* h);

/* Opens window slot `window` (0..4) with its content rectangle from (x0, y0), the lower left, to (x1, y1),
 * the upper right, in display-width units; a slot already open is re-activated instead. The slot becomes
 * the current one, which fl, dr, fi, cc and ct work on. */
int hx5host_cr(hx5host_session* h, int window, float x0, float y0, float x1, float y1, int32_t* result);
/* Closes slot `window`; result -1 when it is outside 0..4 or not open. The slot can be opened again. */
int hx5host_de(hx5host_session* h, int window, int32_t* result);
/* Sets the pen, which serves every window, and loads the colour table: dash style lstyle (1..6), width
 * lwidth (pixels), colour index lcolor (from 0); then ncol colours given as three planes of ncol floats each,
 * red[i], green[i], blue[i] (0..1) being colour i. The table only grows: fewer colours than before
 * replace the first ones and keep the rest. */
int hx5host_st(hx5host_session* h, int lstyle, int lwidth, int lcolor, int ncol, const float* red,
               const float* green, const float* blue, int32_t* result);
/* Makes slot `window` current and erases its picture to white. */
int hx5host_er(hx5host_session* h, int window, int32_t* result);
/* Shows the current slot's picture on screen; drawing goes into an off-screen picture until then. */
int hx5host_fl(hx5host_session* h, int32_t* result);
/* Strokes count polylines into the current slot's picture, each with its own pen. HX5HOST_EARGUMENT when they
 * do not fit the transmit buffer together. */
int hx5host_dr(hx5host_session* h, int count, const hx5host_polyline* lines, int32_t* result);
/* Fills count polygons into the current slot's picture, each in its own colour. HX5HOST_EARGUMENT when they
 * do not fit the transmit buffer together. */
int hx5host_fi(hx5host_session* h, int count, const hx5host_polygon* shapes, int32_t* result);
/* Draws a raster image of iw columns by ih rows into slot `window`, resampled bilinearly between the grid
 * points and coloured through the ramp: the rh request and then as many rd requests as the values need at
 * the buffer's size. plot[4] = xpmn, ypmn, xpmx, ypmx, the image rectangle in plot units; data[4] = xdmn,
 * ydmn, xdmx, ydmx, the plot positions of column 0 and row 0 and of the last column and row; ramp holds ntab
 * (at most 256) entries of value, red, green, blue, values increasing, colours 0..1; values holds iw*ih
 * floats, row 0 (at ydmn) first, each row from column 0. Stops at the first non-zero result and stores it;
 * otherwise result is that of the last request. */
int hx5host_raster(hx5host_session* h, int window, int32_t iw, int32_t ih, const float* plot,
                   const float* data, int ntab, const float* ramp, const float* values, int32_t* result);
/* The two halves of hx5host_raster, one request each, for a host that sends the values as they come: rh, the
 * header of an image of iw by ih values into slot `window` (plot, data and ramp as for hx5host_raster), and
 * rd, the next count values of the image that slot `window`'s header announced (row 0 first), at most as many
 * as one buffer holds (HX5HOST_EARGUMENT otherwise). The rd that completes the grid draws the image. rh
 * answers 1 for a refused header, rd 1 without a header pending; both -1 for a slot outside 0..4 or a
 * closed slot. */
int hx5host_rh(hx5host_session* h, int window, int32_t iw, int32_t ih, const float* plot, const float* data,
               int ntab, const float* ramp, int32_t* result);
int hx5host_rd(hx5host_session* h, int window, int count, const float* values, int32_t* result);
/* Cursor: a crosshair follows the pointer over the current slot's window until the user presses a key.
 * opts holds HX5HOST_CURSOR_... bits; (ax, ay) is the rubber band's anchor in plot units. Stores where the
 * pointer was, in plot units, and the first byte of the key's UTF-8 text. Waits up to the cursor time-out. */
int hx5host_cc(hx5host_session* h, int opts, float ax, float ay, float* xpos, float* ypos, unsigned char* key,
               int32_t* result);
/* Cursor: as hx5host_cc, but the user types a line, ended by Return or Escape, one byte stored per key (the
 * first of its UTF-8 text). The text, zero-terminated, is cut to capacity - 1 bytes; with text NULL or
 * capacity 0 nothing is stored. */
int hx5host_ct(hx5host_session* h, int opts, float ax, float ay, float* xpos, float* ypos, char* text,
               size_t capacity, int32_t* result);
/* The main display: its width in pixels and its height over its width. */
int hx5host_gd(hx5host_session* h, float* width, float* aspect, int32_t* result);
/* Slot `window`'s height over its width (NaN for a closed slot); result -1 for a slot outside 0..4. aspect is
 * written only when *result is 0. */
int hx5host_gr(hx5host_session* h, int window, float* aspect, int32_t* result);
/* The server's CPU time in seconds: cpu in all so far; dt spent inside request handling, this request not
 * included; dtsys spent between requests, up to the start of this one. */
int hx5host_ru(hx5host_session* h, float* cpu, float* dt, float* dtsys, int32_t* result);

/* Records every request of the calls above and its reply to the file at path (created or truncated, mode
 * 0600), as a request script that hx5play plays back (raster values go to path + ".values"); NULL or "" ends
 * the recording. Raw requests through hx5host_exchange are not recorded. */
int hx5host_trace(hx5host_session* h, const char* path);

/* Raw access, for requests the host writes into the buffer itself (docs/PROTOCOL.md gives the layout): the
 * buffer and its size in bytes (NULL and 0 without a session); the common name of the buffer, the semaphore
 * and the server's port ("" without a session), valid while the session lives; and one datagram to the
 * server plus the wait for its post with the request time-out, after which the reply is in the buffer. */
unsigned char* hx5host_buffer(const hx5host_session* h);
size_t hx5host_size(const hx5host_session* h);
const char* hx5host_name(const hx5host_session* h);
int hx5host_exchange(hx5host_session* h);

/* The server's diagnostics. Unless stderr_fd or stderr_path sends the server's standard error elsewhere,
 * the library reads it through a pipe and calls the handler once per line: line is the text without its
 * line feed, zero-terminated, length its bytes (a line longer than 4096 bytes comes in pieces), and user
 * the pointer given here. The handler is called from inside the library's calls (hx5host_stop and
 * hx5host_free included), from the thread that makes them, and must not call the library for that session.
 * Without a handler (the default, or NULL) the lines are dropped; the last of them still end the message of a
 * failed start. */
typedef void (*hx5host_diagnostic)(const char* line, size_t length, void* user);

/* Sets the handler, and its user pointer, of the sessions that hx5host_start starts from now on, in any
 * thread; a session keeps the handler it was started with. NULL: no handler. */
void hx5host_set_diagnostic(hx5host_diagnostic handler, void* user);

#ifdef __cplusplus
}
#endif

#endif
