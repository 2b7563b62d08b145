// The first generation's post-process handler: the channel maximum against features placed here,
// the second revision's output limit, the sequence of detection blocks within a call and the check
// of the parameter table.
#include "sim/q7_post_process_handler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "common/layout_helpers.h"
#include "common/tqf_base.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_funccall.h"
#include "sim/q7_handlers.h"
#include "sim/q7_roi_handlers.h"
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

class Q7PostProcessTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  Q7PostProcessTest() : simulator_(MakeMarchConfig(GetParam()), 0) {}
  bool second() const { return GetParam() == kMarchQ7A; }
  void Settings(uint32_t h, uint32_t w, bool last, uint32_t span = 0) {
    simulator_.pending_settings.push_back(With<isa::Q7SetPostProcessBlock, isa::Q7ASetPostProcessBlock>(
        second(), {{0, last ? 1u : 0u}, {2, w - 1}, {3, h - 1}}));
    simulator_.pending_settings.push_back(
        With<isa::Q7SetPostProcessParam, isa::Q7ASetPostProcessParam>(second(), {{0, 1}, {1, span}, {2, (w + 7) / 8}}));
  }
  // A channel maximum over `channels` of an h x w input at slice 8, index base 20.
  void ChannelMaximum(uint32_t h, uint32_t w, uint32_t channels) {
    Settings(h, w, false);
    RunPostProcess(simulator_, With<isa::Q7PostProcess, isa::Q7APostProcess>(
                                   second(), {{0, 1}, {2, 2}, {4, 15}, {7, 20}, {8, channels - 1}}));
  }
  // A detection block over one class (2 channel groups per stride); a first block seeds the
  // candidate register with 1.
  void Detection(bool first, bool last) {
    Settings(1, 8, last, 2);
    RunPostProcess(simulator_, With<isa::Q7PostProcess, isa::Q7APostProcess>(
                                   second(), {{2, 2}, {5, first ? 1u : 0u}, {6, first ? 1u : 0u}, {8, 0}}));
  }

  Q7Q7ASimulator simulator_;
};

