"""The layering check on small trees: clean includes and links pass, and each kind of breach is named."""
import unittest

from tree import Tree

LAYOUT = """# Demo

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
# includes of other projects' headers, tests with the test support, benchmarks with anything; and
# the same for the links, where outside packages, unknown names and ${...} words are no targets of ours.
CLEAN = {
    "docs/layout.md": LAYOUT,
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
    # The top level names folders; it is no folder of the table.
    "CMakeLists.txt": "add_subdirectory(low)\ntarget_link_libraries(qxdk_low INTERFACE qxdk_top)\n",
    "low/CMakeLists.txt": "qxdk_folder(PUBLIC_DEPS Threads::Threads qxdk_gone ${EXTRA} ${qxdk_top} qxdk_${part})\n"
                          "add_library(low_driver INTERFACE)\n",
    "mid/interface/CMakeLists.txt": "qxdk_folder(LIBRARY qxdk_mid_face PUBLIC_DEPS qxdk_low low_driver)\n",
    "mid/CMakeLists.txt": "qxdk_folder(\n  PUBLIC_DEPS qxdk_mid_face qxdk_low qxdk_mid_sub\n"
                          "  TEST_DEPS qxdk_testsupport\n)\n",
    "mid/sub/CMakeLists.txt": "qxdk_folder(PUBLIC_DEPS qxdk_mid_face)\n",  # qxdk_mid_sub, of mid's row
    "top/CMakeLists.txt": "qxdk_folder(PUBLIC_DEPS qxdk_mid qxdk_mid_sub qxdk_low)\n"
                          "qxdk_executable(top-tool SOURCES main.cpp DEPS qxdk_top)\n",
    "testsupport/CMakeLists.txt": "qxdk_folder(LIBRARY qxdk_testsupport PUBLIC_DEPS qxdk_top GTest::gtest)\n",
    "bench/CMakeLists.txt": "foreach(name b_benchmark)\n  add_executable(${name} ${name}.cpp)\n"
                            "  target_link_libraries(${name} PRIVATE qxdk_top qxdk_testsupport benchmark::benchmark)\n"
                            "endforeach()\n",
    "build/CMakeLists.txt": "target_link_libraries(qxdk_low PUBLIC qxdk_top)\n",
}


def append(path, text):
    """A change that adds lines to a CMakeLists.txt of the clean tree."""
    return {path: CLEAN[path] + text}


def breach_count(out):
    return sum(1 for line in out.splitlines() if not line.startswith("  "))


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
             "  rule: folder 'low' may use no other folder\n"),
            ("a subfolder is a folder of its own", {"mid/interface/d.h": '#include "mid/b.h"\n'},
             'mid/interface/d.h:1: includes "mid/b.h": folder \'mid/interface\' may not include \'mid\'\n'
             "  rule: folder 'mid/interface' may use: low\n"),
            ("the rows are not transitive", {"top/u.cpp": '#include "top/t.h"\n#include "mid/interface/c.h"\n'},
             'top/u.cpp:2: includes "mid/interface/c.h": folder \'top\' may not include \'mid/interface\'\n'
             "  rule: folder 'top' may use: low, mid\n"),
            ("tests belong to their folder", {"low/tests/x_test.cpp": '#include "top/t.h"\n'},
             'low/tests/x_test.cpp:1: includes "top/t.h": folder \'low\' may not include \'top\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("test support outside the tests", {"mid/e.cpp": '#include "testsupport/s.h"\n'},
             'mid/e.cpp:1: includes "testsupport/s.h": folder \'mid\' may not include \'testsupport\'\n'
             "  rule: 'testsupport' is test-only: only tests, and folders that may use any folder, use it\n"),
            ("a new file that git does not track yet", {"mid/new.h": '#include "top/t.h"\n'},
             'mid/new.h:1: includes "top/t.h": folder \'mid\' may not include \'top\'\n'
             "  rule: folder 'mid' may use: low, mid/interface\n"),
            ("a folder missing from the table", {"extra/e.cpp": '#include "low/x.h"\n'},
             "extra/e.cpp: folder 'extra' is not in the Layout table\n"),
            ("an include of a folder missing from the table",
             {"extra/e.txt": "", "top/v.cpp": '#include "extra/e.h"\n'},
             'top/v.cpp:1: includes "extra/e.h": folder \'extra\' is not in the Layout table\n'),
        ]
        for name, changes, want in cases:
            with self.subTest(name):
                status, out, err = self.check(changes)
                self.assertEqual(status, 1, name)
                self.assertEqual(out, want, name)
                self.assertIn("1 breach(es)", err, name)

    def test_allowed_uses_pass(self):
        cases = [
            ("a test program made by qxdk_test links the test support",
             append("top/CMakeLists.txt",
                    "qxdk_test(top_more_tests SOURCES more_test.cpp DEPS qxdk_top qxdk_testsupport)\n")),
            ("a folder's test program links the test support",
             append("top/CMakeLists.txt", "target_link_libraries(top_tests PRIVATE qxdk_testsupport)\n")),
            ("a helper program of the tests links the test support",
             {**append("mid/CMakeLists.txt", "target_link_libraries(mid_child PRIVATE qxdk_testsupport)\n"),
              "mid/tests/helpers/child.cpp": "int main() { return 0; }\n"}),
            ("a target of a tests/ folder links the test support",
             {"mid/tests/CMakeLists.txt": "add_executable(mid_probe probe.cpp)\n"
                                          "target_link_libraries(mid_probe PRIVATE qxdk_testsupport qxdk_mid)\n"}),
            ("an alias of a lower target",
             {**append("low/CMakeLists.txt", "add_library(demo::low ALIAS qxdk_low)\n"),
              **append("top/CMakeLists.txt", "target_link_libraries(qxdk_top PUBLIC demo::low)\n")}),
            ("tests of a subfolder without a row include the test support",
             {"mid/sub/tests/s_test.cpp": '#include "testsupport/s.h"\n#include "mid/b.h"\n'}),
        ]
        for name, changes in cases:
            with self.subTest(name):
                self.assertEqual(self.check(changes), (0, "", ""), name)

    def test_each_link_breach_names_file_line_and_rule(self):
        test_only = "  rule: 'testsupport' is test-only: only tests, and folders that may use any folder, use it\n"
        cases = [
            ("PUBLIC_DEPS of qxdk_folder, spread over lines",
             {"low/CMakeLists.txt": "# low/: the lowest\nqxdk_folder(\n  PUBLIC_DEPS Threads::Threads\n"
                                    "    qxdk_mid\n)\n"},
             'low/CMakeLists.txt:4: links "qxdk_mid": folder \'low\' may not link \'mid\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("target_link_libraries on a target of another folder",
             append("mid/CMakeLists.txt", "target_link_libraries(qxdk_mid_face PUBLIC qxdk_mid)\n"),
             'mid/CMakeLists.txt:5: links "qxdk_mid": folder \'mid/interface\' may not link \'mid\'\n'
             "  rule: folder 'mid/interface' may use: low\n"),
            ("a command name in capitals",
             append("top/CMakeLists.txt", "TARGET_LINK_LIBRARIES(low_driver INTERFACE qxdk_top)\n"),
             'top/CMakeLists.txt:3: links "qxdk_top": folder \'low\' may not link \'top\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("a subfolder without a row follows its parent's row",
             {"mid/sub/CMakeLists.txt": "qxdk_folder(PUBLIC_DEPS qxdk_mid_face qxdk_top)\n"},
             'mid/sub/CMakeLists.txt:1: links "qxdk_top": folder \'mid\' may not link \'top\'\n'
             "  rule: folder 'mid' may use: low, mid/interface\n"),
            ("TEST_DEPS follow the folder's row, plus the test support",
             {"low/CMakeLists.txt": "qxdk_folder(TEST_DEPS qxdk_testsupport qxdk_mid)\n"},
             'low/CMakeLists.txt:1: links "qxdk_mid": folder \'low\' may not link \'mid\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("a library's PUBLIC_DEPS on the test support",
             {"mid/sub/CMakeLists.txt": "qxdk_folder(PUBLIC_DEPS qxdk_mid_face qxdk_testsupport)\n"},
             'mid/sub/CMakeLists.txt:1: links "qxdk_testsupport": folder \'mid\' may not link \'testsupport\'\n'
             + test_only),
            ("a program that is no test links the test support",
             append("top/CMakeLists.txt", "qxdk_executable(top-check SOURCES check.cpp DEPS qxdk_testsupport)\n"),
             'top/CMakeLists.txt:3: links "qxdk_testsupport": folder \'top\' may not link \'testsupport\'\n'
             + test_only),
            ("comments are not read",
             {"low/CMakeLists.txt": 'qxdk_folder(PUBLIC_DEPS #[[ qxdk_mid\n qxdk_mid ]] qxdk_low # qxdk_mid ("\n'
                                    "  qxdk_top)\n# target_link_libraries(qxdk_low PUBLIC qxdk_mid)\n"},
             'low/CMakeLists.txt:3: links "qxdk_top": folder \'low\' may not link \'top\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("a list in one quoted argument",
             {"low/CMakeLists.txt": 'qxdk_folder(PUBLIC_DEPS "Threads::Threads;qxdk_mid")\n'},
             'low/CMakeLists.txt:1: links "qxdk_mid": folder \'low\' may not link \'mid\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("a generator expression among the links",
             append("low/CMakeLists.txt", "target_link_libraries(qxdk_low PRIVATE\n"
                                          "  $<LINK_GROUP:RESCAN,Threads::Threads,qxdk_mid_face>)\n"),
             'low/CMakeLists.txt:4: links "qxdk_mid_face": folder \'low\' may not link \'mid/interface\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("a generator expression among the sources",
             append("low/CMakeLists.txt", "add_library(low_objects OBJECT a.cpp $<TARGET_OBJECTS:qxdk_top>)\n"),
             'low/CMakeLists.txt:3: links "qxdk_top": folder \'low\' may not link \'top\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("a generator expression among a helper's sources",
             append("low/CMakeLists.txt", "qxdk_library(low_extra SOURCES a.cpp $<TARGET_OBJECTS:qxdk_top>)\n"),
             'low/CMakeLists.txt:3: links "qxdk_top": folder \'low\' may not link \'top\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("a target named by a variable belongs to the folder of its CMakeLists.txt",
             append("low/CMakeLists.txt", "target_link_libraries(${LOW_TARGET} qxdk_mid)\n"),
             'low/CMakeLists.txt:3: links "qxdk_mid": folder \'low\' may not link \'mid\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("an alias stands for its target",
             append("low/CMakeLists.txt", "add_library(demo::top ALIAS qxdk_top)\n"),
             'low/CMakeLists.txt:3: links "qxdk_top": folder \'low\' may not link \'top\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("the test program of a subfolder whose sources join its parent's library",
             {"top/CMakeLists.txt": "qxdk_folder(PUBLIC_DEPS qxdk_mid SUBFOLDERS part)\n",
              **append("low/CMakeLists.txt", "target_link_libraries(low_driver INTERFACE top_part_tests)\n")},
             'low/CMakeLists.txt:3: links "top_part_tests": folder \'low\' may not link \'top\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("a helper program of such a subfolder",
             {"top/CMakeLists.txt": "qxdk_folder(PUBLIC_DEPS qxdk_mid SUBFOLDERS part)\n",
              "top/part/tests/helpers/probe.cpp": "int main() { return 0; }\n",
              **append("low/CMakeLists.txt", "target_link_libraries(low_driver INTERFACE top_part_probe)\n")},
             'low/CMakeLists.txt:3: links "top_part_probe": folder \'low\' may not link \'top\'\n'
             "  rule: folder 'low' may use no other folder\n"),
            ("a CMakeLists.txt of a folder missing from the table",
             {"extra/CMakeLists.txt": "qxdk_folder(PUBLIC_DEPS qxdk_low)\n",
              **append("top/CMakeLists.txt", "target_link_libraries(qxdk_top PRIVATE qxdk_extra)\n")},
             "extra/CMakeLists.txt: folder 'extra' is not in the Layout table\n"
             'top/CMakeLists.txt:3: links "qxdk_extra": folder \'extra\' is not in the Layout table\n'),
        ]
        for name, changes, want in cases:
            with self.subTest(name):
                status, out, err = self.check(changes)
                self.assertEqual((status, out), (1, want), name)
                self.assertIn(f"{breach_count(want)} breach(es)", err, name)

    def test_one_run_names_include_and_link_breaches(self):
        status, out, err = self.check({
            "low/z.cpp": '#include "mid/b.h"\n',
            **append("mid/CMakeLists.txt", "target_link_libraries(qxdk_mid PUBLIC qxdk_top)\n"),
        })
        self.assertEqual(status, 1)
        self.assertEqual(out, 'low/z.cpp:1: includes "mid/b.h": folder \'low\' may not include \'mid\'\n'
                              "  rule: folder 'low' may use no other folder\n"
                              'mid/CMakeLists.txt:5: links "qxdk_top": folder \'mid\' may not link \'top\'\n'
                              "  rule: folder 'mid' may use: low, mid/interface\n")
        self.assertIn("2 breach(es) of the folder graph in docs/layout.md (1 in #include lines, 1 in CMakeLists.txt links)",
                      err)

    def test_table_rows_may_list_only_lower_folders(self):
        cases = [
            ("a row lists a higher folder", "| `low/` | the lowest | `top/` |",
             "docs/layout.md:7: folder 'low' lists 'top', which is not below it (folders may include only lower rows)\n"),
            ("a row lists itself", "| `low/` | the lowest | `low/` |",
             "docs/layout.md:7: folder 'low' lists 'low', which is not below it (folders may include only lower rows)\n"),
            ("a row lists an unknown folder", "| `low/` | the lowest | `nowhere/` |",
             "docs/layout.md:7: folder 'low' lists 'nowhere', which is not in the Layout table\n"),
        ]
        for name, row, want in cases:
            with self.subTest(name):
                status, out, _ = self.check({"docs/layout.md": LAYOUT.replace("| `low/` | the lowest | none |", row)})
                self.assertEqual((status, out), (1, want), name)

    def test_layout_file_without_a_table_is_a_usage_error(self):
        status, out, err = self.check({"docs/layout.md": "# Demo\n\n## Layout\n\nNo table yet.\n"})
        self.assertEqual((status, out), (2, ""))
        self.assertIn("docs/layout.md: the Layout section has no table", err)


if __name__ == "__main__":
    unittest.main()
