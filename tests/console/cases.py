#!/usr/bin/env python3
"""The console lister as a script sees it: standard output byte for byte, the
exit code, and that errors of usage print nothing on standard output.

Runs the same table of cases against the Linux list-exports and, through the
emulator, against list-exports.exe; the expected texts are built here from the
fixtures, not taken from either program.

Usage: cases.py LISTER VERSION WORK --write-image WRITE_IMAGE [--wine-run RUNNER] [--cc MINGW_GCC]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pe_headers  # noqa: E402
from pe_images import export_table, shared_name_dll  # noqa: E402
import wine_start  # noqa: E402
from work_folder import fresh_folder  # noqa: E402

CRLF = b"\r\n"
NO_READ = b"Cannot open the file for reading"
NO_MAPPING = b"Cannot open the file for memory mapping"
NOT_PE = b"This file is not a valid PE"
NO_EXPORTS = b"No export information in this file"


def write_two_exports(write_image, path):
    """A PE32 DLL whose export directory has Base 5, two functions, and two
    names whose index array is in reverse order."""
    export_table(write_image, path, b"twin.dll", 5, [0x1111, 0x2222], [(b"Alpha", 1), (b"Beta", 0)])


DIRECTORY_KEYS = [b"time_date_stamp", b"major_version", b"minor_version", b"characteristics", b"base",
                  b"number_of_functions", b"number_of_names", b"address_of_functions", b"address_of_names",
                  b"address_of_name_ordinals"]


def json_record(path, result, message=None, machine=None, module=None, directory=None, exports=b"",
                stopped=None, names_sorted=None):
    """One JSON line as list-exports writes it; `directory` the numbers of
    DIRECTORY_KEYS, `exports` the export objects' text; `names_sorted` true
    by default when there is a directory, null without one."""
    def value(v):
        return b"null" if v is None else v if isinstance(v, bytes) else b"%d" % v
    out = b'{"schema_version":3,"path":' + json_string(path)
    out += b',"machine":' + value(machine) + b',"magic":' + (b'"PE32"' if machine is not None else b"null")
    out += b',"module":' + (json_string(module) if module is not None else b"null")
    for key, number in zip(DIRECTORY_KEYS, directory or [None] * len(DIRECTORY_KEYS)):
        out += b',"' + key + b'":' + value(number)
    if names_sorted is None:
        names_sorted = b"true" if directory else b"null"
    out += b',"exports":[' + exports + b'],"names_sorted":' + names_sorted + b',"result":"' + result + b'","message":'
    out += (b'"' + message + b'"' if message else b"null") + b',"stopped":'
    return out + (b'"' + stopped + b'"' if stopped else b"null") + b"}\n"


def json_of_two_exports(path):
    """The JSON line of write_two_exports's image: ordinal order, not name order."""
    return json_record(path, b"listed", machine=332, module=b"twin.dll",
                       directory=[0, 0, 0, 0, 5, 2, 2, 12328, 12336, 12344],
                       exports=b'{"ordinal":5,"rva":4369,"names":["Beta"],"forwarder":null},'
                               b'{"ordinal":6,"rva":8738,"names":["Alpha"],"forwarder":null}')


def json_string(raw):
    return b'"' + raw.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'


def listing_of_two_exports(path):
    lines = [path, b"", b"======[ IMAGE_EXPORT_DIRECTORY ]======", b"Name of the module: twin.dll",
             b"nBase: 5", b"NumberOfFunctions: 2", b"NumberOfNames: 2", b"AddressOfFunctions: 3028",
             b"AddressOfNames: 3030", b"AddressOfNameOrdinals: 3038", b"", b"RVA\tOrd.\tName", b"-" * 46,
             b"2222\t6\tAlpha", b"1111\t5\tBeta"]
    return b"".join(line + CRLF for line in lines)


def write_without_export_entry(write_image, path):
    """Valid signatures, and a file that ends before the export entry."""
    export_table(write_image, path, b"twin.dll", 1, [], [])
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:pe_headers.parse(data).nt_offset + 4])


# Bounds on a run, there only to end a hang: a run takes well under a second
# idle; one that fills the 32-bit address space takes about 4 s idle and was
# seen past 120 s on a machine starved by other work.
RUN_TIMEOUT = 120
ADDRESS_SPACE_RUN_TIMEOUT = 600


class Lister:
    def __init__(self, program, wine_run):
        self.program = program
        self.wine_run = wine_run

    def path(self, unix_path):
        """The name the program is given for a fixture."""
        if not self.wine_run:
            return os.fsencode(unix_path)
        return ("Z:" + unix_path.replace("/", "\\")).encode()

    def command(self, args):
        return ([self.wine_run] if self.wine_run else []) + [self.program] + args

    def run(self, args, stdin=None, timeout=RUN_TIMEOUT, **kwargs):
        # A FIFO or a device that held the program would show as a timeout.
        streams = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        streams.update(kwargs)
        if stdin is None:
            streams["stdin"] = subprocess.DEVNULL
        else:
            streams["input"] = stdin
        r = subprocess.run(self.command(args), check=False, timeout=timeout, **streams)
        # Under load Wine 8 was seen to fail to create the process at all, and
        # then to say so through its shell (our program never ran): once more.
        if self.wine_run and r.stdout is not None and r.stdout.startswith(wine_start.DID_NOT_START):
            print("     (Wine did not start the program: started again)")
            r = subprocess.run(self.command(args), check=False, timeout=timeout, **streams)
        return r


def several(blocks):
    """What several files print: each file's header line, then its text, with a
    line break after a failure message."""
    out = b""
    for path, text in blocks:
        out += b"==> " + path + b" <==" + CRLF + text
        if not text.endswith(CRLF):
            out += CRLF
    return out


def usage_text(out):
    if not out.startswith(b"usage: list-exports ") or b"--format=json" not in out or b"\r" in out:
        return "not the usage text (LF line ends): %r" % out[:200]
    return None


