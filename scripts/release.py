#!/usr/bin/env python3
"""Helpers of scripts/release.sh, and the release gate.

  release.py zip OUT FOLDER TREE [--forbid TEXT]... FILE...
      Checks that every .exe among FILE carries no time of its build (the PE
      header's and every resource directory's TimeDateStamp are 0), no
      symbols, no debug sections or debug directory, and none of the TEXTs
      (the folders it was built in); then writes OUT, a zip that holds each
      FILE as FOLDER/<its name>, plus LICENSE.txt and README.txt (CR LF; the
      README filled in from TREE's CMake cache), the same bytes for the same
      files wherever it is written: fixed permissions and order, every entry
      dated from SOURCE_DATE_EPOCH (the commit's time).

  release.py gate ZIP TREE
      The release gate over what a user downloads: the zip holds exactly the
      files its README.txt lists; every program in it is hardened (ASLR with
      relocations, DEP, terminal-server aware, high-entropy ASLR on x64,
      large-address-aware on x86, subsystem and OS version 6.0), carries the
      manifest's settings, the version strings and the icon; and TREE, the
      release tree it came from, was configured and compiled optimised
      without asserts. Prints what it checked.

  release.py run ZIP TEST_TREE HOST_LISTER E2E_PROBE WRITE_IMAGE
      Runs the zip's programs under Wine (the environment of
      scripts/wine-env.sh): its list-exports.exe over every DLL the peer
      comparison uses, byte for byte against TEST_TREE's list-exports.exe, and
      one end-to-end case of each dialog program from the zip.

  release.py describe ZIP...
      Prints each member's size.
"""
import glob
import os
import re
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PROGRAMS = ("export-lister-drop.exe", "export-lister.exe", "list-exports.exe")
EXTRAS = ("LICENSE.txt", "README.txt")


class BadProgram(Exception):
    pass


def check_program(path, forbidden):
    with open(path, "rb") as f:
        data = f.read()
    name = os.path.basename(path)

    def u16(at):
        return struct.unpack_from("<H", data, at)[0]

    def u32(at):
        return struct.unpack_from("<I", data, at)[0]

    nt = u32(0x3C)
    if data[:2] != b"MZ" or data[nt:nt + 4] != b"PE\0\0":
        raise BadProgram("%s is not a PE file" % name)
    sections, stamp, symbols_at, symbols = u16(nt + 6), u32(nt + 8), u32(nt + 12), u32(nt + 16)
    optional = nt + 24
    directories = optional + (112 if u16(optional) == 0x20B else 96)
    if stamp != 0:
        raise BadProgram("%s: the PE header holds the time 0x%08X" % (name, stamp))
    if symbols_at or symbols:
        raise BadProgram("%s: %d symbols left, not stripped" % (name, symbols))
    table = optional + u16(nt + 20)
    places = []
    for i in range(sections):
        header = table + 40 * i
        section = data[header:header + 8].rstrip(b"\0")
        # A long section name ("/4") lives in the symbol table: debug sections.
        if section.startswith((b".debug", b"/")):
            raise BadProgram("%s: section %r left, not stripped" % (name, section.decode("latin-1")))
        size, rva, raw_size, raw = u32(header + 8), u32(header + 12), u32(header + 16), u32(header + 20)
        places.append((rva, max(size, raw_size), raw))

    def file_offset(rva):
        for start, size, raw in places:
            if start <= rva < start + size:
                return raw + rva - start
        raise BadProgram("%s: RVA 0x%X lies in no section" % (name, rva))

    debug_rva, debug_size = u32(directories + 6 * 8), u32(directories + 6 * 8 + 4)
    if debug_rva or debug_size:
        raise BadProgram("%s has a debug directory" % name)
    resource_rva = u32(directories + 2 * 8)
    if resource_rva == 0:
        raise BadProgram("%s has no resources (manifest, version information)" % name)
    resources = file_offset(resource_rva)
    pending, seen = [0], 0
    while pending:
        at = resources + pending.pop()
        seen += 1
        if u32(at + 4) != 0:
            raise BadProgram("%s: a resource directory holds the time 0x%08X" % (name, u32(at + 4)))
        for i in range(u16(at + 12) + u16(at + 14)):
            target = u32(at + 16 + 8 * i + 4)
            if target & 0x80000000:
                pending.append(target & 0x7FFFFFFF)
    for text in forbidden:
        if text.encode() in data:
            raise BadProgram("%s holds the build's folder %s" % (name, text))
    return seen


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


