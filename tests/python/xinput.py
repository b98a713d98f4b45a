"""The tests' own connection to the private X server: what the screen shows, and the user's pointer and keys
played through XTEST."""

import ctypes
import time

_x11 = ctypes.CDLL("libX11.so.6")
_xtst = ctypes.CDLL("libXtst.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XGetImage.restype = ctypes.c_void_p
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]
_x11.XGetPixel.restype = ctypes.c_ulong
_x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
_x11.XDestroyImage.argtypes = [ctypes.c_void_p]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

_ALL_PLANES = 0xFFFFFFFF
_Z_PIXMAP = 2


class Screen:
    """The screen that DISPLAY names, in root coordinates: x from the left, y down from the top."""

    def __init__(self):
        self._d = _x11.XOpenDisplay(None)
        if not self._d:
            raise RuntimeError("cannot open the X display")

    def close(self):
        _x11.XCloseDisplay(self._d)

    def pixel(self, x, y):
        """The pixel shown at (x, y) as 0xRRGGBB."""
        image = _x11.XGetImage(self._d, _x11.XDefaultRootWindow(self._d), x, y, 1, 1, _ALL_PLANES, _Z_PIXMAP)
        if not image:
            return None
        p = _x11.XGetPixel(image, 0, 0) & 0xFFFFFF
        _x11.XDestroyImage(image)
        return p

    def dark(self, x, y):
        """Whether (x, y) or a pixel next to it is dark, as a crosshair's line is."""
        for j in (y - 1, y, y + 1):
            for i in (x - 1, x, x + 1):
                p = self.pixel(i, j)
                if p is not None and all((p >> s) & 0xFF < 0xA0 for s in (0, 8, 16)):
                    return True
        return False

    def move(self, x, y):
        _xtst.XTestFakeMotionEvent(self._d, _x11.XDefaultScreen(self._d), x, y, 0)
        _x11.XSync(self._d, 0)

    def type(self, *keys):
        """Presses and releases each key, named as X names its keysyms ("a", "Return")."""
        for key in keys:
            code = _x11.XKeysymToKeycode(self._d, _x11.XStringToKeysym(key.encode()))
            _xtst.XTestFakeKeyEvent(self._d, code, 1, 0)
            _xtst.XTestFakeKeyEvent(self._d, code, 0, 0)
        _x11.XSync(self._d, 0)


def waitfor(done, seconds=5.0):
    """Polls done every 20 ms until it holds or the time is up; its last value."""
    until = time.monotonic() + seconds
    while not done():
        if time.monotonic() > until:
            return False
        time.sleep(0.02)
    return True
