#!/usr/bin/env python3
"""Checks that every #include "x/..." and every library link of our own follows the folder graph.

The graph is written once, in the Layout table of docs/layout.md: one row per folder, low to high,
whose third column lists the folders it may use. A folder may always use its own files and
targets; a subfolder without a row of its own (compiler/convert/) belongs to its parent's row, and
tests (any tests/ folder below it) belong to the folder too. A row may list only folders of earlier
rows, so the graph has no cycle. A row whose third column says "any folder" may use everything;
one that also says "test-only" may be used only by tests and by folders that may use any folder.

Two checks, both always run:
  - includes: every #include "x/..." line of our C++ files (tracked or new and not ignored).
  - links: every dependency in the CMakeLists.txt files of the folders (the top-level one names
    folders and options, it is no folder). A target belongs to the folder whose CMakeLists.txt
    defines it: qxdk_folder (its library, LIBRARY or qxdk_<path with _>, and its test program
    <path with _>_tests and helper programs, and those of each of its SUBFOLDERS), qxdk_library, qxdk_library_variants,
    qxdk_executable, qxdk_test, add_library, add_executable. Its dependencies are read from
    PUBLIC_DEPS, PRIVATE_DEPS and TEST_DEPS (the test program's), DEPS, target_link_libraries
    (target may be another folder's) and the target names inside generator expressions ($<...>,
    also in source lists and target_sources). Only targets that some CMakeLists.txt defines are
    checked; other names are outside packages, and ${...} words are skipped. The test support may
    be linked by test programs (TEST_DEPS, qxdk_test, helper programs) and by targets defined or
    linked in a tests/ folder.

Usage: scripts/check_layering.py [--root DIR]. Prints one line per breach,
    path:line: includes "x/y.h": folder 'a' may not include 'b'
    path:line: links "target": folder 'a' may not link 'b'
each followed by the rule of folder 'a' ("  rule: ..."), or "path: folder 'x' is not in the
Layout table" for a file outside the table's folders; then it counts them on standard error and
exits with status 1 when there is any; 0 otherwise; 2 when docs/layout.md has no usable Layout
table.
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
CMAKE_LISTS = "CMakeLists.txt"
# The file whose "## Layout" section holds the table.
LAYOUT_FILE = "docs/layout.md"


class LayoutError(Exception):
    pass


class Folder:
    def __init__(self, name, line, rank):
        self.name = name
        self.line = line  # line of the row in the layout file
        self.rank = rank  # row position, low to high
        self.allowed = []  # folders it may use, as written
        self.any = False  # may use every folder
        self.test_only = False  # may be used only by tests and folders that may use any folder


def read_layout(root):
    """The folders of the Layout table, by name, and the table's own breaches."""
    layout_path = LAYOUT_FILE
    try:
        with open(os.path.join(root, layout_path), encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise LayoutError(f"{layout_path}: cannot read: {e.strerror}")
    start = next((i for i, l in enumerate(lines) if l.strip() == "## Layout"), None)
    if start is None:
        raise LayoutError(f"{layout_path}: no '## Layout' section")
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
            raise LayoutError(f"{layout_path}:{i + 1}: a Layout row needs `folder/`, what it holds, and what it may include")
        folder = Folder(m.group(1), i + 1, len(folders))
        rule = cells[2]
        folder.any = "any folder" in rule
        folder.test_only = "test-only" in rule
        folder.allowed = [] if folder.any else [n for n in LISTED.findall(rule)]
        folders[folder.name] = folder
    if not folders:
        raise LayoutError(f"{layout_path}: the Layout section has no table")
    breaches = []
    for folder in folders.values():
        for name in folder.allowed:
            other = folders.get(name)
            if other is None:
                breaches.append(f"{layout_path}:{folder.line}: folder '{folder.name}' lists '{name}', "
                                f"which is not in the Layout table")
            elif other.rank >= folder.rank:
                breaches.append(f"{layout_path}:{folder.line}: folder '{folder.name}' lists '{name}', "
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
    """Whether `path` lies in a tests/ folder of its owner, also one of a subfolder without a row."""
    rest = path[len(owner) + 1:] if owner else path
    return rest.startswith("tests/") or "/tests/" in rest


def repository_files(root):
    """Tracked files and new ones that git does not ignore."""
    out = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
                         check=True, capture_output=True).stdout.decode("utf-8")
    files = sorted({p for p in out.split("\0") if p})
    return [p for p in files if os.path.isfile(os.path.join(root, p))]


def rule_text(folder):
    if folder.any:
        return f"folder '{folder.name}' may use any folder"
    if not folder.allowed:
        return f"folder '{folder.name}' may use no other folder"
    return f"folder '{folder.name}' may use: " + ", ".join(folder.allowed)


def refusal(owner, used_name, folders, in_tests):
    """The rule that keeps folder `owner` from using folder `used_name`, or None when it may."""
    if used_name == owner.name:
        return None
    used = folders[used_name]
    if used.test_only:
        if in_tests or owner.any:
            return None
        return f"'{used_name}' is test-only: only tests, and folders that may use any folder, use it"
    if owner.any or used_name in owner.allowed:
        return None
    return rule_text(owner)


def check_includes(root, files, folders):
    breaches = []
    top_dirs = {name.split("/")[0] for name in folders}
    for path in files:
        if not path.endswith(CXX_SUFFIXES):
            continue
        owner_name = folder_of(path, folders)
        if owner_name is None:
            if "/" in path:
                breaches.append(f"{path}: folder '{path.split('/')[0]}' is not in the Layout table")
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
                                        f"is not in the Layout table")
                    continue
                rule = refusal(owner, target_name, folders, in_tests)
                if rule is not None:
                    breaches.append(f"{path}:{number}: includes \"{target}\": folder '{owner_name}' "
                                    f"may not include '{target_name}'\n  rule: {rule}")
    return breaches


