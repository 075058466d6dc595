"""ARM64X images linked by lld-link 22 (images/, rebuilt by build_images.sh):
list-exports reads both views as llvm-readobj 22 does, row for row; an
ARM64EC-only image has no EC view; the text lists the EC view after the
native table; --diff tells a removed EC export as a break.

The oracle is llvm-readobj-22 --coff-exports, whose reading of each image
build_images.sh keeps beside it (NAME.readobj.txt); where llvm-readobj-22 is
installed the test reads the images with it again and requires the same.

usage: readobj_agreement.py LIST_EXPORTS IMAGES_DIR [--wine-run RUNNER]
(with RUNNER, LIST_EXPORTS is the Windows console program, run under Wine)
"""
import csv
import io
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wine_start  # noqa: E402

END_MARKER = "TEST RAN TO ITS END"
HYBRID = ["plain", "full", "lost"]
EC_ONLY = ["econly"]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def parse_readobj(text):
    """{'format': ..., 'native': [rows], 'hybrid': None or {'format', 'rows'}};
    a row is (ordinal, name, target), target the RVA or 'fwd:' + forwarder.
    llvm-readobj lists every slot of the function array: an empty one
    (RVA 0, no name) is no export, as list-exports has it."""
    view = {"format": None, "rows": []}
    top = view
    hybrid = None
    row = None
    for line in text.splitlines():
        s = line.strip()
        if s.startswith("Format:"):
            view["format"] = s.split(":", 1)[1].strip()
        elif s == "HybridObject {":
            hybrid = {"format": None, "rows": []}
            view = hybrid
        elif s == "Export {":
            row = {}
        elif row is not None and s == "}":
            target = "fwd:" + row["ForwardedTo"] if "ForwardedTo" in row else int(row.get("RVA", "0"), 16)
            if row.get("Name", "") or target != 0:
                view["rows"].append((int(row["Ordinal"]), row.get("Name", ""), target))
            row = None
        elif row is not None and ":" in s:
            key, value = s.split(":", 1)
            row[key.strip()] = value.strip()
    return {"format": top["format"], "native": top["rows"], "hybrid": hybrid}


def delimited_rows(lister, dll, fmt):
    """{view: [(ordinal, name, target, machine)]} of the CSV or TSV rows, by
    their view column; a TSV forwarder is its module and name joined again."""
    got = run([lister, "--format=" + fmt, dll])
    check(got.returncode == 0, f"{dll}: --format={fmt} exit {got.returncode}: {got.stderr!r}")
    text = got.stdout.decode()
    if fmt == "csv":
        table = list(csv.DictReader(io.StringIO(text, newline="")))
    else:
        lines = [line.split("\t") for line in text.splitlines()]
        table = [dict(zip(lines[0], line)) for line in lines[1:]]
    views = {}
    for r in table:
        if fmt == "csv":
            forwarder = r["forwarder"]
        else:
            forwarder = r["forwarder_module"] + "." + r["forwarder_name"] if r["kind"] == "forwarder" else ""
        target = "fwd:" + forwarder if forwarder else int(r["rva"])
        views.setdefault(r["view"], []).append((int(r["ordinal"]), r["name"], target, r.get("machine")))
    return views


def record_rows(view):
    rows = []
    for e in view["exports"]:
        target = "fwd:" + e["forwarder"] if e["forwarder"] is not None else e["rva"]
        for name in e["names"] or [""]:
            rows.append((e["ordinal"], name, target))
    return rows


WINE_RUN = None


def name(path):
    """The name the program is given for a file: a drive path under Wine."""
    return "Z:" + path.replace("/", "\\") if WINE_RUN else path


def run(args):
    command = ([WINE_RUN] if WINE_RUN else []) + [args[0]] + [a if a.startswith("-") else name(a) for a in args[1:]]
    r = subprocess.run(command, capture_output=True, timeout=120)
    # Under load Wine 8 was seen to fail to create the process at all: once more.
    if WINE_RUN and r.stdout.startswith(wine_start.DID_NOT_START):
        print("     (Wine did not start the program: started again)")
        r = subprocess.run(command, capture_output=True, timeout=120)
    return r


