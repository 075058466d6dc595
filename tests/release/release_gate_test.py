#!/usr/bin/env python3
"""The release gate's own checks, on inputs doctored to fail them:

- the notices: a link map of a real mingw-w64 program (linked here, with
  gdtoa's printf) and maps doctored to hold winpthreads, LLVM's demangler, an
  archive of unknown origin; notices with a section, a program or part of a
  text gone. The gate must fail each, naming what is missing.
- README.txt: the real one passes; each example doctored into a form a
  shell breaks (no .\\, --output=FILE, an unquoted or single-quoted @LIST), or
  the title's underline cut, must be named.
- the Linux archive's glibc floor: a program that calls arc4random needs
  glibc 2.36, and a name or README stating another floor fails.

  release_gate_test.py WORK
"""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import release  # noqa: E402
import third_party  # noqa: E402

failures = []


def check(ok, what):
    print("%s: %s" % ("ok" if ok else "FAILED", what))
    if not ok:
        failures.append(what)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def gate_says(tree, programs, notices):
    """The gate's notices check: None when it passes, else its message."""
    try:
        release.check_notices("test.zip", tree, programs, notices)
        return None
    except release.BadProgram as e:
        return str(e)


def mingw_map(work):
    """The link map of a small static mingw-w64 program that prints a double
    with mingw-w64's own printf: it holds the runtime, gdtoa and Keith
    Marshall's printf, as the released programs do."""
    source = os.path.join(work, "prints.c")
    with open(source, "w", encoding="ascii") as f:
        f.write("#include <stdio.h>\n#include <stdlib.h>\n"
                "int main(int argc, char **argv) { printf(\"%g\\n\", strtod(argv[0], 0)); return argc; }\n")
    link_map = os.path.join(work, "prints.map")
    # Compiled and linked in the folder by relative names, as the release
    # trees link their own objects.
    subprocess.run(["i686-w64-mingw32-gcc", "-D__USE_MINGW_ANSI_STDIO=1", "-O2", "-c", "prints.c"], cwd=work,
                   check=True)
    subprocess.run(["i686-w64-mingw32-gcc", "-static", "prints.o", "-o", "prints.exe", "-Wl,-Map=prints.map"],
                   cwd=work, check=True)
    with open(link_map, encoding="utf-8", errors="replace") as f:
        return f.read()


def doctored_map(text, archive, member):
    """A map that also names archive(member) as linked in."""
    return text.replace("Archive member included to satisfy reference by file (symbol)\n\n",
                        "Archive member included to satisfy reference by file (symbol)\n\n%s(%s)\n"
                        "                              prints.o (something)\n" % (archive, member), 1)


def without_section(notices, title):
    rule = third_party.RULE
    parts = notices.split(rule + "\n")
    return (rule + "\n").join(p for p in parts if not p.startswith(title + "\n"))


def notices_cases(work):
    tree = fresh(os.path.join(work, "tree"))
    llvm = fresh(os.path.join(work, "llvm-source"))
    # A stand-in for the LLVM source's licence file: the gate compares with
    # whatever the tree's LLVM_DEMANGLE_SOURCE_DIR holds.
    with open(os.path.join(llvm, "LICENSE.TXT"), "w", encoding="utf-8") as f:
        f.write("The LLVM licence of this test tree\n\nwith a second paragraph\n")
    with open(os.path.join(tree, "CMakeCache.txt"), "w", encoding="utf-8") as f:
        f.write("CMAKE_PROJECT_VERSION:STATIC=1.0.0\nLLVM_DEMANGLE_SOURCE_DIR:PATH=%s\n" % llvm)
    maps = fresh(os.path.join(tree, "link-maps"))
    real = mingw_map(work)
    held = third_party.parts_of(third_party.linked(real))
    check({"mingw-w64", "gdtoa", "mingw-printf"} <= set(held) and "winpthreads" not in held,
          "a real mingw-w64 program's map: the runtime, gdtoa and the printf found (%s)" % ", ".join(
              "%s: %s" % (k, v[0]) for k, v in sorted(held.items())))
    programs = ["one.exe", "two.exe"]

    def write_maps(one, two):
        for name, text in zip(programs, (one, two)):
            with open(os.path.join(maps, name[:-4] + ".map"), "w", encoding="utf-8") as f:
                f.write(text)

    write_maps(real, doctored_map(real, "tools/libllvm_demangle.a", "MicrosoftDemangle.cpp.obj"))
    notices = release.notices_text(tree, programs, "\r\n").replace("\r\n", "\n")
    check(gate_says(tree, programs, notices) is None, "the notices as written pass the gate")
    check("In: two.exe\n" in notices and "The LLVM licence of this test tree\n\nwith a second" in notices,
          "LLVM's section names only the program that holds it, with its whole text")

    gdtoa = third_party.PART["gdtoa"].title
    llvm_title = third_party.PART["llvm-demangle"].title
    cases = [
        # (what, notices, maps (one, two) or None to keep, what the message must name)
        ("a section removed", without_section(notices, gdtoa), None, [gdtoa, "no section", "one.exe"]),
        ("a program left out of a section",
         notices.replace("In: one.exe, two.exe\n", "In: two.exe\n", 1), None, ["one.exe", "does not name it"]),
        ("a notice's text cut", notices.replace("with a second paragraph\n", ""), None, [llvm_title, "not the text"]),
        ("a map that now holds winpthreads", notices,
         (doctored_map(real, "/usr/i686-w64-mingw32/lib/libwinpthread.a", "thread.o"), None),
         ["winpthreads", "one.exe", "libwinpthread.a(thread.o)"]),
        ("a map that now holds LLVM's demangler", notices,
         (doctored_map(real, "/usr/lib/llvm-14/lib/libLLVMDemangle.a", "ItaniumDemangle.cpp.o"), None),
         [llvm_title, "one.exe"]),
        ("an archive of unknown origin", notices, (doctored_map(real, "/opt/vendor/lib/libfoo.a", "foo.o"), None),
         ["libfoo.a(foo.o)", "unknown origin"]),
        ("code of others inside libstdc++", notices,
         (doctored_map(real, "/usr/lib/gcc/i686-w64-mingw32/12-win32/libstdc++.a", "floating_to_chars.o"), None),
         ["floating_to_chars.o"]),
        ("not a link map", notices, ("just some text\n", None), ["not a link map"]),
    ]
    for what, text, new_maps, named in cases:
        if new_maps:
            write_maps(new_maps[0] or real, new_maps[1] or doctored_map(real, "tools/libllvm_demangle.a",
                                                                       "MicrosoftDemangle.cpp.obj"))
        said = gate_says(tree, programs, text)
        check(said is not None and all(n in said for n in named),
              "%s: the gate fails, naming %s (said %r)" % (what, ", ".join(named), said and said[:300]))
        write_maps(real, doctored_map(real, "tools/libllvm_demangle.a", "MicrosoftDemangle.cpp.obj"))
    os.remove(os.path.join(maps, "one.map"))
    said = gate_says(tree, programs, notices)
    check(said is not None and "no link map" in said, "a program without its map fails (said %r)" % said)


