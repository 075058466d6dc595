#!/usr/bin/env python3
"""list-exports --resolve and names_sorted on synthesised tables: the forms
the mingw linker will not write (a forwarder without a dot, an empty name),
targets that are no module or for another machine, the search order of
--search, chains that end in a cycle or pass the bound, and what text, JSON
and CSV say. Wine's loader itself is the oracle in tests/loader (the rules
it can be asked about on DLLs it loads); these are the rest.

Usage: resolve_cases.py LISTER WORK --write-image WRITE_IMAGE [--wine-run RUNNER]
"""
import argparse
import json
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus"))
from cases import Lister  # noqa: E402
from pe_images import export_table  # noqa: E402
import records  # noqa: E402
from work_folder import fresh_folder  # noqa: E402

CODE = 0x1000


def table(write_image, path, module, names, forwarders=None, base=1, more=()):
    """A DLL whose i-th name (bytes) names function i, code at CODE + 16 i
    unless `forwarders` {name: target} makes it forward."""
    functions = [CODE + 16 * i for i in range(len(names))]
    ordered = sorted(range(len(names)), key=lambda i: names[i])
    export_table(write_image, path, module, base, functions, [(names[i], i) for i in ordered],
                 [(names.index(n), t) for n, t in (forwarders or {}).items()], more)
    return path


def build(write_image, work):
    own, first, second = (os.path.join(work, f) for f in ("own", "first", "second"))
    for folder in (own, first, second):
        os.makedirs(folder)
    chain = {b"F%03d" % i: b"main.F%03d" % (i + 1) for i in range(300)}
    main_names = [b"Alpha", b"NoDot", b"EmptyName", b"Chain", b"NotPe", b"OtherMachine", b"Searched", b"FirstWins",
                  b"Self", b"Cycle", b"Hole", b"Based", b"Past", b"EmptyModule"] + [b"F%03d" % i for i in range(301)]
    forwarders = {b"NoDot": b"nodot", b"EmptyName": b"tgt.", b"Chain": b"MID.Step", b"NotPe": b"text.Foo",
                  b"OtherMachine": b"wide.Alpha", b"Searched": b"far.Alpha", b"FirstWins": b"both.Alpha",
                  b"Self": b"main.Alpha", b"Cycle": b"main.Cycle", b"Hole": b"holes.#2", b"Based": b"tgt.#5",
                  b"Past": b"tgt.#8", b"EmptyModule": b".Alpha"}
    forwarders.update(chain)
    main = table(write_image, os.path.join(own, "main.dll"), b"main.dll", main_names, forwarders)
    table(write_image, os.path.join(own, "Mid.DLL"), b"mid.dll", [b"Step"], {b"Step": b"tgt.Beta"})
    table(write_image, os.path.join(own, "tgt.dll"), b"tgt.dll", [b"Alpha", b"Beta", b"Gamma"], base=5)
    export_table(write_image, os.path.join(own, "holes.dll"), b"holes.dll", 1, [CODE, 0, CODE + 32], [])
    with open(os.path.join(own, "text.dll"), "wb") as f:
        f.write(b"no module, just text\n")
    table(write_image, os.path.join(own, "wide.dll"), b"wide.dll", [b"Alpha"], more=["pe32plus"])
    table(write_image, os.path.join(first, "wide.dll"), b"wide.dll", [b"Zero", b"Alpha"])
    table(write_image, os.path.join(second, "far.dll"), b"far.dll", [b"Alpha"])
    table(write_image, os.path.join(first, "both.dll"), b"both.dll", [b"Alpha"])
    table(write_image, os.path.join(second, "both.dll"), b"both.dll", [b"Zero", b"Alpha"])
    return main, own, first, second


