#!/usr/bin/env python3
"""The Windows console lister prints what the Linux one prints, over every
real PE DLL the peer comparison uses, many files to a process.

The files are given to both in the same batches (a Windows command line holds
at most 32,767 characters), the Linux lister with their Linux paths and
list-exports.exe with the Z: paths Wine shows them under. Standard output must
be byte for byte the same once the path lines and header lines are mapped, and
the exit codes equal. Then the same for --demangle, over the DLLs that export
decorated names: every twin links the same demanglers, so their text agrees;
and for the CSV and TSV rows of every DLL.

Usage: twins_agree.py LINUX_LISTER WINDOWS_LISTER WINE_RUN
"""
import glob
import json
import os
import subprocess
import sys

sys.path[0:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", folder)
                 for folder in ("host", "support")]
from compare_with_peers import SEARCH  # noqa: E402
from pe_headers import is_pe  # noqa: E402

CRLF = b"\r\n"
COMMAND_LINE_BUDGET = 30000  # characters, below the 32,767 of Windows


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def batches(paths):
    batch, length = [], 0
    for p in paths:
        if batch and length + len(windows_path(p)) + 3 > COMMAND_LINE_BUDGET:
            yield batch
            batch, length = [], 0
        batch.append(p)
        length += len(windows_path(p)) + 3
    if batch:
        yield batch


def expected_windows_output(linux_output, paths):
    """The Linux output with each file's header line and path line naming the
    file as Windows does. No other line of a listing can equal a path or a
    header: rows hold two tabs, the other lines are fixed."""
    mapped = {}
    for p in paths:
        w = windows_path(p).encode()
        mapped[p.encode()] = w
        mapped[b"==> " + p.encode() + b" <=="] = b"==> " + w + b" <=="
    return CRLF.join(mapped.get(line, line) for line in linux_output.split(CRLF))


def both(linux, windows, wine_run, options, batch):
    lin = subprocess.run([linux] + options + batch, stdout=subprocess.PIPE, check=False)
    win = subprocess.run([wine_run, windows] + options + [windows_path(p) for p in batch],
                         stdout=subprocess.PIPE, check=False)
    return lin, win


def demangled_agree(linux, windows, wine_run, paths):
    """--demangle on the DLLs with decorated names: the same bytes on both."""
    decorated, names, shown = [], 0, 0
    for batch in batches(paths):
        out = subprocess.run([linux, "--format=json", "--demangle"] + batch, stdout=subprocess.PIPE,
                             check=False).stdout
        for line in out.splitlines():
            record = json.loads(line)
            n = sum(1 for e in record["exports"] for name in e["names"] if name.startswith(("?", "_Z")))
            if n:
                decorated.append(record["path"])
                names += n
                shown += sum(1 for e in record["exports"] for text in e["demangled"] if text is not None)
    failures = 0
    for batch in batches(decorated):
        lin, win = both(linux, windows, wine_run, ["--demangle"], batch)
        if win.returncode != lin.returncode or win.stdout != expected_windows_output(lin.stdout, batch):
            print("FAIL --demangle, batch from %s: the twins differ (exit %d and %d)" % (
                batch[0], win.returncode, lin.returncode))
            failures += 1
    print("--demangle: %d DLLs with %d decorated names, %d rows demangled; %d differences" % (
        len(decorated), names, shown, failures))
    return failures


def delimited_agree(linux, windows, wine_run, paths):
    """CSV and TSV rows (kinds, forwarder parts, the UTF-8 of each field): the
    same bytes on both, once each row's first field, the path, is mapped."""
    failures = rows = 0
    for fmt, separator, line_end in (("csv", b",", CRLF), ("tsv", b"\t", b"\n")):
        for batch in batches(paths):
            lin, win = both(linux, windows, wine_run, ["--format=" + fmt, "--no-header"], batch)
            lines = lin.stdout.split(line_end)
            # Wine's paths hold no comma, quote or line break: the path is the text before the first separator.
            expected = line_end.join(
                windows_path(os.fsdecode(line.split(separator, 1)[0])).encode() + separator +
                line.split(separator, 1)[1] if line else line for line in lines)
            rows += len(lines) - 1
            if win.returncode != lin.returncode or win.stdout != expected:
                print("FAIL --format=%s, batch from %s: the twins differ (exit %d and %d)" % (
                    fmt, batch[0], win.returncode, lin.returncode))
                failures += 1
    print("CSV and TSV: %d rows each side; %d differences" % (rows, failures))
    return failures


def main():
    linux, windows, wine_run = sys.argv[1:4]
    if not os.access(linux, os.X_OK):
        print("the Linux lister %s is not built; build the host tree first "
              "(cmake --preset host && cmake --build --preset host)" % linux)
        return 1
    paths = sorted(p for pattern in SEARCH for p in glob.glob(pattern))
    paths = [p for p in paths if os.path.isfile(p) and is_pe(p)]
    if len(paths) < 2:
        print("fewer than two PE DLLs found; is Wine installed (scripts/bootstrap.sh)?")
        return 1

    failures = files = listed = rows = output_bytes = processes = 0
    for batch in batches(paths):
        lin, win = both(linux, windows, wine_run, [], batch)
        processes += 1
        files += len(batch)
        headers = lin.stdout.count(b"\r\n==> ") + lin.stdout.startswith(b"==> ")
        if headers != len(batch):
            print("FAIL the Linux lister wrote %d headers for %d files" % (headers, len(batch)))
            failures += 1
        listed += lin.stdout.count(b"======[ IMAGE_EXPORT_DIRECTORY ]======")
        # Lines with two tabs: the rows, and each listing's column header.
        rows += sum(1 for line in lin.stdout.split(CRLF) if line.count(b"\t") >= 2)
        rows -= lin.stdout.count(b"\r\nRVA\tOrd.\tName\r\n")
        output_bytes += len(win.stdout)
        if win.returncode != lin.returncode:
            print("FAIL batch from %s: exit code %d on Windows, %d on Linux" %
                  (batch[0], win.returncode, lin.returncode))
            failures += 1
        expected = expected_windows_output(lin.stdout, batch)
        if win.stdout != expected:
            at = next((i for i, (a, b) in enumerate(zip(win.stdout, expected)) if a != b),
                      min(len(win.stdout), len(expected)))
            print("FAIL batch from %s: outputs differ at byte %d of %d/%d:\n  windows %r\n  linux   %r" %
                  (batch[0], at, len(win.stdout), len(expected), win.stdout[max(0, at - 80):at + 80],
                   expected[max(0, at - 80):at + 80]))
            failures += 1
    print("%d DLLs in %d processes each side: %d listed, %d rows, %d bytes written by each; "
          "%d differences" % (files, processes, listed, rows, output_bytes, failures))
    failures += demangled_agree(linux, windows, wine_run, paths)
    failures += delimited_agree(linux, windows, wine_run, paths)
    if failures:
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


if __name__ == "__main__":
    sys.exit(main())
