"""The host library for Python: a Session starts an hx5 server and sends it requests.

A thin face over the C library (libhx5host, through ctypes): one method per request, named as the requests
are, each returning the server's answer as Python values. A failure of the library (a server that cannot be
started, has ended or did not answer in time, a request that cannot be encoded, a session that is not running)
raises Error with the library's message; the server's own result word (0, -1 or 1) is an answer, not an error.

Units: window rectangles (cr) are in display-width units, where the main display is 1 wide and the origin is
its lower left corner; everything drawn in a window (points, corners, raster rectangles, cursor positions) is
in plot units, where the window's width is 1 and y runs up from its lower edge to its height over its width.
Window slots are 0..4, colour indices count from 0 into the table that st loads, dash styles are 1..6 and line
widths are in pixels.

Arrays: coordinates, colour planes, ramps and raster values may be any array-like of numbers. A contiguous
float32 NumPy array is handed to the library by pointer as it is; anything else is converted once, as a whole,
with numpy.ascontiguousarray.

    with hx5host.Session() as s:
        s.cr(0, 0.1, 0.1, 0.5, 0.35)
        s.st(1, 2, 2, red=[1, 0, 0.8], green=[1, 0, 0.1], blue=[1, 0, 0.1])
        s.er(0)
        x = numpy.linspace(0.05, 0.95, 100, dtype=numpy.float32)
        s.dr([hx5host.Polyline(2, 1, 2, x, 0.3 + 0.2 * numpy.sin(8 * x))])
        s.fl()
"""

import ctypes
import os
from collections import namedtuple

import numpy

from ._library import SONAME

__all__ = [
    "Error", "Session", "Polyline", "Polygon", "Display", "Aspect", "Usage", "Key", "Text",
    "OK", "EARGUMENT", "ESYSTEM", "ESPAWN", "EEXITED", "ETIMEOUT", "ESTATE",
    "CURSOR_BELL", "CURSOR_RUBBERBAND",
]

# The library's status codes.
OK = 0
EARGUMENT = 1  # a request that cannot be encoded: too long for the buffer or for an int16 field
ESYSTEM = 2    # a system call of the library failed
ESPAWN = 3     # the server program could not be started
EEXITED = 4    # the server has ended
ETIMEOUT = 5   # no answer within the time-out; the session is then out of step and only stop() is left
ESTATE = 6     # the session is not running, or is out of step after a time-out

# Option bits of cc and ct.
CURSOR_BELL = 0x01        # ring the user's alert once when the operation starts
CURSOR_RUBBERBAND = 0x02  # a line from the anchor (ax, ay) to the crosshair

# One polyline of dr: its pen (width in pixels, dash style 1..6, colour index) and its points.
Polyline = namedtuple("Polyline", "lwidth lstyle lcolor x y")
# One polygon of fi: its fill colour index and its corners.
Polygon = namedtuple("Polygon", "lcolor x y")

# The answers of the queries and cursor requests.
Display = namedtuple("Display", "result width aspect")  # gd: main display width in pixels, height/width
Aspect = namedtuple("Aspect", "result aspect")  # gr: the slot's height/width; None unless result is 0
Usage = namedtuple("Usage", "result cpu dt dtsys")  # ru: server CPU seconds: all, in requests, between
Key = namedtuple("Key", "result xpos ypos key")  # cc: position in plot units, the key's first byte as a str
Text = namedtuple("Text", "result xpos ypos text")  # ct: position in plot units, one character a key typed


