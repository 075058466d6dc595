"""Cases of closing: every way a user or the platform closes the window ends
the process with exit code 0, also under the Open dialog or a failure box."""

from harness import *  # noqa: F401,F403  (the harness's checks, constants and helpers)


CLOSE_METHODS = (
    # name, how the user (or the platform) asks the window to close
    ("file-exit", lambda app: app.menu_exit()),
    ("close-button", lambda app: app.click_close_button()),
    ("close-key", lambda app: app.keys("alt+F4")),  # the window manager's close, from the keyboard
    ("wm-close", lambda app: app.h.probe("post", app.kind, WM_CLOSE, 0, 0)),
    ("other-command", lambda app: app.h.probe("post", app.kind, WM_COMMAND, 2, 0)),
)


def case_close(h, kind):
    """Every way of closing ends the process with exit code 0."""
    for name, close in CLOSE_METHODS:
        app = h.start(kind)
        try:
            app.watch_exit()
            close(app)
            try:
                app.expect_exit_zero()
            except TestFailure as e:
                raise TestFailure("%s: %s" % (name, e))
        finally:
            app.stop()
        h.probe("gone", kind, UI_MS)


def case_close_under_nested_window(h):
    """Closing the main window while the Open dialog or a failure box is up
    ends the program, with exit code 0, once that window is dismissed."""
    no_exports = h.fixture("programs/winver.exe", source=h.system32("winver.exe"))
    for kind, nested in (("drop", "open"), ("plain", "open"), ("plain", "box")):
        app = h.start(kind)
        try:
            app.menu_open()
            if nested == "box":
                app.choose_by_probe(windows_path(no_exports))
                h.probe_fields("msgbox", UI_MS)
            else:
                app.open_dialog()
            app.watch_exit()
            h.probe("post", kind, WM_CLOSE, 0, 0)
            if nested == "box":
                h.probe("msgbox-ok", UI_MS)
            else:
                app.cancel_open()
            try:
                app.expect_exit_zero()
            except TestFailure as e:
                raise TestFailure("%s, closed under the %s: %s" % (kind, nested, e))
        finally:
            app.stop()
        h.probe("gone", kind, UI_MS)
