/* The host library for C (and Fortran through ISO_C_BINDING): an opaque session over the C++ API of
 * hx5host.hpp, which documents the behaviour.
 *
 * Every function but the accessors returns a status code: HX5HOST_OK (0) or one of HX5HOST_E..., and a
 * failed call leaves its message for hx5host_error(). The server's own answer to a request (0, -1 or 1) is
 * stored through the `result` pointer and is not a status of the library. */
#ifndef HX5HOST_H
#define HX5HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define HX5HOST_OK 0
#define HX5HOST_EARGUMENT 1 /* a request that cannot be encoded: too long for the buffer or an int16 */
#define HX5HOST_ESYSTEM 2   /* a system call of the library failed */
#define HX5HOST_ESPAWN 3    /* the server program could not be started */
#define HX5HOST_EEXITED 4   /* the server has ended */
#define HX5HOST_ETIMEOUT 5  /* no post within the time-out */
#define HX5HOST_ESTATE 6    /* not running, out of step after a time-out, or a null argument */

/* Option bits of the cursor requests (the opts of hx5host_cc and hx5host_ct). */
#define HX5HOST_CURSOR_BELL 0x01       /* ring the user's alert once when the operation starts */
#define HX5HOST_CURSOR_RUBBERBAND 0x02 /* a line from the anchor (ax, ay) to the crosshair */

typedef struct hx5host_session hx5host_session;

/* How a session starts its server; hx5host_defaults() fills in the defaults. Time-outs in milliseconds, 0
 * for no limit. */
typedef struct hx5host_options {
  const char* server; /* path of the server program; NULL: hx5 beside this program, else the installed one */
  size_t size;        /* transmit buffer size in bytes, at least 8 */
  int stderr_fd;      /* when >= 0, the server's standard error goes to this descriptor */
  const char* stderr_path; /* otherwise, when not NULL, to this file */
  int hostpid;             /* host process id passed to the server; 0: this process */
  int startup_timeout;     /* for the ready post */
  int request_timeout;     /* for every request but cc and ct */
  int cursor_timeout;      /* for cc and ct */
  int stop_timeout;        /* from SIGTERM to the server's end */
} hx5host_options;

/* A polyline of hx5host_dr: npts points, x and y in plot units. */
typedef struct hx5host_polyline {
  int16_t lwidth, lstyle, lcolor;
  int npts;
  const float* x;
  const float* y;
} hx5host_polyline;

/* A polygon of hx5host_fi: npts corners. */
typedef struct hx5host_polygon {
  int16_t lcolor;
  int npts;
  const float* x;
  const float* y;
} hx5host_polygon;

/* The message of this thread's last failed call; "" when none has failed. */
const char* hx5host_error(void);

void hx5host_defaults(hx5host_options* opts);

/* Starts a session with opts (NULL: the defaults) and stores it in *out, or NULL on failure. */
int hx5host_start(const hx5host_options* opts, hx5host_session** out);
/* Stops the server and removes both names; the session stays allocated until hx5host_free. */
int hx5host_stop(hx5host_session* h);
/* Stops a running server and frees the session. NULL is allowed. */
void hx5host_free(hx5host_session* h);

int hx5host_cr(hx5host_session* h, int window, float x0, float y0, float x1, float y1, int32_t* result);
int hx5host_de(hx5host_session* h, int window, int32_t* result);
/* ncol colours given as three planes of ncol floats each. */
int hx5host_st(hx5host_session* h, int lstyle, int lwidth, int lcolor, int ncol, const float* red,
               const float* green, const float* blue, int32_t* result);
int hx5host_er(hx5host_session* h, int window, int32_t* result);
int hx5host_fl(hx5host_session* h, int32_t* result);
int hx5host_dr(hx5host_session* h, int count, const hx5host_polyline* lines, int32_t* result);
int hx5host_fi(hx5host_session* h, int count, const hx5host_polygon* shapes, int32_t* result);
/* A raster image: plot[4] = xpmn, ypmn, xpmx, ypmx; data[4] = xdmn, ydmn, xdmx, ydmx; ramp holds ntab
 * entries of value, red, green, blue; values holds iw*ih floats, row 0 first. */
int hx5host_raster(hx5host_session* h, int window, int32_t iw, int32_t ih, const float* plot,
                   const float* data, int ntab, const float* ramp, const float* values, int32_t* result);
int hx5host_cc(hx5host_session* h, int opts, float ax, float ay, float* xpos, float* ypos, unsigned char* key,
               int32_t* result);
/* The typed text, zero-terminated, is cut to capacity - 1 bytes. */
int hx5host_ct(hx5host_session* h, int opts, float ax, float ay, float* xpos, float* ypos, char* text,
               size_t capacity, int32_t* result);
int hx5host_gd(hx5host_session* h, float* width, float* aspect, int32_t* result);
/* aspect is written only when *result is 0. */
int hx5host_gr(hx5host_session* h, int window, float* aspect, int32_t* result);
int hx5host_ru(hx5host_session* h, float* cpu, float* dt, float* dtsys, int32_t* result);

/* Records every request of the calls above and its reply to the file at path, as a request script that
 * hx5play plays back (raster values go to path + ".values"); NULL or "" ends the recording. */
int hx5host_trace(hx5host_session* h, const char* path);

/* Raw access: the buffer, its size, the common name, and one datagram plus the wait for its post. */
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
