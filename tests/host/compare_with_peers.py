#!/usr/bin/env python3
"""Checks the headless lister against peer tools on every real PE DLL that Wine
and the mingw toolchain put on this machine.

For each DLL:
- the listing's layout is the fixed one (path, header block, column header);
- its header fields equal what `objdump -p` reads from the export directory;
- its rows, as a multiset of (name, RVA, ordinal), equal the named exports of
  `llvm-readobj --coff-exports`. Exports without a name are left out of
  llvm's side: the listing shows only named exports.

Usage: compare_with_peers.py LIST_EXPORTS [DLL ...]
"""
import collections
import glob
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pe_headers  # noqa: E402

SEARCH = [
    "/usr/lib/i386-linux-gnu/wine/i386-windows/*.dll",
    "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.dll",
    "/usr/lib/gcc/i686-w64-mingw32/*/*.dll",
    "/usr/lib/gcc/x86_64-w64-mingw32/*/*.dll",
    "/usr/i686-w64-mingw32/lib/*.dll",
    "/usr/x86_64-w64-mingw32/lib/*.dll",
]
RULE = "-" * 46
HEADER_LABELS = ["Name of the module: ", "nBase: ", "NumberOfFunctions: ", "NumberOfNames: ",
                 "AddressOfFunctions: ", "AddressOfNames: ", "AddressOfNameOrdinals: "]


def run(args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)


def ours(tool, path):
    """(header fields, row multiset) or (None, failure text)."""
    r = run([tool, path])
    out = r.stdout
    if r.returncode != 0:
        return None, out.decode("latin-1")
    lines = out.split(b"\r\n")
    assert lines[-1] == b"", "listing must end in CR LF"
    lines = [l.decode("latin-1") for l in lines[:-1]]
    assert lines[0] == path, "line 1 is the path"
    assert lines[1] == "" and lines[2] == "======[ IMAGE_EXPORT_DIRECTORY ]======", "header block"
    fields = []
    for label, line in zip(HEADER_LABELS, lines[3:10]):
        assert line.startswith(label), "field line %r" % line
        fields.append(line[len(label):])
    assert lines[10] == "" and lines[11] == "RVA\tOrd.\tName" and lines[12] == RULE, "column header"
    rows = collections.Counter()
    for line in lines[13:]:
        rva, ordinal, name = line.split("\t", 2)
        assert re.fullmatch(r"[0-9A-F]+", rva) and not (len(rva) > 1 and rva[0] == "0"), line
        assert re.fullmatch(r"[0-9]+", ordinal), line
        rows[(name, int(rva, 16), int(ordinal))] += 1
    return fields, rows


def llvm_rows(path):
    text = run(["llvm-readobj", "--coff-exports", path]).stdout.decode("latin-1")
    rows = collections.Counter()
    for block in re.findall(r"Export \{(.*?)\}", text, re.S):
        entry = dict(re.findall(r"^\s*(\w+): ?(.*)$", block, re.M))
        if not entry.get("Name"):
            continue  # an export by ordinal only
        rows[(entry["Name"], int(entry["RVA"], 16), int(entry["Ordinal"]))] += 1
    return rows


def objdump_fields(path):
    text = run(["objdump", "-p", path]).stdout.decode("latin-1")
    def grab(pattern):
        m = re.search(pattern, text, re.M)
        return m.group(1) if m else None
    name = grab(r"^Name\s+[0-9a-f]+ (.*)$")
    values = [grab(r"^Ordinal Base\s+(-?\d+)"),
              grab(r"Export Address Table\s+([0-9a-f]+)\s*$"),
              grab(r"\[Name Pointer/Ordinal\] Table\s+([0-9a-f]+)"),
              grab(r"Table Addresses\s*\n\s*Export Address Table\s+([0-9a-f]+)"),
              grab(r"Name Pointer Table\s+([0-9a-f]+)"),
              grab(r"Ordinal Table\s+([0-9a-f]+)")]
    if name is None or None in values:
        return None
    base, functions, names, fa, na, oa = values
    return [name, str(int(base) & 0xFFFFFFFF), str(int(functions, 16)), str(int(names, 16)),
            "%X" % int(fa, 16), "%X" % int(na, 16), "%X" % int(oa, 16)]


def check(tool, path):
    fields, rows = ours(tool, path)
    if fields is None:
        # Only a DLL without an export directory may fail, and only this way.
        if rows != "No export information in this file":
            return "%s: failed with %r" % (path, rows)
        if llvm_rows(path):
            return "%s: we found no exports, llvm-readobj did" % path
        return None
    expected_rows = llvm_rows(path)
    if rows != expected_rows:
        missing = list((expected_rows - rows).items())[:5]
        extra = list((rows - expected_rows).items())[:5]
        return "%s: rows differ; only llvm-readobj: %s; only ours: %s" % (path, missing, extra)
    peer = objdump_fields(path)
    if peer is not None and peer != fields:
        return "%s: header %s, objdump -p reads %s" % (path, fields, peer)
    return None


def main():
    tool = sys.argv[1]
    paths = sys.argv[2:] or sorted(p for pattern in SEARCH for p in glob.glob(pattern))
    paths = [p for p in paths if os.path.isfile(p) and pe_headers.is_pe(p)]
    if not paths:
        print("no PE DLLs found; is Wine installed (scripts/bootstrap.sh)?")
        return 1
    # as many workers as CPUs this process may use (taskset, cgroups), not the machine's count
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0)) or 1) as pool:
        results = list(pool.map(lambda p: (p, check(tool, p)), paths))
    failures = [r for _, r in results if r]
    for f in failures[:20]:
        print("FAIL " + f)
    print("%d DLLs compared with llvm-readobj and objdump -p, %d differ" % (len(paths), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
