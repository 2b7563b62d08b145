// The first generation's fetch of a column window: the window it writes against the feature placed
// here, its settings, the in-place check and the unit it occupies, on both chips.
#include "sim/q7_roi_handlers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <vector>

#include "common/tqf_base.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

constexpr const char* kInstructionError = "^Instruction error detected\n$";

template <typename Q7, typename Q7A>
std::shared_ptr<BInst> With(bool second, std::initializer_list<std::pair<size_t, uint32_t>> fields) {
  std::shared_ptr<isa::Q7FamilyBInst> inst;
  if (second) {
    inst = std::make_shared<Q7A>();
  } else {
    inst = std::make_shared<Q7>();
  }
  for (const auto& [index, value] : fields) inst->SetFieldValue(index, value);
  return inst;
}

class Q7FetchRoiTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  Q7FetchRoiTest() : simulator_(MakeMarchConfig(GetParam()), 0) {
    // A 2 x 16 x 4 feature whose value is 10 x row + column, plus 100 in channel 3, at slice 0.
    feature_.assign(2 * 16 * 4, 0);
    for (uint32_t h = 0; h < 2; ++h) {
      for (uint32_t w = 0; w < 16; ++w) {
        for (uint32_t c = 0; c < 4; ++c)
          feature_[(h * 16 + w) * 4 + c] = static_cast<int8_t>(10 * h + w + (c == 3 ? 100 : 0));
      }
    }
    std::vector<uint8_t> laid(feature_.size());
    EXPECT_EQ(
        SimConvertLayout(laid.data(), LAYOUT_NHCW_8W4C, feature_.data(), ELEMENT_TYPE_INT8, T4<uint32_t>(1, 2, 16, 4)),
        0);
    simulator_.sram_model.Write(laid.data(), MakeQ7SramRange(8, simulator_.march_config().slice_height, 0, 1),
                                SramPosition(0, 0), static_cast<uint32_t>(laid.size()), {1}, {0}, 1);
  }
  bool second() const { return GetParam() == kMarchQ7A; }
  void SetRoi(uint32_t width, uint32_t left) {
    simulator_.pending_settings.push_back(
        With<isa::Q7SetFetchRoi, isa::Q7ASetFetchRoi>(second(), {{0, 0}, {2, width - 1}, {3, left}, {4, 1}}));
  }
  // Input at slice 0 (rows of 2 SRAM rows), output at group `output_group`, row `output_row`.
  void Fetch(uint32_t output_group, uint32_t output_row, bool no_overlap) {
    simulator_.pending_settings.push_back(With<isa::Q7SetFeatureAddr, isa::Q7ASetFeatureAddr>(
        second(), {{4, output_group}, {5, output_row}, {6, 0}, {7, 0}}));
    FetchOnly(no_overlap);
  }
  void FetchOnly(bool no_overlap) {
    inst_ =
        With<isa::Q7FetchRoi, isa::Q7AFetchRoi>(second(), {{0, no_overlap ? 1u : 0u}, {2, 1}, {3, 1}, {4, 2}, {5, 2}});
    RunFetchRoi(simulator_, inst_);
  }
  std::vector<int8_t> Output(uint32_t slice, uint32_t row) {
    std::vector<uint8_t> laid(2 * 8 * 4);
    simulator_.sram_model.Read(laid.data(), MakeQ7SramRange(8, simulator_.march_config().slice_height, slice, 1),
                               SramPosition(static_cast<int32_t>(slice), static_cast<int32_t>(row)),
                               static_cast<uint32_t>(laid.size()), {1}, {0}, 1);
    std::vector<int8_t> native(laid.size());
    EXPECT_EQ(SimConvertLayoutToNative(native.data(), laid.data(), LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8,
                                       T4<uint32_t>(1, 2, 8, 4)),
              0);
    return native;
  }

  Q7Q7ASimulator simulator_;
  std::vector<int8_t> feature_;
  std::shared_ptr<BInst> inst_;
};

TEST_P(Q7FetchRoiTest, WritesTheColumnWindow) {
  SetRoi(8, 3);
  Fetch(8, 0, true);
  const std::vector<int8_t> out = Output(32, 0);
  for (uint32_t h = 0; h < 2; ++h) {
    for (uint32_t w = 0; w < 8; ++w) {
      for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(out[(h * 8 + w) * 4 + c], feature_[(h * 16 + 3 + w) * 4 + c]) << h << "," << w << "," << c;
      }
    }
  }
  ASSERT_EQ(simulator_.outstanding.size(), 1u);
  EXPECT_EQ(simulator_.outstanding[0].second.units, std::vector<int32_t>{3});
  EXPECT_EQ(simulator_.outstanding[0].second.accesses.size(), 2u);
  EXPECT_EQ(simulator_.tqf_records.back()->name, "fetch roi");
  // Two lines of one 8-byte unit, plus 23.
  EXPECT_EQ(simulator_.tqf_records.back()->cost, 2u * 1 + 23);
  EXPECT_TRUE(simulator_.pending_settings.empty());
}

