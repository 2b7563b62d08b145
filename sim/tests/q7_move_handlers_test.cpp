// The first generation's image fetch from the resizer and its reorder: the bytes they leave in SRAM
// against the image and the layouts converted here, the width and resizer-output rules, the slices
// a reorder holds until its Check, and a reorder with functional simulation off.
#include "sim/q7_move_handlers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <numeric>
#include <vector>

#include "common/layout_helpers.h"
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

// Fields are set in list order by index, and those left out keep the value the instruction's
// constructor gave them.
template <typename T>
std::shared_ptr<T> With(std::initializer_list<std::pair<size_t, uint32_t>> fields) {
  auto inst = std::make_shared<T>();
  for (const auto& [index, value] : fields) inst->SetFieldValue(index, value);
  return inst;
}

// Each test runs once per chip on its own simulator; the parameter is the chip's march code, which
// also picks the instruction classes in Fetch and Reorder.
class Q7MoveTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  Q7MoveTest() : simulator_(MakeMarchConfig(GetParam()), 0) {}
  const MarchConfig& config() const { return simulator_.march_config(); }
  bool second() const { return GetParam() == kMarchQ7A; }

  // Extents are stored less one, so 32 rows become 31 and an extent of 0 would wrap round. Groups
  // are four slices apart: group 2 is read back at slice 8 below.
  std::shared_ptr<BInst> Fetch(uint32_t h, uint32_t w, bool colour, uint32_t group = 0) {
    std::initializer_list<std::pair<size_t, uint32_t>> fields = {
        {0, colour ? 1u : 0u}, {2, h - 1}, {3, w - 1}, {4, 0}, {5, group}};
    if (second()) return With<isa::Q7AFetchResizedImage>(fields);
    return With<isa::Q7FetchResizedImage>(fields);
  }
  std::shared_ptr<BInst> Reorder(std::initializer_list<std::pair<size_t, uint32_t>> fields) {
    if (second()) return With<isa::Q7AReorder>(fields);
    return With<isa::Q7Reorder>(fields);
  }
  // The native tensor of `aligned` read back from consecutive rows of the group at `slice`.
  std::vector<int8_t> Native(uint32_t slice, uint32_t layout, const T4<uint32_t>& aligned) {
    const uint32_t step = config().GetBlockSizeInWords(layout, 8);
    // One byte an element, padding included, so `aligned` must already be rounded up to whole
    // blocks of the layout.
    std::vector<uint8_t> laid(aligned.reduceMultiply());
    simulator_.sram_model.Read(laid.data(), MakeQ7SramRange(step, config().slice_height, slice, 1),
                               SramPosition(static_cast<int32_t>(slice), 0), static_cast<uint32_t>(laid.size()), {1},
                               {0}, 1);
    std::vector<int8_t> native(laid.size());
    // EXPECT, since the ASSERT macros return without a value and cannot be used in a function that
    // gives back a vector.
    EXPECT_EQ(SimConvertLayoutToNative(native.data(), laid.data(), layout, ELEMENT_TYPE_INT8, aligned), 0);
    return native;
  }

  Q7Q7ASimulator simulator_;
};

