#!/usr/bin/env python3
"""InitParam("rand") in a fresh process draws exactly what a Python copy of the module's
generator (minimal standard engine from state 96, Box-Muller) computes."""
import math
import os
import subprocess
import sys
import unittest


class Oracle:
    def __init__(self):
        self.state = 96

    def normal(self, mean, stddev):
        a = (16807 * self.state) % 2147483647
        b = (16807 * a) % 2147483647
        self.state = b
        u1 = (a - 1.0) / 2147483647.0
        u2 = (b - 1.0) / 2147483647.0
        r = math.sqrt(-2.0 * math.log(1.0 - u1))
        c = math.cos(u2 * 6.283185307179586)
        return (c * r) * stddev + mean

    def ints(self, n, lo, hi, mean, stddev, bits):
        lo = max(lo, -(1 << (bits - 1)))
        hi = min(hi, (1 << (bits - 1)) - 1)
        out = []
        for _ in range(n):
            s = self.normal(mean, stddev)
            v = int(s) if -2147483648.0 <= s < 2147483648.0 else -2147483648
            out.append(max(min(v, hi), lo))
        return out


BUILD = """
import qxir_base as q
q.CreateTensor("x", [1, 8, 8, 16], "int8", [], [], [])
out = q.CreateConvolutionLayer("x", "conv", 32, [3, 3], [1, 1], [1, 1], [1, 1], 1, True, False, "null", "int8",
                               "out", "int8", "w", [], "b", [], False)
model = q.Model([out])
model.InitParam("doraq", "rand")
for name in ("w", "b"):
    t = q.Tensor(name)
    print(" ".join(map(str, t.data)))
    print(" ".join(map(str, t.shift)))
"""


class InitParamTest(unittest.TestCase):
    def test_fresh_process_matches_the_oracle(self):
        env = os.environ.copy()
        env.pop("FUSA_COMP_EN", None)
        runs = [subprocess.run([sys.executable, "-c", BUILD], capture_output=True, text=True, env=env,
                               check=True).stdout for _ in range(2)]
        self.assertEqual(runs[0], runs[1])
        lines = [list(map(int, line.split())) for line in runs[0].splitlines()]
        oracle = Oracle()
        weights = oracle.ints(32 * 3 * 3 * 16, -128, 127, 0, 8.0, 8)
        e = 4 + max(0, int(math.floor(math.log2(3 * 3 * 16))) - 6)  # the model input's shift is 4
        self.assertEqual(e, 5)
        weight_shift = oracle.ints(32, e, e + 6, e + 3, 1.0, 8)
        bias = oracle.ints(32, -128, 127, 0, 8.0, 8)
        g = 4 + max(0, 5 - 6)
        bias_shift = oracle.ints(32, g, g + 6, g + 3, 1.0, 8)
        self.assertEqual(lines, [weights, weight_shift, bias, bias_shift])


if __name__ == "__main__":
    unittest.main()