# --- CMake ---------------------------------------------------------------------------------------

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
BRACKET_OPEN = re.compile(r"\[(=*)\[")
UNQUOTED = re.compile(r'(?:[^\s()#"\\]|\\.)+')
# A variable reference, innermost first: ${x}, $ENV{x}, $CACHE{x}.
VARIABLE = re.compile(r"\$(?:ENV|CACHE)?\{[^${}]*\}")
LIST_SEPARATOR = re.compile(r"(?<!\\);")
# A target name inside a generator expression: $<TARGET_OBJECTS:x>, $<LINK_GROUP:RESCAN,a,b>.
GENEX_WORD = re.compile(r"[A-Za-z0-9_.+-]+(?:::[A-Za-z0-9_.+-]+)*")
HIDDEN = "\0"  # stands for the characters of a variable reference


class Word:
    def __init__(self, text, line, in_genex):
        self.text = text  # None for a list element made of variables (${x}, name_${x}): it holds its place
        self.line = line
        self.in_genex = in_genex  # read from inside $<...>, so it may sit in a source list

    def plain(self):
        """The word when it is a plain name, not a variable's nor one inside a generator expression."""
        return None if self.text is None or self.in_genex else self.text


def _skip_comment(text, i, line):
    """Skips the comment at text[i] ('#'): a bracket comment #[[...]] or the rest of the line."""
    m = BRACKET_OPEN.match(text, i + 1)
    if m is None:
        end = text.find("\n", i)
        return (len(text) if end < 0 else end), line
    close = "]" + m.group(1) + "]"
    end = text.find(close, m.end())
    end = len(text) if end < 0 else end + len(close)
    return end, line + text.count("\n", i, end)


def _words(arg_text, line):
    """The list elements of one argument as Words, or the target-like words of its generator expressions."""
    hidden = arg_text
    while True:
        unhidden = VARIABLE.sub(lambda m: HIDDEN * len(m.group(0)), hidden)
        if unhidden == hidden:
            break
        hidden = unhidden
    words = []
    if "$<" in hidden:
        for m in GENEX_WORD.finditer(hidden):
            before = hidden[m.start() - 1] if m.start() else ""
            after = hidden[m.end()] if m.end() < len(hidden) else ""
            if HIDDEN not in (before, after):
                words.append(Word(m.group(0), line + hidden.count("\n", 0, m.start()), True))
        return words or [Word(None, line, True)]
    pos = 0
    for piece in LIST_SEPARATOR.split(hidden):
        word = piece.strip()
        if word:
            start = pos + piece.index(word)
            words.append(Word(None if HIDDEN in word else word, line + hidden.count("\n", 0, start), False))
        pos += len(piece) + 1
    return words