TEST_P(Q7PostProcessTest, ChannelMaximumTakesTheFirstLargestChannel) {
  // Pixel 0 holds 5, 9, 9; pixel 1 holds -3, -7, -1.
  std::vector<int8_t> values(8 * 4, 0);
  values[0] = 5, values[1] = 9, values[2] = 9;
  values[4] = -3, values[5] = -7, values[6] = -1;
  std::vector<uint8_t> laid(values.size());
  ASSERT_EQ(SimConvertLayout(laid.data(), LAYOUT_NHCW_8W4C, values.data(), ELEMENT_TYPE_INT8, T4<uint32_t>(1, 1, 8, 4)),
            0);
  const MarchConfig& config = simulator_.march_config();
  simulator_.sram_model.Write(laid.data(), MakeQ7SramRange(8, config.slice_height, 8, 1), SramPosition(8, 0), 32, {1},
                              {0}, 1);
  ChannelMaximum(1, 2, 3);
  std::vector<uint8_t> area(64);
  const uint32_t step = config.GetBlockSizeInWords(LAYOUT_NHWC_32W2C, 8);
  simulator_.sram_model.Read(area.data(), MakeQ7SramRange(step, config.slice_height, 144, 16 / step),
                             SramPosition(144, 0), 64, {1}, {0}, 1);
  std::vector<int8_t> native(64);
  ASSERT_EQ(SimConvertLayoutToNative(native.data(), area.data(), LAYOUT_NHWC_32W2C, ELEMENT_TYPE_INT8,
                                     T4<uint32_t>(1, 1, 32, 2)),
            0);
  EXPECT_EQ(native[0], 21);
  EXPECT_EQ(native[1], 9);
  EXPECT_EQ(native[2], 22);
  EXPECT_EQ(native[3], -1);
  // One channel: the base and the value.
  ChannelMaximum(1, 2, 1);
  simulator_.sram_model.Read(area.data(), MakeQ7SramRange(step, config.slice_height, 144, 16 / step),
                             SramPosition(144, 0), 64, {1}, {0}, 1);
  ASSERT_EQ(SimConvertLayoutToNative(native.data(), area.data(), LAYOUT_NHWC_32W2C, ELEMENT_TYPE_INT8,
                                     T4<uint32_t>(1, 1, 32, 2)),
            0);
  EXPECT_EQ(native[2], 20);
  EXPECT_EQ(native[3], -3);
  ASSERT_EQ(simulator_.outstanding.size(), 2u);
  EXPECT_EQ(simulator_.outstanding[0].second.units, (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(simulator_.outstanding[0].second.attributes.at("block_last_flag"), 0);
}

TEST_P(Q7PostProcessTest, SequenceOfDetectionBlocks) {
  simulator_.run_functional = 0;
  // A last block without an open sequence; a first block while one is open.
  EXPECT_EXIT(Detection(false, true), KilledBySignal(SIGABRT), kInstructionError);
  simulator_.pending_settings.clear();
  Detection(true, false);
  EXPECT_TRUE(simulator_.pp_sequence_open);
  EXPECT_EXIT(Detection(true, false), KilledBySignal(SIGABRT), kInstructionError);
  simulator_.pending_settings.clear();
  // A channel maximum while the sequence is open, and once it is done.
  EXPECT_EXIT(ChannelMaximum(1, 8, 4), KilledBySignal(SIGABRT), kInstructionError);
  simulator_.pending_settings.clear();
  Detection(false, true);
  EXPECT_TRUE(simulator_.pp_sequence_done);
  EXPECT_FALSE(simulator_.pp_sequence_open);
  EXPECT_EQ(simulator_.outstanding.back().second.attributes.at("block_last_flag"), 1);
  EXPECT_EQ(simulator_.tqf_records.back()->name, "detection post process");
  EXPECT_EXIT(ChannelMaximum(1, 8, 4), KilledBySignal(SIGABRT), kInstructionError);
  simulator_.pending_settings.clear();
  // The channel span of the parameters must be ceil((C + 5) / 4) strides.
  simulator_.pp_sequence_done = false;
  Settings(1, 8, false, 3);
  EXPECT_EXIT(RunPostProcess(simulator_, With<isa::Q7PostProcess, isa::Q7APostProcess>(second(), {{6, 1}})),
              KilledBySignal(SIGABRT), kInstructionError);
}

// The parameter table as the load of an encoded table leaves it: in PE 0's special storage.
void LoadParameterTable(SramModel& sram, std::initializer_list<std::pair<uint32_t, int16_t>> entries) {
  std::vector<uint8_t> bytes(1040, 0);
  for (const auto& [entry, value] : entries) {
    bytes[2 * entry] = static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xFF);
    bytes[2 * entry + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
  }
  WriteExtraSram(sram, 0, static_cast<uint32_t>(bytes.size()), bytes.data());
}

TEST_P(Q7PostProcessTest, ParameterTableExponentShift) {
  // The shift entry (516) is read from the special storage; the same bytes at slice 0 of the
  // ordinary SRAM are not the table.
  const struct {
    int16_t loaded;
    uint8_t in_slice_0;
    bool refused;
  } kCases[] = {{16, 0, true}, {15, 0, false}, {15, 16, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.loaded);
    simulator_.pp_sequence_open = false;
    simulator_.pending_settings.clear();
    LoadParameterTable(simulator_.sram_model, {{516, c.loaded}});
    simulator_.sram_model.image[0][0][2 * 516] = c.in_slice_0;
    if (c.refused) {
      EXPECT_EXIT(Detection(true, false), KilledBySignal(SIGABRT), kInstructionError);
    } else {
      Detection(true, false);
      EXPECT_TRUE(simulator_.pp_sequence_open);
    }
  }
}

TEST(Q7APostProcessTest, ChannelMaximumOutputLimit) {
  Q7Q7ASimulator simulator(MakeMarchConfig(kMarchQ7A), 0);
  // 1024 rows of 32 pixels make 65536 output bytes; one more row is too many.
  const auto run = [&](uint32_t rows) {
    simulator.pending_settings.push_back(
        With<isa::Q7SetPostProcessBlock, isa::Q7ASetPostProcessBlock>(true, {{2, 31}, {3, rows - 1}}));
    simulator.pending_settings.push_back(
        With<isa::Q7SetPostProcessParam, isa::Q7ASetPostProcessParam>(true, {{0, 1}, {2, 4}}));
    RunPostProcess(simulator, With<isa::Q7PostProcess, isa::Q7APostProcess>(true, {{0, 1}, {4, 15}, {8, 3}}));
  };
  run(1024);
  EXPECT_EXIT(run(1025), KilledBySignal(SIGABRT), kInstructionError);
}

// Detection blocks over a feature of one row, one anchor and one class: eight channels a pixel
// (box deltas, the score, three unused) at slice 8, and a parameter table whose anchor is 4 x 4
// at the origin and whose exponent entry for delta 0 is 3. A pixel at (row, column) of the whole
// map (the block's first row and column added) then gives the box 4 x column +- 4, 4 x row +- 4.
class Q7DetectionBlockTest : public Q7PostProcessTest {
 protected:
  Q7DetectionBlockTest() { LoadParameterTable(simulator_.sram_model, {{0, 4}, {1, 4}, {256 + 128, 3}, {515, 128}}); }
  // Places the scores of one row of `scores.size()` pixels (all deltas 0) and runs a block whose
  // first column in the whole map is `first_column`.
  void Block(const std::vector<int8_t>& scores, uint32_t first_column, bool first, bool last) {
    for (const auto& inst : PlaceBlock(scores, first_column, first, last)) {
      if (inst->GetOpcode() == static_cast<uint32_t>(isa::Q7Opcode::kPostProcess)) {
        RunPostProcess(simulator_, inst);
      } else {
        simulator_.pending_settings.push_back(inst);
      }
    }
  }
  // Places the scores and gives the block's three instructions.
  std::vector<std::shared_ptr<BInst>> PlaceBlock(const std::vector<int8_t>& scores, uint32_t first_column, bool first,
                                                 bool last) {
    const auto w = static_cast<uint32_t>(scores.size());
    Q7FeaturePlace place;
    place.layout = LAYOUT_NHCW_8W4C;
    place.aligned = T4<uint32_t>(1, 1, w, 8).AlignCeil(GetLayoutBlockShape(LAYOUT_NHCW_8W4C));
    place.start_group = 2;
    place.group_count = 16;
    place.group_stride = 1;
    place.row_stride = 2;
    std::vector<int8_t> native(place.aligned.reduceMultiply(), 0);
    for (uint32_t x = 0; x < w; ++x) native[8 * x + 4] = scores[x];
    std::vector<uint8_t> laid(native.size());
    EXPECT_EQ(SimConvertLayout(laid.data(), LAYOUT_NHCW_8W4C, native.data(), ELEMENT_TYPE_INT8, place.aligned), 0);
    AccessQ7Feature(simulator_, place, laid.data(), false);
    return {With<isa::Q7SetPostProcessBlock, isa::Q7ASetPostProcessBlock>(
                second(), {{0, last ? 1u : 0u}, {2, w - 1}, {3, 0}, {4, 2}, {5, first_column}}),
            With<isa::Q7SetPostProcessParam, isa::Q7ASetPostProcessParam>(second(), {{0, 1}, {1, 2}, {2, 2}}),
            With<isa::Q7PostProcess, isa::Q7APostProcess>(
                second(), {{2, 2}, {4, 15}, {5, first ? 1u : 0u}, {6, first ? 1u : 0u}, {7, 3}, {8, 0}})};
  }
  // The first `rows` boxes of the final result at slice 144: records of four 16-bit
  // coordinates, the score byte and the class byte, read as six values each.
  std::vector<std::vector<int16_t>> FinalBoxes(uint32_t rows) {
    const MarchConfig& config = simulator_.march_config();
    const T4<uint32_t> dims(1, 1, 4096, 8);
    std::vector<uint8_t> area(2 * dims.reduceMultiply());
    const uint32_t step = config.GetBlockSizeInWords(LAYOUT_NHWC_4W8C, 16);
    simulator_.sram_model.Read(area.data(), MakeQ7SramRange(step, config.slice_height, 144, 16 / step),
                               SramPosition(144, 0), static_cast<uint32_t>(area.size()), {1}, {0}, 1);
    std::vector<int16_t> native(dims.reduceMultiply());
    EXPECT_EQ(SimConvertLayoutToNative(native.data(), area.data(), LAYOUT_NHWC_4W8C, ELEMENT_TYPE_INT16, dims), 0);
    std::vector<std::vector<int16_t>> boxes;
    for (uint32_t r = 0; r < rows; ++r) {
      const int16_t* record = &native[8 * r];
      const auto score_and_class = static_cast<uint16_t>(record[4]);
      boxes.push_back({record[0], record[1], record[2], record[3], static_cast<int8_t>(score_and_class & 0xFF),
                       static_cast<int16_t>(score_and_class >> 8)});
      // The record's last three words are padding.
      EXPECT_EQ(record[5], 0);
      EXPECT_EQ(record[7], 0);
    }
    return boxes;
  }
};

TEST_P(Q7DetectionBlockTest, OneBlockGivesTheBoxesAboveTheThresholdBestFirst) {
  // Scores 40 at column 2 and 90 at column 6; the block starts at column 10 of row 2.
  Block({-5, -5, 40, -1, -5, -5, 90, -5}, 10, true, true);
  EXPECT_TRUE(simulator_.pp_sequence_done);
  EXPECT_EQ(simulator_.pp_output_count, 2);
  const std::vector<std::vector<int16_t>> want = {
      {60, 4, 68, 12, 90, 3}, {44, 4, 52, 12, 40, 3}, {-1, -1, -1, -1, -1, 255}};
  EXPECT_EQ(FinalBoxes(3), want);
  // The post-process store takes them from there: a header with the item count, then 16 bytes a
  // box, the six values as little-endian 16-bit words.
  std::vector<uint8_t> memory(0x200, 0xEE);
  simulator_.tnx_memory_base = memory.data();
  simulator_.tnx_memory_size = static_cast<uint32_t>(memory.size());
  simulator_.pending_settings.push_back(With<isa::Q7SetDdrAddr, isa::Q7ASetDdrAddr>(second(), {{3, 0x100}}));
  const auto store = With<isa::Q7Store, isa::Q7AStore>(second(), {{0, 1}, {2, 36}, {4, 3}});
  second() ? ExecuteQ7AStore(simulator_, store) : ExecuteQ7Store(simulator_, store);
  EXPECT_EQ(memory[0x100], 2 * simulator_.march_config().GetConfiguredCount());
  const uint8_t kBoxes[32] = {60, 0, 4, 0, 68, 0, 12, 0, 90, 3, 0, 0, 0, 0, 0, 0,
                              44, 0, 4, 0, 52, 0, 12, 0, 40, 3, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(kBoxes), std::end(kBoxes), memory.begin() + 0x110));
  EXPECT_EQ(memory[0x130], 0xEE);
}

TEST_P(Q7DetectionBlockTest, WholeCallThroughTheExecutor) {
  // The block, a Check of both post-process stages, the post-process store and its Check.
  std::vector<std::shared_ptr<BInst>> insts = PlaceBlock({-5, 90, -5, 40}, 0, true, true);
  insts.push_back(With<isa::Q7Check, isa::Q7ACheck>(
      second(), {{isa::q7_check::kPostProcessStage2, 1}, {isa::q7_check::kPostProcessStage1, 1}}));
  insts.push_back(With<isa::Q7SetDdrAddr, isa::Q7ASetDdrAddr>(second(), {{3, 0x400}}));
  insts.push_back(With<isa::Q7Store, isa::Q7AStore>(second(), {{0, 1}, {2, 36}, {4, 3}}));
  insts.push_back(With<isa::Q7Check, isa::Q7ACheck>(second(), {{isa::q7_check::kStore, 1}}));
  insts.push_back(With<isa::Q7Return, isa::Q7AReturn>(second(), {}));
  std::vector<uint8_t> memory(0x800, 0xEE);
  for (size_t i = 0; i < insts.size(); ++i) insts[i]->Encode(memory.data() + 0x100 + 8 * i);
  simulator_.tnx_memory_base = memory.data();
  simulator_.tnx_memory_size = static_cast<uint32_t>(memory.size());
  Q7Funccall call;
  call.Set(Q7Funccall::kResizerDisable, 1);
  call.SetInstructionAddr(0x100);
  call.SetInstructionNum(static_cast<uint32_t>(insts.size()));
  FunccallRunContext context;
  context.funccall = &call;
  context.count = 1;
  simulator_.RunFunccall(context);
  EXPECT_FALSE(simulator_.pp_sequence_done);
  EXPECT_TRUE(simulator_.outstanding.empty());
  EXPECT_EQ(memory[0x400], 2 * simulator_.march_config().GetConfiguredCount());
  // Column 1 (score 90) first, then column 3.
  const uint8_t kBoxes[32] = {0, 0, 4, 0, 8,  0, 12, 0, 90, 3, 0, 0, 0, 0, 0, 0,
                              8, 0, 4, 0, 16, 0, 12, 0, 40, 3, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(kBoxes), std::end(kBoxes), memory.begin() + 0x410));
  EXPECT_EQ(memory[0x430], 0xEE);
}

