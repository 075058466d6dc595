"""X client helpers for the end-to-end tests: a minimal XDND drag source that
drops a list of files onto an X window, and where the window manager put a
window's close button, and the stacking order of top-level windows.

Written against libX11 through ctypes so that it runs with any python3 and
needs nothing beyond the X client library that xdotool already brings.
Wine asks for the data as soon as the drag enters and waits only about half a
second for it, so the selection is served from the first message on.
"""
import ctypes
import ctypes.util
import time
import urllib.parse

# X protocol constants
CLIENT_MESSAGE = 33
SELECTION_REQUEST = 30
SELECTION_NOTIFY = 31
PROP_MODE_REPLACE = 0
NONE = 0
CURRENT_TIME = 0
XDND_VERSION = 5

_c_window = ctypes.c_ulong
_c_atom = ctypes.c_ulong


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", _c_window), ("message_type", _c_atom),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _SelectionRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", _c_window), ("requestor", _c_window),
                ("selection", _c_atom), ("target", _c_atom), ("property", _c_atom),
                ("time", ctypes.c_ulong)]


class _Selection(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", _c_window), ("selection", _c_atom),
                ("target", _c_atom), ("property", _c_atom), ("time", ctypes.c_ulong)]


class _Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", _ClientMessage),
                ("xselectionrequest", _SelectionRequest), ("xselection", _Selection),
                ("pad", ctypes.c_long * 24)]


def _load_xlib():
    name = ctypes.util.find_library("X11") or "libX11.so.6"
    x = ctypes.CDLL(name)
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XDefaultRootWindow.restype = _c_window
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = _c_atom
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XCreateSimpleWindow.restype = _c_window
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, _c_window, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                      ctypes.c_ulong]
    x.XDestroyWindow.argtypes = [ctypes.c_void_p, _c_window]
    x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, _c_atom, _c_window, ctypes.c_ulong]
    x.XGetSelectionOwner.restype = _c_window
    x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, _c_atom]
    x.XSendEvent.argtypes = [ctypes.c_void_p, _c_window, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(_Event)]
    x.XChangeProperty.argtypes = [ctypes.c_void_p, _c_window, _c_atom, _c_atom, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    x.XPending.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Event)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XGetGeometry.argtypes = [ctypes.c_void_p, _c_window, ctypes.POINTER(_c_window),
                               ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                               ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
                               ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint)]
    x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, _c_window, _c_window, ctypes.c_int,
                                        ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(_c_window)]
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, _c_window, _c_atom, ctypes.c_long,
                                     ctypes.c_long, ctypes.c_int, _c_atom,
                                     ctypes.POINTER(_c_atom), ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_void_p)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XQueryTree.argtypes = [ctypes.c_void_p, _c_window, ctypes.POINTER(_c_window),
                             ctypes.POINTER(_c_window), ctypes.POINTER(ctypes.c_void_p),
                             ctypes.POINTER(ctypes.c_uint)]
    return x


def _cardinals(x, dpy, window, prop, count):
    """Up to `count` 32-bit values of a window property; [] when it is absent."""
    kind, fmt = _c_atom(), ctypes.c_int()
    got, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    values = []
    if x.XGetWindowProperty(dpy, window, prop, 0, count, 0, 0, ctypes.byref(kind),
                            ctypes.byref(fmt), ctypes.byref(got), ctypes.byref(after),
                            ctypes.byref(data)) == 0 and data.value:
        if fmt.value == 32:
            # Xlib hands format-32 data back as longs.
            values = list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:got.value])
        x.XFree(data)
    return values


def _root_geometry(x, dpy, window):
    """(left, top, width, height) of a window, in root coordinates."""
    g_root, gx, gy = _c_window(), ctypes.c_int(), ctypes.c_int()
    gw, gh, gb, gd = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
    x.XGetGeometry(dpy, window, ctypes.byref(g_root), ctypes.byref(gx), ctypes.byref(gy),
                   ctypes.byref(gw), ctypes.byref(gh), ctypes.byref(gb), ctypes.byref(gd))
    rx, ry, child = ctypes.c_int(), ctypes.c_int(), _c_window()
    x.XTranslateCoordinates(dpy, window, x.XDefaultRootWindow(dpy), 0, 0, ctypes.byref(rx),
                            ctypes.byref(ry), ctypes.byref(child))
    return rx.value, ry.value, gw.value, gh.value


def close_button_point(window):
    """Root coordinates of the close button that the window manager drew on the
    frame of `window`: the right end of the title bar, as openbox lays it out."""
    x = _load_xlib()
    dpy = x.XOpenDisplay(None)
    if not dpy:
        raise RuntimeError("x11: cannot open the X display")
    try:
        extents = _cardinals(x, dpy, window, x.XInternAtom(dpy, b"_NET_FRAME_EXTENTS", 0), 4)
        if len(extents) != 4 or extents[2] == 0:
            raise RuntimeError("x11: window %d has no title bar from the window manager" % window)
        _, right, top_extent, _ = extents
        left, top, width, _ = _root_geometry(x, dpy, window)
        return left + width + right - 12, top - top_extent // 2
    finally:
        x.XCloseDisplay(dpy)


def _tree(x, dpy, window):
    """(parent, children from bottom to top) of a window."""
    root, parent = _c_window(), _c_window()
    children, count = ctypes.c_void_p(), ctypes.c_uint()
    if not x.XQueryTree(dpy, window, ctypes.byref(root), ctypes.byref(parent),
                        ctypes.byref(children), ctypes.byref(count)):
        raise RuntimeError("x11: no window %d" % window)
    kids = []
    if children.value:
        kids = list(ctypes.cast(children, ctypes.POINTER(_c_window))[:count.value])
        x.XFree(children)
    return parent.value, kids


