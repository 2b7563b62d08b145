#!/usr/bin/env python3
"""The Python face of the second group of constructors: the conversion of every kind of argument,
the results, and the reports that end the process or are written before they are raised, each in
a child interpreter."""
import math
import os
import re
import subprocess
import sys
import unittest

import qxir_base as q

STR = "std::string const &"
INTS = "std::vector< int32_t,std::allocator< int32_t > > const &"
UINTS = "std::vector< uint32_t,std::allocator< uint32_t > > const &"
UINTS_BY_VALUE = "std::vector< uint32_t,std::allocator< uint32_t > >"
FLOATS = "std::vector< float,std::allocator< float > > const &"
STRS = "std::vector< std::string,std::allocator< std::string > > const &"
DATA = "std::vector< int,std::allocator< int > > const &"


def child(code):
    """Runs `code` in a fresh interpreter that imports the module; returns (status, stdout, stderr)."""
    result = subprocess.run([sys.executable, "-c", "import qxir_base as q\n" + code],
                            capture_output=True, text=True, env=os.environ.copy(), timeout=120)
    return result.returncode, result.stdout, result.stderr


def message(error):
    return str(error).split(">, internal error: ", 1)[1][:-len("\nPlease contact QXDK team \n")]


def sconv(name="c", scope_lists=(), args=None):
    base = ["x", name, 8, [3, 3], [1, 1], [1, 1], [1, 1], 1, True, False, "null", "int8", name + ".out",
            name + ".w", [], name + ".b", [], False]
    base += list(scope_lists) or [[200, 256, -129], [1], [100000], [2], [3], [4]]
    return base if args is None else args


ROI = ["f", "ra", "boxes", [7, 7], [], [], 224, 0, -128.0, -1, -1, "avg", "shrink", -1, False, False, [], False, [],
       True, False, False, False, 0, False, "int8", "ra"]


