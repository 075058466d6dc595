#!/usr/bin/env python3
"""Makes the benchmark's input DLLs, deterministically and without network.

For each row count it writes a C source with one small function per export and
a .def file naming every export, then links a 32-bit DLL with the mingw tools.
Half the names look like C API names, half like C++ mangled names; about one in
fifty of the mangled ones is a deep template name several hundred characters
long. The same seed always gives the same names, so a DLL that already exists
with a matching stamp is kept.

For --diff it also links pairs of tables of one size (make_diff_pair): an old
one and a new one with names removed, added and retargeted, once with the
ordinals in the names' order and once out of it.

usage: make_inputs.py OUT_DIR COUNT...
       make_inputs.py --diff OUT_DIR COUNT...
prints one line per DLL: COUNT<TAB>PATH
"""

import hashlib
import os
import random
import subprocess
import sys

GENERATOR_VERSION = "4"
CC = os.environ.get("BENCH_MINGW_CC", "i686-w64-mingw32-gcc-posix")

MODULES = ["Gfx", "Net", "Io", "Ui", "Db", "Xml", "Crypt", "Audio", "Font", "Shell", "Media",
           "Print", "Sync", "Zip", "Json", "Http", "Task", "Reg", "Log", "Win"]
VERBS = ["Create", "Destroy", "Get", "Set", "Query", "Open", "Close", "Read", "Write", "Enum",
         "Find", "Register", "Unregister", "Load", "Free", "Update", "Validate", "Convert",
         "Lock", "Unlock", "Begin", "End", "Attach", "Detach", "Flush", "Reset", "Copy", "Map"]
NOUNS = ["Window", "Buffer", "Stream", "Handle", "Context", "Device", "Surface", "Property",
         "Attribute", "Element", "Document", "Session", "Request", "Response", "Font", "Glyph",
         "Palette", "Region", "Path", "Brush", "Certificate", "Key", "Node", "Value", "Table",
         "Record", "Cursor", "Thread", "Event", "Timer", "Callback", "Resource", "Locale"]
SUFFIXES = ["", "", "", "A", "W", "Ex", "ExA", "ExW", "2", "Internal", "ByName", "ById"]
NAMESPACES = ["core", "detail", "gfx", "net", "io", "ui", "impl", "widgets", "text", "model",
              "render", "platform", "util", "containers", "algo", "memory", "async", "json"]
CLASSES = ["Object", "Widget", "String", "Buffer", "Painter", "Layout", "Variant", "Model",
           "Iterator", "Allocator", "Stream", "Node", "Graph", "Scene", "Handle", "Timer",
           "Observer", "Dispatcher", "Registry", "Session", "Parser", "Token", "Image"]
METHODS = ["paint", "update", "resize", "append", "insert", "remove", "find", "begin", "end",
           "size", "clear", "reserve", "swap", "notify", "connect", "disconnect", "parse",
           "serialize", "compare", "hash", "visit", "accept", "reset", "lock", "emplace"]
BUILTIN_PARAMS = ["v", "i", "j", "b", "c", "d", "f", "x", "m", "l", "PKc", "Pv", "RKi", "PKw"]


def source_name(s):
    return "%d%s" % (len(s), s)


def c_name(rng, serial):
    name = rng.choice(MODULES) + rng.choice(VERBS) + rng.choice(NOUNS)
    if rng.random() < 0.4:
        name += rng.choice(NOUNS)
    name += rng.choice(SUFFIXES)
    if rng.random() < 0.3:
        name = rng.choice(MODULES).lower() + "_" + name
    return name + "%X" % serial if rng.random() < 0.7 else name + "_" + str(serial)


def template_args(rng, depth):
    parts = []
    for _ in range(rng.randint(1, 3)):
        if depth > 0 and rng.random() < 0.75:
            parts.append("N" + source_name(rng.choice(NAMESPACES)) + source_name(rng.choice(CLASSES))
                         + "I" + template_args(rng, depth - 1) + "EE")
        elif rng.random() < 0.5:
            parts.append(source_name(rng.choice(CLASSES)))
        else:
            parts.append(rng.choice(BUILTIN_PARAMS))
    return "".join(parts)


def mangled_name(rng, serial, long_name):
    scope = [rng.choice(NAMESPACES) for _ in range(rng.randint(1, 3))]
    cls = rng.choice(CLASSES) + "%X" % serial
    name = "_ZN" + ("K" if rng.random() < 0.3 else "")
    name += "".join(source_name(s) for s in scope) + source_name(cls)
    if long_name:
        name += "I" + template_args(rng, 5) + "E"
    name += source_name(rng.choice(METHODS)) + "E"
    params = rng.randint(0, 4)
    if long_name:
        name += "".join("RKN" + source_name(rng.choice(NAMESPACES)) + source_name(rng.choice(CLASSES))
                        + "I" + template_args(rng, 4) + "EE" for _ in range(rng.randint(1, 3)))
    else:
        name += "".join(rng.choice(BUILTIN_PARAMS + ["RK" + source_name(rng.choice(CLASSES))])
                        for _ in range(params)) or "v"
    return name


