#!/usr/bin/env python3
"""The Python face of the elementwise, activation and pooling constructors, the restore script
and weight sparsification: overload texts, argument refusals, and the script of a saved model."""
import os
import tempfile
import unittest

import _qxir_base
import qxir_base as q

STR = "std::string const &"
INTS = "std::vector< int32_t,std::allocator< int32_t > > const &"


def overload_text(name, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n"
            "  Possible C/C++ prototypes are:\n" % name +
            "".join("    qxir_helper::%s(%s)\n" % (name, ",".join(p)) for p in prototypes))


ADD_TEXT = overload_text("CreateElementwiseAdd", [STR, STR, STR, "bool", STR, STR], [STR] * 6 + ["bool", STR, STR])
RESCALE_TEXT = overload_text("CreateRescale", [STR, STR, INTS, INTS, STR, STR, "bool const"],
                             [STR, STR, INTS, INTS, STR, STR])
MAX_POOL_BASE = [STR, STR, INTS, INTS, INTS, "bool", STR, STR]
MAX_POOL_TEXT = overload_text("CreateMaxPoolingLayer", MAX_POOL_BASE + ["bool", "bool"], MAX_POOL_BASE + ["bool"],
                              MAX_POOL_BASE)
GAP_BASE = [STR, STR, "bool", STR, STR]
GAP_TEXT = overload_text("CreateGlobalAvgPoolingLayer", GAP_BASE + [INTS] * 3, GAP_BASE + [INTS] * 2,
                         GAP_BASE + [INTS], GAP_BASE)

GOLDEN_BODY = (
    "    f1 = qxir.ModelInput([1, 224, 224, 3])\n"
    "    f2 = qxir.Convolution(f1, sumin='null', num_filter=16, kernel=(3, 3), stride=(1, 1), pad=(1, 1), "
    "dilation=(1, 1), use_bias=True)\n"
    "    f3 = qxir.Relu(f2)\n"
    "    return qxir.Model([f3])\n"
    "\n")


