#!/usr/bin/env python3
"""Depthwise convolutions built with the module, compiled by qxdk-cc for both generations and run by
qxdk-sim: every output value is the one computed here from the input, weights and bias (whole
shifts, so no rounding enters), on doraq and on velna2 alike (16-bit maps on doraq only)."""
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QXDK_BUILD_DIR", os.path.join(ROOT, "build"))
CC = os.path.join(BUILD, "compiler", "qxdk-cc")
SIM = os.path.join(BUILD, "tools", "sim", "qxdk-sim")
# Debian's interpreter, for which the module is built.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# Input shift 4, weight shift 0, bias shift 4 and output shift 4: an output integer is
# sum(x * w) + b, saturated to the map's element type.
MODEL_SCRIPT = """
import sys
import qxir_base as q
h, w, c, k, pad = (int(v) for v in sys.argv[1:6])
dtype = sys.argv[9]
weights = [int(v) for v in sys.argv[6].split(",")]
bias = [int(v) for v in sys.argv[7].split(",")]
data = q.CreateTensor("data", [1, h, w, c], dtype, [], [4], [])
out = q.CreateConvolutionLayer(data, "dw", c, [k, k], [1, 1], [pad, pad], [1, 1], c, True, False, "null",
                               dtype, "dw_out", "int8", "dw_weight", weights, "dw_bias", bias, False)
q.SetTensorShift("dw_weight", [0] * c)
q.SetTensorShift("dw_bias", [4] * c)
q.SetTensorShift(out, [4])
q.Model([out]).SerializeToFile(sys.argv[8])
"""


def expected_output(x, weights, bias, h, w, c, k, pad, bits):
    """NHWC output of the depthwise convolution with zero padding, saturated to `bits`."""
    limit = 1 << (bits - 1)
    out = []
    for oh in range(h):
        for ow in range(w):
            for ch in range(c):
                total = bias[ch]
                for kh in range(k):
                    for kw in range(k):
                        ih, iw = oh + kh - pad, ow + kw - pad
                        if 0 <= ih < h and 0 <= iw < w:
                            total += x[(ih * w + iw) * c + ch] * weights[(ch * k + kh) * k + kw]
                out.append(max(-limit, min(limit - 1, total)))
    return out


def dumped_values(path):
    with open(path) as dump:
        return [int(v) for line in dump if not line.startswith("#") for v in line.split()]


class DepthwiseRunTest(unittest.TestCase):
    def test_both_generations_compute_the_convolution(self):
        for tool in (CC, SIM):
            if not os.path.exists(tool):
                self.skipTest(tool + " is not built")
        env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
        # (H, W, C, kernel, padding, bits, marches): 1 x 1 kernels on maps 16 and 24 wide, whose
        # input reorder on doraq widens them to 32; a 3 x 3 kernel with padding 1 over two W blocks;
        # 16-bit maps, whose output reorder on doraq widens them to 128; 32 channels, whose first-
        # generation reorder is legalised in two steps.
        both = ("doraq", "velna2")
        for h, w, c, k, pad, bits, marches in ((16, 16, 16, 1, 0, 8, both), (8, 24, 16, 1, 0, 8, both),
                                               (8, 40, 16, 3, 1, 8, both), (16, 16, 16, 1, 0, 16, ("doraq",)),
                                               (8, 24, 16, 3, 1, 16, ("doraq",)), (16, 16, 32, 3, 1, 8, both)):
            name = "h%dw%dc%dk%db%d" % (h, w, c, k, bits)
            weights = [(i * 5) % 7 - 3 for i in range(c * k * k)]
            bias = [(ch * 5) % 17 - 8 for ch in range(c)]
            generator = random.Random(1)
            raw = bytes(generator.randrange(256) for _ in range(h * w * c * bits // 8))
            x = list(struct.unpack("<%d%s" % (h * w * c, "b" if bits == 8 else "h"), raw))
            want = expected_output(x, weights, bias, h, w, c, k, pad, bits)
            with tempfile.TemporaryDirectory() as tmp:
                model = os.path.join(tmp, name + ".qxir")
                data = os.path.join(tmp, "input.bin")
                with open(data, "wb") as f:
                    f.write(raw)
                subprocess.run([PYTHON, "-c", MODEL_SCRIPT, str(h), str(w), str(c), str(k), str(pad),
                                ",".join(map(str, weights)), ",".join(map(str, bias)), model, "int%d" % bits],
                               check=True, env=env, cwd=tmp)
                for march in marches:
                    qxm = os.path.join(tmp, "%s_%s.qxm" % (name, march))
                    out = os.path.join(tmp, "out_" + march)
                    os.makedirs(out)
                    compiled = subprocess.run([CC, "--framework", "qxir", "--model", model, "--march", march, "-o", qxm,
                                               "--input-layout", "NHWC", "-O3"], capture_output=True, text=True,
                                              cwd=tmp)
                    self.assertEqual(compiled.returncode, 0, "%s %s\n%s" % (name, march, compiled.stderr[-2000:]))
                    run = subprocess.run([SIM, "-f", qxm, "-n", "%s_%s" % (name, march), "-o", out,
                                          "--input-binary", data], capture_output=True, text=True, cwd=tmp)
                    self.assertEqual(run.returncode, 0, "%s %s\n%s" % (name, march, run.stderr[-2000:]))
                    got = dumped_values(os.path.join(out, "qxdk_output0_feature_dw_out_elem_int.txt"))
                    self.assertEqual(got, want, "%s %s" % (name, march))


if __name__ == "__main__":
    unittest.main()