def conventions(lister, work, p, twin, other):
    """Options, lists of files and things that are not files, on every twin."""
    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    listed = os.path.join(work, "list.txt")
    with open(listed, "wb") as f:
        f.write(b"\xef\xbb\xbf" + p["twin.dll"] + b"\r\n\r\n" + p["other.dll"] + b"\n")
    at_list = b"@" + lister.path(listed)
    not_files = [lister.path(fifo), lister.path("/dev/zero"), p["folder"]]
    if lister.wine_run:
        not_files += [b"NUL", b"\\\\.\\NUL", b"COM1", b"nul.txt"]
    cases = [
        ("--help: the usage on standard output", [b"--help"], usage_text, 0),
        ("-h: the usage", [b"-h"], usage_text, 0),
        ("--help among files: the usage alone", [p["twin.dll"], b"--help"], usage_text, 0),
        ("an unknown option is a usage error that names it", [b"--versio"], b"", 2),
        ("a short unknown option", [b"-x"], b"", 2),
        ("- is a usage error, not a file", [b"-"], b"", 2),
        ("an unknown format", [b"--format=xml", p["twin.dll"]], b"", 2),
        ("-- ends the options", [b"--", p["twin.dll"]], twin, 0),
        ("after --, an option's name is a file", [b"--", b"--help"], NO_READ, 1),
        ("@LIST: the files it names, CR LF or LF, blank lines and BOM left out", [at_list],
         several([(p["twin.dll"], twin), (p["other.dll"], other)]), 0),
        ("@LIST among other files", [p["other.dll"], at_list],
         several([(p["other.dll"], other), (p["twin.dll"], twin), (p["other.dll"], other)]), 0),
        ("@LIST that cannot be read: usage error", [b"@" + p["missing.dll"]], b"", 2),
        ("after --, @LIST is a file", [b"--", at_list], NO_READ, 1),
    ]
    for thing in not_files:
        cases.append(("not a file, at once, the others still listed: %r" % thing,
                      [p["twin.dll"], thing, p["other.dll"]],
                      several([(p["twin.dll"], twin), (thing, NO_READ), (p["other.dll"], other)]), 1))
    if lister.wine_run:
        cases.append(("/? on Windows: the usage", [b"/?"], usage_text, 0))
    else:
        forged = os.path.join(work, "a <==\r\n==> b")
        shutil.copy(os.path.join(work, "twin.dll"), forged)
        f = os.fsencode(forged)
        cases.append(("a CR LF in a name cannot make a header line", [f, p["other.dll"]],
                      b"==> " + f.replace(b"\r\n", b"??") + b" <==\r\n" + listing_of_two_exports(f) +
                      several([(p["other.dll"], other)]), 0))
    return cases


def diagnostics(lister, work, p):
    """Standard output keeps the pane's bytes; each failed file gets one line
    on standard error naming it, with the system's reason where there is one."""
    def line(path, message, reason=None):
        return b"list-exports: " + path + b": " + message + (b" (" + reason + b")" if reason else b"") + b"\n"

    def with_system_reason(path, message):
        start = b"list-exports: " + path + b": " + message + b" ("
        def check(err):
            if not (err.startswith(start) and err.endswith(b")\n") and err.count(b"\n") == 1):
                return "not one line naming %r with a reason: %r" % (path, err)
            return None
        return check
    return [
        ("a missing file: the pane's message, and the system's reason on standard error",
         [p["missing.dll"]], NO_READ, 1, with_system_reason(p["missing.dll"], NO_READ)),
        ("a folder is named as one", [p["folder"]], NO_READ, 1, line(p["folder"], NO_READ, b"it is a folder")),
        ("an empty file is named as one", [p["empty.dll"]], NO_MAPPING, 1,
         line(p["empty.dll"], NO_MAPPING, b"the file is empty")),
        ("a file that is not a PE: the message alone", [p["text.dll"]], NOT_PE, 1, line(p["text.dll"], NOT_PE)),
        ("JSON: the failure on standard error too", [b"--format=json", p["folder"]],
         json_record(p["folder"], b"failed", NO_READ), 1, line(p["folder"], NO_READ, b"it is a folder")),
        ("--help wins over an unknown option before it", [b"--bogus", b"--help"], usage_text, 0, b""),
    ]


def lists(lister, work, p, twin, other):
    """@LIST as find, PowerShell, an editor or a pipe writes it."""
    def write(name, data):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        return b"@" + lister.path(path)
    a, b_ = p["twin.dll"], p["other.dll"]
    both = several([(a, twin), (b_, other)])
    utf16 = (a.decode() + "\r\n" + b_.decode() + "\r\n")
    long_entry = b"z" * 527
    return [
        ("@LIST with NUL separators (find -print0) is read whole", [write("zero-separated.lst", a + b"\0" + b_ + b"\0")],
         both, 0),
        ("@LIST in UTF-16 LE with its byte order mark", [write("le.lst", b"\xff\xfe" + utf16.encode("utf-16-le"))],
         both, 0),
        ("@LIST in UTF-16 BE with its byte order mark", [write("be.lst", b"\xfe\xff" + utf16.encode("utf-16-be"))],
         both, 0),
        ("@LIST that is not UTF-8 is refused, naming the list and the line",
         [write("latin1.lst", a + b"\n" + b"caf\xe9.dll\n")], b"", 2,
         lambda err: None if b"latin1.lst" in err and b"line 2" in err else "not named: %r" % err),
        ("@LIST with a path too long between two good ones: that entry alone fails",
         [write("long.lst", a + b"\n" + long_entry + b"\n" + b_ + b"\n")],
         several([(a, twin), (long_entry, NO_READ), (b_, other)]), 1,
         b"list-exports: " + long_entry + b": " + NO_READ + b" (the path is longer than 511 bytes)\n"),
        ("@- reads the list from standard input", [b"@-"], both, 0, b"", a + b"\n" + b_ + b"\n"),
        ("--output=FILE holds exactly the bytes", [b"--output=" + lister.path(os.path.join(work, "out.txt")), a],
         lambda out: None if out == b"" and open(os.path.join(work, "out.txt"), "rb").read() == twin
         else "FILE does not hold the listing", 0),
    ]


