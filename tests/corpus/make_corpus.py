"""The corpus tests' own files, beside every file of Debian's Wine folders:
hundreds of damaged and hostile images, names and module names that are not
UTF-8, and paths that are not. Deterministic: the same Wine gives the same
bytes.

Each file is in a folder of its kind, which says what a test may expect of it:
  seeds/    the fuzz targets' seed images, as committed
  names/    images from the test image builder whose names are the point
  fields/   small Wine DLLs with one header or directory field changed, as
            pefile still reads them
  patched/  small Wine DLLs with a name, module name or forwarder byte changed
  damaged/  small Wine DLLs cut short, with forged directory fields or magic,
            or random bytes over their export data or headers
  paths/    copies of one image under names that are not UTF-8, or that a
            shell or a JSON writer must take care with
Only seeds/ and damaged/ may hold images whose sections a reader other than
ours could take differently.
"""
import glob
import os
import random
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import pe_headers  # noqa: E402
import pe_images  # noqa: E402

SEEDS = os.path.join(HERE, "..", "fuzz", "corpus", "examine_view")
KINDS_WITH_WHOLE_SECTIONS = ("names", "fields", "patched", "paths")

# Names that are and are not valid UTF-8, and names a JSON writer must
# escape; every byte but NUL can be in a name.
NAMES = [
    b"Plain", b"caf\xc3\xa9", b"\xe4\xb8\xad\xe6\x96\x87", b"smile\xf0\x9f\x98\x80",
    b"literal\xef\xbf\xbdreplacement", b"line\xe2\x80\xa8separator",
    b"stray\x80continuation", b"cut-at-end\xc3", b"cut\xe2\x82three", b"overlong\xc0\xaf",
    b"overlong\xe0\x80\xaf3", b"surrogate\xed\xa0\x80", b"beyond\xf4\x90\x80\x80", b"never\xfe\xff",
    b"latin\xe9t\xe9", b'quote"back\\slash/', b"controls\x01\x1f\x7f", b"tab\tlf\ncr\rmid",
]

# Small Wine DLLs to damage, by processor folder: forwarders and exports by
# ordinal alone (sfc), many forwarders (vcomp90), many names (mapistub),
# a 64-bit one with neither (version).
BASES = [("i386-windows", "sfc.dll"), ("x86_64-windows", "sfc.dll"), ("i386-windows", "vcomp90.dll"),
         ("x86_64-windows", "vcomp90.dll"), ("i386-windows", "mapistub.dll"),
         ("x86_64-windows", "version.dll")]

# File names a corpus may hold: bytes that are not UTF-8, bytes a shell or
# a JSON writer must take care with, and UTF-8 that is valid.
PATH_NAMES = [
    b"latin-\xe9.dll", b"\xff\xfe.dll", b"cut-\xe2\x82.dll", b"overlong-\xc0\xaf.dll",
    b"surrogate-\xed\xa0\x80.dll", b"line\nbreak.dll", b"cr\r\nlf.dll", b'quote"and\\back.dll',
    b"tab\there.dll", b"-dash.dll", b"@at.dll", b"caf\xc3\xa9.dll", b"replacement-\xef\xbf\xbd.dll",
    b" space .dll", b"dir-\xe9/inner.dll",
]


def wine_folders():
    """Debian's Wine folders of PE files, one per processor and library folder."""
    return sorted(glob.glob("/usr/lib/*/wine/*-windows"))


def wine_dll(arch, name):
    for folder in wine_folders():
        if os.path.basename(folder) == arch and os.path.isfile(os.path.join(folder, name)):
            return os.path.join(folder, name)
    raise SystemExit("Wine's %s/%s is missing: scripts/bootstrap.sh installs Wine" % (arch, name))


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def put(data, at, fmt, value):
    out = bytearray(data)
    struct.pack_into("<" + fmt, out, at, value)
    return bytes(out)


