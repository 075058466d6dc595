#!/usr/bin/env python3
"""The record fields that say what a file is, against pefile: machine, magic
and the export directory's time_date_stamp, major_version, minor_version,
characteristics (and the numbers beside them), for every DLL the peer
comparison uses and for the corpus's small Wine DLLs whose header or
directory fields were changed (WORK/corpus/fields, made by the corpus
fixture), so that no field is only ever 0.

Usage: header_fields_pefile.py LIST_EXPORTS WORK
"""
import collections
import glob
import os
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path[0:0] = [HERE, os.path.join(HERE, "..", "support"), os.path.join(HERE, "..", "host")]
import records  # noqa: E402
from compare_with_peers import SEARCH  # noqa: E402
from pe_headers import is_pe  # noqa: E402

try:
    import pefile
except ImportError:  # Debian's python3-pefile, when another python3 runs this
    sys.path.append("/usr/lib/python3/dist-packages")
    import pefile

DIRECTORY = [("time_date_stamp", "TimeDateStamp"), ("major_version", "MajorVersion"),
             ("minor_version", "MinorVersion"), ("characteristics", "Characteristics"), ("base", "Base"),
             ("number_of_functions", "NumberOfFunctions"), ("number_of_names", "NumberOfNames"),
             ("address_of_functions", "AddressOfFunctions"), ("address_of_names", "AddressOfNames"),
             ("address_of_name_ordinals", "AddressOfNameOrdinals")]


def theirs(path):
    """pefile's machine, magic, export entry (RVA, size) and export directory
    fields (None without one)."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    magic = "PE32+" if pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS else "PE32"
    directory = None
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        directory = [getattr(pe.DIRECTORY_ENTRY_EXPORT.struct, field) for _, field in DIRECTORY]
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[0]
    return pe.FILE_HEADER.Machine, magic, (entry.VirtualAddress, entry.Size), directory


def main():
    tool, work = sys.argv[1], sys.argv[2]
    files = sorted({os.path.realpath(f) for pattern in SEARCH for f in glob.glob(pattern)})
    files = [f for f in files if is_pe(f)] + sorted(glob.glob(os.path.join(work, "corpus", "fields", "*")))
    out = subprocess.run([tool, "--format=json", "--"] + files, stdout=subprocess.PIPE, check=False).stdout
    lines = records.read_lines(out)
    problems = []
    if len(lines) != len(files):
        problems.append("%d records for %d files" % (len(lines), len(files)))
    with ProcessPoolExecutor(max_workers=len(os.sched_getaffinity(0)) or 1) as pool:
        peer = list(pool.map(theirs, files, chunksize=8))
    seen = collections.defaultdict(set)
    differ = 0
    for path, line, (machine, magic, entry, directory) in zip(files, lines, peer):
        o = records.parse(line)
        mine = [o[k] for k, _ in DIRECTORY]
        before = len(problems)
        if (o["machine"], o["magic"]) != (machine, magic):
            problems.append("%s: machine and magic %r, pefile %r" % (path, (o["machine"], o["magic"]),
                                                                     (machine, magic)))
        if (o["export_directory_rva"], o["export_directory_size"]) != entry:
            problems.append("%s: export entry %r, pefile %r" % (
                path, (o["export_directory_rva"], o["export_directory_size"]), entry))
        # Without a directory pefile can read: no exports only where the entry's RVA is 0.
        absent = "no-exports" if entry[0] == 0 else "failed"
        if directory is None and (o["result"] != absent or any(v is not None for v in mine)):
            problems.append("%s: pefile finds no export directory (entry %r), ours: %s %r" % (
                path, entry, o["result"], mine))
        if directory is not None and (o["result"] != "listed" or mine != directory):
            problems.append("%s: %s, directory %r, pefile %r" % (path, o["result"], mine, directory))
        differ += len(problems) > before
        seen["machine"].add(o["machine"])
        seen["magic"].add(o["magic"])
        for k, _ in DIRECTORY[:4]:
            seen[k].add(o[k])
    for field, wanted in [("machine", {332, 34404, 43620, 452}), ("magic", {"PE32", "PE32+"})]:
        if not wanted <= seen[field]:
            problems.append("no file with %s %r: the comparison proves little" % (field, wanted - seen[field]))
    for field, _ in DIRECTORY[:4]:
        if not seen[field] - {0, None}:
            problems.append("%s is 0 in every file: the comparison proves little" % field)
    for p in problems[:30]:
        print("FAIL " + p)
    print("pefile agrees on machine, magic and the export directory of %d of %d files (machines %s)" % (
        len(files) - differ, len(files), sorted(seen["machine"], key=str)))
    if problems:
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


if __name__ == "__main__":
    sys.exit(main())
