"""X client helpers for the end-to-end tests: a minimal XDND drag source that
drops a list of files onto an X window, where the window manager put a
window's close button, the stacking order of top-level windows, whether a
window is shown and where the pointer is, and a round trip through the window
manager (everything asked of it before has been handled).

Written against libX11 through ctypes so that it runs with any python3 and
needs nothing beyond the X client library that xdotool already brings.
Wine asks for the data as soon as the drag enters and waits only about half a
second for it, so the selection is served from the first message on. Waits
for X events sleep on the connection until an event comes or the deadline
passes.
"""
import contextlib
import ctypes
import ctypes.util
import select
import time
import urllib.parse

# X protocol constants
CLIENT_MESSAGE = 33
SELECTION_REQUEST = 30
SELECTION_NOTIFY = 31
PROPERTY_NOTIFY = 28
PROP_MODE_REPLACE = 0
NONE = 0
CURRENT_TIME = 0
XDND_VERSION = 5
IS_VIEWABLE = 2
PROPERTY_CHANGE_MASK = 1 << 22
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
SUBSTRUCTURE_REDIRECT_MASK = 1 << 20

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


class _Property(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", _c_window), ("atom", _c_atom),
                ("time", ctypes.c_ulong), ("state", ctypes.c_int)]


class _Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", _ClientMessage),
                ("xselectionrequest", _SelectionRequest), ("xselection", _Selection),
                ("xproperty", _Property), ("pad", ctypes.c_long * 24)]


class _Attributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", _c_window), ("c_class", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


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
    x.XConnectionNumber.argtypes = [ctypes.c_void_p]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, _c_window, ctypes.POINTER(_Attributes)]
    x.XQueryPointer.argtypes = [ctypes.c_void_p, _c_window, ctypes.POINTER(_c_window),
                                ctypes.POINTER(_c_window), ctypes.POINTER(ctypes.c_int),
                                ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_uint)]
    x.XSelectInput.argtypes = [ctypes.c_void_p, _c_window, ctypes.c_long]
    return x


@contextlib.contextmanager
def _display():
    """(Xlib, an open connection to the display), closed afterwards."""
    x = _load_xlib()
    dpy = x.XOpenDisplay(None)
    if not dpy:
        raise RuntimeError("x11: cannot open the X display")
    try:
        yield x, dpy
    finally:
        x.XCloseDisplay(dpy)


def _next_event(x, dpy, ev, deadline):
    """Takes the next event into `ev`; False when the deadline passes first."""
    while not x.XPending(dpy):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        select.select([x.XConnectionNumber(dpy)], [], [], left)
    x.XNextEvent(dpy, ctypes.byref(ev))
    return True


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
    with _display() as (x, dpy):
        extents = _cardinals(x, dpy, window, x.XInternAtom(dpy, b"_NET_FRAME_EXTENTS", 0), 4)
        if len(extents) != 4 or extents[2] == 0:
            raise RuntimeError("x11: window %d has no title bar from the window manager" % window)
        _, right, top_extent, _ = extents
        left, top, width, _ = _root_geometry(x, dpy, window)
        return left + width + right - 12, top - top_extent // 2


def wait_viewable(window, timeout=30.0):
    """Waits until the window is mapped and all its ancestors are: shown on the screen."""
    with _display() as (x, dpy):
        attributes = _Attributes()
        deadline = time.monotonic() + timeout
        while not (x.XGetWindowAttributes(dpy, window, ctypes.byref(attributes)) and
                   attributes.map_state == IS_VIEWABLE):
            if time.monotonic() > deadline:
                raise RuntimeError("x11: window %d is not shown within %.0f s" % (window, timeout))
            time.sleep(0.05)


def pointer_position():
    """Where the pointer is, in root coordinates."""
    with _display() as (x, dpy):
        root, child = _c_window(), _c_window()
        rx, ry, wx, wy, mask = (ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int(),
                                ctypes.c_uint())
        x.XQueryPointer(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(child),
                        ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy),
                        ctypes.byref(mask))
        return rx.value, ry.value


def window_manager_round_trip(timeout=30.0):
    """Returns once the window manager has handled everything asked of it
    before: it answers a request for the frame extents of a new window of our
    own (_NET_REQUEST_FRAME_EXTENTS) by setting them, in its turn."""
    with _display() as (x, dpy):
        root = x.XDefaultRootWindow(dpy)
        window = x.XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0)
        extents = x.XInternAtom(dpy, b"_NET_FRAME_EXTENTS", 0)
        x.XSelectInput(dpy, window, PROPERTY_CHANGE_MASK)
        ev = _Event()
        ev.xclient.type = CLIENT_MESSAGE
        ev.xclient.window = window
        ev.xclient.message_type = x.XInternAtom(dpy, b"_NET_REQUEST_FRAME_EXTENTS", 0)
        ev.xclient.format = 32
        x.XSendEvent(dpy, root, 0, SUBSTRUCTURE_NOTIFY_MASK | SUBSTRUCTURE_REDIRECT_MASK,
                     ctypes.byref(ev))
        x.XFlush(dpy)
        deadline = time.monotonic() + timeout
        try:
            while _next_event(x, dpy, ev, deadline):
                if ev.type == PROPERTY_NOTIFY and ev.xproperty.atom == extents:
                    return
            raise RuntimeError("x11: the window manager did not answer within %.0f s" % timeout)
        finally:
            x.XDestroyWindow(dpy, window)
            x.XSync(dpy, 0)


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


