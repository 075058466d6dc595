#!/usr/bin/env python3
"""list-exports --format=def --decorate against mingw-w64's i686 import libraries.

The oracle: mingw-w64's own import libraries (the lib*.a of Debian's
mingw-w64-i686-dev), written from hand-made .def files, carry each
function's decoration (_Name@N stdcall, _Name cdecl, @Name@N fastcall, C++
names as they are). For each Wine i386 DLL that has such a library, the DLL
is first copied with its COFF symbol table stripped (Wine's builds carry
one; a DLL from Windows does not), and so is every other file of Wine's
folder, so that forwarders and import thunks land in stripped copies too.

For each name both the library and the DLL have:
  ours: decided (written Name@N, @Name@N or Name, no "cannot decide"
        comment), and then right or wrong; or undecided.
  gendef (mingw-w64-tools), the peer that also reads the code: its lines
        without "Check!!!", right or wrong; and those with it.
Every .def must be taken by dlltool -k. Prints the figures, the classes of
the undecided and wrong names, and the cost of --decorate.

With --sample N, every Nth DLL of the sorted pairs and a few always (those
the acceptance program calls): a light run for CI; only the folder's files
those DLLs reach are stripped. Without it, all of them.

Fails when fewer than MIN_AGREEMENT of the decided names agree, when ours
gets fewer names right than gendef, or when dlltool refuses a .def.

Usage: decorate_accuracy.py LISTER WORK [--sample N] [--gendef GENDEF]
"""
import argparse
import collections
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from work_folder import fresh_folder  # noqa: E402

WINE = "/usr/lib/i386-linux-gnu/wine/i386-windows"
LIBS = "/usr/i686-w64-mingw32/lib"
MIN_AGREEMENT = 0.99
ALWAYS = {"version.dll", "kernel32.dll", "user32.dll", "ntdll.dll", "msvcrt.dll"}
ENTRY = re.compile(r'^  ("[^"]*"|\S+)( = ("[^"]*"|\S+))?( @\d+)?( NONAME)?( DATA)?$')
UNDECIDED = "; cannot decide: "
TAIL_BYTES = re.compile(r"@\d+$")


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, **kw)


def symbol_base(symbol):
    """The export name a decorated symbol stands for."""
    if symbol.startswith("?"):
        return symbol
    if symbol.startswith("@"):
        return TAIL_BYTES.sub("", symbol[1:])
    return TAIL_BYTES.sub("", symbol)


def oracle(lib, nm):
    """export name -> the symbol a .def for dlltool -k writes for it."""
    out = run([nm, lib]).stdout.decode("latin-1")
    names = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 3 or parts[1] != "I" or not parts[2].startswith("__imp_"):
            continue
        symbol = parts[2][len("__imp_"):]
        if symbol.startswith("_"):
            symbol = symbol[1:]
        names.setdefault(symbol_base(symbol), symbol)
    return names


def kind_of(symbol):
    if symbol.startswith("?"):
        return "C++"
    if symbol.startswith("@"):
        return "fastcall"
    if TAIL_BYTES.search(symbol):
        return "stdcall@0" if symbol.endswith("@0") else "stdcall"
    return "cdecl"


def pairs():
    files = {os.path.basename(p).lower(): p for p in glob.glob(os.path.join(WINE, "*"))}
    found = []
    for lib in sorted(glob.glob(os.path.join(LIBS, "lib*.a"))):
        stem = os.path.basename(lib)[3:-2].lower()
        for ext in (".dll", ".drv", ".exe", ".sys", ".ocx", ".cpl", ".acm"):
            if stem + ext in files:
                found.append((stem + ext, files[stem + ext], lib))
                break
    return found


def strip_copy(args):
    strip, source, target = args
    r = run([strip, "--strip-all", "-o", target, source])
    if r.returncode != 0:
        shutil.copyfile(source, target)  # not a PE image: kept as it is


def has_symbol_table(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:2] != b"MZ" or len(head) < 0x40:
        return False
    lfanew = struct.unpack_from("<I", head, 0x3C)[0]
    if lfanew + 24 > len(head) or head[lfanew:lfanew + 4] != b"PE\0\0":
        return False
    pointer, count = struct.unpack_from("<II", head, lfanew + 4 + 8)
    return pointer != 0 and count != 0