TEST_P(Q7MoveTest, GreyFetchShiftsPixelsAndEmptiesTheResizer) {
  simulator_.resizer_y.resize(32 * 32);
  // The cast wraps modulo 256: row 1 starts at 32 * 7 = 224, which the fetch should store as 224 -
  // 128 = 96.
  for (size_t i = 0; i < simulator_.resizer_y.size(); ++i) simulator_.resizer_y[i] = static_cast<uint8_t>(i * 7);
  // Copied before the fetch, because the fetch takes the grey output away.
  const std::vector<uint8_t> y = simulator_.resizer_y;
  // 0 marks an image as waiting in the resizer; the fetch sets it back to 1.
  simulator_.resizer_buffer_free = 0;
  RunFetchResizedImage(simulator_, Fetch(32, 32, false));
  EXPECT_EQ(simulator_.resizer_buffer_free, 1);
  // The single channel is padded to the 4 of a block, so channels 1 to 3 must read back as 0.
  const T4<uint32_t> aligned = T4<uint32_t>(1, 32, 32, 1).AlignCeil(GetLayoutBlockShape(LAYOUT_NHCW_8W4C));
  const std::vector<int8_t> native = Native(0, LAYOUT_NHCW_8W4C, aligned);
  for (uint32_t h = 0; h < 32; ++h) {
    for (uint32_t w = 0; w < 32; ++w) {
      ASSERT_EQ(native[(h * aligned.w + w) * aligned.c], y[h * 32 + w] - 128) << h << "," << w;
      for (uint32_t c = 1; c < aligned.c; ++c) ASSERT_EQ(native[(h * aligned.w + w) * aligned.c + c], 0);
    }
  }
  // 32 rows of 4 column groups of 8.
  EXPECT_EQ(simulator_.tqf_records.back()->cost, 32u * 4);
  // The fetch leaves nothing for a Check to wait on. The exit test that follows runs in a child
  // process, so its abort does not touch this simulator.
  EXPECT_TRUE(simulator_.outstanding.empty());
  // The grey output was taken: a second fetch finds no image.
  EXPECT_EXIT(RunFetchResizedImage(simulator_, Fetch(32, 32, false)), KilledBySignal(SIGABRT),
              "^Instruction error detected\n$");
}

TEST_P(Q7MoveTest, ColourFetchOfOddHeightUsesTheLastChromaRow) {
  simulator_.resizer_y.assign(33 * 16, 200);
  // 33 rows need 17 chroma rows, as the odd last row has one to itself; 16 columns need 8.
  simulator_.resizer_u.resize(17 * 8);
  simulator_.resizer_v.resize(17 * 8);
  for (size_t i = 0; i < simulator_.resizer_u.size(); ++i) {
    simulator_.resizer_u[i] = static_cast<uint8_t>(i);
    simulator_.resizer_v[i] = static_cast<uint8_t>(255 - i);
  }
  simulator_.resizer_buffer_free = 0;
  RunFetchResizedImage(simulator_, Fetch(33, 16, true, 2));
  const T4<uint32_t> aligned = T4<uint32_t>(1, 33, 16, 3).AlignCeil(GetLayoutBlockShape(LAYOUT_NHCW_8W4C));
  const std::vector<int8_t> native = Native(8, LAYOUT_NHCW_8W4C, aligned);
  const auto at = [&](uint32_t h, uint32_t w, uint32_t c) { return native[(h * aligned.w + w) * aligned.c + c]; };
  EXPECT_EQ(at(32, 5, 0), 200 - 128);
  // Row 32, column 5 takes chroma row 16, column 2: index 130, so U is 130 - 128 = 2 and V is 125
  // - 128 = -3.
  EXPECT_EQ(at(32, 5, 1), 16 * 8 + 2 - 128);
  EXPECT_EQ(at(32, 5, 2), 255 - (16 * 8 + 2) - 128);
  EXPECT_EQ(at(3, 15, 1), 1 * 8 + 7 - 128);
  // Colour planes stay: the same image can be fetched again.
  simulator_.resizer_buffer_free = 0;
  RunFetchResizedImage(simulator_, Fetch(33, 16, true, 2));
}

TEST_P(Q7MoveTest, FetchWidthMustBeAMultipleOf16) {
  // 24 is a multiple of the layout's 8-pixel block but not of 16, so this shows the stricter rule.
  simulator_.resizer_y.assign(8 * 24, 1);
  EXPECT_DEATH(RunFetchResizedImage(simulator_, Fetch(8, 24, false)),
               "load resizer w must be a multiple of 16, but 24");
}

