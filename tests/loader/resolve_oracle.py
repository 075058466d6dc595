#!/usr/bin/env python3
"""list-exports --resolve against Wine's own loader.

The oracle (loader_oracle.c) loads each DLL under Wine and asks GetProcAddress
for every forwarded export, by ordinal and by each name, and names the module
that holds the address and its RVA. list-exports --resolve must say the same
module and RVA for every lookup, or fail where the loader fails:

  - fixtures made for each of the loader's rules (a dotted module part,
    trailing spaces, upper case, a path, '#' forms, an unsorted name array,
    a chain of two hops, a missing module and name, a cycle), linked by
    mingw-w64 from .def files and run with their folder as the current one,
    so that both look in the same folder first; a cycle's lookups each in a
    process of their own, since it takes the process down;
  - every DLL with forwarders in Wine's folder of this tree's bitness.

Prints the agreement figures. Usage:
  resolve_oracle.py LISTER ORACLE WINE_RUN CC WINE_FOLDER WORK
"""
import glob
import json
import os
import shutil
import struct
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pe_headers import is_pe  # noqa: E402

BATCH = 12  # DLLs per oracle process; one process at a time, as every Wine test here
RUN_TIMEOUT = 300


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def oracle(wine_run, program, dlls, cwd, only=None):
    """{(dll, key): (module lower-cased, rva) or None} from one oracle process."""
    args = [wine_run, program] + (["--only=" + only] if only else []) + [windows_path(d) for d in dlls]
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=cwd, timeout=RUN_TIMEOUT)
    by_windows = {windows_path(d): d for d in dlls}
    found = {}
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        parts = line.split("\t")
        if len(parts) != 4 or parts[0] not in by_windows:
            continue
        dll, key, module, rva = parts
        found[(by_windows[dll], key)] = None if module == "-" else (module.lower(), int(rva, 16))
    return found


def ours(lister, dlls, cwd, search=(), schema=None):
    """{(dll, key): (module, rva) or None} and the forwarders, from list-exports --resolve."""
    args = ([lister, "--format=json", "--resolve"] + ["--search=" + s for s in search] +
            (["--apiset-schema=" + schema] if schema else []) + list(dlls))
    r = subprocess.run(args, stdout=subprocess.PIPE, cwd=cwd, timeout=RUN_TIMEOUT)
    found = {}
    for line in r.stdout.splitlines():
        record = json.loads(line)
        for e in record["exports"]:
            if e["forwarder"] is None:
                continue
            got = e["resolved"]
            value = (got["module"].lower(), got["rva"]) if got else None
            for key in ["#%d" % e["ordinal"]] + e["names"]:
                found[(record["path"], key)] = (value, e["forwarder"], e.get("unresolved"))
    return found


def disabled_modules(wine_run):
    """The DLLs the prefix's WINEDLLOVERRIDES turns off ("name=": the test
    prefixes keep Mono and Gecko out), which the loader then refuses."""
    r = subprocess.run([wine_run, "--print-env"], stdout=subprocess.PIPE, check=False)
    for line in r.stdout.decode().splitlines():
        if line.startswith("WINEDLLOVERRIDES="):
            off = set()
            for rule in line.split("=", 1)[1].split(";"):
                names, _, mode = rule.partition("=")
                if mode == "":
                    off.update(n.strip().lower() + ("" if "." in n else ".dll") for n in names.split(","))
            return off
    return set()


def compare(theirs, mine, what, disabled=(), show=20):
    """The lookups where the two disagree, printed; returns (agreed, total)."""
    agreed, total, shown, unasked, off = 0, 0, 0, 0, 0
    for key, (value, forwarder, reason) in sorted(mine.items()):
        first_module = forwarder.rpartition(".")[0].rstrip(" ").lower()
        if "." not in first_module:
            first_module += ".dll"
        if first_module in disabled or (value and value[0] in disabled):
            off += 1
            continue
        if key not in theirs:
            unasked += 1  # the DLL did not load in the oracle
            continue
        total += 1
        if theirs[key] == value:
            agreed += 1
        elif shown < show:
            shown += 1
            print("FAIL %s: %s %s (%s): loader %r, list-exports %r (%s)" % (
                what, os.path.basename(key[0]), key[1], forwarder, theirs[key], value, reason))
    print("%s %s: %d of %d lookups agree" % ("ok  " if agreed == total and total else "FAIL", what, agreed, total))
    if unasked:
        print("     %d lookups the oracle could not make (its DLL would not load)" % unasked)
    if off:
        print("     %d lookups through %s left out: this prefix turns them off" % (off, ", ".join(sorted(disabled))))
    return agreed, total


