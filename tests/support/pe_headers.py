"""Reads the few PE header fields that the test scripts look at, from a
file's first page: where the NT headers are, the machine, the optional
header's kind. One reader for every script, so the offsets live in one place.
"""
import collections
import struct

Headers = collections.namedtuple("Headers", "nt_offset machine sections optional_magic")

MACHINE_I386 = 0x14C
MACHINE_AMD64 = 0x8664
PE32 = 0x10B
PE32_PLUS = 0x20B


def parse(data):
    """Headers of PE bytes, or None when they are not a PE image's."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    nt = struct.unpack_from("<I", data, 0x3C)[0]
    if nt + 26 > len(data) or data[nt:nt + 4] != b"PE\0\0":
        return None
    machine, sections = struct.unpack_from("<HH", data, nt + 4)
    magic = struct.unpack_from("<H", data, nt + 24)[0]
    return Headers(nt, machine, sections, magic)


def read(path, size=4096):
    """Headers of the file at path (its first `size` bytes), or None."""
    with open(path, "rb") as f:
        return parse(f.read(size))


def is_pe(path):
    return read(path) is not None
