"""The parts of the benchmark that time what users run, each against its
target: --diff of two large tables (PE, JSON and .def sides, ordinals in and
out of the names' order) against the peer way with objdump, --format=def
against our text, CSV against JSON with the syscalls a file, many files in
one process against a reading and a mapping floor (and the Windows twins
under Wine), and callgrind's instruction totals.

Every table is taken in pinned rounds of shuffled order (benchlib); each
function returns a result the matching *_section turns into its part of
docs/PERFORMANCE.md. With --before-list-exports (the build of an older
commit) each table also times that build beside ours.
"""

import glob
import os
import re
import subprocess
import tempfile

import make_inputs
from benchlib import (MIB, bench_cpu, fmt_ms, fmt_size, log, mark, pinned_rounds, rounds_note, table, tool_exists,
                      windows_path)

ROWS = 65535
WINE_FOLDERS = ["/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", "/usr/lib/i386-linux-gnu/wine/i386-windows"]

DIFF_TITLE = "## --diff of two large tables"
DEF_TITLE = "## .def of a large table"
CSV_TITLE = "## CSV against JSON"
FLOORS_TITLE = "## Many files against the floors"
CALLGRIND_TITLE = "## Instructions (callgrind)"
TABLE_MARK = b"======[ IMAGE_EXPORT_DIRECTORY ]======"


def pe_files(folders):
    """Every regular file of the folders that starts as a PE file does
    ("MZ"), sorted within each folder."""
    out = []
    for folder in folders:
        for path in sorted(glob.glob(os.path.join(folder, "*"))):
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    if f.read(2) == b"MZ":
                        out.append(path)
    return out


def ours(args):
    """(label, list-exports) of this build and, when given, the older one."""
    builds = [("ours", args.list_exports)]
    if args.before_list_exports:
        builds.append(("before", args.before_list_exports))
    return builds


def way_name(label, fmt):
    """"ours, text", "ours, --format=json"."""
    return "%s, %s" % (label, fmt if fmt == "text" else "--format=" + fmt)


def big_dll(args):
    inputs = os.path.join(args.work, "inputs")
    os.makedirs(inputs, exist_ok=True)
    return make_inputs.make_dll(inputs, ROWS)


def ratio_cell(a, b):
    return "%.3f" % (a / b)


def spread_rows(spreads, peaks, names, per=None):
    """Way, median (min-max), peak memory, and / `per` when given."""
    rows = []
    for n in names:
        row = ["`%s`" % n if n.startswith(("diff ", "objdump", "bench-floor")) else n,
               spreads[n].text(), fmt_size(peaks[n] * 1024)]
        if per:
            row.append(ratio_cell(spreads[n].median, spreads[per].median))
        rows.append(row)
    return rows


# ------------------------------------------------------------------ --diff

def diff_bench(args):
    """Per order of the ordinals: the old and new DLL of make_diff_pair, the
    old one's JSON record and .def written by this build as baselines."""
    inputs = os.path.join(args.work, "inputs")
    folder = os.path.join(args.work, "diff")
    os.makedirs(folder, exist_ok=True)
    results = []
    for order in make_inputs.DIFF_ORDERS:
        log("  linking the %s pair (cached)" % order)
        old, new = make_inputs.make_diff_pair(inputs, ROWS, order)
        baselines = {}
        for kind, flag in (("JSON", "--format=json"), (".def", "--format=def")):
            path = os.path.join(folder, "%s-old.%s" % (order, "json" if kind == "JSON" else "def"))
            with open(path, "wb") as f:
                subprocess.run([args.list_exports, flag, old], stdout=f, check=True)
            baselines[kind] = path
        ways = []
        sizes = {}
        for label, exe in ours(args):
            for side, path in (("PE", old), ("JSON", baselines["JSON"]), (".def", baselines[".def"])):
                name = "%s, %s against PE" % (label, side)
                ways.append((name, [exe, "--diff", path, new]))
                sizes[name] = os.path.getsize(path) + os.path.getsize(new)
        peer = "diff <(objdump -p A) <(objdump -p B)"
        own = "diff <(list-exports A) <(list-exports B)"
        if tool_exists("objdump"):
            ways.append((peer, ["bash", "-c", 'diff <(objdump -p "$1") <(objdump -p "$2")', "bash", old, new]))
        ways.append((own, ["bash", "-c", 'diff <("$0" "$1") <("$0" "$2")', args.list_exports, old, new]))
        lines = {}
        for name, command in ways:
            out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False).stdout
            lines[name] = out.count(b"\n")
        spreads, peaks, cpu, load = pinned_rounds(args.runner, ways, args.runs, seed=0xD1FF)
        results.append({"order": order, "old": old, "new": new, "sizes": sizes, "lines": lines,
                        "spreads": spreads, "peaks": peaks, "cpu": cpu, "load": load, "peer": peer,
                        "own": own, "ways": [w[0] for w in ways]})
        log("  %s: %s" % (order, "  ".join("%s %s" % (n, fmt_ms(s.median)) for n, s in spreads.items())))
    return {"runs": args.runs, "pairs": results}


