#!/usr/bin/env python3
"""The console lister as a script sees it: standard output byte for byte, the
exit code, and that errors of usage print nothing on standard output.

Runs the same table of cases against the Linux list-exports and, through the
emulator, against list-exports.exe; the expected texts are built here from the
fixtures, not taken from either program.

Usage: cases.py LISTER VERSION WORK --write-image WRITE_IMAGE [--wine-run RUNNER] [--cc MINGW_GCC]
"""
import argparse
import csv
import errno
import hashlib
import io
import json
import os
import shutil
import signal
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pe_headers  # noqa: E402
from pe_images import export_dll, export_table, pe32plus_functions, shared_forwarder_dll, shared_name_dll  # noqa: E402
import wine_start  # noqa: E402
from work_folder import fresh_folder  # noqa: E402

CRLF = b"\r\n"
NO_READ = b"Cannot open the file for reading"
NO_MAPPING = b"Cannot open the file for memory mapping"
NOT_PE = b"This file is not a valid PE"
NO_EXPORTS = b"No export information in this file"


CSV_HEAD = (b"path,result,message,module,ordinal,rva,name,demangled,kind,forwarder,forwarder_module,"
            b"forwarder_name,forwarder_ordinal,machine,magic,time_date_stamp,export_directory_rva,"
            b"export_directory_size,size,sha256,path_hex,module_hex,name_hex,forwarder_hex,names_sorted,view\r\n")
TSV_HEAD = (b"path\tresult\tordinal\trva\tname\tdemangled\tkind\tforwarder_module\tforwarder_name\t"
            b"forwarder_ordinal\tmodule\tmessage\tview\n")


def csv_field(raw):
    return b'"' + raw.replace(b'"', b'""') + b'"' if any(c in raw for c in b',"\r\n') else raw


def write_two_exports(write_image, path):
    """A PE32 DLL whose export directory has Base 5, two functions, and two
    names whose index array is in reverse order."""
    export_table(write_image, path, b"twin.dll", 5, [0x1111, 0x2222], [(b"Alpha", 1), (b"Beta", 0)])


def write_pe32plus(write_image, path):
    """A PE32+ (x86-64) DLL with one function, Alpha."""
    pe32plus_functions(write_image, path, b"plus.dll", [b"Alpha"])


DIRECTORY_KEYS = [b"time_date_stamp", b"major_version", b"minor_version", b"characteristics", b"base",
                  b"number_of_functions", b"number_of_names", b"address_of_functions", b"address_of_names",
                  b"address_of_name_ordinals"]


def json_record(path, result, message=None, machine=None, module=None, directory=None, exports=b"",
                stopped=None, entry=(None, None), size=None, sha256=False, names_sorted=None):
    """One JSON line as list-exports writes it; `entry` the export entry's
    RVA and size, `directory` the numbers of DIRECTORY_KEYS, `exports` the
    export objects' text; `size` the file's size, or None where it was not
    opened; `sha256` the digest's hex, None for null, or False when not
    asked for; `names_sorted` true by default when there is a directory,
    null without one."""
    def value(v):
        return b"null" if v is None else v if isinstance(v, bytes) else b"%d" % v
    out = b'{"schema_version":3,"path":' + json_string(path) + b',"size":' + value(size)
    if sha256 is not False:
        out += b',"sha256":' + (b'"' + sha256 + b'"' if sha256 else b"null")
    out += b',"machine":' + value(machine) + b',"magic":' + (b'"PE32"' if machine is not None else b"null")
    out += b',"export_directory_rva":' + value(entry[0]) + b',"export_directory_size":' + value(entry[1])
    out += b',"module":' + (json_string(module) if module is not None else b"null")
    for key, number in zip(DIRECTORY_KEYS, directory or [None] * len(DIRECTORY_KEYS)):
        out += b',"' + key + b'":' + value(number)
    if names_sorted is None:
        names_sorted = b"true" if directory else b"null"
    out += b',"exports":[' + exports + b'],"names_sorted":' + names_sorted + b',"result":"' + result + b'","message":'
    out += (b'"' + message + b'"' if message else b"null") + b',"stopped":'
    return out + (b'"' + stopped + b'"' if stopped else b"null") + b"}\n"


def export_entry(unix_path):
    """The export entry (RVA, size) of a fixture, read here from its headers."""
    with open(unix_path, "rb") as f:
        return pe_headers.Image(f.read()).directory(0)


def json_of_two_exports(path, entry, size, sha256=False):
    """The JSON line of write_two_exports's image: ordinal order, not name order."""
    return json_record(path, b"listed", machine=332, module=b"twin.dll", entry=entry, size=size, sha256=sha256,
                       directory=[0, 0, 0, 0, 5, 2, 2, 12328, 12336, 12344],
                       exports=b'{"ordinal":5,"rva":4369,"names":["Beta"],"kind":"code","forwarder":null},'
                               b'{"ordinal":6,"rva":8738,"names":["Alpha"],"kind":"code","forwarder":null}')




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
        # A Unix name's bytes that are not UTF-8 stay those bytes.
        return ("Z:" + unix_path.replace("/", "\\")).encode("utf-8", "surrogateescape")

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
        ("@LIST that cannot be read: usage error naming it", [b"@" + p["missing.dll"]], b"", 2,
         lambda err: None if err.startswith(b"list-exports: cannot read the list " + p["missing.dll"] + b" (") and
         err.endswith(b")\nTry 'list-exports --help'.\n") else "not named: %r" % err),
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
    inner = write("inner.lst", b_ + b"\n")  # "@" and the path of a list that names other.dll
    return [
        ("@LIST with NUL separators (find -print0) is read whole", [write("zero-separated.lst", a + b"\0" + b_ + b"\0")],
         both, 0),
        ("@LIST in UTF-16 LE with its byte order mark", [write("le.lst", b"\xff\xfe" + utf16.encode("utf-16-le"))],
         both, 0),
        ("@LIST in UTF-16 BE with its byte order mark", [write("be.lst", b"\xfe\xff" + utf16.encode("utf-16-be"))],
         both, 0),
        ("@LIST with a path too long between two good ones: that entry alone fails",
         [write("long.lst", a + b"\n" + long_entry + b"\n" + b_ + b"\n")],
         several([(a, twin), (long_entry, NO_READ), (b_, other)]), 1,
         b"list-exports: " + long_entry + b": " + NO_READ + b" (" +
         (b"the path is longer than 511 bytes" if lister.wine_run else os.strerror(errno.ENAMETOOLONG).encode()) +
         b")\n"),
        ("@- reads the list from standard input", [b"@-"], both, 0, b"", a + b"\n" + b_ + b"\n"),
        ("an @LIST that names no file is a usage error", [write("empty.lst", b"\r\n\n")], b"", 2,
         b"list-exports: no FILE given\nTry 'list-exports --help'.\n"),
        # Were the names read as lists or as standard input, other.dll would be listed.
        ("a name in @LIST that starts with @ is a file's name, not a further list",
         [write("outer.lst", a + b"\n" + inner + b"\n")], several([(a, twin), (inner, NO_READ)]), 1, None,
         b_ + b"\n"),
        ("- in @LIST is a file called -, not standard input", [write("dash.lst", b"-\n" + a + b"\n")],
         several([(b"-", NO_READ), (a, twin)]), 1, None, b_ + b"\n"),
        ("--output=FILE holds exactly the bytes", [b"--output=" + lister.path(os.path.join(work, "out.txt")), a],
         lambda out: None if out == b"" and open(os.path.join(work, "out.txt"), "rb").read() == twin
         else "FILE does not hold the listing", 0),
        # The form the docs show: PowerShell splits --output=a.txt at the dot.
        ("--output FILE, the value its own argument, holds exactly the bytes",
         [b"--output", lister.path(os.path.join(work, "apart.txt")), a],
         lambda out: None if out == b"" and open(os.path.join(work, "apart.txt"), "rb").read() == twin
         else "FILE does not hold the listing", 0),
    ]


