#!/usr/bin/env python3
"""The example of every layer constructor's docstring, on one march of each generation (velna2 and
doraq): the model it builds, over the input tensors it names, compiled by qxdk-cc, run by qxdk-sim
on pseudo-random inputs and compared with qxdk-pred's values. A road that does not give its values
is listed in tests/data/docstring_roads_known.txt, with what it ends in: "refused" (the model
check or the compile refuses it in a user-facing message) or "fault" (anything else); the test
fails on an unlisted road that does not give its values and on a listed one that does."""
import concurrent.futures
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_docstrings import declarations, example_code  # noqa: E402

import qxir_base as q  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QXDK_BUILD_DIR", os.path.join(ROOT, "build"))
KNOWN = os.path.join(ROOT, "python", "tests", "data", "docstring_roads_known.txt")
MARCHES = ("velna2", "doraq")

# The tensors the examples read, made before each example runs: (shape, element type, data), with the
# shift 0 unless a fourth entry gives the shifts.
FEATURE = ([1, 32, 32, 16], "int8", [])
TABLE = ([1, 1, 1, 428], "int16", [2] + [0] * 424 + [0, 0, 1])
TENSORS = {
    "data": FEATURE, "a": FEATURE, "b": FEATURE, "c": FEATURE, "d": FEATURE, "e": FEATURE, "p3": FEATURE,
    "p4": FEATURE, "boxes": FEATURE, "scores": FEATURE, "deltas": FEATURE, "im_info": FEATURE,
    "anchors": FEATURE, "indices": FEATURE, "table1": TABLE, "table2": TABLE,
}
# Examples whose quoted names include outputs spelt like a tensor above: the tensors they read.
TENSORS_OF = {
    "CreateGatherLayer": ["data"],
    "CreateScatterLayer": ["features", "b"],
    # The anchor and exponent tables are made by the layer from the values the example gives.
    "CreateDetectionPostProcessLayer": ["p3", "p4"],
}
# Examples that read tensors of their own (shapes, element types, tables) in place of the shared ones.
OWN_TENSORS = {
    "CreateConv3dLayer": {"data": ([1, 8, 8, 4, 16], "int8", [])},
    # The plain deconvolution keeps the input, weight and output shifts (4, InitParam's 1 to 7 and 4)
    # apart: its input shift plus the weight's is at least the output's.
    "CreateDeconvolutionLayer": {"data": ([1, 32, 32, 16], "int8", [], [4])},
    # The five-input addition: a times the per-channel factors c, plus b shifted right by d, the sum
    # shifted right by e.
    "CreateElementwiseAdd": {"c": ([1, 32, 32, 16], "int8", [1 + i % 16 % 5 for i in range(16384)]),
                             "d": ([1, 32, 32, 16], "int8", [i % 16 % 4 - 1 for i in range(16384)]),
                             "e": ([1, 32, 32, 16], "int8", [1 + i % 16 % 3 for i in range(16384)])},
    # A cloud of 64 points of four float32 values (x, y, z, intensity).
    "CreateGatherLayer": {"data": ([64, 4], "float32", [])},
    # Sixteen proposals of one image, each its box and score row, their logits and deltas of the
    # background and one class, and the image's height and width.
    "CreateRcnnPostPorcessLayer": {"boxes": ([1, 16, 6], "int16", []), "scores": ([16, 1, 1, 2], "float32", []),
                                   "deltas": ([16, 1, 1, 8], "float32", []), "im_info": ([1, 1, 1, 2], "int32", [])},
    "CreateFilterLayer": {"a": ([1, 32, 32, 2], "int16", [])},
    # Eight rows of 16 channels and their records (n, k, h, w) on a 16 x 16 map.
    "CreateScatterLayer": {"features": ([8, 16], "int8", []),
                           "b": ([8, 4], "int32", sum(([0, 0, i, 2 * i + 1] for i in range(8)), []))},
    # The second generation encodes the runs of outputs of one channel.
    "CreateRleLayer": {"data": ([1, 32, 32, 1], "int8", [])},
    "CreateLut2": {"data": ([1, 32, 32, 16], "int16", [])},
    "CreateWarpingLayer": {"b": ([1, 32, 32, 2], "int16", [])},
    "CreatePReluLayer": {"weight": ([1, 1, 1, 16], "int8", [(-1) ** c * (c + 1) for c in range(16)])},
}
# Examples of kinds that InitParam does not fill: their models keep the values the example gives, and
# their tensors without a shift (outputs, weights) take the shift 0 of the shared tensors.
OWN_VALUES = {"CreatePReluLayer", "CreateSLutLayer", "CreateSLinear", "CreateBatchToSpaceLayer",
              "CreateSpaceToBatchLayer", "CreateSDeconvolutionLayer", "CreateDetectionPostProcessLayer",
              "CreateRcnnPostPorcessLayer"}
