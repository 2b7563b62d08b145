#!/usr/bin/env python3
"""Compiles a fixed set of models with one build's qxdk-cc and lists the SHA-256 of every packed
model it writes, so that a change meant to keep the compiler's output can be checked byte for byte:

    scripts/compiled_model_digests.py --build build --work /tmp/digests --write before.txt
    ... change the compiler, rebuild ...
    scripts/compiled_model_digests.py --build build --work /tmp/digests --compare before.txt

The models: the sample (samples/demo_net.qxir), the README's Python example, and the ResNet-50-
and MobileNet-v1-shaped networks of testsupport/network_models.h (224 x 224 x 3, 1000 classes,
written by the build's testsupport_write_network), each for doraq, velna2 and velna at -O0 and -O3
(--marches and --levels name others, e.g. --marches doraq,doraq-e,doraq-k317-03,velna2,velna
--levels=-O2,-O3).
Every compile runs in the work folder with relative names, so the compiling options that the
packed model records are the same in every run; the source revision in its compiler build text is
left out of the digest. A compile that fails is listed with its status
and the line of its report that names the failure, which must then be the same in both runs too. The compile times are printed,
not compared."""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARCHES = ("doraq", "velna2", "velna")
LEVELS = ("-O0", "-O3")


def build_models(build, work):
    """Writes the models into the work folder and returns their file names."""
    models = []
    shutil.copy(os.path.join(ROOT, "samples", "demo_net.qxir"), os.path.join(work, "demo_net.qxir"))
    models.append("demo_net.qxir")
    if subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "readme_example.py"), build],
                      cwd=ROOT).returncode != 0:
        sys.exit("the README's Python example failed")
    shutil.copy(os.path.join(ROOT, "out", "python", "conv_relu.qxir"), os.path.join(work, "conv_relu.qxir"))
    models.append("conv_relu.qxir")
    writer = os.path.join(ROOT, build, "testsupport", "testsupport_write_network")
    for shape in ("resnet50", "mobilenet_v1"):
        name = shape + ".qxir"
        subprocess.run([writer, shape, "224", "1000", os.path.join(work, name)], check=True)
        models.append(name)
    return models


def without_revision(data):
    """The packed model with the compiler's source revision (which its build text records, as the
    build was configured) zeroed, so that builds of two commits can be compared."""
    return re.sub(rb"source_revision_short: [0-9a-f]{7}; source_revision: [0-9a-f]{40}",
                  lambda m: b"0" * len(m.group(0)), data)


def failure_line(stderr):
    """The first line of a failed compile's report that names the failure, without the source
    line it comes from (which moves when that source is edited)."""
    lines = [line for line in stderr.splitlines() if line.strip()]
    for line in lines:
        if re.search(r"error|ERROR|not implemented|unsupported", line):
            return re.sub(r"file=[0-9a-f]+:[0-9]+, ", "", line)
    return lines[0] if lines else ""


def compile_all(build, work, models, jobs, marches=MARCHES, levels=LEVELS):
    """Returns {compile name: digest or failure text} and prints each compile's time."""
    cc = os.path.join(ROOT, build, "compiler", "qxdk-cc")
    results = {}
    for model in models:
        for march in marches:
            for level in levels:
                name = "%s_%s%s" % (model[:-len(".qxir")], march, level)
                target = name + ".qxm"
                if os.path.exists(os.path.join(work, target)):
                    os.remove(os.path.join(work, target))
                args = [cc, "--framework", "qxir", "--model", model, "--march", march, "-o", target,
                        "--input-layout", "NHWC", level, "-j", str(jobs)]
                start = time.monotonic()
                run = subprocess.run(args, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, errors="replace")
                seconds = time.monotonic() - start
                if run.returncode == 0:
                    with open(os.path.join(work, target), "rb") as packed:
                        results[name] = hashlib.sha256(without_revision(packed.read())).hexdigest()
                else:
                    results[name] = "failed %d: %s" % (run.returncode, failure_line(run.stderr))
                print("%-28s %7.2f s  %s" % (name, seconds, results[name][:64]), flush=True)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the build folder, relative to the repository")
    parser.add_argument("--work", required=True, help="a folder for the models and the packed models")
    parser.add_argument("--jobs", type=int, default=4, help="qxdk-cc's -j")
    parser.add_argument("--marches", default=",".join(MARCHES),
                        help="the marches, comma-separated (default: %(default)s)")
    parser.add_argument("--levels", default=",".join(LEVELS),
                        help="the optimisation levels, comma-separated (default: %(default)s)")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--write", help="write the digests into this file")
    group.add_argument("--compare", help="compare the digests with those of this file")
    options = parser.parse_args()
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)
    results = compile_all(options.build, work, build_models(options.build, work), options.jobs,
                          options.marches.split(","), options.levels.split(","))
    lines = ["%s %s\n" % (name, value) for name, value in sorted(results.items())]
    if options.write:
        with open(options.write, "w", encoding="utf-8") as out:
            out.writelines(lines)
        return 0
    with open(options.compare, encoding="utf-8") as before:
        expected = dict(line.rstrip("\n").split(" ", 1) for line in before if line.strip())
    # Only this run's compiles are compared: a file written for more marches or levels than this
    # run names compares its rows for these alone.
    differ = sorted(name for name in results if expected.get(name) != results[name])
    for name in differ:
        print("differs: %s\n  before: %s\n  now:    %s" % (name, expected.get(name), results[name]))
    left = len(set(expected) - set(results))
    if left:
        print("%d compiles of %s are not in this run's marches and levels" % (left, options.compare))
    print("%d of %d compiles give the same bytes" % (len(results) - len(differ), len(results)))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