def names_as_the_platform_has_them(lister, work, p, twin, other):
    """Linux names are bytes of any length the system takes; Windows keeps
    the programs' 511 bytes and UTF-8, and a line of a list that is not
    UTF-8 fails alone."""
    def write(name, data):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        return b"@" + lister.path(path)
    a, b_ = p["twin.dll"], p["other.dll"]
    latin1 = os.path.join(work, b"caf\xe9.dll".decode("utf-8", "surrogateescape"))
    shutil.copy(os.path.join(work, "twin.dll"), latin1)
    latin1_list = write("latin1.lst", a + b"\n" + lister.path(latin1) + b"\r\n" + b_ + b"\n")
    if lister.wine_run:
        bad = lister.path(latin1)
        def failed_alone(out):
            o = [json.loads(line) for line in out.splitlines()]
            if [r["result"] for r in o] != ["listed", "failed", "listed"] or o[1]["message"] != NO_READ.decode() \
                    or bytes.fromhex(o[1]["path_hex"]) != bad:
                return "records %r" % [(r["path"], r["result"], r["message"]) for r in o]
            return None
        return [
            ("@LIST, Windows: a line that is not UTF-8 fails alone, the rest listed", [latin1_list],
             several([(a, twin), (bad, NO_READ), (b_, other)]), 1,
             b"list-exports: " + bad + b": " + NO_READ + b" (the path is not UTF-8)\n"),
            ("@LIST, Windows: as JSON, that line's record failed with its bytes", [b"--format=json", latin1_list],
             failed_alone, 1),
            ("a path of 512 bytes, Windows: refused before anything opens it", [b"C:\\" + b"w" * 509], NO_READ, 1,
             b"list-exports: C:\\" + b"w" * 509 + b": " + NO_READ + b" (the path is longer than 511 bytes)\n"),
        ]
    # Folders nested to a path of some 700 bytes, each name under NAME_MAX.
    deep = os.path.join(work, *(["d" * 200] * 3), "twin.dll")
    os.makedirs(os.path.dirname(deep))
    shutil.copy(os.path.join(work, "twin.dll"), deep)
    long_path = os.fsencode(deep)
    latin1_path = os.fsencode(latin1)
    return [
        ("a path longer than 511 bytes, Linux: listed, its full bytes on the first line", [long_path],
         listing_of_two_exports(long_path), 0, b""),
        ("a long path among others, Linux: in its header too", [a, long_path],
         several([(a, twin), (long_path, listing_of_two_exports(long_path))]), 0),
        ("a long path in JSON, Linux: its path whole", [b"--format=json", long_path],
         lambda out: None if json.loads(out)["path"] == deep and json.loads(out)["result"] == "listed"
         else "record %r" % out[:200], 0),
        ("a name that is not UTF-8 on the command line, Linux: listed under its bytes", [latin1_path],
         listing_of_two_exports(latin1_path), 0, b""),
        ("@LIST, Linux: a line that is not UTF-8 names a file like any other", [latin1_list],
         several([(a, twin), (latin1_path, listing_of_two_exports(latin1_path)), (b_, other)]), 0, b""),
    ]


def output_onto_inputs(lister, work, p):
    """--output naming an input, by any spelling, is refused before anything
    is opened for writing: the input keeps its bytes."""
    folder = os.path.join(work, "outputs")
    os.makedirs(folder)
    original = os.path.join(work, "twin.dll")
    data = open(original, "rb").read()
    kept = os.path.join(folder, "kept.dll")
    linked = os.path.join(folder, "hard.dll")
    symbolic = os.path.join(folder, "symbolic.dll")
    list_file = os.path.join(folder, "list.txt")

    def reset():
        for f in (kept, linked, symbolic, list_file):
            if os.path.lexists(f):
                os.remove(f)
        with open(kept, "wb") as f:
            f.write(data)
        os.link(kept, linked)
        os.symlink(kept, symbolic)
        with open(list_file, "wb") as f:
            f.write(lister.path(kept) + b"\n")
    reset()

    def untouched(out):
        # Checked after the run; the fixture is made again for the next case.
        why = None
        if out != b"":
            why = "standard output %r" % out[:100]
        elif open(kept, "rb").read() != data:
            why = "the input was written: %d bytes" % os.path.getsize(kept)
        elif open(list_file, "rb").read() != lister.path(kept) + b"\n":
            why = "the list was written"
        reset()
        return why

    def refused(err):
        return None if err.startswith(b"list-exports: --output=") and b" is the input " in err else "said %r" % err
    q = lister.path(kept)
    if lister.wine_run:
        spellings = [("with forward slashes", q.replace(b"\\", b"/")),
                     ("through the folder's '.'", lister.path(os.path.join(folder, ".", "kept.dll"))),
                     ("in capitals", lister.path(os.path.join(folder, "KEPT.DLL")))]
    else:
        spellings = [("through ./ and ..", os.fsencode(os.path.join(folder, ".", "..", "outputs", "kept.dll")))]
    out = lambda path: b"--output=" + path  # noqa: E731
    cases = [
        ("--output=FILE, FILE the input: refused, exit 2, the input kept", [out(q), q], untouched, 2, refused),
        ("--output FILE (two words), FILE the input: refused", [b"--output", q, q], untouched, 2, refused),
        ("--output onto a hard link of the input: refused", [out(lister.path(linked)), q], untouched, 2, refused),
        ("--output onto a symbolic link to the input: refused", [out(lister.path(symbolic)), q], untouched, 2,
         refused),
        ("--output onto an input named in an @LIST: refused", [out(q), b"@" + lister.path(list_file)], untouched, 2,
         refused),
        ("--output onto the @LIST itself: refused", [out(lister.path(list_file)), b"@" + lister.path(list_file)],
         untouched, 2, refused),
        ("--output onto the input, JSON: refused", [b"--format=json", out(q), p["other.dll"], q], untouched, 2,
         refused),
        ("--output onto --diff's OLD: refused", [b"--diff", out(q), q, p["other.dll"]], untouched, 2, refused),
        ("--output onto --diff's NEW: refused", [b"--diff", out(q), p["other.dll"], q], untouched, 2, refused),
    ]
    for how, spelled in spellings:
        cases.append(("--output onto the input spelled %s: refused" % how, [out(spelled), q], untouched, 2, refused))
    fresh = os.path.join(folder, "fresh.txt")
    existing = os.path.join(folder, "existing.txt")
    with open(existing, "wb") as f:
        f.write(b"older and longer than the listing\n" * 200)

    def written(path):
        def check(out):
            return None if out == b"" and open(path, "rb").read() == listing_of_two_exports(q) else "not written"
        return check
    cases += [
        ("--output to a new file beside the inputs: written", [out(lister.path(fresh)), q], written(fresh), 0, b""),
        ("--output to an existing file that is no input: emptied and written",
         [out(lister.path(existing)), q], written(existing), 0, b""),
    ]
    return cases


