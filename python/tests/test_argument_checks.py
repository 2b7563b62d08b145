#!/usr/bin/env python3
"""The builders' own checks of their arguments, as a Python user meets them: each wrong call raises a
RuntimeError that names the function, the argument and the values it takes, before anything is made."""
import time
import unittest

import qxir_base as q

# The tensors a refused call must not have made.
MADE = ["w", "b", "out", "out_before_relu", "idx", "index_out", "mm_literal", "t"]

CONV = ["x", "conv", 8, [3, 3], [1, 1], [1, 1], [1, 1], 1, True, True, "null", "int8", "out", "int8", "w", [], "b",
        [], False]


def conv(**changes):
    """CreateConvolutionLayer's arguments with some replaced by position name."""
    names = ["input", "layer_name", "num_filter", "kernel", "stride", "padding", "dilation", "num_group"]
    args = list(CONV)
    for name, value in changes.items():
        args[names.index(name) if name in names else {"output_type": 11, "weight_type": 13}[name]] = value
    return args


def sconv(*changes):
    args = conv(**dict(changes))
    del args[13]  # the scaled form has no weight type
    return args + [[], [], [], [], [], []]


ELEMENT_TYPES = ("int8, int16, int32, int64, uint8, uint16, uint32, uint64, float32, float64, int1, int2, int4, "
                 "uint1, uint2, uint4")
MARCHES = "velna, velna2, doraq, doraq-e, doraq-k317-03"

# (name, the call, its function, the argument, the rest of the message)
CASES = [
    ("negative filter count", lambda: q.CreateConvolutionLayer(*conv(num_filter=-8)), "CreateConvolutionLayer",
     "num_filter", "must be a positive count, got -8"),
    ("groups over the channels", lambda: q.CreateConvolutionLayer(*conv(num_group=3)), "CreateConvolutionLayer",
     "num_group", "must divide the input's 4 channels, got 3"),
    ("groups over the filters", lambda: q.CreateConvolutionLayer(*conv(num_filter=6, num_group=4)),
     "CreateConvolutionLayer", "num_group", "must divide the 6 filters, got 4"),
    ("misspelt output type", lambda: q.CreateConvolutionLayer(*conv(output_type="int_8")), "CreateConvolutionLayer",
     "output_type", "must name an element type (%s), got \"int_8\"" % ELEMENT_TYPES),
    ("misspelt weight type", lambda: q.CreateConvolutionLayer(*conv(weight_type="i8")), "CreateConvolutionLayer",
     "weight_type", "must name an element type (%s), got \"i8\"" % ELEMENT_TYPES),
    ("zero kernel", lambda: q.CreateConvolutionLayer(*conv(kernel=[0, 3])), "CreateConvolutionLayer", "kernel",
     "must hold sizes of at least 1, got 0,3"),
    ("negative padding", lambda: q.CreateConvolutionLayer(*conv(padding=[1, 1, -1, 1])), "CreateConvolutionLayer",
     "padding", "must hold sizes of 0 or more, got 1,1,-1,1"),
    ("zero dilation", lambda: q.CreateConvolutionLayer(*conv(dilation=[1, 0])), "CreateConvolutionLayer",
     "dilation", "must hold sizes of at least 1, got 1,0"),
    ("zero stride", lambda: q.CreateConvolutionLayer(*conv(stride=[2, 0])), "CreateConvolutionLayer", "stride",
     "must hold sizes of at least 1, got 2,0"),
    ("weight past the module's bound", lambda: q.CreateConvolutionLayer(*conv(num_filter=2 ** 31 - 1)),
     "CreateConvolutionLayer", "the weight", "of shape 2147483647,3,3,4 would hold more than 268435456 values"),
    ("transposed groups over the filters", lambda: q.CreateDeconvolutionLayer(*conv(num_filter=6, num_group=4,
                                                                                     dilation=[0, 0])),
     "CreateDeconvolutionLayer", "num_group", "must divide the 6 filters, got 4"),
    ("negative output padding", lambda: q.CreateDeconvolutionLayer(*conv(dilation=[-1, 0])),
     "CreateDeconvolutionLayer", "output_padding", "must hold sizes of 0 or more, got -1,0"),
    ("scaled convolution names itself", lambda: q.CreateSConvolutionLayer(*sconv(("num_group", 3))),
     "CreateSConvolutionLayer", "num_group", "must divide the input's 4 channels, got 3"),
    ("3-D filter count", lambda: q.CreateConv3dLayer("x5", "c3", [3, 3, 3], [1, 1, 1], [1, 1, 1], [1, 1, 1], 0, 1,
                                                     False, False, "null", "w", [], "b", [], "out", "int8", False, [],
                                                     [], [], [], [], []),
     "CreateConv3dLayer", "num_filter", "must be a positive count, got 0"),
    ("linear output count", lambda: q.CreateSLinear("x", "fc", -1, False, False, "null", "int8", "out", "w", [], "b",
                                                    [], False, [], [], [], [], [], []),
     "CreateSLinear", "num_output", "must be a positive count, got -1"),
    ("max-pooling kernel", lambda: q.CreateMaxPoolingLayer("x", "p", [0, 2], [1, 1], [0, 0], False, "int8", "out"),
     "CreateMaxPoolingLayer", "kernel", "must hold sizes of at least 1, got 0,2"),
    ("average-pooling padding", lambda: q.CreateAvgPoolingLayer("x", "p", [2, 2], [1, 1], [-1, 0], False, False,
                                                                "int8", "out"),
     "CreateAvgPoolingLayer", "padding", "must hold sizes of 0 or more, got -1,0"),
    ("GEMM output type", lambda: q.CreateGemmLayer(["m"], "mm", 1, 0, False, False, False, True, [1, 4, 4, 2], "i8",
                                                   "out"),
     "CreateGemmLayer", "output_type", "must name an element type (%s), got \"i8\"" % ELEMENT_TYPES),
    ("softmax output type", lambda: q.CreateSoftmax("x", "sm", True, False, [], 0, 0, "f32", "out", False, [], [],
                                                    []),
     "CreateSoftmax", "output_type", "must name an element type (%s), got \"f32\"" % ELEMENT_TYPES),
    ("top-k count", lambda: q.CreateTopKElementsLayer("x", "t", 0, 3, True, True, True, "int32", "out"),
     "CreateTopKElementsLayer", "k", "must be a positive count, got 0"),
    ("top-k index type", lambda: q.CreateTopKElementsLayer("x", "t", 1, 3, True, True, True, "int9", "out"),
     "CreateTopKElementsLayer", "index_type", "must name an element type (%s), got \"int9\"" % ELEMENT_TYPES),
    ("relu output type", lambda: q.CreateReluLayer("x", "r", "", "out"), "CreateReluLayer", "output_type",
     "must name an element type (%s), got \"\"" % ELEMENT_TYPES),
    ("dilate kernel", lambda: q.CreateDilateLayer("x", "d", [3, 0], "int8", "int8", "out"), "CreateDilateLayer",
     "kernel", "must hold sizes of at least 1, got 3,0"),
    ("gather indices past the module's bound", lambda: q.CreateOnnxGatherLayer("x", "g", "idx", [65536, 65536], [], 0,
                                                                                "out"),
     "CreateOnnxGatherLayer", "the indices", "of shape 65536,65536 would hold more than 268435456 values"),
    ("voxel count", lambda: q.CreateGatherLayer("x", "g", [0.5], [0.0], 32, 0, "out", "idx"), "CreateGatherLayer",
     "max_voxel", "must be a positive count, got 0"),
    ("filter anchor count", lambda: q.CreateFilterLayer(["x"], "f", -2, 0, 10, 0, 4, "ssd", "out"),
     "CreateFilterLayer", "anchor_num", "must be a positive count, got -2"),
    ("channel-max groups", lambda: q.CreateChannelMax("x", "cm", True, True, False, 0, 0, "out"), "CreateChannelMax",
     "group_number", "must be a positive count, got 0"),
    ("tensor element type", lambda: q.CreateTensor("t", [1, 2], "int_8", [], [], []), "CreateTensor", "dtype",
     "must name an element type (%s), got \"int_8\"" % ELEMENT_TYPES),
    ("negative tensor dimension", lambda: q.CreateTensor("t", [1, -2], "int8", [], [], []), "CreateTensor", "shape",
     "must hold sizes of 0 or more, got 1,-2"),
    ("negative new dimension", lambda: q.SetTensorShape("x", [1, -1]), "SetTensorShape", "shape",
     "must hold sizes of 0 or more, got 1,-1"),
    ("float tensor element type", lambda: q.CreateTensorf("t", [2], "float", [1.0, 2.0], [], []), "CreateTensorf",
     "dtype", "must name an element type (%s), got \"float\"" % ELEMENT_TYPES),
    ("changed element type", lambda: q.SetTensorDtype("x", "INT8"), "SetTensorDtype", "dtype",
     "must name an element type (%s), got \"INT8\"" % ELEMENT_TYPES),
    ("march", lambda: q.Model(["x"]).InitParam("doraq3", "rand"), "Model.InitParam", "march",
     "must name a march (%s), got \"doraq3\"" % MARCHES),
]


