"""The end-to-end harness: runs the real programs under Wine on the test
display and drives them the way a user does (keystrokes through xdotool, an X
drag-and-drop, the close box), and looks at them through one probe per case
(tests/e2e/probe.cpp, through its client probe_client.py), a Windows program
that stays up for the whole case, takes its commands on standard input and
does every wait itself. A case starts one Wine process per program run and
one for the probe; no look at a window costs a process start.

Every check that follows an input waits for the state that input brings,
against a deadline, and none reads once after a pause. That nothing happened
(a drop ignored, no box, no second dialog) is shown by a later witness: the
program has handled a message posted after everything it was given
(App.settle), or the window manager has handled a request made after it.

The Wine environment is the one scripts/wine-run.sh gives (it sources
scripts/wine-env.sh): the harness takes it from `wine-run.sh --print-env`.
"""
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[0:0] = [HERE, os.path.join(HERE, "..", "support")]
import pe_headers  # noqa: E402
import probe_client  # noqa: E402
import wine_start  # noqa: E402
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
        """Starts the case's probe, once, and waits until it answers; a probe
        that Wine never started is started once more, and said so."""
        if self._probe is not None:
            return
        for attempt in (1, 2):
            self._probe = probe_client.Probe(self.args.wine_run, self.args.probe, self.work,
                                             os.path.join(self.work, "probe.log"))
            try:
                self.probe("ping", timeout=START_TIMEOUT)
                return
            except TestFailure:
                if attempt == 2 or not self._probe.never_started():
                    raise
            print("     (Wine did not start the probe: started again)")
            self._probe.close()

    def probe(self, *args, text=None, want=0, timeout=90.0):
        """Runs one probe command (with `text`, bytes it takes); returns its
        answer's bytes. Fails on an exit code other than `want` (None: any)."""
        self.start_probe()
        try:
            code, body = self._probe.ask(args, text=text, timeout=timeout)
        except probe_client.ProbeError as e:
            raise TestFailure("%s%s" % (e, self.server_note()))
        self.last_probe_code = code
        self.last_probe_said = "; it said: %s" % body.decode(errors="replace").strip() \
            if code == 1 else ""
        if want is not None and code != want:
            raise TestFailure("probe %s: exit code %d, want %d%s" % (
                " ".join(str(a) for a in args), code, want, self.last_probe_said))
        return body

    def probe_fields(self, *args, **kw):
        return fields_of(self.probe(*args, **kw))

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


def fields_of(answer):
    """An answer of "key=value" lines as a dict."""
    fields = {}
    for line in answer.decode("utf-8", errors="replace").splitlines():
        key, _, value = line.partition("=")
        fields[key] = value
    return fields


