#!/usr/bin/env python3
"""Checks that every #include "x/..." of our C++ files follows the folder graph.

The graph is written once, in the Layout table of README.md: one row per folder, low to high,
whose third column lists the folders it may include. A folder may always include its own files;
its tests (x/tests/) belong to it. A row may list only folders of earlier rows, so the graph has
no cycle. A row whose third column says "any folder" may include everything; one that also says
"test-only" may be included only by tests (*/tests/), fuzz/ and bench/.

Usage: scripts/check_layering.py [--root DIR]. Prints one line per breach,
    path:line: includes "x/y.h": folder 'a' may not include 'b'
followed by the rule of folder 'a', and exits with status 1 when there is any; 0 otherwise; 2
when the README has no usable Layout table.
"""
import argparse
import os
import re
import subprocess
import sys

CXX_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".def", ".inc", ".cpp.in", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
FOLDER_CELL = re.compile(r"^`([A-Za-z0-9_./-]+?)/?`$")
LISTED = re.compile(r"`([A-Za-z0-9_./-]+?)/?`")


class LayoutError(Exception):
    pass


class Folder:
    def __init__(self, name, line, rank):
        self.name = name
        self.line = line  # README line of the row
        self.rank = rank  # row position, low to high
        self.allowed = []  # folders it may include, as written
        self.any = False  # may include every folder
        self.test_only = False  # may be included only by tests, fuzz/ and bench/


def read_layout(root):
    """The folders of the README's Layout table, by name, and the table's own breaches."""
    readme_path = "README.md"
    try:
        with open(os.path.join(root, readme_path), encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise LayoutError(f"{readme_path}: cannot read: {e.strerror}")
    start = next((i for i, l in enumerate(lines) if l.strip() == "## Layout"), None)
    if start is None:
        raise LayoutError(f"{readme_path}: no '## Layout' section")
    folders = {}
    in_table = False
    for i in range(start + 1, len(lines)):
        text = lines[i].strip()
        if text.startswith("## "):
            break
        if not text.startswith("|"):
            if in_table:
                break
            continue
        cells = [c.strip() for c in text.strip("|").split("|")]
        if not in_table:
            in_table = True  # the header row
            continue
        if set(cells[0]) <= set("-: "):
            continue  # the separator row
        m = FOLDER_CELL.match(cells[0])
        if m is None or len(cells) < 3:
            raise LayoutError(f"{readme_path}:{i + 1}: a Layout row needs `folder/`, what it holds, and what it may include")
        folder = Folder(m.group(1), i + 1, len(folders))
        rule = cells[2]
        folder.any = "any folder" in rule
        folder.test_only = "test-only" in rule
        folder.allowed = [] if folder.any else [n for n in LISTED.findall(rule)]
        folders[folder.name] = folder
    if not folders:
        raise LayoutError(f"{readme_path}: the Layout section has no table")
    breaches = []
    for folder in folders.values():
        for name in folder.allowed:
            other = folders.get(name)
            if other is None:
                breaches.append(f"{readme_path}:{folder.line}: folder '{folder.name}' lists '{name}', "
                                f"which is not in the Layout table")
            elif other.rank >= folder.rank:
                breaches.append(f"{readme_path}:{folder.line}: folder '{folder.name}' lists '{name}', "
                                f"which is not below it (folders may include only lower rows)")
    return folders, breaches


def folder_of(path, folders):
    """The table folder holding `path` (the longest matching folder prefix), or None."""
    best = None
    for name in folders:
        if path.startswith(name + "/") and (best is None or len(name) > len(best)):
            best = name
    return best


def is_test_path(path, owner):
    rest = path[len(owner) + 1:] if owner else path
    return rest.startswith("tests/")


def source_files(root):
    """Our C++ files: tracked ones and new ones that git does not ignore."""
    out = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
                         check=True, capture_output=True).stdout.decode("utf-8")
    files = sorted({p for p in out.split("\0") if p.endswith(CXX_SUFFIXES)})
    return [p for p in files if os.path.isfile(os.path.join(root, p))]


def rule_text(folder):
    if folder.any:
        return f"folder '{folder.name}' may include any folder"
    if not folder.allowed:
        return f"folder '{folder.name}' may include no other folder"
    return f"folder '{folder.name}' may include: " + ", ".join(folder.allowed)


def check(root):
    folders, breaches = read_layout(root)
    top_dirs = {name.split("/")[0] for name in folders}
    for path in source_files(root):
        owner_name = folder_of(path, folders)
        if owner_name is None:
            if "/" in path:
                breaches.append(f"{path}: folder '{path.split('/')[0]}' is not in the README's Layout table")
            continue
        owner = folders[owner_name]
        in_tests = is_test_path(path, owner_name)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, start=1):
                m = INCLUDE.match(line)
                if m is None:
                    continue
                target = m.group(1)
                target_name = folder_of(target, folders)
                if target_name is None:
                    first = target.split("/")[0]
                    if "/" in target and (first in top_dirs or os.path.isdir(os.path.join(root, first))):
                        breaches.append(f"{path}:{number}: includes \"{target}\": folder '{first}' "
                                        f"is not in the README's Layout table")
                    continue
                if target_name == owner_name:
                    continue
                target_folder = folders[target_name]
                if target_folder.test_only:
                    if in_tests or owner.any:
                        continue
                    breaches.append(f"{path}:{number}: includes \"{target}\": folder '{owner_name}' "
                                    f"may not include '{target_name}'\n"
                                    f"  rule: '{target_name}' is test-only: only */tests/, and folders that "
                                    f"may include any folder, include it")
                    continue
                if owner.any or target_name in owner.allowed:
                    continue
                breaches.append(f"{path}:{number}: includes \"{target}\": folder '{owner_name}' "
                                f"may not include '{target_name}'\n  rule: {rule_text(owner)}")
    return breaches


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the repository to check (default: this one)")
    args = parser.parse_args()
    try:
        breaches = check(os.path.abspath(args.root))
    except LayoutError as e:
        print(e, file=sys.stderr)
        return 2
    for b in breaches:
        print(b)
    if breaches:
        print(f"layering check: {len(breaches)} breach(es) of the folder graph in README.md", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
