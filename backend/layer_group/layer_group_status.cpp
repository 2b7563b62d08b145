// The texts of a trial: status names and the one-line text of a set of choices.
#include <array>
#include <chrono>
#include <sstream>

#include "backend/layer_group/layer_group.h"
#include "common/report.h"

namespace qxdk {

namespace {

// Both the size of the name table and the bound that StatusName checks. With too few names the
// array still compiles and its last entries are empty strings; with too many it does not compile.
constexpr size_t kStatusCount = 38;

// Built on first use; the initialisation of a function-local static is guarded, so trials on
// several threads share one table.
const std::array<std::string, kStatusCount>& StatusNames() {
  // A name's position is the numeric value of its status, counted from 0, so 19 gives
  // "OUT_OF_SRAM". Inserting or reordering a name shifts what later values print unless the status
  // values change with it.
  static const std::array<std::string, kStatusCount> names = {
      "SUCCESS",
      "H_CALCULATION_DONE",
      "ODD_SPLITTING_NUMBER_N",
      "ODD_SPLITTING_NUMBER_H",
      "ODD_SPLITTING_NUMBER_W",
      "ODD_SPLITTING_NUMBER_C",
      "NO_TILING_N",
      "NO_TILING_H",
      "NO_TILING_W",
      "NO_TILING_C",
      "TOO_SMALL_N",
      "TOO_SMALL_H",
      "TOO_SMALL_W",
      "TOO_SMALL_C",
      "TOO_LARGE_N",
      "TOO_LARGE_H",
      "TOO_LARGE_W",
      "TOO_LARGE_C",
      "TOO_LARGE_AREA",
      "OUT_OF_SRAM",
      "DIFFERENT_USAGE",
      "DIFFERENT_SPEED",
      "CALCULATE_WRONG",
      "DANGLING_DEPTHWISE",
      "MIXED_CONCAT_SPLIT",
      "MULTIPLE_FILTER",
      "MIXED_FILTER_AND_OTHER_ASYNC",
      "TOO_LARGE_CONSTANTS",
      "BLOATED",
      "CANNOT_BLOATED_ROI",
      "CANNOT_RUN",
      "SUPRESSED",
      "TOO_MANY_TENSORS",
      "TOO_LARGE_N_STRIDE",
      "TOO_LARGE_H_STRIDE",
      "TOO_LARGE_W_STRIDE",
      "TOO_LARGE_C_STRIDE",
      "MIXED_CHANGEVIEW",
  };
  return names;
}

// Reads the steady clock, which does not jump when the system time is set. Its epoch is arbitrary,
// so a reading only has meaning as a difference from another reading of this clock.
uint64_t MonotonicNanoseconds() {
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace

// The result refers into the static table, so callers may keep the reference without copying the
// string.
const std::string& StatusName(LayerGroup::status_t status) {
  const auto index = static_cast<uint32_t>(status);  // a negative value wraps above the table
  // The check has to come before the lookup, since operator[] of std::array does not check its
  // index.
  if (index >= kStatusCount) QXDK_INTERNAL_ERROR();
  return StatusNames()[index];
}

// `start_ns` must be in nanoseconds of the steady clock, or the elapsed time is meaningless. Whole
// milliseconds are printed, rounded down: 1,999,999 ns gives "1 ms".
std::string FormatChoices(const layer_group_choices_t& choices, uint64_t start_ns) {
  const uint64_t now_ns = MonotonicNanoseconds();
  // A start time from a later moment than now would wrap; it has taken no time.
  const uint64_t elapsed_ms = now_ns > start_ns ? (now_ns - start_ns) / 1000000 : 0;
  // A uint8_t would be streamed as a character, so a flag of 1 would print an unreadable control
  // byte; widened, it prints as "1".
  const auto flag = [](uint8_t value) { return static_cast<unsigned>(value); };
  std::ostringstream text;
  // For pre_free and keep_sram the text tells only whether they hold anything, 0 or 1, not what
  // they hold.
  text << "  pre-free=" << (choices.pre_free.empty() ? 0 : 1) << ", store-ram=" << flag(choices.store_ram)
       << ", keep-sram=" << (choices.keep_sram.empty() ? 0 : 1) << ", sn=" << choices.sn.ToShapeString()
       << ", shared=" << flag(choices.shared) << ", shared2=" << flag(choices.shared2)
       << ", shared3=" << flag(choices.shared3) << ", aligned_split=" << flag(choices.aligned_split)
       << ", fixed_sram=" << flag(choices.fixed_sram) << ", pp_weight=" << flag(choices.pp_weight)
       << ", pp_input=" << flag(choices.pp_input) << ", pp_output=" << flag(choices.pp_output)
       << ", slide_window=" << flag(choices.slide_window)
       << ", start_from_end_cycle=" << flag(choices.start_from_end_cycle)
       << ", allocate_with_schedule=" << flag(choices.allocate_with_schedule)
       << ", load_store_buffer=" << flag(choices.load_store_buffer)
       << ", share_conv_fin=" << flag(choices.share_conv_fin)
       << ", ping_pong_single_broadcast_conv=" << flag(choices.ping_pong_single_broadcast_conv)
       << ", enable_evaluate_cycles=" << flag(choices.enable_evaluate_cycles)
       << ", is_fast_and_simple=" << flag(choices.is_fast_and_simple) << ", core_number=" << flag(choices.core_number)
       << ", enable_inst_sched=" << flag(choices.enable_inst_sched) << ", " << elapsed_ms << " ms";
  return text.str();
}

}  // namespace qxdk
