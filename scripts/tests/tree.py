"""Small temporary git work trees for the tests of the repository checks."""
import os
import subprocess
import sys
import tempfile

SCRIPTS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
REPO = os.path.normpath(os.path.join(SCRIPTS, ".."))


class Tree:
    """A fresh git work tree in a temporary directory, removed by cleanup()."""

    def __init__(self, files):
        self._dir = tempfile.TemporaryDirectory(prefix="qxdk-check-")
        self.root = self._dir.name
        subprocess.run(["git", "init", "-q", self.root], check=True)
        for path, text in files.items():
            self.write(path, text)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def run(self, script):
        """Runs scripts/<script> on the tree; (exit status, standard output, standard error)."""
        done = subprocess.run([sys.executable, os.path.join(SCRIPTS, script), "--root", self.root],
                              capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr

    def cleanup(self):
        self._dir.cleanup()


def repo_file(path):
    with open(os.path.join(REPO, path), encoding="utf-8") as f:
        return f.read()
