#!/usr/bin/env python3
"""Checks that every test docs/DECISIONS.md names under `Pinned by:` exists.

  pins.py list TREE [--wine]   writes TREE/test-names.txt: the tree's ctest
                               names (ctest -N) and the tests of each of its
                               GoogleTest programs (--gtest_list_tests; through
                               Wine with --wine, in the environment the caller
                               set up for the tree)
  pins.py check DECISIONS TREE...
                               fails, naming them, when a pinned name is in no
                               tree's list, or when a tree has no list

A name is a word in backquotes inside a `Pinned by:` paragraph: `Suite.Name`
(a GoogleTest test; a parameterised one is found by its suite and name) or a
lower-case ctest name such as `soak_test`. Anything else in backquotes (a file,
a setting, a pattern) is prose and not checked. Several pins exist only in the
Windows trees, so the check runs over all of them at once.
"""
import os
import re
import subprocess
import sys

GTEST_NAME = re.compile(r"^(?:\w+/)?[A-Z]\w*\.[A-Z]\w*(?:/\w+)?$")
CTEST_NAME = re.compile(r"^[a-z][a-z0-9_]*$")
NAMES_FILE = "test-names.txt"


def pinned_names(decisions_text):
    """(heading, name) for each name in each `Pinned by:` paragraph."""
    pins = []
    heading = "(no heading)"
    paragraph = None
    for line in decisions_text.splitlines() + [""]:
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        if line.startswith("Pinned by:"):
            paragraph = []
        if paragraph is not None:
            if not line.strip() or line.startswith("#"):
                for token in re.findall(r"`([^`]+)`", " ".join(paragraph)):
                    if GTEST_NAME.match(token) or CTEST_NAME.match(token):
                        pins.append((heading, token))
                paragraph = None
            else:
                paragraph.append(line)
    return pins


def gtest_names(listing):
    """The names --gtest_list_tests prints, each also without a parameterised
    instance's prefix and index."""
    names = set()
    suite = None
    for raw in listing.splitlines():
        line = raw.rstrip("\r")
        text = line.split("#", 1)[0].rstrip()
        if not text:
            continue
        if not line.startswith(" "):
            suite = text.rstrip(".")
            continue
        if suite is None:
            continue
        name = text.strip()
        full = f"{suite}.{name}"
        names.add(full)
        bare_suite = suite.split("/")[-1]
        bare_name = name.split("/")[0]
        names.add(f"{bare_suite}.{bare_name}")
    return names


def ctest_names(tree):
    out = subprocess.run(["ctest", "--test-dir", tree, "-N"], check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"^\s*Test\s+#\d+: (\S+)", out, re.M))


def list_tree(tree, wine):
    names = ctest_names(tree)
    programs_file = os.path.join(tree, "gtest-programs.txt")
    with open(programs_file) as f:
        programs = [p for p in f.read().splitlines() if p]
    for program in programs:
        command = (["wine"] if wine else []) + [program, "--gtest_list_tests"]
        run = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
        listed = gtest_names(run.stdout)
        if run.returncode != 0 or not listed:
            sys.exit(f"pins: {program} did not list its tests (status {run.returncode}): {run.stderr.strip()[:400]}")
        names |= listed
    with open(os.path.join(tree, NAMES_FILE), "w") as f:
        f.write("\n".join(sorted(names)) + "\n")
    print(f"pins: {tree}: {len(programs)} GoogleTest programs and ctest listed")


def check(decisions, trees):
    known = set()
    for tree in trees:
        path = os.path.join(tree, NAMES_FILE)
        if not os.path.exists(path):
            sys.exit(f"pins: {path} is missing: run `pins.py list {tree}` after building and testing it")
        with open(path) as f:
            known |= set(f.read().split())
    with open(decisions) as f:
        pins = pinned_names(f.read())
    missing = [(heading, name) for heading, name in pins if name not in known]
    for heading, name in missing:
        print(f"pins: `{name}` (under \"{heading}\") is no test of {', '.join(trees)}", file=sys.stderr)
    if missing:
        sys.exit(1)
    print(f"pins: every test {os.path.basename(decisions)} names exists ({len(pins)} names, {len(trees)} trees)")


def main(argv):
    if len(argv) >= 2 and argv[0] == "list":
        list_tree(argv[1], "--wine" in argv[2:])
    elif len(argv) >= 3 and argv[0] == "check":
        check(argv[1], argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
