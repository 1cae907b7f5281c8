#!/usr/bin/env python3
"""Prints a line "WIDTHxHEIGHT RES_NAME WINDOW" for every top-level window mapped on the display from
now on, and "unmapped - WINDOW" for every one taken off it, until it is ended (WINDOW in hex). The server queues the events, so a window that shows for a moment is seen
however slowly this process runs: polling the window tree can miss a one-second balloon on a busy
machine."""
import ctypes
import sys

CREATE_NOTIFY = 16
UNMAP_NOTIFY = 18
MAP_NOTIFY = 19
CONFIGURE_NOTIFY = 22
# The X server's default of 256 clients leaves 21 bits of a resource id to the client: the bits above
# them name the connection that made the window.
CLIENT_SHIFT = 21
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
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
    x.XFree.argtypes = [ctypes.c_void_p]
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

    def class_name(window):
        hint = ClassHint()
        if x.XGetClassHint(display, window, ctypes.byref(hint)) and hint.res_name:
            return hint.res_name.decode(errors="replace")
        return None

    # The connections that own the windows already there, by name: a window that is gone before this
    # process gets to ask about it (a one-second balloon on a busy machine) is still named by its maker.
    owners = {}

    def learn_owners(window):
        name = class_name(window)
        if name:
            owners[window >> CLIENT_SHIFT] = name
        root_out, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
        if not x.XQueryTree(display, window, ctypes.byref(root_out), ctypes.byref(parent), ctypes.byref(children),
                            ctypes.byref(count)):
            return
        kids = [ctypes.cast(children, ctypes.POINTER(ctypes.c_ulong))[i] for i in range(count.value)]
        if children:
            x.XFree(children)
        for kid in kids:
            learn_owners(kid)

    learn_owners(root)
    sizes = {}
    print("watching", flush=True)
    event = (ctypes.c_long * 24)()
    while True:
        x.XNextEvent(display, ctypes.byref(event))
        kind = ctypes.c_int.from_buffer(event).value
        if kind in (CREATE_NOTIFY, CONFIGURE_NOTIFY):
            # XCreateWindowEvent: ..., parent, window, x, y, width, height; XConfigureEvent: ..., event,
            # window, x, y, width, height. Both have the window at 40 and the size at 56.
            window = ctypes.c_ulong.from_buffer(event, 40).value
            sizes[window] = (ctypes.c_int.from_buffer(event, 56).value, ctypes.c_int.from_buffer(event, 60).value)
            continue
        if kind not in (MAP_NOTIFY, UNMAP_NOTIFY):
            continue
        # XMapEvent and XUnmapEvent: type, serial, send_event, display, event (the root), window, ...
        window = ctypes.c_ulong.from_buffer(event, 40).value
        if kind == UNMAP_NOTIFY:
            print("unmapped - 0x%x" % window, flush=True)
            continue
        root_out, px, py = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if x.XGetGeometry(display, window, ctypes.byref(root_out), ctypes.byref(px), ctypes.byref(py),
                          ctypes.byref(width), ctypes.byref(height), ctypes.byref(border), ctypes.byref(depth)):
            size = (width.value, height.value)
            name = class_name(window)
            if name:
                owners[window >> CLIENT_SHIFT] = name
        elif window in sizes:
            # Gone already: its last known size, named by the connection that made it.
            size = sizes[window]
            name = None
        else:
            continue
        name = name or owners.get(window >> CLIENT_SHIFT, "-")
        print("%dx%d %s 0x%x" % (size[0], size[1], name, window), flush=True)


if __name__ == "__main__":
    main()
