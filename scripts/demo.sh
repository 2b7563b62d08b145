#!/usr/bin/env bash
# The main jobs on the sample kept in the repository: qxdk-cc reads samples/demo_net.qxir through
# its whole command line, checks the model and compiles it as far as the toolchain goes today
# (to the packed model, for doraq, which qxdk-pack packs, qxdk-disas lists and qxdk-perf estimates,
# and for velna2, which qxdk-perf estimates too); each march's files go to a folder of their own,
# out/demo/doraq and out/demo/velna2;
# qxdk-sim runs both packed models and compares them with the reference model qxdk-pred makes;
# qxdk-model-check then checks the same model for doraq and compiles it without a packed model.
# qxdk-model-verifier runs the doraq packed model twice and shows that both runs wrote the same
# outputs.
# Last, the README's Python example builds a model with the module _qxir_base and qxdk-cc compiles
# the file it writes the same way.
set -uo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."
cc="$build/compiler/qxdk-cc"
mc="$build/checker/program/qxdk-model-check"

echo "== $cc --version"
"$cc" --version || exit $?

err=$(mktemp)
trap 'rm -f "$err"' EXIT

# Runs qxdk-cc on the sample with the extra arguments given after the packed model $1 they write.
# Status 0: compiled, or ended at a stage that is not built yet (its name is printed); otherwise the
# failure's own status.
run() {
  local target=$1
  shift
  echo "== $cc @samples/demo.args $*   (arguments: $(tr '\n' ' ' < samples/demo.args))"
  compile "$target" @samples/demo.args "$@"
}

# Runs qxdk-cc with the arguments given after the packed model it would write.
compile() {
  local target=$1
  shift
  # The subshell keeps the shell's own note of a program ended by a signal out of the output.
  ("$cc" "$@" 2>"$err"; exit $?) 2>/dev/null
  local status=$?
  if [ $status -eq 0 ]; then
    cat "$err"
    local crc
    crc=$(python3 -c 'import sys, zlib; print(format(zlib.crc32(open(sys.argv[1], "rb").read()), "08x"))' "$target")
    echo "== compiled: $target ($(stat -c %s "$target") bytes, CRC-32 $crc)"
    return 0
  fi
  # The endings that are no failure of the demo: a stage not built yet, named by its one-line
  # report, or a known fault that the caller names in known_fault (a regular expression of its
  # report line).
  local line
  line=$(grep -m 1 -E '^not implemented: .*:[0-9]+: ' "$err")
  if [ -n "$line" ]; then
    sed -n "1,/^not implemented: /p" "$err" | head -n -1
    echo "== The road ends here today, at a stage not built yet: ${line##*: }"
    return 0
  fi
  if [ -n "${known_fault:-}" ] && line=$(grep -m 1 -n -E "$known_fault" "$err"); then
    head -n "$((${line%%:*} - 1))" "$err"
    echo "== The road ends here today, at a known fault: ${line#*:}"
    return 0
  fi
  cat "$err"
  echo "== qxdk-cc failed with status $status"
  return $status
}

# Runs qxdk-model-check on the sample for doraq. Status 0: the verdict was printed, or the compile
# ended at a stage not built yet; otherwise the check's or the failure's own status.
check() {
  local args=(-f qxir -m samples/demo_net.qxir --march doraq)
  echo "== $mc ${args[*]}"
  local verdict
  verdict=$( ("$mc" "${args[@]}" 2>"$err"; exit $?) 2>/dev/null)
  local status=$?
  if [ $status -eq 0 ]; then
    cat "$err"
    echo "$verdict"
    return 0
  fi
  local line
  line=$(grep -m 1 -E '^not implemented: .*:[0-9]+: ' "$err")
  if [ -n "$line" ]; then
    # What came before the report (0,/re/: the report may be the first line).
    sed -n "0,/^not implemented: /p" "$err" | head -n -1
    echo "== The model check passed; its compile ends here today, at a stage not built yet: ${line##*: }"
    return 0
  fi
  cat "$err"
  echo "$verdict"
  echo "== qxdk-model-check ended with status $status"
  return $status
}

# Runs the README's Python example, shows the file it writes and compiles it with the sample's
# options, for doraq and for velna2.
python_example() {
  local model=out/python/conv_relu.qxir
  echo "== PYTHONPATH=$build/python /usr/bin/python3   (the example of README.md)"
  scripts/readme_example.py "$build" || { echo "== the Python example failed"; return 1; }
  echo "== wrote $model ($(wc -c < "$model") bytes)"
  local args=(--framework qxir --model "$model" --march doraq -o out/python/conv_relu.qxm --input-layout NHWC -O3)
  echo "== $cc ${args[*]}"
  compile out/python/conv_relu.qxm "${args[@]}" || return $?
  args=(--framework qxir --model "$model" --march velna2 -o out/python/conv_relu_velna2.qxm --input-layout NHWC -O3)
  echo "== $cc ${args[*]}"
  compile out/python/conv_relu_velna2.qxm "${args[@]}"
}

