#!/usr/bin/env python3
"""--diff OLD NEW --consumer over Wine's x64 files as consumers of a changed
system DLL, with pefile as the independent reader of their imports.

OLD is Wine's shlwapi.dll (imported by name and, by a few DLLs, by
ordinal) as its JSON record; NEW is that record changed: the names most
imported removed, two ordinals that programs import by ordinal given each
other's names, a name retargeted to another forwarder. For each consumer
(every PE file of the folder that imports shlwapi.dll) the outcome and the
imports behind it, worked out here from pefile's reading of its imports,
must be list-exports' own. Then each of a few DLLs that most files import
from against a NEW with no exports, in both of Wine's folders: every import
row of theirs must be pefile's. Prints the agreement figures.

Usage: consumers_pefile.py LISTER WORK
"""
import collections
import glob
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pe_headers import is_pe  # noqa: E402

try:
    import pefile
except ImportError:  # Debian's python3-pefile, when another python3 runs this
    sys.path.append("/usr/lib/python3/dist-packages")
    import pefile

FOLDER = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
DLL = "shlwapi.dll"
# DLLs whose every export a NEW without exports takes away: each consumer's
# whole import list of them is then load-fails, so every import row that
# list-exports reads is compared with pefile's.
EMPTIED = ["kernel32.dll", "ntdll.dll", "ucrtbase.dll", "msvcrt.dll", "user32.dll", "ole32.dll", "advapi32.dll"]
WORST = ["ok", "retargeted", "wrong-function", "call-fails", "load-fails"]


def imports_of(path, dll=DLL):
    """[(delay, by_ordinal, ordinal, name)] of `dll`, as pefile reads them."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
                                           pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"]])
    out = []
    for delay, entries in ((False, getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])),
                           (True, getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", []))):
        for entry in entries:
            module = entry.dll.decode("latin-1").lower()
            if module != dll and module + ".dll" != dll:
                continue
            for i in entry.imports:
                if i.import_by_ordinal:
                    out.append((delay, True, i.ordinal, None))
                else:
                    out.append((delay, False, None, i.name.decode("latin-1")))
    return out


def expected_outcomes(imports, old, new):
    """What the rules give for pefile's imports: (worst, sorted affected)."""
    def index(record):
        names, ordinals = {}, {}
        for e in record["exports"]:
            ordinals[e["ordinal"]] = e
            for n in e["names"]:
                names.setdefault(n, e)
        return names, ordinals
    old_names, old_ordinals = index(old)
    new_names, new_ordinals = index(new)
    affected = []
    for delay, by_ordinal, ordinal, name in imports:
        was = old_ordinals.get(ordinal) if by_ordinal else old_names.get(name)
        now = new_ordinals.get(ordinal) if by_ordinal else new_names.get(name)
        if now is None:
            outcome = "call-fails" if delay else "load-fails"
        elif by_ordinal and was is not None and was["names"] and not set(was["names"]) & set(now["names"]):
            outcome = "wrong-function"
        elif was is not None and was["forwarder"] != now["forwarder"]:
            outcome = "retargeted"
        else:
            continue
        affected.append((outcome, ordinal if by_ordinal else None, name, delay))
    worst = max([WORST.index(a[0]) for a in affected] + [0])
    return WORST[worst], sorted(affected, key=repr)


def emptied(lister, work):
    """Each DLL of EMPTIED against a NEW with no exports, in both of Wine's
    folders (PE32+ and PE32): the consumers' import rows, all of them
    load-fails, must be pefile's."""
    good = True
    for folder in (FOLDER, "/usr/lib/i386-linux-gnu/wine/i386-windows"):
        good = emptied_in(lister, work, folder) and good
    return good


def emptied_in(lister, work, folder):
    files = sorted(p for p in glob.glob(os.path.join(folder, "*")) if is_pe(p))
    rows = agreeing = consumers_total = 0
    good = True
    for dll in EMPTIED:
        old = json.loads(subprocess.run([lister, "--format=json", os.path.join(folder, dll)],
                                        stdout=subprocess.PIPE, check=True).stdout)
        new = dict(old, exports=[], number_of_functions=0, number_of_names=0)
        tag = os.path.basename(folder) + "-" + dll
        old_path, new_path = os.path.join(work, "all-" + tag + ".json"), os.path.join(work, "none-" + tag + ".json")
        with open(old_path, "w") as f:
            json.dump(old, f)
        with open(new_path, "w") as f:
            json.dump(new, f)
        consumers = {}
        for path in files:
            try:
                imports = imports_of(path, dll)
            except pefile.PEFormatError:
                continue
            if imports:
                consumers[path] = imports
        listing = os.path.join(work, "consumers-" + tag + ".txt")
        with open(listing, "w") as f:
            f.write("".join(p + "\n" for p in consumers))
        r = subprocess.run([lister, "--diff", "--format=json", "--consumer=@" + listing, old_path, new_path],
                           stdout=subprocess.PIPE, check=False)
        reports = {o["consumer"]: o for o in map(json.loads, r.stdout.decode().splitlines()[1:])}
        for path, imports in consumers.items():
            expected = sorted((("call-fails" if d else "load-fails"), o if b else None, n, d) for d, b, o, n in imports)
            got = reports.get(path, {"imports": []})
            mine = sorted((i["outcome"], i["ordinal"], i["name"], i["delay"]) for i in got["imports"])
            rows += len(expected)
            if mine == expected:
                agreeing += len(expected)
            else:
                good = False
                print("FAIL %s's imports of %s: pefile %d rows, list-exports %d" % (
                    os.path.basename(path), dll, len(expected), len(mine)))
        consumers_total += len(consumers)
    print("%s %s: every import row of %s: %d of %d rows in %d consumers agree with pefile's" % (
        "ok  " if good else "FAIL", os.path.basename(folder), ", ".join(EMPTIED), agreeing, rows, consumers_total))
    return good


