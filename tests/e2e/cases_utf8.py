"""Cases of names and paths beyond ASCII: UTF-8 paths chosen and dropped, the
path buffer's length in bytes, and export names that are not valid UTF-8."""
import os

import pe_images
from harness import *  # noqa: F401,F403  (the harness's checks, constants and helpers)


# A folder and a file named in scripts that no single-byte code page holds.
UTF8_FOLDER = "Ключ-日本"
UTF8_FILE = "Библиотека.dll"


def case_utf8_path_open(h):
    """Both programs: a DLL in a Cyrillic and CJK folder and file name, chosen in
    the real Open dialog, is listed with its path as the first line."""
    dll = h.fixture(UTF8_FOLDER + "/" + UTF8_FILE, source=h.system32("version.dll"))
    dll_win = windows_path(dll)
    want = h.expected_listing(dll, dll_win)
    check(want.startswith(dll_win.encode("utf-8") + b"\r\n"), "the listing does not start with the path")
    for kind in ("drop", "plain"):
        app = h.start(kind)
        try:
            app.open_and_list(dll_win, want)
            app.menu_open()
            try:
                app.open_dialog(file=(UTF8_FILE, dll_win))
            except TestFailure as e:
                raise TestFailure("%s, the next Open: %s" % (kind, e))
            app.cancel_open()
            app.expect_pane_stays(want)
        finally:
            app.stop()


def case_utf8_path_drop(h):
    """export-lister-drop: the same DLL dropped (a percent-encoded UTF-8 file URI)."""
    dll = h.fixture(UTF8_FOLDER + "/" + UTF8_FILE, source=h.system32("version.dll"))
    other = h.fixture("dlls/version.dll", source=h.system32("version.dll"))
    want = h.expected_listing(dll, windows_path(dll))
    app = h.start("drop")
    try:
        result = x11.drop_files(app.xid, [dll])
        check(result.accepted and result.finished, "the drop was not taken: %r" % result)
        app.wait_pane(want)
        # An ASCII path after it lists as ever.
        x11.drop_files(app.xid, [other])
        app.wait_pane(h.expected_listing(other, windows_path(other)))
    finally:
        app.stop()


def fixture_with_path_bytes(h, total, source):
    """A copy of `source` whose Windows path is `total` bytes long in UTF-8,
    mostly CJK characters (three bytes each, so far fewer than 260 characters)."""
    base = windows_path(h.work).encode()
    left = total - len(base) - 1  # the separator after the work folder
    check(left > 300, "the work folder's path is too long for this case")
    parts = []
    while left > 250 + 1:  # whole folders of 80 characters (240 bytes)
        parts.append("漢" * 80)
        left -= 240 + 1
    name = "字" * ((left - 10) // 3)
    name += "x" * (left - len(name.encode()) - 4) + ".dll"
    path = h.fixture("/".join(parts + [name]), source=source)
    check(len(windows_path(path).encode()) == total, "the path is %d bytes, not %d" % (
        len(windows_path(path).encode()), total))
    return path


def case_utf8_path_length(h):
    """The path buffer holds 511 bytes and the NUL, in UTF-8 as in ASCII: a path
    of 511 bytes is listed, one of 513 bytes (fewer than 260 characters) ends
    in "Cannot open the file for reading", chosen in the Open dialog or dropped.
    One of 260 characters the Open dialog refuses itself."""
    fits = fixture_with_path_bytes(h, 511, h.system32("version.dll"))
    too_long = fixture_with_path_bytes(h, 513, h.system32("version.dll"))
    check(len(windows_path(too_long)) < 260, "the long path has too many characters")
    left = 260 - len(windows_path(h.work)) - 1
    check(left > 10, "the work folder's path is too long for this case")
    parts = []
    while left > 84:  # folders of 80 characters, and a name of at most 84
        parts.append("漢" * 80)
        left -= 81
    many = h.fixture("/".join(parts + ["字" * (left - 4) + ".dll"]), source=h.system32("version.dll"))
    check(len(windows_path(many)) == 260, "the path has %d characters" % len(windows_path(many)))
    want = h.expected_listing(fits, windows_path(fits))
    app = h.start("drop")
    try:
        app.menu_open()
        app.open_dialog()
        app.expect_refusal(windows_path(many))
        app.cancel_open()
        app.expect_pane_stays(b"")
        for choose in ("open", "drop"):
            for path, pane in ((fits, want), (too_long, MSG_CANNOT_OPEN.encode())):
                if choose == "open":
                    app.menu_open()
                    app.choose_by_probe(windows_path(path))
                else:
                    result = x11.drop_files(app.xid, [path])
                    check(result.accepted, "the drop of %s was refused: %r" % (path, result))
                try:
                    app.wait_pane(pane)
                except TestFailure as e:
                    raise TestFailure("%s, %d bytes: %s" % (choose, len(windows_path(path).encode()), e))
    finally:
        app.stop()


R = "\ufffd".encode()  # what the pane shows for one byte that is not UTF-8

# Export names as the file holds them, and as the pane shows them: valid UTF-8
# as the characters it spells, each other byte as one U+FFFD.


NAME_RULE = (
    ("Привет".encode(), "Привет".encode()),
    ("日本語_関数".encode(), "日本語_関数".encode()),
    ("\U0001F600smile".encode(), "\U0001F600smile".encode()),
    (b"Stray\xff", b"Stray" + R),
    (b"Cut\xe6\x97", b"Cut" + R + R),
    (b"\xe0", R),
    (b"\x80\x80Lone", R + R + b"Lone"),
    (b"Over\xc0\xaflong", b"Over" + R + R + b"long"),
    (b"Surrogate\xed\xa0\x80", b"Surrogate" + R + R + R),
    ("Mixed\xe9".encode() + b"\xe9", "Mixed\xe9".encode() + R),
    (b"Last\xf3", b"Last" + R),  # the last row: its line break stays too
)


MODULE_RULE = ("модуль".encode() + b"\xff.dll", "модуль".encode() + R + b".dll")


def shown_listing(listing, rule):
    """The host lister's bytes with each name as the pane shows it."""
    lines = listing.split(b"\r\n")
    module_label = b"Name of the module: "
    for i, line in enumerate(lines):
        if line.startswith(module_label):
            name = line[len(module_label):]
            check(name in rule, "the host lister shows the module name as %r" % name)
            lines[i] = module_label + rule[name]
        elif i >= 13 and line:  # the rows, after the column header and its rule
            rva, ordinal, name = line.split(b"\t", 2)
            check(name in rule, "the host lister shows a name as %r" % name)
            lines[i] = b"\t".join((rva, ordinal, rule[name]))
    return b"\r\n".join(lines)


def case_utf8_names(h):
    """Both programs: names in valid UTF-8 show as their characters, each stray
    byte as one U+FFFD, with every tab and line break in place."""
    rule = dict(NAME_RULE + (MODULE_RULE,))
    dll = pe_images.export_dll(h.args.write_image, os.path.join(h.work, "names.dll"), MODULE_RULE[0],
                              [n for n, _ in NAME_RULE])
    listing = h.expected_listing(dll, windows_path(dll))
    rows = listing.split(b"\r\n")[13:-1]
    check([r.split(b"\t", 2)[2] for r in rows] == [n for n, _ in NAME_RULE],
          "the host lister does not print the names' own bytes: %r" % rows)
    want = shown_listing(listing, rule)
    for kind in ("drop", "plain"):
        app = h.start(kind)
        try:
            app.open_and_list(windows_path(dll), want)
        finally:
            app.stop()
