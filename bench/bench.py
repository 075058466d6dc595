#!/usr/bin/env python3
"""The benchmark driver behind scripts/bench.sh.

Headless: list-exports against objdump -p, llvm-readobj --coff-exports and
winedump -j export on the same files, run in turn (the order rotates each
round) so that a busy moment of the machine hits every tool alike; medians of
several rounds, the ratio of ours to each peer, and peak memory. The floor is
cat of our own saved listing: the same output bytes, no work.

Many files: list-exports FILE... over every DLL of Wine's i386 and x86_64
directories in one process, against objdump -p and our own lister run once
per file.

Pane fill: pane_fill.exe under Wine times, inside one process, the real
dialog's pane being filled by the pane sink as built, by one EM_REPLACESEL per
line, and by one WM_SETTEXT of the final text; the 32-bit build in the
32-bit prefix, and the 64-bit build, when given, in a 64-bit prefix.

What users run, against the targets (bench/user_runs.py): --diff, .def,
CSV against JSON with the syscalls a file, many files against a reading and
a mapping floor, callgrind's totals; in pinned rounds of shuffled order.

Prints the tables and writes them to the report file; with --only PART,
runs that part alone and puts its section into the existing report.
"""

import argparse
import collections
import datetime
import glob
import hashlib
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_inputs  # noqa: E402
from benchlib import fmt_ms, fmt_size, log, mark, measure, table, tool_exists, windows_path  # noqa: E402
import benchlib  # noqa: E402
import user_runs  # noqa: E402

SIZES = (1000, 8000, 65535)
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CORPUS_SCRIPT = os.path.join(SOURCE, "scripts", "corpus.py")
MIB = 1024 * 1024

REAL_DLL_PLACES = [
    ("Wine i386", ["/usr/lib/i386-linux-gnu/wine/i386-windows/*.dll"]),
    ("Wine x86_64", ["/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.dll"]),
    ("mingw", ["/usr/lib/gcc/*mingw*/*/*.dll", "/usr/lib/gcc/*mingw*/*/*/*.dll",
               "/usr/*mingw32*/lib/*.dll", "/usr/*mingw32*/bin/*.dll"]),
]


MANY_FILE_PLACES = [
    ("Wine i386", "/usr/lib/i386-linux-gnu/wine/i386-windows/*.dll"),
    ("Wine x86_64", "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.dll"),
]
MANY_FILES_TITLE = "## Many files in one process"


def real_dlls(list_exports):
    """The largest DLL of each place, and the one with the most rows of all."""
    picked = []
    most_rows = None
    for label, patterns in REAL_DLL_PLACES:
        files = sorted({os.path.realpath(f) for p in patterns for f in glob.glob(p)
                        if os.path.isfile(f)})
        if not files:
            continue
        largest = max(files, key=lambda f: (os.path.getsize(f), f))
        picked.append((label + ", largest file", largest))
        for f in files:
            rows = count_rows(list_exports, f)
            if most_rows is None or rows > most_rows[0]:
                most_rows = (rows, f)
    if most_rows and most_rows[1] not in [f for _, f in picked]:
        picked.append(("most rows found", most_rows[1]))
    return picked


def count_rows(list_exports, path):
    out = subprocess.run([list_exports, path], stdout=subprocess.PIPE, check=False).stdout
    lines = out.split(b"\r\n")
    return max(0, len(lines) - 14) if len(lines) > 13 else 0


def headless(args, files):
    results = []
    listing_dir = os.path.join(args.work, "listings")
    os.makedirs(listing_dir, exist_ok=True)
    for label, path in files:
        saved = os.path.join(listing_dir, os.path.basename(path) + ".txt")
        with open(saved, "wb") as f:
            subprocess.run([args.list_exports, path], stdout=f, check=True)
        tools = [
            ("ours", [args.list_exports, path]),
            ("cat floor", ["cat", saved]),
            ("objdump -p", ["objdump", "-p", path]),
            ("llvm-readobj", ["llvm-readobj", "--coff-exports", path]),
            ("winedump", ["winedump", "-j", "export", path]),
        ]
        tools = [t for t in tools if t[0] in ("ours", "cat floor") or tool_exists(t[1][0])]
        for _, command in tools:  # warm the page cache and the binaries
            measure(args.runner, command)
        samples = {name: [] for name, _ in tools}
        rss = {name: 0 for name, _ in tools}
        runs = args.runs
        for r in range(runs):
            for k in range(len(tools)):
                name, command = tools[(r + k) % len(tools)]
                ms, kib = measure(args.runner, command)
                samples[name].append(ms)
                rss[name] = max(rss[name], kib)
        row = {
            "label": label, "path": path, "size": os.path.getsize(path),
            "rows": count_rows(args.list_exports, path),
            "output": os.path.getsize(saved), "runs": runs,
            "median": {n: statistics.median(s) for n, s in samples.items()},
            "rss": rss,
        }
        log("  %-28s %s" % (os.path.basename(path), "  ".join(
            "%s %.2f ms" % (n, m) for n, m in row["median"].items())))
        results.append(row)
    return results


def many_files(args):
    """Per place: ours with every file in one process, ours once per file,
    objdump -p once per file; medians of rounds taken in turn. A DLL without
    exports makes ours exit 1, which is not an error here."""
    results = []
    for label, pattern in MANY_FILE_PLACES:
        files = sorted(f for f in glob.glob(pattern) if os.path.isfile(f))
        if not files:
            continue
        listed = subprocess.run([args.list_exports] + files, stdout=subprocess.PIPE, check=False).stdout
        ways = [
            ("ours, one process", lambda: measure(args.runner, [args.list_exports] + files, (0, 1))[0]),
            ("ours, a process per file",
             lambda: sum(measure(args.runner, [args.list_exports, f], (0, 1))[0] for f in files)),
            ("objdump -p, a process per file",
             lambda: sum(measure(args.runner, ["objdump", "-p", f], (0, 1))[0] for f in files)),
            ("objdump -p, one process", lambda: measure(args.runner, ["objdump", "-p"] + files, (0, 1))[0]),
        ]
        folder = os.path.dirname(pattern)
        ways += [
            ("ours --format=json, one process",
             lambda: measure(args.runner, [args.list_exports, "--format=json"] + files, (0, 1))[0]),
            ("ours --format=json --resolve, one process",
             lambda: measure(args.runner, [args.list_exports, "--format=json", "--resolve", "--search=" + folder] +
                             files, (0, 1))[0]),
        ]
        resolved = subprocess.run([args.list_exports, "--format=json", "--resolve", "--search=" + folder] + files,
                                  stdout=subprocess.PIPE, check=False).stdout
        forwarders = resolved.count(b'"resolved":')
        if tool_exists("llvm-readobj"):
            # llvm-readobj stops at the first file it cannot parse (Wine's
            # msnet32.dll): it and ours are timed on the files it reads.
            readable = [f for f in files if subprocess.run(
                ["llvm-readobj", "--coff-exports", f], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, check=False).returncode == 0]
            ways += [
                ("llvm-readobj, one process",
                 lambda: measure(args.runner, ["llvm-readobj", "--coff-exports"] + readable)[0]),
                ("ours, one process, llvm-readobj's files",
                 lambda: measure(args.runner, [args.list_exports] + readable, (0, 1))[0]),
            ]
        ways = [w for w in ways if not w[0].startswith(("objdump", "llvm")) or
                tool_exists(w[0].split(",")[0].split()[0])]
        for _, run in ways:  # warm the page cache and the binaries
            run()
        samples = {name: [] for name, _ in ways}
        for r in range(args.many_runs):
            for k in range(len(ways)):
                name, run = ways[(r + k) % len(ways)]
                samples[name].append(run())
        row = {"label": label, "pattern": pattern, "files": len(files),
               "readable": len(readable) if tool_exists("llvm-readobj") else None,
               "size": sum(os.path.getsize(f) for f in files),
               "listed": listed.count(b"======[ IMAGE_EXPORT_DIRECTORY ]======"),
               "output": len(listed), "runs": args.many_runs, "forwarders": forwarders,
               "median": {n: statistics.median(v) for n, v in samples.items()}}
        log("  %-12s %d files  %s" % (label, len(files), "  ".join(
            "%s %s" % (n, fmt_ms(m)) for n, m in row["median"].items())))
        results.append(row)
    return results


