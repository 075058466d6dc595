#!/usr/bin/env python3
"""list-exports --format=json and --format=csv from outside.

- Every real DLL that the peer comparison uses: the JSON agrees with pefile on
  every export (ordinal, RVA, every name, forwarder), ordinal-only exports and
  forwarders included, and files pefile finds no export table in are
  "no-exports"; with --sha256 each record's size and hash are the file's
  as os.stat and sha256sum find them.
  Each export's kind is pefile's forwarder or not, and data exactly where
  the section pefile finds at or below the RVA does not execute; a
  forwarder's module, name or ordinal is pefile's forwarder bytes split at
  their last dot, with C's atoi after a '#'.
- Every crafted file given (damaged and hostile images): the JSON parses with
  a strict parser (no duplicate keys, no NaN or Infinity, one object a line,
  the keys in their order, every string valid Unicode), the CSV as strict
  UTF-8 with the csv module, the TSV as lines of tab-separated UTF-8, and
  they hold at least what the text listing shows: each (name, RVA, ordinal)
  row of the text is a name of the JSON's export at that ordinal; a record
  that says "listed" holds every row of its name array; every CSV and TSV row
  is the JSON's export, its _hex columns the JSON's companions.

Usage: structured_output.py LIST_EXPORTS CRAFTED_FOLDER
"""
import collections
import csv
import glob
import io
import json
import os
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

