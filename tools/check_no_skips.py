#!/usr/bin/env python3
"""Checks that no test can skip itself.

A test that needs a peer tool (DCMTK, mllp_send, node modules, chromium)
must fail with an install hint when the tool is missing (REQUIRE_PEERS in
tests/support/TestSupport.h), never skip: a skipped test looks green in a
run that checked nothing. Reports every GTEST_SKIP under the folder and
exits 1. Run by ctest, or by hand: tools/check_no_skips.py [tests-dir]
"""
import pathlib
import re
import sys

SKIP = re.compile(r"\bGTEST_SKIP\b")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parent.parent / "tests")
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if SKIP.search(line):
                faults.append(f"{path}:{number}: a test must not skip; use REQUIRE_PEERS")
    for fault in faults:
        print(fault)
    if not faults:
        print("no test skips itself")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
