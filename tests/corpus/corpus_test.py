#!/usr/bin/env python3
"""list-exports' JSON Lines over a corpus, into the engines that read them:
every file of Debian's Wine folders, hundreds of damaged and hostile images,
names and paths that are not UTF-8 (make_corpus.py).

  corpus_test.py make LIST_EXPORTS WRITE_IMAGE WORK
      the corpus, its paths as scripts/corpus.py finds them, and one
      list-exports process's records of them, given as @- (the reference)
  corpus_test.py records WORK
      every record is strict JSON (Python's json, jq) in the documented key
      order, valid against the schema, and its strings and companions give
      the exact bytes of the path, the module, the names (the text listing's)
      and the forwarders (the file's); machine and magic are the file's
  corpus_test.py duckdb WORK
      DuckDB loads every record, refusing and blanking none, gives each back
      as it was, and the queries of docs/CORPUS.md answer what Python finds;
      the CSV of the documented batches (xargs, --no-header, --quiet) loads
      whole with read_csv, a row for each of the records' names and exports
  corpus_test.py machine WORK
      the documented commands (one process, xargs, GNU parallel) and
      scripts/corpus.py on one machine give the reference's records; a batch
      that cannot be listed is reported
  corpus_test.py cluster WORK
      a Dask scheduler and two workers, each a process of its own on the
      loopback as on several hosts, give the reference's records as partitions
"""
import collections
import copy
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path[0:0] = [HERE, os.path.join(SOURCE, "tests", "support")]
from forwarders import split_forwarder  # noqa: E402
import make_corpus  # noqa: E402
from dask_cluster import Cluster, dask_python  # noqa: E402
import pe_headers  # noqa: E402
import records  # noqa: E402
from records import NotStrict  # noqa: E402
from work_folder import fresh_folder  # noqa: E402

CORPUS_SCRIPT = os.path.join(SOURCE, "scripts", "corpus.py")
DUCKDB_INSTALL = os.path.join(SOURCE, "scripts", "duckdb", "install.sh")
DUCKDB_SQL = os.path.join(SOURCE, "scripts", "duckdb", "sql.mjs")
DOCS = os.path.join(SOURCE, "docs", "CORPUS.md")

RULE = b"-" * 46
MODULE_LABEL = b"Name of the module: "
DIRECTORY_FIELDS = ["time_date_stamp", "major_version", "minor_version", "characteristics", "base",
                    "number_of_functions", "number_of_names", "address_of_functions", "address_of_names",
                    "address_of_name_ordinals"]


class State:
    """What make left in WORK for the other steps."""

    def __init__(self, work):
        self.work = os.path.abspath(work)
        with open(os.path.join(self.work, "state.json"), encoding="utf-8") as f:
            saved = json.load(f)
        self.list_exports, self.exit, self.root = saved["list_exports"], saved["exit"], saved["root"]
        with open(self.paths_file, "rb") as f:
            self.paths = [p for p in f.read().split(b"\0") if p]
        with open(self.records_file, "rb") as f:
            self.lines = records.read_lines(f.read())

    @property
    def paths_file(self):
        return os.path.join(self.work, "paths.nul")

    @property
    def records_file(self):
        return os.path.join(self.work, "records.jsonl")

    def kind(self, path):
        """The corpus folder a path is in, or "wine"."""
        root = os.fsencode(self.root) + b"/"
        if not path.startswith(root):
            return "wine"
        return path[len(root):].split(b"/", 1)[0].decode()


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, **kwargs)


# ------------------------------------------------------------------- make

def make(list_exports, write_image, work):
    work = fresh_folder(work)
    root = os.path.join(work, "corpus")
    make_corpus.make(write_image, root)
    wine = make_corpus.wine_folders()
    if not wine:
        print("FAIL no Wine folders found: scripts/bootstrap.sh installs Wine")
        return 1
    found = run([sys.executable, CORPUS_SCRIPT, "paths"] + wine + [root])
    problems = []
    if found.returncode != 0:
        problems.append("corpus.py paths: exit %d: %r" % (found.returncode, found.stderr[-300:]))
    paths = [p for p in found.stdout.split(b"\0") if p]
    with open(os.path.join(work, "paths.nul"), "wb") as f:
        f.write(found.stdout)
    # the whole list on standard input, NUL-separated, as the docs give it
    listed = run([list_exports, "--format=json", "@-"], input=found.stdout)
    if listed.returncode not in (0, 1):
        problems.append("list-exports exited with %d: %r" % (listed.returncode, listed.stderr[-300:]))
    with open(os.path.join(work, "records.jsonl"), "wb") as f:
        f.write(listed.stdout)
    with open(os.path.join(work, "state.json"), "w", encoding="utf-8") as f:
        json.dump({"list_exports": os.path.abspath(list_exports), "exit": listed.returncode, "root": root}, f)
    state = State(work)
    kinds = collections.Counter(state.kind(p) for p in paths)
    print("corpus: %d files (%s), %d bytes of records, exit code %d" % (
        len(paths), ", ".join("%s %d" % kv for kv in sorted(kinds.items())), len(listed.stdout),
        listed.returncode))
    return report(problems)