def many_files_section(args, many):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = [MANY_FILES_TITLE, "",
           "`list-exports FILE...` given every DLL of a Wine directory at once, against `objdump -p` "
           "run once per file, against `objdump -p` and `llvm-readobj --coff-exports` given the same "
           "files in one process each, and against our own lister run once per file (which shows what "
           "the one process saves). Each figure is the wall time of all the files, a median of %d rounds "
           "taken in turn, measured on %s; output to /dev/null. Listed: files with an export "
           "directory (the others print \"No export information in this file\")."
           % (args.many_runs, now), ""]
    has_objdump = any("objdump -p, a process per file" in r["median"] for r in many)
    header = ["Files", "Count", "Size", "Listed", "Output", "Ours, one process", "Per file",
              "Ours, a process per file"]
    if has_objdump:
        header += ["objdump -p, a process per file", "Ours / objdump"]
    rows = []
    for r in many:
        m = r["median"]
        ours = m["ours, one process"]
        row = ["`%s` (%s)" % (r["pattern"], r["label"]), r["files"], fmt_size(r["size"]), r["listed"],
               fmt_size(r["output"]), fmt_ms(ours), "%.1f µs" % (ours * 1000 / r["files"]),
               fmt_ms(m["ours, a process per file"])]
        if has_objdump:
            row += [fmt_ms(m["objdump -p, a process per file"]),
                    "%.4f" % (ours / m["objdump -p, a process per file"])]
        rows.append(row)
    out += table(header, rows) + [""]
    one = [p for p in ("llvm-readobj, one process", "objdump -p, one process") if any(p in r["median"] for r in many)]
    if one:
        out += ["Given the same files in one process each. `llvm-readobj` stops at the first file it "
                "cannot parse, so it and ours (second column) get only the files it reads alone; "
                "`objdump -p` gets all of them, as ours in the first column.", ""]
        header = ["Files", "Ours, one process", "Ours, llvm-readobj's files (count)"] + one + \
                 ["Ours / " + p.split(",")[0] for p in one]
        rows = []
        for r in many:
            m = r["median"]
            ours = m["ours, one process"]
            ours_llvm = m.get("ours, one process, llvm-readobj's files")
            mine = {"llvm-readobj, one process": ours_llvm, "objdump -p, one process": ours}
            rows.append(["%s" % r["label"], fmt_ms(ours),
                         "%s (%s)" % (fmt_ms(ours_llvm), r["readable"]) if ours_llvm else ""] +
                        [fmt_ms(m[p]) for p in one] + ["%.3f" % (mine[p] / m[p]) for p in one])
        out += table(header, rows) + [""]
    if all("ours --format=json --resolve, one process" in r["median"] for r in many):
        out += ["What `--resolve` costs: the same files as `--format=json`, and as `--format=json --resolve "
                "--search=FOLDER`, which follows every forwarder through the DLLs it names (each read once a "
                "run).", ""]
        rows = []
        for r in many:
            m = r["median"]
            plain, resolve = m["ours --format=json, one process"], m["ours --format=json --resolve, one process"]
            rows.append([r["label"], r["forwarders"], fmt_ms(plain), fmt_ms(resolve), "%.2f" % (resolve / plain)])
        out += table(["Files", "Forwarders", "--format=json", "--format=json --resolve", "Ratio"], rows) + [""]
    return out


DECORATE_TITLE = "## Decorations for 32-bit import libraries"
WINE_I386 = "/usr/lib/i386-linux-gnu/wine/i386-windows"


def decorate(args):
    """--format=def with and without --decorate, a process per file, over
    every file of Wine's i386 folder; gendef beside them where it is there."""
    files = sorted(f for f in glob.glob(os.path.join(WINE_I386, "*")) if os.path.isfile(f))
    ways = [("--format=def", [args.list_exports, "--format=def"]),
            ("--format=def --decorate", [args.list_exports, "--format=def", "--decorate"])]
    if tool_exists("gendef"):
        ways.append(("gendef -", ["gendef", "-"]))

    def run(command):
        total, peak = 0.0, 0
        for f in files:
            ms, rss = measure(args.runner, command + [f], (0, 1), quiet=True)
            total += ms
            peak = max(peak, rss)
        return total, peak

    for _, command in ways:  # warm the page cache and the binaries
        run(command)
    samples = {name: [] for name, _ in ways}
    peaks = {name: 0 for name, _ in ways}
    for r in range(args.many_runs):
        for k in range(len(ways)):
            name, command = ways[(r + k) % len(ways)]
            ms, peak = run(command)
            samples[name].append(ms)
            peaks[name] = max(peaks[name], peak)
    decided = undecided = 0
    for f in files:
        out = subprocess.run([args.list_exports, "--format=def", "--decorate", f], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=False).stdout
        lines = out.split(b"\n")
        undecided += sum(1 for line in lines if line.startswith(b"; cannot decide:"))
        decided += sum(1 for line in lines if line.startswith(b"  ") and not line.endswith(b" DATA"))
    decided -= undecided
    result = {"files": len(files), "size": sum(os.path.getsize(f) for f in files), "runs": args.many_runs,
              "median": {n: statistics.median(v) for n, v in samples.items()}, "peak": peaks,
              "decided": decided, "undecided": undecided}
    log("  " + "  ".join("%s %s" % (n, fmt_ms(m)) for n, m in result["median"].items()))
    return result


