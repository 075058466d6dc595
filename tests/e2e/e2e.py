#!/usr/bin/env python3
"""End-to-end tests of export-lister-drop.exe and export-lister.exe.

Each case starts the real program under Wine on the X display of the test run
and uses it the way a user does: keystrokes through xdotool, typing into the
real Open dialog, an X drag-and-drop, the close box. What a user would see is
read back through the Win32 probe (tests/e2e/probe.cpp), and listings are
compared byte for byte with the host build's list-exports on the same file.

    e2e.py CASE --drop-exe ... --plain-exe ... --probe ... --list-exports ...
           --wine-run ... --xdotool ... --work DIR
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_image  # noqa: E402
import x11  # noqa: E402

CAPTIONS = {
    "drop": "Tarvesk's Quillmere  + drag'n'drop",
    "plain": "Tarvesk's Quillmere",
}
BOX_TITLE = "Quillmere"
FIRST_FILTER = "Executable Files (*.exe, *.dll)"
CMD_OPEN = 40001
WM_CLOSE = 0x0010
WM_COMMAND = 0x0111

# Window style bits that the templates ask for
WS_POPUP = 0x80000000
WS_CAPTION = 0x00C00000
WS_SYSMENU = 0x00080000
WS_MINIMIZEBOX = 0x00020000
WS_MAXIMIZEBOX = 0x00010000
DS_MODALFRAME = 0x80
WS_EX_TOPMOST = 0x8
WS_EX_ACCEPTFILES = 0x10
WS_EX_CLIENTEDGE = 0x200
WS_BORDER = 0x00800000
PANE_STYLE = 0x50A110C4
ES_READONLY = 0x800

MSG_NOT_PE = "This file is not a valid PE"
MSG_NO_EXPORTS = "No export information in this file"
MSG_CANNOT_OPEN = "Cannot open the file for reading"
MSG_CANNOT_MAP = "Cannot open the file for memory mapping"

# Waits that only bound a hang: a loaded 2-CPU machine can take several
# seconds for a first Open dialog, and a pass never waits for them to run out.
START_TIMEOUT = 60.0   # first start of a prefix's desktop takes a while
UI_TIMEOUT = 30.0      # a window that does not come within this is a failure
EXIT_TIMEOUT = 30.0


class TestFailure(Exception):
    pass


class ProbeLost(TestFailure):
    """Wine ended a probe before it answered, with a status the probe never gives."""


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def wait_until(ready, failure, timeout=UI_TIMEOUT, step=0.1):
    """Polls ready() until it gives a true value, and returns that value.

    The one clock of these tests: it only bounds a hang, since a pass returns
    as soon as ready() holds. failure is the message, or a function giving it.
    """
    deadline = time.monotonic() + timeout
    while True:
        got = ready()
        if got:
            return got
        if time.monotonic() > deadline:
            raise TestFailure(failure() if callable(failure) else failure)
        time.sleep(step)


def said(stderr):
    """What a program wrote to its standard error, shortened, for a failure message."""
    text = stderr.decode("utf-8", errors="replace").strip()
    return "; it said: %s" % text[-400:] if text else ""


def first_difference(got, want):
    got_lines, want_lines = got.split(b"\n"), want.split(b"\n")
    for i, (g, w) in enumerate(zip(got_lines, want_lines)):
        if g != w:
            return "line %d: got %r, want %r" % (i + 1, g, w)
    return "got %d lines (%d bytes), want %d lines (%d bytes)" % (
        len(got_lines), len(got), len(want_lines), len(want))


def windows_path(host_path):
    # Wine maps the host's root directory to drive Z:.
    return "Z:" + os.path.abspath(host_path).replace("/", "\\")


def child_pids(parent):
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == parent:
                children.append(int(entry))
    return children


def pe_machine(path):
    """The COFF machine field of a PE file: 0x14C for x86, 0x8664 for x64."""
    with open(path, "rb") as f:
        data = f.read(4096)
    nt = int.from_bytes(data[0x3C:0x40], "little")
    check(data[nt:nt + 4] == b"PE\0\0", "%s is not a PE file" % path)
    return int.from_bytes(data[nt + 4:nt + 6], "little")


def xdotool_regex(text):
    return "^" + "".join("\\" + c if c in ".[]()*+?{}|^$\\" else c for c in text) + "$"


class Harness:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.exes = {"drop": args.drop_exe, "plain": args.plain_exe}
        self.out_path = os.path.join(self.work, "probe.out")
        check(os.environ.get("DISPLAY"), "DISPLAY is not set: run through scripts/test.sh, which "
              "starts a private X display")
        check(os.access(args.list_exports, os.X_OK),
              "the host lister %s is missing: build the host tree first, or set "
              "LIST_EXPORTS_TOOL" % args.list_exports)

    # --- fixtures -------------------------------------------------------
    def prefix(self):
        return os.environ.get("WINEPREFIX") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
            "export-lister", "wineprefix")

    def system32(self, name, folder="system32"):
        """A file of the prefix's own, by its Unix path (the prefix's native side)."""
        path = os.path.join(self.prefix(), "drive_c", "windows", folder, name)
        check(os.path.isfile(path), "no %s in the Wine prefix (%s)" % (name, path))
        return path

    def has_wow64(self):
        """A 64-bit prefix, where 32-bit programs see syswow64 as system32."""
        return os.path.isdir(os.path.join(self.prefix(), "drive_c", "windows", "syswow64"))

    def fixture(self, name, source=None, content=None):
        """A file of the test's own: a copy of a real file, or given bytes."""
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if source:
            shutil.copyfile(source, path)
        else:
            with open(path, "wb") as f:
                f.write(content)
        return path

    def expected_listing(self, host_path, shown_path):
        """The host lister's text for the file, with the path as the program got it."""
        done = subprocess.run([self.args.list_exports, host_path], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)
        check(done.returncode == 0, "list-exports %s failed (%d): %r" % (
            host_path, done.returncode, done.stdout[:200] + done.stderr[:200]))
        first = host_path.encode() + b"\r\n"
        check(done.stdout.startswith(first), "list-exports does not start with the path")
        return shown_path.encode() + done.stdout[len(first) - 2:]

    # --- the probe and xdotool ------------------------------------------
    def probe(self, *args, want=0, timeout=90.0):
        """Runs one probe command; returns its output bytes. Fails on an unexpected exit code."""
        args = [str(a) for a in args]
        try:
            done = subprocess.run([self.args.wine_run, self.args.probe, self.out_path] + args,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure("probe %s: no answer within %.0f s" % (" ".join(args), timeout))
        # wine-run names the cause when the run itself broke (the wineserver
        # gone): then no exit code means anything, whatever was wanted.
        why = [l for l in done.stderr.decode("latin-1").splitlines() if l.startswith("wine-run:")]
        if why:
            raise TestFailure("probe %s: %s" % (" ".join(args), why[-1]))
        self.last_probe_code = done.returncode
        self.last_probe_said = said(done.stderr)
        # The probe ends with 1 only after printing its usage. Under load,
        # Wine 8 was seen to end it with 1 and nothing said, now and then
        # (in 2 of about 10 runs of the 64-bit suite), whatever the programs did.
        if done.returncode == 1 and b"usage:" not in done.stderr:
            raise ProbeLost("probe %s: Wine ended it with status 1 before it answered%s" % (
                " ".join(args), self.last_probe_said))
        if want is not None and done.returncode != want:
            raise TestFailure("probe %s: exit code %d, want %d%s" % (
                " ".join(args), done.returncode, want, self.last_probe_said))
        try:
            with open(self.out_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def probe_fields(self, *args, **kw):
        text = self.probe(*args, **kw).decode("utf-8", errors="replace")
        fields = {}
        for line in text.splitlines():
            key, _, value = line.partition("=")
            fields[key] = value
        return fields

    def xdotool(self, *args, timeout=15.0):
        try:
            done = subprocess.run([self.args.xdotool] + [str(a) for a in args],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure("xdotool %s: no end within %.0f s" % (
                " ".join(str(a) for a in args), timeout))
        check(done.returncode == 0, "xdotool %s failed: %s" % (
            " ".join(str(a) for a in args), done.stderr.decode(errors="replace").strip()))
        return done.stdout.decode().split()

    def start(self, kind):
        return App(self, kind)


class App:
    """One run of one of the programs."""

    def __init__(self, harness, kind):
        self.h = harness
        self.kind = kind
        self.caption = CAPTIONS[kind]
        self.log = open(os.path.join(harness.work, "%s.log" % kind), "ab")
        self.proc = subprocess.Popen([harness.args.wine_run, harness.exes[kind]],
                                     cwd=harness.work, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log)
        try:
            self.info = harness.probe_fields("main", kind, int(START_TIMEOUT * 1000),
                                             timeout=START_TIMEOUT + 10)
            check(self.proc.poll() is None, "%s ended right after its start" % kind)
            self.xid = self.x_window()
        except BaseException:
            # No caller holds this run yet to stop it; a case run again must
            # not meet it.
            self.stop()
            raise

    def x_window(self):
        def ids():
            done = subprocess.run([self.h.args.xdotool, "search", "--onlyvisible", "--name",
                                   xdotool_regex(self.caption)], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, timeout=10)
            return done.stdout.decode().split()
        return int(wait_until(ids, "no X window named %r" % self.caption)[-1])

    def activate(self):
        self.h.xdotool("windowactivate", "--sync", self.xid)

    def keys(self, *keys):
        """Keystrokes into the main window, as a user types them."""
        self.activate()
        self.h.xdotool("key", "--clearmodifiers", "--delay", "80", *keys)

    def click_close_button(self):
        """The close box on the title bar, which the window manager draws for Wine."""
        self.activate()
        px, py = x11.close_button_point(self.xid)
        # No --sync: it waits for a motion that never comes when the pointer is there already.
        self.h.xdotool("mousemove", px, py, "sleep", "0.2", "click", "1")

    def menu_open(self):
        self.keys("alt+f", "o")

    def menu_exit(self):
        self.keys("alt+f", "x")

    def idle(self):
        self.h.probe("idle", self.kind, 10000)

    def pane(self):
        return self.h.probe("pane", self.kind)

    def wait_pane(self, want, timeout=UI_TIMEOUT):
        """Waits until the pane holds `want`; dropped files and Open arrive as posted messages."""
        last = [b""]

        def holds():
            last[0] = self.pane()
            return last[0] == want
        wait_until(holds, lambda: "pane differs: " + first_difference(last[0], want), timeout)

    def expect_pane_stays(self, want, settle=0.5):
        self.idle()
        time.sleep(settle)
        got = self.pane()
        check(got == want, "pane changed: " + first_difference(got, want))

    def open_dialog(self):
        """The Open dialog's fields; fails when none comes up."""
        fields = self.h.probe_fields("open", int(UI_TIMEOUT * 1000), want=None)
        check(self.h.last_probe_code == 0, "no Open dialog came up (probe exit code %d)%s" % (
              self.h.last_probe_code, self.h.last_probe_said))
        return fields

    def expect_no_open_dialog(self, wait_ms=1500):
        self.h.probe("open", wait_ms, want=2)

    def choose_by_typing(self, windows_path_text):
        """Types the path into the Open dialog's file-name field and presses Enter."""
        fields = self.open_dialog()
        check(fields.get("file") == "", "file-name field not empty before typing: %r" % fields)
        self.h.xdotool("type", "--delay", "15", windows_path_text)
        typed = self.open_dialog().get("file")
        check(typed == windows_path_text, "typed %r, the field holds %r" % (
            windows_path_text, typed))
        self.h.xdotool("key", "Return")
        self.wait_open_gone()

    def wait_open_gone(self):
        self.h.probe("open-gone", int(UI_TIMEOUT * 1000), want=None)
        check(self.h.last_probe_code == 0, "the Open dialog did not close")

    def choose_by_probe(self, windows_path_text):
        """Sets the file-name field in wide form (any characters) and presses Open."""
        self.open_dialog()
        # Wine's dialog may still put the last file's name into the field just
        # after it shows: set it again until the field keeps the text.
        for _ in range(10):
            self.h.probe("open-set-hex", windows_path_text.encode().hex())
            time.sleep(0.1)
            field = self.open_dialog().get("file")
            if field == windows_path_text:
                break
        check(field == windows_path_text, "set %r, the field holds %r" % (windows_path_text, field))
        self.h.probe("open-press", "ok", int(UI_TIMEOUT * 1000))

    def watch_exit(self):
        """Starts the probe that holds the process and reports its exit code."""
        ready = os.path.join(self.h.work, "exit-watch.ready")
        out = os.path.join(self.h.work, "exit-watch.out")
        for p in (ready, out):
            if os.path.exists(p):
                os.remove(p)
        watcher = subprocess.Popen([self.h.args.wine_run, self.h.args.probe, out, "exit-code",
                                    self.kind, str(int(EXIT_TIMEOUT * 1000)), ready],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        def holding():
            check(watcher.poll() is None, "the exit watcher ended early (%s)" % watcher.returncode)
            return os.path.exists(ready)
        wait_until(holding, "the exit watcher did not get hold of the process", step=0.05)
        return watcher, out

    def expect_exit_zero(self, watcher, out):
        try:
            code = self.proc.wait(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise TestFailure("%s did not end" % self.kind)
        check(code == 0, "wine reported exit code %d" % code)
        try:
            watcher.wait(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            watcher.kill()
            raise TestFailure("the exit watcher did not finish")
        check(watcher.returncode == 0, "the exit watcher failed (%d)" % watcher.returncode)
        with open(out) as f:
            check(f.read().strip() == "exit=0", "the process's exit code was not 0")

    def stop(self):
        """Ends the run if a failed case left it behind."""
        if self.proc.poll() is None:
            # The Windows process is a child of the wine loader we started.
            try:
                self.h.probe("terminate", self.kind, 5000, want=None)
            except ProbeLost:
                pass  # the kill below ends it
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                for pid in [self.proc.pid] + child_pids(self.proc.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.proc.wait(timeout=5)
        self.log.close()


# --- checks shared by the cases ------------------------------------------

def check_window_styles(app):
    info = app.info
    check(info.get("caption") == app.caption, "caption %r" % info.get("caption"))
    style = int(info["style"], 16)
    exstyle = int(info["exstyle"], 16)
    drop = app.kind == "drop"
    for bit, name in ((WS_POPUP, "WS_POPUP"), (WS_CAPTION, "WS_CAPTION"),
                      (WS_SYSMENU, "WS_SYSMENU"), (DS_MODALFRAME, "DS_MODALFRAME")):
        check(style & bit, "style %08X lacks %s" % (style, name))
    check(bool(style & WS_MINIMIZEBOX) == drop, "style %08X: minimize box %s" % (
        style, "missing" if drop else "present"))
    check(not style & WS_MAXIMIZEBOX, "style %08X has a maximize box" % style)
    check(bool(exstyle & WS_EX_TOPMOST) == drop, "exstyle %08X: topmost wrong" % exstyle)
    check(bool(exstyle & WS_EX_ACCEPTFILES) == drop, "exstyle %08X: accepts-files wrong" % exstyle)
    check(info.get("pane") == "yes", "no pane 1000")
    pane_style = int(info["pane_style"], 16)
    # The edit control drops WS_BORDER itself when it draws the client edge.
    check(pane_style & (PANE_STYLE & ~WS_BORDER) == PANE_STYLE & ~WS_BORDER,
          "pane style %08X" % pane_style)
    check(not pane_style & ES_READONLY, "pane is read-only")
    check(int(info["pane_exstyle"], 16) & WS_EX_CLIENTEDGE, "pane has no client edge")


def check_failure_shown(app, message, pane_before):
    """The build's way of showing a failure: the pane, or a box that leaves the pane alone."""
    if app.kind == "drop":
        app.wait_pane(message.encode())
        app.h.probe("msgbox", 500, want=2)
        return
    box = app.h.probe_fields("msgbox", int(UI_TIMEOUT * 1000))
    check(box.get("text") == message, "box text %r, want %r" % (box.get("text"), message))
    check(box.get("icon") == "yes", "the box shows no icon")
    check(box.get("owner") == "no", "the box has an owner window")
    check(box.get("count") == "1", "%s boxes titled Quillmere" % box.get("count"))
    check(app.pane() == pane_before, "the pane changed under the box")
    app.h.probe("msgbox-ok", int(UI_TIMEOUT * 1000))
    app.expect_pane_stays(pane_before, settle=0.2)


# --- the cases -------------------------------------------------------------

def case_open_listing(h, kind):
    """File > Open by keystrokes, a typed path, the listing, the second Open, Cancel, a failure, Exit."""
    dll = h.fixture("dlls/version.dll", source=h.system32("version.dll"))
    text = h.fixture("notes.txt", content=b"just some text\r\n")
    dll_win = windows_path(dll)
    want = h.expected_listing(dll, dll_win)

    app = h.start(kind)
    try:
        check_window_styles(app)
        check(app.pane() == b"", "pane not empty at start")

        app.menu_open()
        first = app.open_dialog()
        check(first.get("file") == "", "first Open: file-name field %r" % first.get("file"))
        check(first.get("filter") == FIRST_FILTER, "first Open: filter %r" % first.get("filter"))
        check(first.get("filters") == FIRST_FILTER + "|All Files",
              "first Open: filters %r" % first.get("filters"))
        check(first.get("readonly_visible") == "no", "the read-only box is shown")
        check(first.get("owner") == "no", "the Open dialog has an owner")
        app.choose_by_typing(dll_win)
        app.wait_pane(want)

        # The second Open remembers the file; Wine shows its name with the folder set.
        app.menu_open()
        second = app.open_dialog()
        check(second.get("file") in (os.path.basename(dll), dll_win),
              "second Open: file-name field %r, want the last file" % second.get("file"))
        check(second.get("filter") == FIRST_FILTER, "second Open: filter %r" % second.get("filter"))
        h.xdotool("key", "Escape")
        app.wait_open_gone()
        app.expect_pane_stays(want)

        # A text file, found through the second filter: the drop build
        # replaces the listing, the other keeps it.
        app.menu_open()
        app.open_dialog()
        h.xdotool("key", "--delay", "80", "alt+t", "Down", "alt+n")  # Files of type: the next one
        check(app.open_dialog().get("filter") == "All Files", "the filter did not change")
        app.choose_by_probe(windows_path(text))
        check_failure_shown(app, MSG_NOT_PE, want)
        pane_now = app.pane()

        # The next Open shows that file and that filter, and refuses names
        # that do not exist without starting an inspection.
        app.menu_open()
        fourth = app.open_dialog()
        check(fourth.get("file") in (os.path.basename(text), windows_path(text)),
              "Open after a failure: file-name field %r" % fourth.get("file"))
        check(fourth.get("filter") == "All Files", "the chosen filter was not kept: %r" % fourth)
        for missing in (os.path.join(h.work, "no-such-file.dll"),
                        os.path.join(h.work, "no such folder", "version.dll")):
            h.probe("open-set", windows_path(missing))
            h.probe("open-press", "ok", 300, want=2)  # the dialog stays
            refusal = h.probe_fields("open-refusal", int(UI_TIMEOUT * 1000))
            check(refusal.get("open_dialog_stays") == "yes", "the Open dialog closed on %s" % missing)
        h.probe("open-press", "cancel", int(UI_TIMEOUT * 1000))
        app.expect_pane_stays(pane_now)
        h.probe("msgbox", 300, want=2)

        watcher, out = app.watch_exit()
        app.menu_exit()
        app.expect_exit_zero(watcher, out)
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
        app.menu_open()
        app.choose_by_probe(windows_path(dll))
        app.wait_pane(want)

        for path, message in ((no_exports, MSG_NO_EXPORTS), (empty, MSG_CANNOT_MAP)):
            app.menu_open()
            app.choose_by_probe(windows_path(path))
            check_failure_shown(app, message, want)

        # While a box is up the main window stays enabled, but File > Open,
        # by keys or by command, must not start a second inspection.
        app.menu_open()
        app.choose_by_probe(windows_path(no_exports))
        h.probe_fields("msgbox", int(UI_TIMEOUT * 1000))
        app.menu_open()
        h.probe("post", "plain", WM_COMMAND, CMD_OPEN, 0)
        app.idle()
        app.expect_no_open_dialog()
        check(h.probe_fields("count", BOX_TITLE).get("count") == "1", "a second box appeared")
        h.probe("msgbox-ok", int(UI_TIMEOUT * 1000))
        app.expect_pane_stays(want)

        # Afterwards File > Open works again.
        app.menu_open()
        app.open_dialog()
        h.probe("open-press", "cancel", int(UI_TIMEOUT * 1000))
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
            watcher, out = app.watch_exit()
            close(app)
            try:
                app.expect_exit_zero(watcher, out)
            except TestFailure as e:
                raise TestFailure("%s: %s" % (name, e))
        finally:
            app.stop()
        h.probe("gone", kind, int(UI_TIMEOUT * 1000))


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
        shown = app.open_dialog().get("file")
        check(shown in (os.path.basename(dll), windows_path(dll)),
              "Open after a drop: file-name field %r" % shown)
        h.xdotool("key", "Escape")
        app.wait_open_gone()
        app.expect_pane_stays(want)

        for path, message in ((text, MSG_NOT_PE), (folder, MSG_CANNOT_OPEN),
                              (no_exports, MSG_NO_EXPORTS), (empty, MSG_CANNOT_MAP),
                              (deep, MSG_CANNOT_OPEN)):
            result = x11.drop_files(app.xid, [path])
            check(result.accepted, "the drop of %s was refused: %r" % (path, result))
            app.wait_pane(message.encode())
        app.h.probe("msgbox", 300, want=2)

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
        app.menu_open()
        app.choose_by_probe(windows_path(dll))
        app.wait_pane(want)
        result = x11.drop_files(app.xid, [text])
        check(not result.accepted, "export-lister accepted a drop: %r" % result)
        app.expect_pane_stays(want)
        h.probe("msgbox", 500, want=2)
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
        app.menu_open()
        app.choose_by_probe(windows_path(dll))
        app.wait_pane(want)

        app.menu_open()
        app.open_dialog()
        result = x11.drop_files(app.xid, [other])
        check(result.accepted and result.finished, "the drop did not reach the window: %r" % result)
        app.expect_pane_stays(want)
        shown = app.open_dialog().get("file")
        check(shown in (os.path.basename(dll), windows_path(dll)),
              "the drop changed the Open dialog's file name to %r" % shown)
        h.probe("open-press", "cancel", int(UI_TIMEOUT * 1000))
        app.expect_pane_stays(want)

        app.menu_open()
        shown = app.open_dialog().get("file")
        check(shown in (os.path.basename(dll), windows_path(dll)),
              "after the ignored drop, Open shows %r" % shown)
        h.probe("open-press", "cancel", int(UI_TIMEOUT * 1000))
        app.expect_pane_stays(want)
    finally:
        app.stop()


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
                h.probe_fields("msgbox", int(UI_TIMEOUT * 1000))
            else:
                app.open_dialog()
            watcher, out = app.watch_exit()
            h.probe("post", kind, WM_CLOSE, 0, 0)
            if nested == "box":
                h.probe("msgbox-ok", int(UI_TIMEOUT * 1000))
            else:
                h.probe("open-press", "cancel", int(UI_TIMEOUT * 1000))
            try:
                app.expect_exit_zero(watcher, out)
            except TestFailure as e:
                raise TestFailure("%s, closed under the %s: %s" % (kind, nested, e))
        finally:
            app.stop()
        h.probe("gone", kind, int(UI_TIMEOUT * 1000))


def case_drop_stays_on_top(h):
    """export-lister-drop stays above a window that is not topmost, even an active one."""
    drop_app = h.start("drop")
    try:
        plain_app = h.start("plain")
        try:
            plain_app.activate()
            plain_app.idle()
            time.sleep(0.3)
            drop_pos, plain_pos = x11.stacking_positions([drop_app.xid, plain_app.xid])
            check(drop_pos > plain_pos, "the active export-lister covers export-lister-drop "
                  "(stacking positions %d and %d)" % (drop_pos, plain_pos))
        finally:
            plain_app.stop()
    finally:
        drop_app.stop()


# A folder and a file named in scripts that no single-byte code page holds.
UTF8_FOLDER = "Ключ-日本"
UTF8_FILE = "Библиотека.dll"


def case_utf8_path_open(h):
    """Both programs: a DLL in a Cyrillic and CJK folder and file name, chosen in
    the real Open dialog, is listed with its path as the first line."""
    dll = h.fixture(UTF8_FOLDER + "/" + UTF8_FILE, source=h.system32("version.dll"))
    dll_win = windows_path(dll)
    want = h.expected_listing(dll, dll_win)
    check(want.startswith(dll_win.encode("utf-8") + b"\r\n"), "the listing does not start with the path")
    for kind in ("drop", "plain"):
        app = h.start(kind)
        try:
            app.menu_open()
            app.choose_by_probe(dll_win)
            app.wait_pane(want)
            app.menu_open()
            shown = app.open_dialog().get("file")
            check(shown in (UTF8_FILE, dll_win), "%s: the next Open shows %r" % (kind, shown))
            h.probe("open-press", "cancel", int(UI_TIMEOUT * 1000))
            app.expect_pane_stays(want)
        finally:
            app.stop()


def case_utf8_path_drop(h):
    """export-lister-drop: the same DLL dropped (a percent-encoded UTF-8 file URI)."""
    dll = h.fixture(UTF8_FOLDER + "/" + UTF8_FILE, source=h.system32("version.dll"))
    other = h.fixture("dlls/version.dll", source=h.system32("version.dll"))
    want = h.expected_listing(dll, windows_path(dll))
    app = h.start("drop")
    try:
        result = x11.drop_files(app.xid, [dll])
        check(result.accepted and result.finished, "the drop was not taken: %r" % result)
        app.wait_pane(want)
        # An ASCII path after it lists as ever.
        x11.drop_files(app.xid, [other])
        app.wait_pane(h.expected_listing(other, windows_path(other)))
    finally:
        app.stop()


def fixture_with_path_bytes(h, total, source):
    """A copy of `source` whose Windows path is `total` bytes long in UTF-8,
    mostly CJK characters (three bytes each, so far fewer than 260 characters)."""
    base = windows_path(h.work).encode()
    left = total - len(base) - 1  # the separator after the work folder
    check(left > 300, "the work folder's path is too long for this case")
    parts = []
    while left > 250 + 1:  # whole folders of 80 characters (240 bytes)
        parts.append("漢" * 80)
        left -= 240 + 1
    name = "字" * ((left - 10) // 3)
    name += "x" * (left - len(name.encode()) - 4) + ".dll"
    path = h.fixture("/".join(parts + [name]), source=source)
    check(len(windows_path(path).encode()) == total, "the path is %d bytes, not %d" % (
        len(windows_path(path).encode()), total))
    return path


def case_utf8_path_length(h):
    """The path buffer holds 511 bytes and the NUL, in UTF-8 as in ASCII: a path
    of 511 bytes is listed, one of 513 bytes (fewer than 260 characters) ends
    in "Cannot open the file for reading", chosen in the Open dialog or dropped.
    One of 260 characters the Open dialog refuses itself."""
    fits = fixture_with_path_bytes(h, 511, h.system32("version.dll"))
    too_long = fixture_with_path_bytes(h, 513, h.system32("version.dll"))
    check(len(windows_path(too_long)) < 260, "the long path has too many characters")
    left = 260 - len(windows_path(h.work)) - 1
    check(left > 10, "the work folder's path is too long for this case")
    parts = []
    while left > 84:  # folders of 80 characters, and a name of at most 84
        parts.append("漢" * 80)
        left -= 81
    many = h.fixture("/".join(parts + ["字" * (left - 4) + ".dll"]), source=h.system32("version.dll"))
    check(len(windows_path(many)) == 260, "the path has %d characters" % len(windows_path(many)))
    want = h.expected_listing(fits, windows_path(fits))
    app = h.start("drop")
    try:
        app.menu_open()
        app.open_dialog()
        h.probe("open-set-hex", windows_path(many).encode().hex())
        h.probe("open-press", "ok", 300, want=2)  # the dialog stays
        refusal = h.probe_fields("open-refusal", int(UI_TIMEOUT * 1000))
        check(refusal.get("open_dialog_stays") == "yes", "the Open dialog closed on 260 characters")
        h.probe("open-press", "cancel", int(UI_TIMEOUT * 1000))
        app.expect_pane_stays(b"")
        for choose in ("open", "drop"):
            for path, pane in ((fits, want), (too_long, MSG_CANNOT_OPEN.encode())):
                if choose == "open":
                    app.menu_open()
                    app.choose_by_probe(windows_path(path))
                else:
                    result = x11.drop_files(app.xid, [path])
                    check(result.accepted, "the drop of %s was refused: %r" % (path, result))
                try:
                    app.wait_pane(pane)
                except TestFailure as e:
                    raise TestFailure("%s, %d bytes: %s" % (choose, len(windows_path(path).encode()), e))
    finally:
        app.stop()


R = "\ufffd".encode()  # what the pane shows for one byte that is not UTF-8

# Export names as the file holds them, and as the pane shows them: valid UTF-8
# as the characters it spells, each other byte as one U+FFFD.
NAME_RULE = (
    ("Привет".encode(), "Привет".encode()),
    ("日本語_関数".encode(), "日本語_関数".encode()),
    ("\U0001F600smile".encode(), "\U0001F600smile".encode()),
    (b"Stray\xff", b"Stray" + R),
    (b"Cut\xe6\x97", b"Cut" + R + R),
    (b"\xe0", R),
    (b"\x80\x80Lone", R + R + b"Lone"),
    (b"Over\xc0\xaflong", b"Over" + R + R + b"long"),
    (b"Surrogate\xed\xa0\x80", b"Surrogate" + R + R + R),
    ("Mixed\xe9".encode() + b"\xe9", "Mixed\xe9".encode() + R),
    (b"Last\xf3", b"Last" + R),  # the last row: its line break stays too
)
MODULE_RULE = ("модуль".encode() + b"\xff.dll", "модуль".encode() + R + b".dll")


def shown_listing(listing, rule):
    """The host lister's bytes with each name as the pane shows it."""
    lines = listing.split(b"\r\n")
    module_label = b"Name of the module: "
    for i, line in enumerate(lines):
        if line.startswith(module_label):
            name = line[len(module_label):]
            check(name in rule, "the host lister shows the module name as %r" % name)
            lines[i] = module_label + rule[name]
        elif i >= 13 and line:  # the rows, after the column header and its rule
            rva, ordinal, name = line.split(b"\t", 2)
            check(name in rule, "the host lister shows a name as %r" % name)
            lines[i] = b"\t".join((rva, ordinal, rule[name]))
    return b"\r\n".join(lines)


def case_utf8_names(h):
    """Both programs: names in valid UTF-8 show as their characters, each stray
    byte as one U+FFFD, with every tab and line break in place."""
    rule = dict(NAME_RULE + (MODULE_RULE,))
    dll = h.fixture("names.dll", content=pe_image.export_dll(MODULE_RULE[0], [n for n, _ in NAME_RULE]))
    listing = h.expected_listing(dll, windows_path(dll))
    rows = listing.split(b"\r\n")[13:-1]
    check([r.split(b"\t", 2)[2] for r in rows] == [n for n, _ in NAME_RULE],
          "the host lister does not print the names' own bytes: %r" % rows)
    want = shown_listing(listing, rule)
    for kind in ("drop", "plain"):
        app = h.start(kind)
        try:
            app.menu_open()
            app.choose_by_probe(windows_path(dll))
            app.wait_pane(want)
        finally:
            app.stop()


CASES = {
    "open_listing_drop": lambda h: case_open_listing(h, "drop"),
    "open_listing_plain": lambda h: case_open_listing(h, "plain"),
    "plain_box_failures": case_plain_box_failures,
    "close_drop": lambda h: case_close(h, "drop"),
    "close_plain": lambda h: case_close(h, "plain"),
    "drop_listing": case_drop_listing,
    "drop_ignored_by_plain": case_drop_ignored_by_plain,
    "drop_stays_on_top": case_drop_stays_on_top,
    "drop_during_open_dialog": case_drop_during_open_dialog,
    "close_under_nested_window": case_close_under_nested_window,
    "open_system32": case_open_system32,
    "utf8_path_open": case_utf8_path_open,
    "utf8_path_drop": case_utf8_path_drop,
    "utf8_names": case_utf8_names,
    "utf8_path_length": case_utf8_path_length,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    for name in ("drop-exe", "plain-exe", "probe", "list-exports", "wine-run", "xdotool", "work"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    for attempt in (1, 2):
        try:
            harness = Harness(args)
            CASES[args.case](harness)
        except ProbeLost as e:
            # Not an answer about the programs: the case runs once more from
            # its start, and says so. Lost twice, it fails.
            if attempt == 1:
                print("NOTE %s: %s; the case runs again from its start" % (args.case, e))
                continue
            print("FAIL %s: %s (the second time)" % (args.case, e))
            return 1
        except TestFailure as e:
            print("FAIL %s: %s" % (args.case, e))
            return 1
        except Exception:  # a broken harness fails the case just as loudly
            traceback.print_exc()
            print("FAIL %s: the harness broke (above)" % args.case)
            return 1
        break
    print("PASS %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
