#!/usr/bin/env python3
"""Checks a GoogleTest XML report against the number of tests the program
listed: every one of them present and run to completion, none failed.

    gtest-report.py REPORT.xml LISTED

Prints nothing and exits 0 when the report proves a whole, green run;
otherwise prints what is wrong on one line and exits 1.
"""
import sys
import xml.etree.ElementTree as ET


def verdict(path, listed):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        return "its test report is cut short or broken (%s)" % e
    cases = root.findall(".//testcase")
    if len(cases) != listed:
        return "its report holds %d tests, the program lists %d" % (len(cases), listed)
    unfinished = [c.get("classname", "") + "." + c.get("name", "") for c in cases
                  if c.get("result", "completed") != "completed" or c.find("skipped") is not None]
    if unfinished:
        # a skipped test has not shown anything either
        return "not run to completion or skipped: %s" % ", ".join(unfinished[:5])
    failed = [c.get("classname", "") + "." + c.get("name", "") for c in cases
              if c.find("failure") is not None or c.find("error") is not None]
    if failed or int(root.get("failures", "0")) or int(root.get("errors", "0")):
        return "failed tests in its report: %s" % ", ".join(failed[:5])
    return ""


def main():
    problem = verdict(sys.argv[1], int(sys.argv[2]))
    if problem:
        print(problem)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