TEST_P(Q7FetchRoiTest, SettingsAndTheInPlaceCheck) {
  // No SetFetchRoi, then two.
  simulator_.pending_settings.push_back(With<isa::Q7SetFeatureAddr, isa::Q7ASetFeatureAddr>(second(), {{4, 8}}));
  EXPECT_EXIT(FetchOnly(false), KilledBySignal(SIGABRT), kInstructionError);
  SetRoi(8, 0);
  SetRoi(8, 0);
  EXPECT_EXIT(FetchOnly(false), KilledBySignal(SIGABRT), kInstructionError);
  simulator_.pending_settings.clear();
  // Output over the input's slices, further down: refused only with the check flag.
  SetRoi(8, 0);
  EXPECT_EXIT(Fetch(0, 8, true), KilledBySignal(SIGABRT), kInstructionError);
  Fetch(0, 8, false);
  EXPECT_EQ(Output(0, 8)[4 * 4 + 1], feature_[4 * 4 + 1]);
}

INSTANTIATE_TEST_SUITE_P(BothChips, Q7FetchRoiTest, ::testing::Values(kMarchQ7, kMarchQ7A),
                         [](const auto& info) { return info.param == kMarchQ7 ? "Q7" : "Q7A"; });

class Q7RoiResizeTest : public Q7FetchRoiTest {
 protected:
  // Resizes the 2 x 16 x 4 feature at slice 0 into an `h` x `w` output at group 8, row `row`.
  void Resize(uint32_t h, uint32_t w, std::initializer_list<std::pair<size_t, uint32_t>> resize, uint32_t row = 0,
              uint32_t family = 0, uint32_t output_group = 8, uint32_t in_width = 16, uint32_t output_groups = 1) {
    simulator_.pending_settings.push_back(With<isa::Q7SetFeatureAddr, isa::Q7ASetFeatureAddr>(
        second(), {{2, output_groups - 1}, {4, output_group}, {5, row}}));
    simulator_.pending_settings.push_back(
        With<isa::Q7SetFeature, isa::Q7ASetFeature>(second(), {{0, 2}, {1, 2}, {2, 1}, {3, in_width - 1}, {4, 0}}));
    simulator_.pending_settings.push_back(
        With<isa::Q7SetOutput, isa::Q7ASetOutput>(second(), {{5, family}, {6, 1}, {7, 1}, {8, h - 1}, {9, w - 1}}));
    RunRoiResize(simulator_, With<isa::Q7RoiResize, isa::Q7ARoiResize>(second(), resize));
  }
  int8_t In(uint32_t h, uint32_t w, uint32_t c) const { return feature_[(h * 16 + w) * 4 + c]; }
};

TEST_P(Q7RoiResizeTest, BilinearSteps) {
  // Half steps: every second output pixel lies between two source pixels (truncated halves).
  Resize(2, 8, {{3, 128}, {4, 128}});
  std::vector<int8_t> out = Output(32, 0);
  const auto at = [&](uint32_t h, uint32_t w, uint32_t c) { return out[(h * 8 + w) * 4 + c]; };
  EXPECT_EQ(at(0, 2, 0), In(0, 1, 0));
  EXPECT_EQ(at(0, 3, 3), (In(0, 1, 3) + In(0, 2, 3)) / 2);
  EXPECT_EQ(at(1, 1, 1), (In(0, 0, 1) + In(0, 1, 1) + In(1, 0, 1) + In(1, 1, 1)) / 4);
  EXPECT_EQ(simulator_.tqf_records.back()->name, "roi resize");
  ASSERT_EQ(simulator_.outstanding.size(), 1u);
  EXPECT_EQ(simulator_.outstanding[0].second.units, std::vector<int32_t>{6});
  // Double steps take every second column.
  Resize(2, 8, {{3, 512}, {4, 256}});
  out = Output(32, 0);
  EXPECT_EQ(at(0, 7, 0), In(0, 14, 0));
}