class SecondGroupTest(unittest.TestCase):
    def setUp(self):
        q.CleanUpContext()
        q.SetSQuantiScope(False)
        q.CreateTensor("x", [1, 8, 8, 4], "int8", [], [], [])

    def test_argument_conversions(self):
        fc = ["x", "fc", 6, True, False, "null", "int8", "fc", "fc.w", [], "fc.b", [], True, [], [], [], [], [], []]
        cases = [
            (lambda: q.CreateRleLayer("x", "r", "int8"), TypeError, "CreateRleLayer expected 4 arguments, got 3"),
            (lambda: q.CreateRleLayer("x", "r", "int8", "o", "p"), TypeError,
             "CreateRleLayer expected 4 arguments, got 5"),
            (lambda: q.CreateRleLayer(None, "r", "int8", "o"), ValueError,
             "invalid null reference in method 'CreateRleLayer', argument 1 of type '%s'" % STR),
            (lambda: q.CreateLinearPolynomialLayer("x", "lp", 8, 1.0, False), TypeError,
             "in method 'CreateLinearPolynomialLayer', argument 4 of type 'int'"),
            (lambda: q.CreateLinearPolynomialLayer("x", "lp", -1, 4, False), OverflowError,
             "in method 'CreateLinearPolynomialLayer', argument 3 of type 'uint32_t'"),
            (lambda: q.CreateLinearPolynomialLayer("x", "lp", 8, 4, 1), TypeError,
             "in method 'CreateLinearPolynomialLayer', argument 5 of type 'bool'"),
            (lambda: q.CreateSSumLayer("x", "s", "int8", "o", 2147483648, [], [], []), OverflowError,
             "in method 'CreateSSumLayer', argument 5 of type 'int32_t'"),
            (lambda: q.CreateSSumLayer("x", "s", "int8", "o", 1, [2147483648], [], []), TypeError,
             "in method 'CreateSSumLayer', argument 6 of type '%s'" % INTS),
            (lambda: q.CreateSSumLayer("x", "s", "int8", "o", 1, "12", [], []), TypeError,
             "in method 'CreateSSumLayer', argument 6 of type '%s'" % INTS),
            (lambda: q.CreateSSumLayer("x", "s", "int8", "o", 1, None, [], []), ValueError,
             "invalid null reference in method 'CreateSSumLayer', argument 6 of type '%s'" % INTS),
            (lambda: q.CreateAvgPoolingLayer("x", "a", [2, 2], [2, 2], [0, 0], False, 0, "int8", "a"), TypeError,
             "in method 'CreateAvgPoolingLayer', argument 7 of type 'bool'"),
            (lambda: q.CreateRoiAlignLayer(*ROI[:8], "a", *ROI[9:]), TypeError,
             "in method 'CreateRoiAlignLayer', argument 9 of type 'float'"),
            (lambda: q.CreateRoiAlignLayer(*ROI[:8], 1e39, *ROI[9:]), OverflowError,
             "in method 'CreateRoiAlignLayer', argument 9 of type 'float'"),
            (lambda: q.CreateRoiAlignLayer(*ROI[:4], [-1], *ROI[5:]), TypeError,
             "in method 'CreateRoiAlignLayer', argument 5 of type '%s'" % UINTS),
            (lambda: q.CreateRoiAlignLayer(*ROI[:16], ["a"], *ROI[17:]), TypeError,
             "in method 'CreateRoiAlignLayer', argument 17 of type '%s'" % FLOATS),
            (lambda: q.CreateConcatLayer(None, "c", 3, "int8", "c"), ValueError,
             "invalid null reference in method 'CreateConcatLayer', argument 1 of type '%s'" % STRS),
            (lambda: q.CreateConcatLayer([1], "c", 3, "int8", "c"), TypeError,
             "in method 'CreateConcatLayer', argument 1 of type '%s'" % STRS),
            (lambda: q.CreateSplitLayer("x", "s", 3, 2, None, "int8", "p"), TypeError,
             "in method 'CreateSplitLayer', argument 5 of type '%s'" % UINTS_BY_VALUE),
            (lambda: q.CreateSplitLayer(None, "s", 3, 2, [], "int8", "p"), ValueError,
             "invalid null reference in method 'CreateSplitLayer', argument 1 of type '%s'" % STR),
            (lambda: q.CreateSplitLayer("x", "s", 3, -1, [], "int8", "p"), OverflowError,
             "in method 'CreateSplitLayer', argument 4 of type 'uint32_t'"),
            (lambda: q.CreateSplitLayer("x", "s", 3, 2, "ab", "int8", "p"), TypeError,
             "in method 'CreateSplitLayer', argument 5 of type '%s'" % UINTS_BY_VALUE),
            # Arguments 2 and 3 both wrong: argument 2 is reported.
            (lambda: q.CreateScaleReluLayer("x", 2, "s", [], "int8", "o"), TypeError,
             "in method 'CreateScaleReluLayer', argument 2 of type '%s'" % STR),
            (lambda: q.CreateLeakyReluLayer("x", "l", [0.5, "a"], "int8", "o"), TypeError,
             "in method 'CreateLeakyReluLayer', argument 3 of type '%s'" % FLOATS),
            (lambda: q.CreateSConvolutionLayer(*sconv()[:23]), TypeError,
             "CreateSConvolutionLayer expected 24 arguments, got 23"),
            (lambda: q.CreateSDeconvolutionLayer(*sconv(), []), TypeError,
             "CreateSDeconvolutionLayer expected 24 arguments, got 25"),
            (lambda: q.CreateSConvolutionLayer(*sconv()[:8], 1, *sconv()[9:]), TypeError,
             "in method 'CreateSConvolutionLayer', argument 9 of type 'bool'"),
            (lambda: q.CreateSConvolutionLayer(*sconv()[:14], ["a"], *sconv()[15:]), TypeError,
             "in method 'CreateSConvolutionLayer', argument 15 of type '%s'" % DATA),
            (lambda: q.CreateSLinear(*fc[:12], None, *fc[13:]), TypeError,
             "in method 'CreateSLinear', argument 13 of type 'bool'"),
            (lambda: q.CreateTensorf("f", [2], "float32", [1, "a"], [], []), TypeError,
             "in method 'CreateTensorf', argument 4 of type '%s'" % FLOATS),
        ]
        for call, error, text in cases:
            with self.assertRaises(error) as caught:
                call()
            self.assertEqual(str(caught.exception), text)
        self.assertEqual(sorted(q.Model().layer_names), [])
        # True is an int: 1 output; 3 is a float.
        self.assertEqual(q.CreateSLinear(*fc[:2], True, *fc[3:]), "fc")
        self.assertEqual(list(q.Tensor("fc").shape), [1, 8, 8, 1])
        q.CreateTensor("f", [1, 8, 8, 4], "int8", [], [], [])
        q.CreateTensor("boxes", [3, 4], "int8", [], [], [])
        self.assertEqual(q.CreateRoiAlignLayer(*ROI[:8], 3, *ROI[9:]), "ra")
        # A text for a list of texts is the list of its characters.
        q.CreateTensor("a", [1, 8, 8, 4], "int8", [], [], [])
        q.CreateTensor("b", [1, 8, 8, 4], "int8", [], [], [])
        self.assertEqual(q.CreateConcatLayer("ab", "cat", 3, "int8", "cat"), "cat")
        self.assertEqual(q.Model.Layer("cat").inputs, ("a", "b"))

    def test_tensors(self):
        self.assertEqual(q.CreateTensorf("f", [2], "float32", [1.5, 2.5], [1], [0.5]), "f")
        self.assertEqual(list(q.Tensor("f").float_data), [1.5, 2.5])
        self.assertEqual(q.CreateTensorf("f", [2], "float32", [], [], []), "f.1")
        for dtype in ("int8", "int32", "float64"):
            with self.assertRaises(RuntimeError) as caught:
                q.CreateTensorf("g", [2], dtype, [], [], [])
            self.assertTrue(message(caught.exception).startswith("cannot set float data for tensor \"g\""),
                            str(caught.exception))

    def test_results(self):
        self.assertEqual(q.CreateLeakyReluLayer("x", "l", [0.1], "int8", "l"), "l")
        self.assertEqual(q.CreatePReluLayer("x", "p", "int8", "p", "x", [], [], [], [], []), "p")
        self.assertEqual(q.CreateAvgPoolingLayer("x", "a", [2, 2], [2, 2], [0, 0], True, True, "int8", "a"), "a")
        self.assertEqual(q.CreateGlobalMaxPoolingLayer("x", "g", "int8", "g"), "g")
        self.assertEqual(q.CreateChannelSumLayer("x", "cs", "int8", "cs"), "cs")
        self.assertEqual(q.CreateLinearPolynomialLayer("x", "lp", 8, 4, False), "lp_output")
        self.assertEqual(q.CreateRleLayer("x", "rle", "int8", "rle"), "rle")
        self.assertEqual(q.Model.Layer("rle").type, "RLE")
        q.SetSQuantiScope()
        self.assertEqual(q.CreateSConvolutionLayer(*sconv("c")), "c.out")
        self.assertEqual(q.CreateSDeconvolutionLayer(*sconv("d")), "d.out")
        self.assertEqual(q.CreateSAvgPoolingLayer("x", "sa", [2, 2], [2, 2], [0, 0], False, False, "int8", "sa",
                                                  [], [], []), "sa")
        self.assertEqual(q.CreateSSumLayer("x", "ss", "int8", "ss", 3, [], [], []), "ss")
        self.assertEqual(q.CreateSplitLayer("x", "sp", 3, 2, [], "int8", "part"), ("part.0", "part.1"))
        self.assertEqual(q.CreateConcatLayer(["part.0", "part.1"], "cat", 3, "int8", "cat"), "cat")
        self.assertEqual(list(q.Tensor("cat").shape), [1, 8, 8, 4])

    def test_split_sizes_follow_the_rounding_oracle(self):
        # Parts of extent / count rounded half up (floor(x + 0.5)), not to the even neighbour as
        # Python's round does: 10 in 4 parts is 3, 3, 3, 1.
        for extent in range(1, 41):
            q.CreateTensor("e%d" % extent, [2, extent], "int8", [], [], [])
            for count in range(2, extent + 2):
                part = math.floor(extent / count + 0.5)
                last = extent - (count - 1) * part
                name = "s%d_%d" % (extent, count)
                if last <= 0:
                    with self.assertRaises(RuntimeError) as caught:
                        q.CreateSplitLayer("e%d" % extent, name, 1, count, [], "int8", name)
                    self.assertEqual(message(caught.exception),
                                     "the last part of split is %d, should be positive" % last)
                    continue
                names = q.CreateSplitLayer("e%d" % extent, name, 1, count, [], "int8", name)
                self.assertEqual([q.Tensor(n).shape[1] for n in names], [part] * (count - 1) + [last], name)

    def test_raised_reports(self):
        q.CreateTensor("ten", [10], "int8", [], [], [])
        q.CreateTensor("three", [8, 8, 4], "int8", [], [], [])
        q.CreateTensor("scalar", [], "int8", [], [], [])
        q.CreateTensor("short", [3], "int8", [], [], [])
        cases = [
            ("must in squanti scope to create sconvolution with squanti params",
             lambda: q.CreateSConvolutionLayer(*sconv())),
            ("must in squanti scope to create sdeconvolution with squanti params",
             lambda: q.CreateSDeconvolutionLayer(*sconv())),
            ("split size should not be 0", lambda: q.CreateSplitLayer("ten", "s", 0, 0, [0], "int8", "p")),
            ("the last part of split is -1, should be positive",
             lambda: q.CreateSplitLayer("short", "s", 0, 5, [], "int8", "p")),
            ("the sum of output tensor shape(9) should be same as input tensor shape(10)",
             lambda: q.CreateSplitLayer("ten", "s", 0, 0, [4, 5], "int8", "p")),
            ("input layer shapes mismatch!", lambda: q.CreateConcatLayer(["x", "three"], "c", 2, "int8", "c")),
            ("Only support input with at least one dimension",
             lambda: q.CreatePReluLayer("x", "p", "int8", "p", "scalar", [], [], [], [], [])),
            ("Only support input with at least one dimension",
             lambda: q.CreateSLinear("scalar", "fc", 6, False, False, "null", "int8", "fc", "fc.w", [], "fc.b", [],
                                     True, [], [], [], [], [], [])),
            ("Only support 4-dimensional input shape for LinearPolynomial!",
             lambda: q.CreateLinearPolynomialLayer("three", "lp", 8, 4, True)),
            ("pooling kernel larger than the padded input",
             lambda: q.CreateAvgPoolingLayer("x", "a", [20, 2], [1, 1], [0, 0], False, False, "int8", "a")),
        ]
        for text, call in cases:
            with self.assertRaises(RuntimeError, msg=text) as caught:
                call()
            self.assertEqual(message(caught.exception), text)
        # A count or size out of range is the user's error, named by its argument.
        user_errors = [
            ("ERROR: CreateLinearPolynomialLayer: output_channels must be a positive count, got -4",
             lambda: q.CreateLinearPolynomialLayer("x", "lp", 8, -4, True)),
            ("ERROR: CreateAvgPoolingLayer: stride must hold sizes of at least 1, got 0,2",
             lambda: q.CreateAvgPoolingLayer("x", "a", [2, 2], [0, 2], [0, 0], False, False, "int8", "a")),
        ]
        for text, call in user_errors:
            with self.assertRaises(RuntimeError, msg=text) as caught:
                call()
            self.assertEqual(str(caught.exception), text)
        self.assertEqual(q.Model().layer_names, ())

    def test_user_errors_and_written_reports(self):
        prelude = "q.CreateTensor('x', [1, 8, 8, 4], 'int8', [], [], [])\n"
        status, stdout, stderr = child(
            prelude + "try:\n"
                      "    q.CreateSAvgPoolingLayer('x', 's', [2, 2], [2, 2], [0, 0], False, False, 'int8', 's', [],"
                      " [], [])\n"
                      "except RuntimeError as e:\n"
                      "    print(e)\n")
        self.assertEqual((status, stdout, stderr),
                         (0, "ERROR: Use squanti is false, but trying to create SAlphaAvgPooling layer.\n", ""))
        roi = ("q.CreateRoiAlignLayer(%s, 'ra', '%s', [7, 7], [], [], 224, 0, -128.0, -1, -1, 'avg', 'shrink', -1, "
               "False, False, [], False, [], True, False, False, False, 0, False, 'int8', 'ra')")
        written = [
            ("q.CreateTensor('flat', [1, 32], 'int8', [], [], [])\nq.CreateChannelSumLayer('flat', 'c', 'int8', 'c')",
             "Only support 4-dimensional output for ChannelSumLayer!"),
            (roi % ("[]", "x"), "The input is empty!"),
            ("q.CreateTensor('line', [100], 'int8', [], [], [])\n" + roi % ("['x']", "line"),
             "The shape of bbox should larger or equal to 2 for RoiAlignLayer!"),
            ("q.CreateTensor('flat', [1, 32], 'int8', [], [], [])\n" + roi % ("['flat']", "x"),
             "Only support 4-dimensional output for RoiAlignLayer!"),
        ]
        for code, text in written:
            status, stdout, stderr = child(prelude + "try:\n    " + code.replace("\n", "\n    ") +
                                           "\nexcept RuntimeError as e:\n    print('raised')\n")
            self.assertEqual((status, stdout), (0, "raised\n"), stderr)
            self.assertRegex(stderr, r"\Afile=[0-9a-f]{40}:\d+, in <>, internal error: %s\nPlease contact QXDK team\n\Z"
                             % re.escape(text))


if __name__ == "__main__":
    unittest.main()
