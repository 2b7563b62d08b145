#!/usr/bin/env python3
"""Runs the Python example of README.md (the python block of "Building a model in Python") from
the repository root, with the module of the given build folder: readme_example.py [build]."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADING = "## Building a model in Python\n"


def example_code():
    """The text of the first python block after the heading."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    section = text[text.index(HEADING):]
    begin = section.index("```python\n") + len("```python\n")
    return section[begin:section.index("```\n", begin)]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    env = os.environ.copy()
    env["PYTHONPATH"] = os.path.join(ROOT, build, "python")
    # Debian's interpreter, for which the module is built.
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    return subprocess.run([python, "-c", example_code()], cwd=ROOT, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