# Examples of the plain kinds whose constructors build the scale-quantised kind in the squanti scope:
# built with the scope off.
PLAIN = {"CreateDeconvolutionLayer"}
ELEMENT_BYTES = {"int8": 1, "uint8": 1, "int16": 2, "uint16": 2, "int32": 4, "float32": 4}

BUILD_PROGRAM = """
import json, sys
import qxir_base as q
names, (code, march, path, init) = json.loads(sys.stdin.read()), sys.argv[1:]
q.SetSQuantiScope(init != "plain")
for name, (shape, dtype, data, *shift) in names:
    q.CreateTensor(name, shape, dtype, data, shift[0] if shift else [0], [1.0])
out = eval(code, {'qxir_base': q})
outputs = [out] if isinstance(out, str) else list(out)
model = q.Model(outputs)
if init != "own":
    model.InitParam(march, 'rand')
else:
    for layer in model.layer_names:
        layer = q.Model.Layer(layer)
        for name in list(layer.inputs) + list(layer.outputs):
            if name and name != "null" and not q.Model.Tensor(name).shift:
                q.SetTensorShift(name, [0])
model.SerializeToFile(path)
"""


def examples():
    """(constructor name, example code) of every layer constructor the module declares."""
    functions, _ = declarations()
    names = []
    for name, _, _ in functions:
        if name.startswith("Create") and name not in ("CreateTensor", "CreateTensorf") and name not in names:
            names.append(name)
    return [(name, example_code(getattr(q, name))) for name in names]


def tensors_of(name, code):
    """[(tensor name, (shape, element type, data))] of the tensors the example reads."""
    own = OWN_TENSORS.get(name, {})
    if name in TENSORS_OF:
        names = TENSORS_OF[name]
    else:
        names = []
        for n in re.findall(r"'(\w+)'", code):
            if (n in TENSORS or n in own) and n not in names:
                names.append(n)
    return [(n, own.get(n, TENSORS.get(n))) for n in names]


def last_line(text):
    lines = [l.strip() for l in text.strip().splitlines() if l.strip()]
    return lines[-1] if lines else ""


