#!/usr/bin/env python3
"""The Python face of _qxir_base: argument conversion, raised reports, tensors, convolutions,
models and their files. Printed-once lines and process exits are checked in child interpreters."""
import os
import subprocess
import sys
import tempfile
import unittest

import qxir_base as q


def child(code):
    """Runs `code` in a fresh interpreter that imports the module; returns (status, stderr)."""
    result = subprocess.run([sys.executable, "-c", "import qxir_base as q\n" + code],
                            capture_output=True, text=True, env=os.environ.copy(), timeout=120)
    return result.returncode, result.stdout, result.stderr


CONV_ARGS = ["x", "conv", 16, [3, 3], [1, 1], [1, 1], [1, 1], 1, True, False, "null", "int8", "out", "int8", "w",
             [], "b", [], False]


class ModuleTest(unittest.TestCase):
    def setUp(self):
        q.CleanUpContext()
        q.SetSQuantiScope(False)

    def report_message(self, error):
        text = str(error)
        self.assertTrue(text.startswith("file="), text)
        self.assertTrue(text.endswith("\nPlease contact QXDK team \n"), text)
        return text.split(">, internal error: ", 1)[1][:-len("\nPlease contact QXDK team \n")]

    def test_arguments_are_converted_strictly(self):
        q.CreateTensor("x", [1, 4, 4, 8], "int8", [], [], [])
        cases = [
            (8, 1, TypeError, "in method 'CreateConvolutionLayer', argument 9 of type 'bool'"),
            (2, 2147483648, OverflowError, "in method 'CreateConvolutionLayer', argument 3 of type 'int'"),
            (0, None, ValueError,
             "invalid null reference in method 'CreateConvolutionLayer', argument 1 of type 'std::string const &'"),
            (3, [3, "a"], TypeError,
             "in method 'CreateConvolutionLayer', argument 4 of type "
             "'std::vector< int32_t,std::allocator< int32_t > > const &'"),
        ]
        for position, value, error, text in cases:
            args = list(CONV_ARGS)
            args[position] = value
            with self.assertRaises(error) as caught:
                q.CreateConvolutionLayer(*args)
            self.assertEqual(str(caught.exception), text)
        with self.assertRaises(TypeError) as caught:
            q.CreateConvolutionLayer(*CONV_ARGS[:18])
        self.assertEqual(str(caught.exception), "CreateConvolutionLayer expected 19 arguments, got 18")
        with self.assertRaises(TypeError):
            q.CreateTensor(name="x", shape=[1], dtype="int8", data=[], shift=[], scale=[])
        with self.assertRaises(TypeError) as caught:
            q.Model(["x"], ["y"])
        self.assertIn("Wrong number or type of arguments for overloaded function 'new_Model'.\n"
                      "  Possible C/C++ prototypes are:\n"
                      "    qxir_helper::Model::Model()\n"
                      "    qxir_helper::Model::Model(std::vector< std::string,std::allocator< std::string > > const &)\n",
                      str(caught.exception))
        with self.assertRaises(TypeError) as caught:
            q.Model().SerializeToFile("unused.qxir", 1)
        self.assertEqual(str(caught.exception), "in method 'Model_SerializeToFile', argument 3 of type 'bool'")
        with self.assertRaises(TypeError) as caught:
            q.CreateRescale("x")
        self.assertTrue(str(caught.exception).startswith(
            "Wrong number or type of arguments for overloaded function 'CreateRescale'."), str(caught.exception))
        # Nothing was made by the failed calls.
        for name in ("w", "out"):
            with self.assertRaises(RuntimeError):
                q.Tensor(name)
        with self.assertRaises(RuntimeError):
            q.Model.Layer("conv")

    def test_unsigned_lists_refuse_negative_values(self):
        q.CreateTensor("x", [1, 8, 8, 8, 4], "int8", [], [], [])
        with self.assertRaises(TypeError) as caught:
            q.CreateConv3dLayer("x", "c", [3, -3, 3], [1, 1, 1], [1, 1, 1], [1, 1, 1], 4, 1, False, False, "null",
                                "w", [], "b", [], "o", "int8", False, [], [], [], [], [], [])
        self.assertEqual(str(caught.exception), "in method 'CreateConv3dLayer', argument 3 of type "
                                                "'std::vector< uint32_t,std::allocator< uint32_t > > const &'")
        out = q.CreateConv3dLayer("x", "c", [3, 3, 3], [2, 2, 2], [1, 1, 1], [1, 1, 1], 16, 1, False, True, "null",
                                  "w", [], "b", [], "o", "int8", False, [], [], [], [], [], [])
        self.assertEqual(out, "o")
        self.assertIsInstance(out, str)
        self.assertEqual(list(q.Tensor("o").shape), [1, 4, 4, 4, 16])

    def test_squanti_scope_has_its_own_dispatch(self):
        q.SetSQuantiScope()
        q.CreateTensor("x", [1, 4, 4, 8], "int8", [], [], [])
        q.CreateConvolutionLayer(*CONV_ARGS)
        self.assertEqual(q.Model.Layer("conv").type, "SConvolution")
        with self.assertRaises(TypeError) as caught:
            q.SetSQuantiScope(1)
        self.assertEqual(str(caught.exception), "in method 'SetSQuantiScope', argument 1 of type 'bool'")
        with self.assertRaises(TypeError) as caught:
            q.SetSQuantiScope(True, False)
        self.assertTrue(str(caught.exception).startswith(
            "Wrong number or type of arguments for overloaded function 'SetSQuantiScope'."))
        q.SetSQuantiScope(False)
        self.assertEqual(q.round_mode_t_ROUND, 2)

    def test_internal_errors_are_runtime_errors(self):
        with self.assertRaises(RuntimeError) as caught:
            q.Tensor("nothing")
        self.assertEqual(self.report_message(caught.exception),
                         "invalid tensor name nothing: appear 0 times in the context")
        with self.assertRaises(RuntimeError) as caught:
            q.CreateTensor("c", [2, 2], "int16", [1, 2, 3], [], [])
        self.assertEqual(self.report_message(caught.exception),
                         "given data size 3 disagree with literal tensor \" c \" shape size 2,2")

    def test_tensors_views_and_setters(self):
        self.assertEqual(q.CreateTensor("x", [1, 2, 2, 3], "int8", [], [], []), "x")
        q.CreateTensor("c", [2], "int8", [300, -1], [], [])
        view = q.Tensor("c")
        self.assertEqual(list(view.data), [44, -1])
        self.assertTrue(view.is_literal)
        self.assertEqual(view.dtype, "int8")
        view.data = [1, 2]
        view.shift = [3]
        view.sync_to_qxir()
        self.assertEqual(list(q.Model.Tensor("c").data), [1, 2])
        q.SetTensorShift("x", [3, 4])
        with self.assertRaises(RuntimeError):
            q.SetTensorShift("x", [3, 5])
        q.CreateTensorf("f", [2], "float32", [1.5, 2.5], [], [])
        self.assertEqual(list(q.Tensor("f").float_data), [1.5, 2.5])

    def test_model_round_trip(self):
        q.CreateTensor("x", [1, 4, 4, 8], "int8", [], [], [])
        out = q.CreateConvolutionLayer(*CONV_ARGS)
        model = q.Model([out])
        self.assertEqual(list(model.layer_names), ["conv"])
        self.assertEqual(list(model.literal_tensor_names), ["w", "b"])
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "m.qxir")
            model.SerializeToFile(path)
            self.assertEqual(list(model.layer_names), [])
            back = q.Model()
            back.DeserializeFromFile(path)
            self.assertEqual(list(back.layer_names), ["conv"])
            self.assertEqual(list(back.input_tensor_names), ["x"])
            with self.assertRaises(RuntimeError) as caught:
                q.Model().DeserializeFromFile(os.path.join(tmp, "missing.qxir"))
            self.assertEqual(str(caught.exception), "Failed to read 8 bytes from input stream! Read 0")

    def test_lines_print_once_and_user_errors_are_raised(self):
        status, _, err = child(
            "for _ in range(3): q.CreateTensor('x', [1], 'int8', [], [], [])\n"
            "q.CreateTensor('x.1', [1], 'int8', [], [], [])\n")
        self.assertEqual(status, 0, err)
        self.assertEqual(err, 'WARNING: found duplicate tensor names "x". rename to "x.1"\n'
                              'WARNING: found duplicate tensor names "x". rename to "x.2"\n'
                              'WARNING: found duplicate tensor names "x.1". rename to "x.1.1"\n')
        # A user error reaches the caller as a RuntimeError with its "ERROR: " line, and the
        # interpreter goes on.
        status, out, err = child(
            "q.CreateTensor('x', [1, 8, 8, 4], 'int8', [], [], [])\n"
            "try:\n"
            "    q.CreateConv3dLayer('x', 'c', [3, 3, 3], [1, 1, 1], [1, 1, 1], [1, 1, 1], 4, 1, False, False, 'null',"
            " 'w', [], 'b', [], 'o', 'int8', False, [], [], [], [], [], [])\n"
            "except RuntimeError as e:\n"
            "    print(e)\n"
            "print('still running')\n")
        self.assertEqual((status, out, err),
                         (0, "ERROR: The tensor shape should be NHWDC, and size should be 5\nstill running\n", ""))


if __name__ == "__main__":
    unittest.main()
