"""The format check on small trees: formatted files pass, a badly formatted one is named."""
import unittest

from tree import Tree, repo_file

FORMATTED = '// A formatted file.\n#include <cstdint>\n\nint32_t Twice(int32_t x) { return 2 * x; }\n'
FILES = {
    ".clang-format": repo_file(".clang-format"),
    ".gitignore": "/build/\n",
    "a/good.cpp": FORMATTED,
    "a/good.h": "// A formatted header.\n#pragma once\n\nint Half(int x);\n",
    "build/generated.cpp": "int  Ignored( ){return 0;}\n",  # ignored by git
    "a/notes.txt": "int  NotCpp( ){return 0;}\n",
}


class FormatCheckTest(unittest.TestCase):
    def check(self, changes):
        tree = Tree({**FILES, **changes})
        self.addCleanup(tree.cleanup)
        return tree.run("check_format.py")

    def test_formatted_tree_passes(self):
        self.assertEqual(self.check({}), (0, "", ""))

    def test_badly_formatted_files_are_named(self):
        cases = [
            ("spacing in a source", {"a/bad.cpp": "int  Thrice( int x ){return 3*x;}\n"}, ["a/bad.cpp:1"]),
            ("a line past 120 columns in a header",
             {"b/long.h": "#pragma once\nint Sum(int aaaaaaaaaaaaaaaaaaaa, int bbbbbbbbbbbbbbbbbbbbbbbb, int "
                          "cccccccccccccccccccccccc, int dddddddddddddddddddddddddd, int eeee);\n"},
             ["b/long.h:2"]),
            ("two files at fault", {"a/bad.cpp": "int  Thrice( int x ){return 3*x;}\n",
                                    "c/bad.h": "#pragma once\nint   Four( );\n"}, ["a/bad.cpp:1", "c/bad.h:2"]),
        ]
        # Each case: the files added, and the file:line of each file's first fault.
        for name, changes, want in cases:
            with self.subTest(name):
                status, out, err = self.check(changes)
                self.assertEqual(status, 1, name)
                for place in want:
                    self.assertIn(f"{place}:", out, name)
                paths = " ".join(place.split(":")[0] for place in want)
                self.assertIn(f"{len(want)} file(s) differ from clang-format's layout: {paths}", err, name)
                self.assertNotIn("good", out + err, name)


if __name__ == "__main__":
    unittest.main()