def diff_section(result):
    pairs = result["pairs"]
    first = pairs[0]
    out = [DIFF_TITLE, "",
           "`list-exports --diff OLD NEW` on two tables of %s names each (generated by bench/make_inputs.py: "
           "the new one has one name in a hundred removed, as many added at the ordinals they left and as "
           "many retargeted, turned into forwarders to another DLL; %s and %s), once with the ordinals in the names' "
           "byte order (as ld gives them) and once with the same ordinals shuffled. OLD is the old DLL "
           "itself, or its JSON record, or its .def, both written by this build. Against the peer way, "
           "`diff <(objdump -p A) <(objdump -p B)` (one bash process running exactly that), and against "
           "diffing our own two text listings the same way. Peak memory is the largest maximum resident set "
           "of a run (for the bash ways, of its largest process); the limit is the two inputs plus 16 MiB. "
           "Output lines: what each way printed."
           % ("{:,}".format(ROWS), fmt_size(os.path.getsize(first["old"])), fmt_size(os.path.getsize(first["new"]))),
           "", rounds_note(result["runs"], first["cpu"], first["load"]), ""]
    targets = []
    for p in pairs:
        s, peaks, peer = p["spreads"], p["peaks"], p["peer"]
        header = ["Way", "Median (min-max)", "Peak memory", "Limit", "Memory target", "Output lines"]
        if peer in s:
            header.append("/ objdump diff")
        rows = []
        for n in p["ways"]:
            limit = p["sizes"].get(n)
            row = ["`%s`" % n if n.startswith("diff ") else n, s[n].text(), fmt_size(peaks[n] * 1024),
                   fmt_size(limit + 16 * MIB) if limit else "",
                   mark(peaks[n] * 1024 <= limit + 16 * MIB) if limit else "", "{:,}".format(p["lines"][n])]
            if peer in s:
                row.append(ratio_cell(s[n].median, s[peer].median))
            rows.append(row)
        out += ["### Ordinals %s" % p["order"].replace("-", " "), ""] + table(header, rows) + [""]
        pe = s["ours, PE against PE"].median
        if peer in s:
            targets.append("- `--diff`, ordinals %s, at most 1/3 of `%s`: %s / %s = %.3f, %s."
                           % (p["order"].replace("-", " "), peer, fmt_ms(pe), fmt_ms(s[peer].median),
                              pe / s[peer].median, mark(pe <= s[peer].median / 3)))
        for side in ("JSON", ".def"):
            b = s["ours, %s against PE" % side].median
            targets.append("- `--diff`, ordinals %s, a %s baseline at most 1.5x PE against PE: %s / %s = %.2f, %s."
                           % (p["order"].replace("-", " "), side, fmt_ms(b), fmt_ms(pe), b / pe, mark(b <= 1.5 * pe)))
        worst = max((n for n in p["ways"] if n.startswith("ours")),
                    key=lambda n: p["peaks"][n] * 1024 - p["sizes"][n])
        targets.append("- `--diff`, ordinals %s, peak memory at most the inputs plus 16 MiB: worst %s, %s for "
                       "%s of inputs, %s." % (p["order"].replace("-", " "), worst, fmt_size(p["peaks"][worst] * 1024),
                                            fmt_size(p["sizes"][worst]),
                                            mark(all(p["peaks"][n] * 1024 <= p["sizes"][n] + 16 * MIB
                                                     for n in p["ways"] if n.startswith("ours")))))
    return out + targets + [""]