def reached(chosen):
    """The folder's files that the chosen DLLs' forwarders and imports name, and theirs (for --sample)."""
    import_re = re.compile(rb"([A-Za-z0-9_\-]+\.(?:dll|drv|exe|sys|exe16|dll16))", re.I)
    files = {os.path.basename(p).lower(): p for p in glob.glob(os.path.join(WINE, "*"))}
    todo, seen = list(chosen), set(chosen)
    while todo:
        name = todo.pop()
        with open(files[name], "rb") as f:
            data = f.read()
        words = {m.group(1).decode().lower() for m in import_re.finditer(data)}
        words |= {w.decode().lower() + ".dll" for w in re.findall(rb"\0([a-z0-9_]+)\.[A-Za-z_]\w*\0", data)}
        for w in words:
            if w in files and w not in seen:
                seen.add(w)
                todo.append(w)
    return seen


def parse_ours(text):
    """export name -> (symbol, decided, why); DATA and NONAME left out."""
    rows = {}
    why = None  # the comment line before an entry
    for line in text.splitlines():
        if line.startswith(UNDECIDED):
            why = line[len(UNDECIDED):]
            continue
        m = ENTRY.match(line)
        if not m:
            continue
        if not (m.group(5) or m.group(6)):
            symbol = m.group(1).strip('"')
            rows.setdefault(symbol_base(symbol), (symbol, why is None, why))
        why = None
    return rows


def parse_gendef(text):
    """export name -> (symbol, checked): checked is False on a "Check!!!" line."""
    rows = {}
    section = False
    for line in text.splitlines():
        if line.startswith("EXPORTS"):
            section = True
            continue
        if not section or not line.strip() or line.startswith(";"):
            continue
        body, _, comment = line.partition(";")
        words = body.split()
        if not words:
            continue
        symbol = words[0].strip('"')
        if re.fullmatch(r"ord_\d+", symbol) or "DATA" in words[1:]:
            continue
        rows.setdefault(symbol_base(symbol), (symbol, "Check!!!" not in comment))
    return rows