class ElementwiseTest(unittest.TestCase):
    def setUp(self):
        q.CleanUpContext()
        q.SetSQuantiScope(False)
        q.CreateTensor("x", [1, 7, 7, 8], "int8", [], [], [])
        q.CreateTensor("y", [8], "int8", [], [], [])

    def report_message(self, error):
        text = str(error)
        self.assertTrue(text.startswith("file="), text)
        return text.split(">, internal error: ", 1)[1][:-len("\nPlease contact QXDK team \n")]

    def assert_overload_error(self, text, function, *args):
        with self.assertRaises(TypeError) as caught:
            function(*args)
        self.assertEqual(str(caught.exception), text)

    def test_overload_texts(self):
        cases = [
            (ADD_TEXT, q.CreateElementwiseAdd, ("x", "y", "add", 1, "int8", "o")),  # 1 is no bool
            (ADD_TEXT, q.CreateElementwiseAdd, ("x", "y", "add", True, "int8")),
            (RESCALE_TEXT, q.CreateRescale, ("x", "r", [1], [2], "int8", "o", 0)),
            (MAX_POOL_TEXT, q.CreateMaxPoolingLayer, ("x", "p", [2, 2], [2, 2], [0, 0], False, "int8")),
            # Too many arguments: the count text comes first, the overload text behind it.
            ("CreateMaxPoolingLayer expected at most 10 arguments, got 11\nAdditional information:\n" + MAX_POOL_TEXT,
             q.CreateMaxPoolingLayer, ("x", "p", [2, 2], [2, 2], [0, 0], False, "int8", "o", False, False, False)),
            (MAX_POOL_TEXT, q.CreateMaxPoolingLayer, ("x", "p", [2, 2], [2, 2], [0, 0], 1, "int8", "o")),
            (GAP_TEXT, q.CreateGlobalAvgPoolingLayer, ("x", "g", True, "int8")),
            (GAP_TEXT, q.CreateGlobalAvgPoolingLayer, ("x", "g", 1, "int8", "o")),
        ]
        for text, function, args in cases:
            self.assert_overload_error(text, function, *args)
        # None of the refused calls made anything.
        with self.assertRaises(RuntimeError):
            q.Tensor("o")

    def test_the_forms_of_the_overloaded_constructors(self):
        self.assertEqual(q.CreateElementwiseAdd("x", "y", "add", True, "int8", "sum"), "sum")
        self.assertEqual(list(q.Tensor("sum").shape), [1, 7, 7, 8])
        self.assertEqual(q.CreateElementwiseAdd("x", "x", "x", "x", "x", "add5", True, "int8", "sum5"), "sum5")
        self.assertEqual(len(q.Model.Layer("add5").inputs), 5)
        self.assertEqual(q.CreateRescale("x", "r6", [1], [300], "int8", "r6"), "r6")
        self.assertEqual(q.CreateRescale("x", "r7", [1], [300], "int8", "r7", False), "r7")
        out = q.CreateMaxPoolingLayer("x", "p8", [2, 2], [2, 2], [0, 0], True, "int8", "p8")
        self.assertEqual(list(q.Tensor(out).shape), [1, 4, 4, 8])
        out = q.CreateMaxPoolingLayer("x", "p10", [2, 2], [2, 2], [0, 0], False, "int8", "p10", True, True)
        self.assertEqual(list(q.Tensor(out).shape), [1, 3, 3, 8])
        for count in (5, 6, 7, 8):
            args = ["x", "g%d" % count, True, "int16", "g%d" % count, [300], [1], [2]][:count]
            self.assertEqual(q.CreateGlobalAvgPoolingLayer(*args), "g%d" % count)
            self.assertEqual(list(q.Tensor("g%d" % count).shape), [1, 1, 1, 8])
            self.assertEqual(q.Tensor("g%d" % count).dtype, "int16")

    def test_argument_refusals_name_the_argument(self):
        cases = [
            (lambda: q.CreateElementwiseSub("x", "y", "s", 1, "int8", "o"), TypeError,
             "in method 'CreateElementwiseSub', argument 4 of type 'bool'"),
            (lambda: q.CreateClampLayer("x", "", "", "c", 2147483648, 0, "int8", "o"), OverflowError,
             "in method 'CreateClampLayer', argument 5 of type 'int32_t'"),
            (lambda: q.CreateElementwiseEqual(["x", 3], "e", "o"), TypeError,
             "in method 'CreateElementwiseEqual', argument 1 of type "
             "'std::vector< std::string,std::allocator< std::string > > const &'"),
            (lambda: q.CreateReluLayer(None, "r", "int8", "o"), ValueError,
             "invalid null reference in method 'CreateReluLayer', argument 1 of type 'std::string const &'"),
        ]
        for call, error, text in cases:
            with self.assertRaises(error) as caught:
                call()
            self.assertEqual(str(caught.exception), text)

    def test_reports_of_the_bodies(self):
        cases = [
            (lambda: q.CreateSElementwiseAdd("x", "y", "s", True, "int8", "o", [], [], [], [], [], []),
             "must in squanti scope to create selementwiseadd with squanti params"),
            (lambda: q.CreateElementwiseDiv("x", "y", "d", True, "int8", "o"),
             "the sizes of input tensors should be same."),
            (lambda: q.CreateElementwiseLess(["x"], "less", "o"), "Layer lessneed at least 2 inputs"),
            (lambda: q.CreateClampLayer("x", "y", "", "c", 0, 1, "int8", "o"), "Not Support"),
            (lambda: q.CreateReluLayer("x", "null", "int8", "o"), "Relu layer being named \\\" null \\\" is not allowed"),
        ]
        for call, message in cases:
            with self.assertRaises(RuntimeError) as caught:
                call()
            self.assertEqual(self.report_message(caught.exception), message)

    def test_scale_quantised_layers_in_scope(self):
        q.SetSQuantiScope(True)
        q.CreateElementwiseAdd("x", "y", "s", True, "int8", "first")
        self.assertEqual(q.CreateSElementwiseAdd("x", "y", "s", True, "int8", "second", [1], [300], [2], [3], [4], [5]),
                         "second")
        self.assertEqual(q.Model.Layer("s.1").outputs, ("second",))
        self.assertEqual(q.Model.Layer("s.1").type, "SELEMENTWISE_ADD")
        q.CreateSElementwiseDiv("x", "x", "null", "div", "int8", "quotient", True, False, [1], [2], [3])
        self.assertEqual(q.Model.Layer("div").inputs, ("x", "x", "null"))

    def test_restore_script_of_a_saved_model(self):
        q.CreateTensor("img", [1, 224, 224, 3], "int8", [], [], [])
        conv = q.CreateConvolutionLayer("img", "conv", 16, [3, 3], [1, 1], [1, 1], [1, 1], 1, True, False, "null",
                                        "int8", "c", "int8", "w", [], "b", [], False)
        out = q.CreateReluLayer(conv, "relu", "int8", "z")
        with tempfile.TemporaryDirectory() as tmp:
            q.Model([out]).SerializeToFile(os.path.join(tmp, "m.qxir"))
            q.CleanUpContext()
            model = q.Model()
            model.DeserializeFromFile(os.path.join(tmp, "m.qxir"))
            script = os.path.join(tmp, "s.py")
            self.assertIsNone(model.RestoreGraphToPython(script))
            with open(script) as f:
                first = f.read()
            body = first.split("def create_model(input_shape, use_interal = False):\n", 1)[1]
            self.assertEqual(body.split("if __name__")[0], GOLDEN_BODY)
            compile(first, script, "exec")
            _qxir_base.Model_RestoreGraphToPython(model, script)
            with open(script) as f:
                self.assertEqual(f.read(), first)
            with self.assertRaises(RuntimeError) as caught:
                model.RestoreGraphToPython(os.path.join(tmp, "missing", "s.py"))
            self.assertEqual(self.report_message(caught.exception),
                             "Error opening file " + os.path.join(tmp, "missing", "s.py") + "!")
        cases = [
            (lambda: _qxir_base.Model_RestoreGraphToPython(1, "s.py"), TypeError,
             "in method 'Model_RestoreGraphToPython', argument 1 of type 'qxir_helper::Model *'"),
            (lambda: _qxir_base.Model_RestoreGraphToPython(None, "s.py"), ValueError,
             "invalid null reference in method 'Model_RestoreGraphToPython', argument 1 of type 'qxir_helper::Model *'"),
            (lambda: _qxir_base.Model_SparsifyConv(None), ValueError,
             "invalid null reference in method 'Model_SparsifyConv', argument 1 of type 'qxir_helper::Model *'"),
            (lambda: _qxir_base.Model_RestoreGraphToPython(model, 3), TypeError,
             "in method 'Model_RestoreGraphToPython', argument 2 of type 'std::string const &'"),
            (lambda: _qxir_base.Model_RestoreGraphToPython(model, None), ValueError,
             "invalid null reference in method 'Model_RestoreGraphToPython', argument 2 of type 'std::string const &'"),
        ]
        for call, error, text in cases:
            with self.assertRaises(error) as caught:
                call()
            self.assertEqual(str(caught.exception), text)

    def test_sparsify_conv(self):
        q.CreateTensor("in", [1, 4, 4, 8], "int8", [], [], [])
        out = q.CreateConvolutionLayer("in", "conv", 1, [1, 1], [1, 1], [0, 0], [1, 1], 1, False, False, "null",
                                       "int8", "o", "int8", "w", [5, 0, -3, 7, 0, 0, 2, 9], "b", [], False)
        model = q.Model([out])
        self.assertIsNone(model.SparsifyConv())
        self.assertEqual(list(q.Tensor("w").data), [5, 0, -3, 0, 0, 0, 2, 9])


if __name__ == "__main__":
    unittest.main()