# Packs the sample's packed model in the folder $1 into a file of its own with qxdk-pack and
# exports its descriptions with qxdk-qxm-attach, once a compile has written it.
pack() {
  local dir=$1
  local qxm=$dir/demo_net.qxm
  if [ ! -f "$qxm" ]; then
    echo "== no $qxm to pack: the compile does not write it yet"
    return 0
  fi
  echo "== $build/tools/pack/qxdk-pack $qxm -o $dir/packed_1_models.qxm"
  "$build/tools/pack/qxdk-pack" "$qxm" -o "$dir/packed_1_models.qxm" || return $?
  echo "== $build/tools/attach/qxdk-qxm-attach $qxm"
  "$build/tools/attach/qxdk-qxm-attach" "$qxm" || return $?
  echo "== wrote $dir/packed_1_models.qxm and $dir/demo_net_desc.json"
}

# Lists the packed model the compile wrote into the folder $1, with qxdk-disas: the text head, and
# the JSON form read back by a JSON parser.
list_model() {
  local model=$1/demo_net.qxm
  local disas="$build/tools/disas/qxdk-disas"
  if [ ! -f "$model" ]; then
    echo "== $disas: no $model to list yet"
    return 0
  fi
  echo "== $disas $model"
  "$disas" "$model" >"$err" || return $?
  head -n 12 "$err"
  echo "== $disas --json $model"
  "$disas" --json "$model" >"$err" || return $?
  python3 -c 'import json, sys; m = json.load(open(sys.argv[1])); print("== %d model(s) in the JSON listing: %s" % (len(m), ", ".join(x["model name"] for x in m)))' "$err"
}

# Estimates the performance of the packed model the compile wrote into the folder $1, with
# qxdk-perf: its reports (demo_net.json and the page demo_net.html) go to the same folder, its FPS
# line to the terminal, and the layer table its debug records give after it (a compile without -g,
# $2 = nodebug, has none).
estimate() {
  local dir=$1
  local model=$dir/demo_net.qxm
  local perf="$build/tools/perf/qxdk-perf"
  if [ ! -f "$model" ]; then
    echo "== $perf: no $model to estimate yet"
    return 0
  fi
  echo "== $perf $model -o $dir"
  "$perf" "$model" -o "$dir" || return $?
  [ "${2:-}" = nodebug ] && return 0
  python3 -c 'import json, sys
rows = json.load(open(sys.argv[1]))["summary"].get("layer details")
if not rows:
    sys.exit("== no layer table: the packed model holds no debug records qxdk-perf reads")
print("== layer table of " + sys.argv[1] + ":")
for row in rows: print("   " + " | ".join(row[:4]))' "$dir/demo_net.json"
}

# Runs the packed model the compile wrote into the folder $1 on the simulator with qxdk-sim: a
# fixed pseudo-random input of the sample's 32 x 32 x 3 int8 values, its outputs written to the
# folder's sim/ and the first one shown, then compared with the layers' values that qxdk-pred
# computes.
simulate() {
  local model=$1/demo_net.qxm
  local sim="$build/tools/sim/qxdk-sim"
  local dir=$1/sim
  python3 -c 'import random, sys; random.seed(1); open(sys.argv[1], "wb").write(bytes(random.randrange(256) for _ in range(32 * 32 * 3)))' out/demo/input_data.bin
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "== $sim -f $model -n demo_net -o $dir --input-binary out/demo/input_data.bin"
  "$sim" -f "$model" -n demo_net -o "$dir" --input-binary out/demo/input_data.bin >"$err" 2>&1 || {
    cat "$err"
    return 1
  }
  sed -n '/Latency Info/,/Output memory/p' "$err"
  echo "== $dir/qxdk_output0_feature_scores_elem_int.txt:"
  grep -v '^#' "$dir/qxdk_output0_feature_scores_elem_int.txt"
  compare_with_reference "$model" "$sim" "$dir" "$1"
}