def stacking_positions(windows):
    """For each client window, the position of its frame among the root's
    children, counted from the bottom: a larger number is drawn above."""
    x = _load_xlib()
    dpy = x.XOpenDisplay(None)
    if not dpy:
        raise RuntimeError("x11: cannot open the X display")
    try:
        root = x.XDefaultRootWindow(dpy)
        _, order = _tree(x, dpy, root)
        positions = []
        for window in windows:
            top = window
            while True:
                parent, _ = _tree(x, dpy, top)
                if parent == root:
                    break
                top = parent
            positions.append(order.index(top))
        return positions
    finally:
        x.XCloseDisplay(dpy)


def file_uri(path):
    return "file://" + urllib.parse.quote(path)


class DropResult:
    def __init__(self):
        self.aware_version = None  # XdndAware of the target, None when absent
        self.accepted = False      # the target's last XdndStatus said yes
        self.finished = False      # XdndFinished came back
        self.data_requests = 0     # times the target asked for the file list

    def __repr__(self):
        return ("DropResult(aware_version=%r, accepted=%r, finished=%r, data_requests=%r)"
                % (self.aware_version, self.accepted, self.finished, self.data_requests))


def drop_files(target, paths, timeout=5.0):
    """Drags `paths` onto the middle of X window `target` and drops them.

    Returns a DropResult. An unwilling target gets XdndLeave instead of a drop.
    """
    x = _load_xlib()
    dpy = x.XOpenDisplay(None)
    if not dpy:
        raise RuntimeError("x11: cannot open the X display")
    result = DropResult()
    try:
        atom = lambda name: x.XInternAtom(dpy, name.encode(), 0)
        a_aware, a_enter, a_position = atom("XdndAware"), atom("XdndEnter"), atom("XdndPosition")
        a_status, a_drop, a_leave = atom("XdndStatus"), atom("XdndDrop"), atom("XdndLeave")
        a_finished, a_selection = atom("XdndFinished"), atom("XdndSelection")
        a_copy, a_uri_list = atom("XdndActionCopy"), atom("text/uri-list")
        root = x.XDefaultRootWindow(dpy)
        payload = "".join(file_uri(p) + "\r\n" for p in paths).encode()

        # Version the target speaks
        aware = _cardinals(x, dpy, target, a_aware, 1)
        result.aware_version = aware[0] if aware else None
        version = min(XDND_VERSION, result.aware_version or XDND_VERSION)

        # Where to drop: the middle of the target, in root coordinates
        left, top, width, height = _root_geometry(x, dpy, target)
        rx, ry = ctypes.c_int(left + width // 2), ctypes.c_int(top + height // 2)

        source = x.XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0)
        x.XSetSelectionOwner(dpy, a_selection, source, CURRENT_TIME)
        if x.XGetSelectionOwner(dpy, a_selection) != source:
            raise RuntimeError("x11: could not own XdndSelection")

        def send(message_type, l1=0, l2=0, l3=0, l4=0):
            ev = _Event()
            ev.xclient.type = CLIENT_MESSAGE
            ev.xclient.window = target
            ev.xclient.message_type = message_type
            ev.xclient.format = 32
            ev.xclient.l[0] = source
            ev.xclient.l[1], ev.xclient.l[2], ev.xclient.l[3], ev.xclient.l[4] = l1, l2, l3, l4
            x.XSendEvent(dpy, target, 0, 0, ctypes.byref(ev))
            x.XFlush(dpy)

        def serve(until, deadline):
            """Handles events until until() is true or the deadline passes."""
            ev = _Event()
            while not until():
                if time.monotonic() > deadline:
                    return False
                if not x.XPending(dpy):
                    time.sleep(0.005)
                    continue
                x.XNextEvent(dpy, ctypes.byref(ev))
                if ev.type == SELECTION_REQUEST:
                    req = ev.xselectionrequest
                    reply = _Event()
                    reply.xselection.type = SELECTION_NOTIFY
                    reply.xselection.requestor = req.requestor
                    reply.xselection.selection = req.selection
                    reply.xselection.target = req.target
                    reply.xselection.time = req.time
                    reply.xselection.property = NONE
                    if req.selection == a_selection and req.target == a_uri_list:
                        prop = req.property or req.target
                        x.XChangeProperty(dpy, req.requestor, prop, a_uri_list, 8,
                                          PROP_MODE_REPLACE, payload, len(payload))
                        reply.xselection.property = prop
                        result.data_requests += 1
                    x.XSendEvent(dpy, req.requestor, 0, 0, ctypes.byref(reply))
                    x.XFlush(dpy)
                elif ev.type == CLIENT_MESSAGE and ev.xclient.l[0] == target:
                    if ev.xclient.message_type == a_status:
                        result.accepted = bool(ev.xclient.l[1] & 1)
                        statuses.append(result.accepted)
                    elif ev.xclient.message_type == a_finished:
                        result.finished = True
            return True

        statuses = []
        deadline = time.monotonic() + timeout
        send(a_enter, version << 24, a_uri_list)
        # Let the target fetch the list before it is asked where the drag is.
        serve(lambda: result.data_requests > 0, time.monotonic() + 1.0)
        send(a_position, 0, (rx.value << 16) | (ry.value & 0xFFFF), CURRENT_TIME, a_copy)
        serve(lambda: len(statuses) > 0, deadline)
        if result.accepted:
            send(a_drop, 0, CURRENT_TIME)
            serve(lambda: result.finished, deadline)
        else:
            send(a_leave)
        x.XSync(dpy, 0)
        x.XDestroyWindow(dpy, source)
        x.XSync(dpy, 0)
    finally:
        x.XCloseDisplay(dpy)
    return result