def run_road(name, code, march, folder):
    """("runs" | "refused" | "fault", what the road ended in) for the example on `march`."""
    base = os.path.join(folder, name + "_" + march)
    tensors = tensors_of(name, code)
    model = base + ".qxir"
    init = "own" if name in OWN_VALUES else "plain" if name in PLAIN else "init"
    built = subprocess.run([sys.executable, "-c", BUILD_PROGRAM, code, march, model, init], input=json.dumps(tensors),
                           capture_output=True, text=True, env=os.environ.copy(), timeout=120)
    if built.returncode != 0:
        return "fault", "the model is not built: " + last_line(built.stderr)
    inputs = [(n, t) for n, t in tensors if not t[2]]  # the tensors with data are constants
    names = ["--input-name", ",".join(n for n, _ in inputs)] if inputs else []
    qxm = base + ".qxm"
    compiled = subprocess.run([os.path.join(BUILD, "compiler", "qxdk-cc"), "-f", "qxir", "-m", model, "--march", march,
                               "--input-layout", "NHWC", "-j", "1", "-o", qxm] + names,
                              capture_output=True, text=True, timeout=600)
    if compiled.returncode in (1, 2):
        return "refused", last_line(compiled.stdout + compiled.stderr)
    if compiled.returncode != 0:
        return "fault", "qxdk-cc ended with %d: %s" % (compiled.returncode, last_line(compiled.stderr))
    files = []
    rng = random.Random(name + march)
    for i, (_, (shape, dtype, *_)) in enumerate(inputs):
        count = ELEMENT_BYTES[dtype]
        for d in shape:
            count *= d
        files.append("%s.in%d" % (base, i))
        with open(files[-1], "wb") as f:
            f.write(bytes(rng.randrange(256) for _ in range(count)))
    reference = base + ".onnx"
    pred = subprocess.run([os.path.join(BUILD, "tools", "pred", "qxdk-pred"), "-f", "qxir", "-m", model, "-i",
                           ",".join(files), "-o", reference] + names, capture_output=True, text=True, timeout=300)
    if pred.returncode != 0:
        return "fault", "qxdk-pred ended with %d: %s" % (pred.returncode, last_line(pred.stdout + pred.stderr))
    out = base + ".sim"
    os.makedirs(out)
    sim = subprocess.run([os.path.join(BUILD, "tools", "sim", "qxdk-sim"), "-f", qxm, "-n",
                          os.path.basename(base), "-i", ",".join(files), "-o", out, "-r", reference],
                         capture_output=True, text=True, timeout=600)
    if sim.returncode != 0:
        text = sim.stdout + sim.stderr
        differs = re.search(r"failed: +output \d+ is different from the reference model", text)
        return "fault", differs.group(0) if differs else "qxdk-sim ended with %d: %s" % (sim.returncode,
                                                                                        last_line(text))
    return "runs", ""


def read_known():
    """"<constructor> <march>" -> "refused" or "fault"."""
    known, errors = {}, []
    with open(KNOWN) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            m = re.match(r"^(Create\w+) (\S+): (refused|fault) \(.+\)$", line)
            if not m or m.group(2) not in MARCHES:
                errors.append("%s:%d: not \"<constructor> <velna2|doraq>: refused|fault (<why>)\"" % (KNOWN, number))
            elif (m.group(1), m.group(2)) in known:
                errors.append("%s:%d: listed twice" % (KNOWN, number))
            else:
                known[(m.group(1), m.group(2))] = m.group(3)
    return known, errors


class DocstringRoadTest(unittest.TestCase):
    def test_every_example_gives_its_values_on_both_generations(self):
        for program in (("compiler", "qxdk-cc"), ("tools", "pred", "qxdk-pred"), ("tools", "sim", "qxdk-sim")):
            if not os.path.exists(os.path.join(BUILD, *program)):
                self.skipTest("%s is not built" % program[-1])
        known, errors = read_known()
        self.assertEqual(errors, [])
        roads = [(name, code, march) for name, code in examples() for march in MARCHES]
        listed = {(name, march) for name, _, march in roads}
        self.assertEqual(sorted(k for k in known if k not in listed), [], "listed roads of no example")
        jobs = int(os.environ.get("QXDK_TEST_JOBS", "2"))
        with tempfile.TemporaryDirectory(prefix="qxdk-docstring-roads-") as folder:
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                results = list(pool.map(lambda r: run_road(r[0], r[1], r[2], folder), roads))
        faults = []
        for (name, code, march), (outcome, what) in zip(roads, results):
            want = known.get((name, march), "runs")
            if outcome != want:
                faults.append("%s %s: %s, listed as %s: %s\n    %s" % (name, march, outcome, want, what, code))
        self.assertEqual(faults, [], "\n" + "\n".join(faults))


if __name__ == "__main__":
    unittest.main()
