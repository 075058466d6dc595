#!/usr/bin/env python3
"""The console lister as a script sees it: standard output byte for byte, the
exit code, and that errors of usage print nothing on standard output.

Runs the same table of cases against the Linux list-exports and, through the
emulator, against list-exports.exe; the expected texts are built here from the
fixtures, not taken from either program.

Usage: cases.py LISTER VERSION WORK [--wine-run RUNNER]
"""
import argparse
import os
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from work_folder import fresh_folder  # noqa: E402

CRLF = b"\r\n"
NO_READ = b"Cannot open the file for reading"
NO_MAPPING = b"Cannot open the file for memory mapping"
NOT_PE = b"This file is not a valid PE"
NO_EXPORTS = b"No export information in this file"


def image_with_two_exports():
    """A PE32 DLL of one section holding an export directory: Base 5, two
    functions, two names whose index array is in reverse order."""
    data = bytearray(0x400)
    data[0:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, 0x40)
    data[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", data, 0x44, 0x14C, 1, 0, 0, 0, 0xE0, 0x2102)
    struct.pack_into("<H", data, 0x58, 0x10B)
    struct.pack_into("<II", data, 0x40 + 0x78, 0x1000, 0x100)  # export entry
    section = 0x40 + 248
    data[section:section + 8] = b".edata\0\0"
    struct.pack_into("<IIII", data, section + 8, 0x100, 0x1000, 0x200, 0x200)
    # Directory at RVA 0x1000 (file 0x200): name, Base, counts, three arrays.
    struct.pack_into("<IIHHIIIIIII", data, 0x200, 0, 0, 0, 0, 0x1040, 5, 2, 2, 0x1028, 0x1030, 0x1038)
    struct.pack_into("<II", data, 0x228, 0x1111, 0x2222)   # functions
    struct.pack_into("<II", data, 0x230, 0x1049, 0x104F)   # names
    struct.pack_into("<HH", data, 0x238, 1, 0)             # index of each name
    data[0x240:0x254] = b"twin.dll\0Alpha\0Beta\0"
    return bytes(data)


def listing_of_two_exports(path):
    lines = [path, b"", b"======[ IMAGE_EXPORT_DIRECTORY ]======", b"Name of the module: twin.dll",
             b"nBase: 5", b"NumberOfFunctions: 2", b"NumberOfNames: 2", b"AddressOfFunctions: 1028",
             b"AddressOfNames: 1030", b"AddressOfNameOrdinals: 1038", b"", b"RVA\tOrd.\tName", b"-" * 46,
             b"2222\t6\tAlpha", b"1111\t5\tBeta"]
    return b"".join(line + CRLF for line in lines)


def pe_without_export_entry():
    """Valid signatures, and a file that ends before the export entry."""
    return b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x40) + b"PE\0\0"


class Lister:
    def __init__(self, program, wine_run):
        self.program = program
        self.wine_run = wine_run

    def path(self, unix_path):
        """The name the program is given for a fixture."""
        if not self.wine_run:
            return os.fsencode(unix_path)
        return ("Z:" + unix_path.replace("/", "\\")).encode()

    def run(self, args):
        command = ([self.wine_run] if self.wine_run else []) + [self.program] + args
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)


def several(blocks):
    """What several files print: each file's header line, then its text, with a
    line break after a failure message."""
    out = b""
    for path, text in blocks:
        out += b"==> " + path + b" <==" + CRLF + text
        if not text.endswith(CRLF):
            out += CRLF
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lister")
    ap.add_argument("version")
    ap.add_argument("work")
    ap.add_argument("--wine-run")
    args = ap.parse_args()
    lister = Lister(args.lister, args.wine_run)

    work = fresh_folder(args.work)
    os.makedirs(os.path.join(work, "folder"))
    fixtures = {"twin.dll": image_with_two_exports(), "other.dll": image_with_two_exports(),
                "empty.dll": b"", "text.dll": b"just some text, no MZ\n",
                "noexports.dll": pe_without_export_entry()}
    for name, data in fixtures.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    p = {name: lister.path(os.path.join(work, name))
         for name in list(fixtures) + ["folder", "missing.dll"]}
    twin, other = listing_of_two_exports(p["twin.dll"]), listing_of_two_exports(p["other.dll"])

    # (what, arguments, standard output, exit code)
    cases = [
        ("one file: its listing alone", [p["twin.dll"]], twin, 0),
        ("one missing file: the message alone, no line break", [p["missing.dll"]], NO_READ, 1),
        ("one folder", [p["folder"]], NO_READ, 1),
        ("one empty file", [p["empty.dll"]], NO_MAPPING, 1),
        ("one text file", [p["text.dll"]], NOT_PE, 1),
        ("one file without an export entry", [p["noexports.dll"]], NO_EXPORTS, 1),
        ("several files, all listed", [p["twin.dll"], p["other.dll"]],
         several([(p["twin.dll"], twin), (p["other.dll"], other)]), 0),
        ("several files, failures among them",
         [p["twin.dll"], p["missing.dll"], p["noexports.dll"], p["other.dll"], p["text.dll"]],
         several([(p["twin.dll"], twin), (p["missing.dll"], NO_READ), (p["noexports.dll"], NO_EXPORTS),
                  (p["other.dll"], other), (p["text.dll"], NOT_PE)]), 1),
        ("several files, every one failing", [p["empty.dll"], p["folder"]],
         several([(p["empty.dll"], NO_MAPPING), (p["folder"], NO_READ)]), 1),
        ("the same file twice", [p["twin.dll"], p["twin.dll"]],
         several([(p["twin.dll"], twin), (p["twin.dll"], twin)]), 0),
        ("--version alone", [b"--version"], b"list-exports " + args.version.encode() + b"\n", 0),
        ("--version among files is a file name", [b"--version", p["twin.dll"]],
         several([(b"--version", NO_READ), (p["twin.dll"], twin)]), 1),
        ("no file: usage error", [], b"", 2),
        ("a path too long among good ones: usage error before any output",
         [p["twin.dll"], b"x" * 512, p["other.dll"]], b"", 2),
        ("the longest path taken: 511 bytes", [b"y" * 511], NO_READ, 1),
    ]
    if lister.wine_run:
        # No Windows shell expands wildcards; the program does, as a Unix shell would.
        cases.append(("a wildcard names each matching file", [lister.path(os.path.join(work, "t*.dll"))],
                      None, 1))

    failures = 0
    for what, argv, expected, code in cases:
        r = lister.run(argv)
        problems = []
        if r.returncode != code:
            problems.append("exit code %d, expected %d" % (r.returncode, code))
        if expected is None:
            headers = sorted(l for l in r.stdout.split(CRLF) if l.startswith(b"==> "))
            expected_headers = sorted(b"==> " + p[n] + b" <==" for n in ("twin.dll", "text.dll"))
            if headers != expected_headers:
                problems.append("headers %r, expected %r" % (headers, expected_headers))
        elif r.stdout != expected:
            problems.append("standard output differs:\n  got      %r\n  expected %r" %
                            (r.stdout[:600], expected[:600]))
        if code == 2 and not r.stderr.startswith((b"usage: ", b"list-exports: ")):
            problems.append("no explanation on standard error: %r" % r.stderr)
        print("%s %s%s" % ("FAIL" if problems else "ok  ", what,
                           "".join("\n     " + x for x in problems)))
        failures += bool(problems)
    print("%d cases, %d failed" % (len(cases), failures))
    if failures:
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


if __name__ == "__main__":
    sys.exit(main())
