#!/usr/bin/env python3
"""How often list-exports --demangle shows what the reference demanglers
print: GNU names of mingw's libstdc++-6.dll against c++filt, MSVC names of
Wine's msvcp90.dll against llvm-undname, 32- and 64-bit DLLs alike. The
names go through the twin's own demangler (tests/tools/demangle_names, the
code list-exports uses), natively or under Wine.

Passes when at least 99% of each set is identical and every name the
demangler refuses comes back as it was. Prints the figures.

Usage: demangle_accuracy.py DEMANGLE_NAMES HOST_LISTER [--wine-run RUNNER]
"""
import argparse
import glob
import json
import subprocess
import sys

SETS = [
    ("GNU", "c++filt", ["/usr/lib/gcc/i686-w64-mingw32/*-posix/libstdc++-6.dll",
                        "/usr/lib/gcc/x86_64-w64-mingw32/*-posix/libstdc++-6.dll"], b"_Z"),
    ("MSVC", "llvm-undname", ["/usr/lib/i386-linux-gnu/wine/i386-windows/msvcp90.dll",
                              "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/msvcp90.dll"], b"?"),
]
REQUIRED = 0.99


def names_of(lister, path, prefix):
    out = subprocess.run([lister, "--format=json", path], stdout=subprocess.PIPE, check=True).stdout
    record = json.loads(out)
    names = [n.encode("utf-8", "surrogateescape") for e in record["exports"] for n in e["names"]]
    return [n for n in names if n.startswith(prefix)]


def reference(tool, names):
    """What the reference prints for each name; None where it refuses."""
    data = b"".join(n + b"\n" for n in names)
    out = subprocess.run([tool], input=data, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True).stdout
    if tool == "c++filt":
        lines = out.split(b"\n")[:len(names)]
        return [None if line == name else line for line, name in zip(lines, names)]
    # llvm-undname: the name, the text or an error, a blank line.
    lines = out.split(b"\n")
    texts = [lines[3 * i + 1] for i in range(len(names))]
    return [None if t.startswith(b"error: ") else t for t in texts]


def ours(program, wine_run, names):
    data = b"".join(n + b"\n" for n in names)
    command = ([wine_run] if wine_run else []) + [program]
    out = subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True, timeout=300).stdout
    lines = out.replace(b"\r\n", b"\n").split(b"\n")[:len(names)]
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("lister")
    ap.add_argument("--wine-run")
    args = ap.parse_args()
    failures = 0
    for kind, tool, patterns, prefix in SETS:
        paths = sorted(p for pattern in patterns for p in glob.glob(pattern))
        if not paths:
            print("FAIL no DLL for the %s set (%s); is the bootstrap done?" % (kind, " ".join(patterns)))
            failures += 1
            continue
        for path in paths:
            names = names_of(args.lister, path, prefix)
            want = reference(tool, names)
            got = ours(args.program, args.wine_run, names)
            same = refused = refused_by_both = kept_wrong = 0
            shown = []
            for name, w, g in zip(names, want, got):
                if g.startswith(b"-"):
                    refused += 1
                    if g[1:] != name:
                        kept_wrong += 1
                    if w is None:
                        same += 1
                        refused_by_both += 1
                    elif len(shown) < 3:
                        shown.append("refused, %s: %r -> %r" % (tool, name, w))
                elif g[1:] == w:
                    same += 1
                elif len(shown) < 3:
                    shown.append("%r: ours %r, %s %r" % (name, g[1:], tool, w))
            ok = len(got) == len(names) and names and same >= REQUIRED * len(names) and kept_wrong == 0
            print("%s %s names of %s: %d, %d identical to %s (%.2f%%), %d kept raw (%d refused by %s too), "
                  "%d kept wrong" % ("ok  " if ok else "FAIL", kind, path, len(names), same, tool,
                                     100.0 * same / max(1, len(names)), refused, refused_by_both, tool, kept_wrong))
            for line in shown:
                print("     " + line)
            failures += not ok
    if failures:
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


if __name__ == "__main__":
    sys.exit(main())
