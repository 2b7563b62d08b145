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
# The run road's seeds: the packed models of the compile road's seeds, compiled four at a time.
mkdir -p "$corpus/run_road"
find "$corpus/compile_road" -type f -print0 |
  xargs -0 -n 16 -P 4 "$build_dir/fuzz/qxdk_run_road_seed_writer" "$corpus/run_road" >/dev/null
# The whole road takes the compile road's inputs and its own findings.
copy whole_road "$corpus"/compile_road/* "$root"/python/tests/data/whole_road/*.in
copy qxm_load "$root"/runtime/run/tests/data/qxm/*.qxm
copy qxm_file "$root"/runtime/run/tests/data/qxm/*.qxm
copy qxm_image "$root"/runtime/run/tests/data/qxm/*.qxm
copy file_kinds "$root"/runtime/run/tests/data/qxm/*.qxm "$root"/samples/*.qxir
copy debug_stream
# Seeds written here: a first-generation stream (a value set, a load, its check, a return), a
# description document, and command lines of the packing and attach tools over their fixtures.
seed() {  # seed <target> <name> <printf format>
  mkdir -p "$corpus/$1"
  printf -- "$3" >"$corpus/$1/$2"  # "--": a seed may start with "-"
}
seed inst_info q7a '\000\020\000\000\000\000\000\000\004\000\000\000\200\000\000\000\000\002\000\000\000\000\000\000\044'
seed qxm_pieces empty '\000\000\000\000\000\000\000\000'
seed description_document edit '{"tag": "t", "models": {"net": {"desc_type": "string", "desc": "x", "input_features": {"a": {"desc_type": "string", "desc": "y", "new_name": "c"}}}}}'
seed pack_command_line merge '\000a.qxm\000b.qxm\000--tag\000t'
seed pack_command_line pieces '\000n.qxdesc\000n.qxinst\000n.qxparam\000n.qxdi\000-u'
seed pack_command_line export '\001a.qxm'
seed pack_command_line update '\001-u\000a.qxm'
copy disas_listing "$root"/runtime/run/tests/data/qxm/*.qxm
mkdir -p "$corpus/layout_convert"
printf '%s\0' abcdefghijkl --src-dim 1x2x2x3 --dst-dim 1x3x3x3 --src-layout NHWC_NATIVE --dst-layout NHWC_NATIVE \
  --src-file src.bin --dst-file out.bin --bias 0x10 >"$corpus/layout_convert/pad.args"
printf '%s\0' abcdefghijklmnopqrstuvwxyzABCDEF --src-dim 1x1x1x32 --dst-dim 1x1x1x32 --src-layout nhcw_32c \
  --dst-layout 8W4C_S2D --src-file src.bin --dst-file out.bin >"$corpus/layout_convert/convert.args"
printf '%s\0' abcdefghijklmnopqrstuvwxyz0 --src-dim 1x3x5x3 --dst-dim 1x3x5x3 --src-layout NV12 --dst-layout nhwc_native \
  --src-file src.bin --dst-file out.bin >"$corpus/layout_convert/nv12.args"
copy feature_data "$root"/runtime/layout/tests/data/feature_data/*
# ROI-resize requests: an image region partly outside a small image, and a feature-map region.
seed roi_resize image '\000\001\001\020\000\040\000\040\000\060\000\000\100\000\020\000\000\000\000\100\000\200\000\000\000\000\000\000\000\000'
seed roi_resize feature '\001\000\001\004\000\004\000\010\000\010\000\000\020\000\020\000\001\000\020\000\040\000\001\000\000\001'
# A 32 x 32 ROI of a 64 x 64 NV12 image resized to 16 x 16, and one around the source's corner.
seed image_roi_resize_v31 inside '\000\020\000\020\000\010\100\000\100\000\000\010\000\020\000\040\000\040\000\003\004\000\200\000\001\000'
seed image_roi_resize_v31 corner '\001\000\001\100\001\000\100\000\144\000\000\370\375\370\375\130\002\274\002\027\004\020\200\000\000\000'
copy cpu_operators "$root"/runtime/cpu/tests/data/cpu_operators/*
# One seed per operator: the first byte chooses it (DPP result, filter result, RCNN, DPP stable sort).
for op in 0 1 2 3; do seed cpu_detection_operators "operator_$op" "\\00$op"; done
# qxdk-sim's command line: two files per frame with image options, and one per input.
seed sim_command_line frames '-f\000m.qxm\000-o\000.\000-n\000net\000-i\000a.bin,b.y,a.bin,b.y\000--yuv-size\000,4x4,,4x4\000--core-id\0000,1'
seed sim_command_line batches '-f\000m.qxm\000-o\000.\000-n\000net\000-i\000a.bin,b.y\000--shape\0001x4x4x2x4\000--perf'
seed sim_input_file int16 '\001\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036\037\040'
seed sim_input_file roi '\003\001\002\003\004\005\006\007\010'
# A reference model with one float32 initializer "t" of dims (1, 2) holding 1 and 2.
seed reference_model float '\072\025\052\023\010\001\010\002\020\001\042\010\000\000\200\077\000\000\000\100\102\001\164'
# qxdk-resize's command line: a region of the gray image on velna, the NV12 image on doraq.
seed resize_command_line gray '--march\000velna\000--src-size\00064x64\000--dst-size\00032x32\000--roi-coord\000-8x-16\000--src-file\000gray.bin\000--dst-file\000out.bin'
seed resize_command_line nv12 '--march\000doraq\000--src-size\00064x64\000--dst-size\00033x35\000--src-file\000nv12.bin\000--dst-file\000out.bin\000--compatible-nv12'
# The emulated camera's configuration: a small source, and one with fractional and boolean values.
seed camera_config small '{"ipu": {"pymid_ctrl_config": {"src_h": 48, "src_w": 64, "ds_layer_en": 23, "us_layer_en": 63, "ds_uv_bypass": 0, "us_uv_bypass": 0}, "pymid_ds_config": {}, "pymid_us_config": {}}}'
seed camera_config odd '{"ipu": {"pymid_ctrl_config": {"src_h": 33.7, "src_w": 70, "ds_layer_en": true, "us_layer_en": false, "ds_uv_bypass": 1, "us_uv_bypass": 0}, "pymid_ds_config": {"x": 1}, "pymid_us_config": {}}}'
# A RoiAlign box of 4 x 4 pixels at stride 8 pooled once to 2 x 2 on "Q7 ", and a hardware-format
# ROI of 8 x 8 pixels resized to 4 x 4.
seed roi_align_gen_q7 align '\004\000\017\037\000\001\001\100\000\000\000\040\000\000\000\200\000\000\000\200\000\000\000\003\002\000\000\004\000'
seed roi_align_gen_q7 fpn '\006\000\017\037\000\003\003\000\002\000\000\000\001\000\000\000\010\000\000\000\010\000\000'
# The model runners' command line: two models with file inputs and image options, and a random run.
seed runner_command_line files '-f\000m.qxm\000-n\000m1,m2\000-i\000a.bin,b.bin:a.bin\000-c\0001,2\000-s\000720x1280,\000-q\0001280\000-t\0002'
seed runner_command_line random '--random-input\000--qxm=m.qxm\000-b\000--dev-check-consistency\000-p\0002,4\000--memory\00064'
# Image files: a 2 x 4 NV12 image with stride 4, and a gray batch of two 3 x 5 images re-strided to 8.
seed runner_image_input nv12 '\001\000\002\000\004\000\002\000\005\001\002\003\004\005\006\007\010\011\012\013\014'
seed runner_image_input gray '\002\000\003\000\005\000\005\000\000\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036'
# DDR inputs: an int8 tensor of 1 x 1 x 2 x 2 (four bytes), and a list of two int32 regions.
seed runner_ddr_input tensor '\000\000\000\000\000\001\000\001\000\000\001\002\003\004'
seed runner_ddr_input rois '\002\000\000\000\000\002\000\003\000\001\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036\037\040'
# A RoiAlign box of 2 x 2 pixels of a 15 x 15 x 64 level at stride 8 pooled once to 2 x 2 on "V31",
# and a hardware-format ROI of 8 x 8 pixels resized to 2 x 2.
seed roi_align_gen_v31 align '\050\000\016\016\000\000\000\001\001\000\000\000\000\000\000\000\000\000\001\000\000\000\001\000\000\003\003\002\000\000\000\000'
seed roi_align_gen_v31 fpn '\004\000\016\016\000\000\000\001\001\000\000\000\000\000\000\000\000\000\000\010\000\000\000\010\000'
# qxdk-resize's image reader: a 4x6 gray image on velna, a 4x6 NV12 image on doraq in compatible
# NV12, a 4x5 NV12 image at the odd stride 5 on velna2, and a 32-byte file against an NV12 size
# that passes 64 bits by 32.
seed resize_image_reader gray '\000\004\000\000\000\006\000\000\000\000\000\000\000\000\006\006\000\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027'
seed resize_image_reader nv12 '\002\004\000\000\000\006\000\000\000\002\000\000\000\000\006\006\000\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036\037\040\041\042\043'
seed resize_image_reader odd_stride '\001\004\000\000\000\005\000\000\000\001\000\000\000\000\006\006\000\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036\037'
seed resize_image_reader wrapped '\000\140\254\332\310\020\000\000\000\001\042\070\206\331\006\006\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000'
# The instruction debug stream: two records (a layer name and its original ops) for two
# instructions; qxdk-perf's command line over its packed model of two models.
seed debug_stream two_records '\002\030\000\000\000\003\000\000\000\350\003\000\000\000\000\000\000\003\000\000\000\350\003\000\000\000\000\000\000\121\130\104\113\046\114\141\171\145\162\063\046\143\157\156\166\000\000'
seed perf_command_line estimate 'm.qxm\000-o\000out'
seed perf_command_line repeated 'm.qxm\000--output-dir\000x\000--output-dir\000out\000--internal-detail'
# qxdk-pred's input files: one whole file of the int8 input, and the four frame files of two inputs.
seed pred_inputs whole '\000\000\014\001\002\003\004\005\006\007\010\011\012\013\014'
seed pred_inputs frames '\002\003\002\001\002\002\003\004\004\001\000\000\000\004\002\000\000\000'