TEST_P(Q7DetectionBlockTest, CandidatesCarryFromBlockToBlockThroughThePostProcessArea) {
  Block({-5, -5, 40, -1}, 10, true, false);
  EXPECT_EQ(simulator_.pp_output_count, 1);
  EXPECT_TRUE(simulator_.pp_sequence_open);
  Block({-5, -5, 90, -5}, 14, false, true);
  EXPECT_EQ(simulator_.pp_output_count, 2);
  const std::vector<std::vector<int16_t>> want = {
      {60, 4, 68, 12, 90, 3}, {44, 4, 52, 12, 40, 3}, {-1, -1, -1, -1, -1, 255}};
  EXPECT_EQ(FinalBoxes(3), want);
  // The second block read the running list and wrote the result over it.
  ASSERT_EQ(simulator_.outstanding.size(), 2u);
  EXPECT_EQ(simulator_.outstanding[0].second.accesses.size(), 2u);
  EXPECT_EQ(simulator_.outstanding[1].second.accesses.size(), 3u);
}

TEST_P(Q7DetectionBlockTest, CallThatNeedsALoadFirst) {
  Q7Funccall call;
  call.Set(Q7Funccall::kPostProcessNeedsLoad, 1);
  simulator_.run_context.funccall = &call;
  EXPECT_EXIT(Block({90}, 0, true, true), KilledBySignal(SIGABRT), kInstructionError);
  simulator_.pending_settings.clear();
  simulator_.load_seen = true;
  Block({90}, 0, true, true);
  EXPECT_EQ(simulator_.pp_output_count, 1);
  simulator_.run_context.funccall = nullptr;
}

