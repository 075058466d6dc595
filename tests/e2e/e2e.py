#!/usr/bin/env python3
"""End-to-end tests of export-lister-drop.exe and export-lister.exe.

Each case starts the real program under Wine on the X display of the test run
and uses it the way a user does; what a user would see is read back through
the probe, and listings are compared byte for byte with the host build's
list-exports on the same file. The harness is in harness.py, the cases in
cases_open.py (File > Open), cases_close.py (closing), cases_drop.py
(drag-and-drop) and cases_utf8.py (paths and names beyond ASCII).

    e2e.py CASE --drop-exe ... --plain-exe ... --probe ... --list-exports ...
           --write-image ... --wine-run ... --xdotool ... --work DIR

A case that ran to its end prints harness.END_MARKER as its last line.
"""
import argparse
import os
import sys
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[0:0] = [HERE, os.path.join(HERE, "..", "support")]
import cases_close  # noqa: E402
import cases_drop  # noqa: E402
import cases_open  # noqa: E402
import cases_utf8  # noqa: E402
import harness  # noqa: E402

CASES = {
    "open_listing_drop": lambda h: cases_open.case_open_listing(h, "drop"),
    "open_listing_plain": lambda h: cases_open.case_open_listing(h, "plain"),
    "plain_box_failures": cases_open.case_plain_box_failures,
    "open_system32": cases_open.case_open_system32,
    "close_drop": lambda h: cases_close.case_close(h, "drop"),
    "close_plain": lambda h: cases_close.case_close(h, "plain"),
    "close_under_nested_window": cases_close.case_close_under_nested_window,
    "drop_listing": cases_drop.case_drop_listing,
    "drop_ignored_by_plain": cases_drop.case_drop_ignored_by_plain,
    "drop_stays_on_top": cases_drop.case_drop_stays_on_top,
    "drop_during_open_dialog": cases_drop.case_drop_during_open_dialog,
    "utf8_path_open": cases_utf8.case_utf8_path_open,
    "utf8_path_drop": cases_utf8.case_utf8_path_drop,
    "utf8_names": cases_utf8.case_utf8_names,
    "utf8_path_length": cases_utf8.case_utf8_path_length,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    for name in ("drop-exe", "plain-exe", "probe", "list-exports", "write-image", "wine-run",
                 "xdotool", "work"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    h = None
    try:
        h = harness.Harness(args)
        CASES[args.case](h)
    except harness.TestFailure as e:
        print("FAIL %s: %s" % (args.case, e))
        return 1
    except Exception:  # a broken harness fails the case just as loudly
        traceback.print_exc()
        print("FAIL %s: the harness broke (above)" % args.case)
        return 1
    finally:
        if h:
            h.close()
    print("PASS %s" % args.case)
    print(harness.END_MARKER)
    return 0


if __name__ == "__main__":
    sys.exit(main())