def expectation(**fields):
    """The text of the probe's "open" command: each field with the values it may hold."""
    lines = []
    for key, values in fields.items():
        for value in (values if isinstance(values, tuple) else (values,)):
            lines.append("%s=%s" % (key, value))
    return "\n".join(lines).encode("utf-8")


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
        self.proc = self._launch()
        try:
            self.info = fields_of(self._wait_for_main_window())
            check(self.proc.poll() is None, "%s ended right after its start" % kind)
            self.xid = int(self.info.get("xid", "0"), 16)
            check(self.xid, "Wine names no X window for %s" % kind)
            try:
                x11.wait_viewable(self.xid, UI_TIMEOUT)
            except RuntimeError as e:
                raise TestFailure("%s: %s" % (kind, e))
        except BaseException:
            # No caller holds this run yet to stop it.
            self.stop()
            raise

    def _launch(self):
        return probe_client.start_in_session([self.h.args.wine_run, self.h.exes[self.kind]],
                                             self.h.work, stdout=self.log, stderr=self.log)

    def _wait_for_main_window(self):
        """The probe's answer once the main window is there. It is asked in
        slices of a second so that a run Wine never started is seen at once:
        that program is started once more, and said so (the case is not run
        again; the program had not run)."""
        deadline = time.monotonic() + START_TIMEOUT
        started_again = False
        while True:
            body = self.h.probe("main", self.kind, 1000, want=None)
            if self.h.last_probe_code == 0:
                return body
            if self.proc.poll() is not None:
                if started_again or not wine_start.log_says_not_started(self.log_path):
                    raise TestFailure("%s ended before its window came%s" % (
                        self.kind, probe_client.tail(self.log_path)))
                print("     (Wine did not start %s: started again)" % self.kind)
                started_again = True
                self.proc = self._launch()
                deadline = time.monotonic() + START_TIMEOUT
                continue
            if time.monotonic() > deadline:
                raise TestFailure("probe main %s: no main window within %.0f s (exit code %d)%s" % (
                    self.kind, START_TIMEOUT, self.h.last_probe_code, self.h.last_probe_said))

    def activate(self):
        # --sync: until the window manager has made it the active window.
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
        self.h.xdotool("mousemove", px, py)
        wait_until(lambda: x11.pointer_position() == (px, py),
                   lambda: "the pointer is at %r, not on the close box at %r" % (
                       x11.pointer_position(), (px, py)))
        self.h.xdotool("click", "1")

    def menu(self, key):
        """A command of the File menu by its keys, as a user picks it: Alt+F
        opens the menu, and the key is typed once the menu is open."""
        self.activate()
        self.h.xdotool("key", "--clearmodifiers", "alt+f")
        self.h.probe("menu", self.kind, "open", UI_MS, want=None)
        check(self.h.last_probe_code == 0, "Alt+F did not open the File menu")
        self.h.xdotool("key", "--clearmodifiers", key)

    def menu_open(self):
        """File > Open; returns once the menu has closed, so its command is on its way."""
        self.menu("o")
        self.h.probe("menu", self.kind, "closed", UI_MS, want=None)
        check(self.h.last_probe_code == 0, "the File menu stayed open after O")

    def menu_exit(self):
        self.menu("x")

    def settle(self):
        """Waits until the program has handled every message posted to it
        before now; returns the dialogs it then has (boxes, open, open_shown)."""
        fields = self.h.probe_fields("settle", self.kind, UI_MS, want=None)
        check(self.h.last_probe_code == 0, "%s did not handle a posted message within %.0f s" % (
            self.kind, UI_TIMEOUT))
        return {key: int(value) for key, value in fields.items()}

    def pane(self):
        return self.h.probe("pane", self.kind)

    def wait_pane(self, want, timeout=UI_TIMEOUT):
        """Waits until the pane holds `want`; dropped files and Open arrive as posted messages."""
        got = self.h.probe("pane-equals", self.kind, int(timeout * 1000), text=want, want=None)
        check(self.h.last_probe_code == 0, "pane differs: " + first_difference(got, want))

    def expect_pane_stays(self, want):
        """Once the program has handled what it was given, the pane still holds `want`."""
        self.settle()
        got = self.pane()
        check(got == want, "pane changed: " + first_difference(got, want))

    def expect_no_box(self):
        """Once the program has handled what it was given, it shows no box, nor makes one."""
        boxes = self.settle()["boxes"]
        check(boxes == 0, "%s shows %d boxes titled %s" % (self.kind, boxes, BOX_TITLE))

    def open_dialog(self, **want):
        """The Open dialog's fields, once those named hold one of the values
        given (a tuple: any of them); fails when none comes up or they do not."""
        body = self.h.probe("open", UI_MS, text=expectation(**want) if want else None, want=None)
        fields = fields_of(body)
        check(self.h.last_probe_code != 2 or fields, "no Open dialog came up")
        for key, values in want.items():
            values = values if isinstance(values, tuple) else (values,)
            check(fields.get(key) in values, "Open dialog: %s %r, want %s" % (
                key, fields.get(key), " or ".join(repr(v) for v in values)))
        check(self.h.last_probe_code == 0, "probe open: exit code %d%s" % (
            self.h.last_probe_code, self.h.last_probe_said))
        return fields

    def press_open_button(self, which):
        """Presses Open or Cancel; returns the outcome, "gone" or "refusal"."""
        return self.h.probe_fields("open-press", which, UI_MS).get("outcome")

    def cancel_open(self):
        check(self.press_open_button("cancel") == "gone", "Cancel did not close the Open dialog")

    def expect_refusal(self, windows_path_text):
        """Open on a name the dialog itself refuses: its warning box comes, and
        once that is dismissed the dialog is still shown."""
        self.set_open_field(windows_path_text)
        check(self.press_open_button("ok") == "refusal",
              "the Open dialog took %r without a warning" % windows_path_text)
        self.h.probe("open-refusal-ok", UI_MS)
        check(self.settle()["open_shown"] == 1, "the Open dialog closed on %r" % windows_path_text)

    def set_open_field(self, windows_path_text):
        """Sets the file-name field in wide form (any characters)."""
        field = self.h.probe_fields("open-set", text=windows_path_text.encode()).get("file")
        check(field == windows_path_text, "set %r, the field holds %r" % (windows_path_text, field))

    def choose_by_typing(self, windows_path_text):
        """Types the path into the Open dialog's file-name field and presses Enter."""
        self.open_dialog(file="")
        self.h.xdotool("type", "--delay", "15", windows_path_text)
        try:
            self.open_dialog(file=windows_path_text)
        except TestFailure as e:
            raise TestFailure("typed %r: %s" % (windows_path_text, e))
        self.h.xdotool("key", "Return")
        self.wait_open_gone()

    def wait_open_gone(self):
        self.h.probe("open-gone", UI_MS, want=None)
        check(self.h.last_probe_code == 0, "the Open dialog did not close")

    def choose_by_probe(self, windows_path_text):
        """Sets the file-name field in wide form (any characters) and presses Open."""
        self.open_dialog()
        self.set_open_field(windows_path_text)
        outcome = self.press_open_button("ok")
        check(outcome == "gone", "Open on %r: the dialog did not close (%s)" % (
            windows_path_text, outcome))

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
        check(code == 0, "wine reported exit code %d%s" % (code, probe_client.tail(self.log_path)))
        fields = self.h.probe_fields("exit-code", int(EXIT_TIMEOUT * 1000))
        check(fields.get("exit") == "0", "the process's exit code was %s, not 0" % fields.get("exit"))

    def stop(self):
        """Ends the run if a failed case left it behind."""
        if self.proc.poll() is None:
            try:
                self.h.probe("terminate", self.kind, 5000, want=None, timeout=20)
            except TestFailure:
                pass  # ending the group below ends it
            probe_client.end_group(self.proc, 5)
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
        app.expect_no_box()
        return
    box = app.h.probe_fields("msgbox", UI_MS)
    check(box.get("text") == message, "box text %r, want %r" % (box.get("text"), message))
    check(box.get("icon") == "yes", "the box shows no icon")
    check(box.get("owner") == "no", "the box has an owner window")
    boxes = app.settle()["boxes"]
    check(boxes == 1, "%d boxes titled %s" % (boxes, BOX_TITLE))
    check(app.pane() == pane_before, "the pane changed under the box")
    app.h.probe("msgbox-ok", UI_MS)
    app.expect_pane_stays(pane_before)