# -------------------------------------------------------------------- .def

def def_bench(args):
    path = big_dll(args)
    ways = []
    for label, exe in ours(args):
        ways += [("%s, text" % label, [exe, path]), ("%s, --format=def" % label, [exe, "--format=def", path])]
    sizes = {n: len(subprocess.run(c, stdout=subprocess.PIPE, check=False).stdout) for n, c in ways}
    spreads, peaks, cpu, load = pinned_rounds(args.runner, ways, args.runs, seed=0xDEF)
    log("  " + "  ".join("%s %s" % (n, fmt_ms(s.median)) for n, s in spreads.items()))
    return {"path": path, "runs": args.runs, "spreads": spreads, "peaks": peaks, "cpu": cpu, "load": load,
            "sizes": sizes, "ways": [w[0] for w in ways]}


def def_section(result):
    s = result["spreads"]
    out = [DEF_TITLE, "",
           "`list-exports --format=def` against our text listing of `%s` (%s names)."
           % (os.path.basename(result["path"]), "{:,}".format(ROWS)), "",
           rounds_note(result["runs"], result["cpu"], result["load"]), ""]
    rows = [[n, s[n].text(), fmt_size(result["sizes"][n]), fmt_size(result["peaks"][n] * 1024),
             ratio_cell(s[n].median, s["ours, text"].median)] for n in result["ways"]]
    out += table(["Way", "Median (min-max)", "Output", "Peak memory", "/ ours, text"], rows) + [""]
    d, t = s["ours, --format=def"].median, s["ours, text"].median
    out.append("- `--format=def`, %s names, at most 3x our text: %s / %s = %.2f, %s."
               % ("{:,}".format(ROWS), fmt_ms(d), fmt_ms(t), d / t, mark(d <= 3 * t)))
    return out + [""]


# --------------------------------------------------------------------- CSV