def report(problems):
    for p in problems[:40]:
        print("FAIL " + p)
    if len(problems) > 40:
        print("FAIL ... and %d more" % (len(problems) - 40))
    if problems:
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


# ---------------------------------------------------------------- records

def text_listings(list_exports, paths):
    """Each file's text listing from one run: its chunk after the ==> FILE <==
    line, found by the next file's header line."""
    out = run([list_exports, "--"] + paths).stdout
    headers = [b"==> " + p.replace(b"\r", b"?").replace(b"\n", b"?") + b" <==\r\n" for p in paths]
    chunks, at = [], 0
    for i, header in enumerate(headers):
        if out[at:at + len(header)] != header:
            raise RuntimeError("text output: no header for %r at byte %d" % (paths[i], at))
        start = at + len(header)
        at = out.find(headers[i + 1], start) if i + 1 < len(headers) else len(out)
        chunks.append(out[start:at])
    return chunks


def text_table(path, chunk):
    """(module bytes, Counter of (name, RVA, ordinal)) of a text listing, or
    None when the chunk is a failure message."""
    head = path + b"\r\n\r\n======[ IMAGE_EXPORT_DIRECTORY ]======\r\n"
    if not chunk.startswith(head):
        return None
    # An ARM64X image's EC view follows its native table under a header of its own.
    native = chunk.split(b"\r\n\r\n======[ EC view:", 1)[0]
    if native != chunk:
        native += b"\r\n"
    lines = native[len(path) + 2:].split(b"\r\n")
    module = lines[2][len(MODULE_LABEL):]
    rows = collections.Counter()
    for line in lines[lines.index(RULE) + 1:-1]:
        rva, ordinal, name = line.split(b"\t", 2)
        rows[(name, int(rva, 16), int(ordinal))] += 1
    return module, rows


def check_record(o, path, kind, chunk):
    """Problems of one record of the file `path` (bytes)."""
    out = []
    if records.raw(o, "path") != path:
        out.append("path %r, path_hex %r" % (o["path"], o.get("path_hex")))
    # The Linux twin opens any path the system does, however long.
    opened = os.path.isfile(path) and not (o["result"] == "failed" and o["message"] == "Cannot open the file for reading")
    if o["size"] != (os.path.getsize(path) if opened else None):
        out.append("size %r, the file %r" % (o["size"], os.path.getsize(path) if os.path.isfile(path) else None))
    machine, magic = (None, None)
    # A file the program could not open or map shows no headers, whatever is in it.
    if os.path.isfile(path) and not (o["result"] == "failed" and o["message"].startswith("Cannot")):
        machine, magic = pe_headers.machine_and_magic(path)
    expected = (machine, None if magic is None else "PE32+" if magic == pe_headers.PE32_PLUS else "PE32")
    if (o["machine"], o["magic"]) != expected:
        out.append("machine and magic %r, the file's %r" % ((o["machine"], o["magic"]), expected))
    module = records.raw(o, "module")
    exports = [(e, records.raw_names(e), records.raw(e, "forwarder")) for e in o["exports"]]
    names = collections.Counter((n, e["rva"], e["ordinal"]) for e, ns, _ in exports for n in ns)
    text = text_table(path, chunk)
    if o["result"] == "listed" and not any(b"\r\n" in n for n, _, _ in names):
        # The pane stops its rows where their text passes its budget (16
        # bytes per byte of file and 1 MiB; a row counts its name and 24
        # bytes, a forwarder its string); the JSON goes on, so it holds the
        # text's rows and, short of the budget, no more.
        spent = sum(len(n) + 24 for n, _, _ in names.elements()) + sum(len(f) for _, _, f in exports if f)
        short_of_budget = spent + 4096 < 16 * os.path.getsize(path) + (1 << 20)
        if text is None:
            out.append("listed, but the text says %r" % chunk[:80])
        elif text[0] != module or text[1] - names or (short_of_budget and names != text[1]):
            out.append("module or names differ from the text listing's: %r %r, text %r %r" % (
                module, sorted(names - text[1])[:3], text[0], sorted(text[1] - names)[:3]))
    elif o["result"] in ("no-exports", "failed") and text is not None:
        out.append("%s, but the text lists it" % o["result"])
    if kind in make_corpus.KINDS_WITH_WHOLE_SECTIONS and o["result"] in ("listed", "partial"):
        with open(path, "rb") as f:
            img = pe_headers.Image(f.read())
        _, fields = img.export_directory()
        mine = [o[k] for k in DIRECTORY_FIELDS]
        if mine != [fields[k] for k in DIRECTORY_FIELDS]:
            out.append("directory fields %r, the file's %r" % (mine, [fields[k] for k in DIRECTORY_FIELDS]))
        for e, _, forwarder in exports:
            if forwarder is not None and forwarder != img.string(e["rva"]):
                out.append("ordinal %d: forwarder %r, the file's %r" % (e["ordinal"], forwarder,
                                                                        img.string(e["rva"])))
    for e, _, forwarder in exports:
        parts = None
        if forwarder is not None:
            parts = (records.raw(e, "forwarder_module"), records.raw(e, "forwarder_name") if "forwarder_name" in e
                     else None, e.get("forwarder_ordinal"))
        if e.get("kind") not in (("forwarder",) if forwarder is not None else ("code", "data")):
            out.append("ordinal %d: kind %r" % (e["ordinal"], e.get("kind")))
        elif forwarder is not None and parts != split_forwarder(forwarder):
            out.append("ordinal %d: forwarder %r in parts %r" % (e["ordinal"], forwarder, parts))
        elif forwarder is None and records.FORWARDER_PARTS & set(e):
            out.append("ordinal %d: a forwarder's parts without a forwarder" % e["ordinal"])
    return out


