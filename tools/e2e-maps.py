#!/usr/bin/env python3
"""Prints a line "WIDTHxHEIGHT RES_NAME WINDOW" for every top-level window mapped on the display from
now on, and "unmapped - WINDOW" for every one taken off it, until it is ended (WINDOW in hex). The server queues the events, so a window that shows for a moment is seen
however slowly this process runs: polling the window tree can miss a one-second balloon on a busy
machine."""
import ctypes
import sys

UNMAP_NOTIFY = 18
MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class ClassHint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_char_p), ("res_class", ctypes.c_char_p)]


def main():
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
    x.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ClassHint)]
    x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("e2e-maps: cannot open the display")
    # A window gone before it is asked about gives BadWindow: ignored, not fatal.
    handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    ignore = handler_type(lambda d, e: 0)
    x.XSetErrorHandler(ctypes.cast(ignore, ctypes.c_void_p))
    root = x.XDefaultRootWindow(display)
    x.XSelectInput(display, root, SUBSTRUCTURE_NOTIFY_MASK)
    x.XFlush(display)
    print("watching", flush=True)
    event = (ctypes.c_long * 24)()
    while True:
        x.XNextEvent(display, ctypes.byref(event))
        kind = ctypes.c_int.from_buffer(event).value
        if kind not in (MAP_NOTIFY, UNMAP_NOTIFY):
            continue
        # XMapEvent and XUnmapEvent: type, serial, send_event, display, event (the root), window, ...
        window = ctypes.c_ulong.from_buffer(event, 40).value
        if kind == UNMAP_NOTIFY:
            print("unmapped - 0x%x" % window, flush=True)
            continue
        root_out, px, py = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not x.XGetGeometry(display, window, ctypes.byref(root_out), ctypes.byref(px), ctypes.byref(py),
                              ctypes.byref(width), ctypes.byref(height), ctypes.byref(border), ctypes.byref(depth)):
            continue
        hint = ClassHint()
        name = "-"
        if x.XGetClassHint(display, window, ctypes.byref(hint)) and hint.res_name:
            name = hint.res_name.decode(errors="replace")
        print("%dx%d %s 0x%x" % (width.value, height.value, name, window), flush=True)


if __name__ == "__main__":
    main()