// Samples beyond the input region: the pad bit repeats its last row and column, without it they
// are 0. Half steps from (0.5, 0.5) over the first 8 columns put the last output row between
// input rows 1 and 2 and the last output column between input columns 7 and 8; each blend is
// truncated.
TEST_P(Q7RoiResizeTest, ThePadBitRepeatsTheEdgeBeyondTheInput) {
  struct Case {
    const char* name;
    uint32_t h, w, c;
    int8_t with_pad_bit, without;
  };
  const Case kCases[] = {
      {"inside", 0, 0, 1, 5, 5},
      {"beyond the last column", 0, 7, 0, 12, 5},
      {"beyond the last row", 1, 0, 0, 10, 5},
      {"beyond both", 1, 7, 3, 117, 29},
  };
  for (const uint32_t pad_bit : {1u, 0u}) {
    Resize(2, 8, {{0, pad_bit}, {1, 128}, {2, 128}, {3, 256}, {4, 256}}, 0, 0, 8, 8);
    const std::vector<int8_t> out = Output(32, 0);
    for (const Case& c : kCases) {
      EXPECT_EQ(out[(c.h * 8 + c.w) * 4 + c.c], pad_bit == 1 ? c.with_pad_bit : c.without)
          << c.name << ", pad bit " << pad_bit;
    }
  }
}

TEST_P(Q7RoiResizeTest, ChecksBeforeAndAfterTheResize) {
  // Before anything is read (functional simulation off): the input width and the source span.
  simulator_.run_functional = 0;
  if (second()) {
    Resize(2, 8, {}, 0, 0, 8, 2044);
  } else {
    EXPECT_EXIT(Resize(2, 8, {}, 0, 0, 8, 2044), KilledBySignal(SIGABRT), kInstructionError);
  }
  Resize(2, 8, {}, 0, 0, 8, 2043);
  // (12 + 4) x 32767 + 15 = 524287 passes; one more does not.
  Resize(2, 13, {{1, 15}, {3, 32767}});
  EXPECT_EXIT(Resize(2, 13, {{1, 16}, {3, 32767}}), KilledBySignal(SIGABRT), kInstructionError);
  simulator_.run_functional = 1;
  // An output family past the table, and a first output block on the input's.
  EXPECT_THROW(Resize(2, 8, {{3, 256}, {4, 256}}, 0, 3), std::out_of_range);
  simulator_.pending_settings.clear();
  EXPECT_EXIT(Resize(2, 8, {{3, 256}, {4, 256}}, 8, 0, 0), KilledBySignal(SIGABRT), kInstructionError);
}

TEST_P(Q7RoiResizeTest, RightEdgeWriteOfTheFirstChip) {
  const uint32_t last_row = simulator_.march_config().slice_height - 1;
  // The last column samples 7 x 600 / 256, past the 16 input columns.
  Resize(1, 8, {{3, 600}, {4, 256}}, last_row);
  std::vector<uint8_t> first(32);
  simulator_.sram_model.Read(first.data(), MakeQ7SramRange(8, simulator_.march_config().slice_height, 32, 1),
                             SramPosition(32, 0), 32, {1}, {0}, 1);
  if (second()) {
    EXPECT_EQ(first, std::vector<uint8_t>(32, 0));
  } else {
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], 218 + i);
  }
}

TEST_P(Q7RoiResizeTest, TheLastOutputBlockIndexIsKeptAndNothingIsLeftPending) {
  // Two output rows from the last row of the range's first column: the second lands in its second
  // column, whose block index the next resize's overlap check reads; one row ends in the first
  // column, block index 0. A resize that wrote its output leaves nothing pending, so a last call
  // may end with it.
  const uint32_t last_row = simulator_.march_config().slice_height - 1;
  Resize(2, 8, {{3, 256}, {4, 256}}, last_row, 0, 8, 16, 2);
  EXPECT_EQ(simulator_.roi_resize_slice, 1u);
  EXPECT_EQ(simulator_.roi_resize_pending, 0);
  simulator_.outstanding.clear();
  Resize(1, 8, {{3, 256}, {4, 256}});
  EXPECT_EQ(simulator_.roi_resize_slice, 0u);
  EXPECT_EQ(simulator_.roi_resize_pending, 0);
}

INSTANTIATE_TEST_SUITE_P(BothChips, Q7RoiResizeTest, ::testing::Values(kMarchQ7, kMarchQ7A),
                         [](const auto& info) { return info.param == kMarchQ7 ? "Q7" : "Q7A"; });

}  // namespace
}  // namespace qxdk
