#!/usr/bin/env python3
"""Checks the link lines of a build against the folder graph.

The layering check reads what the CMakeLists.txt files ask for; this one reads what the build
really links, from the link rules CMake wrote into BUILD/build.ninja:
- no program lists one of our libraries (lib qxdk_*.a of the build tree) twice: the libraries link
  in folder order, so one place on the line is enough for each;
- each PROGRAM named on the command line (its path in the build tree, such as compiler/qxdk-cc)
  links only libraries of its own folder and of the folders its Layout row (docs/layout.md) lists.

Usage: scripts/check_link_lines.py [--root DIR] [--build DIR] [PROGRAM ...]. --build defaults to
DIR/build. Prints one line per breach,
    build.ninja: program 'p' lists "x/libqxdk_x.a" 2 times
    build.ninja: program 'p' of folder 'a' links "x/libqxdk_x.a" of folder 'b'
(the latter followed by the rule of folder 'a'), and exits with status 1 when there is any; 0
otherwise; 2 when the build or docs/layout.md cannot be read, or a PROGRAM has no link rule.
"""
import argparse
import collections
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layering import LayoutError, folder_of, read_layout, rule_text  # noqa: E402

BUILD_RULE = re.compile(r"^build ([^:|]+?): CXX_EXECUTABLE_LINKER__\S*")
OUR_LIBRARY = re.compile(r"^(?!/)(?:.*/)?libqxdk_\w+\.a$")


class BuildError(Exception):
    pass


def read_link_lines(ninja_path):
    """Program path -> the libraries of our build tree on its link line, in order."""
    try:
        with open(ninja_path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise BuildError(f"{ninja_path}: cannot read: {e.strerror}")
    programs = {}
    current = None
    for line in lines:
        m = BUILD_RULE.match(line)
        if m:
            current = m.group(1).replace("$ ", " ")
            programs[current] = []
            continue
        if current is None:
            continue
        if not line.startswith("  "):
            current = None
            continue
        text = line.strip()
        if text.startswith("LINK_LIBRARIES = "):
            programs[current] = [w for w in text[len("LINK_LIBRARIES = "):].split() if OUR_LIBRARY.match(w)]
    return programs


def check(root, build, wanted):
    folders, _ = read_layout(root)
    programs = read_link_lines(os.path.join(build, "build.ninja"))
    breaches = []
    for program, libraries in sorted(programs.items()):
        for library, count in collections.Counter(libraries).items():
            if count > 1:
                breaches.append(f"build.ninja: program '{program}' lists \"{library}\" {count} times")
    for program in wanted:
        if program not in programs:
            raise BuildError(f"build.ninja: no link rule for program '{program}'")
        owner_name = folder_of(program, folders)
        if owner_name is None:
            raise BuildError(f"build.ninja: program '{program}' is in no folder of the Layout table")
        owner = folders[owner_name]
        for library in dict.fromkeys(programs[program]):
            target = folder_of(library, folders)
            if target is None or target == owner_name or owner.any or target in owner.allowed:
                continue
            breaches.append(f"build.ninja: program '{program}' of folder '{owner_name}' links \"{library}\" of "
                            f"folder '{target}'\n  rule: {rule_text(owner)}")
    return breaches


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the repository (default: this one)")
    parser.add_argument("--build", help="the build tree (default: ROOT/build)")
    parser.add_argument("programs", nargs="*", metavar="PROGRAM",
                        help="programs whose libraries must keep to their folder's row")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    try:
        breaches = check(root, os.path.abspath(args.build or os.path.join(root, "build")), args.programs)
    except (LayoutError, BuildError) as e:
        print(e, file=sys.stderr)
        return 2
    for b in breaches:
        print(b)
    if breaches:
        print(f"link-line check: {len(breaches)} breach(es)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
