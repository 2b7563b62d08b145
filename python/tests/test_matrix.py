#!/usr/bin/env python3
"""The Python face of the reduction, normalisation, matrix-multiply, shuffle, gather and scatter
constructors: overload texts, argument refusals, user errors raised to the caller, and the
matrix-multiply literal drawn in a fresh process as the parameter generator's oracle draws it."""
import math
import os
import subprocess
import sys
import unittest

import qxir_base as q
from test_init_param import Oracle

STR = "std::string const &"
FLOATS = "std::vector< float,std::allocator< float > > const &"


def child(code):
    """Runs `code` in a fresh interpreter that imports the module; returns (status, stdout, stderr)."""
    result = subprocess.run([sys.executable, "-c", "import qxir_base as q\n" + code],
                            capture_output=True, text=True, env=os.environ.copy(), timeout=120)
    return result.returncode, result.stdout, result.stderr


def overload_text(name, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n"
            "  Possible C/C++ prototypes are:\n" % name +
            "".join("    qxir_helper::%s(%s)\n" % (name, ",".join(p)) for p in prototypes))


GATHER_BASE = [STR, STR, FLOATS, FLOATS, "uint32_t const &", "uint32_t const &", STR, STR]
GATHER_TEXT = overload_text(
    "CreateGatherLayer", GATHER_BASE + [FLOATS, "std::vector< int,std::allocator< int > > const &", "bool"],
    GATHER_BASE + [FLOATS, "std::vector< int,std::allocator< int > > const &"], GATHER_BASE + [FLOATS], GATHER_BASE)
ONNX_TEXT = overload_text(
    "CreateOnnxGatherLayer",
    [STR, STR, STR, "std::vector< uint32_t,std::allocator< uint32_t > > const &",
     "std::vector< int,std::allocator< int > > const &", "uint32_t", STR],
    [STR, STR, STR, "uint32_t", STR])

LITERAL = """
q.CreateTensor("f", [2, 8, 6], "int8", [], [], [])
q.CreateGemmLayer(["f"], "mm", 1, 0, False, False, True, False, [2, 5, 6], "int8", "out")
t = q.Tensor("mm_literal")
print(" ".join(map(str, t.data)))
print(" ".join(map(str, t.shift)))
q.CreateTensor("g", [1, 4096], "int16", [], [], [])
q.CreateGemmLayer(["g"], "mm2", 1, 0, False, True, False, True, [1, 3], "int8", "out2")
t = q.Tensor("mm2_literal")
print(" ".join(map(str, t.data)))
print(" ".join(map(str, t.shift)))
"""