def jsonschema_validator():
    try:
        import jsonschema
    except ImportError:  # Debian's python3-jsonschema, when another python3 runs this
        sys.path.append("/usr/lib/python3/dist-packages")
        import jsonschema
    schema = records.load_schema()
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


_validator = None


def check_lines(lines, paths, kinds, chunks):
    """(problems, what the records hold) of records of the files `paths`."""
    global _validator
    if _validator is None:
        _validator = jsonschema_validator()
    problems = []
    seen = collections.Counter()
    for line, path, kind, chunk in zip(lines, paths, kinds, chunks):
        try:
            o = records.parse(line)
            error = next(iter(sorted(_validator.iter_errors(o), key=lambda e: list(e.path))), None)
            if error is not None:
                raise NotStrict("schema: %s at %s" % (error.message[:200], "/".join(map(str, error.path))))
            problems += ["%r: %s" % (path, p) for p in check_record(o, path, kind, chunk)]
        except NotStrict as e:
            problems.append("%r: %s" % (path, e))
            continue
        seen["strict"] += 1
        seen["result " + o["result"]] += 1
        seen["stopped %s" % o["stopped"]] += 1
        seen["machine %s" % o["machine"]] += 1
        seen["magic %s" % o["magic"]] += 1
        seen.update(k for k in records.COMPANIONS if k in o)
        for e in o["exports"]:
            seen.update(k for k in records.COMPANIONS if k in e)
            if None in e.get("names_hex", []):
                seen["names_hex with a null"] += 1
            if any("\ufffd" in n for n in e["names"]) and "names_hex" not in e:
                seen["a valid name with U+FFFD"] += 1
    return problems, seen


def check_in_parallel(lines, paths, kinds, chunks):
    """check_lines over slices of the records, on every CPU this process may use."""
    step = 64
    slices = [(lines[i:i + step], paths[i:i + step], kinds[i:i + step], chunks[i:i + step])
              for i in range(0, len(lines), step)]
    problems, seen = [], collections.Counter()
    with ProcessPoolExecutor(max_workers=len(os.sched_getaffinity(0)) or 1) as pool:
        for more, counted in pool.map(check_lines, *zip(*slices)):
            problems += more
            seen += counted
    return problems, seen


def first(objects, test):
    return next(copy.deepcopy(o) for o in objects if o is not None and test(o))


def schema_refusals(objects):
    """Records of each kind changed in one way each that the schema must
    refuse: (what, record)."""
    listed = first(objects, lambda o: o["result"] == "listed" and any("names_hex" in e for e in o["exports"]))
    none = first(objects, lambda o: o["result"] == "no-exports")
    failed = first(objects, lambda o: o["result"] == "failed")
    partial = first(objects, lambda o: o["result"] == "partial")
    named = next(i for i, e in enumerate(listed["exports"]) if "names_hex" in e)

    def changed(record, change):
        o = copy.deepcopy(record)
        change(o)
        return o

    def export(change):
        return changed(listed, lambda o: change(o["exports"][named]))

    forwarding = first(objects, lambda o: o["result"] == "listed" and any(e["forwarder"] for e in o["exports"]))

    def forwarded(change):
        return changed(forwarding, lambda o: change(next(e for e in o["exports"] if e["forwarder"])))

    return [
        ("another schema_version", changed(listed, lambda o: o.update(schema_version=1))),
        ("no result", changed(listed, lambda o: o.pop("result"))),
        ("a key of its own", changed(listed, lambda o: o.update(extra=1))),
        ("listed without base", changed(listed, lambda o: o.update(base=None))),
        ("listed with a message", changed(listed, lambda o: o.update(message="x"))),
        ("listed, stopped", changed(listed, lambda o: o.update(stopped="names-cut"))),
        ("no-exports with a module", changed(none, lambda o: o.update(module="x"))),
        ("no-exports with a message", changed(none, lambda o: o.update(message="No export information in this file"))),
        ("module_hex beside a null module", changed(none, lambda o: o.update(module_hex="e9"))),
        ("failed with exports", changed(failed, lambda o: o.update(exports=listed["exports"][:1]))),
        ("failed with a message of its own", changed(failed, lambda o: o.update(message="Out of luck"))),
        ("partial without stopped", changed(partial, lambda o: o.update(stopped=None))),
        ("partial, another stop's message", changed(partial, lambda o: o.update(
            stopped="functions-cut" if o["stopped"] != "functions-cut" else "names-cut"))),
        ("an export's key of its own", export(lambda e: e.update(extra=1))),
        ("names_hex all null", export(lambda e: e.update(names_hex=[None] * len(e["names"])))),
        ("names_hex in capitals", export(lambda e: e.update(names_hex=[h and h.upper() for h in e["names_hex"]]))),
        ("path_hex of odd length", changed(listed, lambda o: o.update(path_hex="e"))),
        ("forwarder_hex beside a null forwarder", export(lambda e: e.update(forwarder=None, forwarder_hex="e9"))),
        ("machine past 16 bits", changed(listed, lambda o: o.update(machine=65536))),
        ("magic of another kind", changed(listed, lambda o: o.update(magic="PE64"))),
        ("a negative ordinal", export(lambda e: e.update(ordinal=-1))),
        ("a kind of its own", export(lambda e: e.update(kind="thunk"))),
        ("no kind", export(lambda e: e.pop("kind"))),
        ("a forwarder's parts without a forwarder", export(lambda e: e.update(forwarder=None, kind="code",
                                                                                forwarder_module="x",
                                                                                forwarder_name="y"))),
        ("a forwarder said to be code", forwarded(lambda e: e.update(kind="code"))),
        ("a forwarder without its parts", forwarded(lambda e: [e.pop(k, None) for k in records.FORWARDER_PARTS])),
        ("a forwarder with a name and an ordinal", forwarded(lambda e: e.update(forwarder_name="x",
                                                                                forwarder_ordinal=1))),
        ("an RVA past 32 bits", export(lambda e: e.update(rva=1 << 32))),
    ]


