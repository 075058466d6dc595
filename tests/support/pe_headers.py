"""Reads PE headers for every script: where the NT headers are, the machine,
the number of sections, the optional header's kind (Headers); and, for the
release gate, the rest of the file and optional headers, the sections, the
data directories, the import and resource tables (Image). One reader, so the
offsets live in one place.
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


def _machine_and_magic(nt_headers):
    if nt_headers[:4] != b"PE\0\0":
        return None, None
    machine = struct.unpack_from("<H", nt_headers, 4)[0] if len(nt_headers) >= 6 else None
    magic = struct.unpack_from("<H", nt_headers, 24)[0] if len(nt_headers) >= 26 else None
    return machine, magic


def machine_and_magic(path):
    """(Machine, optional header magic) of the file at path, as a lister that
    checks the two signatures first reads them: each None when the file ends
    before it, both None when a signature is missing."""
    with open(path, "rb") as f:
        nt = _lfanew(f.read(0x40))
        if nt is None:
            return None, None
        f.seek(nt)
        return _machine_and_magic(f.read(26))


class NotPE(Exception):
    """The bytes are not a PE image's."""


class OutsideSections(Exception):
    """An RVA that no section holds."""

    def __init__(self, rva):
        super().__init__("RVA 0x%X lies in no section" % rva)
        self.rva = rva


Section = collections.namedtuple("Section", "name virtual_size rva raw_size raw_offset characteristics")
SECTION_EXECUTES = 0x20000000  # IMAGE_SCN_MEM_EXECUTE

DIRECTORY_EXPORT = 0
DIRECTORY_IMPORT = 1
DIRECTORY_RESOURCE = 2
DIRECTORY_RELOCATIONS = 5
DIRECTORY_DEBUG = 6
# IMAGE_EXPORT_DIRECTORY: each field's offset and struct format
EXPORT_DIRECTORY_FIELDS = collections.OrderedDict([
    ("characteristics", (0x00, "I")), ("time_date_stamp", (0x04, "I")), ("major_version", (0x08, "H")),
    ("minor_version", (0x0A, "H")), ("name", (0x0C, "I")), ("base", (0x10, "I")),
    ("number_of_functions", (0x14, "I")), ("number_of_names", (0x18, "I")),
    ("address_of_functions", (0x1C, "I")), ("address_of_names", (0x20, "I")),
    ("address_of_name_ordinals", (0x24, "I"))])
EXPORT_DIRECTORY_SIZE = 0x28
RESOURCE_ICON = 3
RESOURCE_GROUP_ICON = 14
RESOURCE_VERSION = 16
RESOURCE_MANIFEST = 24