def file_identity(lister, work, p):
    """Each record's size, and with --sha256 its SHA-256: hashlib's digest of
    the fixture's bytes."""
    def facts(name):
        path = os.path.join(work, name)
        data = open(path, "rb").read()
        return len(data), hashlib.sha256(data).hexdigest().encode()
    twin_size, twin_sha = facts("twin.dll")
    text_size, text_sha = facts("text.dll")
    empty_sha = hashlib.sha256(b"").hexdigest().encode()
    twin_entry = export_entry(os.path.join(work, "twin.dll"))
    crlf_csv = lambda path, size, sha: (path + b",failed," + NOT_PE + b"," * 16 + b"%d,%s,,,,,,\r\n" % (size, sha))  # noqa: E731
    return [
        ("--sha256, JSON: size, then the digest, before machine",
         [b"--format=json", b"--sha256", p["twin.dll"]], json_of_two_exports(p["twin.dll"], twin_entry, twin_size, twin_sha), 0),
        ("--sha256, JSON: a file that is no PE has both", [b"--format=json", b"--sha256", p["text.dll"]],
         json_record(p["text.dll"], b"failed", NOT_PE, size=text_size, sha256=text_sha), 1),
        ("--sha256, JSON: an empty file is 0 bytes with the digest of nothing",
         [b"--format=json", b"--sha256", p["empty.dll"]],
         json_record(p["empty.dll"], b"failed", NO_MAPPING, size=0, sha256=empty_sha), 1),
        ("--sha256, JSON: a file not opened has null for both",
         [b"--format=json", b"--sha256", p["missing.dll"], p["folder"]],
         json_record(p["missing.dll"], b"failed", NO_READ, sha256=None) +
         json_record(p["folder"], b"failed", NO_READ, sha256=None), 1),
        ("--sha256, CSV: the last two columns of every row", [b"--format=csv", b"--sha256", p["twin.dll"]],
         CSV_HEAD + b"".join(p["twin.dll"] + b",listed,,twin.dll,%s,,code,,,,,332,PE32,0,%d,%d,%d,%s,,,,,true,\r\n" % (
             (row,) + twin_entry + (twin_size, twin_sha)) for row in (b"5,4369,Beta", b"6,8738,Alpha")), 0),
        ("--sha256, CSV: a failed file's one row has them too", [b"--format=csv", b"--sha256", p["text.dll"]],
         CSV_HEAD + crlf_csv(p["text.dll"], text_size, text_sha), 1),
        ("without --sha256, CSV: the sha256 column empty", [b"--format=csv", p["text.dll"]],
         CSV_HEAD + crlf_csv(p["text.dll"], text_size, b""), 1),
        ("--sha256 with the text listing: usage error", [b"--sha256", p["twin.dll"]], b"", 2),
        ("--sha256 with --format=def: usage error", [b"--format=def", b"--sha256", p["twin.dll"]], b"", 2),
        ("--sha256 with --diff: usage error", [b"--diff", b"--sha256", p["twin.dll"], p["other.dll"]], b"", 2),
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
        ("--diff of the shared-name table with itself: nothing", [b"--diff", q, q], diff_text(), 0),
        ("a name array cut by the file's end: JSON partial, exit 1", [b"--format=json", lister.path(cut)],
         partial("names-cut"), 1,
         lambda err: None if lister.path(cut) in err and b"NumberOfNames" in err else "not named: %r" % err),
        ("a name array cut by the file's end: --diff exit 4", [b"--diff", lister.path(cut), lister.path(cut)],
         b"", 4),
    ]


def shared_names_past_the_budgets(lister, work, write_image):
    """Name rows sharing one long name past the text's budget, and past the
    table's: the structured formats hold at least the rows the text shows."""
    cases = []
    for rows, length in [(2000, 12000), (300, 2 << 20)]:
        name = b"L" * length
        path = os.path.join(work, "shared-%d-%d.dll" % (rows, length))
        shared_name_dll(write_image, path, name, rows)
        q = lister.path(path)
        text = lister.run([q])
        shown = text.stdout.count(b"\t" + name + b"\r\n")

        def json_names(out, shown=shown, name=name, rows=rows):
            held = out.count(b'"' + name + b'"')
            tail = out[-200:]
            if not (0 < shown <= held < rows) or b'"result":"partial"' not in tail or b'"stopped":"strings"' not in tail:
                return "%d names in JSON, %d rows in the text: %r" % (held, shown, tail)
            return None

        def csv_rows(out, shown=shown, name=name, rows=rows):
            held = out.count(b"," + name + b",")
            # Every row says the result the first walk found.
            if not (0 < shown <= held < rows) or out.split(b"\r\n")[1].split(b",")[1:2] != [b"partial"]:
                return "%d CSV rows, %d rows in the text" % (held, shown)
            return None
        what = "%d rows of one %d-byte name" % (rows, length)
        cases += [
            ("%s: the text stops at its budget (%d rows)" % (what, shown), [q],
             lambda out, shown=shown, rows=rows: None if 0 < shown < rows else "%d rows" % shown, 0),
            ("%s: JSON holds at least the text's rows, partial" % what, [b"--format=json", q], json_names, 1),
            ("%s: CSV too" % what, [b"--format=csv", q], csv_rows, 1),
        ]
    return cases


def rows_of_one_walk(lister, work, write_image):
    """CSV and TSV write their rows in the one walk of a file, saying the
    result the walk gives before its first export: rows of a table whose
    names are cut say partial from the first; rows the walk's end proves
    wrong (forwarders past the budget) are written again while the record is
    held (into a file), and where they went out already (a pipe past its
    first pieces) the last row says how the walk ended."""
    forged = os.path.join(work, "forwarders.dll")
    shared_forwarder_dll(write_image, forged, 16384, 1000)
    cut = os.path.join(work, "names-cut.dll")
    subprocess.run([write_image, "3000", cut], check=True)
    with open(cut, "r+b") as f:
        data = f.read()
        at = data.index(struct.pack("<II", 3000, 3000))  # NumberOfFunctions, NumberOfNames
        f.seek(at + 4)
        f.write(struct.pack("<I", 3000 + 100000))
    budget = b"The names and forwarders pass 128 times the file's size"

    def rows(out, tsv):
        if tsv:
            lines = out.split(b"\n")
            return [l.split(b"\t") for l in lines[1:-1]] if lines[-1] == b"" else None
        text = out.decode("utf-8", "surrogateescape")
        return [[f.encode("utf-8", "surrogateescape") for f in r] for r in csv.reader(io.StringIO(text, newline=""))][1:]

    def all_partial(tsv, at_least, message):
        def check(out):
            got = rows(out, tsv)
            if got is None or len(got) < at_least:
                return "%s rows, %d at least expected" % (None if got is None else len(got), at_least)
            results = set(r[1] for r in got)
            messages = set(r[11 if tsv else 2] for r in got)
            if results != {b"partial"} or len(messages) != 1 or message not in messages.pop():
                return "results %r, messages %r" % (sorted(results), sorted(m[:80] for m in messages))
            return None
        return check

    def in_file(name, check):
        def read(out):
            if out:
                return "standard output not empty: %r" % out[:100]
            with open(os.path.join(work, name), "rb") as f:
                return check(f.read())
        return read

    def listed_then_partial(out):
        got = rows(out, False)
        if not got or len(got) < 3:
            return "%s rows" % (None if got is None else len(got))
        last = got[-1]
        if set(r[1] for r in got[:-1]) != {b"listed"} or last[1] != b"partial" or any(last[4:13]):
            return "rows %r ... %r" % (got[0][:3], last[:13])
        return None

    q, c = lister.path(forged), lister.path(cut)
    cases = [
        ("names cut after 3000: every CSV row says partial, from the first", [b"--format=csv", c],
         all_partial(False, 3000, b"NumberOfNames"), 1),
        ("names cut after 3000: every TSV line too", [b"--format=tsv", c], all_partial(True, 3000, b"NumberOfNames"), 1),
        ("forwarders past the budget, CSV into a file: every row written again as partial",
         [b"--format=csv", b"--output=" + lister.path(os.path.join(work, "forwarders.csv")), q],
         in_file("forwarders.csv", all_partial(False, 100, budget)), 1),
        ("forwarders past the budget, TSV into a file: every line too",
         [b"--format=tsv", b"--output=" + lister.path(os.path.join(work, "forwarders.tsv")), q],
         in_file("forwarders.tsv", all_partial(True, 100, budget)), 1),
    ]
    if not lister.wine_run:  # under Wine the runner takes the output through a file
        cases.append(("forwarders past the budget, CSV into a pipe: the rows out already stay, the last says partial",
                      [b"--format=csv", q], listed_then_partial, 1))
    return cases