def cmake_commands(text):
    """The command invocations of a CMake file: (lower-case name, [Word, ...]) with each word's line."""
    commands = []
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            continue
        if c == "#":
            i, line = _skip_comment(text, i, line)
            continue
        m = IDENTIFIER.match(text, i)
        if m is None:
            i += 1
            continue
        j = m.end()
        while j < n and text[j] in " \t":
            j += 1
        if j >= n or text[j] != "(":
            i = m.end()
            continue
        i = j + 1
        words = []
        depth = 0
        while i < n:
            c = text[i]
            if c == "\n":
                line += 1
                i += 1
            elif c in " \t\r":
                i += 1
            elif c == "#":
                i, line = _skip_comment(text, i, line)
            elif c == "(":
                depth += 1
                i += 1
            elif c == ")":
                i += 1
                if depth == 0:
                    break
                depth -= 1
            elif c == '"':
                j = i + 1
                while j < n and text[j] != '"':
                    j += 2 if text[j] == "\\" else 1
                words += _words(text[i + 1:j], line)
                line += text.count("\n", i, j)
                i = j + 1
            else:
                b = BRACKET_OPEN.match(text, i)
                if b is not None:
                    close = "]" + b.group(1) + "]"
                    end = text.find(close, b.end())
                    end = n if end < 0 else end
                    words += _words(text[b.end():end], line)
                    line += text.count("\n", i, end)
                    i = end + len(close)
                    continue
                u = UNQUOTED.match(text, i)
                if u is None:
                    i += 1
                    continue
                words += _words(u.group(0), line)
                i = u.end()
        commands.append((m.group(0).lower(), words))
    return commands


# The folder helpers of cmake/qxdk.cmake, parsed as cmake_parse_arguments does:
# (options, one-value keywords, multi-value keywords).
HELPERS = {
    "qxdk_folder": ((), ("LIBRARY", "DEVICE_NAME"), ("PUBLIC_DEPS", "PRIVATE_DEPS", "TEST_DEPS", "EXTRA_SOURCES",
                                                      "EXCLUDE", "VARIANTS", "SUBFOLDERS")),
    "qxdk_library": (("SHARED", "OBJECT"), (), ("SOURCES", "PUBLIC_DEPS", "PRIVATE_DEPS")),
    "qxdk_library_variants": ((), ("DEVICE_NAME",), ("SOURCES", "VARIANTS", "PUBLIC_DEPS", "PRIVATE_DEPS")),
    "qxdk_executable": ((), (), ("SOURCES", "DEPS")),
    "qxdk_test": ((), ("PREFIX",), ("SOURCES", "DEPS")),
}
LIBRARY_DEPS = ("PUBLIC_DEPS", "PRIVATE_DEPS", "DEPS")
SOURCE_LISTS = ("SOURCES", "EXTRA_SOURCES")
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES",
                 "debug", "optimized", "general"}


def _parse_helper(name, words):
    """cmake_parse_arguments on `words`: {keyword: [Word, ...]}, None holding what no keyword takes."""
    options, singles, multis = HELPERS[name]
    groups = {None: []}
    current = None
    single = False
    for word in words:
        key = word.plain()
        if key in options:
            groups.setdefault(key, [])
            current, single = None, False
        elif key in singles or key in multis:
            groups.setdefault(key, [])  # a keyword given twice keeps the words of both
            current, single = key, key in singles
        else:
            groups[current].append(word)
            if single:
                current, single = None, False
    return groups


def _dependencies(groups):
    """The dependency words of a parsed helper call: its deps, and the generator expressions of its sources."""
    words = [w for key in LIBRARY_DEPS for w in groups.get(key, [])]
    return words + [w for key in SOURCE_LISTS for w in groups.get(key, []) if w.in_genex]


class Target:
    def __init__(self, path, owner, is_test):
        self.path = path  # the CMakeLists.txt that defines it
        self.owner = owner  # its Layout folder, or None when that is not in the table
        self.is_test = is_test  # a test program or helper, or defined in a tests/ folder


class Link:
    def __init__(self, path, word, target, in_tests):
        self.path = path
        self.word = word  # the dependency as written
        self.target = target  # the name of the target that links it, or None when it is not known
        self.in_tests = in_tests