def readme_text(tree, arch):
    cache = cmake_cache(tree)
    source = cache.get("EXPORT_LISTER_SOURCE_URL", "")
    version = cache["CMAKE_PROJECT_VERSION"]
    with open(os.path.join(ROOT, "resources", "README.txt.in"), encoding="utf-8") as f:
        text = f.read()
    where = ("It lives at %s; the tag v%s there is this release." % (source, version) if source else
             "It lives in the project's source repository; the tag v%s there is this release." % version)
    where = textwrap.fill(where, 76, subsequent_indent="  ")
    return text.replace("@VERSION@", version).replace("@ARCH@", arch).replace("@SOURCE@", where)


def zip_date():
    # The commit's time, as reproducible builds agree to pass it; a zip holds
    # local times from 1980 on, with even seconds.
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    return max(time.gmtime(stamp)[:6], (1980, 1, 1, 0, 0, 0))


def write_zip(out, folder, files, tree):
    with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as f:
        extras = {"LICENSE.txt": crlf(f.read()),
                  "README.txt": crlf(readme_text(tree, "win64" if folder.endswith("-win64") else "win32"))}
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


class Image:
    """The parts of a PE program the gate reads."""

    def __init__(self, name, data):
        self.name, self.data = name, data
        nt = self.u32(0x3C)
        if data[:2] != b"MZ" or data[nt:nt + 4] != b"PE\0\0":
            raise BadProgram("%s is not a PE file" % name)
        self.machine, self.characteristics = self.u16(nt + 4), self.u16(nt + 22)
        opt = nt + 24
        self.pe32plus = self.u16(opt) == 0x20B
        self.os_version = (self.u16(opt + 40), self.u16(opt + 42))
        self.subsystem_version = (self.u16(opt + 48), self.u16(opt + 50))
        self.subsystem, self.dll_characteristics = self.u16(opt + 68), self.u16(opt + 70)
        self.directories = opt + (112 if self.pe32plus else 96)
        table = opt + self.u16(nt + 20)
        self.sections = []
        for i in range(self.u16(nt + 6)):
            h = table + 40 * i
            self.sections.append((self.u32(h + 12), max(self.u32(h + 8), self.u32(h + 16)), self.u32(h + 20)))

    def u16(self, at):
        return struct.unpack_from("<H", self.data, at)[0]

    def u32(self, at):
        return struct.unpack_from("<I", self.data, at)[0]

    def directory(self, index):
        return self.u32(self.directories + 8 * index), self.u32(self.directories + 8 * index + 4)

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise BadProgram("%s: RVA 0x%X lies in no section" % (self.name, rva))

    def resources(self):
        """{(type, id): bytes} of the first language of each resource."""
        base = self.offset(self.directory(2)[0])
        found = {}

        def entries(at):
            return [(self.u32(at + 16 + 8 * i), self.u32(at + 20 + 8 * i))
                    for i in range(self.u16(at + 12) + self.u16(at + 14))]

        for kind, to_names in entries(base):
            for ident, to_languages in entries(base + (to_names & 0x7FFFFFFF)):
                _, to_data = entries(base + (to_languages & 0x7FFFFFFF))[0]
                rva, size = self.u32(base + to_data), self.u32(base + to_data + 4)
                at = self.offset(rva)
                found[(kind, ident)] = self.data[at:at + size]
        return found

    def imports(self):
        dlls, at = [], self.offset(self.directory(1)[0])
        while self.u32(at + 12):
            name = self.offset(self.u32(at + 12))
            dlls.append(self.data[name:self.data.index(b"\0", name)].decode("latin-1").lower())
            at += 20
        return dlls


def version_strings(block):
    """The StringFileInfo values of a VS_VERSIONINFO resource."""
    values = {}

    def walk(at, end, depth):
        while at + 6 <= end:
            length, value_length, kind = struct.unpack_from("<HHH", block, at)
            if length == 0:
                return
            key_end = at + 6
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[at + 6:key_end].decode("utf-16-le")
            value_at = (key_end + 2 + 3) & ~3
            if depth == 3:  # a String: its value in UTF-16 words, NUL included
                values[key] = block[value_at:value_at + 2 * value_length].decode("utf-16-le").rstrip("\0")
            children = (value_at + (2 * value_length if kind == 1 else value_length) + 3) & ~3
            walk(children, at + length, depth + 1)
            at = (at + length + 3) & ~3

    walk(0, len(block), 0)
    return values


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
PLATFORM_DLLS = {"kernel32.dll", "user32.dll", "comdlg32.dll", "shell32.dll", "msvcrt.dll"}


