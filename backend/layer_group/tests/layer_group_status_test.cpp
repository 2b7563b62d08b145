// Status names, the defaults of the trial records and the one-line text of a set of choices.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk {
namespace {

// Reads the monotonic clock, so an adjustment of the system time during a test cannot change an
// elapsed time. The start times given to FormatChoices are built from it.
uint64_t NowNs() {
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

TEST(StatusNameTest, EveryNameInValueOrder) {
  // The position in this list is the numeric value of the status, so inserting or reordering a
  // name shifts what the loop expects for the ones after it.
  const char* const kNames[] = {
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
  // Ties the list to the loop bound below: a name added to one without the other stops the build.
  static_assert(std::size(kNames) == 38);
  for (int32_t value = 0; value < 38; ++value) {
    EXPECT_EQ(StatusName(static_cast<LayerGroup::status_t>(value)), kNames[value]) << value;
  }
  // The loop goes by number only. Naming the enumerators here also ties them to their places, 37
  // for this one and 31 for the next.
  EXPECT_EQ(StatusName(LayerGroup::MIXED_CHANGEVIEW), "MIXED_CHANGEVIEW");
  EXPECT_EQ(StatusName(LayerGroup::SUPRESSED), "SUPRESSED");
  // Compares addresses, not text: repeated calls return a reference to the same stored string.
  EXPECT_EQ(&StatusName(LayerGroup::OUT_OF_SRAM), &StatusName(LayerGroup::OUT_OF_SRAM)) << "one table";
}

TEST(StatusNameTest, TheTableIsBuiltOnceForAllThreads) {
  // Each thread writes its own slot and the vector keeps its size, so the writes need no lock.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&seen, i] { seen[i] = &StatusName(LayerGroup::TOO_MANY_TENSORS); });
  }
  // Joining comes before the slots are read, which makes the threads' writes visible here.
  for (std::thread& t : threads) t.join();
  for (const std::string* name : seen) EXPECT_EQ(name, seen.front());
  EXPECT_EQ(*seen.front(), "TOO_MANY_TENSORS");
}

TEST(StatusNameDeathTest, AValueOutsideTheTable) {
  // The last valid value is 37, so 38 is the first one past the end; -1 tests the other side.
  EXPECT_DEATH(StatusName(static_cast<LayerGroup::status_t>(38)), "internal error: \n");
  EXPECT_DEATH(StatusName(static_cast<LayerGroup::status_t>(-1)), "internal error: \n");
}

TEST(TrialRecordsTest, Defaults) {
  const LayerGroup::TryAllocationResult result;
  EXPECT_EQ(StatusName(result.status_code), "SUCCESS");
  // The largest 64-bit value, 2^64 - 1: no figure computed later can be greater than an unset one.
  EXPECT_EQ(result.cycles, 18446744073709551615u);
  for (uint64_t figure : {result.load_feature_cycles, result.load_feature_ddr_bytes, result.load_other_cycles,
                          result.load_other_ddr_bytes, result.store_cycles, result.store_ddr_bytes, result.conv_ops,
                          result.conv_cycles, result.other_cycles}) {
    EXPECT_EQ(figure, 18446744073709551615u);
  }
  EXPECT_EQ(result.choices.core_number, 1);
  EXPECT_EQ(result.choices.sn, T4<uint32_t>(0, 0, 0, 0));
  EXPECT_FALSE(result.scheduled);
  EXPECT_TRUE(result.status_set.empty());
  EXPECT_EQ(result.allocator, nullptr);
  EXPECT_EQ(result.run_info, nullptr);
}

// The text up to the elapsed milliseconds, and those milliseconds.
std::pair<std::string, uint64_t> SplitElapsed(const std::string& text) {
  // For a text ending in ", 2500 ms" the head keeps the closing comma and space, and the number is
  // 2500. The elapsed time varies from run to run, so only the head can be compared exactly.
  const size_t ms = text.rfind(" ms");
  EXPECT_EQ(ms, text.size() - 3) << text;
  const size_t comma = text.rfind(", ", ms);
  return {text.substr(0, comma + 2), std::stoull(text.substr(comma + 2, ms - comma - 2))};
}

TEST(FormatChoicesTest, DefaultChoices) {
  const uint64_t start = NowNs() - 2500 * uint64_t{1000000};  // 2.5 s ago
  const auto [head, elapsed] = SplitElapsed(FormatChoices(layer_group_choices_t{}, start));
  EXPECT_EQ(head,
            "  pre-free=0, store-ram=0, keep-sram=0, sn=0x0x0x0, shared=0, shared2=0, shared3=0, aligned_split=0, "
            "fixed_sram=0, pp_weight=0, pp_input=0, pp_output=0, slide_window=0, start_from_end_cycle=0, "
            "allocate_with_schedule=0, load_store_buffer=0, share_conv_fin=0, ping_pong_single_broadcast_conv=0, "
            "enable_evaluate_cycles=0, is_fast_and_simple=0, core_number=1, enable_inst_sched=0, ");
  // The lower bound is certain, as the start lies 2500 ms back on a clock that never runs
  // backwards. The upper one leaves a slow machine almost a minute.
  EXPECT_GE(elapsed, 2500u);
  EXPECT_LT(elapsed, 60000u);
}

TEST(FormatChoicesTest, EveryFieldInItsPlace) {
  auto a = testing::MakeFeature("a");
  layer_group_choices_t c;
  // The same tensor three times is printed as one: duplicates collapse, and the text shows the
  // number of distinct tensors.
  c.pre_free = {a.get(), a.get(), a.get()};
  c.keep_sram = {a.get()};
  c.sn = {1, 12, 3, 4};
  c.store_ram = 1;
  // This field and the three spare ones get 9, a value that appears nowhere in the expected text,
  // because they are not printed.
  c.reuse_h_overlap = 9;
  c.spare_flag_a = 9;
  c.spare_flag_b = 9;
  c.spare_value = 9;
  // From here on no two fields share a value, so two of them swapped in the text would be noticed.
  c.shared = 2;
  c.shared2 = 3;
  c.shared3 = 4;
  c.fixed_sram = 5;
  c.slide_window = 6;
  c.start_from_end_cycle = 7;
  c.allocate_with_schedule = 8;
  c.load_store_buffer = 10;
  c.pp_weight = 11;
  c.pp_input = 12;
  c.pp_output = 13;
  c.aligned_split = 14;
  c.share_conv_fin = 15;
  c.ping_pong_single_broadcast_conv = 16;
  // Must come out as the digits 255, also if the field is a single byte.
  c.core_number = 255;
  c.enable_evaluate_cycles = 17;
  c.is_fast_and_simple = 18;
  c.enable_inst_sched = 19;
  const auto [head, elapsed] = SplitElapsed(FormatChoices(c, NowNs()));
  EXPECT_EQ(head,
            "  pre-free=1, store-ram=1, keep-sram=1, sn=1x12x3x4, shared=2, shared2=3, shared3=4, aligned_split=14, "
            "fixed_sram=5, pp_weight=11, pp_input=12, pp_output=13, slide_window=6, start_from_end_cycle=7, "
            "allocate_with_schedule=8, load_store_buffer=10, share_conv_fin=15, ping_pong_single_broadcast_conv=16, "
            "enable_evaluate_cycles=17, is_fast_and_simple=18, core_number=255, enable_inst_sched=19, ");
  EXPECT_LT(elapsed, 60000u);
}

TEST(FormatChoicesTest, AStartLaterThanNowHasTakenNoTime) {
  // The start lies one hour ahead. A plain unsigned difference would wrap to an enormous time; the
  // expected result is 0.
  const std::string text = FormatChoices(layer_group_choices_t{}, NowNs() + 3600 * uint64_t{1000000000});
  EXPECT_EQ(SplitElapsed(text).second, 0u) << text;
}

}  // namespace
}  // namespace qxdk
