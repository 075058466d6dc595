"""The one client of the probe (tests/e2e/probe.cpp): starts it under Wine,
sends it a command at a time and reads each answer as it comes, on a pipe.

Wine's background processes may inherit the probe's standard output and keep
the pipe open after the probe has gone, so nothing here waits for the pipe
to end: an answer is read to its stated size, and the probe's end is seen by
the process itself (a pidfd), not by the pipe. The end-to-end harness
(harness.py) and scripts/screenshots.py drive the probe through this client.

Every program started here runs in a session of its own, so that ending it
ends the Wine loader and whatever else it started with it: end_group(). That
may include Wine's desktop process (explorer.exe), which the first program to
need it after it quit starts in that program's session, with its standard
output: so a group is ended only when its leader outlives its deadline, and
the next program starts the desktop again.
"""
import os
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wine_start  # noqa: E402


class ProbeError(Exception):
    """The probe gave no answer: it ended, or did not answer in time."""


def start_in_session(args, cwd, stdin=subprocess.DEVNULL, stdout=None, stderr=None):
    """Starts a program as the leader of a session (and process group) of its own."""
    return subprocess.Popen(args, cwd=cwd, stdin=stdin, stdout=stdout, stderr=stderr,
                            start_new_session=True)


def end_group(proc, seconds):
    """Waits for a program started by start_in_session that was asked to end;
    when it has not ended within `seconds`, ends its whole process group."""
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        # The leader still runs, so the group's id is still its own.
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)


def tail(path, size=400):
    """The end of a log, for a failure message."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace").strip()
    except OSError:
        return ""
    return "; it said: %s" % text[-size:] if text else ""


class Probe:
    """One probe process: a command a line in, an answer ("code=N size=L" and L bytes) out."""

    def __init__(self, wine_run, probe_exe, cwd, log_path):
        self.log_path = log_path
        self.log = open(log_path, "ab")
        self.proc = start_in_session([wine_run, "--pass-output", probe_exe], cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log)
        self.out = self.proc.stdout.fileno()
        os.set_blocking(self.out, False)
        self.ended = os.pidfd_open(self.proc.pid)
        self.buffer = bytearray()
        self.unparsed = b""  # an answer line that was no answer

    def _ended_note(self, what):
        self.proc.poll()
        return "%s: the probe ended (status %s) before it answered%s" % (
            what, self.proc.returncode, tail(self.log_path))

    def _take(self, size, what, deadline):
        """The next `size` bytes of output, or up to and with the next newline (size None)."""
        while True:
            end = self.buffer.find(b"\n") + 1 if size is None else size
            if (end if size is None else len(self.buffer) >= size):
                got = bytes(self.buffer[:end])
                del self.buffer[:end]
                return got
            left = deadline - time.monotonic()
            if left <= 0:
                raise ProbeError("%s: no answer within the deadline" % what)
            ready, _, _ = select.select([self.out, self.ended], [], [], left)
            if self.out in ready:
                chunk = os.read(self.out, 1 << 16)
                if not chunk:
                    raise ProbeError(self._ended_note(what))
                self.buffer += chunk
            elif self.ended in ready:
                # It ended; what it wrote before is read first.
                if not select.select([self.out], [], [], 0)[0]:
                    raise ProbeError(self._ended_note(what))

    def ask(self, args, text=None, timeout=90.0):
        """Sends one command (with `text`, bytes that follow it); returns (exit code, answer bytes)."""
        fields = [str(a) for a in args]
        if text is not None:
            fields.append(str(len(text)))
        what = "probe %s" % " ".join(fields)
        try:
            self.proc.stdin.write("\t".join(fields).encode("utf-8") + b"\n" + (text or b""))
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise ProbeError(self._ended_note(what))
        deadline = time.monotonic() + timeout
        line = self._take(None, what, deadline)
        head = line.decode("ascii", errors="replace").split()
        try:
            code, size = (int(field.split("=")[1]) for field in head)
        except (ValueError, IndexError):
            self.unparsed = line
            raise ProbeError("%s: the probe answered %r" % (what, " ".join(head)))
        return code, self._take(size, what, deadline)

    def never_started(self):
        """Whether Wine said, in place of the probe's first answer or in its
        log, that it never started the probe."""
        return wine_start.DID_NOT_START in self.unparsed or wine_start.log_says_not_started(self.log_path)

    def close(self):
        """Asks the probe to end, and ends its group if it does not."""
        try:
            if self.proc.poll() is None:
                self.proc.stdin.write(b"quit\n")
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        end_group(self.proc, 10)
        self.proc.stdout.close()
        os.close(self.ended)
        self.log.close()
