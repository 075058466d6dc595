#!/usr/bin/env python3
"""Makes the benchmark's input DLLs, deterministically and without network.

For each row count it writes a C source with one small function per export and
a .def file naming every export, then links a 32-bit DLL with the mingw tools.
Half the names look like C API names, half like C++ mangled names; about one in
fifty of the mangled ones is a deep template name several hundred characters
long. The same seed always gives the same names, so a DLL that already exists
with a matching stamp is kept.

usage: make_inputs.py OUT_DIR COUNT...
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


def make_dll(out_dir, count):
    names = export_names(count)
    stem = os.path.join(out_dir, "exports%d" % count)
    source = "".join("int %s(void) { return %d; }\n" % (n, i) for i, n in enumerate(names))
    definition = "LIBRARY exports%d.dll\nEXPORTS\n" % count + "".join("  %s\n" % n for n in names)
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


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    out_dir = argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for count in (int(c) for c in argv[2:]):
        print("%d\t%s" % (count, make_dll(out_dir, count)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
