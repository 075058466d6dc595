#!/usr/bin/env python3
"""Fails, naming each, on a relative link in the documentation that leads
nowhere: a file that does not exist, or an anchor (#...) that no heading of
its target gives.

  check_links.py [FILE.md...]   (default: README.md and docs/*.md)

Links are Markdown's inline `[text](target)` and `![alt](target)` and
reference definitions `[name]: target`, outside code blocks and code spans.
A link with a scheme (https:, mailto:) is not checked. Anchors are the ones a
heading gets on the usual hosts: lower case, punctuation other than `-` and
`_` dropped, each space a `-`, and `-1`, `-2`, ... after a repeated one.
"""
import glob
import os
import re
import sys
import unicodedata

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^ {0,3}(```+|~~~+)")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text, blank_code_spans=True):
    """(line number, line) of each line outside fenced code blocks, with code
    spans blanked out. (Indented blocks are read as prose: a list item's
    continuation lines are indented too, and no indented block here holds
    something that looks like a link.)"""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        match = FENCE.match(line)
        if fence:
            if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence):
                fence = None
            continue
        if match:
            fence = match.group(1)
            continue
        if blank_code_spans:
            line = re.sub(r"(`+)(?:(?!\1).)+?\1", lambda m: " " * len(m.group(0)), line)
        yield number, line


def slug(heading):
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link in a heading: its text
    out = []
    for ch in text.lower():
        category = unicodedata.category(ch)
        if ch in "-_" or category[0] in "LNM":
            out.append(ch)
        elif ch == " ":
            out.append("-")
    return "".join(out)


def anchors(path, cache={}):
    if path not in cache:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        seen = {}
        names = set()
        for _, line in prose_lines(text, blank_code_spans=False):
            heading = HEADING.match(line)
            if not heading:
                continue
            base = slug(heading.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            names.add(base if count == 0 else "%s-%d" % (base, count))
        cache[path] = names
    return cache[path]


def broken_links(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    problems = []
    for number, line in prose_lines(text):
        targets = [m.group(1) for m in INLINE.finditer(line)]
        reference = REFERENCE.match(line)
        if reference:
            targets.append(reference.group(1))
        for target in targets:
            if not target or SCHEME.match(target):
                continue
            file_part, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            name = "%s:%d: %s" % (os.path.relpath(path, ROOT), number, target)
            if not os.path.exists(where):
                problems.append("%s: no such file %s" % (name, os.path.relpath(where, ROOT)))
            elif anchor and (not where.endswith(".md") or anchor not in anchors(where)):
                problems.append("%s: %s has no heading with the anchor #%s"
                                % (name, os.path.relpath(where, ROOT), anchor))
    return problems


def main(argv):
    files = argv or [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
    problems = []
    for path in files:
        problems += broken_links(os.path.abspath(path))
    for problem in problems:
        print("check_links: " + problem, file=sys.stderr)
    if problems:
        return 1
    print("check_links: every relative link and anchor in %d files resolves" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