def wine_stubs(nm, paths):
    """The names Wine's own symbol tables call stubs for unimplemented
    functions (___wine_stub_NAME), in any of the unstripped files: only to
    class the undecided names in the figures, never as an input."""
    names = set()
    for path in paths:
        for line in run([nm, path]).stdout.decode("latin-1").splitlines():
            at = line.find(" ___wine_stub_")
            if at >= 0:
                names.add(line[at + len(" ___wine_stub_"):].strip())
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lister")
    ap.add_argument("work")
    ap.add_argument("--sample", type=int, default=0)
    ap.add_argument("--gendef", default=shutil.which("gendef"))
    args = ap.parse_args()
    strip = shutil.which("i686-w64-mingw32-strip")
    nm = shutil.which("i686-w64-mingw32-nm")
    dlltool = shutil.which("i686-w64-mingw32-dlltool")
    if not (strip and nm and dlltool and args.gendef):
        print("FAIL: needs i686-w64-mingw32-strip, -nm, -dlltool and gendef (scripts/bootstrap.sh installs them)")
        return 1
    work = fresh_folder(args.work)
    stripped = os.path.join(work, "stripped")
    os.makedirs(stripped)
    all_pairs = pairs()
    chosen = all_pairs
    if args.sample:
        chosen = [p for i, p in enumerate(all_pairs) if i % args.sample == 0 or p[0] in ALWAYS]
    if args.sample:
        wanted = reached({name for name, _, _ in chosen})
    else:
        wanted = {os.path.basename(p).lower() for p in glob.glob(os.path.join(WINE, "*"))}
    sources = [p for p in glob.glob(os.path.join(WINE, "*")) if os.path.basename(p).lower() in wanted]
    jobs = min(len(os.sched_getaffinity(0)), 4)
    with ThreadPoolExecutor(jobs) as pool:
        list(pool.map(strip_copy, [(strip, s, os.path.join(stripped, os.path.basename(s))) for s in sources]))
    left = [name for name, _, _ in chosen if has_symbol_table(os.path.join(stripped, name))]
    if left:
        print("FAIL: still a symbol table in " + ", ".join(left[:5]))
        return 1

    def one(pair):
        name, _, lib = pair
        dll = os.path.join(stripped, name)
        started = time.perf_counter()
        r = run([args.lister, "--format=def", "--decorate", dll])
        spent = time.perf_counter() - started
        ours = r.stdout.decode("utf-8", "replace")
        deffile = os.path.join(work, name + ".def")
        with open(deffile, "w", encoding="utf-8") as f:
            f.write(ours)
        lib_out = os.path.join(work, "lib" + name + ".a")
        taken = run([dlltool, "-k", "-d", deffile, "-l", lib_out])
        g = run([args.gendef, "-", dll], cwd=work)
        return name, lib, r.returncode, ours, taken.returncode == 0 and os.path.exists(lib_out), \
            g.stdout.decode("utf-8", "replace"), spent

    with ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(one, chosen))
    # The stripped copies are Wine's whole folder again (about 160 MB).
    shutil.rmtree(stripped)

    stubs = wine_stubs(nm, [source for _, source, _ in chosen])
    counts = collections.Counter()
    wrong_classes = collections.Counter()
    undecided_classes = collections.Counter()
    gendef_wrong = collections.Counter()
    examples = collections.defaultdict(list)
    refused = []
    spent = 0.0
    for name, lib, code, ours_text, taken, gendef_text, seconds in results:
        spent += seconds
        if code not in (0, 1) or not taken:
            refused.append(name)
        expected = oracle(lib, nm)
        ours = parse_ours(ours_text)
        theirs = parse_gendef(gendef_text)
        for base, want in expected.items():
            if base not in ours:
                continue
            counts["names"] += 1
            counts["kind " + kind_of(want)] += 1
            symbol, decided, why = ours[base]
            if not decided:
                counts["undecided"] += 1
                cls = why.split(",")[0]
                if cls == "never returns":
                    cls += " (a Wine stub)" if base in stubs else " (other)"
                undecided_classes[cls] += 1
                if len(examples[cls]) < 4:
                    examples[cls].append(f"{name}!{base}")
            elif symbol == want:
                counts["right"] += 1
            else:
                counts["wrong"] += 1
                cls = kind_of(symbol) + " for " + kind_of(want)
                wrong_classes[cls] += 1
                if len(examples[cls]) < 4:
                    examples[cls].append(f"{name}!{base}: {symbol} (library: {want})")
            if base in theirs:
                g, checked = theirs[base]
                counts["gendef checked" if checked else "gendef unchecked"] += 1
                if g == want:
                    counts["gendef right" + ("" if checked else " unchecked")] += 1
                elif checked:
                    gendef_wrong[kind_of(g) + " for " + kind_of(want)] += 1

    decided = counts["right"] + counts["wrong"]
    gendef_right_all = counts["gendef right"] + counts["gendef right unchecked"]
    agreement = counts["right"] / decided if decided else 0.0
    gendef_agreement = counts["gendef right"] / counts["gendef checked"] if counts["gendef checked"] else 0.0
    print(f"{len(chosen)} DLLs of {len(all_pairs)} with an import library; {counts['names']} names both have")
    print("  kinds in the libraries: " + ", ".join(f"{k[5:]} {v}" for k, v in sorted(counts.items()) if k.startswith("kind ")))
    print(f"ours: {decided} decided, {counts['right']} agree ({100 * agreement:.2f}%), {counts['wrong']} wrong, "
          f"{counts['undecided']} undecided")
    print(f"gendef: {counts['gendef checked']} lines without Check!!!, {counts['gendef right']} agree "
          f"({100 * gendef_agreement:.2f}%); right in all lines: {gendef_right_all}")
    print(f"names right: ours {counts['right']}, gendef {gendef_right_all}")
    for title, classes in (("undecided", undecided_classes), ("ours wrong", wrong_classes),
                           ("gendef wrong (lines without Check!!!)", gendef_wrong)):
        print(title + ":")
        for cls, n in classes.most_common(12):
            print(f"  {n:6d}  {cls}")
            for e in examples.get(cls, []) if title != "gendef wrong (lines without Check!!!)" else []:
                print("            " + e)
    print(f"cost: {spent:.2f} s of --decorate over {len(chosen)} DLLs, one process each "
          f"(sum of wall times, {jobs} at a time)")
    failed = False
    if refused:
        print("FAIL: dlltool -k refused, or list-exports failed on: " + ", ".join(refused[:10]))
        failed = True
    if agreement < MIN_AGREEMENT:
        print(f"FAIL: {100 * agreement:.2f}% of the decided names agree, fewer than {100 * MIN_AGREEMENT:.0f}%")
        failed = True
    if counts["right"] <= gendef_right_all:
        print(f"FAIL: ours gets {counts['right']} names right, gendef {gendef_right_all}")
        failed = True
    if failed:
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


if __name__ == "__main__":
    sys.exit(main())