class MatrixTest(unittest.TestCase):
    def setUp(self):
        q.CleanUpContext()
        q.SetSQuantiScope(False)
        q.CreateTensor("x", [1, 4, 4, 8], "int8", [], [], [])

    def report_message(self, error):
        return str(error).split(">, internal error: ", 1)[1][:-len("\nPlease contact QXDK team \n")]

    def test_overload_texts(self):
        cases = [
            (GATHER_TEXT, q.CreateGatherLayer, ("x", "g", [0.5], [0.0], 32, 100, "f")),
            ("CreateGatherLayer expected at most 11 arguments, got 12\nAdditional information:\n" + GATHER_TEXT,
             q.CreateGatherLayer, ("x", "g", [0.5], [0.0], 32, 100, "f", "c", [], [0], True, True)),
            (GATHER_TEXT, q.CreateGatherLayer, ("x", "g", [0.5], [0.0], 32, 100, "f", "c", [], [0], 1)),
            (ONNX_TEXT, q.CreateOnnxGatherLayer, ("x", "i", "g", 1)),
            (ONNX_TEXT, q.CreateOnnxGatherLayer, ("x", "i", "g", -1, "o")),
        ]
        for text, function, args in cases:
            with self.assertRaises(TypeError) as caught:
                function(*args)
            self.assertEqual(str(caught.exception), text)
        self.assertEqual(q.CreateGatherLayer("x", "g", [0.5], [0.0], 32, 12000, "f", "c"), ("f", "c"))
        self.assertEqual(list(q.Tensor("f").shape), [1, 12000, 32, 4])
        self.assertEqual(q.CreateGatherLayer("x", "g11", [0.5], [0.0], 2, 3, "f11", "c11", [1.0], [0], False),
                         ("f11", "c11"))

    def test_argument_refusals(self):
        gemm = [["x"], "mm", 1, 0, False, False, False, True, [1, 4, 4, 2], "int8", "o"]
        cases = [
            (lambda: q.CreateGemmLayer(*gemm[:10]), TypeError, "CreateGemmLayer expected 11 arguments, got 10"),
            (lambda: q.CreateGemmLayer(*gemm, "x"), TypeError, "CreateGemmLayer expected 11 arguments, got 12"),
            (lambda: q.CreateLayerNorm("x", "null", "ln", [1, "a"], [], [], [], "int8", True, False, [], [], [], "o"),
             TypeError, "in method 'CreateLayerNorm', argument 4 of type "
                        "'std::vector< int32_t,std::allocator< int32_t > >'"),
            (lambda: q.CreateLayerNorm("x", "null", "ln", None, [], [], [], "int8", True, False, [], [], [], "o"),
             TypeError, "in method 'CreateLayerNorm', argument 4 of type "
                        "'std::vector< int32_t,std::allocator< int32_t > >'"),
            (lambda: q.CreateReduceMaxLayer("x", "r", 1, 1, "o"), TypeError,
             "in method 'CreateReduceMaxLayer', argument 4 of type 'bool'"),
            (lambda: q.CreateScatterLayer("x", "x", [1, -1, 2, 3], "s", "o"), TypeError,
             "in method 'CreateScatterLayer', argument 3 of type "
             "'std::vector< uint32_t,std::allocator< uint32_t > > const &'"),
        ]
        for call, error, text in cases:
            with self.assertRaises(error) as caught:
                call()
            self.assertEqual(str(caught.exception), text)
        for message, call in [
            ("must in squanti scope to create smean with squanti params",
             lambda: q.CreateSMeanLayer("missing", "s", 1, "int8", "o", [], [], [])),
            ("must in squanti scope to create sgemm with squanti params",
             lambda: q.CreateSGemmLayer(["x"], "s", 1, 0, False, False, False, False, [], "int8", [], [], [], True,
                                        "o")),
            ("x Wrong reduce axis(-1) given, should at least 1, and smaller than the shape of input.",
             lambda: q.CreateReduceMinLayer("x", "x", -1, False, "o")),
        ]:
            with self.assertRaises(RuntimeError) as caught:
                call()
            self.assertEqual(self.report_message(caught.exception), message)

    def test_constructors_return_their_outputs(self):
        self.assertEqual(q.CreateReduceMinLayer("x", "min", 3, False, "m"), "m")
        self.assertEqual(list(q.Tensor("m").shape), [1, 4, 4, 1])
        self.assertEqual(q.CreateLayerNorm("x", "null", "ln", [], [], [], [], "int8", True, False, [], [255], [],
                                           "n"), "n")
        self.assertEqual(q.CreateMeanLayer("x", "mean", 1, "int8", "mean"), "mean")
        self.assertEqual(q.CreateChannelShuffle("x", "sh", [], "sh"), "sh")
        q.CreateTensor("a", [2, 3], "int8", [], [], [])
        q.CreateTensor("b", [3, 4], "int8", [], [], [])
        q.SetSQuantiScope(True)
        self.assertEqual(q.CreateSGemmLayer(["a", "b"], "sg", 1, 0, False, False, False, False, [], "int8", [1],
                                            [2], [3], True, "sg"), "sg")
        self.assertEqual(q.Model.Layer("sg").type, "SGemm")
        self.assertEqual(q.CreateSMeanLayer("x", "sm", 3, "int8", "sm", [300], [1], [-1]), "sm")
        q.CreateTensor("d", [2, 3, 4], "int8", [], [], [])
        self.assertEqual(q.CreateOnnxGatherLayer("d", "g7", "idx", [3], [0, 2, 1], 1, "g7"), "g7")
        self.assertEqual(list(q.Tensor("idx").data), [0, 2, 1])
        self.assertEqual(q.Tensor("idx").dtype, "int32")
        self.assertEqual(q.CreateOnnxGatherLayer("d", "idx", "g5", 0, "g5"), "g5")
        self.assertEqual(list(q.Tensor("g5").shape), [3, 3, 4])
        self.assertEqual(q.CreateGatherElementsLayer("d", "d", "ge", 2, "ge"), "ge")

    def test_user_errors_are_raised(self):
        prelude = "q.CreateTensor('d', [2, 3, 4], 'int8', [], [], [])\n"
        cases = [
            (prelude + "q.CreateTensor('i', [5, 6, 7], 'int8', [], [], [])\n"
                       "q.CreateOnnxGatherLayer('d', 'i', 'g', 1, 'o')",
             2, "ERROR: Output tensor dim size should be less than or equal to 4, but got 5\n"),
            (prelude + "q.CreateTensor('i', [5], 'int8', [], [], [])\nq.CreateOnnxGatherLayer('d', 'i', 'g', 3, 'o')",
             2, "ERROR: axis should be less than input0 tensor dim, but got 3\n"),
            (prelude + "q.CreateTensor('i', [2, 4, 4], 'int8', [], [], [])\n"
                       "q.CreateGatherElementsLayer('d', 'i', 'ge', 0, 'o')",
             2, "ERROR: the indices' shape should less or equal than the input' shapege\n"),
            ("q.CreateTensor('f', [64], 'int8', [], [], [])\nq.CreateScatterLayer('f', 'f', [1, 1, 1, 1], 's', 'o')",
             2, "ERROR: Input tensor dim size should be greater than or equal to 2, but got 1\n"),
            ("q.CreateTensor('f', [2, 8, 6], 'float32', [], [], [])\n"
             "q.CreateGemmLayer(['f'], 'mm', 1, 0, False, False, True, False, [2, 5, 6], 'int8', 'o')",
             1, "unsupported model: Matmul only support input is int16 or int8 tensor\n"),
        ]
        # The interpreter goes on: each refusal is a RuntimeError with the report's line as its text
        # (the status a program would have ended with is not Python's business), and the refused
        # literal operand leaves nothing behind.
        for code, _, error in cases:
            q.CleanUpContext()
            *setup, call = code.split("\n")
            exec("\n".join(setup), {"q": q})
            with self.assertRaises(RuntimeError) as caught:
                exec(call, {"q": q})
            self.assertEqual(str(caught.exception) + "\n", error)
        with self.assertRaises(RuntimeError):
            q.Model.Tensor("mm_literal")

    def test_literal_draws_follow_the_generator(self):
        status, stdout, stderr = child(LITERAL)
        self.assertEqual(status, 0, stderr)
        lines = [list(map(int, line.split())) for line in stdout.splitlines()]
        oracle = Oracle()
        first = oracle.ints(5 * 8, -128, 127, 0, 8.0, 8)  # the literal (1, 1, 5, 8), int8
        first_shift = oracle.ints(1, 0, 6, 3, 1.0, 8)  # K = 8: lo = 0
        second = oracle.ints(3 * 4096, -128, 127, 0, 32.0, 8)  # (1, 1, 3, 4096), int16 of 8 bits
        lo = int(math.floor(math.log2(4096))) - 6
        second_shift = oracle.ints(1, lo, lo + 6, lo + 3, 1.0, 8)
        self.assertEqual(lines, [first, first_shift, second, second_shift])


if __name__ == "__main__":
    unittest.main()