def check_records(work):
    state = State(work)
    problems = []
    if len(state.lines) != len(state.paths):
        return report(["%d records for %d files" % (len(state.lines), len(state.paths))])
    jsonschema_validator()  # the schema itself is valid draft 2020-12
    chunks = text_listings(state.list_exports, state.paths)
    kinds = [state.kind(p) for p in state.paths]
    problems, seen = check_in_parallel(state.lines, state.paths, kinds, chunks)

    # What is not a file fails, and its record says so in the same shape.
    folder = os.path.join(state.work, "not-files")
    fresh_folder(folder)
    os.mkfifo(os.path.join(folder, "fifo"))
    others = [os.fsencode(os.path.join(folder, n)) for n in ("missing.dll", "fifo")] + [os.fsencode(folder)]
    done = run([state.list_exports, "--format=json", "--"] + others, timeout=60)
    lines = records.read_lines(done.stdout)
    more, counted = check_lines(lines, others, ["none"] * len(others), [b""] * len(others))
    problems += more
    if done.returncode != 1 or counted["strict"] != 3 or any(
            (o["result"], o["message"]) != ("failed", "Cannot open the file for reading")
            for o in map(json.loads, lines)):
        problems.append("what is not a file: exit %d, %r" % (done.returncode, done.stdout[:300]))

    objects = [loose(line) for line in state.lines]
    expected_exit = 1 if any(o and o.get("result") in ("failed", "partial") for o in objects) else 0
    if state.exit != expected_exit:
        problems.append("exit code %d, the records ask for %d" % (state.exit, expected_exit))
    needed = ["result listed", "result no-exports", "result failed", "result partial", "path_hex",
              "module_hex", "names_hex", "forwarder_hex", "names_hex with a null", "a valid name with U+FFFD",
              "machine 332", "machine 34404", "machine 43620", "magic PE32", "magic PE32+", "magic None"]
    missing = [k for k in needed if not seen[k]]
    if missing:
        problems.append("the corpus proves little: no record has %s" % ", ".join(missing))

    problems += ["the schema takes a record with %s" % what for what, o in schema_refusals(objects)
                 if not list(jsonschema_validator().iter_errors(o))]
    problems += check_jq(state.records_file, objects)
    print("records: %d of %d files strict, valid against the schema, bytes as the files' (%s)" % (
        seen["strict"], len(state.paths), ", ".join("%s %d" % kv for kv in sorted(seen.items()) if kv[0] != "strict")))
    return report(problems)


def loose(line):
    """What a lenient reader makes of a line, or None."""
    try:
        return json.loads(line)
    except ValueError:
        return None


def check_jq(path, objects):
    """jq reads every line and gives back the same values (of the lines
    Python's json reads at all)."""
    done = run(["jq", "-c", "."], stdin=open(path, "rb"))
    if done.returncode != 0:
        return ["jq refused the records: %s" % done.stderr.decode("utf-8", "replace")[:300]]
    theirs = [json.loads(line) for line in records.read_lines(done.stdout)]
    if None not in objects and theirs != objects:
        differ = next(i for i, (a, b) in enumerate(zip(theirs, objects)) if a != b) if len(theirs) == len(
            objects) else len(theirs)
        return ["jq reads record %d differently (or %d records for %d)" % (differ, len(theirs), len(objects))]
    return []


# ----------------------------------------------------------------- duckdb

def docs_queries():
    """The SQL blocks of docs/CORPUS.md by name: a fenced sql block right
    after a line <!-- query: NAME -->."""
    with open(DOCS, encoding="utf-8") as f:
        text = f.read()
    found = dict(re.findall(r"<!-- query: ([\w-]+) -->\n```sql\n(.*?)```", text, re.S))
    needed = ["load", "count", "processors", "exporters-of-name", "forwarders-elsewhere", "ordinal-only",
              "names-not-utf8"]
    missing = [n for n in needed if n not in found]
    if missing:
        raise SystemExit("docs/CORPUS.md has no query %s" % ", ".join(missing))
    return found