def decorate_section(result):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = [DECORATE_TITLE, "",
           "`list-exports --format=def` with and without `--decorate`, and `gendef -` (mingw-w64-tools), "
           "run once per file over every file of Wine's i386 folder (%d files, %s): the wall time of all "
           "the files, a median of %d rounds taken in turn, and the largest peak memory of one file, "
           "measured on %s; output to a pipe that is thrown away. `--decorate` reads the code of every "
           "function and of the DLLs that forwarders and import thunks name (each such DLL is read once a "
           "process)." % (result["files"], fmt_size(result["size"]), result["runs"], now), ""]
    plain = result["median"]["--format=def"]
    rows = []
    for name, ms in result["median"].items():
        rows.append(["`%s`" % name, fmt_ms(ms), "%.2f ms" % (ms / result["files"]), "%.2f" % (ms / plain),
                     fmt_size(result["peak"][name] * 1024)])
    out += table(["Way", "All files", "Per file", "/ --format=def", "Peak memory"], rows) + [""]
    out.append("Entries of those .def files (DATA aside): %s decorated or cdecl, %s with a \"cannot decide\" "
               "comment." % ("{:,}".format(result["decided"]), "{:,}".format(result["undecided"])))
    return out + [""]


STRUCTURED_TITLE = "## Structured output"

# How to run the benchmark: kept here, not in the report by hand, so that every
# run (and every --only run, which splices it in) writes it again.
RUNNING_SECTION = """## Running the benchmark

`bash scripts/bench.sh` (after `bash scripts/test.sh` has set the machine up)
builds what it needs in build/host, build/win32 and build/win64, links test DLLs with 1,000,
8,000 and 65,535 named exports (cached in build/bench), and times the headless
listing against `objdump -p`, `llvm-readobj --coff-exports`, `winedump -j
export` and a `cat` floor, run in turn on the same files, with peak memory. It
also times `list-exports FILE...` given every DLL of Wine's i386 and x86_64
folders in one process, against `objdump -p` and our own lister run once per
file and against `objdump -p` and `llvm-readobj --coff-exports` given the
same files in one process, and `--format=json` and `--format=csv` on the
65,535-name DLL against the text and `readpe -e -f json` (Debian's pev),
with peak memory. It times the corpus recipe of docs/CORPUS.md on 100,000
links to the corpus tests' files: one process, one machine (xargs, GNU
parallel) and a Dask cluster on the loopback, in files per second per core,
and how many records DuckDB refused or blanked. It times `--format=def
--decorate` against `--format=def` and `gendef`, a process per file over
Wine's i386 folder. It then times the pane fill under Wine on a private display, for the
32-bit build in a 32-bit prefix and the 64-bit build in a 64-bit prefix: the
sink as built,
one `EM_REPLACESEL` per line, and one `WM_SETTEXT` of the final text. It prints
the tables and writes them to this file, docs/PERFORMANCE.md. It
needs no network and takes about 8 minutes; run it on an otherwise idle
machine (CI does not run it). Options: `--runs N` (headless rounds, default 9),
`--pane-runs N` (default 5), `--naive-budget SECONDS` (default 20),
`--many-runs N` (rounds over the Wine folders, default 3), `--corpus-files N`
(default 100,000), `--corpus-runs N` (default 3); `BENCH_PANE=0` runs the
headless part only, and `--only many-files` (the Wine folders), `--only
structured` (the JSON and CSV), `--only corpus` or `--only hash` (the
SHA-256 of `--sha256` against `sha256sum` on a 512 MiB file) runs that part
alone and puts its section into the existing report.

The sections that time what users run against their targets (`--diff`,
.def, CSV against JSON, many files against the floors, callgrind) take
their rounds pinned to one CPU (the last this process may use; `BENCH_CPU=N`
picks another) with the commands of a table in a new random order each
round, and give medians with min-max and the load average at the start and
end. `--only diff` links two pairs of 65,535-name tables (cached: the new
one with a hundredth of the names removed, added and turned into
forwarders; ordinals in the names' order, and shuffled) and times `--diff`
of PE against PE, of the old one's JSON record and .def against PE, `diff
<(objdump -p A) <(objdump -p B)` and `diff` of our two listings. `--only
def` times `--format=def` against the text. `--only csv` times CSV against
JSON and the text on the 65,535-name DLL and over every PE file of Wine's
two folders in one process, and counts syscalls a file with `strace -c -f`.
`--only floors` (and `--only many-files`) times one process over those
1,448 files against bench/floor.c's reading floor (open, pread the headers
and the export directory, close) and mapping floor (map, touch, unmap), and
the Windows twins' list-exports.exe under Wine on the same files
(`BENCH_WINE=0` leaves them out). `--only callgrind` counts the
instructions of text, JSON, CSV and .def on 65,535 names.
`--before-list-exports FILE` (and `--before-twin-32`, `--before-twin-64`)
times an older build beside ours in each of them (`--before-name` says
under each table what that build is). `--runs N` sets their
rounds (`--twin-runs N`, default 5, the twins'). Together they take about
a minute once their inputs are linked (some two minutes, the first time).
The baselines' figures come from bench/baseline_memory.py alone (above), not
from bench.sh.
""".split("\n")


def structured(args, path):
    """--format=json against the text of the same file and readpe -e -f json,
    to /dev/null (where records stream out in pieces) and, for ours, into a
    file (where each record is held until it is whole and written at once)."""
    into = os.path.join(args.work, "structured-output")
    tools = [("ours, text", [args.list_exports, path]),
             ("ours, --format=json", [args.list_exports, "--format=json", path]),
             ("ours, --format=csv", [args.list_exports, "--format=csv", path]),
             ("readpe -e -f json", ["readpe", "-e", "-f", "json", path]),
             ("ours, text, into a file", [args.list_exports, "--output=" + into, path]),
             ("ours, --format=json, into a file", [args.list_exports, "--format=json", "--output=" + into, path])]
    tools = [t for t in tools if t[0].startswith("ours") or tool_exists(t[1][0])]
    for _, command in tools:
        measure(args.runner, command)
    samples = {name: [] for name, _ in tools}
    rss = {name: 0 for name, _ in tools}
    for r in range(args.runs):
        for k in range(len(tools)):
            name, command = tools[(r + k) % len(tools)]
            ms, kib = measure(args.runner, command)
            samples[name].append(ms)
            rss[name] = max(rss[name], kib)
    sizes = {}
    for name, command in tools:
        sizes[name] = len(subprocess.run(command, stdout=subprocess.PIPE, check=False).stdout)
        if "--output=" + into in command:
            sizes[name] = os.path.getsize(into)
    os.remove(into)
    result = {"path": path, "median": {n: statistics.median(v) for n, v in samples.items()},
              "rss": rss, "output": sizes, "runs": args.runs}
    log("  %s  %s" % (os.path.basename(path), "  ".join(
        "%s %s" % (n, fmt_ms(m)) for n, m in result["median"].items())))
    return result


