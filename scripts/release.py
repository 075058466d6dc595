#!/usr/bin/env python3
"""Helpers of scripts/release.sh.

  release.py zip OUT FOLDER [--forbid TEXT]... FILE...
      Checks that every .exe among FILE carries no time of its build (the PE
      header's and every resource directory's TimeDateStamp are 0), no
      symbols, no debug sections or debug directory, and none of the TEXTs
      (the folders it was built in); then writes OUT, a zip that holds each
      FILE as FOLDER/<its name>, the same bytes for the same files whenever
      and wherever it is written (fixed dates, permissions and order).

  release.py describe ZIP...
      Prints each member's size.
"""
import os
import struct
import sys
import zipfile

FIXED_DATE = (1980, 1, 1, 0, 0, 0)  # the earliest a zip can hold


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


def write_zip(out, folder, files):
    members = sorted((folder + "/" + os.path.basename(f), f) for f in files)
    with zipfile.ZipFile(out, "w") as z:
        for member, path in members:
            info = zipfile.ZipInfo(member, date_time=FIXED_DATE)
            info.create_system = 3  # Unix, so that the permissions below are read
            info.external_attr = (0o100755 if path.endswith(".exe") else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)


def main(argv):
    if len(argv) >= 3 and argv[0] == "zip":
        out, folder, rest = argv[1], argv[2], argv[3:]
        forbidden, files = [], []
        while rest:
            if rest[0] == "--forbid":
                forbidden.append(rest[1])
                rest = rest[2:]
            else:
                files.append(rest.pop(0))
        try:
            for f in files:
                if f.endswith(".exe"):
                    check_program(f, forbidden)
        except BadProgram as e:
            print("release: %s" % e, file=sys.stderr)
            return 1
        write_zip(out, folder, files)
        return 0
    if len(argv) >= 2 and argv[0] == "describe":
        for path in argv[1:]:
            with zipfile.ZipFile(path) as z:
                for info in z.infolist():
                    print("  %-48s %9d bytes" % (info.filename, info.file_size))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