def schema_errors(line):
    try:
        import jsonschema
    except ImportError:  # Debian's python3-jsonschema, when another python3 runs this
        sys.path.append("/usr/lib/python3/dist-packages")
        import jsonschema
    try:
        record = records.parse(line.rstrip(b"\n"))
    except records.NotStrict as e:
        return [str(e)]
    validator = jsonschema.Draft202012Validator(records.load_schema())
    return ["%s at %s" % (e.message[:200], "/".join(map(str, e.path))) for e in validator.iter_errors(record)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lister")
    ap.add_argument("work")
    ap.add_argument("--wine-run")
    ap.add_argument("--write-image", required=True)
    args = ap.parse_args()
    lister = Lister(args.lister, args.wine_run)
    work = fresh_folder(args.work)
    main_dll, own, first, second = build(args.write_image, work)
    p = lister.path
    search = [b"--search=" + p(first), b"--search", p(second)]

    def resolved(path, rva, hops):
        return {"module": os.path.basename(path), "path": p(path).decode(), "rva": rva, "hops": hops}

    # name: what --resolve must say of it
    expected = {
        "NoDot": "malformed",
        "EmptyName": "no-name",
        "Chain": resolved(os.path.join(own, "tgt.dll"), CODE + 16, 2),  # through Mid.DLL, found case-blind
        "NotPe": "no-module",
        "OtherMachine": resolved(os.path.join(first, "wide.dll"), CODE + 16, 1),  # own folder's is x64
        "Searched": resolved(os.path.join(second, "far.dll"), CODE, 1),
        "FirstWins": resolved(os.path.join(first, "both.dll"), CODE, 1),
        "Self": resolved(main_dll, CODE, 1),
        "Cycle": "cycle",
        "Hole": "no-ordinal",
        "Based": resolved(os.path.join(own, "tgt.dll"), CODE, 1),  # #5 with Base 5: the first entry
        "Past": "no-ordinal",
        "EmptyModule": "no-module",  # ".dll" is no file
        "F000": "too-long",  # 300 forwarders in a row, past the bound
        "F100": resolved(main_dll, CODE + 16 * 314, 200),  # F300, the last, holds the code
    }
    failures = 0

    def report(ok, what, detail=""):
        nonlocal failures
        failures += not ok
        print("%s %s%s" % ("ok  " if ok else "FAIL", what, "" if ok else "\n     " + detail))

    r = lister.run([b"--format=json", b"--resolve"] + search + [p(main_dll)])
    record = json.loads(r.stdout)
    report(not schema_errors(r.stdout), "--resolve, JSON: a strict record, valid against the schema",
           "; ".join(schema_errors(r.stdout)))
    by_name = {e["names"][0]: e for e in record["exports"] if e["names"]}
    for name, want in expected.items():
        e = by_name[name]
        got = e.get("unresolved") if isinstance(want, str) else e.get("resolved")
        report(got == want and (isinstance(want, str)) == (e["resolved"] is None),
               "--resolve %s (%s)" % (name, e["forwarder"]), "got %r / %r, expected %r" % (
                   e.get("resolved"), e.get("unresolved"), want))
    plain = by_name["Alpha"]
    report("resolved" not in plain and "unresolved" not in plain, "an export that does not forward gets no field",
           repr(plain))

    # The text: each forwarded row says where it ends; the rest byte for byte.
    text = lister.run([b"--resolve"] + search + [p(main_dll)]).stdout
    bare = lister.run([p(main_dll)]).stdout
    rows = dict((line.split(b"\t")[2], line) for line in text.split(b"\r\n") if line.count(b"\t") >= 2)
    report(rows[b"Chain"].endswith(b"\tChain\t=> tgt.dll 1010 (2 hops)") and
           rows[b"NoDot"].endswith(b"\tNoDot\t=> unresolved: malformed") and rows[b"Alpha"].endswith(b"\tAlpha"),
           "--resolve, text: the row of a forwarder says where it ends",
           "%r %r" % (rows.get(b"Chain"), rows.get(b"NoDot")))
    stripped = b"\r\n".join(line.split(b"\t=> ")[0] for line in text.split(b"\r\n"))
    report(stripped == bare, "--resolve, text: every other byte as without it")

    # CSV: the columns at the end, on every row.
    csv = lister.run([b"--format=csv", b"--resolve"] + search + [p(main_dll)]).stdout.split(b"\r\n")
    head = csv[0].split(b",")
    chain = [row for row in csv if b",Chain," in row]
    report(head[-7:] == [b"names_sorted", b"view", b"resolved_module", b"resolved_path", b"resolved_rva",
                         b"resolved_hops", b"unresolved"] and len(chain) == 1 and chain[0].endswith(
                             b",true,,tgt.dll," + p(os.path.join(own, "tgt.dll")) + b",4112,2,"),
           "--resolve, CSV: the module, path, RVA, hops and reason columns", "%r %r" % (csv[0], chain))

    # Usage: --search needs --resolve; --resolve lists tables.
    for argv in ([b"--search=" + p(first), p(main_dll)], [b"--resolve", b"--diff", p(main_dll), p(main_dll)],
                 [b"--resolve", b"--format=def", p(main_dll)], [b"--resolve", b"--format=tsv", p(main_dll)]):
        r = lister.run(argv)
        report(r.returncode == 2 and r.stdout == b"" and r.stderr.startswith(b"list-exports: "),
               "usage error: %s" % b" ".join(a for a in argv if a.startswith(b"-")).decode(), repr(r))

    # --diff --consumer: a consumer that cannot be read stops the run (exit 4,
    # nothing on standard output); one that imports nothing of the DLL is ok,
    # and with consumers the exit code follows them, not the removals.
    text_file = os.path.join(own, "text.dll")
    no_imports = os.path.join(second, "far.dll")
    listed = os.path.join(work, "consumers.txt")
    with open(listed, "wb") as f:
        f.write(p(no_imports) + b"\n" + p(os.path.join(first, "both.dll")) + b"\n")
    old_side, new_side = p(main_dll), p(os.path.join(own, "tgt.dll"))
    consumer_cases = [
        ("a consumer that is missing", [b"--consumer=" + p(os.path.join(work, "missing.exe"))], 4, b""),
        ("a consumer that is no PE", [b"--consumer", p(text_file)], 4, b""),
        ("a consumer without imports", [b"--consumer=" + p(no_imports)], 0, b"consumer " + p(no_imports) + b": ok\n"),
        ("consumers from @LIST", [b"--consumer=@" + p(listed)], 0,
         b"consumer " + p(no_imports) + b": ok\nconsumer " + p(os.path.join(first, "both.dll")) + b": ok\n"),
    ]
    for what, extra, code, tail in consumer_cases:
        r = lister.run([b"--diff"] + extra + [old_side, new_side])
        good = r.returncode == code and (r.stdout.endswith(tail) if code == 0 else r.stdout == b"")
        if code == 4:
            good = good and r.stderr.startswith(b"list-exports: ")
        report(good, "--diff --consumer, %s: exit %d" % (what, code), "exit %d, %r %r" % (
            r.returncode, r.stdout[-200:], r.stderr))
    r = lister.run([b"--consumer=" + p(no_imports), p(main_dll)])
    report(r.returncode == 2 and r.stdout == b"", "usage error: --consumer without --diff", repr(r))

    # names_sorted: strcmp's order (unsigned bytes, a prefix first; equal
    # neighbours are in order); null where the array was not read whole.
    order_cases = [
        ("in order", [b"Alpha", b"Beta", b"beta"], "true"),
        ("upper case before lower case", [b"beta", b"Beta"], "false"),
        ("a prefix first", [b"Abc", b"Ab"], "false"),
        ("a byte past 0x7F after ASCII", [b"Caf", b"Caf\xe9", b"Cafe"], "false"),
        ("the same name twice", [b"Same", b"Same"], "true"),
        ("no names", [], "true"),
    ]
    for what, names, want in order_cases:
        path = os.path.join(work, "order.dll")
        export_table(args.write_image, path, b"order.dll", 1, [CODE] * max(1, len(names)),
                     [(n, 0) for n in names])
        r = lister.run([b"--format=json", p(path)])
        got = json.dumps(json.loads(r.stdout)["names_sorted"])
        report(got == want, "names_sorted, %s: %s" % (what, want), "got %s" % got)
    # A name array the file cuts short: out of order as soon as two rows read
    # are, unknown (null) when the rows read are in order.
    for what, names, want in (("rows read out of order", [b"Beta", b"Alpha"], "false"),
                              ("rows read in order", [b"Alpha", b"Beta"], "null")):
        path = os.path.join(work, "cut.dll")
        export_table(args.write_image, path, b"cut.dll", 1, [CODE, CODE + 16], [(n, k) for k, n in enumerate(names)])
        with open(path, "r+b") as f:
            data = f.read()
            directory = data.rindex(b"\x02\x00\x00\x00\x02\x00\x00\x00", 0, data.index(b"cut.dll\0"))
            f.seek(directory + 4)
            f.write(b"\xc8\x00\x00\x00")  # NumberOfNames 200 of a file that holds 2
        o = json.loads(lister.run([b"--format=json", p(path)]).stdout)
        got = json.dumps(o["names_sorted"])
        report(got == want and o["stopped"] == "names-cut", "names_sorted, a cut name array, %s: %s" % (what, want),
               "got %s, stopped %r" % (got, o["stopped"]))
    no_exports = os.path.join(work, "none.dll")
    table(args.write_image, no_exports, b"none.dll", [b"A"], more=["no-exports"])
    got = json.loads(lister.run([b"--format=json", p(no_exports)]).stdout)["names_sorted"]
    report(got is None, "names_sorted without an export table: null", repr(got))

    print("%d failed" % failures)
    if failures:
        return 1
    print("TEST RAN TO ITS END")
    return 0


if __name__ == "__main__":
    sys.exit(main())