def structured(lister, work, p, write_image):
    twin_entry = export_entry(os.path.join(work, "twin.dll"))
    size = lambda name: os.path.getsize(os.path.join(work, name))  # noqa: E731
    twin_json = json_of_two_exports(p["twin.dll"], twin_entry, size("twin.dll"))
    missing = json_record(p["missing.dll"], b"failed", NO_READ)
    no_exports = json_record(p["none.dll"], b"no-exports", machine=332, entry=(0, 0), size=size("none.dll"))
    entry_csv = b"%d,%d" % twin_entry
    twin_csv = (csv_field(p["twin.dll"]) + b",listed,,twin.dll,5,4369,Beta,,code,,,,,332,PE32,0," + entry_csv +
                b",%d,,,,,,true,\r\n" % size("twin.dll") +
                csv_field(p["twin.dll"]) + b",listed,,twin.dll,6,8738,Alpha,,code,,,,,332,PE32,0," + entry_csv +
                b",%d,,,,,,true,\r\n" % size("twin.dll"))
    # A stray byte, a whole UTF-8 character, a cut sequence, a control byte.
    odd = os.path.join(work, "odd.dll")
    export_table(write_image, odd, b"lib.dll", 1, [0x1111, 0x2222],
                 [(b"Caf\xe9", 0), (b"Caf\xc3\xa9\xe2\x82", 1), (b"a\x01\"b", 1)])
    fffd = "\ufffd".encode()
    odd_json = json_record(
        lister.path(odd), b"listed", machine=332, module=b"lib.dll", entry=export_entry(odd), size=os.path.getsize(odd),
        directory=[0, 0, 0, 0, 1, 2, 3, 12328, 12336, 12348],
        exports=b'{"ordinal":1,"rva":4369,"names":["Caf' + fffd + b'"],"names_hex":["436166e9"],'
                b'"kind":"code","forwarder":null},{"ordinal":2,"rva":8738,"names":["Caf\xc3\xa9' + fffd + fffd +
                b'","a\\u0001\\"b"],"names_hex":["436166c3a9e282",null],"kind":"code","forwarder":null}',
        names_sorted=b"false")  # 0xE9 sorts after 0xC3, as strcmp orders bytes
    return [
        ("--format=json: bytes that are not UTF-8 as U+FFFD with their bytes beside, aliases in name-array order",
         [b"--format=json", lister.path(odd)], odd_json, 0),
        ("--format=json: one line per file, in ordinal order", [b"--format=json", p["twin.dll"]], twin_json, 0),
        ("--format json, failures are objects too; no export table is read, not failed",
         [b"--format", b"json", p["twin.dll"], p["none.dll"]], twin_json + no_exports, 0),
        ("--format=json with a file that failed: exit 1", [p["missing.dll"], b"--format=json"], missing, 1),
        ("--format=csv: the header row, a row per name", [b"--format=csv", p["twin.dll"]], CSV_HEAD + twin_csv, 0),
        ("--format=text is the listing", [b"--format=text", p["twin.dll"]], listing_of_two_exports(p["twin.dll"]), 0),
    ]


def damaged_directories(lister, work, write_image):
    """Only an export entry of RVA 0 is a file without exports; a directory
    the headers name and the file does not hold is a failure that says why.
    The pane's text says "No export information" of both, as it always did."""
    twin = os.path.join(work, "twin.dll")
    with open(twin, "rb") as f:
        data = f.read()
    image = pe_headers.Image(data)
    rva, size = image.directory(0)
    entry_at = image.directories_offset
    at = image.offset(rva)

    def variant(name, data):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def with_entry(new_rva, new_size):
        return data[:entry_at] + struct.pack("<II", new_rva, new_size) + data[entry_at + 8:]
    none = os.path.join(work, "none.dll")
    cut_headers = os.path.join(work, "noexports.dll")
    # (name, path, export entry as the headers give it, the reason, or None for no exports)
    files = [
        ("an entry of RVA 0 and size 0", none, (0, 0), None),
        ("an entry of RVA 0 with a size", variant("zero-rva.dll", with_entry(0, size)), (0, size), None),
        ("the file ends before the entry", cut_headers, (None, None),
         b"The file ends before the export directory entry of the headers"),
        ("a directory in no section", variant("no-section.dll", with_entry(0x7FFF0000, size)),
         (0x7FFF0000, size), b"No section holds the export directory"),
        ("a directory past the file's end (a DLL cut short)", variant("past-end.dll", data[:at]), (rva, size),
         b"The export directory lies past the end of the file"),
        ("a directory cut by the file's end", variant("directory-cut.dll", data[:at + 0x10]), (rva, size),
         b"The export directory is cut by the end of the file"),
    ]
    cases = []
    for what, path, entry, reason in files:
        q = lister.path(path)
        machine = 332 if entry[0] is not None else None
        said = b"list-exports: " + q + b": "
        text_err = said + NO_EXPORTS + (b" (" + reason[:1].lower() + reason[1:] + b")" if reason else b"") + b"\n"
        if reason is None:
            record = json_record(q, b"no-exports", machine=machine, entry=entry, size=os.path.getsize(path))
            row = csv_field(q) + b",no-exports" + b"," * 12 + b"332,PE32,,%d,%d,%d,,,,,,,\r\n" % (
                entry + (os.path.getsize(path),))
            code, err = 0, b""
        else:
            record = json_record(q, b"failed", reason, machine=machine, entry=entry, size=os.path.getsize(path))
            values = b"332,PE32,,%d,%d" % entry if machine else b",,,,"
            row = csv_field(q) + b",failed," + reason + b"," * 11 + values + b",%d,,,,,,,\r\n" % os.path.getsize(path)
            code, err = 1, said + reason + b"\n"
        cases += [
            ("text, %s: the pane's message, and why on standard error" % what, [q], NO_EXPORTS, 1, text_err),
            ("JSON, %s" % what, [b"--format=json", q], record, code, err),
            ("CSV, %s" % what, [b"--format=csv", q], CSV_HEAD + row, code, err),
        ]
    cases.append(("--format=def of a DLL cut short gives nothing, exit 1",
                  [b"--format=def", lister.path(os.path.join(work, "past-end.dll"))], b"", 1,
                  b"list-exports: " + lister.path(os.path.join(work, "past-end.dll")) + b": " +
                  b"The export directory lies past the end of the file\n"))
    cases.append(("--diff of a DLL cut short: exit 4", [b"--diff", lister.path(twin),
                                                         lister.path(os.path.join(work, "past-end.dll"))], b"", 4))
    return cases


# The kinds of export and forwarder targets a CSV, TSV and JSON row tells
# apart: (function-array entry, names, kind, forwarder module, name, ordinal).
KINDS = [
    (0x1111, [b"Code"], b"code", None, None, None),
    (b"NTDLL.RtlAllocateHeap", [b"Alloc"], b"forwarder", b"NTDLL", b"RtlAllocateHeap", None),
    (b"other.#5", [], b"forwarder", b"other", None, 5),
    (b"api-ms-win-core-x-l1-1-0.Func", [b"Api"], b"forwarder", b"api-ms-win-core-x-l1-1-0", b"Func", None),
    (b"nodot", [b"Nodot"], b"forwarder", None, None, None),
    (0x2000, [b"Data"], b"data", None, None, None),  # in the writable data section
    (0x1222, [], b"code", None, None, None),
    (b"caf\xe9.N\xe9", [b"Caf\xe9"], b"forwarder", b"caf\xe9", b"N\xe9", None),
    (0x1333, [b"a\tb\r\nc", b'x,"y'], b"code", None, None, None),
    (b"m.#1x", [], b"forwarder", b"m", None, 1),  # C's atoi: the digits up to the first other byte
    (b"m.#-3", [], b"forwarder", b"m", None, -3),
]