def main():
    global WINE_RUN
    lister, images = sys.argv[1], os.path.abspath(sys.argv[2])
    if len(sys.argv) == 5 and sys.argv[3] == "--wine-run":
        WINE_RUN = sys.argv[4]
    live = shutil.which("llvm-readobj-22")
    compared = {"native": 0, "ec": 0}
    for name in HYBRID + EC_ONLY:
        dll = os.path.join(images, name + ".dll")
        with open(os.path.join(images, name + ".readobj.txt")) as f:
            kept = f.read()
        if live:
            now = subprocess.run([live, "--coff-exports", name + ".dll"], cwd=images, capture_output=True,
                                 text=True, timeout=60).stdout
            check(now.split("\n", 2)[2] == kept, f"{name}: llvm-readobj-22 now reads what {name}.readobj.txt keeps")
        oracle = parse_readobj(kept)
        got = run([lister, "--format=json", dll])
        check(got.returncode == 0, f"{name}: --format=json exit {got.returncode}: {got.stderr!r}")
        lines = got.stdout.decode().splitlines()
        check(len(lines) == 1, f"{name}: one record, got {len(lines)}")
        record = json.loads(lines[0])
        check(record["result"] == "listed", f"{name}: result {record['result']}")
        native = record_rows(record)
        check(native == oracle["native"], f"{name}: native view\n  ours   {native}\n  oracle {oracle['native']}")
        compared["native"] += len(native)
        # CSV and TSV: the same rows, an ARM64X image's saying their view.
        for fmt in ("csv", "tsv"):
            views = delimited_rows(lister, dll, fmt)
            if name in EC_ONLY:
                want = {"": [row + ((str(0x8664),) if fmt == "csv" else (None,)) for row in oracle["native"]]}
            else:
                want = {"native": [row + ((str(0xAA64),) if fmt == "csv" else (None,)) for row in oracle["native"]],
                        "ec": [row + ((str(0x8664),) if fmt == "csv" else (None,)) for row in oracle["hybrid"]["rows"]]}
            check(views == want, f"{name}: {fmt} rows by view\n  ours   {views}\n  oracle {want}")
        if name in EC_ONLY:
            check(oracle["hybrid"] is None and oracle["format"] == "COFF-ARM64EC",
                  f"{name}: llvm-readobj reads one ARM64EC view ({oracle['format']})")
            check("ec_view" not in record, f"{name}: an ARM64EC-only image has no EC view")
            check(record["machine"] == 0x8664, f"{name}: machine {record['machine']}")
            continue
        check(oracle["format"] == "COFF-ARM64X" and oracle["hybrid"]["format"] == "COFF-ARM64EC",
              f"{name}: llvm-readobj reads an ARM64X image with an ARM64EC view")
        check(record["machine"] == 0xAA64, f"{name}: native machine {record['machine']}")
        ec = record.get("ec_view")
        check(ec is not None, f"{name}: the record has ec_view")
        if ec is None:
            continue
        check(ec["machine"] == 0x8664 and ec["result"] == "listed" and ec["fixups"] > 0,
              f"{name}: ec_view machine {ec['machine']} result {ec['result']} fixups {ec['fixups']}")
        ec_rows = record_rows(ec)
        check(ec_rows == oracle["hybrid"]["rows"],
              f"{name}: EC view\n  ours   {ec_rows}\n  oracle {oracle['hybrid']['rows']}")
        compared["ec"] += len(ec_rows)

        # The text: the pane's listing alone by default; with --ec-view, the
        # EC view's under its header after it.
        pane = run([lister, dll]).stdout.decode()
        text = run([lister, "--ec-view", dll]).stdout.decode()
        header = "\r\n======[ EC view: the table x64 and ARM64EC code sees ]======\r\n"
        check(text.count(header) == 1, f"{name}: the text has the EC view's header once")
        check(text.startswith(pane) and header not in pane, f"{name}: without --ec-view the text is the pane's alone")
        native_text, _, ec_text = text.partition(header)
        for ordinal, export, target in ec_rows:
            if export and not str(target).startswith("fwd:"):
                check(f"\r\n{target:X}\t{ordinal}\t{export}\r\n" in ec_text, f"{name}: EC row {export} in the text")
        check("OnlyEc" not in native_text and "OnlyNative" not in ec_text, f"{name}: each view's rows under its own part")

    # --diff: the EC view of the new build lost OnlyEc, the native view kept everything.
    old, new = os.path.join(images, "plain.dll"), os.path.join(images, "lost.dll")
    diff = run([lister, "--diff", old, new])
    out = diff.stdout.decode()
    check(diff.returncode == 1, f"--diff of a lost EC export: exit {diff.returncode}, {out!r} {diff.stderr!r}")
    check("OnlyEc" in out and "OnlyNative" not in out, f"--diff names the lost EC export alone: {out!r}")
    same = run([lister, "--diff", old, old])
    check(same.returncode == 0 and same.stdout == b"0 changes: 0 break programs linked to OLD, 0 do not\n",
          f"--diff of one image with itself: {same}")

    print(f"rows agreeing with llvm-readobj 22: native {compared['native']}, EC {compared['ec']}"
          f" ({'read again live' if live else 'as kept beside the images'})")
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print(END_MARKER)
    return 0


if __name__ == "__main__":
    sys.exit(main())
