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
    """Where qxdk-cc stops on `model`: "compiled" when it wrote the packed model, else the stage of
    its not-implemented report, the message of its internal-error report, or its status."""
    cc = os.path.join(BUILD, "compiler", "qxdk-cc")
    if os.path.exists(os.path.join(ROOT, target)):
        os.remove(os.path.join(ROOT, target))
    result = subprocess.run([cc, "--framework", "qxir", "--model", model, "--march", march, "-o", target,
                             "--input-layout", "NHWC", "-O3"], capture_output=True, text=True, cwd=ROOT)
    if result.returncode == 0 and os.path.exists(os.path.join(ROOT, target)):
        return "compiled"
    found = re.search(r"^not implemented: \S+: (.*)$", result.stderr, re.M)
    if found:
        return found.group(1)
    found = re.search(r"^file=\S+, in <>, internal error: (.*)$", result.stderr, re.M)
    if found:
        return "internal error: " + found.group(1)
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
        # Both generations compile the sample and the example to their packed models.
        for march, suffix in (("doraq", ""), ("velna2", "_velna2")):
            self.assertEqual(compile_stop("samples/demo_net.qxir", "out/python/sample%s.qxm" % suffix, march), "compiled")
            self.assertEqual(compile_stop(MODEL, "out/python/conv_relu%s.qxm" % suffix, march), "compiled")


if __name__ == "__main__":
    unittest.main()
