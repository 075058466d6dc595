#!/usr/bin/env python3
"""Helpers of scripts/release.sh, and the release gate.

  release.py zip OUT FOLDER TREE [--forbid TEXT]... FILE...
      Checks that every .exe among FILE carries no time of its build (the PE
      header's and every resource directory's TimeDateStamp are 0), no
      symbols, no debug sections or debug directory, and none of the TEXTs
      (the folders it was built in); then writes OUT, a zip that holds each
      FILE as FOLDER/<its name>, plus LICENSE.txt, README.txt (CR LF; the
      README filled in from TREE's CMake cache) and THIRD-PARTY-NOTICES.txt
      (CR LF; from the programs' link maps in TREE/link-maps, see
      third_party.py), the same bytes for the same
      files wherever it is written: fixed permissions and order, every entry
      dated from SOURCE_DATE_EPOCH (the commit's time).

  release.py gate ZIP TREE
      The release gate over what a user downloads: the zip holds exactly the
      files its README.txt lists, and its README.txt the window titles, the
      commit, where the source lives and no tag but the commit's, its title
      underlined to its length and examples that run as written in cmd.exe
      and both PowerShells; the notices hold every part of others' code that
      each program's link map names, with its text; every
      program in it is built without winpthreads and hardened (ASLR with
      relocations, DEP, terminal-server aware, high-entropy ASLR on x64,
      large-address-aware on x86, subsystem and OS version 6.0), carries the
      manifest's settings, the version strings and the icon; and TREE, the
      release tree it came from, was configured and compiled optimised
      without asserts, by a compiler of the win32 thread model. Prints what
      it checked.

  release.py linux-folder VERSION
      Prints the Linux archive's folder (and name without .tar.gz), which
      states the glibc it needs.

  release.py linux-docs STAGE TREE
      Writes the Linux archive's README and THIRD-PARTY-NOTICES into
      STAGE/share/doc/export-lister, the notices from TREE's link map.

  release.py tar OUT FOLDER STAGE
      Writes OUT, a tar.gz of the installed tree STAGE as FOLDER/..., the
      same bytes for the same files wherever it is written.

  release.py gate-linux ARCHIVE TREE [--forbid TEXT]...
      The gate over the Linux archive: exactly the program, its manual page,
      the licence, README and notices; the program stripped, PIE with RELRO
      and BIND_NOW, needing only the C library and the glibc the name and
      README state, its notices whole, free of the TEXTs, and naming the version
      when run; the manual rendering without a warning; TREE compiled
      optimised and hardened.

  release.py run ZIP TEST_TREE HOST_LISTER E2E_PROBE WRITE_IMAGE
      Runs the zip's programs under Wine (the environment of
      scripts/wine-env.sh): its list-exports.exe over every DLL the peer
      comparison uses, byte for byte against TEST_TREE's list-exports.exe, and
      one end-to-end case of each dialog program from the zip.

  release.py describe ZIP...
      Prints each member's size.
"""
import contextlib
import glob
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PROGRAMS = ("export-lister-drop.exe", "export-lister.exe", "list-exports.exe")
EXTRAS = ("LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt")
# The test tree's readers: the PE headers, and the run's twins and peer DLLs.
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path[0:0] = [os.path.join(ROOT, "tests", folder) for folder in ("support", "console", "host")]
import pe_headers  # noqa: E402
sys.path.insert(0, HERE)
import third_party  # noqa: E402


class BadProgram(Exception):
    pass


def read_image(name, data):
    try:
        return pe_headers.Image(data)
    except pe_headers.NotPE:
        raise BadProgram("%s is not a PE file" % name) from None


def check_program(path, forbidden):
    with open(path, "rb") as f:
        data = f.read()
    name = os.path.basename(path)
    img = read_image(name, data)
    if img.time_date_stamp != 0:
        raise BadProgram("%s: the PE header holds the time 0x%08X" % (name, img.time_date_stamp))
    if img.symbol_table or img.symbol_count:
        raise BadProgram("%s: %d symbols left, not stripped" % (name, img.symbol_count))
    for i in range(img.section_count):
        section = img.section(i).name
        # A long section name ("/4") lives in the symbol table: debug sections.
        if section.startswith((b".debug", b"/")):
            raise BadProgram("%s: section %r left, not stripped" % (name, section.decode("latin-1")))
    debug_rva, debug_size = img.directory(pe_headers.DIRECTORY_DEBUG)
    if debug_rva or debug_size:
        raise BadProgram("%s has a debug directory" % name)
    if img.directory(pe_headers.DIRECTORY_RESOURCE)[0] == 0:
        raise BadProgram("%s has no resources (manifest, version information)" % name)
    seen = 0
    with in_sections(name):
        for stamp in img.resource_tables():
            seen += 1
            if stamp != 0:
                raise BadProgram("%s: a resource directory holds the time 0x%08X" % (name, stamp))
    for text in forbidden:
        if text.encode() in data:
            raise BadProgram("%s holds the build's folder %s" % (name, text))
    return seen