class Error(Exception):
    """A failed call of the library: status is one of the E... codes, message the library's text."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class _Options(ctypes.Structure):
    _fields_ = [
        ("server", ctypes.c_char_p),
        ("size", ctypes.c_size_t),
        ("stderr_fd", ctypes.c_int),
        ("stderr_path", ctypes.c_char_p),
        ("hostpid", ctypes.c_int),
        ("startup_timeout", ctypes.c_int),
        ("request_timeout", ctypes.c_int),
        ("cursor_timeout", ctypes.c_int),
        ("stop_timeout", ctypes.c_int),
    ]


_floatp = ctypes.POINTER(ctypes.c_float)


class _Polyline(ctypes.Structure):
    _fields_ = [
        ("lwidth", ctypes.c_int16),
        ("lstyle", ctypes.c_int16),
        ("lcolor", ctypes.c_int16),
        ("npts", ctypes.c_int),
        ("x", _floatp),
        ("y", _floatp),
    ]


class _Polygon(ctypes.Structure):
    _fields_ = [
        ("lcolor", ctypes.c_int16),
        ("npts", ctypes.c_int),
        ("x", _floatp),
        ("y", _floatp),
    ]


def _load():
    """The C library: the one beside this package where there is one (a build tree), else by its SONAME."""
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    return ctypes.CDLL(beside if os.path.exists(beside) else SONAME)


_lib = _load()
_session = ctypes.c_void_p
_i32p = ctypes.POINTER(ctypes.c_int32)
_int, _float = ctypes.c_int, ctypes.c_float
_signatures = {
    "hx5host_error": (ctypes.c_char_p, []),
    "hx5host_defaults": (None, [ctypes.POINTER(_Options)]),
    "hx5host_start": (_int, [ctypes.POINTER(_Options), ctypes.POINTER(_session)]),
    "hx5host_stop": (_int, [_session]),
    "hx5host_free": (None, [_session]),
    "hx5host_cr": (_int, [_session, _int, _float, _float, _float, _float, _i32p]),
    "hx5host_de": (_int, [_session, _int, _i32p]),
    "hx5host_st": (_int, [_session, _int, _int, _int, _int, _floatp, _floatp, _floatp, _i32p]),
    "hx5host_er": (_int, [_session, _int, _i32p]),
    "hx5host_fl": (_int, [_session, _i32p]),
    "hx5host_dr": (_int, [_session, _int, ctypes.POINTER(_Polyline), _i32p]),
    "hx5host_fi": (_int, [_session, _int, ctypes.POINTER(_Polygon), _i32p]),
    "hx5host_raster": (_int, [_session, _int, ctypes.c_int32, ctypes.c_int32, _floatp, _floatp, _int, _floatp,
                              _floatp, _i32p]),
    "hx5host_rh": (_int, [_session, _int, ctypes.c_int32, ctypes.c_int32, _floatp, _floatp, _int, _floatp, _i32p]),
    "hx5host_rd": (_int, [_session, _int, _int, _floatp, _i32p]),
    "hx5host_cc": (_int, [_session, _int, _float, _float, _floatp, _floatp, ctypes.POINTER(ctypes.c_ubyte),
                          _i32p]),
    "hx5host_ct": (_int, [_session, _int, _float, _float, _floatp, _floatp, ctypes.c_char_p, ctypes.c_size_t,
                          _i32p]),
    "hx5host_gd": (_int, [_session, _floatp, _floatp, _i32p]),
    "hx5host_gr": (_int, [_session, _int, _floatp, _i32p]),
    "hx5host_ru": (_int, [_session, _floatp, _floatp, _floatp, _i32p]),
    "hx5host_trace": (_int, [_session, ctypes.c_char_p]),
    "hx5host_buffer": (ctypes.POINTER(ctypes.c_ubyte), [_session]),
    "hx5host_size": (ctypes.c_size_t, [_session]),
    "hx5host_name": (ctypes.c_char_p, [_session]),
    "hx5host_exchange": (_int, [_session]),
}
for _name, (_restype, _argtypes) in _signatures.items():
    getattr(_lib, _name).restype = _restype
    getattr(_lib, _name).argtypes = _argtypes


def _check(status):
    """Raises the library's error for a failed status."""
    if status != OK:
        raise Error(status, _lib.hx5host_error().decode("utf-8", "replace"))


def _floats(values):
    """values as a contiguous float32 array: the array itself when it is one already, else one conversion."""
    return numpy.ascontiguousarray(values, dtype=numpy.float32)


def _header(request, plot, data, ramp):
    """The rectangles and the ramp of a raster header as contiguous float32 arrays, checked for their sizes."""
    plot, data = _floats(plot).ravel(), _floats(data).ravel()
    if plot.size != 4 or data.size != 4:
        raise ValueError(f"{request}: plot of {plot.size} and data of {data.size} numbers, not 4")
    table = _floats(ramp).reshape(-1, 4) if numpy.size(ramp) else numpy.zeros((0, 4), numpy.float32)
    return plot, data, table


def _pointer(array):
    """The address of a float32 array's first element, for the library (null for an empty array)."""
    return array.ctypes.data_as(_floatp) if array.size else None


def _pair(x, y, what):
    """The x and y of one record as float32 arrays of one length."""
    x, y = _floats(x).ravel(), _floats(y).ravel()
    if x.size != y.size:
        raise ValueError(f"{what}: {x.size} x values and {y.size} y values")
    return x, y


def _path(path):
    return None if path is None else os.fsencode(path)