# The fixtures: a target with Alpha, Beta, Gamma (ordinals 1-3) and the
# forwarders that try each rule on it.
TARGET_DEF = "LIBRARY tgt.dll\nEXPORTS\n  Alpha @1\n  Beta @2\n  Gamma @3\n"
RULES_DEF = """LIBRARY rules.dll
EXPORTS
  Dotted = "tgt.dll.Beta" @1
  Spaced = "tgt   .Beta" @2
  Upper = "TGT.Gamma" @3
  Pathed = "sub\\\\deep.Alpha" @4
  Hash1x = "tgt.#1x" @5
  Hash0 = "tgt.#0" @6
  HashMinus = "tgt.#-1" @7
  HashPast = "tgt.#4" @8
  HashSpace = "tgt.# 3" @9
  CaseName = "tgt.beta" @10
  NoModule = "absent.Alpha" @11
  NoName = "tgt.Delta" @12
  TwoHops = "hop.Via" @13
  Hidden = "unsorted.Name1" @14
  Found = "unsorted.Name4" @15
  SelfName = "rules.Dotted" @16
  SetMinor = "api-ms-win-core-synch-l1-2-7.Sleep" @17
  SetUpper = "API-MS-WIN-CORE-SYNCH-L1-2-0.Sleep" @18
  SetEmpty = "api-ms-win-deprecated-apis-legacy-l1-1-0.Foo" @19
  SetAbsent = "api-ms-win-absent-contract-l1-1-0.Sleep" @20
  SetWithDll = "api-ms-win-core-synch-l1-2-0.dll.Sleep" @21
"""
HOP_DEF = "LIBRARY hop.dll\nEXPORTS\n  Via = tgt.Gamma @1\n"
UNSORTED_DEF = "LIBRARY unsorted.dll\nEXPORTS\n" + "".join("  Name%d @%d\n" % (i, i) for i in range(1, 8))
CYCLE_DEFS = {"cyca": "LIBRARY cyca.dll\nEXPORTS\n  Loop = cycb.Back @1\n",
              "cycb": "LIBRARY cycb.dll\nEXPORTS\n  Back = cyca.Loop @1\n"}
SOURCE = "int Alpha(void){return 1;} int Beta(void){return 2;} int Gamma(void){return 3;}\n" \
         "int Dummy(void){return 0;}\n" + "".join("int Name%d(void){return %d;}\n" % (i, i) for i in range(1, 8))


def link(cc, folder, name, definition):
    with open(os.path.join(folder, name + ".def"), "w") as f:
        f.write(definition)
    dll = os.path.join(folder, name + ".dll")
    subprocess.run([cc, "-shared", "-o", dll, os.path.join(folder, "src.c"), os.path.join(folder, name + ".def")],
                   check=True)
    return dll


def reverse_name_array(path):
    """The name array's entries in reverse order (the index array with them),
    so that a binary search misses names that are there."""
    data = bytearray(open(path, "rb").read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    directories = pe + 24 + (112 if magic == 0x20B else 96)
    export_rva = struct.unpack_from("<I", data, directories)[0]
    sections = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]

    def offset(rva):
        for i in range(struct.unpack_from("<H", data, pe + 6)[0]):
            virtual_size, va, raw_size, raw = struct.unpack_from("<IIII", data, sections + 40 * i + 8)
            if va <= rva < va + max(virtual_size, raw_size):
                return rva - va + raw
        raise ValueError("rva %x in no section" % rva)
    d = offset(export_rva)
    count, names, indices = struct.unpack_from("<I", data, d + 0x18)[0], *struct.unpack_from("<II", data, d + 0x20)
    n, i = offset(names), offset(indices)
    name_rows = list(struct.unpack_from("<%dI" % count, data, n))[::-1]
    index_rows = list(struct.unpack_from("<%dH" % count, data, i))[::-1]
    struct.pack_into("<%dI" % count, data, n, *name_rows)
    struct.pack_into("<%dH" % count, data, i, *index_rows)
    open(path, "wb").write(data)


