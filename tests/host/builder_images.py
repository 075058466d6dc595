#!/usr/bin/env python3
"""The test image builder's images, small and large, are what their names
say, as peer tools read them: an image of N exported functions holds N
exports, each a function of its own at its own RVA inside .text with its
bytes in the file, and only the entries made to forward are forwarders. A
builder that ran out of room for code would put the later functions' RVAs in
the export data, where every reader takes them for forwarders.

objdump -p tells an export from a forwarder; llvm-readobj gives the names and
the section headers.

Usage: builder_images.py WRITE_IMAGE WORK_DIR
"""
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from work_folder import work_folder  # noqa: E402


def names(count, stem="Name"):
    return ["name=" + (b"%s%d" % (stem.encode(), i)).hex() for i in range(count)]


# (what, write_image's arguments after the path, or a count alone; functions,
# forwarders and names the image holds; whether .text is marked as code)
CASES = [
    ("one function", "1", 1, 0, 1, False),
    ("sixteen functions: .text's first size", "16", 16, 0, 16, False),
    ("seventeen functions", "17", 17, 0, 17, False),
    ("512 functions: the most that fitted below the export data", "512", 512, 0, 512, False),
    ("513 functions", "513", 513, 0, 513, False),
    ("30,000 functions", "30000", 30000, 0, 30000, False),
    ("65,535 functions: the most an index reaches", "65535", 65535, 0, 65535, False),
    ("600 named functions, PE32+", ["pe32plus"] + names(600), 600, 0, 600, False),
    ("a long name and 600 more, with marked sections",
     ["marked-sections", "long-name=70000"] + names(600), 601, 0, 601, True),
    ("600 functions and two forwarders among them",
     names(300) + ["forwarder=" + b"other.Far".hex(), "name=" + b"Far".hex() + ":300"] + names(300, "More") +
     ["forward=5:" + b"other.Fifth".hex()], 599, 2, 601, False),
]


def run(args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout.decode("latin-1")


def sections(path):
    """The section headers, in order, as dicts of llvm-readobj's fields."""
    text = run(["llvm-readobj", "--sections", path])
    found = []
    for block in re.findall(r"Section \{(.*?)\n  \}", text, re.S):
        fields = dict(re.findall(r"^\s*(\w+): (.*)$", block, re.M))
        found.append({"name": fields["Name"].split()[0], "va": int(fields["VirtualAddress"], 16),
                      "virtual": int(fields["VirtualSize"], 16), "raw": int(fields["RawDataSize"], 0),
                      "code": "IMAGE_SCN_CNT_CODE" in block})
    return found


def export_rvas(path):
    """(RVAs of the entries objdump calls exports, RVAs of its forwarders)."""
    text = run(["objdump", "-p", path])
    exports = [int(r, 16) for r in re.findall(r"^\s*\[\s*\d+\] \+base\[\s*\d+\] +([0-9a-f]+) Export RVA", text, re.M)]
    forwarders = re.findall(r"^\s*\[\s*\d+\] \+base\[\s*\d+\] +([0-9a-f]+) Forwarder RVA", text, re.M)
    return exports, forwarders


def exported_names(path):
    text = run(["llvm-readobj", "--coff-exports", path])
    return re.findall(r"^\s*Name: (.+)$", text, re.M)


def problems_of(path, functions, forwarders, name_count, marked):
    problems = []
    exports, forwarded = export_rvas(path)
    if len(exports) != functions:
        problems.append("%d exports, expected %d" % (len(exports), functions))
    if len(forwarded) != forwarders:
        problems.append("%d forwarders, expected %d" % (len(forwarded), forwarders))
    if len(set(exports)) != len(exports):
        problems.append("%d exports share an RVA" % (len(exports) - len(set(exports))))
    held = exported_names(path)
    if len(held) != name_count:
        problems.append("%d names, expected %d" % (len(held), name_count))
    found = sections(path)
    text = [s for s in found if s["name"] == ".text"]
    if len(text) != 1:
        return problems + ["no one .text section: %r" % found]
    code = text[0]
    # Every function's 16 bytes lie in .text, and in the file.
    room = min(code["virtual"], code["raw"])
    outside = [rva for rva in exports if not (code["va"] <= rva and rva + 16 <= code["va"] + room)]
    if outside:
        problems.append("%d functions outside .text's %d bytes at %#x, the first at %#x" % (
            len(outside), room, code["va"], outside[0]))
    # and in no other section (the export data's would make them forwarders).
    for other in found:
        inside = [rva for rva in exports if other is not code and other["va"] <= rva < other["va"] + other["virtual"]]
        if inside:
            problems.append("%d functions inside the section at %#x" % (len(inside), other["va"]))
    if marked and not code["code"]:
        problems.append(".text is not marked as code")
    return problems


def main():
    write_image, work = sys.argv[1:3]
    failures = 0
    with work_folder(work) as folder:
        for k, (what, items, functions, forwarders, name_count, marked) in enumerate(CASES):
            path = os.path.join(folder, "image%d.dll" % k)
            subprocess.run([write_image] + ([items, path] if isinstance(items, str) else [path] + items), check=True)
            problems = problems_of(path, functions, forwarders, name_count, marked)
            print("%s %s%s" % ("FAIL" if problems else "ok  ", what, "".join("\n     " + p for p in problems)))
            failures += bool(problems)
    print("%d cases, %d failed" % (len(CASES), failures))
    if failures:
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


if __name__ == "__main__":
    sys.exit(main())