sys.path[0:0] = [os.path.dirname(os.path.abspath(__file__)),
                 os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")]
from compare_with_peers import SEARCH  # noqa: E402
from forwarders import split_forwarder  # noqa: E402
from pe_headers import is_pe  # noqa: E402

try:
    import pefile
except ImportError:  # Debian's python3-pefile, when another python3 runs this
    sys.path.append("/usr/lib/python3/dist-packages")
    import pefile

KEYS = ["schema_version", "path", "path_hex", "size", "sha256", "machine", "magic", "export_directory_rva", "export_directory_size",
        "module", "module_hex", "time_date_stamp",
        "major_version", "minor_version", "characteristics", "base", "number_of_functions", "number_of_names",
        "address_of_functions", "address_of_names", "address_of_name_ordinals", "exports", "names_sorted", "ec_view", "result",
        "message", "stopped"]
EXPORT_KEYS = ["ordinal", "rva", "names", "names_hex", "kind", "forwarder", "forwarder_hex", "forwarder_module",
               "forwarder_module_hex", "forwarder_name", "forwarder_name_hex", "forwarder_ordinal"]
# Present only where they apply: the bytes of strings that are not UTF-8, the
# hash when asked for, and an ARM64X image's EC view.
COMPANIONS = ("path_hex", "module_hex", "names_hex", "forwarder_hex", "forwarder_module_hex", "forwarder_name_hex",
              "sha256", "ec_view")
FORWARDER_PARTS = ("forwarder_module", "forwarder_name", "forwarder_ordinal")  # a forwarder's alone
CSV_HEADER = ["path", "result", "message", "module", "ordinal", "rva", "name", "demangled", "kind", "forwarder",
              "forwarder_module", "forwarder_name", "forwarder_ordinal", "machine", "magic", "time_date_stamp",
              "export_directory_rva", "export_directory_size", "size", "sha256", "path_hex", "module_hex", "name_hex",
              "forwarder_hex", "names_sorted", "view"]
TSV_HEADER = ["path", "result", "ordinal", "rva", "name", "demangled", "kind", "forwarder_module", "forwarder_name",
              "forwarder_ordinal", "module", "message", "view"]
EXECUTES = 0x20000000  # IMAGE_SCN_MEM_EXECUTE


def strict_object(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("duplicate keys %r" % keys)
    return dict(pairs)


def reject_constant(name):
    raise ValueError("not JSON: %s" % name)


def keys_in_order(found, allowed):
    """`found` is `allowed` in its order, with companion fields and a
    forwarder's parts only where they may be."""
    return [k for k in allowed if k in found] == list(found) and all(
        k in found for k in allowed if k not in COMPANIONS + FORWARDER_PARTS)


def forwarder_parts(e):
    """A forwarder's parts as the JSON export gives them, bytes; and that
    they are there for a forwarder alone."""
    present = [k for k in FORWARDER_PARTS if k in e]
    if e["forwarder"] is None:
        assert not present and e["kind"] in ("code", "data"), "parts or kind %r without a forwarder" % e["kind"]
        return None
    assert e["kind"] == "forwarder", "kind %r of a forwarder" % e["kind"]
    assert present[0] == "forwarder_module" and len(present) == 2, "a forwarder's parts %r" % present
    if "forwarder_ordinal" in e:
        assert type(e["forwarder_ordinal"]) is int
        return raw(e, "forwarder_module"), None, e["forwarder_ordinal"]
    return raw(e, "forwarder_module"), raw(e, "forwarder_name"), None


def raw(o, key):
    """The file's bytes of a string field: its companion's, when the bytes were not UTF-8."""
    if o[key] is None:
        return None
    if key + "_hex" in o:
        data = bytes.fromhex(o[key + "_hex"])
        assert data.decode("utf-8", "replace") == o[key], "%s is not the pane's form of its bytes" % key
        return data
    return o[key].encode("utf-8")


def raw_names(e):
    hexes = e.get("names_hex", [None] * len(e["names"]))
    assert len(hexes) == len(e["names"])
    out = []
    for name, h in zip(e["names"], hexes):
        data = name.encode("utf-8") if h is None else bytes.fromhex(h)
        assert data.decode("utf-8", "replace") == name, "a name is not the pane's form of its bytes"
        out.append(data)
    return out


def parse_json_lines(out, paths):
    assert out.endswith(b"\n"), "JSON Lines end in LF"
    lines = out.split(b"\n")[:-1]
    assert len(lines) == len(paths), "one line per file: %d for %d" % (len(lines), len(paths))
    objects = []
    for line, path in zip(lines, paths):
        # Strict: the bytes are UTF-8, and no escape stands for half a character.
        assert b"\\ud" not in line.lower(), "a surrogate escape"
        o = json.loads(line.decode("utf-8"), object_pairs_hook=strict_object, parse_constant=reject_constant)
        assert keys_in_order(o, KEYS), "keys %r" % list(o)
        assert o["schema_version"] == 3
        assert raw(o, "path") == os.fsencode(path), "path %r" % o["path"]
        assert o["size"] == os.path.getsize(path), "size %r of a file of %d bytes" % (o["size"], os.path.getsize(path))
        assert o["result"] in ("listed", "no-exports", "failed", "partial"), o["result"]
        assert (o["message"] is None) == (o["result"] in ("listed", "no-exports")), "message %r" % o["message"]
        assert (o["stopped"] is None) == (o["result"] != "partial"), "stopped %r" % o["stopped"]
        previous = None
        for e in o["exports"]:
            assert keys_in_order(e, EXPORT_KEYS), "export keys %r" % list(e)
            assert all(type(e[k]) is int for k in ("ordinal", "rva")), e
            parts = forwarder_parts(e)
            assert parts is None or parts == split_forwarder(raw(e, "forwarder")), "parts %r of %r" % (
                parts, raw(e, "forwarder"))
            assert previous is None or e["ordinal"] >= previous or e["ordinal"] < o["base"], "ordinal order"
            previous = e["ordinal"]
        objects.append(o)
    return objects


def ours(tool, paths, fmt, *options):
    r = subprocess.run([tool, "--format=" + fmt] + list(options) + ["--"] + paths, stdout=subprocess.PIPE, check=False)
    assert r.returncode in (0, 1), "exit code %d" % r.returncode
    return r.stdout


def pefile_exports(path):
    """ordinal -> (RVA, names in name-array order, forwarder, kind, the
    forwarder's parts), or None without exports."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    if not hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        return path, None
    sections = sorted((s.VirtualAddress, s.Characteristics) for s in pe.sections)

    def kind(rva, forwarder):
        if forwarder is not None:
            return "forwarder"
        # The section with the highest VirtualAddress at or below the RVA.
        holding = [c for va, c in sections if va <= rva]
        return "data" if holding and holding[-1] != 0 and not holding[-1] & EXECUTES else "code"
    table = {}
    for s in pe.DIRECTORY_ENTRY_EXPORT.symbols:
        parts = split_forwarder(s.forwarder) if s.forwarder is not None else None
        rva, names, forwarder, _, _ = table.setdefault(s.ordinal, (s.address, [], s.forwarder,
                                                                   kind(s.address, s.forwarder), parts))
        assert rva == s.address and forwarder == s.forwarder
        if s.name is not None:
            names.append(s.name)
    return path, table


def our_exports(o):
    return {e["ordinal"]: (e["rva"], raw_names(e), raw(e, "forwarder"), e["kind"], forwarder_parts(e))
            for e in o["exports"]}


def real_dlls(tool):
    files = sorted({os.path.realpath(f) for pattern in SEARCH for f in glob.glob(pattern)})
    files = [f for f in files if is_pe(f)]
    objects = parse_json_lines(ours(tool, files, "json", "--sha256"), files)
    counts = collections.Counter()
    problems = []
    # sha256sum names each file as it was given, so the digests are matched by position.
    sums = subprocess.run(["sha256sum", "--"] + files, stdout=subprocess.PIPE, check=True).stdout.splitlines()
    for path, o, line in zip(files, objects, sums):
        digest = line.split(b" ", 1)[0].decode()
        if o["sha256"] != digest:
            problems.append("%s: sha256 %r, sha256sum %s" % (path, o["sha256"], digest))
        counts["hashed"] += 1
    with ProcessPoolExecutor() as pool:
        theirs = dict(pool.map(pefile_exports, files, chunksize=8))
    for path, o in zip(files, objects):
        table = theirs[path]
        if table is None:
            if o["result"] != "no-exports":
                problems.append("%s: pefile finds no export table, ours says %s" % (path, o["result"]))
            continue
        mine = our_exports(o)
        if o["result"] != "listed" or mine != table:
            differ = sorted(k for k in set(mine) | set(table) if mine.get(k) != table.get(k))[:3]
            problems.append("%s: %s; first differing ordinals %r: ours %r, pefile %r" % (
                path, o["result"], differ, [mine.get(k) for k in differ], [table.get(k) for k in differ]))
            continue
        counts["files"] += 1
        counts["exports"] += len(mine)
        counts["ordinal-only"] += sum(1 for _, names, *_ in mine.values() if not names)
        counts["forwarders"] += sum(1 for _, _, f, *_ in mine.values() if f is not None)
        counts["names"] += sum(len(names) for _, names, *_ in mine.values())
        counts["data"] += sum(1 for *_, kind, _ in mine.values() if kind == "data")
        counts["to ordinals"] += sum(1 for *_, parts in mine.values() if parts and parts[2] is not None)
        counts["dotted modules"] += sum(1 for *_, parts in mine.values() if parts and b"." in (parts[0] or b""))
    print("sha256sum agrees on the SHA-256 of %(hashed)d files" % counts)
    print("pefile agrees: %(files)d files, %(exports)d exports, %(names)d names, "
          "%(ordinal-only)d ordinal-only, %(forwarders)d forwarders (%(to ordinals)d to an ordinal, "
          "%(dotted modules)d to a module with dots), %(data)d data" % counts)
    # Wine's files forward to no ordinal: the console cases cover that part.
    if not all(counts[k] for k in ("ordinal-only", "forwarders", "data", "dotted modules")):
        problems.append("no ordinal-only export, forwarder, forwarder to a dotted module or data export among "
                        "the files: the comparison proves little")
    return problems


def text_rows(tool, path):
    """The (name, RVA, ordinal) rows of the text listing, or None when it failed."""
    r = subprocess.run([tool, "--", path], stdout=subprocess.PIPE, check=False)
    if r.returncode != 0:
        return None
    # An ARM64X image's EC view follows its native table under a header of its own.
    native = r.stdout.split(b"\r\n\r\n======[ EC view:", 1)[0]
    lines = (native if native == r.stdout else native + b"\r\n").split(b"\r\n")
    rule = lines.index(b"-" * 46)
    rows = collections.Counter()
    for line in lines[rule + 1:-1]:
        rva, ordinal, name = line.split(b"\t", 2)
        rows[(name, int(rva, 16), int(ordinal))] += 1
    return rows


def crafted(tool, folder):
    files = sorted(glob.glob(os.path.join(folder, "*")))
    problems = []
    objects = parse_json_lines(ours(tool, files, "json"), files)
    # Strict: a byte that is not UTF-8 fails the decoding.
    table = list(csv.reader(io.StringIO(ours(tool, files, "csv").decode("utf-8"), newline=""), strict=True))
    if table[0] != CSV_HEADER:
        problems.append("CSV header %r" % table[0])
    by_file = collections.defaultdict(list)
    for row in table[1:]:
        if len(row) != len(CSV_HEADER):
            problems.append("CSV row of %d fields: %r" % (len(row), row))
            continue
        by_file[row[0]].append(row)
    tsv = ours(tool, files, "tsv").decode("utf-8")
    assert tsv.endswith("\n") and "\r" not in tsv, "TSV lines end in LF, and hold no CR"
    tsv_lines = [line.split("\t") for line in tsv[:-1].split("\n")]
    if tsv_lines[0] != TSV_HEADER:
        problems.append("TSV header %r" % tsv_lines[0])
    tsv_by_file = collections.defaultdict(list)
    for row in tsv_lines[1:]:
        if len(row) != len(TSV_HEADER):
            problems.append("TSV row of %d fields: %r" % (len(row), row))
            continue
        tsv_by_file[row[0]].append(row)
    partial = collections.Counter()
    for path, o in zip(files, objects):
        rows = text_rows(tool, path)
        named = collections.Counter((n, e["rva"], e["ordinal"]) for e in o["exports"] for n in raw_names(e))
        partial[o["stopped"]] += o["result"] == "partial"
        if rows is not None and o["result"] not in ("listed", "partial"):
            problems.append("%s: the text lists it, the JSON says %s" % (path, o["result"]))
        elif rows is not None and rows - named:
            problems.append("%s: text rows missing from the JSON: %r" % (path, list(rows - named)[:3]))
        if o["result"] == "listed" and sum(named.values()) != o["number_of_names"]:
            problems.append("%s: listed with %d of its %d names" % (path, sum(named.values()), o["number_of_names"]))
        # The JSON's strings are the pane's form of the bytes, as CSV's are.
        def text(o, key):
            return o.get(key) or ""

        def number(value):
            return "" if value is None else str(value)

        def view_rows(v, view):
            """The CSV and TSV rows of one view: the record's own, or an ARM64X image's EC view."""
            start = [o["path"], v["result"], v["message"] or "", text(v, "module")]
            tail = [number(v["machine"]), v["magic"] or "", number(v["time_date_stamp"]),
                    number(v["export_directory_rva"]), number(v["export_directory_size"]), number(o["size"]),
                    text(o, "sha256"), text(o, "path_hex"),
                    text(v, "module_hex")]
            sorted_word = {True: "true", False: "false", None: ""}[v["names_sorted"]]
            csv_rows, tsv_rows = [], []
            for e in v["exports"]:
                for n, h in zip(e["names"] or [""], e.get("names_hex") or [None] * max(1, len(e["names"]))):
                    export = [str(e["ordinal"]), str(e["rva"]), n, "", e["kind"]]
                    parts = [text(e, "forwarder_module"), text(e, "forwarder_name"),
                             number(e.get("forwarder_ordinal"))]
                    csv_rows.append(start + export + [text(e, "forwarder")] + parts + tail +
                                    [h or "", text(e, "forwarder_hex"), sorted_word, view])
                    tsv_rows.append([o["path"], v["result"]] + export + parts +
                                    [text(v, "module"), v["message"] or "", view])
            if not csv_rows:
                csv_rows = [start + [""] * 9 + tail + ["", "", sorted_word, view]]
                tsv_rows = [[o["path"], v["result"]] + [""] * 8 + [text(v, "module"), v["message"] or "", view]]
            return csv_rows, tsv_rows
        ec = o.get("ec_view")
        expected_csv, expected_tsv = view_rows(o, "native" if ec else "")
        if ec:
            ec_csv, ec_tsv = view_rows(ec, "ec")
            expected_csv += ec_csv
            expected_tsv += ec_tsv
        if by_file[o["path"]] != expected_csv:
            problems.append("%s: the CSV rows are not the JSON's" % path)
        line = str.maketrans("\t\r\n", "???")
        if tsv_by_file[o["path"].translate(line)] != [[f.translate(line) for f in r] for r in expected_tsv]:
            problems.append("%s: the TSV rows are not the JSON's" % path)
    print("partial records among them: %r" % dict((k, v) for k, v in partial.items() if v))
    print("crafted files: %d, JSON, CSV and TSV parsed and agree with the text" % len(files))
    return problems


def main():
    tool, folder = sys.argv[1], sys.argv[2]
    problems = crafted(tool, folder) + real_dlls(tool)
    for p in problems:
        print("FAIL " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
