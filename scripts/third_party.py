"""Whose code each released program holds, from its link map, and the notices
that must go with it (THIRD-PARTY-NOTICES.txt in the zips, share/doc/...
in the Linux archive).

The link map (ld -Map, written for every program of a release tree into
TREE/link-maps/NAME.map) names every object file and archive member the
linker took. Each is put in a part by the table below: ours (the build tree's
own files), a runtime that owes no notice (GCC's runtime libraries, under
GCC's runtime library exception; the C library's start-up files), or a part
whose notice must ship. A member of any other archive fails the gate: code of
unknown licence is not shipped on a guess.

The notice texts are not written here: each is read from a file on the
building machine, the Debian package's copyright file or the licence file of
the source that was compiled, so what ships is what the code came with.
"""
import os
import re

MINGW_COPYRIGHT = "/usr/share/doc/mingw-w64-common/copyright"

# gdtoa's sources (mingw-w64-crt/gdtoa) as libmingwex.a names its members,
# and mingw_pformat.c, which the same Debian stanza puts under Lucent's notice.
GDTOA_MEMBERS = {"arithchk", "dmisc", "dtoa", "g__fmt", "g_dfmt", "g_ffmt", "g_xfmt", "gdtoa", "gethex",
                 "gmisc", "hd_init", "hexnan", "misc", "qnan", "smisc", "strtodg", "strtodnrp", "strtof",
                 "strtopx", "sum", "ulp", "strtodI", "strtoIg", "strtoId", "mingw_pformat"}
# The stdio and misc files of Keith Marshall's stanza.
MARSHALL_MEMBERS = {"basename", "dirname", "mingw_fprintf", "mingw_pformat", "mingw_printf", "mingw_snprintf",
                    "mingw_sprintf", "mingw_vfprintf", "mingw_vprintf", "mingw_vsnprintf", "mingw_vsprintf"}
# GCC's runtime libraries: the runtime library exception lets a program
# that links them ship without their notice.
GCC_RUNTIME = {"libstdc++.a", "libsupc++.a", "libgcc.a", "libgcc_eh.a", "libssp.a", "libssp_nonshared.a",
               "crtbegin.o", "crtend.o", "crtbeginS.o", "crtendS.o", "crtbeginT.o", "crtfastmath.o",
               "cp-demangle.o"}
# libstdc++ members compiled from code of others (Ryu, fast_float), which
# the exception does not speak for: a program holding one needs a notice
# this table does not have yet.
GCC_RUNTIME_FOREIGN = {"floating_to_chars.o", "floating_from_chars.o"}
# The C library, linked shared; its start-up files come under its own
# exception for code linked with them.
C_LIBRARY = re.compile(r"^(Scrt1\.o|crt1\.o|crti\.o|crtn\.o|libc_nonshared\.a|lib(c|m|mvec|dl|pthread)\.so(\.[0-9]+)?"
                       r"|ld-linux-x86-64\.so\.2)$")


class Part:
    def __init__(self, key, title, what, source):
        self.key, self.title, self.what, self.source = key, title, what, source


PARTS = [
    Part("llvm-demangle", "LLVM's Microsoft demangler",
         "lib/Demangle of the LLVM project: list-exports' --demangle of Microsoft C++ names.",
         "LICENSE.TXT of the LLVM source compiled (Debian's llvm-toolchain-14)"),
    Part("mingw-w64", "mingw-w64's runtime",
         "The start-up code, the C functions msvcrt lacks and the import stubs of mingw-w64's runtime "
         "(libmingw32, libmingwex, libmsvcrt, the DLLs' import libraries).",
         "Debian's mingw-w64-common, its copyright file (Files: *)"),
    Part("gdtoa", "David M. Gay's gdtoa, in mingw-w64's runtime",
         "Conversions between floating-point numbers and text (mingw-w64-crt/gdtoa and mingw_pformat.c).",
         "Debian's mingw-w64-common, its copyright file (Files: mingw-w64-crt/gdtoa/*, and qnan.c, strtodnrp.c)"),
    Part("mingw-printf", "Keith Marshall's printf, in mingw-w64's runtime",
         "The formatted output functions of mingw-w64's runtime (mingw-w64-crt/stdio/mingw_*printf.c).",
         "Debian's mingw-w64-common, its copyright file (Files: mingw-w64-crt/misc/basename.c ...)"),
    Part("winpthreads", "mingw-w64's winpthreads",
         "POSIX threads for Windows (mingw-w64-libraries/winpthreads).",
         "Debian's mingw-w64-common, its copyright file (Files: mingw-w64-libraries/winpthreads/*)"),
]
PART = {p.key: p for p in PARTS}


