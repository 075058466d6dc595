#!/usr/bin/env python3
"""Runs a Windows test under Wine and truncates files for it from the Linux side.

A Windows program cannot truncate a file it has mapped, but another system
(here Linux, under Wine) can. The test names a file in the shared folder and a
size in `request` (written elsewhere and renamed into place); the driver cuts
the file and answers with `done.SERIAL`. The test's exit status is the
driver's.

    cut_driver.py --wine-run scripts/wine-run.sh --folder DIR -- TEST.exe [ARGS]
"""
import argparse
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from work_folder import work_folder  # noqa: E402


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def serve(test, folder):
    request = os.path.join(folder, "request")
    while True:
        if os.path.exists(request):
            with open(request) as f:
                serial, name, size = f.read().split()
            os.remove(request)
            target = os.path.join(folder, name)
            os.truncate(target, int(size))
            print(f"cut_driver: cut {name} to {size} bytes", flush=True)
            done = os.path.join(folder, "done." + serial)
            with open(done + ".tmp", "w"):
                pass
            os.rename(done + ".tmp", done)
            continue
        status = test.poll()
        if status is not None:
            return status
        time.sleep(0.005)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    with work_folder(args.folder) as folder:
        env = dict(os.environ, EXPORT_LISTER_CUT_FOLDER=windows_path(folder))
        test = subprocess.Popen([args.wine_run] + command, env=env)
        return serve(test, folder)


if __name__ == "__main__":
    sys.exit(main())