def whole_tables(lister, work, write_image):
    """The structured formats never hold fewer names than the text shows, and
    never say "listed" for a table they did not read whole."""
    long_name = b"L" * 32768
    shared = os.path.join(work, "shared.dll")
    shared_name_dll(write_image, shared, long_name, 100)
    q = lister.path(shared)
    cut = os.path.join(work, "cut.dll")
    export_table(write_image, cut, b"cut.dll", 1, [0x1111, 0x2222], [(b"Alpha", 0), (b"Beta", 1)])
    with open(cut, "r+b") as f:
        data = f.read()
        at = data.index(b"cut.dll\0")  # the directory says 2 names; the file says 200
        directory = data.rindex(b"\x02\x00\x00\x00\x02\x00\x00\x00", 0, at)
        f.seek(directory + 4)
        f.write(b"\xc8\x00\x00\x00")

    def text_rows(out):
        return out.count(b"\t" + long_name + b"\r\n")

    def all_names(out):
        o = json.loads(out)
        names = [n for e in o["exports"] for n in e["names"]]
        if o["result"] != "listed" or len(names) != 100 or names.count(long_name.decode()) != 100:
            return "%s with %d names" % (o["result"], len(names))
        return None

    def csv_rows(out):
        rows = out.count(b"," + long_name + b",")
        return None if rows == 100 and b",listed," in out else "%d rows" % rows

    def partial(stop):
        def check(out):
            o = json.loads(out)
            if o["result"] != "partial" or o["stopped"] != stop or not o["message"]:
                return "%s, stopped %r" % (o["result"], o["stopped"])
            return None
        return check
    return [
        ("the text of a shared long name stops at its budget", [q],
         lambda out: None if 0 < text_rows(out) < 100 else "%d rows" % text_rows(out), 0),
        ("JSON holds every name the text's budget left out", [b"--format=json", q], all_names, 0),
        ("CSV holds every name too", [b"--format=csv", q], csv_rows, 0),
        ("--diff of the shared-name table with itself: nothing", [b"--diff", q, q], b"", 0),
        ("a name array cut by the file's end: JSON partial, exit 1", [b"--format=json", lister.path(cut)],
         partial("names-cut"), 1,
         lambda err: None if lister.path(cut) in err and b"NumberOfNames" in err else "not named: %r" % err),
        ("a name array cut by the file's end: --diff exit 4", [b"--diff", lister.path(cut), lister.path(cut)],
         b"", 4),
    ]


def structured(lister, work, p, write_image):
    twin_json = json_of_two_exports(p["twin.dll"])
    missing = json_record(p["missing.dll"], b"failed", NO_READ)
    no_exports = json_record(p["noexports.dll"], b"no-exports")  # the file ends inside the headers
    csv_head = b"path,result,message,module,ordinal,rva,name,forwarder,machine,magic,time_date_stamp,names_sorted\r\n"
    def csv_field(raw):
        return b'"' + raw.replace(b'"', b'""') + b'"' if any(c in raw for c in b',"\r\n') else raw
    twin_csv = (csv_field(p["twin.dll"]) + b",listed,,twin.dll,5,4369,Beta,,332,PE32,0,true\r\n" +
                csv_field(p["twin.dll"]) + b",listed,,twin.dll,6,8738,Alpha,,332,PE32,0,true\r\n")
    # A stray byte, a whole UTF-8 character, a cut sequence, a control byte.
    odd = os.path.join(work, "odd.dll")
    export_table(write_image, odd, b"lib.dll", 1, [0x1111, 0x2222],
                 [(b"Caf\xe9", 0), (b"Caf\xc3\xa9\xe2\x82", 1), (b"a\x01\"b", 1)])
    fffd = "\ufffd".encode()
    odd_json = json_record(
        lister.path(odd), b"listed", machine=332, module=b"lib.dll",
        directory=[0, 0, 0, 0, 1, 2, 3, 12328, 12336, 12348],
        exports=b'{"ordinal":1,"rva":4369,"names":["Caf' + fffd + b'"],"names_hex":["436166e9"],'
                b'"forwarder":null},{"ordinal":2,"rva":8738,"names":["Caf\xc3\xa9' + fffd + fffd +
                b'","a\\u0001\\"b"],"names_hex":["436166c3a9e282",null],"forwarder":null}',
        names_sorted=b"false")  # 0xE9 sorts after 0xC3, as strcmp orders bytes
    return [
        ("--format=json: bytes that are not UTF-8 as U+FFFD with their bytes beside, aliases in name-array order",
         [b"--format=json", lister.path(odd)], odd_json, 0),
        ("--format=json: one line per file, in ordinal order", [b"--format=json", p["twin.dll"]], twin_json, 0),
        ("--format json, failures are objects too; no export table is read, not failed",
         [b"--format", b"json", p["twin.dll"], p["noexports.dll"]], twin_json + no_exports, 0),
        ("--format=json with a file that failed: exit 1", [p["missing.dll"], b"--format=json"], missing, 1),
        ("--format=csv: the header row, a row per name", [b"--format=csv", p["twin.dll"]], csv_head + twin_csv, 0),
        ("--format=text is the listing", [b"--format=text", p["twin.dll"]], listing_of_two_exports(p["twin.dll"]), 0),
    ]


