#!/usr/bin/env python3
"""Checks that runtime/layout/layout_table.def is exactly what scripts/gen_layout_table.py writes.

Usage: scripts/check_layout_table.py [--root DIR]. Prints the first differing line and exits with
status 1 when the checked-in table differs (or is missing), 0 when it is the generator's output.
"""
import argparse
import difflib
import os
import subprocess
import sys

TABLE = "runtime/layout/layout_table.def"
GENERATOR = "scripts/gen_layout_table.py"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the repository to check (default: this one)")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    run = subprocess.run([sys.executable, os.path.join(root, GENERATOR)], cwd=root, capture_output=True, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        print(f"layout table check: {GENERATOR} failed with status {run.returncode}", file=sys.stderr)
        return 1
    try:
        with open(os.path.join(root, TABLE), encoding="utf-8") as f:
            checked_in = f.read()
    except OSError as e:
        print(f"{TABLE}: cannot read: {e.strerror}", file=sys.stderr)
        return 1
    if checked_in == run.stdout:
        return 0
    want = run.stdout.splitlines()
    have = checked_in.splitlines()
    line = next((i for i, (a, b) in enumerate(zip(have, want)) if a != b), min(len(have), len(want)))
    print(f"{TABLE}:{line + 1}: differs from the output of {GENERATOR}")
    sys.stdout.writelines(difflib.unified_diff([l + "\n" for l in have], [l + "\n" for l in want], TABLE,
                                               GENERATOR + " output", n=1))
    print(f"  regenerate with: {GENERATOR} > {TABLE}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
