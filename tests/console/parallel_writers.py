#!/usr/bin/env python3
"""Eight list-exports processes appending JSON Lines to one file, as
`find ... -print0 | xargs -0 -n 10 -P 8 list-exports --format=json >> all.jsonl`
does, over Wine's DLLs: every line parses, and every file has exactly one.

Each record reaches the system in one write and the file is opened for
appending (O_APPEND), so no record can land inside another.

Usage: parallel_writers.py LISTER WORK [--wine-run RUNNER]
Under Wine the program runs straight under wine with the runner's
environment, so that its standard output is the appended file itself.
"""
import argparse
import glob
import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path[0:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"),
                 os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host")]
from compare_with_peers import SEARCH  # noqa: E402
from work_folder import fresh_folder  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lister")
    ap.add_argument("work")
    ap.add_argument("--wine-run")
    args = ap.parse_args()
    work = fresh_folder(args.work)
    files = sorted(f for pattern in SEARCH[:2] for f in glob.glob(pattern) if os.path.isfile(f))
    env = dict(os.environ)
    command = [args.lister]
    per_process = 10
    if args.wine_run:
        printed = subprocess.run([args.wine_run, "--print-env"], stdout=subprocess.PIPE, check=True, text=True)
        env.update(line.split("=", 1) for line in printed.stdout.splitlines() if "=" in line)
        command = ["wine", args.lister]
        files = ["Z:" + f.replace("/", "\\") for f in files]
        per_process = 40  # each start of a Wine program is slow
    if len(files) < 100:
        print("FAIL only %d of Wine's DLLs found" % len(files))
        return 1
    out_path = os.path.join(work, "all.jsonl")

    def append(names):
        with open(out_path, "ab") as out:  # O_APPEND, as >> opens it
            return subprocess.run(["xargs", "-0", "-n", str(per_process), "-P", "8"] + command + ["--format=json"],
                                  input=b"".join(os.fsencode(f) + b"\0" for f in names), stdout=out,
                                  stderr=subprocess.PIPE, env=env, timeout=900).returncode

    def read():
        with open(out_path, "rb") as f:
            lines = f.read().split(b"\n")
        broken, noise, seen = 0, 0, {}
        for line in lines[:-1]:
            try:
                o = json.loads(line)
                seen[o["path"]] = seen.get(o["path"], 0) + 1
            except ValueError:
                # A cut record leaves a line that starts as one and does not
                # parse. Under load Wine was seen to fail to start a program
                # at all and to say so on its standard output, the shared file.
                if line.startswith(b"{") or not args.wine_run:
                    broken += 1
                else:
                    noise += 1
        return lines, broken, noise, seen

    code = append(files)
    lines, broken, noise, seen = read()
    if noise and not broken:
        # Those programs never ran: their files are listed once more.
        again = [f for f in files if f not in seen]
        print("     (Wine did not start %d of the programs: %d lines of its own; their %d files again)" % (
            noise, noise, len(again)))
        code = append(again)
        lines, broken, _, seen = read()
    missing = [f for f in files if seen.get(f) != 1]
    print("%d files, %d lines, %d broken, %d missing or repeated, xargs exit %d" % (
        len(files), len(lines) - 1, broken, len(missing), code))
    if broken or missing or lines[-1] != b"" or code not in (0, 123):
        print("FAIL records cut or lost; first missing: %r" % missing[:3])
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


if __name__ == "__main__":
    sys.exit(main())