def formats(lister, work, p, write_image):
    """CSV, TSV and JSON say each export's kind and its forwarder's parts;
    CSV is valid UTF-8 with the bytes beside; --no-header; --quiet."""
    path = os.path.join(work, "kinds.dll")
    export_table(write_image, path, b"kinds.dll", 1, [f for f, *_ in KINDS],
                 [(n, k) for k, (_, names, *_) in enumerate(KINDS) for n in names], more=["marked-sections"])
    with open(path, "rb") as f:
        image = pe_headers.Image(f.read())
    functions = image.export_directory()[1]["address_of_functions"]
    rvas = [image.u32(image.offset(functions) + 4 * k) for k in range(len(KINDS))]
    entry = image.directory(0)
    q = lister.path(path)
    fffd = "\ufffd".encode()

    def text(raw):
        return raw.replace(b"\xe9", fffd)

    def hexed(raw):
        return raw.hex().encode() if raw is not None and b"\xe9" in raw else b""
    csv_rows, tsv_rows, objects = [], [], []
    # The name array as written, in strcmp's order or not (bytes compare as it does).
    array = [n for _, names, *_ in KINDS for n in names]
    sorted_word = b"true" if all(a <= b for a, b in zip(array, array[1:])) else b"false"
    for k, (target, names, kind, module, name, ordinal) in enumerate(KINDS):
        forwarder = target if isinstance(target, bytes) else None
        number = b"" if ordinal is None else b"%d" % ordinal
        for n in names or [b""]:
            csv_rows.append(b",".join([csv_field(q), b"listed", b"", b"kinds.dll", b"%d" % (k + 1), b"%d" % rvas[k],
                                       csv_field(text(n)), b"", kind, text(forwarder or b""), text(module or b""),
                                       text(name or b""), number, b"332", b"PE32", b"0", b"%d" % entry[0],
                                       b"%d" % entry[1], b"%d" % os.path.getsize(path), b"", b"", b"", hexed(n),
                                       hexed(forwarder), sorted_word, b""]) + CRLF)
            tsv_rows.append(b"\t".join([q, b"listed", b"%d" % (k + 1), b"%d" % rvas[k],
                                        text(n).replace(b"\t", b"?").replace(b"\r", b"?").replace(b"\n", b"?"), b"",
                                        kind, text(module or b""), text(name or b""), number, b"kinds.dll", b"", b""]) +
                            b"\n")
        o = {"ordinal": k + 1, "rva": rvas[k], "names": [text(n).decode() for n in names]}
        if any(b"\xe9" in n for n in names):
            o["names_hex"] = [hexed(n).decode() or None for n in names]
        o["kind"] = kind.decode()
        o["forwarder"] = None if forwarder is None else text(forwarder).decode()
        if forwarder is not None:
            if b"\xe9" in forwarder:
                o["forwarder_hex"] = hexed(forwarder).decode()
            o["forwarder_module"] = None if module is None else text(module).decode()
            if module is not None and b"\xe9" in module:
                o["forwarder_module_hex"] = hexed(module).decode()
            if ordinal is not None:
                o["forwarder_ordinal"] = ordinal
            else:
                o["forwarder_name"] = None if name is None else text(name).decode()
                if name is not None and b"\xe9" in name:
                    o["forwarder_name_hex"] = hexed(name).decode()
        objects.append(o)
    csv_out, tsv_out = b"".join(csv_rows), b"".join(tsv_rows)

    def json_exports(out):
        try:
            got = json.loads(out, object_pairs_hook=list)
            got = next(v for k, v in got if k == "exports")
        except (ValueError, StopIteration) as e:
            return "not a record: %s" % e
        want = [list(o.items()) for o in objects]
        if got != want:
            differ = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            return "export %d, keys in order:\n  got      %r\n  expected %r" % (
                differ, got[differ] if differ < len(got) else None, want[differ] if differ < len(want) else None)
        return None

    def strict_csv(out):
        try:
            out.decode("utf-8")
        except UnicodeDecodeError as e:
            return "not UTF-8: %s" % e
        return None if out == CSV_HEAD + csv_out else "rows\n  got      %r\n  expected %r" % (out, CSV_HEAD + csv_out)

    failing = [p["twin.dll"], p["missing.dll"], p["text.dll"], p["noexports.dll"], p["folder"]]
    failing_text = several([(p["twin.dll"], listing_of_two_exports(p["twin.dll"])), (p["missing.dll"], NO_READ),
                            (p["text.dll"], NOT_PE), (p["noexports.dll"], NO_EXPORTS), (p["folder"], NO_READ)])
    failed_tsv = lambda path, message: b"%s\tfailed\t\t\t\t\t\t\t\t\t\t%s\t\n" % (path, message)  # noqa: E731
    return [
        ("CSV: kinds, forwarders split at the last dot, #N an ordinal, UTF-8 with the bytes in _hex",
         [b"--format=csv", q], strict_csv, 0),
        ("CSV --no-header: the rows alone", [b"--no-header", b"--format=csv", q], csv_out, 0),
        ("TSV: LF lines, a tab, CR or LF in a field as ?, the parts of each forwarder", [b"--format=tsv", q],
         TSV_HEAD + tsv_out, 0),
        ("TSV --no-header, and a file that fails: one row with its message",
         [b"--format=tsv", b"--no-header", q, p["missing.dll"]], tsv_out + failed_tsv(p["missing.dll"], NO_READ), 1),
        ("TSV of a file without exports: one row, no-exports", [b"--format", b"tsv", p["none.dll"]],
         TSV_HEAD + b"%s\tno-exports\t\t\t\t\t\t\t\t\t\t\t\n" % p["none.dll"], 0),
        ("JSON: kind and the forwarder's parts, with their _hex, in their order", [b"--format=json", q],
         json_exports, 0),
        ("--no-header with the text is a usage error", [b"--no-header", q], b"", 2),
        ("--no-header with JSON is a usage error", [b"--format=json", b"--no-header", q], b"", 2),
        ("--no-header with --diff is a usage error", [b"--diff", b"--no-header", q, q], b"", 2),
        ("--quiet, a failing batch: the same output and exit code, nothing on standard error",
         [b"--quiet"] + failing, failing_text, 1, b""),
        ("--quiet, JSON: the same", [b"--format=json", b"--quiet", p["missing.dll"]],
         json_record(p["missing.dll"], b"failed", NO_READ), 1, b""),
        ("--quiet, CSV: the same", [b"--format=csv", b"--quiet", b"--no-header", p["text.dll"]],
         csv_field(p["text.dll"]) + b",failed," + NOT_PE + b"," * 16 +
         b"%d,,,,,,,\r\n" % os.path.getsize(os.path.join(work, "text.dll")), 1, b""),
        ("--quiet, a .def that needed comments: exit 1, no line", [b"--format=def", b"--quiet",
                                                                   lister.path(os.path.join(work, "odd.dll"))],
         lambda out: None if out.count(b"; cannot hold") == 3 else "not the .def: %r" % out, 1, b""),
        ("--quiet, --diff of a file that cannot be read: exit 4, no line",
         [b"--diff", b"--quiet", q, p["missing.dll"]], b"", 4, b""),
        ("--quiet still says what a usage error is", [b"--quiet", b"--bogus"], b"", 2,
         lambda err: None if b"--bogus" in err else "not named: %r" % err),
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
    def diff_json(new, counts, **fields):
        return diff_object(q["v1.dll"], q[new], counts, **fields)
    old = q["v1.dll"]
    return [
        ("--diff, identical tables (other RVAs): nothing, exit 0", [b"--diff", old, q["same.dll"]], diff_text(), 0),
        ("--diff, additions only: compatible, exit 0", [b"--diff", old, q["added.dll"]],
         diff_text(b"added Delta @5", b"added ordinal-only @6"), 0),
        ("--diff, a name and an ordinal-only export removed: exit 1", [b"--diff", old, q["removed.dll"]],
         diff_text(b"! removed Beta @2", b"! removed ordinal-only @4"), 1),
        ("--diff, names renumbered: exit 1", [b"--diff", old, q["renumbered.dll"]],
         diff_text(b"! renumbered Alpha @1 -> @2", b"! renumbered Beta @2 -> @1"), 1),
        ("--diff, a file that cannot be listed: exit 4, nothing on standard output",
         [b"--diff", old, missing], b"", 4),
        ("--diff needs two files", [b"--diff", old], b"", 2),
        ("--diff --format=json, identical", [b"--format=json", b"--diff", old, q["same.dll"]],
         diff_json("same.dll", (0, 0)), 0),
        ("--diff --format=json, removed", [b"--diff", b"--format=json", old, q["removed.dll"]],
         diff_json("removed.dll", (2, 2), removed=b'{"name":"Beta","ordinal":2}', removed_ordinal_only=b"4"), 1),
        ("--diff --format=json, renumbered and added", [b"--diff", b"--format=json", old, q["added.dll"]],
         diff_json("added.dll", (2, 0), added=b'{"name":"Delta","ordinal":5}', added_ordinal_only=b"6"), 0),
        ("--diff --ignore-ordinals: names on other ordinals are no change", [b"--diff", b"--ignore-ordinals", old,
                                                                              q["renumbered.dll"]], diff_text(), 0),
        ("--diff --ignore-ordinals --format=json says so", [b"--diff", b"--ignore-ordinals", b"--format=json", old,
                                                            q["renumbered.dll"]],
         diff_json("renumbered.dll", (0, 0), ignore_ordinals=True), 0),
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
        ("--format=def: no export table", [b"--format=def", p["none.dll"]], b"; machine 0x14C (i386)\n; no export table\n", 0),
        ("--format=def: headers that end before the export entry give nothing", [b"--format=def", p["noexports.dll"]],
         b"", 1),
        ("--format=def: a file that fails gives nothing", [b"--format=def", p["text.dll"]], b"", 1,
         b"list-exports: " + p["text.dll"] + b": " + NOT_PE + b"\n"),
        ("--format=def takes one FILE", [b"--format=def", p["twin.dll"], p["other.dll"]], b"", 2),
        # The functions' RVAs lie in no section: nothing to read, and said so on each line.
        ("--format=def --decorate: a function without code to read keeps its name and a comment",
         [b"--format=def", b"--decorate", p["twin.dll"]],
         b"; machine 0x14C (i386)\nLIBRARY twin.dll\nEXPORTS\n; cannot decide: no code to read\n  Beta @5\n"
         b"; cannot decide: no code to read\n  Alpha @6\n", 0,
         b"list-exports: " + p["twin.dll"] + b": 2 of 2 functions left undecorated, each with a comment saying why\n"),
        ("--format=def --decorate: an image of another machine keeps its names, and says so",
         [b"--format=def", b"--decorate", p["plus.dll"]],
         b"; machine 0x8664 (x86-64)\nLIBRARY plus.dll\nEXPORTS\n  Alpha @1\n", 0,
         b"list-exports: " + p["plus.dll"] + b": not an i386 image: --decorate leaves the names as they are\n"),
        ("--decorate is an option of --format=def", [b"--decorate", p["twin.dll"]], b"", 2),
        ("--decorate does not go with --diff", [b"--diff", b"--format=def", b"--decorate", p["twin.dll"],
                                                p["other.dll"]], b"", 2),
        ("--search is an option of --resolve, --consumer or --decorate",
         [b"--format=def", b"--search=.", p["twin.dll"]], b"", 2),
        ("--search needs a DIR", [b"--format=def", b"--decorate", b"--search=", p["twin.dll"]], b"", 2),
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
        exports.append(e + b',"kind":"code","forwarder":null}')
    # "?x@@3HA" before "??0Init...": out of the loader's order.
    # The name as it is (U+FFFD for its stray byte, its bytes in name_hex), the text beside it.
    csv = b"".join(b"%s,listed,,d.dll,%d,%d,%s,%s,code,,,,,332,PE32,0,%d,%d,%d,,,,%s,,false,\r\n" % (
        (csv_field(q), k + 1, 0x1111 * (k + 1), n.replace(b"\xe9", fffd), (t or b"").replace(b"\xe9", fffd)) +
        export_entry(path) + (os.path.getsize(path), n.hex().encode() if b"\xe9" in n else b""))
        for k, (n, t) in enumerate(zip(names, texts)))
    tsv = b"".join(b"%s\tlisted\t%d\t%d\t%s\t%s\tcode\t\t\t\td.dll\t\t\n" % (
        q, k + 1, 0x1111 * (k + 1), n.replace(b"\xe9", fffd), (t or b"").replace(b"\xe9", fffd))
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
        ("--demangle, CSV: the name as it is, the text in the demangled column", [b"--demangle", b"--format=csv", q],
         CSV_HEAD + csv, 0),
        ("--demangle, TSV: the same", [b"--demangle", b"--format=tsv", b"--no-header", q], tsv, 0),
        ("--demangle, --diff: the names demangled", [b"--diff", b"--demangle", q, f],
         diff_text(b"! removed int x @1", b"! removed std::ios_base::Init::Init() @2"), 1),
        ("--demangle, --diff JSON: demangled beside each name", [b"--diff", b"--demangle", b"--format=json", f, q],
         diff_object(f, q, (2, 0), added=b'{"name":"?x@@3HA","demangled":"int x","ordinal":1},'
                                            b'{"name":"_ZNSt8ios_base4InitC1Ev","demangled":'
                                            b'"std::ios_base::Init::Init()","ordinal":2}'), 0),
        ("--format=def keeps names raw: --demangle is a usage error", [b"--format=def", b"--demangle", q], b"", 2),
    ]


DIFF_LISTS = [b"removed", b"added", b"renumbered", b"retargeted", b"removed_ordinal_only", b"added_ordinal_only",
              b"retargeted_ordinal_only", b"kind_changed", b"kind_changed_ordinal_only"]


def diff_object(old, new, counts, ignore_ordinals=False, machine=b"null", module=b"null", **lists):
    """The JSON object of --diff: `counts` (changes, of them breaking), `lists`
    the text inside each list of DIFF_LISTS."""
    out = (b'{"old":' + json_string(old) + b',"new":' + json_string(new) + b',"ignore_ordinals":' +
           (b"true" if ignore_ordinals else b"false") + b',"breaks":' + (b"true" if counts[1] else b"false") +
           b',"machine":' + machine + b',"module":' + module)
    for key in DIFF_LISTS:
        out += b',"' + key + b'":[' + lists.get(key.decode(), b"") + b']'
    return out + b',"changes":%d,"breaking":%d}\n' % counts


def diff_text(*lines):
    """The text of --diff: its change lines as given, those that break marked
    '! ' here by hand, and the last line that counts them."""
    changes, breaking = len(lines), sum(1 for line in lines if line.startswith(b"! "))
    def plural(n, one, many):
        return b"%d %s" % (n, one if n == 1 else many)
    return b"".join(line + b"\n" for line in lines) + b"%s: %s programs linked to OLD, %s\n" % (
        plural(changes, b"change", b"changes"), plural(breaking, b"breaks", b"break"),
        plural(changes - breaking, b"does not", b"do not"))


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
V1_TO_V2 = diff_text(b"! removed Beta @2", b"! removed ordinal-only @4", b"! renumbered Gamma @3 -> @2",
                     b"added Delta @5", b"added ordinal-only @6")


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

    def link(name, exports, compiler=cc, library=b"lib.dll", code=source):
        definition = os.path.join(folder, name + ".def")
        with open(definition, "wb") as f:
            f.write(b"LIBRARY " + library + b"\nEXPORTS\n" + exports)
        dll = os.path.join(folder, name + ".dll")
        subprocess.run([compiler, "-shared", "-O2", "-o", dll, code, definition], check=True)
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
    retargeted = diff_text(b"! retargeted Tick kernel32.GetTickCount -> kernel32.GetTickCount64",
                           b"! retargeted ordinal-only @8 kernel32.Sleep -> kernel32.SleepEx")
    retargeted_json = diff_object(
        q["v1"], q["retargeted"], (2, 2),
        retargeted=b'{"name":"Tick","ordinal":7,"old_forwarder":"kernel32.GetTickCount",'
                   b'"new_forwarder":"kernel32.GetTickCount64"}',
        retargeted_ordinal_only=b'{"ordinal":8,"old_forwarder":"kernel32.Sleep","new_forwarder":"kernel32.SleepEx"}')
    cases = [
        ("linked: the same .def in another order", [b"--diff", q["v1"], q["v1-again"]], diff_text(), 0),
        ("linked: a name and an ordinal-only export added", [b"--diff", q["v1"], q["v1-plus"]],
         diff_text(b"added Delta @5", b"added ordinal-only @6"), 0),
        ("linked: removed, renumbered, added", [b"--diff", q["v1"], q["v2"]], V1_TO_V2, 1),
        ("linked: the other way round", [b"--diff", q["v2"], q["v1"]],
         diff_text(b"! removed Delta @5", b"! removed ordinal-only @6", b"! renumbered Gamma @2 -> @3",
                   b"added Beta @2", b"added ordinal-only @4"), 1),
        ("linked: an unreadable NEW", [b"--diff", q["v1"], lister.path(folder)], b"", 4),
        ("linked: a name added renumbers others: a break by ordinal", [b"--diff", q["v1"], q["bravo"]],
         diff_text(b"! renumbered Beta @2 -> @3", b"! renumbered Gamma @3 -> @5", b"added Bravo @2"), 1),
        ("linked: ... and none with --ignore-ordinals", [b"--diff", b"--ignore-ordinals", q["v1"], q["bravo"]],
         diff_text(b"added Bravo @2"), 0),
        ("linked: --ignore-ordinals still compares ordinal-only exports by ordinal",
         [b"--ignore-ordinals", b"--diff", q["v1"], q["hidden-moved"]],
         diff_text(b"! removed ordinal-only @4", b"added ordinal-only @9"), 1),
        ("linked: forwarders retargeted, by name and by ordinal: a break", [b"--diff", q["v1"], q["retargeted"]],
         retargeted, 1),
        ("linked: a forwarder become the module's own code", [b"--diff", q["v1"], q["own-tick"]],
         diff_text(b"! retargeted Tick kernel32.GetTickCount -> (not forwarded)"), 1),
        ("linked: retargeted, as JSON", [b"--diff", b"--format=json", q["v1"], q["retargeted"]], retargeted_json, 1),
        ("linked: another module name is reported, and breaks nothing", [b"--diff", q["v1"], q["module"]],
         diff_text(b"module lib.dll -> lib2.dll"), 0),
        ("linked: another module name, as JSON", [b"--diff", b"--format=json", q["v1"], q["module"]],
         diff_object(q["v1"], q["module"], (1, 0), module=b'{"old":"lib.dll","new":"lib2.dll"}'), 0),
        ("baseline: the JSON record of OLD", [b"--diff", json_v1, q["v2"]], V1_TO_V2, 1),
        ("baseline: the JSON record against its own DLL", [b"--diff", json_v1, q["v1"]], diff_text(), 0),
        ("baseline: the .def list-exports wrote of OLD", [b"--diff", def_v1, q["v2"]], V1_TO_V2, 1),
        ("baseline: NEW as a .def and OLD as JSON", [b"--diff", json_v1, def_v1], diff_text(), 0),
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
             diff_text(b"! machine 0x14C (i386) -> 0x8664 (x86-64)"), 1),
            ("linked: another machine, as JSON", [b"--diff", b"--format=json", q["v1"], q["x64"]],
             diff_object(q["v1"], q["x64"], (1, 1), machine=b'{"old":332,"new":34404}'), 1),
            ("baseline: the machine a .def keeps in its comment", [b"--diff", def_v1, q["x64"]],
             diff_text(b"! machine 0x14C (i386) -> 0x8664 (x86-64)"), 1),
            ("baseline: a .def written by hand has no machine to compare", [b"--diff", q["v1.def"], q["x64"]], diff_text(), 0),
        ]
    return cases + kinds(lister, folder, link, q) + aliases(lister, folder, write_image, cc, source)


# Counter and Hidden are data in one build and code in the other, Gamma the other way round.
KIND_BUILDS = {
    "kinds-v1": (b"int Alpha(void) { return 0; }\nint Gamma(void) { return 1; }\nint Counter = 5;\nint Hidden = 7;\n",
                 b"Alpha @1\nGamma @2\nCounter @3 DATA\nHidden @4 NONAME DATA\n"),
    "kinds-v2": (b"int Alpha(void) { return 0; }\nint Gamma = 1;\nint Counter(void) { return 5; }\n"
                 b"int Hidden(void) { return 7; }\n",
                 b"Alpha @1\nGamma @2 DATA\nCounter @3\nHidden @4 NONAME\n"),
}
KINDS_V1_TO_V2 = [b"! kind Counter data -> code", b"! kind Gamma code -> data", b"! kind ordinal-only @4 data -> code"]


def kinds(lister, folder, link, q):
    """An export turned from code into data or back breaks its importers:
    reported between DLLs, from a .def's DATA and a record's kind (schema 3),
    and never from a record of schema 2, which does not say; and a .def
    without ordinals, dlltool's usual form, as a baseline of names alone."""
    for name, (code, exports) in KIND_BUILDS.items():
        source = os.path.join(folder, name + ".c")
        with open(source, "wb") as f:
            f.write(code)
        link(name, exports, code=source)
    r = lister.run([b"--format=json", q["kinds-v1"]])
    record = json.loads(r.stdout)

    def baseline(name, text):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(text)
        return lister.path(os.path.join(folder, name))
    v3, v2 = dict(record, schema_version=3), dict(record, schema_version=2)
    v3["exports"] = [dict(e, kind="data" if e["ordinal"] in (3, 4) else "code") for e in record["exports"]]
    v2["exports"] = [{k: v for k, v in e.items() if k != "kind"} for e in record["exports"]]
    json_v3, json_v2 = baseline("kinds-v1-3.json", json.dumps(v3).encode()), baseline("kinds-v1-2.json",
                                                                                      json.dumps(v2).encode())
    listed = os.path.join(folder, "kinds-v1-listed.def")
    lister.run([b"--format=def", b"--output=" + lister.path(listed), q["kinds-v1"]])
    # dlltool's usual form: no ordinals at all, but for the exports by ordinal alone.
    names_alone = baseline("names-alone.def", b"LIBRARY lib.dll\nEXPORTS\n  Alpha\n  Gamma\n  Delta\n"
                                              b"  Tick = kernel32.GetTickCount\n  Hidden @4 NONAME\n"
                                              b"  Quiet = kernel32.Sleep @8 NONAME\n")
    counter = b'{"name":"Counter","ordinal":3,"old_kind":"data","new_kind":"code"}'
    gamma = b'{"name":"Gamma","ordinal":2,"old_kind":"code","new_kind":"data"}'
    return [
        ("kinds: code become data and data code, between DLLs", [b"--diff", q["kinds-v1"], q["kinds-v2"]],
         diff_text(*KINDS_V1_TO_V2), 1),
        ("kinds: and back", [b"--diff", q["kinds-v2"], q["kinds-v1"]],
         diff_text(b"! kind Counter code -> data", b"! kind Gamma data -> code", b"! kind ordinal-only @4 code -> data"),
         1),
        ("kinds: as JSON", [b"--diff", b"--format=json", q["kinds-v1"], q["kinds-v2"]],
         diff_object(q["kinds-v1"], q["kinds-v2"], (3, 3), kind_changed=counter + b"," + gamma,
                     kind_changed_ordinal_only=b'{"ordinal":4,"old_kind":"data","new_kind":"code"}'), 1),
        ("kinds: with --ignore-ordinals too", [b"--diff", b"--ignore-ordinals", q["kinds-v1"], q["kinds-v2"]],
         diff_text(*KINDS_V1_TO_V2), 1),
        ("kinds: OLD a record of schema 3 with its kinds", [b"--diff", json_v3, q["kinds-v2"]],
         diff_text(*KINDS_V1_TO_V2), 1),
        ("kinds: a record of schema 3 against its own DLL", [b"--diff", json_v3, q["kinds-v1"]], diff_text(), 0),
        ("kinds: a record of schema 2 does not say: no change", [b"--diff", json_v2, q["kinds-v2"]], diff_text(), 0),
        ("kinds: NEW a record of schema 2: no change either", [b"--diff", q["kinds-v2"], json_v2], diff_text(), 0),
        ("kinds: OLD the .def list-exports wrote, DATA and all", [b"--diff", lister.path(listed), q["kinds-v2"]],
         diff_text(*KINDS_V1_TO_V2), 1),
        ("kinds: OLD the .def the DLL was linked from", [b"--diff", q["kinds-v1.def"], q["kinds-v2"]],
         diff_text(*KINDS_V1_TO_V2), 1),
        ("kinds: NEW a .def", [b"--diff", q["kinds-v2"], q["kinds-v1.def"]],
         diff_text(b"! kind Counter code -> data", b"! kind Gamma data -> code", b"! kind ordinal-only @4 code -> data"),
         1),
        ("names alone: a .def without ordinals needs --ignore-ordinals", [b"--diff", names_alone, q["v1"]], b"", 4,
         lambda err: None if b"line 3: Alpha has no @ordinal" in err and b"--ignore-ordinals" in err else err),
        ("names alone: as OLD, matched by name", [b"--diff", b"--ignore-ordinals", names_alone, q["v1"]],
         diff_text(b"! removed Delta", b"added Beta @2"), 1),
        ("names alone: as NEW", [b"--diff", b"--ignore-ordinals", q["v1"], names_alone],
         diff_text(b"! removed Beta @2", b"added Delta"), 1),
        ("names alone: as JSON, no ordinal to give", [b"--diff", b"--ignore-ordinals", b"--format=json", q["v1"],
                                                      names_alone],
         diff_object(q["v1"], names_alone, (2, 1), ignore_ordinals=True, removed=b'{"name":"Beta","ordinal":2}',
                     added=b'{"name":"Delta","ordinal":null}'), 1),
    ]


def aliases(lister, folder, write_image, cc, source):
    """Two names at one ordinal: ld gives an ordinal one name only, so the
    .def makes the second an alias of the first, which the linker gives an
    ordinal of its own with the same code; read back, it is at its ordinal.
    The .def does not rebuild the table as it was: exit 1, and says so."""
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

    said = b"list-exports: " + lister.path(original) + b": 1 alias ld links on an ordinal of its own\n"

    def rebuilt_table(out):
        if written != want or r.returncode != 1 or r.stderr != said:
            return "the .def: exit %d, %r, %r" % (r.returncode, written, r.stderr)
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
         [b"--diff", lister.path(original), lister.path(definition)], diff_text(), 0),
        ("aliases: the rebuilt DLL, names alone", [b"--diff", b"--ignore-ordinals", lister.path(original),
                                                  lister.path(rebuilt)], diff_text(), 0),
        ("aliases: the rebuilt DLL has the alias after the highest ordinal",
         [b"--diff", lister.path(original), lister.path(rebuilt)], diff_text(b"! renumbered Beta @1 -> @3"), 1),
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
              "noexports.dll": write_without_export_entry, "plus.dll": write_pe32plus,
              "none.dll": lambda write_image, path: export_dll(write_image, path, b"none.dll", [], more=["no-exports"])}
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
         b"list-exports: " + b"x" * 512 + b": " + NO_READ + b" (" +
         (b"the path is longer than 511 bytes" if lister.wine_run else os.strerror(errno.ENAMETOOLONG).encode()) +
         b")\n"),
        ("the longest path taken: 511 bytes", [b"y" * 511], NO_READ, 1),
    ]
    cases += conventions(lister, work, p, twin, other)
    cases += structured(lister, work, p, args.write_image)
    cases += formats(lister, work, p, args.write_image)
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
    cases += names_as_the_platform_has_them(lister, work, p, twin, other)
    cases += output_onto_inputs(lister, work, p)
    cases += file_identity(lister, work, p)
    cases += whole_tables(lister, work, args.write_image)
    cases += damaged_directories(lister, work, args.write_image)
    cases += shared_names_past_the_budgets(lister, work, args.write_image)
    cases += rows_of_one_walk(lister, work, args.write_image)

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
        if code in (2, 4) and b"--quiet" not in argv and not r.stderr.startswith((b"usage: ", b"list-exports: ")):
            problems.append("no explanation on standard error: %r" % r.stderr)
        if code == 2 and len(argv) == 1 and argv[0].startswith(b"-") and argv[0] not in r.stderr:
            problems.append("the error does not name %r: %r" % (argv[0], r.stderr))
        print("%s %s%s" % ("FAIL" if problems else "ok  ", what,
                           "".join("\n     " + x for x in problems)))
        failures += bool(problems)
    # A full disk: exit 3, and standard error says so. Under Wine the runner
    # copies the output out of a file, so the program writes to the device itself.
    # --quiet leaves a write error to be said.
    for quiet in ([], [b"--quiet"]):
        if lister.wine_run:
            r = lister.run(quiet + [b"--output=" + lister.path("/dev/full"), p["twin.dll"]])
        else:
            with open("/dev/full", "wb") as full:
                r = lister.run(quiet + [p["twin.dll"]], stdout=full)
        full_ok = r.returncode == 3 and r.stderr == b"list-exports: write error: No space left on device\n"
        print("%s a full disk%s: exit 3 and the reason (got %d, %r)" % (
            "ok  " if full_ok else "FAIL", ", --quiet" if quiet else "", r.returncode, r.stderr))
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
    # A reader that goes away (`list-exports *.dll | head -1`): quiet on every
    # twin; on Linux the process ends by SIGPIPE as the system's tools do, on
    # Windows with exit code 3.
    many = os.path.join(work, "many.lst")  # a command line of Windows holds 32,767 characters
    with open(many, "wb") as f:
        f.write((p["twin.dll"] + b"\n") * 3000)
    command = (([lister.wine_run, "--pass-output"] if lister.wine_run else []) +
               [lister.program, b"@" + lister.path(many)])

    def block_sigpipe():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})

    # On Linux, whatever the parent left SIGPIPE as: left ignored (as Python
    # itself has it, kept with restore_signals=False) the lister still ends by
    # it; blocked, its write fails with EPIPE and it ends with exit 3, quietly.
    dispositions = [("", {}, 3 if lister.wine_run else -signal.SIGPIPE)]
    if not lister.wine_run:
        dispositions += [(", SIGPIPE left ignored", {"restore_signals": False}, -signal.SIGPIPE),
                         (", SIGPIPE blocked", {"preexec_fn": block_sigpipe}, 3)]
    for how, popen_options, expected in dispositions:
        r = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             **popen_options)
        first = r.stdout.read(100)
        r.stdout.close()
        try:
            err = r.stderr.read()
            code = r.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            r.kill()
            err, code = b"(no end)", None
        pipe_ok = code == expected and err == b"" and first.startswith(b"==> ")
        print("%s a reader that goes away%s: quiet, %s (got %r, %r)" % (
            "ok  " if pipe_ok else "FAIL", how, "exit 3" if expected == 3 else "SIGPIPE", code, err[:200]))
        failures += not pipe_ok
        cases.append(None)
    print("%d cases, %d failed" % (len(cases), failures))
    if failures:
        return 1
    print("TEST RAN TO ITS END")  # the last line ctest requires
    return 0


if __name__ == "__main__":
    sys.exit(main())