# A second run gives the same dumps; with -r, the reference model that qxdk-pred makes from the
# sample's layers and the same input passes, and one it makes from an input with one byte changed
# ends the run at the first differing output. The files go to the march's folder $4.
compare_with_reference() {
  local model=$1 sim=$2 dir=$3 out=$4
  local pred="$build/tools/pred/qxdk-pred"
  rm -rf "$out/sim2"
  mkdir -p "$out/sim2"
  "$sim" -f "$model" -n demo_net -o "$out/sim2" --input-binary out/demo/input_data.bin >"$err" 2>&1 || {
    cat "$err"
    return 1
  }
  local dump
  for dump in "$dir"/qxdk_output*; do
    cmp -s "$dump" "$out/sim2/${dump##*/}" || { echo "== the second run's ${dump##*/} differs"; return 1; }
  done
  echo "== a second run gives identical dumps"
  echo "== $pred -f qxir -m samples/demo_net.qxir -i out/demo/input_data.bin -o $out/demo_net_reference.onnx"
  "$pred" -f qxir -m samples/demo_net.qxir -i out/demo/input_data.bin -o "$out/demo_net_reference.onnx" || return $?
  echo "== $sim ... -r $out/demo_net_reference.onnx   (the layers' values for the same input)"
  "$sim" -f "$model" -n demo_net -o "$out/sim2" --input-binary out/demo/input_data.bin \
    -r "$out/demo_net_reference.onnx" >"$err" 2>&1 || {
    cat "$err"
    echo "== the run differs from the sample's layers"
    return 1
  }
  grep -E '^(compare tensor|success:)' "$err"
  echo "== exit status 0"
  python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[0] ^= 0x40; open(sys.argv[2], "wb").write(b)' \
    out/demo/input_data.bin out/demo/input_changed.bin
  "$pred" -f qxir -m samples/demo_net.qxir -i out/demo/input_changed.bin -o "$out/demo_net_changed.onnx" \
    >/dev/null || return $?
  echo "== $sim ... -r $out/demo_net_changed.onnx   (the layers' values for the input with its first byte changed)"
  # The subshell keeps the shell's own note of a program ended by a signal out of the output.
  ("$sim" -f "$model" -n demo_net -o "$out/sim2" --input-binary out/demo/input_data.bin \
    -r "$out/demo_net_changed.onnx" >"$err" 2>&1; exit $?) 2>/dev/null
  local status=$?
  if [ $status -eq 0 ] || ! grep -q '^failed:  output 0 is different from the reference model$' "$err"; then
    cat "$err"
    echo "== the changed reference was not found different"
    return 1
  fi
  grep -m 1 '^failed:  output 0' "$err"
  echo "== ended as an internal error (status $status)"
}

# Runs the packed model in the folder $1 with the host twin of the model runners,
# qxdk-model-verifier: random inputs, two runs with the stability check, the outputs of the first
# run dumped to the folder's run/. Then runs it again and shows that the second process wrote the
# same bytes.
verify() {
  local dir=$1
  local model=$dir/demo_net.qxm
  local verifier="$build/tools/runner/qxdk-model-verifier"
  if [ ! -f "$model" ]; then
    echo "== $verifier: no $model to run yet"
    return 0
  fi
  local args=(-f "$model" --random-input -t 2 -b -o "$dir/run")
  local pass
  for pass in 1 2; do
    rm -rf "$dir/run"
    mkdir -p "$dir/run"
    echo "== $verifier ${args[*]}"
    "$verifier" "${args[@]}" >"$err" 2>&1 || {
      cat "$err"
      echo "== qxdk-model-verifier failed"
      return 1
    }
    if [ $pass -eq 1 ]; then
      grep -E '^(========= Model Input Info|Model name|input number|output region size|INPUT\[|\[TIME\] Load QXM consume|\[MODEL 0\])' "$err"
      (cd "$dir/run" && sha256sum qxdk_output*) >"$dir/run_first.sha256"
      echo "== written by the first run:"
      sed 's/^[0-9a-f]*  /   /' "$dir/run_first.sha256"
    else
      (cd "$dir/run" && sha256sum --quiet -c ../run_first.sha256) || {
        echo "== the second run wrote other bytes"
        return 1
      }
      echo "== the second run wrote the same bytes ($(wc -l <"$dir/run_first.sha256") files)"
    fi
  done
}

# Each march's files go to a folder of their own; a packed model of an earlier run is not packed or
# listed as this one's.
doraq=out/demo/doraq
velna2=out/demo/velna2
mkdir -p "$doraq" "$velna2" out/python
rm -f "$doraq/demo_net.qxm" "$velna2/demo_net.qxm"
# With its debug records (-g), so that qxdk-perf lists the sample's layers.
run "$doraq/demo_net.qxm" -g || exit $?
pack "$doraq" || exit $?
list_model "$doraq" || exit $?
estimate "$doraq" || exit $?
simulate "$doraq" || exit $?
verify "$doraq" || exit $?
# The same sample for the first generation, which compiles it too, estimates it and runs it on the
# simulator.
run "$velna2/demo_net.qxm" --march velna2 -o "$velna2/demo_net.qxm" || exit $?
estimate "$velna2" nodebug || exit $?
simulate "$velna2" || exit $?
check || exit $?
python_example || exit $?
exit 0
