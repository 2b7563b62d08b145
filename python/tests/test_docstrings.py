#!/usr/bin/env python3
"""The docstrings of the module: every function, class and method that qxir_base.i declares shows
its arguments by name and type in help(), with an example whose call the module accepts; the
softmax examples build models that compile."""
import inspect
import json
import os
import pydoc
import re
import subprocess
import sys
import tempfile
import unittest

import qxir_base as q

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INTERFACE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qxir_base.i")

# The Python type each declared C++ type is documented as.
PYTHON_TYPES = {
    "std::string const&": "str",
    "std::vector<int32_t> const&": "list of int",
    "std::vector<int32_t>": "list of int",
    "std::vector<int> const&": "list of int",
    "std::vector<uint32_t> const&": "list of int >= 0",
    "std::vector<uint32_t>": "list of int >= 0",
    "std::vector<float> const&": "list of float",
    "std::vector<std::string> const&": "list of str",
    "bool": "bool",
    "bool const": "bool",
    "int": "int",
    "int32_t": "int",
    "uint32_t": "int >= 0",
    "uint32_t const&": "int >= 0",
    "float": "float",
    "qxir_helper::SLutAttr const&": "SLutAttr",
    "qxir_helper::LutFastAttr const&": "LutFastAttr",
    "qxir_helper::Lut2Attr const&": "Lut2Attr",
}


def split_arguments(text):
    out, depth, current = [], 0, ""
    for c in text:
        depth += {"<": 1, "(": 1, ">": -1, ")": -1}.get(c, 0)
        if c == "," and depth == 0:
            out.append(current.strip())
            current = ""
        else:
            current += c
    if current.strip():
        out.append(current.strip())
    return out


def parameter(text):
    default = None
    if "=" in text:
        text, default = [t.strip() for t in text.split("=", 1)]
    m = re.match(r"(.*?)([A-Za-z_]\w*)$", text.strip())
    return m.group(2), m.group(1).strip(), default


def statements(text):
    for statement in text.split(";"):
        s = " ".join(statement.replace("public:", "").split())
        m = re.match(r"^(.*?)\b(\w+)\((.*)\)$", s)
        if m:
            yield m.group(2), [parameter(p) for p in split_arguments(m.group(3))], m.group(1).strip()


def declarations():
    """(functions, classes) of the namespace blocks of qxir_base.i: each function as (name,
    parameters, result), parameters as (name, C++ type, default); classes as name -> methods."""
    with open(INTERFACE) as f:
        text = re.sub(r"%\{.*?%\}", "", re.sub(r"//[^\n]*", "", f.read()), flags=re.S)
    body = ""
    at = text.find("namespace qxir_helper {")
    while at >= 0:
        i = start = at + len("namespace qxir_helper {")
        depth = 1
        while depth:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        body += text[start:i - 1] + "\n"
        at = text.find("namespace qxir_helper {", i)
    body = re.sub(r"enum class \w+ \{[^}]*\};", "", body)
    classes = {name: list(statements(inner))
               for _, name, inner in re.findall(r"\b(struct|class) (\w+) \{(.*?)\n\};", body, flags=re.S)}
    functions = list(statements(re.sub(r"\b(struct|class) (\w+) \{(.*?)\n\};", "", body, flags=re.S)))
    return functions, classes


def help_text(thing):
    return pydoc.render_doc(thing, renderer=pydoc.plaintext)


def example_code(function):
    """The example call of a function's docstring: its ">>> " line and the "... " lines after it."""
    lines = [l.strip() for l in function.__doc__.split("\n")]
    at = lines.index(next(l for l in lines if l.startswith(">>> ")))
    code = lines[at][4:]
    for line in lines[at + 1:]:
        if not line.startswith("... "):
            break
        code += " " + line[4:].strip()
    return code


def python_default(text):
    return {"false": False, "true": True}.get(text, [] if "vector" in (text or "") else text)


class DocstringTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.functions, cls.classes = declarations()
        cls.forms = {}
        for name, params, result in cls.functions:
            cls.forms.setdefault(name, []).append(params)

    def test_every_declaration_is_read(self):
        # The reader of the interface finds what the module offers, so nothing below is skipped.
        constructors = sorted(n for n in dir(q) if n.startswith("Create"))
        self.assertEqual(sorted(n for n in self.forms if n.startswith("Create")), constructors)
        self.assertGreaterEqual(len(constructors), 89)
        self.assertEqual(len(self.forms["CreateConvolutionLayer"][0]), 19)
        self.assertEqual(sorted(self.classes), ["Layer", "Lut2Attr", "Lut2AttrRange", "LutFastAttr", "Model",
                                                "SLutAttr", "SLutAttrRange", "Tensor"])

    def test_help_shows_every_functions_arguments_by_name_and_type(self):
        for name, forms in self.forms.items():
            with self.subTest(function=name):
                function = getattr(q, name)
                text = help_text(function)
                self.assertNotIn("*args", text)
                if len(forms) == 1:
                    # One form: its signature, positional only, with the declared defaults.
                    signature = inspect.signature(function)
                    self.assertEqual([p.name for p in signature.parameters.values()], [p[0] for p in forms[0]])
                    for p, (_, _, default) in zip(signature.parameters.values(), forms[0]):
                        self.assertEqual(p.kind, inspect.Parameter.POSITIONAL_ONLY)
                        self.assertEqual(p.default if default is not None else None, python_default(default))
                else:
                    for params in forms:
                        self.assertIn("%s(%s)" % (name, ", ".join(p[0] for p in params)), text)
                for params in forms:
                    for pname, ptype, _ in params:
                        self.assertRegex(text, r"\n +%s \(%s\): \S" % (pname, re.escape(PYTHON_TYPES[ptype])))
                self.assertIn(">>> qxir_base.%s(" % name, text)

    def test_help_shows_classes_and_methods(self):
        for cname, methods in self.classes.items():
            with self.subTest(cls=cname):
                cls = getattr(q, cname)
                self.assertIn("Example:", cls.__doc__)
                for mname, params, result in methods:
                    if mname == cname:
                        continue
                    method = getattr(cls, mname)
                    names = [p.name for p in inspect.signature(method).parameters.values()]
                    self.assertEqual(names, ([] if result.startswith("static") else ["self"]) + [p[0] for p in params],
                                     mname)
                    text = help_text(method)
                    self.assertNotIn("*args", text)
                    self.assertIn("Example:", text)
        self.assertIn("Model() or Model(outputs, /)", help_text(q.Model))
        self.assertEqual(str(inspect.signature(q.Tensor.__init__)), "(self, name)")
        self.assertEqual(str(inspect.signature(q.SetSQuantiScope)), "(on=True, /)")

    def test_every_example_call_is_accepted(self):
        # Each example runs in a fresh interpreter with the squanti scope set. Its call must convert:
        # a wrong count or type is a fault of the docstring; a body's report on a model that lacks the
        # example's tensors is not.
        examples = [(name, example_code(getattr(q, name))) for name in self.forms]
        program = (
            "import json, sys\nimport qxir_base\nqxir_base.SetSQuantiScope(True)\n"
            "for name, code in json.loads(sys.stdin.read()):\n"
            "    qxir_base.CleanUpContext()\n"
            "    try:\n"
            "        exec(code, {'qxir_base': qxir_base})\n"
            "    except RuntimeError:\n"
            "        pass\n"
            "    except Exception as e:\n"
            "        print('%s: %s: %s' % (name, type(e).__name__, e))\n"
            "    print('ran ' + name, flush=True)\n")
        result = subprocess.run([sys.executable, "-c", program], input=json.dumps(examples), capture_output=True,
                                text=True, env=os.environ.copy(), timeout=120)
        ran = [l[4:] for l in result.stdout.splitlines() if l.startswith("ran ")]
        faults = [l for l in result.stdout.splitlines() if not l.startswith("ran ")]
        self.assertEqual(result.returncode, 0, "the examples stopped after %s:\n%s" % (ran[-1:], result.stderr[-2000:]))
        self.assertEqual(faults, [])
        self.assertEqual(ran, [n for n, _ in examples])

    def test_gemm_docstring_describes_its_literal_operand(self):
        # What the docstring tells a user about a literal operand is what the builder makes: its name,
        # shape and place among the inputs, and a further name taken as the addend.
        self.assertIn('layer_name + "_literal"', q.CreateGemmLayer.__doc__)
        self.assertIn("(1, 1, K, N)", q.CreateGemmLayer.__doc__)
        q.CleanUpContext()
        q.CreateTensor("a", [1, 2, 5, 8], "int8", [], [0], [])
        q.CreateTensor("c", [1, 2, 5, 6], "int8", [], [0], [])
        cases = [((False, True), [1, 2, 5, 6], [1, 1, 8, 6], ("a", "mm_literal", "c")),
                 ((True, False), [1, 2, 3, 8], [1, 1, 3, 5], ("mm_literal", "a", "c"))]
        for flags, output_shape, literal_shape, inputs in cases:
            with self.subTest(flags=flags):
                q.CleanUpContext()
                q.CreateTensor("a", [1, 2, 5, 8], "int8", [], [0], [])
                q.CreateTensor("c", [1, 2, 5, 6], "int8", [], [0], [])
                q.CreateGemmLayer(["a", "c"], "mm", 1, 0, False, False, *flags, output_shape, "int32", "out")
                self.assertEqual(list(q.Model.Tensor("mm_literal").shape), literal_shape)
                self.assertEqual(q.Model.Layer("mm").inputs, inputs)
        q.CleanUpContext()

    def test_softmax_examples_compile(self):
        # The softmax examples build models that qxdk-cc compiles: the one-input forms for the first
        # generation, the form with its table tensors (here zoned int16 tables of zeros) for the second.
        cc = os.path.join(os.environ.get("QXDK_BUILD_DIR", os.path.join(ROOT, "build")), "compiler", "qxdk-cc")
        if not os.path.exists(cc):
            self.skipTest("qxdk-cc is not built")
        program = (
            "import sys\nimport qxir_base as q\n"
            "q.CreateTensor('data', [1, 7, 9, 5], 'int8', [], [4], [])\n"
            "for name in ('table1', 'table2'):\n"
            "    q.CreateTensor(name, [1, 1, 1, 428], 'int16', [2] + [0] * 424 + [0, 0, 1], [0], [])\n"
            "model = q.Model([eval(sys.argv[1], {'qxir_base': q})])\n"
            "model.InitParam(sys.argv[2], 'rand')\n"
            "model.SerializeToFile(sys.argv[3])\n")
        with tempfile.TemporaryDirectory() as folder:
            for name, march in (("CreateSoftmax", "velna2"), ("CreateSoftmaxQ7Q7A", "velna2"),
                                ("CreateSoftmaxWithTable", "doraq")):
                with self.subTest(function=name, march=march):
                    model = os.path.join(folder, name + ".qxir")
                    built = subprocess.run([sys.executable, "-c", program, example_code(getattr(q, name)), march, model],
                                           capture_output=True, text=True, env=os.environ.copy(), timeout=120)
                    self.assertEqual(built.returncode, 0, built.stderr[-2000:])
                    qxm = os.path.join(folder, name + ".qxm")
                    compiled = subprocess.run([cc, "-f", "qxir", "-m", model, "--march", march, "-j", "1", "-o", qxm],
                                              capture_output=True, text=True, timeout=300)
                    self.assertEqual(compiled.returncode, 0, compiled.stderr[-2000:])
                    self.assertTrue(os.path.exists(qxm))


if __name__ == "__main__":
    unittest.main()