def strace_calls(command):
    """Total syscalls of a command and its children (strace -c -f), and the
    count of each syscall."""
    with tempfile.NamedTemporaryFile(prefix="bench-strace-", suffix=".txt", delete=False) as f:
        report = f.name
    try:
        subprocess.run(["strace", "-c", "-f", "-o", report] + command, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        with open(report, encoding="ascii", errors="replace") as f:
            lines = f.read().splitlines()
    finally:
        os.remove(report)
    each = {}
    total = None
    for line in lines:
        fields = line.split()
        if len(fields) >= 5 and re.fullmatch(r"[0-9.]+", fields[0]) and fields[3].isdigit():
            if fields[-1] == "total":
                total = int(fields[3])
            else:
                each[fields[-1]] = int(fields[3])
    if total is None:
        raise RuntimeError("strace -c gave no total for %s" % command[:2])
    return total, each


def csv_bench(args):
    path = big_dll(args)
    files = pe_files(WINE_FOLDERS)
    one = []
    many = []
    for label, exe in ours(args):
        for fmt in ("text", "json", "csv"):
            flag = [] if fmt == "text" else ["--format=" + fmt]
            one.append((way_name(label, fmt), [exe] + flag + [path]))
            many.append((way_name(label, fmt), [exe] + flag + files))
    single = pinned_rounds(args.runner, one, args.runs, seed=0xC5F)
    several = pinned_rounds(args.runner, many, args.runs, seed=0xC5F + 1)
    calls = []
    if tool_exists("strace"):
        folder = pe_files(WINE_FOLDERS[:1])
        for label, exe in ours(args):
            for fmt in ("text", "json", "csv"):
                flag = [] if fmt == "text" else ["--format=" + fmt]
                total, each = strace_calls([exe] + flag + folder)
                alone, _ = strace_calls([exe] + flag + folder[:1])
                calls.append({"way": way_name(label, fmt), "total": total, "alone": alone, "each": each,
                              "files": len(folder)})
    log("  one file: %s" % "  ".join("%s %s" % (n, fmt_ms(s.median)) for n, s in single[0].items()))
    log("  %d files: %s" % (len(files), "  ".join("%s %s" % (n, fmt_ms(s.median)) for n, s in several[0].items())))
    return {"path": path, "files": len(files), "runs": args.runs, "single": single, "many": several,
            "calls": calls, "folder": WINE_FOLDERS[0]}


def csv_section(result):
    out = [CSV_TITLE, "",
           "`--format=csv` against `--format=json` (and the text): on `%s` (%s names), and in one process "
           "over every PE file of Wine's x86_64 and i386 folders (%s files, the same as below)."
           % (os.path.basename(result["path"]), "{:,}".format(ROWS), "{:,}".format(result["files"])), ""]
    targets = []
    for title, (s, peaks, cpu, load) in (("One file of %s names" % "{:,}".format(ROWS), result["single"]),
                                         ("%s files in one process" % "{:,}".format(result["files"]), result["many"])):
        names = list(s)
        out += ["### " + title, "", rounds_note(result["runs"], cpu, load), ""]
        out += table(["Way", "Median (min-max)", "Peak memory", "/ ours, --format=json"],
                     spread_rows(s, peaks, names, per="ours, --format=json")) + [""]
        c, j = s["ours, --format=csv"].median, s["ours, --format=json"].median
        targets.append("- CSV, %s, at most 1.3x our JSON: %s / %s = %.2f, %s."
                       % (title[0].lower() + title[1:], fmt_ms(c), fmt_ms(j), c / j, mark(c <= 1.3 * j)))
    if result["calls"]:
        files = result["calls"][0]["files"]
        out += ["### Syscalls a file", "",
                "`strace -c -f` of one process given every PE file of `%s` (%d files), output to /dev/null: "
                "all the syscalls of the process divided by the files (start-up and exit included), and "
                "the same without the start-up, from a run on the first file alone: (all - one file's run) "
                "/ (files - 1). Most frequent: the syscalls a file beyond a tenth of one a file, most first."
                % (result["folder"], files), ""]
        rows = []
        for c in result["calls"]:
            top = sorted(((n, k / c["files"]) for n, k in c["each"].items() if k / c["files"] >= 0.1),
                         key=lambda x: -x[1])
            rows.append([c["way"], "{:,}".format(c["total"]), "%.1f" % (c["total"] / c["files"]),
                         "%.1f" % ((c["total"] - c["alone"]) / (c["files"] - 1)),
                         ", ".join("%s %.1f" % t for t in top)])
        out += table(["Way", "Syscalls", "A file", "A file, start-up aside", "Most frequent, a file"], rows) + [""]
        csv = next(c for c in result["calls"] if c["way"] == "ours, --format=csv")
        targets.append("- CSV at most 11 syscalls a file: %.1f (%.1f with the start-up aside), %s."
                       % (csv["total"] / csv["files"], (csv["total"] - csv["alone"]) / (csv["files"] - 1),
                          mark(csv["total"] / csv["files"] <= 11)))
    return out + targets + [""]


# ---------------------------------------------------- many files, floors

def pin_wineservers(prefix, cpu):
    """Pins the running wineserver of a prefix to a CPU (the twins' calls
    into it are much of their time, so an unpinned one makes their figures
    swing); how many it pinned."""
    pinned = 0
    for pid in (int(p) for p in os.listdir("/proc") if p.isdigit()):
        try:
            if "wineserver" not in os.path.basename(os.readlink("/proc/%d/exe" % pid)):
                continue
            with open("/proc/%d/environ" % pid, "rb") as f:
                if b"WINEPREFIX=" + os.fsencode(prefix) not in f.read().split(b"\0"):
                    continue
            os.sched_setaffinity(pid, {cpu})
            pinned += 1
        except OSError:
            continue
    return pinned


def floors_bench(args):
    files = pe_files(WINE_FOLDERS)
    ways = [(label + ", text", [exe] + files) for label, exe in ours(args)]
    ways += [(label + ", --format=json", [exe, "--format=json"] + files) for label, exe in ours(args)]
    ways += [("bench-floor read (reading floor)", [args.floor, "read"] + files),
             ("bench-floor map (mapping floor)", [args.floor, "map"] + files)]
    tables = subprocess.run([args.floor, "read"] + files, stdout=subprocess.PIPE, check=True, text=True).stdout
    listed = re.search(r"(\d+) export tables", tables).group(1)
    listed_by = {}
    for name, command in ways:
        if name.endswith(", text"):
            out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False).stdout
            listed_by[name] = out.count(TABLE_MARK)
    linux = pinned_rounds(args.runner, ways, args.runs, seed=0xF100)
    log("  " + "  ".join("%s %s" % (n, fmt_ms(s.median)) for n, s in linux[0].items()))
    twins = None
    if args.twins:
        # The Windows twins read the same files, named in an @LIST of
        # Windows paths (more than a command line holds).
        listing = os.path.join(args.work, "floors-files.txt")
        with open(listing, "w", encoding="ascii") as f:
            f.write("".join(windows_path(p) + "\r\n" for p in files))
        twin_ways = []
        for label, exe, prefix, arch in args.twins:
            env = dict(os.environ, WINEPREFIX=prefix, WINEARCH=arch, WINEDEBUG="-all")
            env.pop("DISPLAY", None)
            command = args.twin_wine + [exe, "@" + windows_path(listing)]
            twin_ways.append((label, command, env))
            out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                 check=False).stdout
            listed_by[label] = out.count(TABLE_MARK)
            # What Wine's start-up and exit cost the same program.
            twin_ways.append((label + " --version", args.twin_wine + [exe, "--version"], env))
        cpu = bench_cpu()
        server_cpu = max((c for c in os.sched_getaffinity(0) if c != cpu), default=cpu)
        pinned = sum(pin_wineservers(prefix, server_cpu) for _, _, prefix, _ in args.twins)
        twins = pinned_rounds(args.runner, twin_ways, args.twin_runs, seed=0xF101, cpu=cpu)
        twins += (server_cpu if pinned else None,)
        log("  " + "  ".join("%s %s" % (n, fmt_ms(s.median)) for n, s in twins[0].items()))
    return {"files": len(files), "listed": listed, "listed_by": listed_by, "runs": args.runs, "linux": linux,
            "twins": twins,
            "twin_runs": args.twin_runs, "size": sum(os.path.getsize(p) for p in files)}