def readme_cases(work):
    tree = fresh(os.path.join(work, "readme-tree"))
    with open(os.path.join(tree, "CMakeCache.txt"), "w", encoding="utf-8") as f:
        f.write("CMAKE_PROJECT_VERSION:STATIC=10.20.300\n")
    readme = release.readme_text(tree, "win64")
    check(release.readme_examples(readme) == [], "README.txt as released: title and examples pass (%s)" %
          release.readme_examples(readme))
    check(readme.split("\n")[1] == "=" * len("export-lister 10.20.300"), "the title is underlined to its length")
    examples = re.findall(r"^    (\.\\list-exports .*)$", readme, re.M)
    check(len(examples) >= 6, "the examples are found: %d" % len(examples))
    cases = [
        ("an example without .\\", ".\\list-exports --diff ", "list-exports --diff ", "only as .\\"),
        ("--output=FILE", "--output exports.txt", "--output=exports.txt", "splits"),
        ("an unquoted @LIST", '"@files.txt"', "@files.txt", "unquoted @"),
        ("a single-quoted @LIST", '"@files.txt"', "'@files.txt'", "single quotes"),
        ("the underline too short", "=" * len("export-lister 10.20.300") + "\n", "=" * 19 + "\n", "underlined"),
    ]
    for what, good, bad, named in cases:
        check(good in readme, "%s: the README has %r to doctor" % (what, good))
        faults = release.readme_examples(readme.replace(good, bad, 1))
        check(any(named in f for f in faults), "%s is named: %s" % (what, faults))


def glibc_cases(work):
    source = os.path.join(work, "random.c")
    with open(source, "w", encoding="ascii") as f:
        f.write("#include <stdlib.h>\nint main(void) { return (int)(arc4random() & 1); }\n")
    program = os.path.join(work, "random")
    subprocess.run(["gcc", "-O2", source, "-o", program], check=True)
    needed = release.glibc_needed(program)
    check(needed is not None and tuple(int(n) for n in needed.split(".")) >= (2, 36),
          "a program calling arc4random needs glibc 2.36 or later: %s" % needed)
    name = "export-lister-1.0.0-linux-x86_64-glibc%s.tar.gz"
    readme = "What it needs\n  glibc %s or later, on x86_64\n"
    cases = [
        ("the floor stated in name and README", name % needed, readme % needed, None),
        ("a name that states a lower floor", name % "2.35", readme % needed, "its name says 2.35"),
        ("a README that states a lower floor", name % needed, readme % "2.31", "its README 2.31"),
        ("a name that states no floor", "export-lister-1.0.0-linux-x86_64.tar.gz", readme % needed,
         "its name says nothing"),
        ("a README that states no floor", name % needed, "What it needs\n  Linux\n", "its README nothing"),
    ]
    for what, archive, text, named in cases:
        _, fault = release.glibc_floor_fault(archive, text, program)
        check(fault is None if named is None else fault is not None and named in fault,
              "%s: %s" % (what, fault or "passes"))


def main(argv):
    work = fresh(argv[1])
    notices_cases(work)
    readme_cases(work)
    glibc_cases(work)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("TEST RAN TO ITS END")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
