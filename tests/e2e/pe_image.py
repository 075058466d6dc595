"""A small PE32 DLL with chosen export names, for end-to-end cases that need
names no linker writes (bytes that are not valid UTF-8, for example).

One section, ".edata", holds the export directory, its three arrays and the
strings; every name gets its own function RVA, 0x2000 + 16 i, and index i.
"""
import struct

FILE_ALIGNMENT = 0x200
EDATA_RVA = 0x1000
NT_OFFSET = 0x40


def export_dll(module_name, names, base=1):
    """The bytes of the DLL; `module_name` and `names` are bytes."""
    count = len(names)
    directory_size = 40
    functions_at = directory_size
    names_at = functions_at + 4 * count
    indices_at = names_at + 4 * count
    strings_at = indices_at + 2 * count
    strings = bytearray(module_name + b"\0")
    name_offsets = []
    for name in names:
        name_offsets.append(strings_at + len(strings))
        strings += name + b"\0"
    edata = bytearray(directory_size)
    struct.pack_into("<IIHHIIIIIII", edata, 0,
                     0, 0, 0, 0,                      # characteristics, time, version
                     EDATA_RVA + strings_at, base,    # Name, Base
                     count, count,                    # NumberOfFunctions, NumberOfNames
                     EDATA_RVA + functions_at, EDATA_RVA + names_at, EDATA_RVA + indices_at)
    edata += b"".join(struct.pack("<I", 0x2000 + 16 * i) for i in range(count))
    edata += b"".join(struct.pack("<I", EDATA_RVA + at) for at in name_offsets)
    edata += b"".join(struct.pack("<H", i) for i in range(count))
    edata += strings
    raw_size = -(-len(edata) // FILE_ALIGNMENT) * FILE_ALIGNMENT

    image = bytearray(FILE_ALIGNMENT)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, NT_OFFSET)
    image[NT_OFFSET:NT_OFFSET + 4] = b"PE\0\0"
    # File header: i386, one section, the PE32 optional header, a DLL.
    struct.pack_into("<HHIIIHH", image, NT_OFFSET + 4, 0x14C, 1, 0, 0, 0, 224, 0x2102)
    optional = NT_OFFSET + 24
    struct.pack_into("<H", image, optional, 0x10B)
    struct.pack_into("<III", image, optional + 28, 0x10000000, 0x1000, FILE_ALIGNMENT)  # base, alignments
    struct.pack_into("<I", image, optional + 56, EDATA_RVA + raw_size)                   # SizeOfImage
    struct.pack_into("<I", image, optional + 60, FILE_ALIGNMENT)                         # SizeOfHeaders
    struct.pack_into("<I", image, optional + 92, 16)                                     # NumberOfRvaAndSizes
    struct.pack_into("<II", image, optional + 96, EDATA_RVA, len(edata))                 # export entry
    section = NT_OFFSET + 248
    struct.pack_into("<8sIIIIIIHHI", image, section, b".edata", len(edata), EDATA_RVA, raw_size,
                     FILE_ALIGNMENT, 0, 0, 0, 0, 0x40000040)
    return bytes(image) + bytes(edata) + bytes(raw_size - len(edata))
