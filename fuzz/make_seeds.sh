#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target into <build dir>/fuzz-corpus/<target>/: inputs made
# through our own API by the seed writer, and the readers' and the compile road's regression
# inputs from the test tree.
set -euo pipefail
build_dir=${1:?usage: make_seeds.sh <fuzz build dir>}
root=$(cd "$(dirname "$0")/.." && pwd)
corpus="$build_dir/fuzz-corpus"
mkdir -p "$corpus"
"$build_dir/fuzz/qxdk_fuzz_seed_writer" "$corpus"
copy() {  # copy <target> <files...>
  local target=$1
  shift
  mkdir -p "$corpus/$target"
  for f in "$@"; do [ -f "$f" ] && cp "$f" "$corpus/$target/"; done
  return 0
}
copy qxir_binary "$root"/qxir/tests/data/*.qxir "$root"/samples/*.qxir
copy restore_script "$corpus"/qxir_binary/*
copy check_ops "$root"/checker/tests/data/*.in
copy qxir_json "$root"/qxir/tests/data/*.json
copy graphdef "$root"/frontend/tensorflow/tests/data/*.pb
copy response_file "$root"/common/tests/data/*.rsp "$root"/samples/*.args
copy command_line "$root"/compiler/tests/data/*.args
copy compile_road "$root"/compiler/tests/data/compile_road/*.in
copy qxm_load "$root"/runtime/tests/data/qxm/*.qxm
copy qxm_file "$root"/runtime/tests/data/qxm/*.qxm
copy qxm_image "$root"/runtime/tests/data/qxm/*.qxm
copy file_kinds "$root"/runtime/tests/data/qxm/*.qxm "$root"/samples/*.qxir
copy debug_stream
copy feature_data "$root"/runtime/tests/data/feature_data/*
