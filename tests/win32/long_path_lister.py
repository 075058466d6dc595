#!/usr/bin/env python3
"""list-exports.exe lists a real DLL at paths longer than MAX_PATH, up to the
511 bytes a path may have, as the Linux twin lists the same file; each
length is also given as a path relative to the current folder.

Usage: long_path_lister.py LINUX_LISTER WINDOWS_LISTER WINE_RUN WORK
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from work_folder import work_folder  # noqa: E402

DLL = "/usr/lib/i386-linux-gnu/wine/i386-windows/version.dll"
LENGTHS = (259, 260, 400, 511)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def place(work, total):
    """A copy of DLL whose Windows path is `total` bytes long."""
    path = os.path.join(work, "len%d" % total)
    while total - len(windows_path(path)) > 80:
        path = os.path.join(path, "d" * 60)
    path = os.path.join(path, "v" * (total - len(windows_path(path)) - 5) + ".dll")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(DLL, path)
    assert len(windows_path(path)) == total, (total, len(windows_path(path)))
    return path


def main():
    linux, windows, wine_run, work = sys.argv[1:5]
    if not os.access(linux, os.X_OK):
        print("the Linux lister %s is not built; build the host tree first" % linux)
        return 1
    with work_folder(work) as folder:
        failures = list_at_every_length(linux, windows, wine_run, folder)
    if failures:
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


def list_at_every_length(linux, windows, wine_run, work):
    failures = 0
    for total in LENGTHS:
        path = place(work, total)
        want = subprocess.run([linux, path], stdout=subprocess.PIPE, check=False).stdout
        want = want.replace(path.encode(), windows_path(path).encode(), 1)
        # Absolute, then relative to the work folder: the wide form is made full first.
        relative = os.path.relpath(path, work).replace("/", "\\")
        for shown, arg, cwd in ((windows_path(path), windows_path(path), None), (relative, relative, work)):
            got = subprocess.run([wine_run, windows, arg], stdout=subprocess.PIPE, cwd=cwd, check=False)
            expected = want.replace(windows_path(path).encode(), shown.encode(), 1)
            if got.returncode != 0 or got.stdout != expected or b"IMAGE_EXPORT_DIRECTORY" not in got.stdout:
                print("FAIL %d bytes, given as %s: exit %d, output %r" % (total, arg[:40] + "...", got.returncode,
                                                                      got.stdout[:200]))
                failures += 1
            else:
                print("ok   %d bytes (%s path): listed as the Linux twin lists it" %
                      (total, "relative" if cwd else "absolute"))
    return failures


if __name__ == "__main__":
    sys.exit(main())