@contextlib.contextmanager
def in_sections(name):
    """An RVA that lies in no section fails the program."""
    try:
        yield
    except pe_headers.OutsideSections as e:
        raise BadProgram("%s: %s" % (name, e)) from None


def cmake_cache(tree):
    values = {}
    with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                values[m.group(1)] = m.group(2)
    return values


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def source_lines(cache):
    """README.txt's lines on where the source lives and which commit was built,
    from the release tree's cache (scripts/release.sh sets it)."""
    url, commit, tag = (cache.get("EXPORT_LISTER_" + k, "") for k in ("SOURCE_URL", "COMMIT", "TAG"))
    where = "It lives at %s." % url if url else "No address of it was set when this was built."
    sha = commit[:-len("-dirty")] if commit.endswith("-dirty") else commit
    if not re.fullmatch(r"[0-9a-f]{40}", sha):
        built = "This build names no commit: it was made from a copy of the source outside git."
    elif commit != sha:
        built = ("This build is of commit %s with changes that were not committed (-dirty): a test "
                 "build, not the release of that commit." % sha)
    elif tag:
        built = "This build is of commit %s, tagged %s." % (sha, tag)
    else:
        built = "This build is of commit %s." % sha
    return [textwrap.fill(text, 76, subsequent_indent="  ") for text in (where, built)]


def readme_text(tree, arch):
    cache = cmake_cache(tree)
    version = cache["CMAKE_PROJECT_VERSION"]
    with open(os.path.join(ROOT, "resources", "README.txt.in"), encoding="utf-8") as f:
        text = f.read()
    where, built = source_lines(cache)
    text = (text.replace("@VERSION@", version).replace("@ARCH@", arch).replace("@SOURCE@", where)
            .replace("@COMMIT@", built))
    title = text.split("\n", 1)[0]
    return text.replace("@UNDERLINE@", "=" * len(title), 1)


def readme_examples(readme):
    """What is wrong with README.txt's title and its command lines for the
    shells it names (cmd.exe, Windows PowerShell 5.1, PowerShell 7): one
    line per fault. An example is an indented line that runs list-exports."""
    lines = readme.replace("\r\n", "\n").split("\n")
    faults = []
    if len(lines) < 2 or lines[1] != "=" * len(lines[0]):
        faults.append("the title %r is underlined with %d '=' for its %d characters" %
                      (lines[0], len(lines[1]) if len(lines) > 1 else 0, len(lines[0])))
    examples = [line.strip() for line in lines if re.match(r"^ {4}\S*list-exports\b", line)]
    if not examples:
        faults.append("no example runs list-exports")
    for example in examples:
        command = example.split("  (", 1)[0].rstrip()  # a note may follow, after two spaces
        if not command.startswith(".\\list-exports "):
            faults.append("%r: PowerShell runs a program of the folder only as .\\list-exports" % command)
        if re.search(r"(^|\s)--\w[\w-]*=\S*\.", command):
            faults.append("%r: PowerShell splits an --option=value at its dot; the value goes apart" % command)
        if re.search(r"(^|\s)@", command):
            faults.append("%r: PowerShell reads an unquoted @ itself" % command)
        if re.search(r"(^|\s)'", command):
            faults.append("%r: a Command Prompt keeps single quotes; quote with double ones" % command)
    return faults


def zip_date():
    # The commit's time, as reproducible builds agree to pass it; a zip holds
    # local times from 1980 on, with even seconds.
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    return max(time.gmtime(stamp)[:6], (1980, 1, 1, 0, 0, 0))


def tree_notices(tree, programs):
    """What the programs of a release tree hold of others' code, from their
    link maps, and the texts of those notices: (held, texts)."""
    maps = {p: os.path.join(tree, "link-maps", re.sub(r"\.exe$", "", p) + ".map") for p in programs}
    try:
        held = third_party.held_by(maps)
    except third_party.Unknown as e:
        raise BadProgram(str(e)) from None
    return held, third_party.notice_texts(cmake_cache(tree).get("LLVM_DEMANGLE_SOURCE_DIR"))


