"""The README runner on small planted READMEs and a planted build: the blocks run in order in one
work folder with the set-up's PATH, and a failing command, a block of an unknown kind, a command in
an indented block and a make command the Makefile lacks are each named."""
import os
import subprocess
import sys
import tempfile
import unittest

from tree import SCRIPTS

# A program of the planted build: it succeeds on --good (writing its arguments to a file of the
# work folder) and fails on anything else, as a program fails on an unknown option.
PROGRAM = """#!/bin/sh
if [ "$1" = --good ]; then echo "$@" > good.txt; exit 0; fi
echo "unknown option $1" >&2
exit 2
"""

SETUP = '```sh setup\nexport PATH="$PWD/build/bin:$PATH"\nexport PYTHONPATH="$PWD/build/python"\n```\n'

GOOD = (
    "# Guide\n\n" + SETUP + "\n## Run\n\n"
    "```sh\n# a comment\nqxdk-tool --good \\\n    --more\nmkdir -p out\n! qxdk-tool --bad\n```\n\n"
    "## Python\n\n"
    "```python\nimport os, sys\n"
    "assert open('good.txt').read() == '--good --more\\n', open('good.txt').read()\n"
    "assert os.path.isdir('out')\n"
    "assert any(p.endswith('/python') for p in os.environ['PYTHONPATH'].split(':'))\n```\n\n"
    "## Make\n\n```sh make\nmake demo    # the demo\nmake fuzz FUZZ_SECONDS=60\n```\n")


class ReadmeExamplesTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="qxdk-readme-test-")
        self.addCleanup(self._dir.cleanup)
        self.root = self._dir.name
        self.build = os.path.join(self.root, "planted-build")
        os.makedirs(os.path.join(self.build, "bin"))
        os.makedirs(os.path.join(self.build, "python"))
        program = os.path.join(self.build, "bin", "qxdk-tool")
        with open(program, "w", encoding="utf-8") as f:
            f.write(PROGRAM)
        os.chmod(program, 0o755)

    def run_readme(self, text):
        readme = os.path.join(self.root, "README.md")
        with open(readme, "w", encoding="utf-8") as f:
            f.write(text)
        work = os.path.join(self.root, "work")
        done = subprocess.run([sys.executable, os.path.join(SCRIPTS, "readme_examples.py"), "--readme", readme,
                               "--build", self.build, "--work", work], capture_output=True, text=True)
        return done.returncode, done.stdout.replace(readme, "README.md"), done.stderr.replace(readme, "README.md")

    def test_every_block_runs_in_one_folder_with_the_setup_environment(self):
        status, out, err = self.run_readme(GOOD)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, 'ran README.md:3: sh setup block of "Guide"\n'
                              'ran README.md:10: sh block of "Run"\n'
                              'ran README.md:20: python block of "Python"\n'
                              'ran README.md:29: sh make block of "Make"\n')

    def test_failures_name_the_block_and_the_command(self):
        cases = [
            ("an option the program does not know", GOOD.replace("--good \\", "--goood \\"),
             'README.md:10: sh block of "Run": command `qxdk-tool --goood     --more` ended with status 2\n'
             "unknown option --goood\n"),
            ("a command stated to fail that succeeds", GOOD.replace("! qxdk-tool --bad", "! qxdk-tool --good"),
             'README.md:10: sh block of "Run": command `! qxdk-tool --good` ended with status 1\n'),
            ("a python script that fails", GOOD.replace("'--good --more\\n'", "'--good\\n'"),
             'README.md:20: python block of "Python": the python script ended with status 1\n'),
            ("a make target the Makefile lacks", GOOD.replace("make demo ", "make demonstration "),
             'README.md:29: sh make block of "Make": `make demonstration` (checked with make -n) ended with status 2\n'),
            ("a program outside the set-up's PATH", GOOD.replace("build/bin", "build/nothing"),
             'README.md:10: sh block of "Run": command `qxdk-tool --good     --more` ended with status 127\n'),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                status, out, err = self.run_readme(text)
                self.assertEqual(status, 1, name)
                self.assertTrue(err.startswith(want), f"{name}: {err}")

    def test_a_block_nothing_would_run_is_refused(self):
        cases = [
            ("a block of another kind", GOOD.replace("```sh\n# a comment", "```bash\n# a comment"),
             "README.md:10: a fenced block of kind 'bash': every block is sh setup, sh, python or sh make, "
             "so that it is run or checked\n"),
            ("a block without a kind", GOOD.replace("```sh\n# a comment", "```\n# a comment"),
             "README.md:10: a fenced block of kind '': every block is sh setup, sh, python or sh make, "
             "so that it is run or checked\n"),
            ("a command in an indented block", GOOD.replace("## Make\n", "## Make\n\n    qxdk-tool --good\n"),
             "README.md:29: a command in an indented block, which nothing runs: put it in a fenced block\n"),
            ("a block never closed", GOOD[:GOOD.rindex("```")], "README.md:29: a fenced block that is never closed\n"),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(self.run_readme(text), (2, "", want), name)

    def test_the_setup_comes_before_the_commands(self):
        text = GOOD.replace(SETUP, "").replace("## Python", SETUP + "## Python")
        status, _, err = self.run_readme(text)
        self.assertEqual((status, err), (1, 'README.md:6: sh block of "Run": comes before the sh setup block\n'))


if __name__ == "__main__":
    unittest.main()
