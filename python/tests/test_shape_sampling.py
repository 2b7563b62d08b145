#!/usr/bin/env python3
"""The Python face of the shape and spatial-sampling constructors: argument counts and types,
results, the user errors raised to the caller, and the reports written to the error stream before
they are raised, each in a child interpreter."""
import os
import re
import subprocess
import sys
import unittest

import qxir_base as q

STR = "std::string const &"
INTS = "std::vector< int32_t,std::allocator< int32_t > > const &"
INTS_BY_VALUE = "std::vector< int32_t,std::allocator< int32_t > >"
UINTS = "std::vector< uint32_t,std::allocator< uint32_t > > const &"
UINTS_BY_VALUE = "std::vector< uint32_t,std::allocator< uint32_t > >"
FLOATS = "std::vector< float,std::allocator< float > > const &"
STRS = "std::vector< std::string,std::allocator< std::string > > const &"


def child(code):
    """Runs `code` in a fresh interpreter that imports the module; returns (status, stdout, stderr)."""
    result = subprocess.run([sys.executable, "-c", "import qxir_base as q\n" + code],
                            capture_output=True, text=True, env=os.environ.copy(), timeout=120)
    return result.returncode, result.stdout, result.stderr


def message(error):
    return str(error).split(">, internal error: ", 1)[1][:-len("\nPlease contact QXDK team \n")]


