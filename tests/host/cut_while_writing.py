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

Usage: cut_while_writing.py LIST_EXPORTS WRITE_IMAGE WORK_DIR
"""
import fcntl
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


def main():
    lister, write_image, work = sys.argv[1:4]
    with work_folder(work):
        return check_cuts(lister, write_image, work)


if __name__ == "__main__":
    sys.exit(main())