def diffs(lister, work, write_image):
    """--diff between builds of one table: Alpha, Beta, Gamma and ordinal 4 alone."""
    builds = {
        "v1.dll": ([0x1111, 0x2222, 0x3333, 0x4444], [(b"Alpha", 0), (b"Beta", 1), (b"Gamma", 2)]),
        "same.dll": ([0x1110, 0x2220, 0x3330, 0x4440], [(b"Alpha", 0), (b"Beta", 1), (b"Gamma", 2)]),
        "added.dll": ([0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666],
                      [(b"Alpha", 0), (b"Beta", 1), (b"Delta", 4), (b"Gamma", 2)]),
        "removed.dll": ([0x1111, 0, 0x3333], [(b"Alpha", 0), (b"Gamma", 2)]),
        "renumbered.dll": ([0x1111, 0x2222, 0x3333, 0x4444], [(b"Alpha", 1), (b"Beta", 0), (b"Gamma", 2)]),
    }
    q = {}
    for name, (functions, names) in builds.items():
        export_table(write_image, os.path.join(work, name), b"lib.dll", 1, functions, names)
        q[name] = lister.path(os.path.join(work, name))
    missing = lister.path(os.path.join(work, "missing.dll"))
    def diff_json(new, breaks, **fields):
        return diff_object(q["v1.dll"], q[new], breaks, **fields)
    old = q["v1.dll"]
    return [
        ("--diff, identical tables (other RVAs): nothing, exit 0", [b"--diff", old, q["same.dll"]], b"", 0),
        ("--diff, additions only: compatible, exit 0", [b"--diff", old, q["added.dll"]],
         b"added Delta @5\nadded ordinal-only @6\n", 0),
        ("--diff, a name and an ordinal-only export removed: exit 1", [b"--diff", old, q["removed.dll"]],
         b"removed Beta @2\nremoved ordinal-only @4\n", 1),
        ("--diff, names renumbered: exit 1", [b"--diff", old, q["renumbered.dll"]],
         b"renumbered Alpha @1 -> @2\nrenumbered Beta @2 -> @1\n", 1),
        ("--diff, a file that cannot be listed: exit 4, nothing on standard output",
         [b"--diff", old, missing], b"", 4),
        ("--diff needs two files", [b"--diff", old], b"", 2),
        ("--diff --format=json, identical", [b"--format=json", b"--diff", old, q["same.dll"]],
         diff_json("same.dll", b"false"), 0),
        ("--diff --format=json, removed", [b"--diff", b"--format=json", old, q["removed.dll"]],
         diff_json("removed.dll", b"true", removed=b'{"name":"Beta","ordinal":2}', removed_ordinal_only=b"4"), 1),
        ("--diff --format=json, renumbered and added", [b"--diff", b"--format=json", old, q["added.dll"]],
         diff_json("added.dll", b"false", added=b'{"name":"Delta","ordinal":5}', added_ordinal_only=b"6"), 0),
        ("--diff --ignore-ordinals: names on other ordinals are no change", [b"--diff", b"--ignore-ordinals", old,
                                                                              q["renumbered.dll"]], b"", 0),
        ("--diff --ignore-ordinals --format=json says so", [b"--diff", b"--ignore-ordinals", b"--format=json", old,
                                                            q["renumbered.dll"]],
         diff_json("renumbered.dll", b"false", ignore_ordinals=True), 0),
        ("--ignore-ordinals without --diff is a usage error", [b"--ignore-ordinals", old], b"", 2),
    ]


def module_definitions(lister, work, p):
    """--format=def of one file: what a .def cannot hold as comments with
    exit 1, nothing for a file that failed, a comment for no export table."""
    odd = lister.path(os.path.join(work, "odd.dll"))  # structured() makes it
    odd_def = (b"; machine 0x14C (i386)\nLIBRARY lib.dll\nEXPORTS\n; cannot hold: @1 name 436166e9\n"
               b"; cannot hold: @2 name 436166c3a9e282\n; cannot hold: @2 name 61012262\n")
    return [
        ("--format=def: the table as a .def", [b"--format=def", p["twin.dll"]],
         b"; machine 0x14C (i386)\nLIBRARY twin.dll\nEXPORTS\n  Beta @5\n  Alpha @6\n", 0),
        ("--format=def: names no .def can hold as comments with their bytes, exit 1", [b"--format=def", odd],
         odd_def, 1, b"list-exports: " + odd + b": 3 names a .def cannot hold, written as comments\n"),
        ("--format=def: no export table (the file ends before the machine, too)",
         [b"--format=def", p["noexports.dll"]], b"; no export table\n", 0),
        ("--format=def: a file that fails gives nothing", [b"--format=def", p["text.dll"]], b"", 1,
         b"list-exports: " + p["text.dll"] + b": " + NOT_PE + b"\n"),
        ("--format=def takes one FILE", [b"--format=def", p["twin.dll"], p["other.dll"]], b"", 2),
    ]


def demangled(lister, work, write_image):
    """--demangle: the names as people read them, in place of the name in the
    text's rows and CSV, beside the names in JSON; raw where there is no text."""
    names = [b"?x@@3HA", b"_ZNSt8ios_base4InitC1Ev", b"plain", b"_Zfoo", b"?caf\xe9@@3HA"]
    texts = [b"int x", b"std::ios_base::Init::Init()", None, None, b"int caf\xe9"]
    path = os.path.join(work, "decorated.dll")
    export_table(write_image, path, b"d.dll", 1, [0x1111 * (k + 1) for k in range(len(names))],
                 [(n, k) for k, n in enumerate(names)])
    fewer = os.path.join(work, "decorated-fewer.dll")
    export_table(write_image, fewer, b"d.dll", 1, [0x1111 * (k + 1) for k in range(len(names))],
                 [(n, k) for k, n in enumerate(names) if k > 1])
    q, f = lister.path(path), lister.path(fewer)
    rows = b"".join(b"%X\t%d\t%s\r\n" % (0x1111 * (k + 1), k + 1, t or n) for k, (n, t) in enumerate(zip(names, texts)))
    fffd = "\ufffd".encode()
    exports = []
    for k, (n, t) in enumerate(zip(names, texts)):
        e = b'{"ordinal":%d,"rva":%d,"names":["%s"]' % (k + 1, 0x1111 * (k + 1), n.replace(b"\xe9", fffd))
        if b"\xe9" in n:
            e += b',"names_hex":["%s"]' % n.hex().encode()
        e += b',"demangled":[' + (b'"' + t.replace(b"\xe9", fffd) + b'"' if t else b"null") + b"]"
        if t and b"\xe9" in t:
            e += b',"demangled_hex":["%s"]' % t.hex().encode()
        exports.append(e + b',"forwarder":null}')
    # "?x@@3HA" before "??0Init...": out of the loader's order.
    csv = b"".join(b"%s,listed,,d.dll,%d,%d,%s,,332,PE32,0,false\r\n" % (q, k + 1, 0x1111 * (k + 1), t or n)
                   for k, (n, t) in enumerate(zip(names, texts)))

    def text_rows(out):
        return None if out.endswith(b"-" * 46 + b"\r\n" + rows) else "rows %r" % out[-300:]

    def json_exports(out):
        got = out[out.index(b'"exports":[') + 11:out.index(b'],"names_sorted"')] if b'"exports":[' in out else out
        return None if got == b",".join(exports) else "exports\n  got      %r\n  expected %r" % (got, b",".join(exports))
    return [
        ("--demangle: the text's rows show the names as people read them", [b"--demangle", q], text_rows, 0),
        ("--demangle, JSON: demangled beside names, null where there is none", [b"--format=json", b"--demangle", q],
         json_exports, 0),
        ("--demangle, CSV: in the name's place", [b"--demangle", b"--format=csv", q],
         b"path,result,message,module,ordinal,rva,name,forwarder,machine,magic,time_date_stamp,names_sorted\r\n" + csv, 0),
        ("--demangle, --diff: the names demangled", [b"--diff", b"--demangle", q, f],
         b"removed int x @1\nremoved std::ios_base::Init::Init() @2\n", 1),
        ("--demangle, --diff JSON: demangled beside each name", [b"--diff", b"--demangle", b"--format=json", f, q],
         diff_object(f, q, b"false", added=b'{"name":"?x@@3HA","demangled":"int x","ordinal":1},'
                                            b'{"name":"_ZNSt8ios_base4InitC1Ev","demangled":'
                                            b'"std::ios_base::Init::Init()","ordinal":2}'), 0),
        ("--format=def keeps names raw: --demangle is a usage error", [b"--format=def", b"--demangle", q], b"", 2),
    ]