def structured_targets(result):
    """The streaming writer's targets, measured side by side in the run."""
    m, rss = result["median"], result["rss"]
    json_ms, text_ms = m["ours, --format=json"], m["ours, text"]
    out = ["- JSON, 65,535 names, at most 2.5x our text: %s / %s = %.2f, %s."
           % (fmt_ms(json_ms), fmt_ms(text_ms), json_ms / text_ms, mark(json_ms <= 2.5 * text_ms))]
    if "readpe -e -f json" in m:
        readpe = m["readpe -e -f json"]
        out.append("- JSON, 65,535 names, at most 0.15x `readpe -e -f json`: %s / %s = %.3f, %s."
                   % (fmt_ms(json_ms), fmt_ms(readpe), json_ms / readpe, mark(json_ms <= 0.15 * readpe)))
    more = (rss["ours, --format=json"] - rss["ours, text"]) * 1024
    out.append("- JSON's peak memory within 2 MiB of the text's (to /dev/null): %s against %s, %+.1f MiB, %s."
               % (fmt_size(rss["ours, --format=json"] * 1024), fmt_size(rss["ours, text"] * 1024), more / MIB,
                  mark(more <= 2 * MIB)))
    if "ours, --format=json, into a file" in rss:
        held = (rss["ours, --format=json, into a file"] - rss["ours, text, into a file"]) * 1024
        out.append("- Into a file, where each record is held until it is whole (one write), JSON's peak "
                   "memory is %s against the text's %s, %+.1f MiB (no target; the file case trades it for "
                   "whole records)." % (fmt_size(rss["ours, --format=json, into a file"] * 1024),
                                        fmt_size(rss["ours, text, into a file"] * 1024), held / MIB))
    return out


def structured_section(result):
    m = result["median"]
    json_ms = m["ours, --format=json"]
    out = [STRUCTURED_TITLE, "",
           "The whole export table of `%s` (65,535 names) for programs: `list-exports --format=json` "
           "and `--format=csv` against our text listing of the same file and against `readpe -e -f json` "
           "(Debian's pev). Medians of %d runs taken in turn, whole process, output to /dev/null, "
           "and for ours also into a file with `--output` (each record then reaches the file in one "
           "write). Peak memory is the process's maximum resident set."
           % (os.path.basename(result["path"]), result["runs"]), ""]
    header = ["Way", "Median", "Output", "Peak memory", "--format=json / this"]
    rows = [[n, fmt_ms(v), fmt_size(result["output"][n]), fmt_size(result["rss"][n] * 1024),
             "%.3f" % (json_ms / v)] for n, v in m.items()]
    return out + table(header, rows) + [""] + structured_targets(result) + [""]


HASH_TITLE = "## SHA-256 of --sha256"
HASH_MIB = 512


def hash_input(args):
    """A real DLL followed by pseudo-random bytes up to HASH_MIB MiB: a PE
    file whose table is small, so the hash is most of the work. Cached."""
    path = os.path.join(args.work, "inputs", "hashed-%dmib.dll" % HASH_MIB)
    if os.path.exists(path) and os.path.getsize(path) == HASH_MIB * MIB:
        return path
    os.makedirs(os.path.dirname(path), exist_ok=True)
    dll = min((f for _, patterns in REAL_DLL_PLACES for p in patterns for f in glob.glob(p) if os.path.isfile(f)),
              key=lambda f: (-os.path.getsize(f), f))
    with open(dll, "rb") as f:
        head = f.read()
    block = random.Random(1).randbytes(MIB)
    with open(path + ".part", "wb") as f:
        f.write(head)
        left = HASH_MIB * MIB - len(head)
        while left > 0:
            f.write(block[:left])
            left -= min(left, len(block))
    os.replace(path + ".part", path)
    return path


def hashing(args):
    """--format=json with and without --sha256 and sha256sum over one large
    file (read from the page cache: each is run once before it is timed)."""
    path = hash_input(args)
    tools = [("list-exports --format=json", [args.list_exports, "--format=json", path]),
             ("list-exports --format=json --sha256", [args.list_exports, "--format=json", "--sha256", path]),
             ("sha256sum", ["sha256sum", path])]
    for _, command in tools:
        measure(args.runner, command)
    samples = {name: [] for name, _ in tools}
    for r in range(args.runs):
        for k in range(len(tools)):
            name, command = tools[(r + k) % len(tools)]
            samples[name].append(measure(args.runner, command)[0])
    ours = subprocess.run(tools[1][1], stdout=subprocess.PIPE, check=True).stdout
    theirs = subprocess.run(tools[2][1], stdout=subprocess.PIPE, check=True).stdout.split()[0]
    result = {"path": path, "size": os.path.getsize(path), "runs": args.runs,
              "median": {n: statistics.median(v) for n, v in samples.items()},
              "same": json.loads(ours)["sha256"].encode() == theirs}
    log("  %s" % "  ".join("%s %s" % (n, fmt_ms(m)) for n, m in result["median"].items()))
    return result


def hash_section(result):
    m = result["median"]
    mib = result["size"] / MIB
    plain, hashed = m["list-exports --format=json"], m["list-exports --format=json --sha256"]
    out = [HASH_TITLE, "",
           "`--format=json --sha256` against `--format=json` and `sha256sum` (coreutils) on one file of "
           "%d MiB (a real DLL and pseudo-random bytes after it), read from the page cache. Medians of %d "
           "runs taken in turn, whole process. The digests are the same: %s." % (mib, result["runs"],
                                                                                 "yes" if result["same"] else "NO"), ""]
    rows = [[n, fmt_ms(v), "%.0f MiB/s" % (mib / (v / 1000)) if n != "list-exports --format=json" else "(reads the headers and the table only)"]
            for n, v in m.items()]
    out += table(["Way", "Median", "File bytes per second"], rows) + [""]
    out.append("- Our SHA-256 alone (the time --sha256 adds): %.0f MiB/s; sha256sum: %.0f MiB/s (ours takes %.2fx its time). "
               "Ours is plain portable C++ (no processor's SHA instructions), so the Windows programs import "
               "only system DLLs." % (mib / ((hashed - plain) / 1000), mib / (m["sha256sum"] / 1000),
                                      (hashed - plain) / m["sha256sum"]))
    return out + [""]