class Unknown(Exception):
    pass


def linked(map_text):
    """(path, member) of every object the map says was linked: archive
    members (member set) and object files named on LOAD lines (member None)."""
    taken = []
    section = None
    for line in map_text.splitlines():
        if line.startswith("Archive member included"):
            section = "members"
            continue
        if line.startswith(("Discarded input sections", "Memory Configuration", "Allocating common symbols",
                            "Linker script and memory map")):
            section = "script" if line.startswith("Linker script") else None
            continue
        if section == "members" and line and not line[0].isspace():
            m = re.match(r"(\S+?)\(([^()]+)\)", line)
            if m:
                taken.append((m.group(1), m.group(2)))
        elif section == "script" and line.startswith("LOAD "):
            path = line[5:].strip()
            if not path.endswith(".a") and path != "dll stuff" and not path.endswith(".res"):
                taken.append((path, None))
    if not taken:
        raise Unknown("no linked file named: not a link map of GNU ld")
    return taken


def member_stem(member):
    # libmingwex.a(lib32_libmingwex_a-gdtoa.o): the source's name after the
    # prefix the build of the runtime gives its members.
    stem = re.sub(r"\.(o|obj)$", "", member)
    return re.sub(r"^lib(32|64)_lib\w+?_a-", "", stem)


def parts_of(taken):
    """{part key: sorted examples of what was taken} for the parts whose
    notice must ship; Unknown for code of no known part."""
    found = {}
    for path, member in taken:
        archive = os.path.basename(path)
        where = "%s(%s)" % (archive, member) if member else archive
        keys = []
        if archive in ("libllvm_demangle.a", "libLLVMDemangle.a"):
            keys = ["llvm-demangle"]
        elif not os.path.isabs(path):
            # The build tree's own objects and archives (and libstdc++'s
            # cp-demangle.o, which the Linux tree takes out of libstdc++.a).
            continue
        elif archive in GCC_RUNTIME:
            if member in GCC_RUNTIME_FOREIGN:
                raise Unknown("%s: code of others in GCC's runtime, whose notice is not known here" % where)
            continue
        elif C_LIBRARY.match(archive):
            continue
        elif archive == "libwinpthread.a":
            keys = ["winpthreads"]
        elif "-w64-mingw32/lib/" in os.path.normpath(path):
            # mingw-w64's own folder: its runtime, start-up files and import libraries.
            keys = ["mingw-w64"]
            stem = member_stem(member) if member else ""
            if archive == "libmingwex.a" and stem in GDTOA_MEMBERS:
                keys.append("gdtoa")
            if archive == "libmingwex.a" and stem in MARSHALL_MEMBERS:
                keys.append("mingw-printf")
        else:
            raise Unknown("%s (%s): code of unknown origin and licence" % (where, path))
        for key in keys:
            found.setdefault(key, set()).add(where)
    return {k: sorted(v) for k, v in found.items()}


def copyright_stanza(text, files_first):
    """The paragraph of a Debian copyright file whose Files field starts with
    files_first, with the standalone License paragraph it names appended when
    it gives no text of its own."""
    paragraphs = text.split("\n\n")
    for p in paragraphs:
        if p.startswith("Files: " + files_first + "\n") or p.startswith("Files: %s " % files_first):
            licence = re.search(r"^License: (.*)$", p, re.M)
            if licence and p.rstrip().endswith(licence.group(0)):
                alone = [q for q in paragraphs if q.startswith("License: %s\n" % licence.group(1))]
                if alone:
                    p = p + "\n\n" + alone[0]
            return p.rstrip("\n") + "\n"
    raise Unknown("no paragraph 'Files: %s' in the copyright file" % files_first)


