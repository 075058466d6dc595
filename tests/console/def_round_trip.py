#!/usr/bin/env python3
"""list-exports --format=def rebuilds the table, on Wine's DLLs.

For each DLL: dlltool reads the .def (it writes an import library from it);
each entry is then rewritten to forward to the original (named entries by
name, NONAME ones by ordinal, "orig.#N"), mingw-w64's ld links a DLL from
it, and that DLL's table must have the same ordinals, the same names at each,
no name where the original has none, and the original's forwarder strings.
The .def and the DLL's JSON record, read back as --diff baselines, must show
no difference from the DLL.

Aliases (two names at one ordinal, which no Wine DLL has; with --write-image
synthesised ones are added): ld numbers no two names alike, and dlltool's
export file cannot hold them either, so the .def makes each name after the
first an alias of it, and --format=def says so with exit 1. The DLL ld links
from it must then have, as llvm-readobj reads it, the first name at the
original ordinal and each alias on an ordinal of its own after the highest,
forwarding where its first name does.

DATA marks: a named export that is not a forwarder is DATA exactly when its
RVA lies in a section that does not execute, read here from the section
table. Wine's import libraries beside its DLLs (a DLL without its own is
checked against the one of the other bitness, of the same name) can confirm
only part of it: Wine 8 leaves most data exports out of them altogether, and
gives some functions an __imp_X without an X thunk. So the check is that no
name we mark DATA has a thunk there (the library calls it a function); the
names the library gives no thunk although their code lies in an executable
section are known, counted and named in the figures, not failures.

With --sample N, every Nth DLL of the sorted list, and always the largest
few and those of WITH_DATA: a fair deterministic sample for CI; without it,
all of them. Work is spread over the CPUs this process may use. Prints the
figures.

With --wine-run, the Windows twin writes each .def (which must be the Linux
twin's, byte for byte) and reads the baselines back; the Linux twin lists the
tables. DLLs are then checked one at a time, each Wine process taking its
turn with the prefix's server.

Usage: def_round_trip.py LISTER WORK [--sample N] [--write-image W] [--wine-run RUNNER --linux-lister L]
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pe_headers import SECTION_EXECUTES, Image  # noqa: E402
from pe_images import export_table  # noqa: E402
from work_folder import fresh_folder  # noqa: E402

FOLDERS = [
    ("/usr/lib/i386-linux-gnu/wine/i386-windows", "i686-w64-mingw32"),
    ("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", "x86_64-w64-mingw32"),
]
# Always in a sample: the DLLs whose data exports Wine's import libraries
# confirm, and those with the known functions without a thunk.
WITH_DATA = {"msvcrt.dll", "ntdll.dll", "ucrtbase.dll"}
ENTRY = re.compile(rb'^  ("[^"]*"|\S+)( = ("[^"]*"|\S+))? @(\d+)( NONAME)?( DATA)?$')
ALIAS = re.compile(rb'^  ("[^"]*"|\S+) = ("[^"]*"|\S+)( DATA)?$')
ALIAS_OF = b"; alias of @"
# Synthesised tables with aliases: (name array as (name, function index)), functions, none named at index 3.
ALIASED = {
    "aliased.dll": [(b"Alpha", 0), (b"Beta", 0), (b"Gamma", 1), (b"Delta", 2), (b"Echo", 2), (b"??0x@@QAE@XZ", 2)],
    "aliased-first.dll": [(b"Zed", 0), (b"Alpha", 0), (b"Mid", 1)],
}


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, **kw)


def table(lister, path):
    r = run([lister, "--format=json", path])
    return json.loads(r.stdout) if r.stdout else None


def bare(name):
    return name[1:-1] if name.startswith(b'"') else name


def rewritten(definition):
    """Each entry of our own code forwards to orig.dll; forwarders stay. An
    alias of code (Beta = Alpha) forwards where its first name does."""
    out = []
    first = {}  # an ordinal's first name as the .def spells it -> what it forwards to
    after_alias = False
    for line in definition.split(b"\n"):
        alias, after_alias = after_alias and ALIAS.match(line), line.startswith(ALIAS_OF)
        if alias and alias.group(2) in first:
            out.append(b"  " + alias.group(1) + b" = " + first[alias.group(2)] + (alias.group(3) or b""))
            continue
        m = ENTRY.match(line)
        if not m or m.group(2):
            if m:
                first[m.group(1)] = m.group(3)
            out.append(line)
            continue
        name, ordinal, noname, data = m.group(1), m.group(4), m.group(5), m.group(6)
        target = b'"orig.#' + ordinal + b'"' if noname else b'"orig.' + bare(name) + b'"'
        first[name] = target
        out.append(b"  " + name + b" = " + target + b" @" + ordinal + (noname or b"") + (data or b""))
    return b"\n".join(out)


def aliases_of(definition):
    """The names the .def writes as aliases, as the table has them."""
    lines = definition.split(b"\n")
    return {bare(ALIAS.match(lines[k + 1]).group(1)) for k, line in enumerate(lines[:-1])
            if line.startswith(ALIAS_OF) and ALIAS.match(lines[k + 1])}


def readobj_table(dll):
    """{ordinal: name or None} of a DLL, as llvm-readobj reads it."""
    r = run(["llvm-readobj", "--coff-exports", dll])
    rows, ordinal = {}, None
    for line in r.stdout.split(b"\n"):
        line = line.strip()
        if line.startswith(b"Ordinal: "):
            ordinal = int(line[9:])
        elif line.startswith(b"Name:") and ordinal is not None:
            rows[ordinal] = line[5:].strip() or None
    return rows


def data_marks(import_library):
    """(data names, function names) of a Wine import library."""
    r = run(["nm", "-P", "--defined-only", import_library])
    symbols = set()
    for line in r.stdout.split(b"\n"):
        if line.strip() and not line.endswith(b":"):
            symbols.add(line.split(b" ")[0])
    imps, thunks = set(), set()
    for s in symbols:
        for prefix in (b"__imp__", b"__imp_"):
            if s.startswith(prefix):
                imps.add(s[len(prefix):])
                break
        else:
            thunks.add(s)
    # i386 names carry a leading underscore (and stdcall's @N).
    def plain(s):
        return s[1:] if s.startswith(b"_") and s[1:] in imps | thunks else s
    data = {i for i in imps if i not in thunks and plain(i) == i}
    functions = {i for i in imps if i in thunks}
    return data, functions


def section_executes(image, rva):
    """Whether the section holding `rva` executes: the one with the highest
    VirtualAddress at or below it, spanning the larger of its two sizes;
    None when no section holds it."""
    below = [s for s in image.sections() if s.rva <= rva]
    if not below:
        return None
    s = max(below, key=lambda s: s.rva)
    if rva >= s.rva + max(s.virtual_size, s.raw_size):
        return None
    return bool(s.characteristics & SECTION_EXECUTES)


def marked_data(definition):
    marked = set()
    for line in definition.split(b"\n"):
        m = ENTRY.match(line)
        if m and m.group(6) and not m.group(5):
            marked.add(m.group(1).strip(b'"'))
    return marked


NO_CHANGE = b"0 changes: 0 break programs linked to OLD, 0 do not\n"


def alias_problems(want, got, aliases, linked):
    """Each alias alone on an ordinal past the original's highest, where its
    first name forwards; the rest as it was: read by llvm-readobj, and the
    forwarders from the record."""
    problems = []
    extra = {o: e for o, e in got.items() if o not in want}
    readobj = readobj_table(linked)
    by_name = {n: o for o, n in readobj.items() if n}
    if sorted(readobj) != sorted(got):
        problems.append("llvm-readobj reads ordinals %s, the record %s" % (sorted(readobj)[:8], sorted(got)[:8]))
    if sorted(n.encode() for e in extra.values() for n in e["names"]) != sorted(aliases) or len(extra) != len(aliases):
        problems.append("aliases %r, rebuilt on new ordinals %r" % (sorted(aliases), extra))
    for alias in aliases:
        ordinal = by_name.get(alias)
        first = next((o for o, e in want.items() if alias.decode() in e["names"]), None)
        if ordinal is None or ordinal <= max(want) or first is None:
            problems.append("alias %r: llvm-readobj has it at %r, past the highest, %d" % (alias, ordinal, max(want)))
        elif got.get(ordinal, {}).get("forwarder") != got.get(first, {}).get("forwarder"):
            problems.append("alias %r forwards to %r, its first name to %r" % (
                alias, got.get(ordinal, {}).get("forwarder"), got.get(first, {}).get("forwarder")))
    return problems


FIGURES = ["exports", "noname", "forwarders", "data_rule", "data_marked", "data_library", "data_confirmed", "data_absent",
           "data_thunked", "code_unthunked"]


def check_one(args, work, dll, triple, import_library):
    name = os.path.basename(dll)
    folder = os.path.join(work, triple, name)
    os.makedirs(folder, exist_ok=True)
    problems = []
    r = run(args.def_command + ["--format=def", args.path(dll)])
    definition = r.stdout
    if args.linux_definition:
        # The Windows twin's .def must be the Linux twin's, byte for byte.
        linux = run([args.linux_lister, "--format=def", dll]).stdout
        if linux != definition:
            problems.append("the .def differs from the Linux twin's")
    aliases = aliases_of(definition)
    # Exit 0 only for a .def that rebuilds the table as it is.
    said = b": %d %s\n" % (len(aliases), b"alias ld links on an ordinal of its own" if len(aliases) == 1
                                       else b"aliases ld links on ordinals of their own")
    if aliases and (r.returncode != 1 or not r.stderr.endswith(said)):
        problems.append("--format=def of %d aliases: exit %d, %r" % (len(aliases), r.returncode, r.stderr[:200]))
    elif not aliases and r.returncode != 0:
        return name, ["--format=def exit %d: %s" % (r.returncode, r.stderr[:200])], None, []
    if b"\n; no export table\n" in b"\n" + definition:
        # Nothing to rebuild, and dlltool takes no file without a statement.
        if table(args.table_lister, dll)["result"] != "no-exports":
            problems.append("'; no export table' for a file with exports")
        return name, problems, dict.fromkeys(FIGURES, 0), []
    def_path = os.path.join(folder, "ours.def")
    with open(def_path, "wb") as f:
        f.write(definition)
    d = run([triple + "-dlltool", "-d", def_path, "-l", os.path.join(folder, "lib.a")])
    if d.returncode != 0 or d.stderr.strip():
        problems.append("dlltool: %s" % d.stderr[:300])
    original_bytes = run([args.table_lister, "--format=json", dll]).stdout
    original = json.loads(original_bytes)
    forwarding = os.path.join(folder, "forwarding.def")
    with open(forwarding, "wb") as f:
        f.write(rewritten(definition))
    empty = os.path.join(folder, "empty.c")
    open(empty, "w").close()
    linked = os.path.join(folder, "linked.dll")
    ld = run([triple + "-gcc", "-shared", "-nostdlib", "-nostartfiles", "-Wl,--no-insert-timestamp",
              "-o", linked, empty, forwarding])
    if ld.returncode != 0:
        problems.append("ld: %s" % ld.stderr[:300])
        return name, problems, None, []
    rebuilt = table(args.table_lister, linked)
    want = {e["ordinal"]: e for e in original["exports"]}
    got = {e["ordinal"]: e for e in rebuilt["exports"]}
    if aliases:
        problems += alias_problems(want, got, aliases, linked)
        want = {o: dict(e, names=[n for n in e["names"] if n.encode() not in aliases]) for o, e in want.items()}
        got = {o: e for o, e in got.items() if o in want}
    if sorted(want) != sorted(got):
        problems.append("ordinals differ: only in the original %s, only rebuilt %s" %
                        (sorted(set(want) - set(got))[:5], sorted(set(got) - set(want))[:5]))
    for ordinal in sorted(set(want) & set(got)):
        w, g = want[ordinal], got[ordinal]
        if w["names"] != g["names"]:
            problems.append("@%d: names %r, rebuilt %r" % (ordinal, w["names"], g["names"]))
        if w["forwarder"] is not None and w["forwarder"] != g["forwarder"]:
            problems.append("@%d: forwarder %r, rebuilt %r" % (ordinal, w["forwarder"], g["forwarder"]))
    if rebuilt["module"] != original["module"]:
        problems.append("module %r, rebuilt %r" % (original["module"], rebuilt["module"]))
    # The .def and the JSON record as --diff baselines, read by the twin under test.
    record = os.path.join(folder, "record.json")
    with open(record, "wb") as f:
        f.write(original_bytes)
    for baseline in (def_path, record):
        d = run(args.def_command + ["--diff", args.path(baseline), args.path(dll)])
        if d.returncode != 0 or d.stdout != NO_CHANGE:
            problems.append("--diff %s %s: exit %d, %r %r" % (os.path.basename(baseline), name, d.returncode,
                                                              d.stdout[:200], d.stderr[:200]))
    figures = dict.fromkeys(FIGURES, 0)
    figures.update(exports=len(want), noname=sum(1 for e in want.values() if not e["names"]),
                   forwarders=sum(1 for e in want.values() if e["forwarder"]))
    marked = marked_data(definition)
    figures["data_marked"] = len(marked)
    # Our rule, read independently from the section table.
    with open(dll, "rb") as f:
        image = Image(f.read())
    executes = {n.encode("utf-8", "surrogateescape"): section_executes(image, e["rva"])
                for e in want.values() if e["forwarder"] is None for n in e["names"]}
    rule = {n for n, x in executes.items() if x is False}
    figures["data_rule"] = len(rule)
    if rule != marked:
        problems.append("DATA marks: %d by the section rule, %d in the .def; e.g. %r" % (
            len(rule), len(marked), sorted(rule ^ marked)[:3]))
    known = []
    if import_library:
        data, functions = data_marks(import_library)
        figures["data_library"] = len(marked)
        figures["data_confirmed"] = len(marked & data)
        figures["data_absent"] = len(marked - data - functions)
        thunked = sorted(marked & functions)
        figures["data_thunked"] = len(thunked)
        for symbol in thunked[:3]:
            problems.append("DATA: %s has a thunk in Wine's import library: a function there" % symbol.decode("latin-1"))
        # __imp_X and no X thunk, for code: the library's departure, not ours.
        known = sorted(n for n in data & set(executes) if executes[n])
        figures["code_unthunked"] = len(known)
    return name, problems, figures, known


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lister")
    ap.add_argument("work")
    ap.add_argument("--sample", type=int, default=0)
    ap.add_argument("--wine-run")
    ap.add_argument("--linux-lister")
    ap.add_argument("--write-image")
    args = ap.parse_args()
    # Under Wine: each .def from the Windows twin, the tables from the Linux twin.
    args.linux_definition = bool(args.wine_run)
    args.def_command = ([args.wine_run] if args.wine_run else []) + [args.lister]
    args.table_lister = args.linux_lister or args.lister
    if args.wine_run:
        args.path = lambda p: "Z:" + p.replace("/", "\\")
    else:
        args.path = lambda p: p
    work = fresh_folder(args.work)
    jobs = []
    for folder, triple in FOLDERS:
        dlls = sorted(glob.glob(os.path.join(folder, "*.dll")))
        if args.sample:
            largest = sorted(dlls, key=os.path.getsize)[-3:]
            marks = [d for d in dlls if os.path.basename(d) in WITH_DATA]
            dlls = sorted(set(dlls[::args.sample]) | set(largest) | set(marks))
        for dll in dlls:
            base = os.path.basename(dll)[:-4]
            own = os.path.join(folder, "lib%s.a" % base)
            other = [os.path.join(f, "lib%s.a" % base) for f, _ in FOLDERS if f != folder]
            library = own if os.path.exists(own) else next((o for o in other if os.path.exists(o)), None)
            jobs.append((dll, triple, library))
    if not jobs:
        print("FAIL no DLL of Wine found; is Wine installed (scripts/bootstrap.sh)?")
        return 1
    if args.write_image:
        synthesised = os.path.join(work, "synthesised")
        os.makedirs(synthesised)
        for name, names in ALIASED.items():
            dll = os.path.join(synthesised, name)
            # RVAs in no section: marked neither way.
            export_table(args.write_image, dll, name.encode(), 1, [0x9110, 0x9220, 0x9330, 0x9440], names)
            jobs.append((dll, "i686-w64-mingw32", None))
    start = time.monotonic()
    totals = dict.fromkeys(FIGURES, 0)
    failures = 0
    known = set()
    cpus = len(os.sched_getaffinity(0))
    # Under Wine the twin takes its turn with the prefix's server, one at a time.
    workers = 1 if args.wine_run else cpus
    with ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(lambda j: check_one(args, work, *j), jobs))
    for (dll, triple, library), (name, problems, figures, unthunked) in zip(jobs, results):
        if figures:
            for k in totals:
                totals[k] += figures[k]
        known.update(unthunked)
        if problems:
            failures += 1
            print("FAIL %s (%s)" % (dll, triple))
            for p in problems[:5]:
                print("     " + p)
    elapsed = time.monotonic() - start
    print("%d DLLs%s, %d exports (%d by ordinal alone, %d forwarders): %d rebuilt the same, their .def and JSON "
          "record diff clean" % (len(jobs), " (every %dth and the largest)" % args.sample if args.sample else "",
                                 totals["exports"], totals["noname"], totals["forwarders"], len(jobs) - failures))
    print("DATA: %d marked, as the section rule gives (%d); of the %d in DLLs with an import library of Wine's, "
          "%d confirmed (__imp_ without a thunk), %d absent from it, %d with a thunk (must be 0)" % (
              totals["data_marked"], totals["data_rule"], totals["data_library"], totals["data_confirmed"],
              totals["data_absent"], totals["data_thunked"]))
    print("known: %d exports (%d names) whose code lies in an executable section have __imp_ without a thunk in "
          "Wine's import libraries: %s" % (totals["code_unthunked"], len(known),
                                           b" ".join(sorted(known)).decode("latin-1")))
    print("%.1f s with %d workers on %d CPUs" % (elapsed, workers, cpus))
    if failures:
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


if __name__ == "__main__":
    sys.exit(main())