def _frame(x, dpy, window):
    """The child of the root that holds the window: the frame the window manager put it in."""
    root = x.XDefaultRootWindow(dpy)
    while True:
        parent, _ = _tree(x, dpy, window)
        if parent == root:
            return window
        window = parent


def frame_of(window):
    with _display() as (x, dpy):
        return _frame(x, dpy, window)


def stacking_positions(windows):
    """For each client window, the position of its frame among the root's
    children, counted from the bottom: a larger number is drawn above."""
    with _display() as (x, dpy):
        _, order = _tree(x, dpy, x.XDefaultRootWindow(dpy))
        return [order.index(_frame(x, dpy, window)) for window in windows]


DAMAGE_REPORT_NON_EMPTY = 3


class Damage:
    """Drawing into an X window, as the server reports it (the DAMAGE
    extension): wait() returns once something has been drawn into the window
    since the last clear()."""

    def __init__(self, window):
        self.x = _load_xlib()
        self.xd = ctypes.CDLL(ctypes.util.find_library("Xdamage") or "libXdamage.so.1")
        self.xd.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                  ctypes.POINTER(ctypes.c_int)]
        self.xd.XDamageCreate.restype = ctypes.c_ulong
        self.xd.XDamageCreate.argtypes = [ctypes.c_void_p, _c_window, ctypes.c_int]
        self.xd.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                            ctypes.c_ulong]
        self.xd.XDamageDestroy.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.dpy = self.x.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("x11: cannot open the X display")
        base, errors = ctypes.c_int(), ctypes.c_int()
        if not self.xd.XDamageQueryExtension(self.dpy, ctypes.byref(base), ctypes.byref(errors)):
            self.x.XCloseDisplay(self.dpy)
            raise RuntimeError("x11: the display has no DAMAGE extension")
        self.notify = base.value  # XDamageNotify is the extension's first event
        self.damage = self.xd.XDamageCreate(self.dpy, window, DAMAGE_REPORT_NON_EMPTY)

    def clear(self):
        """Forgets what was drawn so far, reported or not."""
        self.xd.XDamageSubtract(self.dpy, self.damage, NONE, NONE)
        self.x.XSync(self.dpy, 0)
        ev = _Event()
        while self.x.XPending(self.dpy):
            self.x.XNextEvent(self.dpy, ctypes.byref(ev))

    def wait(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        ev = _Event()
        while _next_event(self.x, self.dpy, ev, deadline):
            if ev.type == self.notify:
                return
        raise RuntimeError("x11: nothing was drawn into the window within %.0f s" % timeout)

    def close(self):
        self.xd.XDamageDestroy(self.dpy, self.damage)
        self.x.XCloseDisplay(self.dpy)


def file_uri(path):
    return "file://" + urllib.parse.quote(path)


class DropResult:
    def __init__(self):
        self.aware_version = None  # XdndAware of the target, None when absent
        self.answered = False      # an XdndStatus came back
        self.accepted = False      # the target's last XdndStatus said yes
        self.finished = False      # XdndFinished came back
        self.data_requests = 0     # times the target asked for the file list

    def __repr__(self):
        return ("DropResult(aware_version=%r, answered=%r, accepted=%r, finished=%r, "
                "data_requests=%r)" % (self.aware_version, self.answered, self.accepted,
                                       self.finished, self.data_requests))


def drop_files(target, paths, timeout=30.0):
    """Drags `paths` onto the middle of X window `target` and drops them.

    Returns a DropResult. An unwilling target gets XdndLeave instead of a drop.
    Each step waits for the target's answer (its status, then its end of the
    drop); the timeout only bounds a target that never answers.
    """
    result = DropResult()
    with _display() as (x, dpy):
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
                if not _next_event(x, dpy, ev, deadline):
                    return False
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
                        result.answered = True
                        result.accepted = bool(ev.xclient.l[1] & 1)
                        statuses.append(result.accepted)
                    elif ev.xclient.message_type == a_finished:
                        result.finished = True
            return True

        statuses = []
        deadline = time.monotonic() + timeout
        # The target fetches the list as the drag enters, before it takes
        # the position: serve() answers it while waiting for the status.
        send(a_enter, version << 24, a_uri_list)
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
    return result