def damaged(data):
    """(name, bytes, kind) of each way of damaging one small DLL."""
    img = pe_headers.Image(data)
    at, d = img.export_directory()
    entry = img.directories_offset  # the export entry: RVA, then size
    names = img.offset(d["address_of_names"])
    first_name = img.offset(u32(data, names))
    out = []

    def cut(name, end):
        out.append(("cut-" + name, data[:end], "damaged"))

    cut("inside-e-lfanew", 0x3E)
    cut("inside-optional-header", img.nt_offset + 24 + 10)
    cut("inside-directory", at + 20)
    cut("before-directory", at)  # the directory the headers name lies past the end
    cut("function-array", img.offset(d["address_of_functions"]) + 4 * max(1, d["number_of_functions"] // 2))
    cut("name-array", names + 4 * max(1, d["number_of_names"] // 2))
    cut("ordinal-array", img.offset(d["address_of_name_ordinals"]) + 2 * max(1, d["number_of_names"] // 2))
    cut("first-name", first_name + 2)
    cut("module-name", img.offset(d["name"]) + 1)

    def forge(field, value, kind="damaged"):
        offset, fmt = pe_headers.EXPORT_DIRECTORY_FIELDS[field]
        out.append(("%s-%x" % (field.replace("_", "-"), value), put(data, at + offset, fmt, value), kind))

    for field, values in [
            ("number_of_functions", [0, 0x10000, 0xFFFFFFFF]),
            ("number_of_names", [0, 0x7FFFFFFF, 0xFFFFFFFF]),
            ("base", [0, 0x80000000, 0xFFFFFFFF]),
            ("address_of_functions", [0, 0xFFFFFFFC, d["address_of_names"]]),
            ("address_of_names", [0, 0xFFFFFFFF, d["address_of_functions"]]),
            ("address_of_name_ordinals", [0, d["address_of_names"]]),
            # the function array's bytes as the module name: rarely UTF-8
            ("name", [0, 0xFFFFFFFF, d["address_of_functions"]])]:
        for value in values:
            forge(field, value)
    for field, value in [("time_date_stamp", 0xFFFFFFFF), ("major_version", 0xFFFF), ("minor_version", 1),
                         ("characteristics", 0x80000001)]:
        forge(field, value, "fields")
    rva, size = img.directory(pe_headers.DIRECTORY_EXPORT)
    # An RVA of 0 is no export directory, whatever the size says.
    out.append(("export-rva-zero-size-kept", put(data, entry, "I", 0), "fields"))
    for label, field, value in [("export-size-zero", 4, 0),
                                # every RVA a forwarder: code bytes as strings
                                ("export-size-all", 4, 0xFFFFFFFF),
                                ("export-rva-plus-one", 0, rva + 1), ("export-rva-high", 0, 0xFFFFFFF0)]:
        out.append((label, put(data, entry + field, "I", value), "damaged"))
    out.append(("e-lfanew-high", put(data, 0x3C, "I", 0xFFFFFFF0), "damaged"))
    out.append(("e-lfanew-0x40", put(data, 0x3C, "I", 0x40), "damaged"))
    for machine in (0xAA64, 0x1C4, 0x14C if img.pe32plus else 0x8664, 0, 0xFFFF):
        out.append(("machine-%x" % machine, put(data, img.nt_offset + 4, "H", machine), "fields"))
    for magic in (0x107, 0, 0x10B if img.pe32plus else 0x20B):
        out.append(("magic-%x" % magic, put(data, img.nt_offset + 24, "H", magic), "damaged"))

    forwarder = next((img.offset(r) for r in struct.unpack_from("<%dI" % d["number_of_functions"], data,
                                                                 img.offset(d["address_of_functions"]))
                      if rva <= r < rva + size), None)
    if forwarder is not None:
        out.append(("forwarder-byte-e9", put(data, forwarder + 1, "B", 0xE9), "patched"))
    out.append(("name-byte-ff", put(data, first_name, "B", 0xFF), "patched"))
    name_end = data.index(b"\0", first_name)
    out.append(("name-ends-in-lead-byte", put(data, name_end - 1, "B", 0xC3), "patched"))
    out.append(("module-byte-c0", put(data, img.offset(d["name"]), "B", 0xC0), "patched"))

    rng = random.Random(len(data))
    export_data = range(at, min(len(data), at + max(size, 0x28)))
    for i in range(8):
        b = bytearray(data)
        for _ in range(12):
            b[rng.choice(export_data)] = rng.randrange(256)
        out.append(("random-export-data-%d" % i, bytes(b), "damaged"))
    for i in range(4):
        b = bytearray(data)
        for _ in range(6):
            b[rng.randrange(min(len(data), 0x400))] = rng.randrange(256)
        out.append(("random-headers-%d" % i, bytes(b), "damaged"))
    return out


def names_images(write_image, folder):
    os.makedirs(folder)
    paths = []

    def image(name, module, names, more=(), base=1):
        paths.append(pe_images.export_dll(write_image, os.path.join(folder, name), module, names, base, more))

    image("all-kinds.dll", b"all-kinds.dll", NAMES)
    image("all-kinds-pe32plus.dll", b"all-kinds.dll", NAMES, ["pe32plus"])
    # Aliases: one function with a valid and an invalid name, and one by ordinal alone.
    pe_images.export_table(write_image, os.path.join(folder, "aliases.dll"), b"aliases.dll", 1,
                           [0x1000, 0x1010, 0x1020], [(b"Alpha", 0), (b"Al\xe9pha", 0), (b"Beta", 1)])
    paths.append(os.path.join(folder, "aliases.dll"))
    image("module-not-utf8.dll", b"mod\xe9ule.dll", [b"Plain"])
    image("module-utf8.dll", b"mod\xc3\xbcle.dll", [b"Plain"])
    image("module-replacement.dll", b"mod\xef\xbf\xbdule.dll", [b"Plain"])
    image("base-wraps.dll", b"base-wraps.dll", [b"A", b"B", b"C", b"D"], base=0xFFFFFFFE)
    image("no-exports.dll", b"none.dll", [b"A"], ["no-exports"])
    return paths


def make(write_image, root):
    """Writes the corpus' own files under root."""
    shutil.copytree(SEEDS, os.path.join(root, "seeds"))
    names = names_images(write_image, os.path.join(root, "names"))
    for arch, name in BASES:
        with open(wine_dll(arch, name), "rb") as f:
            data = f.read()
        for label, content, kind in damaged(data):
            folder = os.path.join(root, kind)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "%s-%s-%s" % (arch.split("-")[0], name[:-4], label)), "wb") as f:
                f.write(content)
    with open(names[0], "rb") as f:
        named = f.read()
    for name in PATH_NAMES:
        path = os.path.join(os.fsencode(root), b"paths", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(named)
    # longer than the programs' path field: the Linux twin lists it as any other
    too_long = os.path.join(root, "paths", "long", "d" * 200, "e" * 200, "f" * 120 + ".dll")
    os.makedirs(os.path.dirname(too_long))
    shutil.copyfile(names[0], too_long)