def gate_program(name, data, version, arch):
    """One line per property checked; BadProgram at the first that fails."""
    img = Image(name, data)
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
    need(not img.characteristics & 0x0001 and img.directory(5)[1] > 0, "relocations present")
    need(img.subsystem_version == (6, 0) and img.os_version == (6, 0),
         "subsystem and OS version 6.0 (got %d.%d and %d.%d)" % (img.subsystem_version + img.os_version))
    need(img.subsystem == (3 if name == "list-exports.exe" else 2),
         "subsystem %s" % ("console" if name == "list-exports.exe" else "Windows GUI"))
    need(set(img.imports()) <= PLATFORM_DLLS, "imports only %s" % ", ".join(sorted(img.imports())))
    res = img.resources()
    manifest = res.get((24, 1), b"").decode("utf-8", "replace")
    missing = [s for s in MANIFEST_SETTINGS if s not in manifest]
    need(not missing, "manifest: asInvoker, dpiAware, PerMonitorV2, longPathAware, UTF-8, Vista to 11"
         + (" (missing %s)" % missing if missing else ""))
    strings = version_strings(res.get((16, 1), b""))
    want = {"CompanyName": "the export-lister authors", "LegalCopyright": "Copyright (c) 2026 the export-lister authors",
            "ProductName": "export-lister", "FileDescription": DESCRIPTIONS[name], "OriginalFilename": name,
            "FileVersion": version + ".0", "ProductVersion": version + ".0"}
    wrong = {k: strings.get(k) for k, v in want.items() if strings.get(k) != v}
    need(not wrong, "version strings: %s" % ("; ".join("%s=%s" % kv for kv in sorted(want.items())) if not wrong
                                             else "wrong %r" % wrong))
    group = res.get((14, 1), b"")
    sizes = set()
    for i in range(struct.unpack_from("<H", group, 4)[0] if len(group) >= 6 else 0):
        entry = group[6 + 14 * i:20 + 14 * i]
        if (3, struct.unpack_from("<H", entry, 12)[0]) in res:
            sizes.add(entry[0] or 256)
    need(sizes == ICON_SIZES, "icon of %s px" % ", ".join(str(s) for s in sorted(sizes)))
    # An assert left in (NDEBUG missing) carries its source file's name; the
    # tree's flags are checked by gate_tree.
    sources = [os.path.basename(f) for d in ("core", "shell", "tools")
               for f in glob.glob(os.path.join(ROOT, d, "*.[ch]*"))]
    named = [f for f in sources if f.encode() in data]
    need(sources and not named, "no assert left: none of our %d source names in it%s" %
         (len(sources), " (found %s)" % named if named else ""))
    return said


def gate_tree(tree, programs):
    """The release tree was configured and compiled optimised, without asserts:
    its cache, and the command line of every source of the programs."""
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
    bad = [c["file"] for c in cxx
           if not re.search(r"(^| )-O[23]( |$)", c["command"]) or " -DNDEBUG" not in c["command"]
           or "-fstack-protector-strong" not in c["command"] or "-D_FORTIFY_SOURCE=2" not in c["command"]]
    if not cxx or bad:
        raise BadProgram("%s compiled without -O2/-O3, -DNDEBUG, the stack protector or _FORTIFY_SOURCE: %s" %
                         (tree, ", ".join(bad) or "no sources"))
    said.append("every one of %d C++ sources compiled with -O2/-O3 -DNDEBUG -fstack-protector-strong "
                "-D_FORTIFY_SOURCE=2" % len(cxx))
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
        for name in PROGRAMS:
            data = z.read(folder + "/" + name)
            said = gate_program(name, data, version, arch)
            print("  %s (%d bytes): %s" % (name, len(data), "; ".join(said)))
    for line in gate_tree(tree, PROGRAMS):
        print("  " + line)


def run_programs(zip_path, test_tree, host_lister, probe, write_image):
    """The programs as downloaded, under Wine: list-exports.exe against the test
    tree's twin, and one end-to-end case of each dialog program."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "console"))
    from twins_agree import batches, windows_path  # noqa: E402
    from compare_with_peers import SEARCH  # noqa: E402
    from pe_headers import is_pe  # noqa: E402
    wine_run = os.path.join(HERE, "wine-run.sh")
    with tempfile.TemporaryDirectory(prefix="release-gate.") as work:
        with zipfile.ZipFile(zip_path) as z:
            z.extractall(work)
        (folder,) = glob.glob(os.path.join(work, "export-lister-*"))
        paths = sorted(p for pattern in SEARCH for p in glob.glob(pattern) if os.path.isfile(p) and is_pe(p))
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
        for path in argv[1:]:
            with zipfile.ZipFile(path) as z:
                for info in z.infolist():
                    print("  %-48s %9d bytes  %04d-%02d-%02d %02d:%02d:%02d" % ((info.filename, info.file_size) +
                                                                             info.date_time))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