def check_links(root, files, folders):
    breaches = []
    parsed = []
    for path in files:
        if path == CMAKE_LISTS or not path.endswith("/" + CMAKE_LISTS):
            continue
        owner = folder_of(path, folders)
        if owner is None:
            breaches.append(f"{path}: folder '{path.split('/')[0]}' is not in the Layout table")
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            parsed.append((path, owner, cmake_commands(f.read())))

    targets = {}  # name -> Target, the first definition of each
    links = []

    def define(name, path, owner, is_test):
        if name not in targets:
            targets[name] = Target(path, owner, is_test)

    for path, owner, commands in parsed:
        in_tests = is_test_path(path, owner)
        folder_path = os.path.dirname(path)
        flat = folder_path.replace("/", "_")
        for command, words in commands:
            if command == "qxdk_folder":
                groups = _parse_helper(command, words)
                if "LIBRARY" not in groups:
                    library = "qxdk_" + flat
                else:  # None when the name is made of variables
                    library = groups["LIBRARY"][0].plain() if groups["LIBRARY"] else None
                tests = flat + "_tests"
                if library is not None:
                    define(library, path, owner, in_tests)
                define(tests, path, owner, True)
                # The folder's own tests, and those of each subfolder whose sources join its library.
                test_folders = [(folder_path, flat)]
                for word in groups.get("SUBFOLDERS", []):
                    if word.plain() is not None:
                        test_folders.append((folder_path + "/" + word.plain(), flat + "_" + word.plain()))
                        define(flat + "_" + word.plain() + "_tests", path, owner, True)
                for test_folder, test_flat in test_folders:
                    helpers = test_folder + "/tests/helpers/"
                    for f in files:
                        if f.startswith(helpers) and f.endswith(".cpp") and "/" not in f[len(helpers):]:
                            define(test_flat + "_" + os.path.basename(f)[:-len(".cpp")], path, owner, True)
                links += [Link(path, w, library, in_tests) for w in _dependencies(groups)]
                links += [Link(path, w, tests, True) for w in groups.get("TEST_DEPS", [])]
            elif command in HELPERS:
                name = words[0].plain() if words else None
                if name is None:
                    continue  # a name made of variables
                is_test = in_tests or command == "qxdk_test"
                define(name, path, owner, is_test)
                links += [Link(path, w, name, is_test) for w in _dependencies(_parse_helper(command, words[1:]))]
            elif command in ("add_library", "add_executable"):
                if not words:
                    continue
                name = words[0].plain()
                if name is not None:
                    define(name, path, owner, in_tests)
                rest = words[1:]
                for k, w in enumerate(rest):
                    # $<TARGET_OBJECTS:x> among the sources, or the target an ALIAS stands for
                    if w.in_genex or (k > 0 and rest[k - 1].plain() == "ALIAS"):
                        links.append(Link(path, w, name, in_tests))
            elif command in ("target_link_libraries", "target_sources"):
                if not words:
                    continue
                name = words[0].plain()
                for w in words[1:]:
                    if w.in_genex or (command == "target_link_libraries" and w.plain() not in LINK_KEYWORDS):
                        links.append(Link(path, w, name, in_tests))

    for link in links:
        used = targets.get(link.word.text)
        if used is None:
            continue  # an outside package, or no name of ours
        linker = targets.get(link.target) if link.target is not None else None
        if linker is not None:
            owner_name = linker.owner
            in_tests = link.in_tests or linker.is_test
        else:
            owner_name = folder_of(link.path, folders)
            in_tests = link.in_tests
        if owner_name is None:
            continue  # its CMakeLists.txt is reported already
        where = f"{link.path}:{link.word.line}: links \"{link.word.text}\""
        if used.owner is None:
            breaches.append(f"{where}: folder '{used.path.split('/')[0]}' is not in the Layout table")
            continue
        rule = refusal(folders[owner_name], used.owner, folders, in_tests)
        if rule is not None:
            breaches.append(f"{where}: folder '{owner_name}' may not link '{used.owner}'\n  rule: {rule}")
    return breaches


def check(root):
    """(breaches of the table, of the includes, of the links)."""
    folders, table = read_layout(root)
    files = repository_files(root)
    return table, check_includes(root, files, folders), check_links(root, files, folders)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the repository to check (default: this one)")
    args = parser.parse_args()
    try:
        table, includes, links = check(os.path.abspath(args.root))
    except LayoutError as e:
        print(e, file=sys.stderr)
        return 2
    breaches = table + includes + links
    for b in breaches:
        print(b)
    if breaches:
        kinds = [f"{len(includes)} in #include lines", f"{len(links)} in CMakeLists.txt links"]
        if table:
            kinds.insert(0, f"{len(table)} in the table")
        print(f"layering check: {len(breaches)} breach(es) of the folder graph in {LAYOUT_FILE} ({', '.join(kinds)})",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