class ArgumentChecksTest(unittest.TestCase):
    def setUp(self):
        q.CleanUpContext()
        q.SetSQuantiScope(False)
        q.CreateTensor("x", [1, 8, 8, 4], "int8", [], [4], [])
        q.CreateTensor("x5", [1, 8, 8, 8, 4], "int8", [], [], [])
        q.CreateTensor("m", [1, 4, 4, 3], "int8", [], [], [])

    def assertNothingMade(self, name):
        for tensor in MADE:
            with self.assertRaises(RuntimeError, msg="%s made %s" % (name, tensor)):
                q.Model.Tensor(tensor)

    def test_wrong_calls_name_the_function_and_the_argument(self):
        for name, call, function, argument, rest in CASES:
            with self.subTest(name):
                self.setUp()
                q.SetSQuantiScope(function == "CreateSConvolutionLayer")
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), "ERROR: %s: %s %s" % (function, argument, rest))
                self.assertNothingMade(name)
        # The same calls with the values fixed are taken.
        self.setUp()
        self.assertEqual(q.CreateConvolutionLayer(*conv(num_group=4, num_filter=8)), "out")
        self.assertEqual(list(q.Model.Tensor("w").shape), [8, 3, 3, 1])
        q.Model(["out"]).InitParam("Doraq", "zero")

    def test_a_refused_count_returns_at_once(self):
        # Taken as an unsigned count, -8 filters would ask for some 10^11 values of weight.
        start = time.monotonic()
        with self.assertRaises(RuntimeError):
            q.CreateConvolutionLayer(*conv(num_filter=-8))
        self.assertLess(time.monotonic() - start, 1.0)
        self.assertNothingMade("num_filter -8")


if __name__ == "__main__":
    unittest.main()
