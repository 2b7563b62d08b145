#!/usr/bin/env python3
"""Runs every command of the README's fenced blocks against a build's programs.

Every fenced block of the README is of one of these kinds, named by its info string:
  sh setup   (before every sh and python block) the lines that put the build's programs on PATH and its Python module on PYTHONPATH.
             They are run by bash from a folder in which "build" is the build folder given, as a
             user runs them from the repository root; PATH and PYTHONPATH as they leave them are
             those of every later block.
  sh         commands, one per line (a line ending in a backslash goes on with the next; '#'
             lines are comments), each run by bash in turn in one empty work folder; a command
             fails when its status is not 0 ("! command" states a command that must fail).
  python     a script, run whole by Debian's python3 in the same work folder.
  sh make    make commands ("make TARGET [NAME=VALUE...]"), the commands that build and run the
             rest. Running them here would run this test within itself; each is checked with
             "make -n" on the repository's Makefile, so a target or variable that is gone fails.
Any other kind of fenced block, and a command of ours in an indented block (where it would be run
by nobody), is an error. The first block that fails ends the run, naming its line, its section and
the command, with what the command printed.

Usage: scripts/readme_examples.py [--readme FILE] [--build DIR] [--work DIR]
Exit status 0 when every block ran; 1 when one failed; 2 when the README is malformed.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KINDS = ("sh setup", "sh", "python", "sh make")
FENCE = re.compile(r"^```(.*)$")
# The first word of a line that an indented block would hold if it were a command of the guide.
COMMAND_WORD = re.compile(r"^(qxdk-\S+|make|python3?|mkdir|cmp)\b")
MAKE_LINE = re.compile(r"^make(?: [A-Za-z0-9_-]+)(?: [A-Z_][A-Z0-9_]*=\S*)*$")
OUTPUT_TAIL = 4000


class ReadmeError(Exception):
    pass


class Block:
    def __init__(self, kind, line, section, text):
        self.kind = kind
        self.line = line  # line of the opening fence
        self.section = section
        self.text = text

    def where(self, readme):
        return f'{readme}:{self.line}: {self.kind} block of "{self.section}"'


def read_blocks(path):
    """The fenced blocks of the README at `path`, in order."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks = []
    section = "(top)"
    i = 0
    previous_blank = True
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            section = line.lstrip("#").strip()
        fence = FENCE.match(line)
        if fence:
            kind = fence.group(1).strip()
            end = next((j for j in range(i + 1, len(lines)) if lines[j] == "```"), None)
            if end is None:
                raise ReadmeError(f"{path}:{i + 1}: a fenced block that is never closed")
            if kind not in KINDS:
                raise ReadmeError(f"{path}:{i + 1}: a fenced block of kind '{kind}': every block is sh setup, "
                                  f"sh, python or sh make, so that it is run or checked")
            blocks.append(Block(kind, i + 1, section, "\n".join(lines[i + 1:end]) + "\n"))
            i = end + 1
            previous_blank = False
            continue
        if previous_blank and line.startswith("    ") and COMMAND_WORD.match(line.strip()):
            raise ReadmeError(f"{path}:{i + 1}: a command in an indented block, which nothing runs: "
                              f"put it in a fenced block")
        previous_blank = line.strip() == "" or (previous_blank and line.startswith("    "))
        i += 1
    return blocks


def commands(text):
    """The commands of an sh block: continued lines joined, comments and blank lines left out."""
    result = []
    pending = ""
    for line in text.split("\n"):
        if not pending and (not line.strip() or line.lstrip().startswith("#")):
            continue
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        result.append((pending + line).strip())
        pending = ""
    if pending:
        result.append(pending.strip())
    return result


def python_interpreter():
    # Debian's interpreter, for which the module is built.
    return "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def tail(text):
    return text if len(text) <= OUTPUT_TAIL else "...\n" + text[-OUTPUT_TAIL:]


class Runner:
    def __init__(self, readme, build, work):
        self.readme = readme
        self.build = os.path.abspath(build)
        self.work = work
        self.env = None

    def fail(self, block, what, done):
        output = (done.stdout or "") + (done.stderr or "")
        print(f"{block.where(self.readme)}: {what} ended with status {done.returncode}", file=sys.stderr)
        if output:
            print(tail(output).rstrip("\n"), file=sys.stderr)
        return False

    def setup(self, block):
        """Runs the set-up lines where "build" is the build folder; keeps the environment they leave."""
        place = tempfile.mkdtemp(prefix="qxdk-readme-setup-")
        try:
            os.symlink(self.build, os.path.join(place, "build"))
            script = block.text + '\nprintf "%s\\0%s" "$PATH" "${PYTHONPATH:-}"\n'
            done = subprocess.run(["bash", "-e", "-c", script], cwd=place, capture_output=True, text=True)
            if done.returncode != 0:
                return self.fail(block, "the set-up", done)
            path, pythonpath = done.stdout.split("\0")[-2:]
            # The symlinked folder, as the real build folder: the link goes with the set-up's folder.
            link = os.path.join(place, "build")
            self.env = dict(os.environ, PATH=path.replace(link, self.build),
                            PYTHONPATH=pythonpath.replace(link, self.build))
            return True
        finally:
            shutil.rmtree(place)

    def sh(self, block):
        for command in commands(block.text):
            done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", command], cwd=self.work, env=self.env,
                                  capture_output=True, text=True)
            if done.returncode != 0:
                return self.fail(block, f"command `{command}`", done)
        return True

    def python(self, block):
        done = subprocess.run([python_interpreter(), "-"], input=block.text, cwd=self.work, env=self.env,
                              capture_output=True, text=True)
        if done.returncode != 0:
            return self.fail(block, "the python script", done)
        return True

    def make(self, block):
        for command in commands(block.text):
            command = command.split("#")[0].strip()
            if not MAKE_LINE.match(command):
                print(f"{block.where(self.readme)}: `{command}` is no make command of the form "
                      f"make TARGET [NAME=VALUE...]", file=sys.stderr)
                return False
            # Run from a test under make test, it is no sub-make of that make.
            env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
            done = subprocess.run(["make", "-n", "-C", ROOT] + command.split()[1:], capture_output=True, text=True,
                                  env=env)
            if done.returncode != 0:
                return self.fail(block, f"`{command}` (checked with make -n)", done)
        return True

    def run(self, blocks):
        for block in blocks:
            if block.kind == "sh setup":
                ok = self.setup(block)
            elif block.kind == "sh make":
                ok = self.make(block)
            elif self.env is None:
                print(f"{block.where(self.readme)}: comes before the sh setup block", file=sys.stderr)
                ok = False
            elif block.kind == "sh":
                ok = self.sh(block)
            else:
                ok = self.python(block)
            if not ok:
                return False
            print(f"ran {block.where(self.readme)}")
        return True


def main():
    parser = argparse.ArgumentParser(description="Runs the commands of the README's fenced blocks.")
    parser.add_argument("--readme", default=os.path.join(ROOT, "README.md"))
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--work", help="the work folder (default: a fresh temporary one, removed after)")
    args = parser.parse_args()
    try:
        blocks = read_blocks(args.readme)
    except (OSError, ReadmeError) as e:
        print(e, file=sys.stderr)
        return 2
    if args.work:
        os.makedirs(args.work, exist_ok=True)
        return 0 if Runner(args.readme, args.build, args.work).run(blocks) else 1
    with tempfile.TemporaryDirectory(prefix="qxdk-readme-") as work:
        return 0 if Runner(args.readme, args.build, work).run(blocks) else 1


if __name__ == "__main__":
    sys.exit(main())