class ShapeSamplingTest(unittest.TestCase):
    def setUp(self):
        q.CleanUpContext()
        q.SetSQuantiScope(False)
        q.CreateTensor("x", [1, 4, 6, 8], "int8", [], [], [])

    def test_results(self):
        self.assertEqual(q.CreateReshapeLayer("x", "r", "stack_neighbor", [], "anything", "r", [2, 2]), "r")
        self.assertEqual(list(q.Tensor("r").shape), [1, 2, 3, 32])
        self.assertEqual(q.CreateSliceLayer("x", "s", (0, 1), [1, -1], [1, 1], "int8", "s"), "s")
        self.assertEqual(list(q.Tensor("s").shape), [1, 2, 6, 8])
        self.assertEqual(q.CreateSpaceToBatchLayer("x", "sb", [2, 2], "int8", "sb"), "sb")
        self.assertEqual(q.CreateBatchToSpaceLayer("sb", "bs", [2, 2], "int8", "bs"), "bs")
        self.assertEqual(list(q.Tensor("bs").shape), [1, 4, 6, 8])
        self.assertEqual(q.CreateCropLayer("x", "c", [1, 1, 5, 3], "c"), "c")
        self.assertEqual(list(q.Tensor("c").shape), [1, 2, 4, 8])
        self.assertEqual(q.CreateTransposeLayer("x", "t", [3, 3], "t"), "t")
        self.assertEqual(list(q.Tensor("t").shape), [8, 8])
        self.assertEqual(q.CreateTileLayer("x", "tile", 0, 3, "tile"), "tile")
        self.assertEqual(q.CreateRollLayer("x", [1, -2], [1], "roll", "roll"), "roll")
        self.assertEqual(q.Model.Layer("roll").type, "Roll")
        self.assertEqual(q.CreateRoiResizeLayer("x", "rr", [0, 0, -1, -1], [2, 3], [], [8, 8], "bilinear", "zero",
                                                "origin", True, "int8", "rr"), "rr")
        q.CreateTensor("img", [1, 100, 75, 1], "int8", [], [], [])
        self.assertEqual(q.CreateOpticalPyramidLayer("img", "P", 3, [1, 3], [0, 2], 0, "BORDER_REPLICATE", "int8",
                                                     "int8", "NATIVE"),
                         ("P_scalar_1", "P_scalar_3", "P_grad_0", "P_grad_2"))
        self.assertEqual(q.CreateOpticalPyramidLayer("img", "F", 3, [1, 3], [0, 2], 0, "BORDER_REPLICATE", "int8",
                                                     "float32", "NATIVE"), ("F_scalar_1", "F_scalar_3"))
        # Argument 7 has no effect.
        self.assertEqual(q.CreatePadLayer("x", "pad", "edge", -128, [], [0, 1, 1, 0], "whatever", "pad"), "pad")
        self.assertEqual(list(q.Tensor("pad").shape), [1, 5, 7, 8])
        q.CreateTensor("m", [1, 4, 6, 2], "int8", [], [], [])
        self.assertEqual(q.CreateWarpingLayer(["x", "m"], "w", [1, 1], [0, 0], [1, 1], "fmap", False, False, False,
                                              0, 0, True, "bilinear", "constant", "w"), "w")
        self.assertEqual(q.Model.Layer("w").inputs, ("x", "m"))
        self.assertEqual(q.CreateNearestUpsampleLayer("x", "up", [1, 2], "int8", "up"), "up")
        self.assertEqual(list(q.Tensor("up").shape), [1, 4, 12, 8])
        self.assertEqual(q.CreateDilateLayer("x", "d", [3, 3], "int8", "int8", "d"), "d")
        self.assertEqual(q.Model.Layer("d").type, "DILATE")

    def test_argument_refusals(self):
        cases = [
            (lambda: q.CreateReshapeLayer("x", "r", "stack_neighbor", [], "u", "r"), TypeError,
             "CreateReshapeLayer expected 7 arguments, got 6"),
            (lambda: q.CreateReshapeLayer("x", "r", "stack_neighbor", [], 5, "r", [2, 2]), TypeError,
             "in method 'CreateReshapeLayer', argument 5 of type '%s'" % STR),
            (lambda: q.CreateReshapeLayer("x", "r", "stack_neighbor", None, "u", "r", [2, 2]), ValueError,
             "invalid null reference in method 'CreateReshapeLayer', argument 4 of type '%s'" % INTS),
            (lambda: q.CreateSliceLayer("x", "s", None, [1], [1], "int8", "s"), TypeError,
             "in method 'CreateSliceLayer', argument 3 of type '%s'" % INTS_BY_VALUE),
            (lambda: q.CreateSliceLayer("x", "s", [0], [2147483648], [1], "int8", "s"), TypeError,
             "in method 'CreateSliceLayer', argument 4 of type '%s'" % INTS_BY_VALUE),
            (lambda: q.CreateBatchToSpaceLayer("x", "b", [2, -1], "int8", "b"), TypeError,
             "in method 'CreateBatchToSpaceLayer', argument 3 of type '%s'" % UINTS_BY_VALUE),
            (lambda: q.CreateCropLayer("x", "c", "1234", "c"), TypeError,
             "in method 'CreateCropLayer', argument 3 of type '%s'" % UINTS_BY_VALUE),
            (lambda: q.CreateTileLayer("x", "t", 1.0, 2, "t"), TypeError,
             "in method 'CreateTileLayer', argument 3 of type 'int'"),
            (lambda: q.CreateTileLayer("x", "t", 1, -1, "t"), OverflowError,
             "in method 'CreateTileLayer', argument 4 of type 'uint32_t'"),
            (lambda: q.CreateRollLayer("x", [1], [-1], "r", "r"), TypeError,
             "in method 'CreateRollLayer', argument 3 of type '%s'" % UINTS),
            (lambda: q.CreateRoiResizeLayer("x", "rr", [0, 0, -1, -1], [2, 3], ["a"], [8, 8], "bilinear", "zero",
                                            "origin", True, "int8", "rr"), TypeError,
             "in method 'CreateRoiResizeLayer', argument 5 of type '%s'" % FLOATS),
            (lambda: q.CreateRoiResizeLayer("x", "rr", [0, 0, -1, -1], [2, 3], [], [8, 8], "bilinear", "zero",
                                            "origin", 1, "int8", "rr"), TypeError,
             "in method 'CreateRoiResizeLayer', argument 10 of type 'bool'"),
            (lambda: q.CreateOpticalPyramidLayer("x", "P", 2147483648, [], [], 0, "B", "int8", "int8", "NATIVE"),
             OverflowError, "in method 'CreateOpticalPyramidLayer', argument 3 of type 'int'"),
            (lambda: q.CreatePadLayer("x", "p", "zero", 0, [], [], None, "p"), ValueError,
             "invalid null reference in method 'CreatePadLayer', argument 7 of type '%s'" % STR),
            (lambda: q.CreatePadLayer("x", "p", "zero", 0, [], None, "u", "p"), TypeError,
             "in method 'CreatePadLayer', argument 6 of type '%s'" % UINTS_BY_VALUE),
            (lambda: q.CreateWarpingLayer(["x", 1], "w", [1, 1], [0, 0], [1, 1], "fmap", False, False, False, 0, 0,
                                          True, "bilinear", "constant", "w"), TypeError,
             "in method 'CreateWarpingLayer', argument 1 of type '%s'" % STRS),
            (lambda: q.CreateWarpingLayer(["x", "m"], "w", [1, 1], [0, 0], [1, 1], "fmap", False, False, False,
                                          2147483648, 0, True, "bilinear", "constant", "w"), OverflowError,
             "in method 'CreateWarpingLayer', argument 10 of type 'int32_t'"),
            (lambda: q.CreateNearestUpsampleLayer("x", "u", [1, 2], "int8"), TypeError,
             "CreateNearestUpsampleLayer expected 5 arguments, got 4"),
            (lambda: q.CreateDilateLayer("x", "d", [3, 3], "int8", "int8", "d", "e"), TypeError,
             "CreateDilateLayer expected 6 arguments, got 7"),
        ]
        for call, error, text in cases:
            with self.assertRaises(error) as caught:
                call()
            self.assertEqual(str(caught.exception), text)
        self.assertEqual(q.Model().layer_names, ())

    def test_raised_reports(self):
        cases = [
            ("Multiples should be greater than 1 and is 0 currently",
             lambda: q.CreateTileLayer("missing", "t", 0, 0, "t")),
            ("Wrong dim(-1) given", lambda: q.CreateTileLayer("x", "t", -1, 2, "t")),
            ("rect should be x1 <= x2 and y1 <= y2!", lambda: q.CreateCropLayer("x", "c", [4, 0, 1, 1], "c")),
            ("perm value 7 out of range for input of 4 dims", lambda: q.CreateTransposeLayer("x", "t", [7], "t")),
            ("RoiResize output size should be positive",
             lambda: q.CreateRoiResizeLayer("x", "rr", [0, 0, -1, -1], [0, 3], [], [8, 8], "bilinear", "zero",
                                            "origin", True, "int8", "rr")),
            ("upscale_factor should not be 0",
             lambda: q.CreateReshapeLayer("x", "r", "stack_neighbor", [], "u", "r", [0, 2])),
        ]
        # A text for a list of texts is the list of its characters: one input name here.
        cases.append(("invalid input tensor",
                      lambda: q.CreateWarpingLayer("x", "w", [1, 1], [0, 0], [1, 1], "fmap", False, False, False, 0, 0,
                                                   True, "bilinear", "constant", "w")))
        for text, call in cases:
            with self.assertRaises(RuntimeError) as caught:
                call()
            self.assertEqual(message(caught.exception), text)

    def test_user_errors_are_raised(self):
        prelude = "q.CreateTensor('x', [1, 4, 6, 8], 'int8', [], [], [])\n"
        cases = [
            ("q.CreateReshapeLayer('x', 'r', 'Stack_Neighbor', [], 'u', 'r', [2, 2])",
             "ERROR: not support create reshape with mode Stack_Neighbor yet\n"),
            ("q.CreateSliceLayer('x', 's', [0], [1], [0], 'int8', 's')",
             "ERROR: Slice Layer(s) step dim [0] should be a positive integer\n"),
            ("q.CreateRoiResizeLayer('x', 'rr', [0, 0, -1, -1], [2, 3], [], [8, 8], 'linear', 'zero', 'origin', True,"
             " 'int8', 'rr')", "ERROR: invalid resize interp mode: linear\n"),
            ("q.CreateOpticalPyramidLayer('x', 'P', 1, [1], [], 0, 'BORDER_WRAP', 'int8', 'int8', 'native')",
             "ERROR: P: invalid \"input_mode\"\n"),
            ("q.CreateOpticalPyramidLayer('x', 'P', 1, [1], [], 0, 'border_wrap', 'int8', 'int8', 'NATIVE')",
             "ERROR: P: invalid \"border_mode\"\n"),
            ("q.CreatePadLayer('x', 'p', 'reflect', 0, [], [], 'u', 'p')",
             "ERROR: Pad layer (p) mode (reflect) is not allowed\n"),
            ("q.CreateNearestUpsampleLayer('x', 'u', [2, 0], 'int8', 'u')",
             "ERROR: CreateNearestUpsampleLayer: factor must hold sizes of at least 1, got 2,0\n"),
        ]
        # The interpreter goes on: each refusal is a RuntimeError with the "ERROR: " line as its text.
        for code, error in cases:
            q.CleanUpContext()
            exec(prelude, {"q": q})
            with self.assertRaises(RuntimeError) as caught:
                exec(code, {"q": q})
            self.assertEqual(str(caught.exception) + "\n", error)

    def test_written_reports_are_raised_after_them(self):
        prelude = ("q.CreateTensor('x', [1, 4, 6, 8], 'int8', [], [], [])\n"
                   "q.CreateTensor('three', [4, 6, 8], 'int8', [], [], [])\n"
                   "q.CreateTensor('m', [1, 4, 6, 2], 'int8', [], [], [])\n"
                   "q.CreateTensor('w', [2, 8, 8, 16], 'int8', [], [], [])\n")
        warp = ("q.CreateWarpingLayer([%s], 'w', [1, 1], [0, 0], [1, 1], '%s', False, False, False, 0, 0, True, "
                "'%s', '%s', 'out')")
        internal = [
            ("q.CreateReshapeLayer('x', 'r', 'stack_neighbor', [], 'u', 'r', [2])", "upscale_factor size should be 2"),
            ("q.CreateReshapeLayer('three', 'r', 'stack_neighbor', [], 'u', 'r', [2, 2])",
             "rOnly support 4-dimensional input for ReshapeLayer!"),
            ("q.CreateReshapeLayer('w', 'r', 'window_partition', [6, 4, 4, 16], 'u', 'r', [1, 1])",
             "6 cannot be divisible by 4"),
            ("q.CreateBatchToSpaceLayer('missing', 'b', [2], 'int8', 'b')",
             "Factor should only be 2-dimensional for BatchToSpaceLayer"),
            ("q.CreateSpaceToBatchLayer('missing', 'b', [0, 2], 'int8', 'b')",
             "Factor should not be 0 for SpaceToBatchLayer"),
            ("q.CreateSpaceToBatchLayer('three', 'b', [2, 2], 'int8', 'b')",
             "Input shape should larger or equal to 4 for SpaceToBatchLayer"),
            ("q.CreateOpticalPyramidLayer('three', 'P', 1, [1], [], 0, 'BORDER_WRAP', 'int8', 'int8', 'NATIVE')",
             "Only support 4-dimensional input for OpticalPyramidLayer!"),
            (warp % ("'three', 'm'", "fmap", "bilinear", "constant"),
             "Only 4-dimensional input supported for WarpingLayer!"),
            (warp % ("'x', 'three'", "fmap", "bilinear", "constant"),
             "Only 4-dimensional mapping supported for WarpingLayer!"),
            ("q.CreateNearestUpsampleLayer('x', 'u', [2], 'int8', 'u')",
             "Factor should be 2 dimensions for NearestUpsampleLayer!"),
            ("q.CreateNearestUpsampleLayer('three', 'u', [2, 2], 'int8', 'u')",
             "Only support 4-dimensional input for NearestUpsampleLayer"),
        ]
        for code, text in internal:
            status, stdout, stderr = child(prelude + "try:\n    " + code + "\nexcept RuntimeError as e:\n"
                                           "    print(repr(str(e)))\n")
            self.assertEqual(status, 0, stderr)
            written = re.fullmatch(r"file=([0-9a-f]{40}):(\d+), in <>, internal error: (.*)\nPlease contact QXDK team\n",
                                   stderr, re.S)
            self.assertIsNotNone(written, stderr)
            self.assertEqual(written.group(3), text)
            raised = "file=%s:%s, in <>, internal error: %s\nPlease contact QXDK team \n" % (
                written.group(1), written.group(2), text)
            self.assertEqual(stdout, repr(raised) + "\n")
        for code, item in [(warp % ("'x', 'm'", "flow", "bilinear", "constant"), "warping mode"),
                           (warp % ("'x', 'm'", "fmap", "bilinear", "edge"), "pad mode"),
                           (warp % ("'x', 'm'", "fmap", "cubic", "constant"), "interpolation mode")]:
            status, stdout, stderr = child(prelude + "try:\n    " + code + "\nexcept RuntimeError as e:\n"
                                           "    print(repr(str(e)))\n")
            self.assertEqual(status, 0, stderr)
            self.assertRegex(stderr, r"\Anot implemented: file=[0-9a-f]{40}:\d+: %s\n\Z" % item)
            self.assertEqual(stdout, repr(stderr) + "\n")


if __name__ == "__main__":
    unittest.main()
