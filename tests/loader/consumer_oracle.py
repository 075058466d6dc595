#!/usr/bin/env python3
"""--diff v1 v2 --consumer against what Wine's loader does with each
consumer once v2 takes v1's place.

v2 of a DLL drops Beta, renumbers Delta from @4 to @5, puts Epsilon at @4
and makes Gamma forward to another DLL. Programs linked by mingw-w64 to v1
call one function each and print what it returns: Beta by name, @4 by
ordinal, Beta delay-loaded (GNU ld leaves the delay-import directory empty
for dlltool's delay libraries, so the fixture fills the entry in from the
link map, as other linkers write it; the program runs the same either way),
Alpha, Gamma. Each runs under v1 and under v2; what it does under v2 is the
loader's verdict:

  - the same output as under v1: ok;
  - it never prints the result, and ends with 0xC06D007F (in the low byte of
    its exit status): call-fails;
  - it never prints the result otherwise (Wine starts it and it dies at the
    call to the missing function; Windows refuses to start it): load-fails;
  - another result: calls-another, which list-exports says as wrong-function
    or retargeted (running cannot tell the two apart; both silently call
    something else).

The unfilled delay-loaded program is checked too: list-exports reads no
delay import there (nothing in the file says where the descriptors are), so
it says ok where the program fails at its call; that is the documented
limit, asserted here so that a change to it is seen.

An import through an API-set name is one of the DLL's when the schema maps
the name to it: a program importing Beta from api-ms-win-core-synch-l1-2-0
is a consumer of kernelbase.dll through Wine's schema (a list-exports check
alone: Wine maps the name to its own kernelbase).

Usage: consumer_oracle.py LISTER WINE_RUN CC DLLTOOL WINE_DLL_FOLDER WORK
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys

LIB = "int Alpha(void){return 1;} int Beta(void){return 2;} int Gamma(void){return 3;}\n" \
      "int Delta(void){return 4;} int Epsilon(void){return 5;}\n"
V1 = "LIBRARY v.dll\nEXPORTS\n  Alpha @1\n  Beta @2\n  Gamma @3\n  Delta @4\n"
V2 = "LIBRARY v.dll\nEXPORTS\n  Alpha @1\n  Gamma = other.Gamma @3\n  Epsilon @4\n  Delta @5\n"
OTHER = ("int Gamma(void){return 33;}\n", "LIBRARY other.dll\nEXPORTS\n  Gamma @1\n")
# The import library programs link with: Delta by ordinal alone.
IMPORTS = "LIBRARY v.dll\nEXPORTS\n  Alpha @1\n  Beta @2\n  Gamma @3\n  Delta @4 NONAME\n"
# program: (function, delay-loaded, list-exports' outcome, the loader's verdicts that agree)
PROGRAMS = {
    "byname": ("Beta", False, "load-fails", {"load-fails"}),
    "byordinal": ("Delta", False, "wrong-function", {"calls-another"}),
    "delayed": ("Beta", True, "call-fails", {"call-fails"}),
    "plain": ("Alpha", False, "ok", {"ok"}),
    "forwarded": ("Gamma", False, "retargeted", {"calls-another"}),
}


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, timeout=300, **kw)


def build(cc, dlltool, work):
    def write(name, text):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    for side, definition in (("v1", V1), ("v2", V2)):
        os.makedirs(os.path.join(work, side))
        write(side + ".def", definition)
        write("lib.c", LIB)
        subprocess.run([cc, "-shared", "-o", os.path.join(work, side, "v.dll"), os.path.join(work, "lib.c"),
                        os.path.join(work, side + ".def")], check=True)
    write("other.c", OTHER[0])
    write("other.def", OTHER[1])
    subprocess.run([cc, "-shared", "-o", os.path.join(work, "v2", "other.dll"), os.path.join(work, "other.c"),
                    os.path.join(work, "other.def")], check=True)
    write("imports.def", IMPORTS)
    subprocess.run([dlltool, "-d", os.path.join(work, "imports.def"), "-l", os.path.join(work, "libv.a")], check=True)
    subprocess.run([dlltool, "-d", os.path.join(work, "imports.def"), "-y", os.path.join(work, "libvdelay.a")],
                   check=True)
    programs = {}
    for name, (function, delay, _, _) in PROGRAMS.items():
        write(name + ".c", '#include <stdio.h>\nint %s(void);\nint main(void){printf("start\\n");fflush(stdout);'
                           'printf("%%d\\n",%s());return 0;}\n' % (function, function))
        exe = os.path.join(work, name + ".exe")
        subprocess.run([cc, "-o", exe, os.path.join(work, name + ".c"), "-L" + work,
                        "-lvdelay" if delay else "-lv", "-Wl,-Map=" + exe + ".map"], check=True)
        if delay:
            shutil.copy(exe, os.path.join(work, "delayed-unfilled.exe"))
            fill_delay_directory(exe)
        programs[name] = exe
    return programs


def fill_delay_directory(exe):
    """Data directory 13 pointed at the descriptor dlltool's library brought."""
    symbol = re.search(r"(0x[0-9a-f]+)\s+_*DELAY_IMPORT_DESCRIPTOR_\w+", open(exe + ".map").read())
    data = bytearray(open(exe, "rb").read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    plus = struct.unpack_from("<H", data, pe + 24)[0] == 0x20B
    base = struct.unpack_from("<Q" if plus else "<I", data, pe + 24 + (24 if plus else 28))[0]
    struct.pack_into("<II", data, pe + 24 + (112 if plus else 96) + 8 * 13, int(symbol.group(1), 16) - base, 32)
    open(exe, "wb").write(data)


def verdict(before, after):
    """What Wine's loader did with a program under v2, from its runs."""
    out_before = before.stdout.replace(b"\r", b"").split(b"\n")
    out_after = after.stdout.replace(b"\r", b"").split(b"\n")
    if out_after[:2] == out_before[:2]:
        return "ok"
    if len(out_after) > 1 and out_after[1].strip().lstrip(b"-").isdigit():
        return "calls-another"
    if after.returncode & 0xFF == 0x7F:
        return "call-fails"
    return "load-fails"


def api_set_consumer(lister, cc, dlltool, wine_dlls, work):
    folder = os.path.join(work, "apiset")
    for side in ("v1", "v2"):
        os.makedirs(os.path.join(folder, side))
        shutil.copy(os.path.join(work, side, "v.dll"), os.path.join(folder, side, "kernelbase.dll"))
    definition = os.path.join(folder, "contract.def")
    with open(definition, "w") as f:
        f.write("LIBRARY api-ms-win-core-synch-l1-2-0.dll\nEXPORTS\n  Beta @2\n")
    subprocess.run([dlltool, "-d", definition, "-l", os.path.join(folder, "libcontract.a")], check=True)
    exe = os.path.join(folder, "apiset.exe")
    subprocess.run([cc, "-o", exe, os.path.join(work, "byname.c"), "-L" + folder, "-lcontract"], check=True)
    sides = [os.path.join(folder, "v1", "kernelbase.dll"), os.path.join(folder, "v2", "kernelbase.dll")]
    schema = "--apiset-schema=" + os.path.join(wine_dlls, "apisetschema.dll")
    good = True
    for what, extra, want in (("through Wine's schema", [schema], "load-fails"), ("without a schema", [], "ok")):
        r = run([lister, "--diff", "--format=json", "--consumer=" + exe] + extra + sides)
        lines = r.stdout.decode().splitlines()
        got = json.loads(lines[1])["outcome"] if len(lines) > 1 else None
        ok = got == want
        good = good and ok
        print("%s an import from api-ms-win-core-synch-l1-2-0 %s: %s (got %s)" % ("ok  " if ok else "FAIL", what,
                                                                                 want, got))
    return good


def main():
    lister, wine_run, cc, dlltool, wine_dlls, work = sys.argv[1:7]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    programs = build(cc, dlltool, work)
    failures = 0
    for side in ("v1", "v2"):
        for exe in list(programs.values()) + [os.path.join(work, "delayed-unfilled.exe")]:
            shutil.copy(exe, os.path.join(work, side))
    runs = {}
    for name in list(programs) + ["delayed-unfilled"]:
        for side in ("v1", "v2"):
            runs[(name, side)] = run([wine_run, name + ".exe"], cwd=os.path.join(work, side))
    r = run([lister, "--diff", "--format=json"] + ["--consumer=" + os.path.join(work, "v1", n + ".exe")
                                                   for n in list(programs) + ["delayed-unfilled"]] +
            [os.path.join(work, "v1", "v.dll"), os.path.join(work, "v2", "v.dll")])
    reports = {os.path.basename(o["consumer"])[:-4]: o for o in map(json.loads, r.stdout.decode().splitlines()[1:])}
    agree = 0
    for name, (_, _, outcome, verdicts) in PROGRAMS.items():
        loader = verdict(runs[(name, "v1")], runs[(name, "v2")])
        mine = reports.get(name, {}).get("outcome")
        ok = mine == outcome and loader in verdicts
        agree += ok
        failures += not ok
        print("%s %s: list-exports %s, Wine's loader %s (v2 printed %r, exit %d)" % (
            "ok  " if ok else "FAIL", name, mine, loader, runs[(name, "v2")].stdout[:40],
            runs[(name, "v2")].returncode))
    loader = verdict(runs[("delayed-unfilled", "v1")], runs[("delayed-unfilled", "v2")])
    mine = reports.get("delayed-unfilled", {}).get("outcome")
    ok = mine == "ok" and loader == "call-fails"
    failures += not ok
    print("%s delay imports GNU ld left out of the directory: list-exports %s (it sees none), Wine's loader %s" % (
        "ok  " if ok else "FAIL", mine, loader))
    ok = r.returncode == 1
    failures += not ok
    print("%s exit code %d with consumers that break" % ("ok  " if ok else "FAIL", r.returncode))
    failures += not api_set_consumer(lister, cc, dlltool, wine_dlls, work)
    print("%d of %d consumers agree with Wine's loader" % (agree, len(PROGRAMS)))
    if failures:
        return 1
    print("TEST RAN TO ITS END")
    return 0


if __name__ == "__main__":
    sys.exit(main())
