#!/usr/bin/env python3
"""Import libraries from --decorate .def files link a C program that runs.

Wine's i386 version.dll, kernel32.dll and user32.dll, copied with their COFF
symbol tables stripped (and the DLLs their forwarders and imports name, so
that those land in stripped copies too), each give a .def of
list-exports --format=def --decorate; dlltool -k makes an import library of
each. A C program calls WINAPI functions of all three through their headers
(the headers give the decorated names: GetFileVersionInfoSizeA@8 ...) and is
linked against those libraries before mingw-w64's own (the link trace must
show ours taken), so that mingw-w64's start-up code's own calls of kernel32
go through them too; under Wine it must print what the calls returned.

With --wine-run, the lister is the Windows twin, run under Wine, and each
.def must be the Linux twin's (--linux-lister) byte for byte.

Usage: decorate_links.py LISTER WORK --cc GCC [--wine-run RUNNER --linux-lister L]
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, here)
from decorate_accuracy import WINE, has_symbol_table, reached, strip_copy  # noqa: E402
from work_folder import fresh_folder  # noqa: E402

DLLS = ["version.dll", "kernel32.dll", "user32.dll"]

PROGRAM = r"""
#include <windows.h>
#include <stdio.h>

int main(void) {
  char self[MAX_PATH], text[64];
  DWORD handle = 0;
  DWORD got = GetModuleFileNameA(NULL, self, MAX_PATH);                                 /* kernel32, @12 */
  DWORD size = GetFileVersionInfoSizeA("C:\\windows\\system32\\kernel32.dll", &handle);  /* version, @8 */
  int length = wsprintfA(text, "%d-%s", 42, "abc");                                       /* user32, cdecl */
  CharUpperA(text);                                                                       /* user32, @4 */
  HMODULE kernel = GetModuleHandleA("kernel32.dll");                                      /* kernel32, @4 */
  FARPROC tick = GetProcAddress(kernel, "GetTickCount");                                  /* kernel32, @8 */
  DWORD now = GetTickCount();                                                             /* kernel32, @0 */
  int width = GetSystemMetrics(SM_CXSCREEN);                                              /* user32, @4 */
  printf("path %d version info %d text %s %d proc %d tick %d metrics %d\n", got > 0, size > 0, text, length,
         tick != NULL, now != 0, width >= 0);
  return 0;
}
"""
EXPECTED = "path 1 version info 1 text 42-ABC 6 proc 1 tick 1 metrics 1"


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, **kw)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lister")
    ap.add_argument("work")
    ap.add_argument("--cc", required=True)
    ap.add_argument("--wine-run")
    ap.add_argument("--linux-lister")
    args = ap.parse_args()
    strip = shutil.which("i686-w64-mingw32-strip")
    dlltool = shutil.which("i686-w64-mingw32-dlltool")
    work = fresh_folder(args.work)
    stripped = os.path.join(work, "stripped")
    libs = os.path.join(work, "libs")
    os.makedirs(stripped)
    os.makedirs(libs)
    for name in sorted(reached(set(DLLS))):
        strip_copy((strip, os.path.join(WINE, name), os.path.join(stripped, name)))
    failures = []
    for name in DLLS:
        dll = os.path.join(stripped, name)
        if has_symbol_table(dll):
            failures.append(name + ": the copy still has a symbol table")
            continue
        command = ([args.wine_run] if args.wine_run else []) + [args.lister, "--format=def", "--decorate", dll]
        r = run(command)
        if r.returncode != 0 or not r.stdout:
            failures.append(f"{name}: list-exports exit {r.returncode}: {r.stderr.decode(errors='replace')}")
            continue
        definition = r.stdout
        if args.linux_lister:
            linux = run([args.linux_lister, "--format=def", "--decorate", dll]).stdout
            if linux != definition:
                failures.append(name + ": the Windows twin's .def is not the Linux twin's")
        deffile = os.path.join(work, name[:-4] + ".def")
        with open(deffile, "wb") as f:
            f.write(definition)
        lib = os.path.join(libs, "lib" + name[:-4] + ".a")
        t = run([dlltool, "-k", "-d", deffile, "-l", lib])
        if t.returncode != 0:
            failures.append(f"{name}: dlltool -k refused the .def: {t.stderr.decode(errors='replace')}")
    if not failures:
        source = os.path.join(work, "calls.c")
        with open(source, "w") as f:
            f.write(PROGRAM)
        program = os.path.join(work, "calls.exe")
        link = run([args.cc, source, "-o", program, "-L" + libs, "-lversion", "-luser32", "-lkernel32",
                    "-Wl,--trace"])
        trace = link.stdout.decode(errors="replace")
        if link.returncode != 0:
            failures.append("the link failed:\n" + link.stderr.decode(errors="replace")[-3000:])
        else:
            for name in DLLS:
                if os.path.join(libs, "lib" + name[:-4] + ".a") not in trace:
                    failures.append(f"the link took another lib{name[:-4]}.a than ours")
            ran = run(([args.wine_run] if args.wine_run else ["wine"]) + [program])
            out = ran.stdout.decode(errors="replace").strip()
            print(f"the program printed: {out}")
            if ran.returncode != 0 or out != EXPECTED:
                failures.append(f"the program ended {ran.returncode} with '{out}', not '{EXPECTED}'")
    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


if __name__ == "__main__":
    sys.exit(main())
