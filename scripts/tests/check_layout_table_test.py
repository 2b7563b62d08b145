"""The layout-table check: the generator's own output passes; a changed, shortened or missing
table fails and names the first differing line."""
import unittest

from tree import Tree, repo_file

GENERATOR = repo_file("scripts/gen_layout_table.py")
TABLE = repo_file("runtime/layout/layout_table.def")


class LayoutTableCheckTest(unittest.TestCase):
    def check(self, table):
        files = {"scripts/gen_layout_table.py": GENERATOR}
        if table is not None:
            files["runtime/layout/layout_table.def"] = table
        tree = Tree(files)
        self.addCleanup(tree.cleanup)
        return tree.run("check_layout_table.py")

    def test_generated_table_passes(self):
        self.assertEqual(self.check(TABLE), (0, "", ""))

    def test_changed_tables_fail_at_their_first_difference(self):
        lines = TABLE.split("\n")
        row = next(i for i, l in enumerate(lines) if l.startswith("QXRT_LAYOUT(  2,"))
        edited = list(lines)
        edited[row] = edited[row].replace("NCHW_NATIVE,", "NCHW_NATIVX,")
        cases = [
            ("a changed row", "\n".join(edited), row + 1),
            ("the last row missing", "\n".join(lines[:-2] + [""]), len(lines) - 1),
            ("a row added at the end", TABLE + "QXRT_LAYOUT(531, EXTRA, 0, 1, 1, 1, 1, 1, 0, 1, 0, 255, 255)\n",
             len(lines)),
        ]
        for name, table, want_line in cases:
            with self.subTest(name):
                status, out, _ = self.check(table)
                self.assertEqual(status, 1, name)
                self.assertTrue(out.startswith(f"runtime/layout/layout_table.def:{want_line}: differs from the output of "
                                               "scripts/gen_layout_table.py\n"), f"{name}: {out[:200]}")
                self.assertIn("regenerate with: scripts/gen_layout_table.py > runtime/layout/layout_table.def", out, name)

    def test_missing_table_fails(self):
        status, _, err = self.check(None)
        self.assertEqual(status, 1)
        self.assertIn("runtime/layout/layout_table.def: cannot read", err)


if __name__ == "__main__":
    unittest.main()