def export_names(count):
    rng = random.Random(0x5EED0000 + count)
    names = []
    seen = set()
    serial = 0
    while len(names) < count:
        serial += 1
        if rng.random() < 0.5:
            name = c_name(rng, serial)
        else:
            long_name = rng.random() < 0.05
            name = mangled_name(rng, serial, long_name)
            # Keep the long ones in the several-hundred range, as real
            # template-heavy libraries have them.
            if long_name and not 200 <= len(name) <= 900:
                continue
        if name in seen:
            continue
        seen.add(name)
        names.append(name)
    return names


def write_if_changed(path, text):
    try:
        with open(path, encoding="ascii") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def link(stem, source, definition):
    """stem.dll from the C source and the .def, unless a DLL with a matching
    stamp is there already."""
    stamp = hashlib.sha256((GENERATOR_VERSION + CC + source + definition).encode()).hexdigest()
    dll = stem + ".dll"
    stamp_path = stem + ".stamp"
    if os.path.exists(dll) and os.path.exists(stamp_path):
        with open(stamp_path, encoding="ascii") as f:
            if f.read().strip() == stamp:
                return dll
    write_if_changed(stem + ".c", source)
    write_if_changed(stem + ".def", definition)
    # -O1 keeps every function a few bytes, so the code section stays small and
    # the export data dominates the file, as in a big framework's DLL.
    subprocess.run([CC, "-shared", "-O1", "-nostdlib", "-s", "-Wl,--no-insert-timestamp",
                    "-Wl,-e,0", "-o", dll, stem + ".c", stem + ".def"], check=True)
    with open(stamp_path, "w", encoding="ascii") as f:
        f.write(stamp + "\n")
    return dll


def make_dll(out_dir, count):
    names = export_names(count)
    source = "".join("int %s(void) { return %d; }\n" % (n, i) for i, n in enumerate(names))
    definition = "LIBRARY exports%d.dll\nEXPORTS\n" % count + "".join("  %s\n" % n for n in names)
    return link(os.path.join(out_dir, "exports%d" % count), source, definition)


DIFF_ORDERS = ("in-name-order", "out-of-name-order")


def diff_tables(count, order):
    """The old and the new table of a --diff: (name, ordinal, forwarder)
    rows, forwarder None for a name exported at its own function. The new
    one has one name in a hundred removed, as many added (at the ordinals the
    removed ones left) and as many retargeted (forwarded to another DLL, as
    a function moved there is); the rest keep their ordinals. In name order the ordinals follow
    the names' byte order, as ld gives them; out of name order they are a
    shuffle of the same ordinals."""
    names = export_names(count)
    rng = random.Random(0xD1FF0000 + count)
    ordinals = list(range(1, count + 1))
    if order == "out-of-name-order":
        rng.shuffle(ordinals)
        ordinal = dict(zip(names, ordinals))
    else:
        ordinal = {n: i + 1 for i, n in enumerate(sorted(names))}
    changed = max(1, count // 100)
    picked = rng.sample(range(count), 2 * changed)
    removed = {names[i] for i in picked[:changed]}
    retargeted = {names[i] for i in picked[changed:]}
    seen = set(names)
    added = []
    serial = 10 * count
    while len(added) < changed:
        serial += 1
        name = c_name(rng, serial)
        if name not in seen:
            seen.add(name)
            added.append(name)
    kept = [n for n in names if n not in removed]
    old = [(n, ordinal[n], None) for n in names]
    new = [(n, ordinal[n], "core%d.%s" % (count, n) if n in retargeted else None) for n in kept]
    new += [(n, ordinal[r], None) for n, r in zip(added, sorted(removed))]
    return names + added, old, new


def make_diff_pair(out_dir, count, order):
    """(old DLL, new DLL) of diff_tables, linked with every ordinal given."""
    every, old, new = diff_tables(count, order)
    source = "".join("int %s(void) { return %d; }\n" % (n, i) for i, n in enumerate(every))
    dlls = []
    for side, rows in (("old", old), ("new", new)):
        definition = "LIBRARY diff%d.dll\nEXPORTS\n" % count + "".join(
            "  %s%s @%d\n" % (n, " = " + t if t else "", o) for n, o, t in rows)
        dlls.append(link(os.path.join(out_dir, "diff%d-%s-%s" % (count, order, side)), source, definition))
    return tuple(dlls)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    pairs = argv[1] == "--diff"
    out_dir = argv[2 if pairs else 1]
    os.makedirs(out_dir, exist_ok=True)
    for count in (int(c) for c in argv[3 if pairs else 2:]):
        dlls = [p for order in DIFF_ORDERS for p in make_diff_pair(out_dir, count, order)] if pairs else \
            [make_dll(out_dir, count)]
        for dll in dlls:
            print("%d\t%s" % (count, dll), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