TEST_P(Q7MoveTest, ReorderFromSpaceToDepthRestoresTheBlocks) {
  // Two blocks' worth of NHCW_16W16C data stored in its space-to-depth form at slice 8, row 3.
  const uint32_t step = config().GetBlockSizeInWords(LAYOUT_NHCW_16W16C_S2D, 8);
  const uint32_t bytes = 2 * step * config().slice_word;
  const T4<uint32_t> dims(1, 1, bytes / 16, 16);
  std::vector<int8_t> tensor(bytes);
  // The count wraps from 127 to -128, so values repeat every 256 elements.
  std::iota(tensor.begin(), tensor.end(), int8_t{0});
  std::vector<uint8_t> s2d(bytes);
  ASSERT_EQ(SimConvertLayout(s2d.data(), LAYOUT_NHCW_16W16C_S2D, tensor.data(), ELEMENT_TYPE_INT8, dims), 0);
  const SramRange range = MakeQ7SramRange(step, config().slice_height, 8, 1);
  const SramPosition position(8, 3);
  simulator_.sram_model.Write(s2d.data(), range, position, bytes, {1}, {0}, 1);

  // Field 3 is the row and field 4 the group, so 3 and 2 name the same place as `position`.
  const auto reorder = Reorder({{0, 0}, {1, 0}, {2, 1}, {3, 3}, {4, 2}, {5, 1}, {6, 0}});
  RunReorder(simulator_, reorder);
  std::vector<uint8_t> back(bytes);
  simulator_.sram_model.Read(back.data(), range, position, bytes, {1}, {0}, 1);
  // The result was written over the source, so unchanged bytes would mean that the reorder did
  // nothing.
  EXPECT_NE(back, s2d);
  std::vector<int8_t> native(bytes);
  ASSERT_EQ(SimConvertLayoutToNative(native.data(), back.data(), LAYOUT_NHCW_16W16C, ELEMENT_TYPE_INT8, dims), 0);
  EXPECT_EQ(native, tensor);
  EXPECT_EQ(simulator_.tqf_records.back()->name, "reorder");
  EXPECT_EQ(simulator_.tqf_records.back()->cost, 2u * 1 + 2);
  // The record stays outstanding with its two slice masks until a Check, which is what the hazard
  // test below relies on.
  ASSERT_EQ(simulator_.outstanding.size(), 1u);
  EXPECT_EQ(simulator_.outstanding[0].second.units, std::vector<int32_t>{2});
  ASSERT_EQ(simulator_.outstanding[0].second.accesses.size(), 2u);

  // A convolution issued before the Check on the last slice of the range conflicts.
  SramUsageMask other;
  other.slices.assign(config().pe_num, std::vector<uint8_t>(config().slice_num, 0));
  other.values.assign(config().pe_num, 0);
  // The range covers slices 8 to 8 + step - 1, so with a step of 16 this would be slice 23.
  other.slices[0][8 + step - 1] = 1;
  AccessRecord conv;
  conv.units = {static_cast<int32_t>(InstUnit::kConv)};
  conv.accesses.push_back(other);
  // The record is copied into the list behind the reorder, so the later edits go through
  // outstanding[1] and not through `other`.
  simulator_.outstanding.emplace_back(std::make_shared<isa::Q7Conv>(), conv);
  EXPECT_EXIT(simulator_.CheckHazards(), KilledBySignal(SIGABRT), "Instruction errors detected");
  // A slice past the range is free.
  simulator_.outstanding[1].second.accesses[0].slices[0][8 + step - 1] = 0;
  simulator_.outstanding[1].second.accesses[0].slices[0][8 + step] = 1;
  // Must return normally: a conflict would abort the whole test program.
  simulator_.CheckHazards();
}

TEST_P(Q7MoveTest, ReorderWithoutFunctionalSimulationTakesNoUnit) {
  simulator_.run_functional = 0;
  RunReorder(simulator_, Reorder({{1, 0}, {2, 4}}));
  EXPECT_TRUE(simulator_.outstanding.empty());
  ASSERT_EQ(simulator_.tqf_records.size(), 1u);
  EXPECT_EQ(simulator_.tqf_records[0]->name, "reorder");
  EXPECT_EQ(simulator_.tqf_records[0]->cost, 2u * 4 + 2);
}

INSTANTIATE_TEST_SUITE_P(BothChips, Q7MoveTest, ::testing::Values(kMarchQ7, kMarchQ7A),
                         [](const auto& info) { return info.param == kMarchQ7 ? "Q7" : "Q7A"; });

}  // namespace
}  // namespace qxdk
