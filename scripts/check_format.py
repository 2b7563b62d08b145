#!/usr/bin/env python3
"""Checks that every C++ file (*.cpp, *.h) is as clang-format 14 writes it under .clang-format.

Usage: scripts/check_format.py [--root DIR]. Prints clang-format's report of each file at fault
and exits with status 1 when there is any, 0 otherwise, 2 when clang-format 14 is missing. The
files are the tracked ones and new ones that git does not ignore. CLANG_FORMAT names the
program to run (default: clang-format-14, else clang-format when it is version 14).
"""
import argparse
import os
import shutil
import subprocess
import sys


def find_clang_format():
    named = os.environ.get("CLANG_FORMAT")
    candidates = [named] if named else ["clang-format-14", "clang-format"]
    for name in candidates:
        path = shutil.which(name)
        if path is None:
            continue
        version = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
        if "version 14." in version:
            return path
    return None


def source_files(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "-z",
                          "--", "*.cpp", "*.h"], check=True, capture_output=True).stdout.decode("utf-8")
    return sorted(p for p in set(out.split("\0")) if p and os.path.isfile(os.path.join(root, p)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the repository to check (default: this one)")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    clang_format = find_clang_format()
    if clang_format is None:
        print("format check: clang-format 14 not found (install clang-format-14)", file=sys.stderr)
        return 2
    files = source_files(root)
    bad = []
    # One run per batch of files; clang-format names each file and line it would change.
    for i in range(0, len(files), 200):
        batch = files[i:i + 200]
        run = subprocess.run([clang_format, "--dry-run", "--Werror", *batch], cwd=root, capture_output=True, text=True)
        if run.returncode != 0:
            sys.stdout.write(run.stderr)
            bad += sorted({line.split(":")[0] for line in run.stderr.splitlines() if ": error: " in line})
    if bad:
        print(f"format check: {len(bad)} file(s) differ from clang-format's layout: " + " ".join(bad) +
              "\n  fix with: clang-format-14 -i " + " ".join(bad), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
