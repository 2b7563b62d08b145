#!/usr/bin/env python3
"""The Python face of the correlation, detection post-process and selection constructors:
argument counts and conversions, returned tuples, and the user errors raised to the caller."""
import unittest

import qxir_base as q


CORRELATION = ["a", "a", "corr", 1, 4, 1, 1, 4, True, "int8", "o"]


class DetectionTest(unittest.TestCase):
    def setUp(self):
        q.CleanUpContext()
        q.CreateTensor("a", [1, 48, 64, 32], "int8", [], [], [])

    def test_correlation_arguments(self):
        self.assertEqual(q.CreateCorrelationLayer(*CORRELATION), "o")
        self.assertEqual(list(q.Tensor("o").shape), [1, 48, 64, 81])
        cases = [
            (lambda: q.CreateCorrelationLayer(*CORRELATION[:10]), TypeError,
             "CreateCorrelationLayer expected 11 arguments, got 10"),
            (lambda: q.CreateCorrelationLayer(*CORRELATION, 0), TypeError,
             "CreateCorrelationLayer expected 11 arguments, got 12"),
            (lambda: q.CreateCorrelationLayer(*(CORRELATION[:8] + [1] + CORRELATION[9:])), TypeError,
             "in method 'CreateCorrelationLayer', argument 9 of type 'bool'"),
            (lambda: q.CreateSCorrelationLayer(*CORRELATION[:10], "s", 2 ** 32, [], [], []), OverflowError,
             "in method 'CreateSCorrelationLayer', argument 12 of type 'uint32_t'"),
        ]
        for call, error, text in cases:
            with self.assertRaises(error) as caught:
                call()
            self.assertEqual(str(caught.exception), text)
        with self.assertRaises(RuntimeError):
            q.Tensor("s")
        self.assertEqual(q.CreateSCorrelationLayer(*CORRELATION[:10], "s", 2 ** 32 - 1, [3, 260], [1], [2]), "s")

    def test_multi_output_constructors_return_tuples(self):
        q.CreateTensor("x", [1, 10], "int8", [], [], [])
        self.assertEqual(q.CreateTopKElementsLayer("x", "t1", 10, 1, True, False, True, "int32", "v"),
                         ("v", "index_v"))
        self.assertEqual(q.CreateTopKElementsLayer("x", "t2", 3, 1, True, False, False, "int32", "w"), ("w",))
        self.assertEqual(q.Model.Layer("t2").outputs, ("w", "index_w"))
        q.CreateTensor("box", [2, 100, 6], "float32", [], [], [])
        self.assertEqual(q.CreateRcnnPostPorcessLayer("rcnn", "box", "s", "d", "i", 600, 800, 0.5, 80, 50, 0.05,
                                                      [0.0] * 4, [0.1] * 4, True, "o0", "o1"), ("o0", "o1"))
        self.assertEqual(list(q.Tensor("d").shape), [200, 1, 1, 324])
        names = q.CreateDetectionPostProcessLayer(["a"], "det", "anchors", "exp", "info", [1] * 12, [1, 2], [3],
                                                  [80], [5, 9], [], [], [0], [0], [8], [8], False, True, False, 512,
                                                  512, -2, 0, 1, 128, 0, 300, "boxes")
        self.assertEqual(names, "boxes")
        self.assertEqual(list(q.Tensor("boxes").shape), [1, 300, 6])
        self.assertEqual(q.Model.Layer("det").inputs, ("a", "anchors", "exp", "null"))
        self.assertEqual(list(q.Tensor("exp").shift), [-2])
        with self.assertRaises(IndexError):
            q.CreateDetectionPostProcessLayer(["a"], "det2", "anchors2", "exp2", "info", [], [], [], [], [], [], [],
                                              [], [], [], [], False, True, False, 0, 0, 0, 0, 0, 0, 0, 0, "boxes2")
        self.assertEqual(q.CreateChannelMax("a", "cm", True, True, False, 0, 4, "cm"), "cm")
        self.assertEqual(list(q.Tensor("cm").shape), [1, 48, 64, 8])
        self.assertEqual(q.CreateFilterLayer(["a"], "f", 4, 0, 10, 0, 32, "ssd", "f"), "f")
        self.assertEqual(list(q.Tensor("f").shape), [1, 48, 64, 40])

    def test_user_errors_are_raised(self):
        cases = [
            ("q.CreateTensor('x', [1, 32, 32, 36], 'int8', [], [], [])\n"
             "q.CreateFilterLayer(['x'], 'f', 3, 0, 0, 0, 0, 'SSD', 'o')",
             "ERROR: unsupported postprocess mode SSD\n"),
            ("q.CreateTensor('x', [1, 10], 'int8', [], [], [])\n"
             "q.CreateTopKElementsLayer('x', 't', 11, 1, True, True, True, 'int32', 'v')",
             "ERROR: t: The given k should less than the size in dimension 1\n"),
            ("q.CreateTensor('x', [1, 10], 'int8', [], [], [])\n"
             "q.CreateTopKElementsLayer('x', 't', 1, 2, True, True, True, 'int32', 'v')",
             "ERROR: t: The given dim should less than the size of the input shape\n"),
            ("q.CreateTensor('b', [2, 6], 'int8', [], [], [])\n"
             "q.CreateRcnnPostPorcessLayer('r', 'b', 's', 'd', 'i', 1, 1, 0.5, 1, 1, 0.5, [], [], True, 'o', 'p')",
             "ERROR: rcnn post process input bbox tensor shape rank should be 3, but get 2\n"),
        ]
        # The interpreter goes on: each refusal is a RuntimeError with the "ERROR: " line as its text.
        for code, error in cases:
            q.CleanUpContext()
            *setup, call = code.split("\n")
            exec("\n".join(setup), {"q": q})
            with self.assertRaises(RuntimeError) as caught:
                exec(call, {"q": q})
            self.assertEqual(str(caught.exception) + "\n", error)


if __name__ == "__main__":
    unittest.main()
