"""PE images for the test scripts, made by the C++ test image builder
(tests/support/pe_builder.*) through the host tree's write_image program,
so Python never lays out PE bytes itself."""
import subprocess


def export_dll(write_image, path, module_name, names, base=1):
    """Writes a PE32 DLL to path exporting `names` (bytes, in that order,
    the i-th naming function i) from a module called `module_name` (bytes)."""
    items = ["module=" + module_name.hex(), "base=%d" % base] + ["name=" + n.hex() for n in names]
    done = subprocess.run([write_image, path] + items, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=30)
    if done.returncode != 0:
        raise RuntimeError("write_image failed (%d): %s" % (
            done.returncode, done.stdout.decode(errors="replace").strip()))
    return path
