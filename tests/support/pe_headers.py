"""Reads the few PE header fields that the test scripts look at: where the
NT headers are, the machine, the number of sections, the optional header's
kind. One reader for every script, so the offsets live in one place.
"""
import collections
import struct

Headers = collections.namedtuple("Headers", "nt_offset machine sections optional_magic")

MACHINE_I386 = 0x14C
MACHINE_AMD64 = 0x8664
PE32 = 0x10B
PE32_PLUS = 0x20B


def _parse(nt_headers, nt):
    if len(nt_headers) < 26 or nt_headers[:4] != b"PE\0\0":
        return None
    machine, sections = struct.unpack_from("<HH", nt_headers, 4)
    magic = struct.unpack_from("<H", nt_headers, 24)[0]
    return Headers(nt, machine, sections, magic)


def _lfanew(head):
    if len(head) < 0x40 or head[:2] != b"MZ":
        return None
    return struct.unpack_from("<I", head, 0x3C)[0]


def parse(data):
    """Headers of PE bytes, or None when they are not a PE image's."""
    nt = _lfanew(data)
    return None if nt is None else _parse(data[nt:nt + 26], nt)


def read(path):
    """Headers of the file at path, or None when it is not a PE file."""
    with open(path, "rb") as f:
        head = f.read(0x40)
        nt = _lfanew(head)
        if nt is None:
            return None
        f.seek(nt)
        return _parse(f.read(26), nt)


def is_pe(path):
    return read(path) is not None
