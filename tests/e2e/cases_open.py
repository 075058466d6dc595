"""Cases of File > Open: the listing, the Open dialog's fields and refusals,
failures in the pane or in a box, and system32 as each processor sees it."""
import os

from harness import *  # noqa: F401,F403  (the harness's checks, constants and helpers)


def case_open_listing(h, kind):
    """File > Open by keystrokes, a typed path, the listing, the second Open, Cancel, a failure, Exit."""
    dll = h.fixture("dlls/version.dll", source=h.system32("version.dll"))
    text = h.fixture("notes.txt", content=b"just some text\r\n")
    dll_win = windows_path(dll)
    want = h.expected_listing(dll, dll_win)

    app = h.start(kind)
    try:
        check_window_styles(app)
        app.expect_pane_stays(b"")

        app.menu_open()
        first = app.open_dialog(file="")
        check(first.get("filter") == FIRST_FILTER, "first Open: filter %r" % first.get("filter"))
        check(first.get("filters") == FIRST_FILTER + "|All Files",
              "first Open: filters %r" % first.get("filters"))
        check(first.get("readonly_visible") == "no", "the read-only box is shown")
        check(first.get("owner") == "no", "the Open dialog has an owner")
        app.choose_by_typing(dll_win)
        app.wait_pane(want)

        # The second Open remembers the file; Wine shows its name with the folder set.
        app.menu_open()
        second = app.open_dialog(file=(os.path.basename(dll), dll_win))
        check(second.get("filter") == FIRST_FILTER, "second Open: filter %r" % second.get("filter"))
        h.xdotool("key", "Escape")
        app.wait_open_gone()
        app.expect_pane_stays(want)

        # A text file, found through the second filter: the drop build
        # replaces the listing, the other keeps it.
        app.menu_open()
        app.open_dialog()
        h.xdotool("key", "--delay", "80", "alt+t", "Down", "alt+n")  # Files of type: the next one
        app.open_dialog(filter="All Files", focus="file")
        app.choose_by_probe(windows_path(text))
        check_failure_shown(app, MSG_NOT_PE, want)
        pane_now = app.pane()

        # The next Open shows that file and that filter, and refuses names
        # that do not exist without starting an inspection.
        app.menu_open()
        app.open_dialog(file=(os.path.basename(text), windows_path(text)), filter="All Files")
        for missing in (os.path.join(h.work, "no-such-file.dll"),
                        os.path.join(h.work, "no such folder", "version.dll")):
            app.expect_refusal(windows_path(missing))
        app.cancel_open()
        app.expect_pane_stays(pane_now)
        app.expect_no_box()

        app.watch_exit()
        app.menu_exit()
        app.expect_exit_zero()
    finally:
        app.stop()


def case_plain_box_failures(h):
    """export-lister: failures in boxes keep the listing; no second inspection under a box."""
    dll = h.fixture("dlls/kernel32.dll", source=h.system32("kernel32.dll"))
    no_exports = h.fixture("programs/winver.exe", source=h.system32("winver.exe"))
    empty = h.fixture("empty.dll", content=b"")
    want = h.expected_listing(dll, windows_path(dll))
    check(len(want) > 32767, "kernel32's listing should exceed the edit control's default limit")

    app = h.start("plain")
    try:
        app.open_and_list(windows_path(dll), want)

        for path, message in ((no_exports, MSG_NO_EXPORTS), (empty, MSG_CANNOT_MAP)):
            app.menu_open()
            app.choose_by_probe(windows_path(path))
            check_failure_shown(app, message, want)

        # While a box is up the main window stays enabled, but File > Open,
        # by keys or by command, must not start a second inspection: once
        # both commands have been handled there is no Open dialog, and still
        # one box.
        app.menu_open()
        app.choose_by_probe(windows_path(no_exports))
        h.probe_fields("msgbox", UI_MS)
        app.menu_open()
        h.probe("post", "plain", WM_COMMAND, CMD_OPEN, 0)
        dialogs = app.settle()
        check(dialogs["open"] == 0, "File > Open under the box made an Open dialog")
        check(dialogs["boxes"] == 1, "%d boxes under File > Open" % dialogs["boxes"])
        h.probe("msgbox-ok", UI_MS)
        app.expect_pane_stays(want)

        # Afterwards File > Open works again.
        app.menu_open()
        app.open_dialog()
        app.cancel_open()
        app.expect_pane_stays(want)
    finally:
        app.stop()


def case_open_system32(h):
    """File > Open of C:\\windows\\system32\\kernel32.dll lists the file the
    program's own processor sees there: the 64-bit file for a 64-bit program;
    for a 32-bit one in a 64-bit prefix, the platform's redirection to
    syswow64."""
    shown = "C:\\windows\\system32\\kernel32.dll"
    native = h.system32("kernel32.dll")
    wow64 = h.system32("kernel32.dll", "syswow64") if h.has_wow64() else None
    for kind in ("drop", "plain"):
        machine = pe_machine(h.exes[kind])
        check(machine in (0x14C, 0x8664), "%s: machine %04X" % (kind, machine))
        sees = wow64 if machine == 0x14C and wow64 else native
        want = h.expected_listing(sees, shown)
        if wow64:
            # Otherwise the case could not tell the two files apart.
            other = wow64 if sees == native else native
            check(h.expected_listing(other, shown) != want,
                  "system32 and syswow64 hold kernel32.dll with the same listing")
        app = h.start(kind)
        try:
            app.menu_open()
            app.choose_by_typing(shown)
            try:
                app.wait_pane(want)
            except TestFailure as e:
                raise TestFailure("%s (%s program, %s): %s" % (
                    kind, "64-bit" if machine == 0x8664 else "32-bit",
                    "syswow64" if sees == wow64 else "system32", e))
        finally:
            app.stop()
