"""The device symbol check: a clean listing passes; a driver function defined or not left
undefined, a need outside the system libraries, and a symbol of another folder each fail with
their line. nm is a stand-in that prints the "library" file, a listing as `nm -D -C` writes it."""
import os
import stat
import subprocess
import sys
import unittest

from tree import SCRIPTS, Tree, repo_file

FAKE_NM = "#!/bin/sh\n# nm -D -C LIBRARY: the library here is its listing\ncat \"$3\"\n"

CLEAN = """\
                 w __cxa_finalize@GLIBC_2.17
                 w __gmon_start__
                 U memcpy@GLIBC_2.17
                 U operator new(unsigned long)@GLIBCXX_3.4
                 U __cxa_begin_catch@CXXABI_1.3
                 U _Unwind_Resume@GCC_3.0
                 U tnx_cpumem_alloc
                 U tnx_cpumem_free
                 U tnx_mem_alloc
                 U tnx_mem_free
                 U tnx_memcpy
0000000000008ce0 T qxrtQuantize
0000000000030598 B qxrt_stderr_detail
0000000000009460 T qxdk::StderrPrintInt(int)
0000000000009470 T qxdk::(anonymous namespace)::Fail(int, int)
0000000000009480 V typeinfo for qxdk::QxrtFileStream
0000000000009490 T qxdk::operator==(qxdk::QxrtFileStream const&, qxdk::QxrtFileStream const&)
0000000000007e70 W std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::_M_dispose()
00000000000129f8 u std::__detail::__to_chars_10_impl<unsigned int>(char*, unsigned int, unsigned int)::__digits
"""

RUNTIME_SOURCE = """\
// What the clean listing names.
int qxrtQuantize();
FILE* qxrt_stderr_detail;
namespace qxdk { void StderrPrintInt(int); struct QxrtFileStream {}; int Fail(int, int); }
"""


class DeviceSymbolCheckTest(unittest.TestCase):
    def setUp(self):
        # The runtime's sources lie in its subfolders; its tests' names are not the library's.
        self.tree = Tree({"runtime/base/tnx_driver.h": repo_file("runtime/base/tnx_driver.h"),
                          "runtime/layout/quantize.cpp": RUNTIME_SOURCE,
                          "runtime/base/tests/fake_device_driver.h": "void FakeDeviceDriver();\n"})
        self.addCleanup(self.tree.cleanup)
        self.nm = os.path.join(self.tree.root, "fake-nm")
        self.tree.write("fake-nm", FAKE_NM)
        os.chmod(self.nm, os.stat(self.nm).st_mode | stat.S_IXUSR)

    def check(self, *listings):
        paths = []
        for i, listing in enumerate(listings):
            name = f"lib{i}.so"
            self.tree.write(name, listing)
            paths.append(os.path.join(self.tree.root, name))
        done = subprocess.run([sys.executable, os.path.join(SCRIPTS, "check_device_symbols.py"), "--root",
                               self.tree.root, "--nm", self.nm] + paths, capture_output=True, text=True)
        return done.returncode, done.stdout.replace(self.tree.root + "/", ""), done.stderr

    def test_clean_listings_pass(self):
        self.assertEqual(self.check(CLEAN, CLEAN), (0, "", ""))

    def test_each_breach_is_named(self):
        lines = CLEAN.split("\n")
        without_memcpy = "\n".join(l for l in lines if not l.endswith(" tnx_memcpy"))
        cases = [
            ("a driver function linked in", without_memcpy + "0000000000001000 T tnx_memcpy\n",
             ["lib0.so: the driver function tnx_memcpy is not left undefined",
              "lib0.so: defines the driver function tnx_memcpy"]),
            ("a need of another folder", CLEAN + "                 U qxdk::MarchConfig::Size() const\n",
             ["lib0.so: needs qxdk::MarchConfig::Size() const, which is neither a driver function nor the "
              "system libraries'"]),
            ("a need of a library that is not the system's", CLEAN + "                 U deflate\n",
             ["lib0.so: needs deflate, which is neither a driver function nor the system libraries'"]),
            ("a class of another folder", CLEAN + "0000000000001000 T qxdk::Inst::Clone() const\n",
             ["lib0.so: defines qxdk::Inst::Clone() const, which is not of runtime/ (Inst)"]),
            ("a type of another folder in a runtime name",
             CLEAN + "0000000000001000 T qxdk::Fail(qxdk::MarchConfig const&)\n",
             ["lib0.so: defines qxdk::Fail(qxdk::MarchConfig const&), which is not of runtime/ (MarchConfig)"]),
            ("a typeinfo of another folder", CLEAN + "0000000000001000 V typeinfo for qxdk::Pass\n",
             ["lib0.so: defines typeinfo for qxdk::Pass, which is not of runtime/ (Pass)"]),
            ("a C function of another folder", CLEAN + "0000000000001000 T ReportErrorAndExit\n",
             ["lib0.so: defines ReportErrorAndExit, which is not of runtime/ (ReportErrorAndExit)"]),
            ("a name that only the runtime's tests write", CLEAN + "0000000000001000 T qxdk::FakeDeviceDriver()\n",
             ["lib0.so: defines qxdk::FakeDeviceDriver(), which is not of runtime/ (FakeDeviceDriver)"]),
        ]
        for name, listing, want in cases:
            with self.subTest(name):
                status, out, err = self.check(listing)
                self.assertEqual(status, 1, name)
                self.assertEqual(out.splitlines(), want, name)
                self.assertEqual(err, f"device symbol check: {len(want)} breach(es)\n", name)

    def test_unlistable_library_is_status_2(self):
        done = subprocess.run([sys.executable, os.path.join(SCRIPTS, "check_device_symbols.py"), "--root",
                               self.tree.root, "--nm", self.nm, os.path.join(self.tree.root, "missing.so")],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("missing.so: cannot list its dynamic symbols", done.stderr)


if __name__ == "__main__":
    unittest.main()