DIFF_LISTS = [b"removed", b"added", b"renumbered", b"retargeted", b"removed_ordinal_only", b"added_ordinal_only",
              b"retargeted_ordinal_only"]


def diff_object(old, new, breaks, ignore_ordinals=False, machine=b"null", module=b"null", **lists):
    """The JSON object of --diff: `lists` the text inside each list of DIFF_LISTS."""
    out = (b'{"old":' + json_string(old) + b',"new":' + json_string(new) + b',"ignore_ordinals":' +
           (b"true" if ignore_ordinals else b"false") + b',"breaks":' + breaks + b',"machine":' + machine +
           b',"module":' + module)
    for key in DIFF_LISTS:
        out += b',"' + key + b'":[' + lists.get(key.decode(), b"") + b']'
    return out + b"}\n"


LINKED_SOURCE = b"".join(b"int %s(void) { return %d; }\n" % (name, k) for k, name in enumerate(
    [b"Alpha", b"Beta", b"Gamma", b"Hidden", b"Delta", b"Secret", b"Bravo", b"Tick"]))
# Each build's EXPORTS; LIBRARY lib.dll unless the name says otherwise.
FORWARDERS = b"Tick = kernel32.GetTickCount @7\nQuiet = kernel32.Sleep @8 NONAME\n"
LINKED_BUILDS = {
    "v1": b"Alpha @1\nBeta @2\nGamma @3\nHidden @4 NONAME\n" + FORWARDERS,
    "v1-again": b"Quiet = kernel32.Sleep @8 NONAME\nGamma @3\nAlpha @1\nHidden @4 NONAME\n"
                b"Tick = kernel32.GetTickCount @7\nBeta @2\n",
    "v1-plus": b"Alpha @1\nBeta @2\nGamma @3\nHidden @4 NONAME\nDelta @5\nSecret @6 NONAME\n" + FORWARDERS,
    "v2": b"Alpha @1\nGamma @2\nDelta @5\nSecret @6 NONAME\n" + FORWARDERS,
    # As mingw numbers exports by name without a .def: Bravo pushes Beta and Gamma on.
    "bravo": b"Alpha @1\nBravo @2\nBeta @3\nGamma @5\nHidden @4 NONAME\n" + FORWARDERS,
    "hidden-moved": b"Alpha @1\nBeta @2\nGamma @3\nHidden @9 NONAME\n" + FORWARDERS,
    "retargeted": b"Alpha @1\nBeta @2\nGamma @3\nHidden @4 NONAME\nTick = kernel32.GetTickCount64 @7\n"
                  b"Quiet = kernel32.SleepEx @8 NONAME\n",
    "own-tick": b"Alpha @1\nBeta @2\nGamma @3\nHidden @4 NONAME\nTick @7\nQuiet = kernel32.Sleep @8 NONAME\n",
    "module": b"Alpha @1\nBeta @2\nGamma @3\nHidden @4 NONAME\n" + FORWARDERS,
}
V1_TO_V2 = (b"removed Beta @2\nremoved ordinal-only @4\nrenumbered Gamma @3 -> @2\nadded Delta @5\n"
            b"added ordinal-only @6\n")


