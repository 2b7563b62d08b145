#!/usr/bin/env python3
"""Runs the Python example of README.md (the python block of "Build a model in Python") in the
folder out/python of the repository, with the module of the given build folder, so that it writes
out/python/conv_relu.qxir: readme_example.py [build]."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADING = "## Build a model in Python\n"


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
    folder = os.path.join(ROOT, "out", "python")
    os.makedirs(folder, exist_ok=True)
    return subprocess.run([python, "-c", example_code()], cwd=folder, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