def floors_section(result):
    s, peaks, cpu, load = result["linux"]
    floor = "bench-floor read (reading floor)"
    out = [FLOORS_TITLE, "",
           "One process given every PE file of Wine's x86_64 and i386 folders (%s files, %s; %s with an export "
           "directory), against two floors written in C (bench/floor.c): the reading floor opens each file, "
           "preads its first 4 KiB and its whole export directory (the data directory's size: the "
           "directory, its tables and the names, found from the headers) and closes it; the mapping floor "
           "maps each file whole, touches the same bytes (one of every 64), unmaps and closes it. Neither "
           "prints a listing." % ("{:,}".format(result["files"]), fmt_size(result["size"]), result["listed"]), "",
           rounds_note(result["runs"], cpu, load), ""]
    rows = spread_rows(s, peaks, list(s), per=floor)
    for row, n in zip(rows, s):
        row.append(result["listed_by"].get(n, result["listed"] if n.startswith("bench-floor") else ""))
    out += table(["Way", "Median (min-max)", "Peak memory", "/ reading floor", "Tables listed"], rows) + [""]
    t = s["ours, text"].median
    targets = ["- Many files in one process at most 1.5x the reading floor: %s / %s = %.2f, %s."
               % (fmt_ms(t), fmt_ms(s[floor].median), t / s[floor].median, mark(t <= 1.5 * s[floor].median))]
    if result["twins"]:
        ts, tpeaks, tcpu, tload, server_cpu = result["twins"]
        out += ["### The Windows twins under Wine", "",
                "`list-exports.exe` of the 32-bit and 64-bit builds given the same files in an `@LIST` of "
                "Windows paths (Z:), each in its own prefix with its wineserver already running (%s). "
                "Wine's start-up is in every figure; `--version` shows what it "
                "costs the same program. Tables listed: the export tables in a run's text (%s for the Linux "
                "program)." % ("pinned to CPU %d" % server_cpu if server_cpu is not None else "not pinned: none was found",
                               result["listed_by"].get("ours, text")), "",
                rounds_note(result["twin_runs"], tcpu, tload), ""]
        rows = spread_rows(ts, tpeaks, list(ts))
        for row, n in zip(rows, ts):
            row.append(result["listed_by"].get(n, ""))
        out += table(["Way", "Median (min-max)", "Peak memory", "Tables listed"], rows) + [""]
        for n in ts:
            if n.startswith("before") and not n.endswith("--version"):
                now = n.replace("before", "ours", 1)
                if now in ts:
                    # Slower means a median past the slowest run of the
                    # build before: a ratio of 1.001 is the twins' noise under Wine.
                    targets.append("- %s no slower than before (median at most the slowest run before, %s): "
                                   "%s / %s = %.3f, %s."
                                   % (now, fmt_ms(ts[n].samples[-1]), fmt_ms(ts[now].median), fmt_ms(ts[n].median),
                                      ts[now].median / ts[n].median, mark(ts[now].median <= ts[n].samples[-1])))
    return out + targets + [""]