class Image:
    """The headers, sections and tables of a whole PE file's bytes."""

    def __init__(self, data):
        self.data = data
        nt = _lfanew(data)
        if nt is None or data[nt:nt + 4] != b"PE\0\0":
            raise NotPE()
        self.nt_offset = nt
        (self.machine, self.section_count, self.time_date_stamp, self.symbol_table, self.symbol_count,
         self.optional_size, self.characteristics) = struct.unpack_from("<HHIIIHH", data, nt + 4)
        opt = nt + 24
        self.optional_magic = self.u16(opt)
        self.pe32plus = self.optional_magic == PE32_PLUS
        self.os_version = (self.u16(opt + 40), self.u16(opt + 42))
        self.subsystem_version = (self.u16(opt + 48), self.u16(opt + 50))
        self.subsystem, self.dll_characteristics = self.u16(opt + 68), self.u16(opt + 70)
        self.directories_offset = opt + (112 if self.pe32plus else 96)
        self.section_table = opt + self.optional_size

    def u16(self, at):
        return struct.unpack_from("<H", self.data, at)[0]

    def u32(self, at):
        return struct.unpack_from("<I", self.data, at)[0]

    def section(self, index):
        h = self.section_table + 40 * index
        return Section(self.data[h:h + 8].rstrip(b"\0"), *struct.unpack_from("<IIII", self.data, h + 8),
                       self.u32(h + 36))

    def sections(self):
        return [self.section(i) for i in range(self.section_count)]

    def directory(self, index):
        """(RVA, size) of data directory `index`."""
        return struct.unpack_from("<II", self.data, self.directories_offset + 8 * index)

    def offset(self, rva):
        """The file offset of an RVA; a section spans the larger of its two sizes."""
        for s in self.sections():
            if s.rva <= rva < s.rva + max(s.virtual_size, s.raw_size):
                return s.raw_offset + rva - s.rva
        raise OutsideSections(rva)

    def export_directory(self):
        """(file offset, {field: value}) of the export directory, or None
        without one."""
        rva = self.directory(DIRECTORY_EXPORT)[0]
        if rva == 0:
            return None
        at = self.offset(rva)
        return at, {k: struct.unpack_from("<" + f, self.data, at + o)[0]
                    for k, (o, f) in EXPORT_DIRECTORY_FIELDS.items()}

    def string(self, rva):
        """The NUL-terminated bytes at an RVA, or None when the file ends first."""
        at = self.offset(rva)
        end = self.data.find(b"\0", at)
        return None if end < 0 else self.data[at:end]

    def resource_tables(self):
        """The TimeDateStamp of every resource directory table, the root first,
        one at a time so that a caller can stop at the first it refuses."""
        base = self.offset(self.directory(DIRECTORY_RESOURCE)[0])
        pending = [0]
        while pending:
            at = base + pending.pop()
            yield self.u32(at + 4)
            for target in (e[1] for e in self._entries(at)):
                if target & 0x80000000:
                    pending.append(target & 0x7FFFFFFF)

    def _entries(self, at):
        """(name or id, target) of each entry of the resource directory table at `at`."""
        return [struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                for i in range(self.u16(at + 12) + self.u16(at + 14))]

    def resources(self):
        """{(type, id): bytes} of the first language of each resource."""
        base = self.offset(self.directory(DIRECTORY_RESOURCE)[0])
        found = {}
        for kind, to_names in self._entries(base):
            for ident, to_languages in self._entries(base + (to_names & 0x7FFFFFFF)):
                _, to_data = self._entries(base + (to_languages & 0x7FFFFFFF))[0]
                rva, size = struct.unpack_from("<II", self.data, base + to_data)
                at = self.offset(rva)
                found[(kind, ident)] = self.data[at:at + size]
        return found

    def imports(self):
        """The name of each DLL the import directory names, in its order."""
        dlls, at = [], self.offset(self.directory(DIRECTORY_IMPORT)[0])
        while self.u32(at + 12):
            name = self.offset(self.u32(at + 12))
            dlls.append(self.data[name:self.data.index(b"\0", name)].decode("latin-1"))
            at += 20
        return dlls

    def imported_functions(self):
        """{DLL name: [function name, or "#ordinal"]} of the import directory."""
        width = 8 if self.pe32plus else 4
        found, at = {}, self.offset(self.directory(DIRECTORY_IMPORT)[0])
        while self.u32(at + 12):
            name = self.offset(self.u32(at + 12))
            dll = self.data[name:self.data.index(b"\0", name)].decode("latin-1")
            # The lookup table when there is one, else the address table as linked.
            thunk, functions = self.offset(self.u32(at) or self.u32(at + 16)), []
            while True:
                entry = int.from_bytes(self.data[thunk:thunk + width], "little")
                if not entry:
                    break
                if entry >> (8 * width - 1):
                    functions.append("#%d" % (entry & 0xFFFF))
                else:
                    hint_name = self.offset(entry & 0x7FFFFFFF) + 2
                    functions.append(self.data[hint_name:self.data.index(b"\0", hint_name)].decode("latin-1"))
                thunk += width
            found[dll] = functions
            at += 20
        return found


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


def icon_group(group):
    """(width, icon resource id) of each entry of a group icon resource; width
    0 stands for 256."""
    count = struct.unpack_from("<H", group, 4)[0] if len(group) >= 6 else 0
    return [(group[6 + 14 * i], struct.unpack_from("<H", group, 6 + 14 * i + 12)[0]) for i in range(count)]