def install_duckdb():
    done = run(["bash", DUCKDB_INSTALL], timeout=600)
    if done.returncode != 0:
        raise SystemExit("scripts/duckdb/install.sh failed: %s" % done.stderr.decode("utf-8", "replace")[-500:])


def duckdb(folder, *scripts):
    """Each statement's result of the scripts, run in one DuckDB session in `folder`."""
    args = ["node", DUCKDB_SQL, "--jsonl"]
    for s in scripts:
        args += ["-c", s]
    done = run(args, cwd=folder, timeout=300)
    if done.returncode != 0:
        raise NotStrict("DuckDB: %s" % done.stderr.decode("utf-8", "replace")[-800:])
    return [json.loads(line) for line in records.read_lines(done.stdout)]


def without_null_companions(value):
    """A record as DuckDB's columns give it back, and as the record has it:
    every companion and forwarder part is a column, null where the record
    has none, and so is sha256, which only --sha256 records have: a null one
    is left out of both."""
    if isinstance(value, dict):
        return {k: without_null_companions(v) for k, v in value.items()
                if not ((k in records.COMPANIONS | records.FORWARDER_PARTS or k == "sha256") and v is None)}
    if isinstance(value, list):
        return [without_null_companions(v) for v in value]
    return value


def module_of(forwarder):
    """What a forwarder names before its last dot (the docs' rule)."""
    m = re.match(r"(.*)[.]", forwarder)
    return m.group(1) if m else ""


def expected_answers(objects, variables):
    names = [(o, e, n, (e.get("names_hex") or [None] * len(e["names"]))[i])
             for o in objects for e in o["exports"] for i, n in enumerate(e["names"])]
    known = [k.lower() for k in variables.get("known", [])]
    ordinal_only = collections.Counter((o["path"], o.get("path_hex"), o["module"]) for o in objects
                                       for e in o["exports"] if not e["names"])
    return {
        "count": [[len(objects), len(objects), len(objects),
                   sum(1 for o in objects if o["result"] in ("failed", "partial")), 0]],
        "processors": [[m, g, r, n] for (m, g, r), n in collections.Counter(
            (o["machine"], o["magic"], o["result"]) for o in objects).items()],
        "exporters-of-name": [[o["path"], o["module"], e["ordinal"], e["rva"]] for o, e, n, _ in names
                              if n == variables.get("name")],
        "forwarders-elsewhere": [[o["path"], e["ordinal"], e["names"], e["forwarder"]]
                                 for o in objects for e in o["exports"] if e["forwarder"] is not None
                                 and module_of(e["forwarder"]).lower() not in known],
        "ordinal-only": [[p, m, n] for (p, _, m), n in ordinal_only.items()],
        "names-not-utf8": [[o["path"], e["ordinal"], n, h] for o, e, n, h in names if h is not None],
    }


def same_rows(got, want):
    """Rows as multisets: DuckDB orders by its collation, Python by code
    point; and DuckDB's JSON gives its larger integers as strings."""
    def key(rows):
        return sorted(json.dumps([int(c) if isinstance(c, str) and re.fullmatch(r"-?[0-9]+", c) else c
                                  for c in r]) for r in rows)
    return key(got) == key(want)


def many_partitions(folder, lines, load):
    """The documented load over a cluster's output: 1,500 partitions of 40
    records, with more threads than this machine has cores and a memory
    limit of 4 GB, where DuckDB's default (a thread per core, 1 GiB per
    record) asks for about 2 GiB a thread. The recipe must read every
    record; the old settings must fail here, or the case shows nothing."""
    parts = os.path.join(folder, "exports")
    os.makedirs(parts)
    count, size = 1500, 40
    # DuckDB reads each partition as a file of its own, so the partitions
    # after the first few are links to them: the same load on a fraction of
    # the disk (the records of a cluster run fill about 800 MB written out).
    distinct = (len(lines) + size - 1) // size
    for i in range(count):
        name = os.path.join(parts, "part-%05d.jsonl" % i)
        if i < distinct:
            with open(name, "wb") as f:
                f.write(b"".join(lines[(i * size + j) % len(lines)] + b"\n" for j in range(size)))
        else:
            os.symlink("part-%05d.jsonl" % (i % distinct), name)
    glob_load = load.replace("'exports.jsonl'", "'exports/part-*.jsonl'")
    old = re.sub(r"maximum_object_size = [^,]+,", "maximum_object_size = 1073741824,",
                 glob_load[glob_load.index("CREATE VIEW records"):])
    forced = "SET threads = 64; SET memory_limit = '4GB'"
    count_all = "SELECT count(*), count(result) FROM records"
    problems = []
    try:
        (got,) = duckdb(folder, forced, glob_load, count_all)
        if [int(n) for n in got["rows"][0]] != [count * size] * 2:
            problems.append("the load over %d partitions read %r of %d records" % (count, got["rows"], count * size))
        print("duckdb: the documented load reads %d partitions of %d records whole with 64 threads asked for "
              "and 4 GB" % (count, size))
    except NotStrict as e:
        problems.append("the documented load over %d partitions fails: %s" % (count, e))
    try:
        duckdb(folder, forced, old, count_all)
        problems.append("1 GiB a record with 64 threads and 4 GB loaded: the case no longer shows the failure")
    except NotStrict as e:
        if "out of memory" not in str(e).lower():
            problems.append("the old settings failed otherwise than out of memory: %s" % e)
    shutil.rmtree(parts)
    return problems