def notice_texts(llvm_source_dir, mingw_copyright=MINGW_COPYRIGHT):
    """{part key: callable giving its notice text}; each reads its file only
    when called, so a tree that holds no mingw-w64 code needs no mingw file."""
    def read(path):
        try:
            with open(path, encoding="utf-8") as f:
                return f.read()
        except OSError as e:
            raise Unknown("the notice's source %s cannot be read: %s" % (path, e.strerror)) from None

    def mingw(*firsts):
        return lambda: "\n".join(copyright_stanza(read(mingw_copyright), f) for f in firsts)

    return {
        "llvm-demangle": lambda: read(os.path.join(llvm_source_dir or "", "LICENSE.TXT")),
        "mingw-w64": mingw("*"),
        "gdtoa": mingw("mingw-w64-crt/gdtoa/*", "mingw-w64-crt/gdtoa/qnan.c"),
        "mingw-printf": mingw("mingw-w64-crt/misc/basename.c"),
        "winpthreads": mingw("mingw-w64-libraries/winpthreads/*"),
    }


RULE = "-" * 76


def section_head(part, programs):
    import textwrap
    lines = [RULE, part.title, "In: " + ", ".join(programs)]
    lines += textwrap.wrap("What: " + part.what, 76, subsequent_indent="  ")
    lines += textwrap.wrap("Text from: " + part.source, 76, subsequent_indent="  ")
    return "\n".join(lines) + "\n\n"


def write_notices(held, texts, newline="\n"):
    """The notices file for programs held = {program: {part: examples}}."""
    by_part = {}
    for program, parts in held.items():
        for key in parts:
            by_part.setdefault(key, []).append(program)
    out = ["Third-party notices\n", "===================\n", "\n",
           "The programs of this download are MIT-licensed (the licence beside this\n",
           "file), and hold code of others too. Each section below names that code,\n",
           "the programs that hold it, and its notice, as the source it was built\n",
           "from gives it.\n", "\n",
           "GCC's runtime libraries (libstdc++, libgcc, libssp) are in the programs\n",
           "too; the GCC Runtime Library Exception asks no notice for them.\n", "\n"]
    for part in PARTS:
        if part.key in by_part:
            out.append(section_head(part, sorted(by_part[part.key])))
            out.append(texts[part.key]().rstrip("\n") + "\n\n")
    text = "".join(out).rstrip("\n") + "\n"
    return text.replace("\n", newline)


def missing_notices(held, texts, notices):
    """What the notices file lacks: one line per part a program holds whose
    section (heading, the program named, the whole text) is not in it."""
    notices = notices.replace("\r\n", "\n")
    problems = []
    for program in sorted(held):
        for key, examples in sorted(held[program].items()):
            part = PART[key]
            head = "%s\n%s\nIn: " % (RULE, part.title)
            at = notices.find(head)
            if at < 0:
                problems.append("%s holds %s (%s), and the notices have no section of it" %
                                (program, part.title, ", ".join(examples[:3])))
                continue
            end = notices.find("\n" + RULE + "\n", at + len(head))
            section = notices[at:] if end < 0 else notices[at:end + 1]
            named = section[len(head):].split("\n", 1)[0].split(", ")
            if program not in named:
                problems.append("%s holds %s (%s), and its section does not name it" %
                                (program, part.title, ", ".join(examples[:3])))
            elif texts[key]().rstrip("\n") not in section:
                problems.append("%s: the notice of %s is not the text of %s" % (program, part.title, part.source))
    return problems


def held_by(maps):
    """{program: {part: examples}} from {program: path of its link map}."""
    held = {}
    for program, path in maps.items():
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError as e:
            raise Unknown("%s: no link map %s (%s)" % (program, path, e.strerror)) from None
        try:
            held[program] = parts_of(linked(text))
        except Unknown as e:
            raise Unknown("%s: %s" % (program, e)) from None
    return held