def linked_diffs(lister, work, write_image, cc, cc64):
    """--diff on DLLs the mingw linker made from small .def files, and on
    baselines kept as text: the JSON record and the .def list-exports writes,
    and the .def the DLL was linked from."""
    folder = os.path.join(work, "linked")
    os.makedirs(folder)
    source = os.path.join(folder, "lib.c")
    with open(source, "wb") as f:
        f.write(LINKED_SOURCE)
    unix, q = {}, {}

    def link(name, exports, compiler=cc, library=b"lib.dll"):
        definition = os.path.join(folder, name + ".def")
        with open(definition, "wb") as f:
            f.write(b"LIBRARY " + library + b"\nEXPORTS\n" + exports)
        dll = os.path.join(folder, name + ".dll")
        subprocess.run([compiler, "-shared", "-O2", "-o", dll, source, definition], check=True)
        unix[name], q[name] = dll, lister.path(dll)
        q[name + ".def"] = lister.path(definition)
    for name, exports in LINKED_BUILDS.items():
        link(name, exports, library=b"lib2.dll" if name == "module" else b"lib.dll")
    if cc64:
        link("x64", LINKED_BUILDS["v1"], cc64)

    # Baselines as list-exports writes them, by this twin.
    def baseline(kind, of, name, code=0):
        path = os.path.join(folder, name)
        r = lister.run([b"--format=" + kind, b"--output=" + lister.path(path), of])
        if r.returncode != code:
            raise RuntimeError("--format=%s of %r: exit %d, %r" % (kind.decode(), of, r.returncode, r.stderr))
        return lister.path(path)
    json_v1, def_v1 = baseline(b"json", q["v1"], "v1.json"), baseline(b"def", q["v1"], "v1-listed.def")
    cut = os.path.join(work, "cut.dll")  # whole_tables makes it: the record of a table read in part
    export_table(write_image, cut, b"cut.dll", 1, [0x1111, 0x2222], [(b"Alpha", 0), (b"Beta", 1)])
    with open(cut, "r+b") as f:
        data = f.read()
        at = data.index(b"cut.dll\0")
        f.seek(data.rindex(b"\x02\x00\x00\x00\x02\x00\x00\x00", 0, at) + 4)
        f.write(b"\xc8\x00\x00\x00")
    json_partial = baseline(b"json", lister.path(cut), "partial.json", 1)
    not_text = os.path.join(folder, "notes.txt")
    with open(not_text, "wb") as f:
        f.write(b"just some notes\n")
    two_records = os.path.join(folder, "two.json")
    with open(two_records, "wb") as f:
        f.write(open(os.path.join(folder, "v1.json"), "rb").read() * 2)

    def says(*words):
        def check(err):
            missing = [w for w in words if w not in err]
            return "does not say %r: %r" % (missing, err) if missing else None
        return check
    retargeted = (b"retargeted Tick kernel32.GetTickCount -> kernel32.GetTickCount64\n"
                  b"retargeted ordinal-only @8 kernel32.Sleep -> kernel32.SleepEx\n")
    retargeted_json = diff_object(
        q["v1"], q["retargeted"], b"true",
        retargeted=b'{"name":"Tick","ordinal":7,"old_forwarder":"kernel32.GetTickCount",'
                   b'"new_forwarder":"kernel32.GetTickCount64"}',
        retargeted_ordinal_only=b'{"ordinal":8,"old_forwarder":"kernel32.Sleep","new_forwarder":"kernel32.SleepEx"}')
    cases = [
        ("linked: the same .def in another order", [b"--diff", q["v1"], q["v1-again"]], b"", 0),
        ("linked: a name and an ordinal-only export added", [b"--diff", q["v1"], q["v1-plus"]],
         b"added Delta @5\nadded ordinal-only @6\n", 0),
        ("linked: removed, renumbered, added", [b"--diff", q["v1"], q["v2"]], V1_TO_V2, 1),
        ("linked: the other way round", [b"--diff", q["v2"], q["v1"]],
         b"removed Delta @5\nremoved ordinal-only @6\nrenumbered Gamma @2 -> @3\nadded Beta @2\n"
         b"added ordinal-only @4\n", 1),
        ("linked: an unreadable NEW", [b"--diff", q["v1"], lister.path(folder)], b"", 4),
        ("linked: a name added renumbers others: a break by ordinal", [b"--diff", q["v1"], q["bravo"]],
         b"renumbered Beta @2 -> @3\nrenumbered Gamma @3 -> @5\nadded Bravo @2\n", 1),
        ("linked: ... and none with --ignore-ordinals", [b"--diff", b"--ignore-ordinals", q["v1"], q["bravo"]],
         b"added Bravo @2\n", 0),
        ("linked: --ignore-ordinals still compares ordinal-only exports by ordinal",
         [b"--ignore-ordinals", b"--diff", q["v1"], q["hidden-moved"]],
         b"removed ordinal-only @4\nadded ordinal-only @9\n", 1),
        ("linked: forwarders retargeted, by name and by ordinal: a break", [b"--diff", q["v1"], q["retargeted"]],
         retargeted, 1),
        ("linked: a forwarder become the module's own code", [b"--diff", q["v1"], q["own-tick"]],
         b"retargeted Tick kernel32.GetTickCount -> (not forwarded)\n", 1),
        ("linked: retargeted, as JSON", [b"--diff", b"--format=json", q["v1"], q["retargeted"]], retargeted_json, 1),
        ("linked: another module name is reported, and breaks nothing", [b"--diff", q["v1"], q["module"]],
         b"module lib.dll -> lib2.dll\n", 0),
        ("linked: another module name, as JSON", [b"--diff", b"--format=json", q["v1"], q["module"]],
         diff_object(q["v1"], q["module"], b"false", module=b'{"old":"lib.dll","new":"lib2.dll"}'), 0),
        ("baseline: the JSON record of OLD", [b"--diff", json_v1, q["v2"]], V1_TO_V2, 1),
        ("baseline: the JSON record against its own DLL", [b"--diff", json_v1, q["v1"]], b"", 0),
        ("baseline: the .def list-exports wrote of OLD", [b"--diff", def_v1, q["v2"]], V1_TO_V2, 1),
        ("baseline: NEW as a .def and OLD as JSON", [b"--diff", json_v1, def_v1], b"", 0),
        ("baseline: the .def OLD was linked from", [b"--diff", q["v1.def"], q["v2"]], V1_TO_V2, 1),
        ("baseline: a record of a table read in part: exit 4", [b"--diff", json_partial, q["v1"]], b"", 4,
         says(json_partial + b": the baseline's table is partial (The name array ends before")),
        ("baseline: two records in one file: exit 4", [b"--diff", lister.path(two_records), q["v1"]], b"", 4,
         says(b"not a record of list-exports --format=json", b"a baseline is one file's record")),
        ("baseline: text that is neither: exit 4", [b"--diff", q["v1"], lister.path(not_text)], b"", 4,
         says(b"This file is not a valid PE, nor a .def (line 1: 'just' before EXPORTS)")),
    ]
    if cc64:
        cases += [
            ("linked: another machine is reported, and breaks", [b"--diff", q["v1"], q["x64"]],
             b"machine 0x14C (i386) -> 0x8664 (x86-64)\n", 1),
            ("linked: another machine, as JSON", [b"--diff", b"--format=json", q["v1"], q["x64"]],
             diff_object(q["v1"], q["x64"], b"true", machine=b'{"old":332,"new":34404}'), 1),
            ("baseline: the machine a .def keeps in its comment", [b"--diff", def_v1, q["x64"]],
             b"machine 0x14C (i386) -> 0x8664 (x86-64)\n", 1),
            ("baseline: a .def written by hand has no machine to compare", [b"--diff", q["v1.def"], q["x64"]], b"", 0),
        ]
    return cases + aliases(lister, folder, write_image, cc, source)