class Session:
    """One server and its transmit buffer. Options left as None take the library's defaults: the server
    program (hx5 beside the running program, else the installed one), a 64 KiB buffer, and time-outs in
    milliseconds (0 for no limit) for start-up, every request, the cursor requests and the stop. The server's
    standard error goes to stderr_fd or else to the file stderr_path, when given.

    A session starts with start(), or on entering a with block, and ends with close(), or on leaving it;
    close() stops the server. Use a session from one thread at a time."""

    def __init__(self, server=None, size=None, stderr_fd=None, stderr_path=None, hostpid=None,
                 startup_timeout=None, request_timeout=None, cursor_timeout=None, stop_timeout=None):
        self._options = _Options()
        _lib.hx5host_defaults(ctypes.byref(self._options))
        self._keep = [_path(server), _path(stderr_path)]  # the option strings, alive while the C side may read
        given = {"server": self._keep[0], "size": size, "stderr_fd": stderr_fd, "stderr_path": self._keep[1],
                 "hostpid": hostpid, "startup_timeout": startup_timeout, "request_timeout": request_timeout,
                 "cursor_timeout": cursor_timeout, "stop_timeout": stop_timeout}
        for field, value in given.items():
            if value is not None:
                setattr(self._options, field, value)
        self._h = _session()

    def start(self):
        """Starts the server and waits for it to be ready."""
        if self._h:
            raise Error(ESTATE, "hx5host: the session has already started")
        _check(_lib.hx5host_start(ctypes.byref(self._options), ctypes.byref(self._h)))
        return self

    def stop(self):
        """Stops the server and removes the buffer's and the semaphore's names. Requests after it raise."""
        _check(_lib.hx5host_stop(self._h))

    def close(self):
        """Stops a running server and frees the session; safe to call more than once."""
        _lib.hx5host_free(self._h)
        self._h = _session()

    def __enter__(self):
        return self if self._h else self.start()

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        # At interpreter exit the module's globals may already be gone; the server then ends with Python.
        if getattr(self, "_h", None) and _lib is not None:
            self.close()

    def _request(self, function, *args):
        """Calls a request of the library that answers only a result word, and returns that."""
        result = ctypes.c_int32()
        _check(function(self._h, *args, ctypes.byref(result)))
        return result.value

    def cr(self, window, x0, y0, x1, y1):
        """Opens slot window (or re-activates it) with the rectangle x0, y0 (lower left) to x1, y1 (upper right)
        in display-width units, and makes it current."""
        return self._request(_lib.hx5host_cr, window, x0, y0, x1, y1)

    def de(self, window):
        """Closes slot window; -1 when it is not open."""
        return self._request(_lib.hx5host_de, window)

    def st(self, lstyle, lwidth, lcolor, red=(), green=(), blue=()):
        """Sets the pen (dash style 1..6, width in pixels, colour index) and loads len(red) colours into the
        table from index 0, each plane holding intensities 0..1."""
        planes = [_floats(p).ravel() for p in (red, green, blue)]
        if len({p.size for p in planes}) != 1:
            raise ValueError("st: colour planes of %d, %d and %d values" % tuple(p.size for p in planes))
        return self._request(_lib.hx5host_st, lstyle, lwidth, lcolor, planes[0].size, *map(_pointer, planes))

    def er(self, window):
        """Makes slot window current and erases it."""
        return self._request(_lib.hx5host_er, window)

    def fl(self):
        """Shows what has been drawn."""
        return self._request(_lib.hx5host_fl)

    def dr(self, lines):
        """Draws polylines: a sequence of Polyline (or of tuples lwidth, lstyle, lcolor, x, y)."""
        lines = list(lines)
        arrays = [_pair(line[3], line[4], "dr") for line in lines]
        records = (_Polyline * max(len(arrays), 1))()
        for record, line, (x, y) in zip(records, lines, arrays):
            record.lwidth, record.lstyle, record.lcolor = line[0], line[1], line[2]
            record.npts, record.x, record.y = x.size, _pointer(x), _pointer(y)
        return self._request(_lib.hx5host_dr, len(arrays), records)

    def fi(self, shapes):
        """Fills polygons: a sequence of Polygon (or of tuples lcolor, x, y)."""
        shapes = list(shapes)
        arrays = [_pair(shape[1], shape[2], "fi") for shape in shapes]
        records = (_Polygon * max(len(arrays), 1))()
        for record, shape, (x, y) in zip(records, shapes, arrays):
            record.lcolor = shape[0]
            record.npts, record.x, record.y = x.size, _pointer(x), _pointer(y)
        return self._request(_lib.hx5host_fi, len(arrays), records)

    def raster(self, window, values, plot, data, ramp):
        """Draws a raster image into slot window: the rh request and then the rd requests that carry its
        values. values is a 2-D array of ih rows by iw columns, values[0] the row at data's y0; plot is the
        image rectangle (x0, y0, x1, y1) and data the positions of the first and the last column and row
        (x0, y0, x1, y1), both in plot units; ramp holds rows of value, red, green, blue, values increasing
        (at most 256 rows). Answers the first non-zero result, else that of the last request."""
        grid = _floats(values)
        if grid.ndim != 2:
            raise ValueError(f"raster: values of {grid.ndim} dimensions, not 2")
        plot, data, table = _header("raster", plot, data, ramp)
        ih, iw = grid.shape
        return self._request(_lib.hx5host_raster, window, iw, ih, _pointer(plot), _pointer(data), len(table),
                             _pointer(table), _pointer(grid))

    def rh(self, window, iw, ih, plot, data, ramp):
        """The header alone of a raster image of iw columns by ih rows into slot window (plot, data and ramp as
        for raster); the values follow in rd requests."""
        plot, data, table = _header("rh", plot, data, ramp)
        return self._request(_lib.hx5host_rh, window, iw, ih, _pointer(plot), _pointer(data), len(table),
                             _pointer(table))

    def rd(self, window, values):
        """The next values of the image that slot window's header announced, row 0 first, flattened in row
        order; at most as many as one buffer holds. The rd that completes the grid draws the image."""
        chunk = _floats(values).ravel()
        return self._request(_lib.hx5host_rd, window, chunk.size, _pointer(chunk))

    def cc(self, opts=0, ax=0.0, ay=0.0):
        """Waits for the user to press a key in the current slot's window; opts are CURSOR_ bits, (ax, ay) the
        rubber band's anchor in plot units."""
        xpos, ypos, result, key = ctypes.c_float(), ctypes.c_float(), ctypes.c_int32(), ctypes.c_ubyte()
        _check(_lib.hx5host_cc(self._h, opts, ax, ay, ctypes.byref(xpos), ctypes.byref(ypos), ctypes.byref(key),
                               ctypes.byref(result)))
        return Key(result.value, xpos.value, ypos.value, chr(key.value))

    def ct(self, opts=0, ax=0.0, ay=0.0):
        """Waits for the user to type a line (ended by Return or Escape) in the current slot's window."""
        xpos, ypos, result = ctypes.c_float(), ctypes.c_float(), ctypes.c_int32()
        text = ctypes.create_string_buffer(max(_lib.hx5host_size(self._h), 1))
        _check(_lib.hx5host_ct(self._h, opts, ax, ay, ctypes.byref(xpos), ctypes.byref(ypos), text,
                               len(text), ctypes.byref(result)))
        return Text(result.value, xpos.value, ypos.value, text.value.decode("latin-1"))

    def gd(self):
        """The main display's width in pixels and its height over its width."""
        width, aspect, result = ctypes.c_float(), ctypes.c_float(), ctypes.c_int32()
        _check(_lib.hx5host_gd(self._h, ctypes.byref(width), ctypes.byref(aspect), ctypes.byref(result)))
        return Display(result.value, width.value, aspect.value)

    def gr(self, window):
        """Slot window's height over its width (NaN for a closed slot); result -1 and no aspect for a slot
        outside 0..4."""
        aspect, result = ctypes.c_float(), ctypes.c_int32()
        _check(_lib.hx5host_gr(self._h, window, ctypes.byref(aspect), ctypes.byref(result)))
        return Aspect(result.value, aspect.value if result.value == 0 else None)

    def ru(self):
        """The server's CPU seconds: in all, inside request handling before this request, and between
        requests up to this one."""
        cpu, dt, dtsys = ctypes.c_float(), ctypes.c_float(), ctypes.c_float()
        result = ctypes.c_int32()
        _check(_lib.hx5host_ru(self._h, ctypes.byref(cpu), ctypes.byref(dt), ctypes.byref(dtsys),
                               ctypes.byref(result)))
        return Usage(result.value, cpu.value, dt.value, dtsys.value)

    def trace(self, path):
        """Records every request and its reply to the file at path as a script that hx5play plays back (raster
        values go to path + ".values"); None or "" ends the recording."""
        _check(_lib.hx5host_trace(self._h, _path(path or "")))

    @property
    def name(self):
        """The common name of the buffer, the semaphore and the server's port; "" without a session."""
        return _lib.hx5host_name(self._h).decode()

    @property
    def size(self):
        """The transmit buffer's size in bytes; 0 without a session."""
        return _lib.hx5host_size(self._h)

    def buffer(self):
        """The transmit buffer itself as a NumPy array of bytes, for raw requests with exchange()."""
        size = self.size
        if size == 0:
            raise Error(ESTATE, "hx5host: no session")
        return numpy.ctypeslib.as_array(_lib.hx5host_buffer(self._h), shape=(size,))

    def exchange(self):
        """Sends one datagram for the request already in the buffer and waits for the server's post."""
        _check(_lib.hx5host_exchange(self._h))
