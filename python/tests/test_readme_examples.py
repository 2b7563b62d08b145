#!/usr/bin/env python3
"""Every fenced block of README.md runs against this build's programs (scripts/readme_examples.py),
none left out, and a README whose example has an option the program does not know fails, naming
the block and the command."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QXDK_BUILD_DIR", os.path.join(ROOT, "build"))
README = os.path.join(ROOT, "README.md")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import readme_examples  # noqa: E402


def run(readme):
    done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "readme_examples.py"), "--readme", readme,
                           "--build", BUILD], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


class ReadmeExamplesTest(unittest.TestCase):
    def test_every_block_runs(self):
        status, out, err = run(README)
        self.assertEqual(status, 0, err)
        blocks = readme_examples.read_blocks(README)
        self.assertEqual(out.splitlines(), [f"ran {b.where(README)}" for b in blocks])
        kinds = {b.kind for b in blocks}
        self.assertEqual(kinds, {"sh setup", "sh", "python", "sh make"})
        # Every program of the guide is among the commands.
        text = "".join(b.text for b in blocks)
        for program in ("qxdk-cc", "qxdk-model-check", "qxdk-sim", "qxdk-pred", "qxdk-perf", "qxdk-pack",
                        "qxdk-qxm-attach", "qxdk-disas", "qxdk-layout-convert", "qxdk-resize",
                        "qxdk-model-verifier"):
            self.assertIn(program + " ", text)

    def test_a_changed_option_fails_naming_the_block_and_command(self):
        with open(README, encoding="utf-8") as f:
            text = f.read()
        cases = [
            ("qxdk-cc", "--march doraq -O3 -g -o out/conv_relu.qxm", "--arch doraq -O3 -g -o out/conv_relu.qxm",
             '"Compile": command `qxdk-cc --framework qxir --model conv_relu.qxir --arch doraq -O3 -g '
             '-o out/conv_relu.qxm` ended with status 2\n'),
            ("qxdk-sim", "-n conv_relu -i input.bin -o out/sim\n", "--name conv_relu -i input.bin -o out/sim\n",
             '"Simulate": command `qxdk-sim -f out/conv_relu.qxm --name conv_relu -i input.bin -o out/sim` '
             'ended with status 2\n'),
            ("qxdk-layout-convert", "--dst-layout NCHW_NATIVE", "--dst-layout NHWC_NATIVE",
             '"Convert layouts": command `cmp out/input_nchw.bin out/sim/input_0_data_1x32x32x16_int8_NCHW_NATIVE.bin` '
             'ended with status 1\n'),
        ]
        for name, old, new, want in cases:
            with self.subTest(name):
                self.assertEqual(text.count(old), 1, name)
                with tempfile.TemporaryDirectory(prefix="qxdk-readme-copy-") as folder:
                    copy = os.path.join(folder, "README.md")
                    with open(copy, "w", encoding="utf-8") as f:
                        f.write(text.replace(old, new))
                    status, _, err = run(copy)
                self.assertEqual(status, 1, name)
                first = err.split("\n", 1)[0] + "\n"
                self.assertTrue(first.startswith(copy + ":") and first.endswith(want), f"{name}: {err}")


if __name__ == "__main__":
    unittest.main()
