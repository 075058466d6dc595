"""Cases of drag-and-drop: what export-lister-drop lists from a drop, what
export-lister ignores, drops under the Open dialog, and staying on top."""
import os

from harness import *  # noqa: F401,F403  (the harness's checks, constants and helpers)


def case_drop_listing(h):
    """export-lister-drop: a real X drag-and-drop lists the first file dropped."""
    dll = h.fixture("drop dir/msvcrt #1.dll", source=h.system32("msvcrt.dll"))
    other = h.fixture("dlls/version.dll", source=h.system32("version.dll"))
    text = h.fixture("notes.txt", content=b"MZ but nothing else")
    folder = os.path.join(h.work, "a folder")
    os.makedirs(folder)
    no_exports = h.fixture("programs/winver.exe", source=h.system32("winver.exe"))
    empty = h.fixture("empty.dll", content=b"")
    # A real DLL whose path is longer than the 511 characters the program takes
    # from a drop: cut short, it names no file.
    deep = h.fixture("/".join(["d" * 60] * 9) + "/version.dll", source=h.system32("version.dll"))
    check(len(windows_path(deep)) > 600, "the long path is not long enough")
    want = h.expected_listing(dll, windows_path(dll))
    want_other = h.expected_listing(other, windows_path(other))

    app = h.start("drop")
    try:
        # The pane takes typing, Enter included; the next listing replaces it.
        app.activate()
        h.xdotool("type", "--delay", "15", "typed by hand")
        h.xdotool("key", "Return")
        h.xdotool("type", "--delay", "15", "and more")
        app.wait_pane(b"typed by hand\r\nand more")

        result = x11.drop_files(app.xid, [dll, text, other])
        check(result.accepted and result.finished, "the drop was not taken: %r" % result)
        app.wait_pane(want)

        # File > Open after a drop shows the dropped file.
        app.menu_open()
        app.open_dialog(file=(os.path.basename(dll), windows_path(dll)))
        h.xdotool("key", "Escape")
        app.wait_open_gone()
        app.expect_pane_stays(want)

        for path, message in ((text, MSG_NOT_PE), (folder, MSG_CANNOT_OPEN),
                              (no_exports, MSG_NO_EXPORTS), (empty, MSG_CANNOT_MAP),
                              (deep, MSG_CANNOT_OPEN)):
            result = x11.drop_files(app.xid, [path])
            check(result.accepted, "the drop of %s was refused: %r" % (path, result))
            app.wait_pane(message.encode())
        app.expect_no_box()

        # After all that, the next drop lists as the first did.
        x11.drop_files(app.xid, [other])
        app.wait_pane(want_other)
    finally:
        app.stop()


def case_drop_ignored_by_plain(h):
    """export-lister takes no drops: the pane keeps its listing and nothing is shown."""
    dll = h.fixture("dlls/version.dll", source=h.system32("version.dll"))
    text = h.fixture("notes.txt", content=b"not a PE")
    want = h.expected_listing(dll, windows_path(dll))
    app = h.start("plain")
    try:
        app.open_and_list(windows_path(dll), want)
        result = x11.drop_files(app.xid, [text])
        check(result.answered and not result.accepted, "export-lister accepted a drop: %r" % result)
        app.expect_pane_stays(want)
        app.expect_no_box()
    finally:
        app.stop()


def case_drop_during_open_dialog(h):
    """A drop while the Open dialog is up is ignored, and does not leave a path
    behind for the next File > Open to inspect without asking."""
    dll = h.fixture("dlls/version.dll", source=h.system32("version.dll"))
    other = h.fixture("dlls/msvcrt.dll", source=h.system32("msvcrt.dll"))
    want = h.expected_listing(dll, windows_path(dll))
    app = h.start("drop")
    try:
        app.open_and_list(windows_path(dll), want)

        shown = (os.path.basename(dll), windows_path(dll))
        app.menu_open()
        app.open_dialog(file=shown)
        result = x11.drop_files(app.xid, [other])
        check(result.accepted and result.finished, "the drop did not reach the window: %r" % result)
        # The drop has been handled once the program has handled a message
        # posted after it; the Open dialog then still shows the same name.
        app.expect_pane_stays(want)
        try:
            app.open_dialog(file=shown)
        except TestFailure as e:
            raise TestFailure("after the drop: %s" % e)
        app.cancel_open()
        app.expect_pane_stays(want)

        app.menu_open()
        try:
            app.open_dialog(file=shown)
        except TestFailure as e:
            raise TestFailure("the Open after the ignored drop: %s" % e)
        app.cancel_open()
        app.expect_pane_stays(want)
    finally:
        app.stop()


def case_drop_stays_on_top(h):
    """export-lister-drop stays above a window that is not topmost, even an active one."""
    drop_app = h.start("drop")
    try:
        plain_app = h.start("plain")
        try:
            # Active once the window manager says so; and it has handled
            # all that activating asked of it once it answers a later request.
            plain_app.activate()
            x11.window_manager_round_trip()
            drop_pos, plain_pos = x11.stacking_positions([drop_app.xid, plain_app.xid])
            check(drop_pos > plain_pos, "the active export-lister covers export-lister-drop "
                  "(stacking positions %d and %d)" % (drop_pos, plain_pos))
        finally:
            plain_app.stop()
    finally:
        drop_app.stop()