def check_duckdb(work):
    state = State(work)
    install_duckdb()
    folder = fresh_folder(os.path.join(state.work, "duckdb"))
    # the file name the documented queries read
    os.symlink(state.records_file, os.path.join(folder, "exports.jsonl"))
    queries = docs_queries()
    # What Python's json makes of the records; the records step says whether they are strict.
    objects = [loose(line) for line in state.lines]
    names = ["count", "processors", "exporters-of-name", "forwarders-elsewhere", "ordinal-only", "names-not-utf8"]
    # One session: every record given back as JSON, the records that lost
    # their path or result, then each documented query and the values of
    # the variables it set; a marker row before each part.
    parts = {"back": ["SELECT to_json(r) FROM records r"],
             "blanked": ["SELECT count(*) FROM records WHERE path IS NULL OR result IS NULL"]}
    for name in names:
        parts[name] = [queries[name]] + ["SELECT to_json(getvariable('%s'))" % v
                                         for v in re.findall(r"SET VARIABLE (\w+)", queries[name])]
    scripts = [queries["load"]]
    for name, sqls in parts.items():
        scripts += ["SELECT '%s' AS part" % name] + sqls
    results = {}
    try:
        answers = duckdb(folder, *scripts)
    except NotStrict as e:
        return report([str(e)])
    for result in answers:
        if result["columns"] == ["part"]:
            current = results.setdefault(result["rows"][0][0], [])
        else:
            current.append(result["rows"])
    problems = []
    back = results["back"][0]
    if len(back) != len(objects):
        problems.append("DuckDB read %d records of %d" % (len(back), len(objects)))
    else:
        for o, (row,) in zip(objects, back):
            if o is None or without_null_companions(json.loads(row)) != without_null_companions(o):
                problems.append("DuckDB gives back %r as %r" % (o["path"], row[:300]))
    if int(results["blanked"][0][0][0]) != 0:
        problems.append("DuckDB blanked %s records" % results["blanked"][0][0][0])
    variables = {}
    for name in names:
        set_here = re.findall(r"SET VARIABLE (\w+)", queries[name])
        for v, rows in zip(set_here, results[name][1:]):
            variables[v] = json.loads(rows[0][0])
    expected = expected_answers(objects, variables)
    for name in names:
        rows = results[name][0]
        if not same_rows(rows, expected[name]):
            problems.append("docs query %s: DuckDB %d rows %r..., Python %d rows %r..." % (
                name, len(rows), rows[:3], len(expected[name]), expected[name][:3]))
        if not rows:
            problems.append("docs query %s finds nothing in the corpus: it proves little" % name)
    print("duckdb: %d records loaded and given back whole; documented queries: %s" % (
        len(back), ", ".join("%s %d rows" % (n, len(results[n][0])) for n in names)))
    problems += many_partitions(folder, state.lines, queries["load"])
    return report(problems + check_csv(state, folder, objects, queries))


CSV_COLUMNS = ["path", "result", "message", "module", "ordinal", "rva", "name", "demangled", "kind", "forwarder",
               "forwarder_module", "forwarder_name", "forwarder_ordinal", "machine", "magic", "time_date_stamp",
               "export_directory_rva", "export_directory_size", "size", "sha256", "path_hex", "module_hex", "name_hex",
               "forwarder_hex", "names_sorted", "view"]


def csv_rows_of(o):
    """The CSV rows of a record as DuckDB gives them back: a row per name and
    per export without one, an empty field as null; an ARM64X image's EC
    view's rows after its native view's, each saying which."""
    ec = o.get("ec_view")
    views = [(o, "native" if ec else None)] + ([(ec, "ec")] if ec else [])
    out = []
    for v, view in views:
        # The file's own columns are the record's; the image's and the table's the view's.
        own = dict(o, **{k: x for k, x in v.items() if k not in ("path", "path_hex", "size", "sha256")})
        for e in v["exports"] or [None]:
            names = list(zip(e["names"], e.get("names_hex") or [None] * len(e["names"]))) if e else []
            for name, name_hex in names or [(None, None)]:
                row = dict(own, name=name, name_hex=name_hex, demangled=None, view=view)
                if e is not None:
                    row.update((k, e.get(k)) for k in ("ordinal", "rva", "kind", "forwarder", "forwarder_module",
                                                       "forwarder_name", "forwarder_ordinal", "forwarder_hex"))
                out.append({k: None if row.get(k) == "" else row.get(k) for k in CSV_COLUMNS})
    return out


