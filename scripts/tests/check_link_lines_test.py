"""The link-line check, on a small planted layout file and build.ninja: a library listed twice, and a
named program that links a folder its row does not list, are reported; outside libraries and
unnamed programs' folders are not judged."""
import os
import subprocess
import sys
import unittest

from tree import SCRIPTS, Tree

LAYOUT = """# T

## Layout

| folder | what it holds | may include |
|---|---|---|
| `base/` | the lowest | none |
| `mid/` | the middle | `base/` |
| `top/` | the highest | `base/`, `mid/` |
| `bench/` | benchmarks | any folder |
"""


def rule(program, libraries):
    return (f"build {program}: CXX_EXECUTABLE_LINKER__x_QxdkRelAssert {program}.o | {' '.join(libraries)}\n"
            f"  FLAGS = -O2\n  LINK_LIBRARIES = {'  '.join(libraries)}\n  OBJECT_DIR = x\n\n")


class LinkLinesCheckTest(unittest.TestCase):
    def check(self, ninja, *programs):
        tree = Tree({"docs/layout.md": LAYOUT, "build/build.ninja": ninja})
        self.addCleanup(tree.cleanup)
        done = subprocess.run([sys.executable, os.path.join(SCRIPTS, "check_link_lines.py"), "--root", tree.root,
                               *programs], capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr

    def test_lines_in_folder_order_pass(self):
        ninja = (rule("top/tool", ["mid/libqxdk_mid.a", "base/libqxdk_base.a", "/usr/lib/libz.a", "-lpthread"]) +
                 rule("bench/b", ["top/libqxdk_top.a", "base/libqxdk_base.a"]) +
                 rule("mid/probe", ["mid/libqxdk_mid.a", "base/libqxdk_base.a"]))
        self.assertEqual(self.check(ninja, "top/tool", "mid/probe", "bench/b"), (0, "", ""))

    def test_breaches(self):
        cases = [
            ("a library twice", rule("top/tool", ["mid/libqxdk_mid.a", "base/libqxdk_base.a", "mid/libqxdk_mid.a"]),
             [], "build.ninja: program 'top/tool' lists \"mid/libqxdk_mid.a\" 2 times\n"),
            ("twice on an unnamed program too", rule("mid/t", ["base/libqxdk_base.a", "base/libqxdk_base.a"]), [],
             "build.ninja: program 'mid/t' lists \"base/libqxdk_base.a\" 2 times\n"),
            ("a named program linking upwards", rule("mid/probe", ["mid/libqxdk_mid.a", "top/libqxdk_top.a"]),
             ["mid/probe"], "build.ninja: program 'mid/probe' of folder 'mid' links \"top/libqxdk_top.a\" of folder "
             "'top'\n  rule: folder 'mid' may "),
        ]
        for name, ninja, programs, want in cases:
            with self.subTest(name):
                status, out, err = self.check(ninja, *programs)
                self.assertEqual(status, 1, name)
                self.assertTrue(out.startswith(want), f"{name}: {out}")
                self.assertEqual(err, "link-line check: 1 breach(es)\n", name)

    def test_unnamed_programs_may_link_any_folder(self):
        self.assertEqual(self.check(rule("mid/t", ["top/libqxdk_top.a", "mid/libqxdk_mid.a"])), (0, "", ""))

    def test_a_program_without_a_link_rule_is_an_error(self):
        status, out, err = self.check(rule("top/tool", ["base/libqxdk_base.a"]), "mid/absent")
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, "build.ninja: no link rule for program 'mid/absent'\n")


if __name__ == "__main__":
    unittest.main()