def fixtures(lister, program, wine_run, cc, wine_dlls, work):
    folder = os.path.join(work, "fixtures")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "sub"))
    with open(os.path.join(folder, "src.c"), "w") as f:
        f.write(SOURCE)
    link(cc, folder, "tgt", TARGET_DEF)
    shutil.copy(os.path.join(folder, "tgt.dll"), os.path.join(folder, "sub", "deep.dll"))
    link(cc, folder, "hop", HOP_DEF)
    reverse_name_array(link(cc, folder, "unsorted", UNSORTED_DEF))
    rules = link(cc, folder, "rules", RULES_DEF)
    cycles = [link(cc, folder, name, text) for name, text in CYCLE_DEFS.items()]
    # API-set names through Wine's schema to Wine's DLLs, as its loader maps them.
    mine = ours(lister, [rules] + cycles, folder, search=[wine_dlls],
                schema=os.path.join(wine_dlls, "apisetschema.dll"))
    theirs = oracle(wine_run, program, [rules], folder)
    for dll in cycles:
        for key in ("#1", "Loop" if "cyca" in dll else "Back"):
            theirs.update(oracle(wine_run, program, [dll], folder, only=key))
            # A lookup whose process died printed nothing: the loader failed it.
            theirs.setdefault((dll, key), None)
    expected_reasons = {"Hash0": "no-ordinal", "HashMinus": "no-ordinal", "HashPast": "no-ordinal",
                        "CaseName": "no-name", "NoModule": "no-module", "NoName": "no-name", "Hidden": "no-name",
                        "Loop": "cycle", "Back": "cycle", "SetEmpty": "apiset-empty", "SetAbsent": "no-module"}
    bad = 0
    for (dll, key), (value, forwarder, reason) in sorted(mine.items()):
        if key in expected_reasons and reason != expected_reasons[key]:
            print("FAIL the rule fixtures: %s (%s) unresolved %r, expected %r" % (key, forwarder, reason,
                                                                                  expected_reasons[key]))
            bad += 1
    agreed, total = compare(theirs, mine, "the rule fixtures")
    return bad == 0 and agreed == total and total > 0


def wine_folder(lister, program, wine_run, folder, work):
    dlls = sorted(p for p in glob.glob(os.path.join(folder, "*.dll")) if is_pe(p))
    mine = ours(lister, dlls, folder, search=[folder])
    with_forwarders = sorted({dll for dll, _ in mine})
    batches = [with_forwarders[i:i + BATCH] for i in range(0, len(with_forwarders), BATCH)]
    theirs = {}
    for batch in batches:
        theirs.update(oracle(wine_run, program, batch, work))
    dangling = sum(1 for k, (v, _, _) in mine.items() if v is None and k in theirs and theirs[k] is None)
    agreed, total = compare(theirs, mine, "Wine's %s (%d DLLs with forwarders)" % (
        os.path.basename(folder), len(with_forwarders)), disabled_modules(wine_run))
    print("     of them %d lookups fail in both (dangling forwarders)" % dangling)
    return agreed == total and total > 0


def main():
    lister, program, wine_run, cc, folder, work = [os.path.abspath(a) if os.path.exists(a) else a for a in sys.argv[1:7]]
    os.makedirs(work, exist_ok=True)
    ok = fixtures(lister, program, wine_run, cc, folder, work)
    ok = wine_folder(lister, program, wine_run, folder, work) and ok
    if not ok:
        return 1
    print("TEST RAN TO ITS END")
    return 0


if __name__ == "__main__":
    sys.exit(main())
