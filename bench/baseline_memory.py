#!/usr/bin/env python3
"""Peak memory of --diff reading JSON baselines: a record of 65,535 exports,
one of about 50 MB, and one of 400,000 exports by ordinal alone (the most
objects a byte of record holds), each compared with itself (the file is
read once for each side, and both tables are kept), beside the same table
read from its .def.

Prints, for each baseline, its size, the peak RSS of `list-exports --diff B
B`, and the peak beyond an empty comparison per byte of baseline read (both
sides: twice the file). Both readers end with the same two tables and
--diff's indexes of them; the .def reader keeps a map of the exports until
its end besides, so it is a reference for the JSON reader, not a floor.

Then the time to read a .def of 65,535 names at one ordinal (the first and
65,534 aliases of it, each naming code by a symbol that is none of its
names), compared with itself: a reader that searches an export's names for
each alias takes time in the square of them.

Usage: baseline_memory.py LIST_EXPORTS BENCH_RUN WORK [--before OLD_LIST_EXPORTS]
"""
import argparse
import json
import os
import subprocess
import sys

MIB = 1024 * 1024


def names(count, width):
    """Names of the lengths C++ libraries export."""
    for k in range(count):
        stem = "?method%d@Widget%d@ui@@QAEXPBD@Z" % (k, k % 97)
        yield (stem + "x" * max(0, width - len(stem)))


def record(count, width):
    """A record of `count` exports with names of `width` bytes; by ordinal alone for width 0."""
    exports = []
    for k, name in enumerate(names(count, width)):
        exports.append({"ordinal": k + 1, "rva": 0x1000 + 16 * k, "names": [name] if width else [],
                        "forwarder": None})
    # Schema 2, which a build before schema 3 reads too.
    return {"schema_version": 2, "path": "big.dll", "machine": 332, "magic": "PE32", "module": "big.dll",
            "exports": exports, "result": "listed", "message": None, "stopped": None}


def definition(count, width):
    lines = ["LIBRARY big.dll", "EXPORTS"]
    for k, name in enumerate(names(count, width)):
        lines.append('  "%s" @%d' % (name, k + 1) if width else "  ord%d @%d NONAME" % (k + 1, k + 1))
    return "\n".join(lines) + "\n"


def measured(runner, lister, path):
    """(wall seconds, peak RSS KiB) of --diff PATH PATH."""
    r = subprocess.run([runner, lister, "--diff", path, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       check=False)
    fields = r.stdout.split()
    if len(fields) != 3 or fields[2] != b"0":
        raise RuntimeError("%s --diff %s: %r %r" % (lister, path, r.stdout, r.stderr[:300]))
    return int(fields[0]) / 1e9, int(fields[1])


def peak_kib(runner, lister, path):
    return measured(runner, lister, path)[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lister")
    ap.add_argument("runner")
    ap.add_argument("work")
    ap.add_argument("--before", help="another build of list-exports, measured beside it")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    empty = os.path.join(args.work, "empty.def")
    with open(empty, "w") as f:
        f.write("LIBRARY big.dll\nEXPORTS\n")
    listers = [("this build", args.lister)] + ([("before", args.before)] if args.before else [])
    print("| baseline | size | reader | peak RSS | beyond an empty diff, per byte read |")
    print("|---|---|---|---|---|")
    # 65,535 exports as a real table has them; about 50 MB of the same; and
    # exports by ordinal alone, the most objects a byte of record can hold.
    for label, count, width in (("65,535 exports", 65535, 48), ("50 MB", 368000, 80),
                                ("400,000 by ordinal alone", 400000, 0)):
        base = os.path.join(args.work, "%d.json" % count)
        with open(base, "w") as f:
            json.dump(record(count, width), f, separators=(",", ":"))
        dfile = os.path.join(args.work, "%d.def" % count)
        with open(dfile, "w") as f:
            f.write(definition(count, width))
        for who, lister in listers:
            floor = peak_kib(args.runner, lister, empty)
            for kind, path in (("JSON", base), (".def", dfile)):
                size = os.path.getsize(path)
                peak = peak_kib(args.runner, lister, path)
                print("| %s | %.1f MiB | %s, %s | %.1f MiB | %.2f |" % (
                    label, size / MIB, kind, who, peak / 1024, (peak - floor) * 1024 / (2 * size)))
    aliased = os.path.join(args.work, "aliases.def")
    with open(aliased, "w") as f:
        f.write("LIBRARY big.dll\nEXPORTS\n  N0 @1\n")
        # Each alias names code by another symbol than the export's names,
        # as a hand-written .def may: a search of the names finds nothing.
        f.write("".join("; alias of @1\n  N%d = impl\n" % k for k in range(1, 65535)))
    print()
    print("| .def | reader | --diff of it with itself, median of 3 |")
    print("|---|---|---|")
    for who, lister in listers:
        times = sorted(measured(args.runner, lister, aliased)[0] for _ in range(3))
        print("| 65,535 names at one ordinal | %s | %.3f s |" % (who, times[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
