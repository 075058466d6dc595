"""The end-to-end harness: runs the real programs under Wine on the test
display and drives them the way a user does (keystrokes through xdotool, an X
drag-and-drop, the close box), and looks at them through one probe per case
(tests/e2e/probe.cpp), a Windows program that stays up for the whole case,
takes its commands on standard input and does every wait itself. A case
starts one Wine process per program run and one for the probe; no look at a
window costs a process start.

The Wine environment is the one scripts/wine-run.sh gives (it sources
scripts/wine-env.sh): the harness takes it from `wine-run.sh --print-env`.
"""
import os
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import pe_headers  # noqa: E402
import work_folder  # noqa: E402
import x11  # noqa: E402,F401  (the cases reach it through here)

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
UI_MS = int(UI_TIMEOUT * 1000)

# The last line of a case that ran to its end; ctest requires it.
END_MARKER = "TEST RAN TO ITS END"


class TestFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def wait_until(ready, failure, timeout=UI_TIMEOUT, step=0.1):
    """Polls ready() until it gives a true value, and returns that value.

    For what only Linux can see (X windows, files); waits on Windows happen in
    the probe. It only bounds a hang, since a pass returns as soon as ready()
    holds. failure is the message, or a function giving it.
    """
    deadline = time.monotonic() + timeout
    while True:
        got = ready()
        if got:
            return got
        if time.monotonic() > deadline:
            raise TestFailure(failure() if callable(failure) else failure)
        time.sleep(step)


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


def pe_machine(path):
    """The COFF machine field of a PE file: 0x14C for x86, 0x8664 for x64."""
    headers = pe_headers.read(path)
    check(headers is not None, "%s is not a PE file" % path)
    return headers.machine


def xdotool_regex(text):
    return "^" + "".join("\\" + c if c in ".[]()*+?{}|^$\\" else c for c in text) + "$"


def tail(path, size=400):
    """The end of a log, for a failure message."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace").strip()
    except OSError:
        return ""
    return "; it said: %s" % text[-size:] if text else ""


class Probe:
    """The case's one probe: a command a line in, an answer file per command out."""

    def __init__(self, harness):
        self.h = harness
        self.folder = os.path.join(harness.work, "probe")
        os.makedirs(self.folder)
        self.log_path = os.path.join(harness.work, "probe.log")
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([harness.args.wine_run, harness.args.probe,
                                      windows_path(self.folder)],
                                     cwd=harness.work, stdin=subprocess.PIPE,
                                     stdout=self.log, stderr=self.log)
        self.asked = 0
        self.last_code = None

    def ask(self, args, timeout):
        """Sends one command; returns (exit code, answer bytes)."""
        line = "\t".join(args)
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(line.encode("utf-8") + b"\n")
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
        self.asked += 1
        answer = os.path.join(self.folder, str(self.asked))
        deadline = time.monotonic() + timeout
        while not os.path.exists(answer):
            if self.proc.poll() is not None:
                raise TestFailure("probe %s: the probe ended (status %d) before it answered%s%s" % (
                    line, self.proc.returncode, tail(self.log_path), self.h.server_note()))
            if time.monotonic() > deadline:
                raise TestFailure("probe %s: no answer within %.0f s%s" % (
                    line, timeout, self.h.server_note()))
            time.sleep(0.01)
        with open(answer, "rb") as f:
            head, _, body = f.read().partition(b"\n")
        self.last_code = int(head.split(b"=")[1])
        return self.last_code, body

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            end_within(self.proc, 10)
        self.log.close()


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


