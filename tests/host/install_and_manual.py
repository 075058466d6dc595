#!/usr/bin/env python3
"""list-exports installed as Unix tools are: `cmake --install` puts exactly
bin/list-exports, share/man/man1/list-exports.1 and the licence
(share/doc/export-lister/LICENSE) under the prefix; the
manual renders without a warning, names the version, and documents every
option and exit code that `list-exports --help` names.

  install_and_manual.py CMAKE TREE WORK
"""
import os
import re
import shutil
import subprocess
import sys

MANUAL = os.path.join("share", "man", "man1", "list-exports.1")
PROGRAM = os.path.join("bin", "list-exports")
LICENCE = os.path.join("share", "doc", "export-lister", "LICENSE")


def run(command, **kw):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False,
                          universal_newlines=True, **kw)


def render_warnings(manual):
    """(checker, what it said) for each renderer that warned or failed."""
    said = []
    done = run(["groff", "-man", "-ww", "-z", manual])
    if done.returncode or done.stderr:
        said.append(("groff -man -ww -z", done.stderr or "exit %d" % done.returncode))
    if shutil.which("man"):
        env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
        done = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", manual], env=env)
        if done.returncode or done.stderr:
            said.append(("man --warnings", done.stderr or "exit %d" % done.returncode))
    return said


def help_options(usage):
    """The options of the usage text: each line of it that starts with two
    spaces and an option, as `--diff OLD NEW` or `-h, --help`."""
    return [re.split(r"\s{2,}", line.strip())[0] for line in usage.splitlines()
            if re.match(r"  [-@]", line)]


def help_exit_codes(usage):
    text = " ".join(usage.split("Exit code:", 1)[1].split())
    return re.findall(r"(?:^|: |; )(\d) ", text)


def manual_section(rendered, name):
    m = re.search(r"^%s\n(.*?)(?=^\S)" % name, rendered, re.M | re.S)
    return m.group(1) if m else ""


def main(argv):
    cmake, tree, work = argv
    shutil.rmtree(work, ignore_errors=True)
    prefix = os.path.join(work, "prefix")
    failures = []
    done = run([cmake, "--install", tree, "--prefix", prefix])
    if done.returncode:
        print("FAIL: cmake --install: %s" % done.stderr)
        return 1
    installed = sorted(os.path.relpath(os.path.join(d, f), prefix) for d, _, fs in os.walk(prefix) for f in fs)
    if installed != sorted([PROGRAM, MANUAL, LICENCE]):
        failures.append("installed %s, want %s, %s and %s" % (installed, PROGRAM, MANUAL, LICENCE))
    program, manual = os.path.join(prefix, PROGRAM), os.path.join(prefix, MANUAL)
    if not os.path.isfile(program) or not os.path.isfile(manual):
        print("FAIL: %s" % "; ".join(failures))
        return 1
    version = run([program, "--version"]).stdout.split()[-1]
    print("installed: %s; %s --version says %s" % (", ".join(installed), PROGRAM, version))

    for checker, said in render_warnings(manual):
        failures.append("%s warns about the manual:\n%s" % (checker, said))
    rendered = run(["groff", "-man", "-Tutf8", "-P-cbou", manual]).stdout
    header = rendered.splitlines()[0] if rendered else ""
    footer = [line for line in rendered.splitlines() if line.strip()][-1] if rendered else ""
    if "export-lister %s" % version not in footer:
        failures.append("the manual's footer %r does not name version %s" % (footer, version))

    usage = run([program, "--help"]).stdout
    options, codes = help_options(usage), help_exit_codes(usage)
    tags = {line.strip() for line in manual_section(rendered, "OPTIONS").splitlines() if re.match(r" {7}\S", line)}
    # A short tag shares its line with the text after it: "@LIST  Take the files".
    missing = [o for o in options if not any(t == o or t.startswith(o + "  ") for t in tags)]
    if not options or missing:
        failures.append("the manual's OPTIONS lack %s of the usage's %s" % (missing, options))
    statuses = {line.strip().split()[0] for line in manual_section(rendered, "EXIT STATUS").splitlines()
                if re.match(r" {7}\d", line)}
    if not codes or set(codes) != statuses:
        failures.append("the usage names exit codes %s, the manual %s" % (codes, sorted(statuses)))
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print("%s: renders without a warning; %d options (%s) and exit codes %s as in --help" %
          (header.split()[0] if header else "manual", len(options), ", ".join(options), ", ".join(codes)))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