def aliases(lister, folder, write_image, cc, source):
    """Two names at one ordinal: ld gives an ordinal one name only, so the
    .def makes the second an alias of the first, which the linker gives an
    ordinal of its own with the same code; read back, it is at its ordinal."""
    original = os.path.join(folder, "aliased.dll")
    export_table(write_image, original, b"aliased.dll", 1, [0x1111, 0x2222],
                 [(b"Alpha", 0), (b"Beta", 0), (b"Gamma", 1)])
    definition = os.path.join(folder, "aliased.def")
    r = lister.run([b"--format=def", b"--output=" + lister.path(definition), lister.path(original)])
    written = open(definition, "rb").read() if os.path.exists(definition) else b""
    want = b"; machine 0x14C (i386)\nLIBRARY aliased.dll\nEXPORTS\n  Alpha @1\n; alias of @1\n  Beta = Alpha\n  Gamma @2\n"
    rebuilt = os.path.join(folder, "aliased-rebuilt.dll")
    link = subprocess.run([cc, "-shared", "-o", rebuilt, source, definition], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)

    def rebuilt_table(out):
        if written != want or r.returncode != 0:
            return "the .def: exit %d, %r" % (r.returncode, written)
        if link.returncode != 0:
            return "ld refused it: %r" % link.stdout
        o = json.loads(out)
        rows = {n: (e["ordinal"], e["rva"]) for e in o["exports"] for n in e["names"]}
        if rows.get("Alpha", (0,))[0] != 1 or rows.get("Gamma", (0,))[0] != 2 or "Beta" not in rows or \
                rows["Beta"][1] != rows["Alpha"][1]:
            return "rebuilt as %r" % rows
        return None
    return [
        ("aliases: the .def links, the alias on an ordinal of its own with the same code",
         [b"--format=json", lister.path(rebuilt)], rebuilt_table, 0),
        ("aliases: the .def read back holds the alias at its ordinal",
         [b"--diff", lister.path(original), lister.path(definition)], b"", 0),
        ("aliases: the rebuilt DLL, names alone", [b"--diff", b"--ignore-ordinals", lister.path(original),
                                                  lister.path(rebuilt)], b"", 0),
    ]


def memory_cap(lister, work, write_image):
    """Under a cap on the address space (setrlimit, as `ulimit -v 100000`),
    fifteen rows naming one 4 MiB name: the text and the JSON hold all of it
    (a record that cannot be had in memory goes out in pieces), and --diff of
    the file with itself, which needs both tables in memory, says it could
    not read them whole instead of finding names removed."""
    import resource
    dll = os.path.join(work, "capped.dll")
    shared_name_dll(write_image, dll, b"L" * (4 << 20), 15)
    cap = 100000 * 1024

    def capped():
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    problems = []
    r = subprocess.run([lister.program, dll], stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=capped)
    if r.returncode != 0 or r.stdout.count(b"L" * (4 << 20) + b"\r\n") != 15:
        problems.append("text: exit %d, %d rows" % (r.returncode, r.stdout.count(b"L" * (4 << 20))))
    r = subprocess.run([lister.program, "--format=json", dll], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       preexec_fn=capped)
    o = json.loads(r.stdout)
    names = [n for e in o["exports"] for n in e["names"]]
    whole = len(names) == 15 and all(n == "L" * (4 << 20) for n in names)
    if not ((o["result"] == "listed" and whole and r.returncode == 0) or
            (o["result"] == "partial" and o["stopped"] == "memory" and r.returncode == 1)):
        problems.append("JSON: %s with %d names, exit %d" % (o["result"], len(names), r.returncode))
    r = subprocess.run([lister.program, "--diff", dll, dll], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       preexec_fn=capped)
    if r.returncode != 4 or r.stdout or b"memory" not in r.stderr:
        problems.append("--diff: exit %d, %r, %r" % (r.returncode, r.stdout[:80], r.stderr[:200]))
    return "; ".join(problems)