CORPUS_TITLE = "## A corpus"
# The corpus tests' own files, the docs' SQL and the local cluster come from
# the corpus tests' modules; they leave no bytecode in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "tests", "corpus"))


def corpus_inputs(args):
    """The corpus tests' own files (made afresh), every file of Wine's
    folders, and args.corpus_files links to them over and over, a thousand
    to a folder, each named after its file (names that are not UTF-8
    included). The links are kept while their count and targets stay."""
    import make_corpus
    root = os.path.abspath(os.path.join(args.work, "corpus"))
    base = os.path.join(root, "base")
    shutil.rmtree(base, ignore_errors=True)
    make_corpus.make(args.write_image, base)
    found = subprocess.run([sys.executable, CORPUS_SCRIPT, "paths"] + make_corpus.wine_folders() + [base],
                           stdout=subprocess.PIPE, check=True).stdout
    targets = [p for p in found.split(b"\0") if p]
    links = os.path.join(root, "links")
    stamp = os.path.join(root, "links.stamp")
    want = hashlib.sha1(b"%d\0" % args.corpus_files + found).hexdigest()
    if not os.path.exists(stamp) or open(stamp).read() != want:
        shutil.rmtree(links, ignore_errors=True)
        for i in range(args.corpus_files):
            folder = os.path.join(os.fsencode(links), b"%03d" % (i // 1000))
            if i % 1000 == 0:
                os.makedirs(folder)
            target = targets[i % len(targets)]
            os.symlink(target, os.path.join(folder, b"%06d-" % i + os.path.basename(target)))
        with open(stamp, "w") as f:
            f.write(want)
    listed = subprocess.run([sys.executable, CORPUS_SCRIPT, "paths", links], stdout=subprocess.PIPE,
                            check=True).stdout
    paths_file = os.path.join(root, "paths.nul")
    with open(paths_file, "wb") as f:
        f.write(listed)
    return paths_file, len(targets), listed.count(b"\0")


def corpus(args):
    """Files per second per core: one list-exports process given every path
    (@LIST), the one-machine recipe with xargs and with GNU parallel, and the
    cluster recipe on a Dask scheduler and workers on the loopback, one
    worker per CPU; rounds taken in turn. Then DuckDB loads the records of
    one machine's run: how many it refused or blanked."""
    from dask_cluster import Cluster, dask_python
    paths_file, targets, files = corpus_inputs(args)
    cores = args.corpus_cpus or len(os.sched_getaffinity(0)) or 1
    load = os.getloadavg()[0]
    out = os.path.join(args.work, "corpus", "out")
    with open(paths_file, "rb") as f:
        given = f.read()
    cluster_folder = os.path.join(args.work, "corpus", "cluster")
    shutil.rmtree(cluster_folder, ignore_errors=True)
    os.makedirs(cluster_folder)
    cluster = Cluster(cluster_folder, cores)
    python = dask_python()

    def fresh(name):
        path = os.path.join(out, name)
        shutil.rmtree(path, ignore_errors=True)
        if os.path.exists(path):
            os.remove(path)
        return path

    def timed(command, stdin=None):
        started = time.monotonic()
        done = subprocess.run(command, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
        if done.returncode not in (0, 1):
            raise RuntimeError("%s exited with %d: %s" % (command[:3], done.returncode, done.stderr[-500:]))
        return (time.monotonic() - started) * 1000

    ways = [
        ("one process (`@LIST`)", 1, lambda: measure(args.runner, [args.list_exports, "--format=json",
                                                                   "--output=" + fresh("one.jsonl"),
                                                                   "@" + paths_file], (0, 1), True)[0]),
        ("one machine, xargs", cores, lambda: timed([sys.executable, CORPUS_SCRIPT, "machine", "--engine", "xargs",
                                                      "--jobs", str(cores), args.list_exports,
                                                      fresh("xargs.jsonl")], given)),
        ("one machine, GNU parallel", cores, lambda: timed([sys.executable, CORPUS_SCRIPT, "machine", "--engine",
                                                             "parallel", "--jobs", str(cores), args.list_exports,
                                                             fresh("parallel.jsonl")], given)),
        ("Dask cluster on the loopback", cores, lambda: timed([python, CORPUS_SCRIPT, "cluster", "--scheduler-file",
                                                                cluster.scheduler_file, "--workers", str(cores),
                                                                args.list_exports, fresh("parts")], given)),
    ]
    os.makedirs(out, exist_ok=True)
    samples = {name: [] for name, _, _ in ways}
    try:
        for _, _, run in ways:  # warm the page cache, the interpreters and the workers
            run()
        for r in range(args.corpus_runs):
            for k in range(len(ways)):
                name, _, run = ways[(r + k) % len(ways)]
                samples[name].append(run())
    finally:
        cluster.stop()
    results = {"files": files, "targets": targets, "cores": cores, "runs": args.corpus_runs, "load": load,
               "ways": [(name, n, statistics.median(samples[name])) for name, n, _ in ways]}
    results["same"] = corpus_same_records(out)
    results["output"] = os.path.getsize(os.path.join(out, "xargs.jsonl"))
    results["duckdb"] = corpus_duckdb(args, os.path.join(out, "xargs.jsonl"))
    log("  %s" % "  ".join("%s %s" % (n, fmt_ms(m)) for n, _, m in results["ways"]))
    return results


def corpus_same_records(out):
    """Whether every way wrote the one process's records (as a multiset of lines)."""
    def digest(paths):
        lines = collections.Counter()
        for path in paths:
            with open(path, "rb") as f:
                for line in f:
                    lines[hashlib.sha1(line).digest()] += 1
        return lines
    one = digest([os.path.join(out, "one.jsonl")])
    return all(digest(p) == one for p in ([os.path.join(out, "xargs.jsonl")], [os.path.join(out, "parallel.jsonl")],
                                          sorted(glob.glob(os.path.join(out, "parts", "*.jsonl")))))


def corpus_duckdb(args, records_file):
    """DuckDB's load of the records through the documented view: records
    read, refused (the load stops) and blanked (no path or no result)."""
    import corpus_test
    subprocess.run(["bash", os.path.join(SOURCE, "scripts", "duckdb", "install.sh")], check=True)
    with open(records_file, "rb") as f:
        lines = sum(1 for _ in f)
    load = corpus_test.docs_queries()["load"].replace("'exports.jsonl'", "'%s'" % os.path.abspath(records_file))
    started = time.monotonic()
    done = subprocess.run(["node", os.path.join(SOURCE, "scripts", "duckdb", "sql.mjs"), "--jsonl", "-c", load,
                           "-c", "SELECT count(*), count(path), count(result), sum(len(exports)) FROM records"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    took = time.monotonic() - started
    if done.returncode != 0:
        return {"lines": lines, "refused": done.stderr.decode("utf-8", "replace").strip()[-300:]}
    count, with_path, whole, exports = (int(x) for x in json.loads(done.stdout.splitlines()[-1])["rows"][0])
    return {"lines": lines, "read": count, "blanked": count - min(with_path, whole), "exports": exports,
            "seconds": took, "refused": None}


def corpus_section(result):
    out = [CORPUS_TITLE, "",
           "The corpus recipe of docs/CORPUS.md on %s files: links, over and over, to the %s files of the "
           "corpus tests (every file of Wine's folders, the damaged and hostile images, names and paths "
           "that are not UTF-8). Wall time of the whole run, a median of %d rounds taken in turn, records "
           "written to a file; one list-exports process given every path, the one-machine recipe with %d "
           "batches at once, and the cluster recipe with a Dask scheduler and %d workers of one thread on "
           "this machine's loopback (started before the rounds). Per core: files per second divided by "
           "the CPUs the way used. The machine's load average was %.1f when the part began (a busy "
           "machine lowers the per-core figures of the ways that use every CPU)."
           % ("{:,}".format(result["files"]), "{:,}".format(result["targets"]), result["runs"], result["cores"],
              result["cores"], result["load"]), ""]
    rows = []
    for name, cores, ms in result["ways"]:
        rate = result["files"] / (ms / 1000)
        rows.append([name, cores, fmt_ms(ms), "{:,.0f}".format(rate), "{:,.0f}".format(rate / cores)])
    out += table(["Way", "CPUs", "Median", "Files per second", "Per core"], rows) + [""]
    d = result["duckdb"]
    if d["refused"]:
        out.append("DuckDB refused the records (%s lines): %s" % ("{:,}".format(d["lines"]), d["refused"]))
    else:
        out.append("DuckDB (`read_json` through the documented view) read %s records of %s lines (%s of JSON, "
                   "%s exports) in %.1f s: %d refused, %d blanked."
                   % ("{:,}".format(d["read"]), "{:,}".format(d["lines"]), fmt_size(result["output"]),
                      "{:,}".format(d["exports"]), d["seconds"], d["lines"] - d["read"], d["blanked"]))
    out.append("Every way wrote the one process's records: %s." % ("yes" if result["same"] else "**no**"))
    return out + [""]


def splice_section(report_text, section):
    """The report with `section` in place of its section of the same title,
    or before the targets when it has none."""
    lines = report_text.split("\n")
    title = section[0]
    if title in lines:
        start = lines.index(title)
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    else:
        start = end = lines.index("## Targets") if "## Targets" in lines else len(lines)
    return "\n".join(lines[:start] + section + lines[end:])


def pane_fill(args, generated, exe, name, env=None):
    result_file = os.path.join(args.work, "pane_fill-%s.txt" % name)
    if os.path.exists(result_file):
        os.remove(result_file)
    command = args.wine + [exe, windows_path(result_file), str(args.pane_runs),
                           str(args.naive_budget)] + [windows_path(p) for _, p in generated]
    log("  " + " ".join(command))
    started = time.monotonic()
    proc = subprocess.run(command, stdout=subprocess.DEVNULL, check=False,
                          env=dict(os.environ, **env) if env else None)
    log("  pane_fill.exe took %.0f s" % (time.monotonic() - started))
    lines = []
    if os.path.exists(result_file):
        with open(result_file, encoding="ascii", errors="replace") as f:
            lines = [l.split() for l in f.read().splitlines() if l.strip()]
    if proc.returncode != 0:
        raise RuntimeError("pane_fill.exe failed with exit code %d: %s" %
                           (proc.returncode, " ".join(" ".join(l) for l in lines if l[0] == "error")))
    info = {}
    samples = {}
    checks = {}
    for l in lines:
        if l[0] == "info":
            info[l[1]] = " ".join(l[2:])
        elif l[0] == "time":  # time ROWS VARIANT MS COMPLETE(1/0) ROWS_DONE
            key = (int(l[1]), l[2])
            samples.setdefault(key, []).append((float(l[3]), l[4] == "1", int(l[5])))
        elif l[0] == "check":  # check ROWS VARIANT same-text(1/0) same-selection(1/0) BYTES
            checks.setdefault((int(l[1]), l[2]), []).append((l[3] == "1", l[4] == "1", int(l[5])))
    return info, samples, checks


# ---------------------------------------------------------------- the report

def pane_table(args, result):
    """The pane fill table of one build."""
    _, samples, checks = result
    header = ["Rows", "Text", "Sink as built", "Naive", "Floor (WM_SETTEXT)", "Sink / floor",
              "Target (<= 1.15)", "Naive / floor", "Sink per row", "Sink marginal",
              "Floor per row", "Floor marginal", "Same text"]
    rows = []
    prev = None
    for n in SIZES:
        if (n, "sink") not in samples:
            continue
        sink = statistics.median(s[0] for s in samples[(n, "sink")])
        floor = statistics.median(s[0] for s in samples[(n, "settext")])
        naive_s = samples.get((n, "naive"), [])
        complete = [s[0] for s in naive_s if s[1]]
        if complete and len(complete) == len(naive_s):
            naive = statistics.median(complete)
            naive_text, naive_ratio = fmt_ms(naive), "%.2f" % (naive / floor)
        elif naive_s:
            done = max(s[2] for s in naive_s)
            naive_text = "> %d s (stopped at row %d)" % (args.naive_budget, done)
            naive_ratio = "> %.0f" % (args.naive_budget * 1000 / floor)
        else:
            naive_text, naive_ratio = "not run", ""
        ran = [c for (size, _), cs in checks.items() if size == n for c in cs]
        same = bool(ran) and all(c[0] for c in ran)
        sel = all(c[1] for c in ran)
        text_bytes = max((c[2] for c in checks.get((n, "sink"), [])), default=0)
        marg = lambda now, before: ("%.1f µs" % ((now - before) * 1000 / (n - prev[0]))
                                    if prev else "")
        rows.append([n, fmt_size(text_bytes), fmt_ms(sink), naive_text, fmt_ms(floor),
                     "%.3f" % (sink / floor), mark(sink / floor <= 1.15), naive_ratio,
                     "%.1f µs" % (sink * 1000 / n), marg(sink, prev[1] if prev else 0),
                     "%.1f µs" % (floor * 1000 / n), marg(floor, prev[2] if prev else 0),
                     ("yes" if same else "**no**") + ("" if sel else ", caret differs")])
        prev = (n, sink, floor)
    return table(header, rows)


def report(args, files, head, many, pane):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    peers = [p for p in ("objdump -p", "llvm-readobj", "winedump") if p in head[0]["median"]]
    out = ["# Performance", "",
           "Generated by `scripts/bench.sh` on %s; do not edit by hand." % now, "",
           "Machine: %d cores (%s), %s. Each figure is a median of %d runs taken in turn with "
           "the other tools of its row, whole process, output to /dev/null."
           % (os.cpu_count() or 0, cpu, platform.platform(terse=True), args.runs), ""]

    out += ["## Headless listing", "",
            "`list-exports` (ours) against the peer tools on the same file. The floor is `cat` of "
            "our own saved listing: the same bytes written, nothing computed. Ratio = ours / other; "
            "below 1 means we are faster.", ""]
    header = ["File", "Size", "Rows", "Ours", "Floor (cat)"] + peers + \
             ["Ours / floor"] + ["Ours / " + p.split()[0] for p in peers]
    rows = []
    for r in head:
        m = r["median"]
        rows.append([os.path.basename(r["path"]) + " (" + r["label"] + ")", fmt_size(r["size"]),
                     r["rows"], fmt_ms(m["ours"]), fmt_ms(m["cat floor"])]
                    + [fmt_ms(m[p]) for p in peers]
                    + ["%.2f" % (m["ours"] / m["cat floor"])]
                    + ["%.3f" % (m["ours"] / m[p]) for p in peers])
    out += table(header, rows) + [""]

    out += ["## Peak memory", "",
            "Maximum resident set of each process (getrusage of the child), which counts the pages "
            "of the mapped file that were touched. Limit: file size + 16 MiB.", ""]
    header = ["File", "Size", "Ours", "Limit", "Target"] + peers
    rows = []
    for r in head:
        ours = r["rss"]["ours"] * 1024
        limit = r["size"] + 16 * MIB
        rows.append([os.path.basename(r["path"]) + " (" + r["label"] + ")", fmt_size(r["size"]),
                     fmt_size(ours),
                     fmt_size(limit), mark(ours < limit)]
                    + [fmt_size(r["rss"][p] * 1024) for p in peers])
    out += table(header, rows) + [""]

    gen = [r for r in head if r["label"].startswith("generated")]
    out += ["## Scaling of the headless listing", "",
            "Per row: the median divided by the rows. Marginal: the extra time per extra row from "
            "the previous size, which leaves out the fixed cost of starting a process; equal "
            "marginal costs mean linear growth.", ""]
    header = ["Rows", "Ours", "Ours per row", "Ours marginal"] + \
             [p.split()[0] + " marginal" for p in peers]
    rows = []
    prev = None
    for r in gen:
        m = r["median"]
        marg = lambda n: ("%.2f µs" % ((m[n] - prev["median"][n]) * 1000 / (r["rows"] - prev["rows"]))
                          if prev else "")
        rows.append([r["rows"], fmt_ms(m["ours"]), "%.3f µs" % (m["ours"] * 1000 / r["rows"]),
                     marg("ours")] + [marg(p) for p in peers])
        prev = r
    out += table(header, rows) + [""]

    if many:
        out += many_files_section(args, many)
    if getattr(args, "structured", None):
        out += structured_section(args.structured)
    if getattr(args, "corpus", None):
        out += corpus_section(args.corpus)
    if getattr(args, "decorate", None):
        out += decorate_section(args.decorate)
    for lines in getattr(args, "user_runs", []):
        out += lines

    if pane:
        info = pane[0][2][0]
        out += ["## Pane fill under Wine", "",
                "Inside one process on the Xvfb display, in the real dialog (%s), the time from the "
                "start of a listing to the pane holding all of it, and painted once (the pane "
                "updated before the clock stops). Sink as built: `InspectFile` with the program's "
                "pane sink. Naive: `InspectFile` with one `EM_REPLACESEL` of the text, one of "
                "\"\\r\\n\" and `EM_SETSEL` -1,0 per line. Floor: one `WM_SETTEXT` of the final "
                "text, taken from a recorded run, with no listing work at all. Medians of %s runs "
                "taken in turn. The naive way is repeated only while its runs of one size have "
                "taken less than %s s in all; a run is stopped after %s s and then shown as "
                "\"> %s s\" with the row it had reached. The 32-bit build runs in a 32-bit prefix, "
                "the 64-bit build in a 64-bit one."
                % (info.get("dialog", "?"), info.get("runs", "?"), args.naive_budget,
                   args.naive_budget, args.naive_budget), ""]
        for title, _, result in pane:
            out += ["### " + title, ""] + pane_table(args, result) + [""]
        out += ["Same text: the pane's final text (WM_GETTEXT) is byte for byte the recorded "
                "listing for every variant that finished; the sink's caret and selection are also "
                "checked against what line-by-line appends leave.", ""]

    out += ["## Targets", ""]
    big = next((r for r in gen if r["rows"] == 65535), None)
    if big:
        m = big["median"]
        if "objdump -p" in m:
            out.append("- Headless, 65,535 rows, at most 1/4 of `objdump -p`: %s / %s = %.3f, %s."
                       % (fmt_ms(m["ours"]), fmt_ms(m["objdump -p"]), m["ours"] / m["objdump -p"],
                          mark(m["ours"] <= m["objdump -p"] / 4)))
        out.append("- Headless, 65,535 rows, within 3x the copy floor: %s / %s = %.2f, %s."
                   % (fmt_ms(m["ours"]), fmt_ms(m["cat floor"]), m["ours"] / m["cat floor"],
                      mark(m["ours"] <= 3 * m["cat floor"])))
    worst = max(head, key=lambda r: r["rss"]["ours"] * 1024 - r["size"])
    out.append("- Peak memory below file size + 16 MiB: worst margin on %s, %s for a %s file, %s."
               % (os.path.basename(worst["path"]), fmt_size(worst["rss"]["ours"] * 1024),
                  fmt_size(worst["size"]), mark(all(r["rss"]["ours"] * 1024 < r["size"] + 16 * MIB
                                                    for r in head))))
    if getattr(args, "structured", None):
        out += structured_targets(args.structured)
    for _, build, (_, s, _) in pane or []:
        if (65535, "sink") not in s:
            continue
        sink = statistics.median(x[0] for x in s[(65535, "sink")])
        floor = statistics.median(x[0] for x in s[(65535, "settext")])
        out.append("- Pane fill, %s, 65,535 rows, within 1.15x the WM_SETTEXT floor: %s / %s = %.3f, %s."
                   % (build, fmt_ms(sink), fmt_ms(floor), sink / floor, mark(sink / floor <= 1.15)))
    out.append("")
    out += ["Inputs: `exports<N>.dll` are linked by the mingw tools from generated C sources "
            "and .def files, half C-style names and half C++-mangled-style names, cached under "
            "the build folder. The other files are the largest real DLLs found on this machine "
            "(the largest file of each place, and the one with the most rows).", ""]
    names = []
    for r in gen:
        ns = make_inputs.export_names(r["rows"])
        lengths = [len(x) for x in ns]
        names.append([r["rows"], "%.0f" % statistics.mean(lengths), max(lengths),
                      sum(1 for x in lengths if x >= 200)])
    out += table(["Names", "Mean length", "Longest", "200 characters or more"], names) + [""]
    # Where an --only run puts it into a report that lacks it: before the targets.
    return splice_section("\n".join(out), RUNNING_SECTION)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--list-exports", required=True)
    ap.add_argument("--runner", required=True, help="bench-run, the measuring launcher")
    ap.add_argument("--work", required=True, help="folder for cached inputs and listings")
    ap.add_argument("--out", required=True, help="the report to write")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--pane-exe", help="pane_fill.exe; without it the pane part is left out")
    ap.add_argument("--pane-exe-64", help="the 64-bit pane_fill.exe, run in --prefix-64")
    ap.add_argument("--prefix-64", help="a 64-bit Wine prefix")
    ap.add_argument("--wine", default="wine", help="how to start a Windows program")
    ap.add_argument("--pane-runs", type=int, default=5)
    ap.add_argument("--naive-budget", type=int, default=20, help="seconds")
    ap.add_argument("--many-runs", type=int, default=3)
    ap.add_argument("--write-image", help="the host tree's write_image, for the corpus's own files")
    ap.add_argument("--corpus-files", type=int, default=100000)
    ap.add_argument("--corpus-runs", type=int, default=3)
    ap.add_argument("--corpus-cpus", type=int, help="batches or workers at once (default: every usable CPU)")
    ap.add_argument("--floor", help="bench-floor, the reading and mapping floors of many files")
    ap.add_argument("--before-list-exports", help="an older build's list-exports, timed beside ours")
    ap.add_argument("--twin-32", help="the 32-bit list-exports.exe, run in --twin-prefix-32")
    ap.add_argument("--twin-prefix-32", help="a 32-bit Wine prefix")
    ap.add_argument("--twin-64", help="the 64-bit list-exports.exe, run in --twin-prefix-64")
    ap.add_argument("--twin-prefix-64", help="a 64-bit Wine prefix")
    ap.add_argument("--before-twin-32", help="an older build's 32-bit list-exports.exe")
    ap.add_argument("--before-twin-64", help="an older build's 64-bit list-exports.exe")
    ap.add_argument("--before-name", help='what the older build is, said under each table with "before" rows')
    ap.add_argument("--twin-runs", type=int, default=5)
    ap.add_argument("--twin-wine", default="wine", help="how to start the Windows twins")
    ap.add_argument("--only", choices=["many-files", "structured", "corpus", "hash", "decorate"] + list(user_runs.PARTS),
                    help="run this part alone and put its section into the existing report")
    args = ap.parse_args()
    benchlib.BEFORE_NAME = args.before_name
    args.wine = args.wine.split()
    args.twin_wine = args.twin_wine.split()
    args.twins = []
    for bits, arch in (("32", "win32"), ("64", "win64")):
        prefix = getattr(args, "twin_prefix_" + bits)
        for label, exe in (("ours", getattr(args, "twin_" + bits)), ("before", getattr(args, "before_twin_" + bits))):
            if exe and prefix:
                args.twins.append(("%s, %s-bit list-exports.exe" % (label, bits), exe, os.path.abspath(prefix), arch))
    parts = [p for p in user_runs.PARTS if p != "floors" or args.floor]

    if args.only:
        extra = []
        if args.only == "many-files":
            log("== many files in one process, %d rounds" % args.many_runs)
            section = many_files_section(args, many_files(args))
            if args.floor:  # and the floors' section of its own
                extra.append(user_runs.run_part(args, "floors"))
        elif args.only in user_runs.PARTS:
            if args.only == "floors" and not args.floor:
                ap.error("--only floors needs --floor")
            section = user_runs.run_part(args, args.only)
        elif args.only == "corpus":
            log("== a corpus of %d files, %d rounds" % (args.corpus_files, args.corpus_runs))
            section = corpus_section(corpus(args))
        elif args.only == "hash":
            log("== SHA-256 of a %d MiB file, %d runs" % (HASH_MIB, args.runs))
            section = hash_section(hashing(args))
        elif args.only == "decorate":
            log("== --format=def --decorate over Wine's i386 folder, %d rounds" % args.many_runs)
            section = decorate_section(decorate(args))
        else:
            log("== structured output, %d runs" % args.runs)
            inputs_dir = os.path.join(args.work, "inputs")
            os.makedirs(inputs_dir, exist_ok=True)
            section = structured_section(structured(args, make_inputs.make_dll(inputs_dir, SIZES[-1])))
        with open(args.out, encoding="utf-8") as f:
            text = f.read()
        for part in [section] + extra:
            print("\n".join(part))
            text = splice_section(text, part)
        text = splice_section(text, RUNNING_SECTION)
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
        log("put the section into " + args.out)
        return 0

    log("== inputs")
    inputs_dir = os.path.join(args.work, "inputs")
    os.makedirs(inputs_dir, exist_ok=True)
    generated = []
    for n in SIZES:
        started = time.monotonic()
        path = make_inputs.make_dll(inputs_dir, n)
        log("  %s (%.0f s)" % (path, time.monotonic() - started))
        generated.append(("generated, %d names" % n, path))
    files = generated + real_dlls(args.list_exports)

    log("== headless listing, %d runs each" % args.runs)
    head = headless(args, files)
    log("== many files in one process, %d rounds" % args.many_runs)
    many = many_files(args)
    log("== structured output, %d runs" % args.runs)
    args.structured = structured(args, generated[-1][1])
    log("== --format=def --decorate over Wine's i386 folder, %d rounds" % args.many_runs)
    args.decorate = decorate(args)
    args.user_runs = [user_runs.run_part(args, p) for p in parts]
    if args.write_image:
        log("== a corpus of %d files, %d rounds" % (args.corpus_files, args.corpus_runs))
        args.corpus = corpus(args)
    pane = []  # (title, build, result) per build
    if args.pane_exe:
        log("== pane fill under Wine, 32-bit")
        pane.append(("32-bit build, 32-bit prefix", "32-bit",
                     pane_fill(args, generated, args.pane_exe, "win32")))
    if args.pane_exe_64:
        log("== pane fill under Wine, 64-bit")
        pane.append(("64-bit build, 64-bit prefix", "64-bit",
                     pane_fill(args, generated, args.pane_exe_64, "win64",
                               {"WINEPREFIX": args.prefix_64, "WINEARCH": "win64"})))
    text = report(args, files, head, many, pane)
    print(text)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    log("wrote " + args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