def csv_commands():
    """The CSV recipe of docs/CORPUS.md: the sh block after <!-- csv: xargs -->."""
    with open(DOCS, encoding="utf-8") as f:
        found = dict(re.findall(r"<!-- csv: ([\w-]+) -->\n```sh\n(.*?)```", f.read(), re.S))
    if "xargs" not in found:
        raise SystemExit("docs/CORPUS.md has no CSV recipe")
    return found


def check_csv(state, folder, objects, queries):
    """The documented CSV batches, as written, with list-exports on the PATH;
    DuckDB's read_csv of them, as the docs load it."""
    if "load-csv" not in queries:
        return ["docs/CORPUS.md has no query load-csv"]
    os.symlink(state.paths_file, os.path.join(folder, "paths.nul"))
    env = dict(os.environ, PATH=os.path.dirname(state.list_exports) + os.pathsep + os.environ["PATH"])
    done = run(["bash", "-c", csv_commands()["xargs"]], cwd=folder, env=env, timeout=300)
    problems = []
    if done.returncode != (123 if state.exit else 0) or done.stderr:
        problems.append("the CSV recipe: exit %d, %r on standard error (--quiet)" % (done.returncode,
                                                                                  done.stderr[-300:]))
    try:
        answers = duckdb(folder, queries["load-csv"], "SELECT to_json(r) FROM csv_rows r")
    except NotStrict as e:
        return problems + ["read_csv: %s" % e]
    got = collections.Counter(json.dumps(json.loads(row), sort_keys=True) for (row,) in answers[-1]["rows"])
    want = collections.Counter(json.dumps(r, sort_keys=True) for o in objects for r in csv_rows_of(o))
    if got != want:
        problems.append("read_csv gives %d rows, the records %d; first of theirs not in ours %r, of ours %r" % (
            sum(got.values()), sum(want.values()), list(got - want)[:1], list(want - got)[:1]))
    with_bytes = sum(1 for r in want.elements() if '"name_hex": "' in r)
    print("duckdb read_csv: %d rows of the batches' CSV loaded, %d names with their bytes in name_hex" % (
        sum(got.values()), with_bytes))
    if not with_bytes:
        problems.append("no name that is not UTF-8 in the CSV: it proves little")
    return problems


# ---------------------------------------------------------------- recipes

def sorted_lines(paths):
    lines = []
    for p in paths:
        with open(p, "rb") as f:
            lines += records.read_lines(f.read())
    return sorted(lines)


def dying_tool(folder, list_exports):
    """list-exports, but the first batch kills the worker process that runs
    it (SIGKILL, as a host that goes away), once."""
    path = os.path.join(folder, "list-exports-dies-once")
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nif mkdir '%s' 2>/dev/null; then kill -KILL $PPID; exit 3; fi\nexec '%s' \"$@\"\n"
                % (os.path.join(folder, "died"), list_exports))
    os.chmod(path, 0o755)
    return path


def failing_tool(folder, how):
    """A stand-in for list-exports that fails as a whole: exit 3, or killed."""
    path = os.path.join(folder, "list-exports-" + how)
    with open(path, "w", encoding="ascii") as f:
        f.write("#!/bin/sh\n" + ("exit 3\n" if how == "exit" else "kill -SEGV $$\n"))
    os.chmod(path, 0o755)
    return path


def docs_commands():
    """The shell commands of docs/CORPUS.md by name: a sh block right after
    a line <!-- command: NAME -->."""
    with open(DOCS, encoding="utf-8") as f:
        found = dict(re.findall(r"<!-- command: ([\w-]+) -->\n```sh\n(.*?)```", f.read(), re.S))
    missing = [n for n in ("one-process", "xargs", "parallel") if n not in found]
    if missing:
        raise SystemExit("docs/CORPUS.md has no command %s" % ", ".join(missing))
    return found


