#!/usr/bin/env bash
# Runs every fuzz target of <build dir> for <seconds>, all at once, one core each, on a working
# copy of its seed corpus; prints the executions per target and fails if any target failed or
# found anything.
# Paths are absolute: the targets work in a scratch directory of their own.
set -uo pipefail
build_dir=$(realpath "${1:?usage: run_fuzzers.sh <fuzz build dir> <seconds>}")
seconds=${2:?usage: run_fuzzers.sh <fuzz build dir> <seconds>}
targets=(qxir_binary qxir_json graphdef response_file command_line model_check_command_line mxnet_symbol mxnet_params
  check_ops compile_road number_pair sim_environment qxm_builder search_cache adviser_answer qxm_load
  qxm_file v31_decoder qxm_image file_kinds debug_stream restore_script
  q7_hw_perf_data pyramid_config optical_flow ipu_config scaler_config stitch_config inst_info qxm_pieces
  description_document pack_command_line sram_record
  feature_data)
targets+=(disas_listing layout_convert)
targets+=(roi_resize)
targets+=(compressed_lane)
targets+=(image_roi_resize_v31)
targets+=(cpu_operators)
targets+=(cpu_detection_operators)
targets+=(sim_command_line sim_input_file)
targets+=(perf_command_line)
targets+=(roi_align)
targets+=(reference_model)
targets+=(resize_command_line)
targets+=(camera_config)
targets+=(roi_align_gen_q7)
targets+=(runner_command_line runner_image_input runner_ddr_input)
targets+=(roi_align_gen_v31)
targets+=(resize_image_reader)
targets+=(run_road)
targets+=(pred_inputs)
targets+=(whole_road)
pids=()
for t in "${targets[@]}"; do
  work="$build_dir/fuzz-work/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "$build_dir/fuzz-corpus/$t/." "$work/corpus/"
  # One compile of the compile road takes far longer than one read of the readers.
  timeout=5
  [ "$t" = compile_road ] && timeout=60
  # One run of the run road simulates a whole model.
  [ "$t" = run_road ] && timeout=30
  [ "$t" = whole_road ] && timeout=60
  # The whole road's seeds hold models it still finds at fault: it forks one worker and keeps on
  # past each finding, so it fuzzes for its whole time and its findings are counted below.
  extra=()
  [ "$t" = whole_road ] && extra=(-fork=1 -ignore_crashes=1)
  "$build_dir/fuzz/${t}_fuzzer" "$work/corpus" "${extra[@]}" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
    -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$work/artifacts/" >"$work/log.txt" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if ! wait "${pids[$i]}"; then status=1; fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build_dir/fuzz-work/$t/log.txt" | grep -o '[0-9]*$')
  # A forking run prints no final stats: its last progress line counts the executions.
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*: cov' "$build_dir/fuzz-work/$t/log.txt" | tail -1 | grep -o '[0-9]*')
  findings=$(ls "$build_dir/fuzz-work/$t/artifacts" | wc -l)
  [ "$findings" -eq 0 ] || status=1
  echo "$t: ${execs:-?} executions, ${findings} findings (log: $build_dir/fuzz-work/$t/log.txt)"
done
exit $status