def main():
    lister, work = sys.argv[1:3]
    os.makedirs(work, exist_ok=True)
    old = json.loads(subprocess.run([lister, "--format=json", os.path.join(FOLDER, DLL)], stdout=subprocess.PIPE,
                                    check=True).stdout)
    consumers = {}
    for path in sorted(glob.glob(os.path.join(FOLDER, "*"))):
        if not is_pe(path):
            continue
        try:
            imports = imports_of(path)
        except pefile.PEFormatError:
            continue
        if imports:
            consumers[path] = imports
    counts = collections.Counter(name for imports in consumers.values() for _, _, _, name in imports if name)
    by_ordinal = sorted({o for imports in consumers.values() for _, b, o, _ in imports if b})

    new = json.loads(json.dumps(old))
    exports = {e["ordinal"]: e for e in new["exports"]}
    removed = [n for n, _ in counts.most_common(5)]
    for e in new["exports"]:
        e["names"] = [n for n in e["names"] if n not in removed]
    swap = [o for o in by_ordinal if o in exports and exports[o]["names"]][:2]
    if len(swap) == 2:
        a, b = exports[swap[0]], exports[swap[1]]
        a["names"], b["names"] = b["names"], a["names"]
    retarget = [n for n, _ in counts.most_common(12) if n not in removed][0]
    for e in new["exports"]:
        if retarget in e["names"]:
            e["forwarder"] = "kernelbase." + retarget + "Elsewhere"
    new["exports"] = [e for e in new["exports"] if e["names"] or e["ordinal"] in exports]
    old_path, new_path = os.path.join(work, "old.json"), os.path.join(work, "new.json")
    with open(old_path, "w") as f:
        json.dump(old, f)
    with open(new_path, "w") as f:
        json.dump(new, f)
    listing = os.path.join(work, "consumers.txt")
    with open(listing, "w") as f:
        f.write("".join(p + "\n" for p in consumers))
    r = subprocess.run([lister, "--diff", "--format=json", "--consumer=@" + listing, old_path, new_path],
                       stdout=subprocess.PIPE, check=False)
    lines = r.stdout.decode().splitlines()
    reports = {o["consumer"]: o for o in map(json.loads, lines[1:])}
    agree, seen = 0, collections.Counter()
    problems = []
    for path, imports in consumers.items():
        worst, affected = expected_outcomes(imports, old, new)
        got = reports.get(path)
        mine = None if got is None else (got["outcome"], sorted(
            ((i["outcome"], i["ordinal"], i["name"], i["delay"]) for i in got["imports"]), key=repr))
        seen[worst] += 1
        if mine == (worst, affected):
            agree += 1
        elif len(problems) < 10:
            problems.append("%s: pefile's imports give %s %r, list-exports %r" % (os.path.basename(path), worst,
                                                                                 affected[:4], mine))
    for p in problems:
        print("FAIL " + p)
    breaks = any(w != "ok" for w in seen if seen[w])
    code_ok = r.returncode == (1 if breaks else 0)
    print("%s %d of %d consumers of %s agree with pefile's reading (%s); removed %s, swapped @%s, retargeted %s" % (
        "ok  " if agree == len(consumers) else "FAIL", agree, len(consumers), DLL,
        ", ".join("%s %d" % (w, seen[w]) for w in WORST if seen[w]), removed, swap, retarget))
    print("%s exit code %d" % ("ok  " if code_ok else "FAIL", r.returncode))
    every = emptied(lister, work)
    if agree != len(consumers) or not code_ok or not all(seen[w] for w in ("ok", "load-fails", "retargeted")):
        return 1
    if not every:
        return 1
    print("TEST RAN TO ITS END")
    return 0


if __name__ == "__main__":
    sys.exit(main())