def corpus_script():
    """scripts/corpus.py as a module, for its reading of GNU parallel's job log."""
    import importlib.util
    found = importlib.util.spec_from_file_location("corpus_script", CORPUS_SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def check_docs_commands(state, folder):
    """The documented commands as they are written, with list-exports on the
    PATH, in a folder that holds paths.nul."""
    problems = []
    os.symlink(state.paths_file, os.path.join(folder, "paths.nul"))
    env = dict(os.environ, PATH=os.path.dirname(state.list_exports) + os.pathsep + os.environ["PATH"])
    for name, command in docs_commands().items():
        out = os.path.join(folder, "exports.jsonl")
        if os.path.exists(out):
            os.remove(out)
        done = run(["bash", "-c", command], cwd=folder, env=env, timeout=300)
        # xargs' 123 and parallel's count of batches tell that some file failed
        expected = {"one-process": state.exit, "xargs": 123 if state.exit else 0}.get(name)
        if expected is not None and done.returncode != expected:
            problems.append("docs command %s: exit %d, not %d: %r" % (name, done.returncode, expected,
                                                                      done.stderr[-300:]))
        if name == "parallel":
            ran = corpus_script().jobs(os.path.join(folder, "jobs.tsv"))
            if len(ran) != -(-len(state.paths) // 256) or any(j[1] > 1 or j[2] != 0 for j in ran):
                problems.append("docs command parallel: batches %r" % ran[:5])
        if sorted_lines([out]) != sorted(state.lines):
            problems.append("docs command %s: the records are not the one process's" % name)
    return problems


def check_machine(work):
    state = State(work)
    folder = fresh_folder(os.path.join(state.work, "machine"))
    reference = sorted(state.lines)
    given = b"".join(p + b"\0" for p in state.paths)
    problems = check_docs_commands(state, fresh_folder(os.path.join(folder, "docs")))
    for engine in ("xargs", "parallel"):
        out = os.path.join(folder, engine + ".jsonl")
        started = time.monotonic()
        done = run([sys.executable, CORPUS_SCRIPT, "machine", "--engine", engine, "--jobs", "2", "--batch", "32",
                    state.list_exports, out], input=given, timeout=300)
        took = time.monotonic() - started
        if done.returncode != state.exit:
            problems.append("%s: exit %d, one process %d: %r" % (engine, done.returncode, state.exit,
                                                               done.stderr[-300:]))
        mine = sorted_lines([out])
        if mine != reference:
            problems.append("%s: %d records, %d of them not the one process's" % (
                engine, len(mine), len(collections.Counter(mine) - collections.Counter(reference))))
        print("%s: %d records in %.1f s" % (engine, len(mine), took))
        # A batch that fails as a whole is reported, whatever the rest did.
        for how in ("exit", "signal"):
            done = run([sys.executable, CORPUS_SCRIPT, "machine", "--engine", engine, "--batch", "4",
                        failing_tool(folder, how), os.path.join(folder, "failing.jsonl")],
                       input=given[:given.index(b"\0", 4000) + 1], timeout=120)
            if done.returncode != 3:
                problems.append("%s: a list-exports that fails by %s: exit %d, not 3" % (engine, how,
                                                                                         done.returncode))
    return report(problems)


def check_cluster(work):
    state = State(work)
    folder = fresh_folder(os.path.join(state.work, "cluster"))
    python = dask_python()
    given = b"".join(p + b"\0" for p in state.paths)
    batch = 64
    problems = []
    cluster = Cluster(folder, 2)
    try:
        def recipe(tool, out, *more):
            return run([python, CORPUS_SCRIPT, "cluster", "--scheduler-file", cluster.scheduler_file,
                        "--workers", "2", "--batch", str(batch)] + list(more) + [tool, out],
                       input=given, timeout=300)

        parts = os.path.join(folder, "parts")
        started = time.monotonic()
        done = recipe(state.list_exports, parts)
        took = time.monotonic() - started
        said = done.stderr.decode("utf-8", "replace")
        if done.returncode != state.exit:
            problems.append("exit %d, one process %d: %s" % (done.returncode, state.exit, said[-500:]))
        written = sorted(glob.glob(os.path.join(parts, "part-*.jsonl")))
        if len(written) != -(-len(state.paths) // batch) or sorted_lines(written) != sorted(state.lines):
            problems.append("%d partitions whose records are not the one process's" % len(written))
        if "by 2 workers" not in said:
            problems.append("not both workers listed batches: %s" % said[-300:])
        print("cluster: %d partitions in %.1f s; %s" % (len(written), took, said.strip().splitlines()[-1]))
        # A stopped run goes on where it was: with every partition there,
        # nothing is listed again.
        os.remove(written[-1])
        done = recipe(state.list_exports, parts, "--resume")
        if done.returncode != state.exit or "1 listed now" not in done.stderr.decode() or \
                sorted_lines(written) != sorted(state.lines):
            problems.append("--resume: exit %d, %s" % (done.returncode, done.stderr[-300:]))
        done = recipe(state.list_exports, parts)
        if done.returncode != 2:
            problems.append("a folder that holds partitions, without --resume: exit %d, not 2" % done.returncode)
        # A worker that dies in the middle of a batch: the scheduler runs
        # the batch again elsewhere, and no record is lost or doubled.
        done = recipe(dying_tool(folder, state.list_exports), os.path.join(folder, "after-a-death"))
        again = sorted(glob.glob(os.path.join(folder, "after-a-death", "part-*.jsonl")))
        if not os.path.isdir(os.path.join(folder, "died")) or done.returncode != state.exit or \
                sorted_lines(again) != sorted(state.lines):
            problems.append("a worker that dies: exit %d, %d partitions, %s" % (
                done.returncode, len(again), done.stderr.decode("utf-8", "replace")[-500:]))
        done = recipe(failing_tool(folder, "exit"), os.path.join(folder, "failing"))
        if done.returncode != 3 or "exited with 3" not in done.stderr.decode():
            problems.append("a list-exports that fails as a whole: exit %d, %s" % (done.returncode,
                                                                                   done.stderr[-300:]))
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        problems.append("%s; scheduler log: %s; worker log: %s" % (e, cluster.log("scheduler"),
                                                                    cluster.log("worker-0")))
    finally:
        cluster.stop()
    return report(problems)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "make":
        return make(*sys.argv[2:5])
    steps = {"records": check_records, "duckdb": check_duckdb, "machine": check_machine,
             "cluster": check_cluster}
    if len(sys.argv) != 3 or sys.argv[1] not in steps:
        print(__doc__)
        return 2
    return steps[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