TEST_P(Q7DetectionBlockTest, UnseededFirstBlockOfASequenceIsAnInstructionError) {
  simulator_.pending_settings.push_back(
      With<isa::Q7SetPostProcessBlock, isa::Q7ASetPostProcessBlock>(second(), {{0, 0}, {2, 7}}));
  simulator_.pending_settings.push_back(
      With<isa::Q7SetPostProcessParam, isa::Q7ASetPostProcessParam>(second(), {{0, 1}, {1, 2}}));
  EXPECT_EXIT(RunPostProcess(simulator_, With<isa::Q7PostProcess, isa::Q7APostProcess>(second(), {{6, 1}})),
              KilledBySignal(SIGABRT), kInstructionError);
}

TEST_P(Q7DetectionBlockTest, ZeroChannelStrideIsAnInstructionError) {
  simulator_.pending_settings.push_back(
      With<isa::Q7SetPostProcessBlock, isa::Q7ASetPostProcessBlock>(second(), {{0, 1}, {2, 7}}));
  simulator_.pending_settings.push_back(
      With<isa::Q7SetPostProcessParam, isa::Q7ASetPostProcessParam>(second(), {{0, 0}, {1, 0}}));
  EXPECT_EXIT(RunPostProcess(simulator_, With<isa::Q7PostProcess, isa::Q7APostProcess>(second(), {{5, 1}, {6, 1}})),
              KilledBySignal(SIGABRT), kInstructionError);
}

INSTANTIATE_TEST_SUITE_P(BothChips, Q7DetectionBlockTest, ::testing::Values(kMarchQ7, kMarchQ7A),
                         [](const auto& info) { return info.param == kMarchQ7 ? "Q7" : "Q7A"; });

INSTANTIATE_TEST_SUITE_P(BothChips, Q7PostProcessTest, ::testing::Values(kMarchQ7, kMarchQ7A),
                         [](const auto& info) { return info.param == kMarchQ7 ? "Q7" : "Q7A"; });

}  // namespace
}  // namespace qxdk
