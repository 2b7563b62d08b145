"""The layering check on small trees: clean includes pass, and each kind of breach is named."""
import unittest

from tree import Tree

README = """# Demo

## Layout

| folder | what it holds | may include |
|---|---|---|
| `low/` | the lowest | none |
| `mid/interface/` | the small interface of mid | `low/` |
| `mid/` | the middle | `low/`, `mid/interface/` |
| `top/` | the highest | `low/`, `mid/` |
| `testsupport/` | shared test support | any folder; test-only |
| `bench/` | benchmarks | any folder |

## Next
"""

# A tree that keeps every rule: own folder, listed folders, a subfolder seen from its parent,
# includes of other projects' headers, tests with the test support, benchmarks with anything.
CLEAN = {
    "README.md": README,
    ".gitignore": "/build/\n",
    "low/x.h": '#include <vector>\n#include "gtest/gtest.h"\n#include "low/y.h"\n',
    "low/y.h": "// nothing\n",
    "mid/interface/c.h": '#include "low/x.h"\n',
    "mid/b.h": '#include "mid/interface/c.h"\n#include "low/x.h"\n',
    "mid/b.cpp": '#include "mid/b.h"\n',
    "top/t.h": '#include "mid/b.h"\n  #  include "low/x.h"\n',
    "top/tests/t_test.cpp": '#include "top/t.h"\n#include "testsupport/s.h"\n',
    "testsupport/s.h": '#include "top/t.h"\n',
    "bench/b.cpp": '#include "top/t.h"\n#include "mid/interface/c.h"\n#include "testsupport/s.h"\n',
    "build/generated.cpp": '#include "top/t.h"\n',  # ignored by git, so not ours to check
    "low/notes.txt": '#include "top/t.h"\n',  # not a C++ file
}


class LayeringCheckTest(unittest.TestCase):
    def check(self, changes):
        tree = Tree({**CLEAN, **changes})
        self.addCleanup(tree.cleanup)
        return tree.run("check_layering.py")

    def test_clean_tree_passes(self):
        status, out, err = self.check({})
        self.assertEqual((status, out, err), (0, "", ""))

    def test_each_breach_names_file_line_and_rule(self):
        cases = [
            ("include of a higher folder", {"low/z.cpp": '// z\n\n#include "mid/b.h"\n'},
             'low/z.cpp:3: includes "mid/b.h": folder \'low\' may not include \'mid\'\n'
             "  rule: folder 'low' may include no other folder\n"),
            ("a subfolder is a folder of its own", {"mid/interface/d.h": '#include "mid/b.h"\n'},
             'mid/interface/d.h:1: includes "mid/b.h": folder \'mid/interface\' may not include \'mid\'\n'
             "  rule: folder 'mid/interface' may include: low\n"),
            ("the rows are not transitive", {"top/u.cpp": '#include "top/t.h"\n#include "mid/interface/c.h"\n'},
             'top/u.cpp:2: includes "mid/interface/c.h": folder \'top\' may not include \'mid/interface\'\n'
             "  rule: folder 'top' may include: low, mid\n"),
            ("tests belong to their folder", {"low/tests/x_test.cpp": '#include "top/t.h"\n'},
             'low/tests/x_test.cpp:1: includes "top/t.h": folder \'low\' may not include \'top\'\n'
             "  rule: folder 'low' may include no other folder\n"),
            ("test support outside the tests", {"mid/e.cpp": '#include "testsupport/s.h"\n'},
             'mid/e.cpp:1: includes "testsupport/s.h": folder \'mid\' may not include \'testsupport\'\n'
             "  rule: 'testsupport' is test-only: only */tests/, and folders that may include any folder, "
             "include it\n"),
            ("a new file that git does not track yet", {"mid/new.h": '#include "top/t.h"\n'},
             'mid/new.h:1: includes "top/t.h": folder \'mid\' may not include \'top\'\n'
             "  rule: folder 'mid' may include: low, mid/interface\n"),
            ("a folder missing from the table", {"extra/e.cpp": '#include "low/x.h"\n'},
             "extra/e.cpp: folder 'extra' is not in the README's Layout table\n"),
            ("an include of a folder missing from the table",
             {"extra/e.txt": "", "top/v.cpp": '#include "extra/e.h"\n'},
             'top/v.cpp:1: includes "extra/e.h": folder \'extra\' is not in the README\'s Layout table\n'),
        ]
        for name, changes, want in cases:
            with self.subTest(name):
                status, out, err = self.check(changes)
                self.assertEqual(status, 1, name)
                self.assertEqual(out, want, name)
                self.assertIn("1 breach(es)", err, name)

    def test_table_rows_may_list_only_lower_folders(self):
        cases = [
            ("a row lists a higher folder", "| `low/` | the lowest | `top/` |",
             "README.md:7: folder 'low' lists 'top', which is not below it (folders may include only lower rows)\n"),
            ("a row lists itself", "| `low/` | the lowest | `low/` |",
             "README.md:7: folder 'low' lists 'low', which is not below it (folders may include only lower rows)\n"),
            ("a row lists an unknown folder", "| `low/` | the lowest | `nowhere/` |",
             "README.md:7: folder 'low' lists 'nowhere', which is not in the Layout table\n"),
        ]
        for name, row, want in cases:
            with self.subTest(name):
                status, out, _ = self.check({"README.md": README.replace("| `low/` | the lowest | none |", row)})
                self.assertEqual((status, out), (1, want), name)

    def test_readme_without_a_layout_table_is_a_usage_error(self):
        status, out, err = self.check({"README.md": "# Demo\n\n## Layout\n\nNo table yet.\n"})
        self.assertEqual((status, out), (2, ""))
        self.assertIn("README.md: the Layout section has no table", err)


if __name__ == "__main__":
    unittest.main()