def kill_tree(proc):
    """Ends a wine-run.sh we started and the Wine loader under it."""
    for pid in [proc.pid] + child_pids(proc.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait(timeout=5)


def end_within(proc, seconds):
    """Waits for a process that was asked to end, and ends it if it does not."""
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        kill_tree(proc)


class Harness:
    def __init__(self, args):
        self.args = args
        self.work = work_folder.fresh_folder(args.work)  # kept: the programs' logs are there
        self.exes = {"drop": args.drop_exe, "plain": args.plain_exe}
        self.use_wine_environment()
        check(os.environ.get("DISPLAY"), "no test display: run through ctest in a built Windows "
              "tree, which starts one (scripts/wine-env.sh start)")
        check(os.access(args.list_exports, os.X_OK),
              "the host lister %s is missing: build the host tree first, or set "
              "LIST_EXPORTS_TOOL" % args.list_exports)
        check(os.access(args.write_image, os.X_OK),
              "the host image writer %s is missing: build the host tree first, or set "
              "WRITE_IMAGE_TOOL" % args.write_image)
        self._probe = None
        self.pane_files = 0

    def use_wine_environment(self):
        done = subprocess.run([self.args.wine_run, "--print-env"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)
        check(done.returncode == 0, "wine-run.sh --print-env failed: %s" % done.stderr.decode(
            errors="replace").strip())
        for line in done.stdout.decode().splitlines():
            key, _, value = line.partition("=")
            os.environ[key] = value

    def server_note(self):
        """Said on a failure: whether the prefix still has its wineserver."""
        try:
            runs = subprocess.run(["wineserver", "-k0"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=10).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return ""
        return "" if runs else " (no wineserver runs for %s now)" % os.environ.get("WINEPREFIX")

    def close(self):
        if self._probe:
            self._probe.close()

    # --- fixtures -------------------------------------------------------
    def prefix(self):
        return os.environ["WINEPREFIX"]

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
    def start_probe(self):
        """Starts the case's probe, once, and waits until it answers."""
        if self._probe is None:
            self._probe = Probe(self)
            self.probe("count", BOX_TITLE, timeout=START_TIMEOUT)

    def probe(self, *args, want=0, timeout=90.0):
        """Runs one probe command; returns its output bytes. Fails on an unexpected exit code."""
        self.start_probe()
        args = [str(a) for a in args]
        code, body = self._probe.ask(args, timeout)
        self.last_probe_code = code
        self.last_probe_said = "; it said: %s" % body.decode(errors="replace").strip() \
            if code == 1 else ""
        if want is not None and code != want:
            raise TestFailure("probe %s: exit code %d, want %d%s" % (
                " ".join(args), code, want, self.last_probe_said))
        return body

    def probe_fields(self, *args, **kw):
        text = self.probe(*args, **kw).decode("utf-8", errors="replace")
        fields = {}
        for line in text.splitlines():
            key, _, value = line.partition("=")
            fields[key] = value
        return fields

    def want_file(self, content):
        """A file holding bytes a probe command compares with."""
        self.pane_files += 1
        return self.fixture("want/%d" % self.pane_files, content=content)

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
        self.log_path = os.path.join(harness.work, "%s.log" % kind)
        self.log = open(self.log_path, "ab")
        # The probe is up before the program starts: two Wine programs that
        # start at the same moment in one prefix were seen to fail to start
        # under load (Wine 8: "ShellExecuteEx failed: Internal error").
        harness.start_probe()
        self.proc = subprocess.Popen([harness.args.wine_run, harness.exes[kind]],
                                     cwd=harness.work, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log)
        try:
            self.info = harness.probe_fields("main", kind, int(START_TIMEOUT * 1000),
                                             timeout=START_TIMEOUT + 10)
            check(self.proc.poll() is None, "%s ended right after its start" % kind)
            self.xid = self.x_window()
        except BaseException:
            # No caller holds this run yet to stop it.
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
        got = self.h.probe("pane-equals", self.kind, windows_path(self.h.want_file(want)),
                           int(timeout * 1000), want=None)
        check(self.h.last_probe_code == 0, "pane differs: " + first_difference(got, want))

    def expect_pane_stays(self, want, settle=0.5):
        self.idle()
        time.sleep(settle)
        got = self.pane()
        check(got == want, "pane changed: " + first_difference(got, want))

    def open_dialog(self):
        """The Open dialog's fields; fails when none comes up."""
        fields = self.h.probe_fields("open", UI_MS, want=None)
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
        self.h.probe("open-gone", UI_MS, want=None)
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
        self.h.probe("open-press", "ok", UI_MS)

    def open_and_list(self, windows_path_text, want):
        """File > Open, choose the file, and wait until the pane holds `want`."""
        self.menu_open()
        self.choose_by_probe(windows_path_text)
        self.wait_pane(want)

    def watch_exit(self):
        """Has the probe hold the process, so its exit code can be read once it ended."""
        self.h.probe("hold", self.kind)

    def expect_exit_zero(self):
        try:
            code = self.proc.wait(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise TestFailure("%s did not end" % self.kind)
        check(code == 0, "wine reported exit code %d%s" % (code, tail(self.log_path)))
        fields = self.h.probe_fields("exit-code", int(EXIT_TIMEOUT * 1000))
        check(fields.get("exit") == "0", "the process's exit code was %s, not 0" % fields.get("exit"))

    def stop(self):
        """Ends the run if a failed case left it behind."""
        if self.proc.poll() is None:
            try:
                self.h.probe("terminate", self.kind, 5000, want=None, timeout=20)
            except TestFailure:
                pass  # the kill below ends it
            end_within(self.proc, 5)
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
    box = app.h.probe_fields("msgbox", UI_MS)
    check(box.get("text") == message, "box text %r, want %r" % (box.get("text"), message))
    check(box.get("icon") == "yes", "the box shows no icon")
    check(box.get("owner") == "no", "the box has an owner window")
    check(box.get("count") == "1", "%s boxes titled Quillmere" % box.get("count"))
    check(app.pane() == pane_before, "the pane changed under the box")
    app.h.probe("msgbox-ok", UI_MS)
    app.expect_pane_stays(pane_before, settle=0.2)


