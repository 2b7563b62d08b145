#!/usr/bin/env python3
"""The Python example of README.md runs, writes the same bytes in two fresh runs, and qxdk-cc with
the sample's options takes its file as far as it takes the sample."""
import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QXDK_BUILD_DIR", os.path.join(ROOT, "build"))
MODEL = os.path.join(ROOT, "out", "python", "conv_relu.qxir")


def run_example():
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "readme_example.py"), os.path.relpath(BUILD, ROOT)],
                   check=True, cwd=ROOT)
    with open(MODEL, "rb") as model:
        return model.read()


def compile_stop(model, target, march="doraq"):
    """Where qxdk-cc stops on `model`: the stage of its not-implemented report, the message of its
    internal-error report, or its status ("compiled" when it wrote `target`)."""
    cc = os.path.join(BUILD, "compiler", "qxdk-cc")
    if os.path.exists(os.path.join(ROOT, target)):
        os.remove(os.path.join(ROOT, target))
    result = subprocess.run([cc, "--framework", "qxir", "--model", model, "--march", march, "-o", target,
                             "--input-layout", "NHWC", "-O3"], capture_output=True, text=True, cwd=ROOT)
    found = re.search(r"^not implemented: \S+: (.*)$", result.stderr, re.M)
    if found:
        return found.group(1)
    found = re.search(r"^file=\S+, in <>, internal error: (.*)$", result.stderr, re.M)
    if found:
        return "internal error: " + found.group(1)
    if result.returncode == 0 and os.path.getsize(os.path.join(ROOT, target)) > 0:
        return "compiled"
    return "status %d: %s" % (result.returncode, result.stderr[-2000:])


class ReadmeExampleTest(unittest.TestCase):
    def test_example_writes_the_same_model_twice(self):
        first = run_example()
        self.assertEqual(run_example(), first)
        self.assertGreater(len(first), 8)

    def test_compiler_takes_it_as_far_as_the_sample(self):
        if not os.path.exists(os.path.join(BUILD, "compiler", "qxdk-cc")):
            self.skipTest("qxdk-cc is not built")
        run_example()
        # Both stop at the second generation's performance analyzer, not built yet.
        self.assertEqual(compile_stop("samples/demo_net.qxir", "out/python/sample.qxm"), "V31PerfAnalyzer::Run")
        self.assertEqual(compile_stop(MODEL, "out/python/conv_relu.qxm"), "V31PerfAnalyzer::Run")
        # The first generation compiles both to their packed models.
        self.assertEqual(compile_stop("samples/demo_net.qxir", "out/python/sample_velna2.qxm", "velna2"), "compiled")
        self.assertEqual(compile_stop(MODEL, "out/python/conv_relu_velna2.qxm", "velna2"), "compiled")


if __name__ == "__main__":
    unittest.main()