def notices_text(tree, programs, newline):
    held, texts = tree_notices(tree, programs)
    try:
        return third_party.write_notices(held, texts, newline)
    except third_party.Unknown as e:
        raise BadProgram(str(e)) from None


def check_notices(label, tree, programs, notices):
    """The gate's line on the notices: every part of others' code that each
    program's link map names has its section and whole text in them."""
    held, texts = tree_notices(tree, programs)
    try:
        problems = third_party.missing_notices(held, texts, notices)
    except third_party.Unknown as e:
        raise BadProgram("%s: %s" % (label, e)) from None
    if problems:
        raise BadProgram("%s: %s" % (label, "; ".join(problems)))
    parts = sorted({third_party.PART[k].title for h in held.values() for k in h})
    return "notices of every part of others' code the link maps name: %s" % (", ".join(parts) or "none")


def write_zip(out, folder, files, tree):
    with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as f:
        extras = {"LICENSE.txt": crlf(f.read()),
                  "README.txt": crlf(readme_text(tree, "win64" if folder.endswith("-win64") else "win32")),
                  "THIRD-PARTY-NOTICES.txt": notices_text(tree, [os.path.basename(f) for f in files], "\r\n")
                  .encode("utf-8")}
    members = [(os.path.basename(f), f, None) for f in files] + [(n, None, b) for n, b in extras.items()]
    date = zip_date()
    with zipfile.ZipFile(out, "w") as z:
        for name, path, data in sorted(members):
            info = zipfile.ZipInfo(folder + "/" + name, date_time=date)
            info.create_system = 3  # Unix, so that the permissions below are read
            info.external_attr = (0o100755 if name.endswith(".exe") else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            if data is None:
                with open(path, "rb") as f:
                    data = f.read()
            z.writestr(info, data, compresslevel=9)


# What each program's version information says of it.
DESCRIPTIONS = {
    "export-lister-drop.exe": "Export table viewer, drop a file onto it",
    "export-lister.exe": "Export table viewer",
    "list-exports.exe": "Export table lister for the console",
}
MANIFEST_SETTINGS = (
    'level="asInvoker"',
    ">true</dpiAware>",
    ">PerMonitorV2, system</dpiAwareness>",
    ">true</longPathAware>",
    ">UTF-8</activeCodePage>",
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista, the oldest named
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
)
ICON_SIZES = {16, 20, 24, 32, 40, 48, 64, 128, 256}
# What mingw-w64's winpthreads imports and the programs themselves never
# call: they start no threads and control no other process.
THREAD_CONTROL = {
    "_beginthreadex", "_endthreadex", "CreateThread", "SuspendThread", "ResumeThread", "GetThreadContext",
    "SetThreadContext", "SetThreadPriority", "GetThreadPriority", "OpenProcess", "DuplicateHandle",
    "SetProcessAffinityMask", "GetProcessAffinityMask", "WaitForMultipleObjects", "TryEnterCriticalSection",
    "CreateEventA", "SetEvent", "ResetEvent", "AddVectoredExceptionHandler", "RemoveVectoredExceptionHandler",
}
PLATFORM_DLLS = {"kernel32.dll", "user32.dll", "comdlg32.dll", "shell32.dll", "msvcrt.dll"}


def gate_program(name, data, version, arch):
    """One line per property checked; BadProgram at the first that fails."""
    img = read_image(name, data)
    said = []

    def need(ok, what):
        if not ok:
            raise BadProgram("%s: %s" % (name, what))
        said.append(what)

    x64 = arch == "win64"
    need(img.pe32plus == x64 and img.machine == (0x8664 if x64 else 0x14C), "built for %s" % arch)
    flags = img.dll_characteristics
    need(flags & 0x0040, "DYNAMIC_BASE")
    need(flags & 0x0100, "NX_COMPAT")
    need(flags & 0x8000, "TERMINAL_SERVER_AWARE")
    if x64:
        need(flags & 0x0020, "HIGH_ENTROPY_VA")
    else:
        need(img.characteristics & 0x0020, "LARGE_ADDRESS_AWARE")
        # The fault guards are records on the exception chain (docs/DECISIONS.md).
        need(not flags & 0x0400, "no NO_SEH flag, so the fault guards' handlers run")
    need(not img.characteristics & 0x0001 and img.directory(pe_headers.DIRECTORY_RELOCATIONS)[1] > 0,
         "relocations present")
    need(img.subsystem_version == (6, 0) and img.os_version == (6, 0),
         "subsystem and OS version 6.0 (got %d.%d and %d.%d)" % (img.subsystem_version + img.os_version))
    need(img.subsystem == (3 if name == "list-exports.exe" else 2),
         "subsystem %s" % ("console" if name == "list-exports.exe" else "Windows GUI"))
    with in_sections(name):
        imports = [dll.lower() for dll in img.imports()]
    need(set(imports) <= PLATFORM_DLLS, "imports only %s" % ", ".join(sorted(imports)))
    with in_sections(name):
        functions = {f for names in img.imported_functions().values() for f in names}
    threading = sorted(functions & THREAD_CONTROL)
    need(not threading and b"winpthreads" not in data,
         "no winpthreads: none of its %d thread and process controls among %d imports%s" %
         (len(THREAD_CONTROL), len(functions), " (found %s)" % threading if threading else ""))
    with in_sections(name):
        res = img.resources()
    manifest = res.get((pe_headers.RESOURCE_MANIFEST, 1), b"").decode("utf-8", "replace")
    missing = [s for s in MANIFEST_SETTINGS if s not in manifest]
    need(not missing, "manifest: asInvoker, dpiAware, PerMonitorV2, longPathAware, UTF-8, Vista to 11"
         + (" (missing %s)" % missing if missing else ""))
    strings = pe_headers.version_strings(res.get((pe_headers.RESOURCE_VERSION, 1), b""))
    want = {"CompanyName": "the export-lister authors", "LegalCopyright": "Copyright (c) 2026 the export-lister authors",
            "ProductName": "export-lister", "FileDescription": DESCRIPTIONS[name], "OriginalFilename": name,
            "FileVersion": version + ".0", "ProductVersion": version + ".0"}
    wrong = {k: strings.get(k) for k, v in want.items() if strings.get(k) != v}
    need(not wrong, "version strings: %s" % ("; ".join("%s=%s" % kv for kv in sorted(want.items())) if not wrong
                                             else "wrong %r" % wrong))
    group = res.get((pe_headers.RESOURCE_GROUP_ICON, 1), b"")
    sizes = {width or 256 for width, icon in pe_headers.icon_group(group) if (pe_headers.RESOURCE_ICON, icon) in res}
    need(sizes == ICON_SIZES, "icon of %s px" % ", ".join(str(s) for s in sorted(sizes)))
    # The 16 px image is drawn pixel by pixel: a scaled one has half-covered
    # pixels, which fade on a dark taskbar.
    small = [res[(pe_headers.RESOURCE_ICON, icon)] for width, icon in pe_headers.icon_group(group) if width == 16]
    alphas = set(small[0][40 + 3:40 + 16 * 16 * 4:4]) if small and small[0][:4] == b"\x28\0\0\0" else set()
    need(alphas == {0, 255}, "16 px image drawn pixel by pixel: each pixel opaque or clear%s" %
         ("" if alphas == {0, 255} else " (alpha values %s)" % sorted(alphas)[:8]))
    # An assert left in (NDEBUG missing) carries its source file's name; the
    # tree's flags are checked by gate_tree.
    sources = [os.path.basename(f) for d in ("core", "hardening", "shell", "tools")
               for f in glob.glob(os.path.join(ROOT, d, "*.[ch]*"))]
    named = [f for f in sources if f.encode() in data]
    need(sources and not named, "no assert left: none of our %d source names in it%s" %
         (len(sources), " (found %s)" % named if named else ""))
    return said


def gate_tree(tree, windows=True):
    """The release tree was configured and compiled optimised, without asserts,
    hardened: its cache, and the command line of every source of the programs."""
    import json
    cache = cmake_cache(tree)
    said = []
    flags = cache.get("CMAKE_CXX_FLAGS_RELEASE", "").split()
    if cache.get("CMAKE_BUILD_TYPE") != "Release" or "-DNDEBUG" not in flags or not {"-O2", "-O3"} & set(flags):
        raise BadProgram("%s was configured with CMAKE_BUILD_TYPE=%r, CMAKE_CXX_FLAGS_RELEASE=%r" %
                         (tree, cache.get("CMAKE_BUILD_TYPE"), cache.get("CMAKE_CXX_FLAGS_RELEASE")))
    said.append("tree %s: Release, CMAKE_CXX_FLAGS_RELEASE=%s" % (os.path.basename(tree), " ".join(flags)))
    with open(os.path.join(tree, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    cxx = [c for c in commands if c["file"].endswith(".cpp")]
    needed = ["-DNDEBUG", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2"] + ([] if windows else ["-fPIE"])
    bad = [c["file"] for c in cxx
           if not re.search(r"(^| )-O[23]( |$)", c["command"]) or not set(needed) <= set(c["command"].split())]
    if not cxx or bad:
        raise BadProgram("%s compiled without -O2/-O3 or one of %s: %s" %
                         (tree, " ".join(needed), ", ".join(bad) or "no sources"))
    said.append("every one of %d C++ sources compiled with -O2/-O3 %s" % (len(cxx), " ".join(needed)))
    if not windows:
        return said
    # The thread model is the compiler's; winpthreads comes with the posix one.
    for compiler in sorted({c["command"].split()[0] for c in cxx}):
        told = subprocess.run([compiler, "-v"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False,
                              universal_newlines=True).stdout
        model = re.search(r"^Thread model: (\S+)", told, re.M)
        if not model or model.group(1) != "win32":
            raise BadProgram("%s was compiled by %s, whose thread model is %s, not win32" %
                             (tree, compiler, model.group(1) if model else "unknown"))
        said.append("compiled by %s, thread model win32" % os.path.basename(compiler))
    return said


def gate(zip_path, tree):
    cache = cmake_cache(tree)
    version = cache["CMAKE_PROJECT_VERSION"]
    arch = "win64" if zip_path.endswith("-win64.zip") else "win32"
    folder = "export-lister-%s-%s" % (version, arch)
    with zipfile.ZipFile(zip_path) as z:
        names = sorted(i.filename for i in z.infolist())
        readme = z.read(folder + "/README.txt").decode("utf-8")
        # The section that names the folder's files, up to the blank line after it.
        section = readme.split("What is in this folder\r\n", 1)[-1].split("\r\n\r\n", 1)[0]
        listed = sorted(folder + "/" + n for n in re.findall(r"^  ([\w.-]+\.(?:exe|txt)) ", section, re.M))
        if names != listed or sorted(PROGRAMS + EXTRAS) != sorted(n.split("/", 1)[1] for n in listed):
            raise BadProgram("%s holds %s; its README.txt lists %s" % (zip_path, names, listed))
        for extra in EXTRAS:
            text = z.read(folder + "/" + extra)
            if b"\n" in text.replace(b"\r\n", b"") or not text.endswith(b"\r\n"):
                raise BadProgram("%s: %s has line ends other than CR LF" % (zip_path, extra))
        print("%s: holds exactly what its README.txt lists: %s" % (os.path.basename(zip_path), ", ".join(
            n.split("/", 1)[1] for n in names)))
        print("  README.txt: %s" % "; ".join(readme_fields(readme.replace("\r\n", "\n"), cache, version)))
        print("  THIRD-PARTY-NOTICES.txt: %s" % check_notices(
            os.path.basename(zip_path), tree, PROGRAMS, z.read(folder + "/THIRD-PARTY-NOTICES.txt").decode("utf-8")))
        for name in PROGRAMS:
            data = z.read(folder + "/" + name)
            said = gate_program(name, data, version, arch)
            print("  %s (%d bytes): %s" % (name, len(data), "; ".join(said)))
    for line in gate_tree(tree):
        print("  " + line)


def readme_fields(readme, cache, version):
    """README.txt names the dialogs' titles, the commit built and where the
    source lives as the release tree was told them, and no tag but the one
    that names the commit; one line per field checked."""
    said = []

    def need(ok, what):
        if not ok:
            raise BadProgram("README.txt: %s" % what)
        said.append(what)

    need(not re.search(r"@[A-Z_]+@", readme), "no placeholder left")
    faults = readme_examples(readme)
    need(not faults, "the title underlined to its length, and every example runs as written in cmd.exe and "
         "both PowerShells%s" % (": " + "; ".join(faults) if faults else ""))
    for script in ("export_lister.rc", "export_lister_drop.rc"):
        with open(os.path.join(ROOT, "resources", script), encoding="utf-8") as f:
            title = re.search(r'^CAPTION "(.*)"', f.read(), re.M).group(1)
        need("\n    %s\n" % title in readme, "the window title %r" % title)
    # The source section, joined into one line: the wrapping may break anywhere.
    source = " ".join(readme.split("\nSource\n", 1)[-1].split())
    commit, url, tag = (cache.get("EXPORT_LISTER_" + k, "") for k in ("COMMIT", "SOURCE_URL", "TAG"))
    sha = re.fullmatch(r"([0-9a-f]{40})(-dirty)?", commit)
    if sha:
        need("commit %s" % sha.group(1) in source and (sha.group(2) in source if sha.group(2) else True),
             "commit %s%s" % (sha.group(1), " as not committed (-dirty)" if sha.group(2) else ""))
    else:
        need("names no commit" in source, "no commit known, and says so")
    need(("lives at %s." % url in source) if url else "No address of it was set" in source,
         "source at %s" % url if url else "no address of the source set, and says so")
    tags = re.findall(r"\btag(?:ged)? (\S+?)\.?(?:\s|$)", " ".join(readme.split()))
    want = ["v" + version] if tag == "v" + version and sha and not sha.group(2) else []
    need(tags == want, "tag %s" % want[0] if want else "no tag promised (found %s)" % tags if tags else
         "no tag promised")
    return said


LINUX_FILES = ("bin/list-exports", "share/doc/export-lister/LICENSE", "share/doc/export-lister/README",
               "share/doc/export-lister/THIRD-PARTY-NOTICES", "share/man/man1/list-exports.1")
# The oldest glibc the Linux program starts on: what the C library and the
# static libstdc++ of the building system (Debian 12) call, __libc_start_main
# 2.34, _dl_find_object 2.35 and arc4random 2.36. The archive's name and its
# README say it; the gate holds it to the program's highest GLIBC_ version.
GLIBC_FLOOR = "2.36"


def linux_folder(version):
    return "export-lister-%s-linux-x86_64-glibc%s" % (version, GLIBC_FLOOR)


def write_linux_docs(stage, tree):
    """The Linux archive's README and notices, beside the licence cmake
    --install put into STAGE/share/doc/export-lister."""
    version = cmake_cache(tree)["CMAKE_PROJECT_VERSION"]
    with open(os.path.join(ROOT, "resources", "README-linux.txt.in"), encoding="utf-8") as f:
        text = f.read().replace("@VERSION@", version).replace("@GLIBC@", GLIBC_FLOOR)
    text = text.replace("@UNDERLINE@", "=" * len(text.split("\n", 1)[0]), 1)
    doc = os.path.join(stage, "share", "doc", "export-lister")
    with open(os.path.join(doc, "README"), "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    with open(os.path.join(doc, "THIRD-PARTY-NOTICES"), "w", encoding="utf-8", newline="\n") as f:
        f.write(notices_text(tree, ["list-exports"], "\n"))


def glibc_needed(program):
    """The highest GLIBC_ version among the symbols the program imports (objdump -T)."""
    told = subprocess.run(["objdump", "-T", program], stdout=subprocess.PIPE, check=True,
                          universal_newlines=True, env=dict(os.environ, LC_ALL="C")).stdout
    versions = {tuple(int(n) for n in v.split(".")) for v in re.findall(r"\(GLIBC_([0-9.]+)\)", told)}
    return ".".join(str(n) for n in max(versions)) if versions else None


def glibc_stated(name, readme):
    """The floor the archive's name and its README state: (name's, README's)."""
    in_name = re.search(r"-glibc([0-9]+\.[0-9]+)\.tar\.gz$", name)
    in_readme = re.search(r"^  glibc ([0-9]+\.[0-9]+) or later", readme, re.M)
    return in_name.group(1) if in_name else None, in_readme.group(1) if in_readme else None


def glibc_floor_fault(name, readme, program):
    """(what the program needs, None) when the archive's name and README state
    exactly that glibc; else (it, what is wrong)."""
    needed = glibc_needed(program)
    stated = glibc_stated(name, readme)
    if needed is None:
        return needed, "the program imports no GLIBC_ version (objdump -T): not a glibc program?"
    if stated != (needed, needed):
        return needed, "the program needs glibc %s; its name says %s and its README %s" % (
            (needed,) + tuple(s or "nothing" for s in stated))
    return needed, None


def write_tar(out, folder, stage):
    """OUT, a tar.gz of the installed tree STAGE as FOLDER/..., the same bytes
    wherever it is written: sorted entries, owner root, fixed permissions,
    every entry dated SOURCE_DATE_EPOCH, no name or time in the gzip header."""
    import gzip
    import io
    import tarfile
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    paths = sorted(os.path.relpath(os.path.join(d, n), stage) for d, dirs, files in os.walk(stage)
                   for n in dirs + files)
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for rel in ["."] + paths:
            path = os.path.join(stage, rel)
            info = tar.gettarinfo(path, os.path.normpath(os.path.join(folder, rel)))
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = stamp
            info.mode = 0o755 if info.isdir() or os.access(path, os.X_OK) else 0o644
            if info.isreg():
                with open(path, "rb") as f:
                    tar.addfile(info, f)
            else:
                tar.addfile(info)
    with open(out, "wb") as f, gzip.GzipFile(filename="", mode="wb", fileobj=f, compresslevel=9, mtime=0) as z:
        z.write(data.getvalue())


def readelf(args, path):
    return subprocess.run(["readelf", "-W"] + args + [path], stdout=subprocess.PIPE, check=True,
                          universal_newlines=True, env=dict(os.environ, LC_ALL="C")).stdout


def gate_linux(archive, tree, forbidden):
    """The Linux archive: exactly its files, reproducible entries, a stripped
    and hardened x86_64 program that runs and names the version, the manual
    rendering without a warning, and the licence."""
    import tarfile
    cache = cmake_cache(tree)
    version = cache["CMAKE_PROJECT_VERSION"]
    folder = linux_folder(version)
    name = os.path.basename(archive)
    said = []

    def need(ok, what):
        if not ok:
            raise BadProgram("%s: %s" % (name, what))
        said.append(what)

    with tarfile.open(archive) as tar, tempfile.TemporaryDirectory(prefix="release-gate.") as work:
        members = tar.getmembers()
        files = sorted(m.name[len(folder) + 1:] for m in members if m.isreg())
        need(files == sorted(LINUX_FILES) and all(m.name == folder or m.name.startswith(folder + "/")
                                                   for m in members),
             "holds %s/ with %s" % (folder, ", ".join(files)))
        need(len({m.mtime for m in members}) == 1 and all(m.uid == m.gid == 0 for m in members),
             "every entry owned by root and of one date")
        tar.extractall(work)
        root = os.path.join(work, folder)
        program = os.path.join(root, "bin", "list-exports")
        with open(program, "rb") as f:
            data = f.read()
        need(data[:4] == b"\x7fELF" and data[4] == 2 and int.from_bytes(data[18:20], "little") == 62,
             "an ELF program for x86_64")
        sections = readelf(["-S"], program)
        need(".symtab" not in sections and ".debug" not in sections, "stripped")
        headers, dynamic = readelf(["-l"], program), readelf(["-d"], program)
        stack = re.search(r"GNU_STACK(?:\s+\S+){5}\s+(\S+)", headers)
        need("PIE" in dynamic and "GNU_RELRO" in headers and "BIND_NOW" in dynamic and stack
             and "E" not in stack.group(1), "PIE, RELRO, BIND_NOW, stack not executable")
        libraries = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", dynamic)
        need(set(libraries) <= {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"},
             "needs only the C library: %s" % ", ".join(libraries))
        doc = os.path.join(root, "share", "doc", "export-lister")
        with open(os.path.join(doc, "README"), encoding="utf-8") as f:
            needed, fault = glibc_floor_fault(name, f.read(), program)
        need(not fault, fault or "needs glibc %s, as its name and README say" % needed)
        with open(os.path.join(doc, "THIRD-PARTY-NOTICES"), encoding="utf-8") as f:
            said.append(check_notices(name, tree, ["list-exports"], f.read()))
        named = [t for t in forbidden if t.encode() in data]
        need(not named, "no build folder in it%s" % (" (found %s)" % named if named else ""))
        told = subprocess.run([program, "--version"], stdout=subprocess.PIPE, check=False).stdout
        need(told == ("list-exports %s\n" % version).encode(), "runs: --version says %s" % version)
        manual = os.path.join(root, "share", "man", "man1", "list-exports.1")
        warned = subprocess.run(["groff", "-man", "-ww", "-z", manual], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, check=False, universal_newlines=True)
        with open(manual, encoding="utf-8") as f:
            head = f.readline()
        need(warned.returncode == 0 and not warned.stdout and '"export-lister %s"' % version in head,
             "manual page of version %s renders without a warning%s" % (version, warned.stdout and ": " + warned.stdout))
        with open(os.path.join(root, "share", "doc", "export-lister", "LICENSE"), "rb") as f, \
                open(os.path.join(ROOT, "LICENSE"), "rb") as g:
            need(f.read() == g.read(), "the licence")
    print("%s: %s" % (name, "; ".join(said)))
    for line in gate_tree(tree, windows=False):
        print("  " + line)


def run_programs(zip_path, test_tree, host_lister, probe, write_image):
    """The programs as downloaded, under Wine: list-exports.exe against the test
    tree's twin, and one end-to-end case of each dialog program."""
    from twins_agree import batches, windows_path
    from compare_with_peers import SEARCH
    wine_run = os.path.join(HERE, "wine-run.sh")
    with tempfile.TemporaryDirectory(prefix="release-gate.") as work:
        with zipfile.ZipFile(zip_path) as z:
            z.extractall(work)
        (folder,) = glob.glob(os.path.join(work, "export-lister-*"))
        paths = sorted(p for pattern in SEARCH for p in glob.glob(pattern) if os.path.isfile(p) and pe_headers.is_pe(p))
        if len(paths) < 2:
            raise BadProgram("fewer than two PE DLLs found; is Wine installed (scripts/bootstrap.sh)?")
        listed = output = 0
        for batch in batches(paths):
            args = [windows_path(p) for p in batch]
            got = subprocess.run([wine_run, os.path.join(folder, "list-exports.exe")] + args,
                                 stdout=subprocess.PIPE, check=False)
            want = subprocess.run([wine_run, os.path.join(test_tree, "tools", "list-exports.exe")] + args,
                                  stdout=subprocess.PIPE, check=False)
            if got.stdout != want.stdout or got.returncode != want.returncode or not want.stdout:
                raise BadProgram("%s: list-exports.exe and the test tree's differ over the batch from %s" %
                                 (os.path.basename(zip_path), batch[0]))
            listed += got.stdout.count(b"======[ IMAGE_EXPORT_DIRECTORY ]======")
            output += len(got.stdout)
        print("%s: list-exports.exe lists %d DLLs (%d with exports, %d bytes) byte for byte as the test tree's" %
              (os.path.basename(zip_path), len(paths), listed, output))
        for case in ("open_listing_drop", "open_listing_plain"):
            command = [sys.executable, os.path.join(ROOT, "tests", "e2e", "e2e.py"), case,
                       "--drop-exe", os.path.join(folder, "export-lister-drop.exe"),
                       "--plain-exe", os.path.join(folder, "export-lister.exe"),
                       "--probe", probe, "--list-exports", host_lister, "--write-image", write_image,
                       "--wine-run", wine_run,
                       "--xdotool", "xdotool", "--work", os.path.join(work, "e2e-" + case)]
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
            if done.returncode != 0:
                raise BadProgram("%s: the end-to-end case %s failed with the zip's programs:\n%s" %
                                 (os.path.basename(zip_path), case, done.stdout.decode("utf-8", "replace")))
            print("%s: end-to-end case %s passes with the zip's programs" % (os.path.basename(zip_path), case))


def main(argv):
    try:
        if len(argv) >= 4 and argv[0] == "zip":
            out, folder, tree, rest = argv[1], argv[2], argv[3], argv[4:]
            forbidden, files = [], []
            while rest:
                if rest[0] == "--forbid":
                    forbidden.append(rest[1])
                    rest = rest[2:]
                else:
                    files.append(rest.pop(0))
            for f in files:
                if f.endswith(".exe"):
                    check_program(f, forbidden)
            write_zip(out, folder, files, tree)
            return 0
        if len(argv) == 3 and argv[0] == "linux-docs":
            write_linux_docs(*argv[1:])
            return 0
        if len(argv) == 2 and argv[0] == "linux-folder":
            print(linux_folder(argv[1]))
            return 0
        if len(argv) == 4 and argv[0] == "tar":
            write_tar(*argv[1:])
            return 0
        if len(argv) >= 3 and argv[0] == "gate-linux":
            gate_linux(argv[1], argv[2], [t for flag, t in zip(argv[3::2], argv[4::2]) if flag == "--forbid"])
            return 0
        if len(argv) == 3 and argv[0] == "gate":
            gate(argv[1], argv[2])
            return 0
        if len(argv) == 6 and argv[0] == "run":
            run_programs(*argv[1:])
            return 0
    except BadProgram as e:
        print("release: %s" % e, file=sys.stderr)
        return 1
    if len(argv) >= 2 and argv[0] == "describe":
        import tarfile
        for path in argv[1:]:
            if path.endswith(".zip"):
                with zipfile.ZipFile(path) as z:
                    entries = [(i.filename, i.file_size, i.date_time) for i in z.infolist()]
            else:
                with tarfile.open(path) as t:
                    entries = [(m.name, m.size, time.gmtime(m.mtime)[:6]) for m in t.getmembers() if m.isreg()]
            for entry, size, date in entries:
                print("  %-66s %9d bytes  %04d-%02d-%02d %02d:%02d:%02d" % ((entry, size) + date))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