def address_space_runs_out(lister, work, write_image):
    """The 32-bit Windows twin has at most 4 GiB of address space: --diff of a
    forged table whose 100 rows name one 32 MiB name (3.2 GiB of names to
    record, within the structured formats' budget of 4 GiB for the file) runs
    out of it, and must say so with exit 4, not report names removed."""
    dll = os.path.join(work, "huge-shared.dll")
    shared_name_dll(write_image, dll, b"L" * (32 << 20), 100)
    q = lister.path(dll)
    r = lister.run([b"--diff", q, q], timeout=ADDRESS_SPACE_RUN_TIMEOUT)
    os.remove(dll)
    if r.returncode != 4 or r.stdout or b"memory" not in r.stderr:
        return "exit %d, %r, %r" % (r.returncode, r.stdout[:80], r.stderr[:200])
    return ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lister")
    ap.add_argument("version")
    ap.add_argument("work")
    ap.add_argument("--wine-run")
    ap.add_argument("--write-image", required=True, help="the host tree's write_image, which makes the images")
    ap.add_argument("--cc", help="a mingw-w64 C compiler, to link DLLs from .def files")
    ap.add_argument("--cc64", help="the x86-64 mingw-w64 C compiler, for a DLL of another machine")
    ap.add_argument("--sanitized", action="store_true", help="the lister is built with sanitizers")
    args = ap.parse_args()
    lister = Lister(args.lister, args.wine_run)

    work = fresh_folder(args.work)
    os.makedirs(os.path.join(work, "folder"))
    fixtures = {"empty.dll": b"", "text.dll": b"just some text, no MZ\n"}
    for name, data in fixtures.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    images = {"twin.dll": write_two_exports, "other.dll": write_two_exports,
              "noexports.dll": write_without_export_entry}
    for name, write in images.items():
        write(args.write_image, os.path.join(work, name))
    p = {name: lister.path(os.path.join(work, name))
         for name in list(fixtures) + list(images) + ["folder", "missing.dll"]}
    twin, other = listing_of_two_exports(p["twin.dll"]), listing_of_two_exports(p["other.dll"])

    # (what, arguments, standard output, exit code)
    cases = [
        ("one file: its listing alone", [p["twin.dll"]], twin, 0),
        ("one missing file: the message alone, no line break", [p["missing.dll"]], NO_READ, 1),
        ("one folder", [p["folder"]], NO_READ, 1),
        ("one empty file", [p["empty.dll"]], NO_MAPPING, 1),
        ("one text file", [p["text.dll"]], NOT_PE, 1),
        ("one file without an export entry", [p["noexports.dll"]], NO_EXPORTS, 1),
        ("several files, all listed", [p["twin.dll"], p["other.dll"]],
         several([(p["twin.dll"], twin), (p["other.dll"], other)]), 0),
        ("several files, failures among them",
         [p["twin.dll"], p["missing.dll"], p["noexports.dll"], p["other.dll"], p["text.dll"]],
         several([(p["twin.dll"], twin), (p["missing.dll"], NO_READ), (p["noexports.dll"], NO_EXPORTS),
                  (p["other.dll"], other), (p["text.dll"], NOT_PE)]), 1),
        ("several files, every one failing", [p["empty.dll"], p["folder"]],
         several([(p["empty.dll"], NO_MAPPING), (p["folder"], NO_READ)]), 1),
        ("the same file twice", [p["twin.dll"], p["twin.dll"]],
         several([(p["twin.dll"], twin), (p["twin.dll"], twin)]), 0),
        ("--version alone", [b"--version"], b"list-exports " + args.version.encode() + b"\n", 0),
        ("--version among files: the version alone", [p["twin.dll"], b"--version"],
         b"list-exports " + args.version.encode() + b"\n", 0),
        ("no file: usage error", [], b"", 2),
        ("a path too long among good ones fails alone, named on standard error",
         [p["twin.dll"], b"x" * 512, p["other.dll"]],
         several([(p["twin.dll"], twin), (b"x" * 512, NO_READ), (p["other.dll"], other)]), 1,
         b"list-exports: " + b"x" * 512 + b": " + NO_READ + b" (the path is longer than 511 bytes)\n"),
        ("the longest path taken: 511 bytes", [b"y" * 511], NO_READ, 1),
    ]
    cases += conventions(lister, work, p, twin, other)
    cases += structured(lister, work, p, args.write_image)
    cases += module_definitions(lister, work, p)
    cases += diffs(lister, work, args.write_image)
    cases += demangled(lister, work, args.write_image)
    if args.cc:
        cases += linked_diffs(lister, work, args.write_image, args.cc, args.cc64)
    if lister.wine_run:
        # No Windows shell expands wildcards; the program does, as a Unix shell would.
        cases.append(("a wildcard names each matching file", [lister.path(os.path.join(work, "t*.dll"))],
                      None, 1))

    cases += diagnostics(lister, work, p)
    cases += lists(lister, work, p, twin, other)
    cases += whole_tables(lister, work, args.write_image)

    failures = 0
    for case in cases:
        what, argv, expected, code = case[:4]
        want_stderr = case[4] if len(case) > 4 else None
        stdin = case[5] if len(case) > 5 else None
        r = lister.run(argv, stdin)
        problems = []
        if r.returncode != code:
            problems.append("exit code %d, expected %d" % (r.returncode, code))
        if expected is None:
            headers = sorted(l for l in r.stdout.split(CRLF) if l.startswith(b"==> "))
            expected_headers = sorted(b"==> " + p[n] + b" <==" for n in ("twin.dll", "text.dll"))
            if headers != expected_headers:
                problems.append("headers %r, expected %r" % (headers, expected_headers))
        elif callable(expected):
            why = expected(r.stdout)
            if why:
                problems.append(why)
        elif r.stdout != expected:
            problems.append("standard output differs:\n  got      %r\n  expected %r" %
                            (r.stdout[:600], expected[:600]))
        if callable(want_stderr):
            why = want_stderr(r.stderr)
            if why:
                problems.append("standard error: " + why)
        elif want_stderr is not None and r.stderr != want_stderr:
            problems.append("standard error differs:\n  got      %r\n  expected %r" % (r.stderr[:600], want_stderr))
        if code in (2, 4) and not r.stderr.startswith((b"usage: ", b"list-exports: ")):
            problems.append("no explanation on standard error: %r" % r.stderr)
        if code == 2 and len(argv) == 1 and argv[0].startswith(b"-") and argv[0] not in r.stderr:
            problems.append("the error does not name %r: %r" % (argv[0], r.stderr))
        print("%s %s%s" % ("FAIL" if problems else "ok  ", what,
                           "".join("\n     " + x for x in problems)))
        failures += bool(problems)
    # A full disk: exit 3, and standard error says so. Under Wine the runner
    # copies the output out of a file, so the program writes to the device itself.
    if lister.wine_run:
        r = lister.run([b"--output=" + lister.path("/dev/full"), p["twin.dll"]])
    else:
        with open("/dev/full", "wb") as full:
            r = lister.run([p["twin.dll"]], stdout=full)
    full_ok = r.returncode == 3 and r.stderr == b"list-exports: write error: No space left on device\n"
    print("%s a full disk: exit 3 and the reason (got %d, %r)" % ("ok  " if full_ok else "FAIL", r.returncode,
                                                                    r.stderr))
    failures += not full_ok
    cases.append(None)
    if lister.wine_run and pe_headers.read(args.lister).machine == 0x14C:
        why = address_space_runs_out(lister, work, args.write_image)
        print("%s a 32-bit twin out of address space: --diff exit 4, not a false break%s" % (
            "FAIL" if why else "ok  ", "\n     " + why if why else ""))
        failures += bool(why)
        cases.append(None)
    if not lister.wine_run and not args.sanitized:
        why = memory_cap(lister, work, args.write_image)
        print("%s a memory cap: nothing called whole that is not%s" % ("FAIL" if why else "ok  ",
                                                                     "\n     " + why if why else ""))
        failures += bool(why)
        cases.append(None)
    if not lister.wine_run:
        # A reader that goes away: exit 3, as for any output error, not a signal.
        many = [p["twin.dll"]] * 3000
        r = subprocess.Popen([lister.program] + many, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        r.stdout.read(100)
        r.stdout.close()
        code = r.wait(timeout=60)
        print("%s a broken pipe ends the run with exit code 3 (got %d)" % ("ok  " if code == 3 else "FAIL", code))
        failures += code != 3
        cases.append(None)
    print("%d cases, %d failed" % (len(cases), failures))
    if failures:
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


if __name__ == "__main__":
    sys.exit(main())
