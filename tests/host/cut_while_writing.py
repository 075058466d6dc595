#!/usr/bin/env python3
"""list-exports on a file that another process truncates in the middle of the
listing: the lister must end with exit status 1, having written the rows it
listed before the fault and then the failure message, instead of dying of
SIGBUS; and with --format=json, one line that parses and says "partial",
"page-lost", though its first pieces went out before the fault.

The moment is made certain with the output pipe: into a pipe list-exports writes in
pieces of 64 KiB (it holds a record back whole only for a file), so once the
pipe holds one and the lister sleeps, it waits in
write() with the listing only begun. The file is truncated then, and the pipe drained.

A name longer than a piece (4 MB) is cut the same way, for the text, JSON
and CSV: the lister then waits in write() in the middle of the name, whose
bytes it copies out of the mapping a piece at a time; the copy after the
cut faults under the guard, and the record that went out in part is closed
so it still parses.

Usage: cut_while_writing.py LIST_EXPORTS WRITE_IMAGE WORK_DIR
"""
import csv
import fcntl
import io
import json
import os
import struct
import subprocess
import sys
import termios
import time

MESSAGE = b"Cannot map the file into memory"
F_GETPIPE_SZ = 1032

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from work_folder import work_folder  # noqa: E402


def bytes_in_pipe(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def waiting_to_write(process, fd, capacity):
    """The pipe holds a whole piece and the lister sleeps: in write()."""
    if bytes_in_pipe(fd) < capacity // 2:
        return False
    with open(f"/proc/{process.pid}/stat") as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    return state == "S"


def start_and_cut(command, path):
    """Starts the lister, waits until it waits in write() with the pipe full,
    then truncates the file; returns (output, exit status, pipe capacity), or
    None when the lister never waited to write."""
    lister_run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    fd = lister_run.stdout.fileno()
    capacity = fcntl.fcntl(fd, F_GETPIPE_SZ)
    deadline = time.monotonic() + 30
    while not waiting_to_write(lister_run, fd, capacity):
        if time.monotonic() > deadline or lister_run.poll() is not None:
            lister_run.kill()
            print(f"the lister never waited to write ({bytes_in_pipe(fd)} bytes in the pipe)")
            return None
        time.sleep(0.01)
    os.truncate(path, 0)
    out = lister_run.stdout.read()
    return out, lister_run.wait(), capacity


def check_cuts(lister, write_image, work):
    path = os.path.join(work, "shrinking.dll")
    # About 800 KB of listing, many times what the pipe and the lister's
    # buffer hold between them.
    subprocess.run([write_image, "30000", path], check=True)
    whole = subprocess.run([lister, path], stdout=subprocess.PIPE, check=True).stdout

    failures = []
    for run in range(3):
        cut = start_and_cut([lister, path], path)
        if cut is None:
            return 1
        out, status, capacity = cut
        shown = out[:-len(MESSAGE)] if out.endswith(MESSAGE) else None
        print(f"run {run}: exit status {status}, {len(out)} bytes written of a {len(whole)}-byte listing")
        if status != 1:
            failures.append(f"run {run}: exit status {status}, not 1")
        elif shown is None:
            failures.append(f"run {run}: the output does not end with the message: ...{out[-80:]!r}")
        elif not (capacity // 2 <= len(shown) < len(whole) and whole.startswith(shown) and shown.endswith(b"\r\n")):
            failures.append(f"run {run}: the {len(shown)} bytes before the message are not whole lines "
                            f"from the start of the listing")
        subprocess.run([write_image, "30000", path], check=True)
        # The same cut in the middle of a JSON record: the line that went out
        # in pieces still parses, and says the table is partial.
        cut = start_and_cut([lister, "--format=json", path], path)
        if cut is None:
            return 1
        out, status, _ = cut
        try:
            record = json.loads(out)
            outcome = (record["result"], record["stopped"], len(record["exports"]))
        except ValueError:
            outcome = ("not JSON", out[-80:], 0)
        print(f"run {run}: JSON exit status {status}, {outcome[0]}, {outcome[1]}, {outcome[2]} exports")
        if status != 1 or outcome[:2] != ("partial", "page-lost") or not 0 < outcome[2] < 30000:
            failures.append(f"run {run}: the JSON cut short is not a whole partial record: {outcome!r}")
        subprocess.run([write_image, "30000", path], check=True)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


LONG = 4_000_000


def write_long_name(write_image, path):
    """A 4 MB name first, then rows whose arrays lie after it in the file."""
    subprocess.run([write_image, path, "long-name=%d" % LONG] + ["name=" + (b"After%d" % i).hex()
                                                                  for i in range(200)], check=True)


def text_cut(out):
    shown = out[:-len(MESSAGE)] if out.endswith(MESSAGE) else None
    if shown is None or not shown.endswith(b"\r\n"):
        return "the output does not end with whole lines and the message: ...%r" % out[-80:]
    if b"\t" + b"L" * LONG + b"\r\n" not in shown:
        return "the long row is not whole"
    return None


def json_cut(out):
    try:
        record = json.loads(out)
    except ValueError as e:
        return "not JSON (%s): ...%r" % (e, out[-80:])
    if out.count(b"\n") != 1 or (record["result"], record["stopped"]) != ("partial", "page-lost"):
        return "not one partial record: %r" % ((record["result"], record["stopped"]),)
    first = record["exports"][0]["names"][0] if record["exports"] else ""
    if not (0 < len(first) < LONG and first == "L" * len(first)):
        return "the cut name is not the start of the name (%d bytes)" % len(first)
    return None


def csv_cut(out):
    rows = list(csv.reader(io.StringIO(out.decode("utf-8"), newline="")))
    widths = {len(r) for r in rows}
    if len(widths) != 1 or len(rows) < 3:
        return "%d rows of widths %r" % (len(rows), widths)
    last = rows[-1]
    if last[1:3] != ["partial", MESSAGE.decode()]:
        return "the last row says %r" % last[:3]
    name = rows[1][6]
    if not (0 < len(name) < LONG and name == "L" * len(name)):
        return "the cut row's name is not the start of the name (%d bytes)" % len(name)
    return None


def check_long_name_cuts(lister, write_image, work):
    path = os.path.join(work, "long-name.dll")
    failures = []
    for what, options, check in [("text", [], text_cut), ("JSON", ["--format=json"], json_cut),
                                 ("CSV", ["--format=csv"], csv_cut)]:
        write_long_name(write_image, path)
        cut = start_and_cut([lister] + options + [path], path)
        if cut is None:
            return ["%s: the lister never waited to write" % what]
        out, status, _ = cut
        why = check(out)
        print("a %d-byte name cut while it goes out, %s: exit status %d, %d bytes, %s" % (
            LONG, what, status, len(out), why or "closed whole"))
        if status != 1 or why:
            failures.append("%s: exit status %d, %s" % (what, status, why))
    return failures


def main():
    lister, write_image, work = sys.argv[1:4]
    with work_folder(work):
        failures = check_long_name_cuts(lister, write_image, work)
        for failure in failures:
            print(failure)
        return check_cuts(lister, write_image, work) or (1 if failures else 0)


if __name__ == "__main__":
    sys.exit(main())
