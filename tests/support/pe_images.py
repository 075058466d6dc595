"""PE images for the test scripts, made by the C++ test image builder
(tests/support/pe_builder.*) through the host tree's write_image program,
so Python never lays out PE bytes itself."""
import struct
import subprocess


def export_dll(write_image, path, module_name, names, base=1, more=()):
    """Writes a PE32 DLL to path exporting `names` (bytes, in that order,
    the i-th naming function i) from a module called `module_name` (bytes);
    `more` are further write_image items ("pe32plus", "no-exports")."""
    items = ["module=" + module_name.hex(), "base=%d" % base] + ["name=" + n.hex() for n in names] + list(more)
    return _write(write_image, path, items)


def export_table(write_image, path, module_name, base, functions, names, forwarders=(), more=()):
    """Writes a PE32 DLL to path with any export table: `functions` is the
    function array (RVAs, 0 for a hole, or bytes: a forwarder to that
    target), `names` the name array as (name, index) pairs, bytes and an
    index into `functions`; `forwarders` (index, target bytes) pairs make
    those entries forward; `more` as for export_dll ("marked-sections")."""
    items = (["module=" + module_name.hex(), "base=%d" % base] +
             ["forwarder=" + f.hex() if isinstance(f, bytes) else "function=%d" % f for f in functions] +
             ["name=%s:%d" % (n.hex(), index) for n, index in names] +
             ["forward=%d:%s" % (index, target.hex()) for index, target in forwarders] + list(more))
    return _write(write_image, path, items)


def pe32plus_functions(write_image, path, module_name, names):
    """Writes a PE32+ (x86-64) DLL to path with one function per name (bytes)."""
    return _write(write_image, path, ["pe32plus", "module=" + module_name.hex()] + ["name=" + n.hex() for n in names])


def _write(write_image, path, items):
    done = subprocess.run([write_image, path] + items, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=30)
    if done.returncode != 0:
        raise RuntimeError("write_image failed (%d): %s" % (
            done.returncode, done.stdout.decode(errors="replace").strip()))
    return path


def shared_name_dll(write_image, path, long_name, rows):
    """Writes a PE32 DLL whose `rows` name-array entries all point at one
    name, `long_name` (bytes), each naming its own function: the forged table
    whose text passes the pane's budget long before the file ends."""
    first = ("long-name=%d" % len(long_name) if long_name == b"L" * len(long_name)
             else "name=" + long_name.hex())  # a long name's hex may pass the command line's limit
    items = (["module=" + b"shared.dll".hex(), first] +
             ["name=" + (b"n%d" % i).hex() for i in range(1, rows)] + ["share-first-name"])
    return _write(write_image, path, items)


def shared_forwarder_dll(write_image, path, length, entries):
    """Writes a PE32 DLL of `entries` exports without names that all forward
    to one `length`-byte target ("M.FFF..."), as a forged function array
    does: its forwarders pass the walk's budget after some of its rows."""
    target = b"M." + b"F" * (length - 2)
    _write(write_image, path, ["module=" + b"fwd.dll".hex(), "forwarder=" + target.hex()] +
           ["function=4096"] * (entries - 1))
    with open(path, "r+b") as f:
        data = f.read()
        rest = struct.pack("<I", 4096) * (entries - 1)
        at = data.index(rest)
        f.seek(at)
        f.write(data[at - 4:at] * (entries - 1))  # the first entry's RVA: the forwarder's