# --------------------------------------------------------------- callgrind

def callgrind_bench(args):
    path = big_dll(args)
    counts = []
    for label, exe in ours(args):
        for fmt in ("text", "json", "csv", "def"):
            flag = [] if fmt == "text" else ["--format=" + fmt]
            done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", exe] + flag +
                                  [path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
            found = re.search(r"Collected\s*:\s*(\d+)", done.stderr)
            if not found:
                raise RuntimeError("callgrind gave no total for %s %s: %s" % (label, fmt, done.stderr[-300:]))
            counts.append((way_name(label, fmt), fmt, int(found.group(1))))
            log("  %s, %s: %s instructions" % (label, fmt, "{:,}".format(counts[-1][2])))
    return {"path": path, "counts": counts}


def callgrind_section(result):
    out = [CALLGRIND_TITLE, "",
           "Instructions of the whole process (`valgrind --tool=callgrind`, its \"Collected\" total, start-up "
           "included) on `%s` (%s names), output to /dev/null. They do not depend on the machine's load."
           % (os.path.basename(result["path"]), "{:,}".format(ROWS)), ""]
    rows = [[n, "{:,}".format(k), "%.1f M" % (k / 1e6), "%.0f" % (k / ROWS)] for n, _, k in result["counts"]]
    out += table(["Way", "Instructions", "Millions", "A name"], rows) + [""]
    limits = {"text": 15e6, "json": 30e6}
    for n, fmt, k in result["counts"]:
        if n.startswith("ours") and fmt in limits:
            out.append("- %s, %s names, at most %d M instructions: %.1f M, %s."
                       % ({"text": "Text", "json": "JSON"}[fmt], "{:,}".format(ROWS),
                          limits[fmt] / 1e6, k / 1e6, mark(k <= limits[fmt])))
    return out + [""]


PARTS = {
    "diff": ("== --diff of two %d-name tables" % ROWS, diff_bench, diff_section),
    "def": ("== --format=def on %d names" % ROWS, def_bench, def_section),
    "csv": ("== CSV against JSON, and syscalls a file", csv_bench, csv_section),
    "floors": ("== many files against the reading and mapping floors", floors_bench, floors_section),
    "callgrind": ("== callgrind's instructions on %d names" % ROWS, callgrind_bench, callgrind_section),
}


def run_part(args, name):
    """One part's section (its lines), measured now."""
    title, bench, section = PARTS[name]
    log(title)
    return section(bench(args))
