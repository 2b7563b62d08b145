// The words the runtime writes at run time for the second generation, read back by the compiler's
// instruction classes: every word of every group decodes to a class, encodes to itself again, and
// the values the runtime put in stand in the fields of the names the compiler gives them.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "hwmodel/v31_decoder.h"
#include "isa/v31/v31_binst.h"
#include "runtime/base/current_march.h"
#include "runtime/base/global_config.h"
#include "runtime/base/growable_array.h"
#include "runtime/layout/layout_table.h"
#include "runtime/resize/fpn_resize_v31.h"
#include "runtime/resize/image_roi_resize_v31.h"
#include "runtime/resize/roi_align_levels.h"
#include "runtime/resize/v31_emission.h"

namespace qxdk {
namespace {

using isa::module_selector_t;
using isa::tensor_selector_t;

class RuntimeV31WordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_march_ = qxrtInternalGetCurrentMarch();
    qxrtInternalSetMarchMayCheck(QXRT_MARCH_V31, 0);
    ASSERT_EQ(qxrtInternalVectorInit(&buffer_, 8, 0), 0);
  }
  void TearDown() override {
    qxrtInternalArrayRelease(&buffer_);
    __atomic_store_n(&g_qxrt_global_config.march, saved_march_, __ATOMIC_SEQ_CST);
  }
  // Every word appended so far, decoded; each must encode back to the runtime's word.
  std::vector<std::shared_ptr<isa::V31BInst>> Decoded() {
    std::vector<std::shared_ptr<isa::V31BInst>> out;
    const auto* words = static_cast<const uint64_t*>(buffer_.data);
    for (uint32_t i = 0; i < buffer_.count; ++i) {
      std::shared_ptr<isa::V31BInst> inst;
      try {
        inst = DecodeV31Word(words[i]);
      } catch (const UserError& error) {
        ADD_FAILURE() << "word " << i << " " << std::hex << words[i] << ": " << error.what();
      }
      if (inst == nullptr) {
        ADD_FAILURE() << "word " << i << " " << std::hex << words[i] << " is no known class";
        out.push_back(nullptr);
        continue;
      }
      EXPECT_EQ(inst->EncodeWord(), words[i]) << "word " << i << " " << inst->GetName();
      out.push_back(inst);
    }
    buffer_.count = 0;
    return out;
  }
  template <typename T>
  static std::shared_ptr<T> As(const std::shared_ptr<isa::V31BInst>& inst) {
    auto typed = std::dynamic_pointer_cast<T>(inst);
    EXPECT_NE(typed, nullptr) << (inst != nullptr ? inst->GetName() : "null");
    return typed;
  }
  std::vector<std::string> Names(const std::vector<std::shared_ptr<isa::V31BInst>>& insts) {
    std::vector<std::string> names;
    for (const auto& inst : insts) names.push_back(inst != nullptr ? inst->GetName() : "?");
    return names;
  }

  ScopedUserErrorsAsExceptions errors_as_exceptions_;
  qxrt_vector_t buffer_{};
  uint32_t saved_march_ = 0;
};

TEST_F(RuntimeV31WordsTest, TensorWordsAndTheCopyGroup) {
  const uint32_t written[2] = {5, 7};
  const uint32_t read[2] = {64, 3};
  ASSERT_EQ(qxrtInternalV31EmitCopy(&buffer_, 24, 32, written, read, 2, 3, 4, 5, 6, 7, 8, 195), 0);
  const auto insts = Decoded();
  ASSERT_EQ(insts.size(), 8u);
  EXPECT_EQ(Names(insts), (std::vector<std::string>{"V31Repeat", "V31TensorRange", "V31TensorSize", "V31TensorStride",
                                                    "V31TensorRange", "V31TensorStride", "V31Transform", "V31Check"}));
  const auto repeat = As<isa::V31Repeat>(insts[0]);
  EXPECT_EQ(repeat->GetModule(), module_selector_t::TRANSFORM);
  EXPECT_EQ(repeat->GetRepeatRegister(), 15u);
  const auto out = As<isa::V31TensorRange>(insts[1]);
  EXPECT_EQ(out->GetTensorSelector(), tensor_selector_t::OUTPUT);
  EXPECT_EQ(out->GetRangeSliceId(), 5u) << "the position's first coordinate";
  EXPECT_EQ(out->GetRangeSliceOffset(), 7u) << "its second";
  EXPECT_EQ(out->GetRangeSize(), 32u);
  EXPECT_TRUE(out->GetRangeSizePow2());
  EXPECT_EQ(out->GetElementType(), isa::element_type_t::BITS_8);
  const auto size = As<isa::V31TensorSize>(insts[2]);
  EXPECT_EQ(size->GetSizeH(), 1u);
  EXPECT_EQ(size->GetSizeW(), 2u);
  EXPECT_EQ(size->GetSizeC(), 3u);
  const auto stride = As<isa::V31TensorStride>(insts[3]);
  EXPECT_EQ(stride->GetStrideH(), 30u);
  EXPECT_EQ(stride->GetStrideW(), 1u);
  EXPECT_EQ(stride->GetStrideC(), 5u);
  EXPECT_EQ(stride->GetStrideN(), 0u);
  const auto in = As<isa::V31TensorRange>(insts[4]);
  EXPECT_EQ(in->GetTensorSelector(), tensor_selector_t::INPUT_1);
  EXPECT_EQ(in->GetRangeSliceId(), 64u);
  EXPECT_EQ(in->GetRangeSliceOffset(), 3u);
  EXPECT_FALSE(in->GetRangeSizePow2()) << "24 is no power of two";
  const auto transform = As<isa::V31Transform>(insts[6]);
  EXPECT_TRUE(transform->GetGo());
  EXPECT_EQ(transform->GetTransformMode(), isa::transform_mode_t::REORDER_2H_32W_4C_TO_2H_16W_8C);
  EXPECT_EQ(transform->GetFinStepH(), 1u);
  EXPECT_EQ(transform->GetFinStepW(), 1u);
  EXPECT_TRUE(As<isa::V31Check>(insts[7])->GetWaitTransform());

  ASSERT_EQ(qxrtInternalGenSramClearV31(&buffer_, 0, 0, 4096), 0);
  const auto clear = Decoded();
  ASSERT_EQ(clear.size(), 9u);
  EXPECT_EQ(As<isa::V31PadConst>(clear[6])->GetConstantValue(), 0);
  EXPECT_EQ(As<isa::V31Transform>(clear[7])->GetTransformMode(), isa::transform_mode_t::SET_CONSTANT);
}

TEST_F(RuntimeV31WordsTest, LoadAndStoreGroups) {
  const uint32_t at[2] = {0, 0};
  ASSERT_EQ(qxrtInternalV31EmitLoad(&buffer_, 0, at, 2, 16, 4, 32, 1, 16, 0x1234, 3, QXRT_MARCH_V31), 0);
  auto insts = Decoded();
  EXPECT_EQ(Names(insts),
            (std::vector<std::string>{"V31Repeat", "V31TensorRange", "V31LoadStoreSramSize", "V31LoadStoreSramStride",
                                      "V31LoadStoreDdrSize", "V31LoadStoreDdrStride", "V31LoadStoreNstride", "V31Load",
                                      "V31Check"}));
  const auto sram = As<isa::V31LoadStoreSramSize>(insts[2]);
  EXPECT_EQ(sram->GetModule(), module_selector_t::LOAD);
  EXPECT_EQ(sram->GetSramSize3(), 31u);
  EXPECT_EQ(sram->GetSramSize2(), 1u);
  EXPECT_EQ(sram->GetSramSize1(), 3u);
  EXPECT_EQ(sram->GetSramSize0(), 15u);
  const auto load = As<isa::V31Load>(insts[7]);
  EXPECT_TRUE(load->GetGo());
  EXPECT_EQ(load->GetAddressRegister(), 3u);
  EXPECT_EQ(load->GetDdrAddress(), 0x1234);
  EXPECT_TRUE(As<isa::V31Check>(insts[8])->GetWaitLoad());

  ASSERT_EQ(qxrtInternalV31EmitStore(&buffer_, 8, uint64_t{5} << 32 | 6, 0, 0x1234, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                     QXRT_MARCH_V31),
            0);
  insts = Decoded();
  ASSERT_EQ(insts.size(), 9u);
  const auto range = As<isa::V31TensorRange>(insts[1]);
  EXPECT_EQ(range->GetModule(), module_selector_t::STORE);
  EXPECT_EQ(range->GetTensorSelector(), tensor_selector_t::INPUT_1) << "a store reads its block";
  EXPECT_EQ(range->GetRangeSliceId(), 6u);
  EXPECT_EQ(range->GetRangeSliceOffset(), 5u);
  const auto ddr = As<isa::V31LoadStoreDdrStride>(insts[5]);
  EXPECT_EQ(ddr->GetDdrStride0(), 9u);
  EXPECT_EQ(ddr->GetDdrStride1(), 10u);
  const auto store = As<isa::V31Store>(insts[7]);
  EXPECT_TRUE(store->GetGo());
  EXPECT_EQ(store->GetAddressRegister(), 1u);
  EXPECT_EQ(store->GetDdrAddress(), 0x1234);
  EXPECT_EQ(store->GetStoreMode(), isa::store_mode_t::PLAIN);
  EXPECT_TRUE(As<isa::V31Check>(insts[8])->GetWaitStore());

  ASSERT_EQ(qxrtInternalV31FinishInst(&buffer_), 0);
  insts = Decoded();
  EXPECT_EQ(Names(insts), (std::vector<std::string>{"V31Check", "V31Interrupt"}));
  EXPECT_EQ(As<isa::V31Interrupt>(insts[1])->GetInterruptValue(), isa::interrupt_value_t::RETURN);
}

TEST_F(RuntimeV31WordsTest, DsuGroups) {
  ASSERT_EQ(qxrtInternalGenDsuResizeV31(&buffer_, uint64_t{1} << 32 | 2, uint64_t{3} << 32 | 4, 8, 2, 8, 2, 16, 4, 4, 2,
                                        16, 8, 8, 2, 0x1FFFFFF, 0xFE000000u, 0x28000, 65536, 1, 1, 1, 0x80, 0x10),
            0);
  auto insts = Decoded();
  ASSERT_EQ(insts.size(), 11u);
  EXPECT_EQ(As<isa::V31Repeat>(insts[0])->GetModule(), module_selector_t::DSU);
  EXPECT_EQ(As<isa::V31TensorRange>(insts[1])->GetTensorSelector(), tensor_selector_t::OUTPUT);
  EXPECT_EQ(As<isa::V31TensorRange>(insts[4])->GetTensorSelector(), tensor_selector_t::INPUT_1);
  const auto start = As<isa::V31DsuResizeStart>(insts[7]);
  EXPECT_EQ(start->GetStartWInteger(), -512) << "0xFE000000: -512.0";
  EXPECT_EQ(start->GetStartWFraction(), 0u);
  EXPECT_EQ(start->GetStartHInteger(), 511) << "the border sample";
  EXPECT_EQ(start->GetStartHFraction(), 0xFFFFu);
  const auto step = As<isa::V31DsuResizeStep>(insts[8]);
  EXPECT_EQ(step->GetStepHInteger(), 2);
  EXPECT_EQ(step->GetStepHFraction(), 0x8000u);
  EXPECT_EQ(step->GetStepWInteger(), 1);
  EXPECT_EQ(step->GetStepWFraction(), 0u);
  const auto dsu = As<isa::V31Dsu>(insts[9]);
  EXPECT_TRUE(dsu->GetGo());
  EXPECT_EQ(dsu->GetPaddingValue(), -128);
  EXPECT_EQ(dsu->GetPaddingValueUv(), 16);
  EXPECT_EQ(dsu->GetPadMode(), isa::pad_mode_t::MODE_1) << "the border flag";
  EXPECT_EQ(dsu->GetDsuFlagA(), isa::dsu_flag_t::ON) << "resize";
  EXPECT_TRUE(dsu->GetDsuFlagD()) << "the flag of the ROI-resize generators";
  EXPECT_EQ(dsu->GetResizingLayout(), isa::resizing_layout_t::NHCW_2H16W4C) << "four-channel output";
  EXPECT_TRUE(dsu->GetDsuFlagE()) << "interpolation";
  EXPECT_TRUE(As<isa::V31Check>(insts[10])->GetWaitDsu());

  QxrtV31DsuBlock block;
  block.unit = 16;
  block.extents[0] = block.extents[1] = block.extents[2] = 2;
  for (const bool max_pool : {true, false}) {
    ASSERT_EQ(qxrtInternalGenDsuHalvingV31(&buffer_, block, block, max_pool), 0);
    insts = Decoded();
    ASSERT_EQ(insts.size(), 10u);
    EXPECT_EQ(As<isa::V31Dsu>(insts[7])->GetPaddingValue(), max_pool ? -128 : 0);
    const auto pool = As<isa::V31DsuPool>(insts[8]);
    EXPECT_TRUE(pool->GetGo());
    EXPECT_EQ(pool->GetPoolMode(), max_pool ? isa::pool_mode_t::MAX : isa::pool_mode_t::AVERAGE);
    EXPECT_TRUE(pool->GetPoolStride2());
    EXPECT_EQ(pool->GetPoolKernel(), 0u) << "2 x 2";
  }
}

TEST_F(RuntimeV31WordsTest, ImageRoiResizeStreams) {
  // An NV12 image with a ROI reaching past every side: loads, the four DSU parts, stores and the
  // keep-ratio clears all decode.
  qxrt_roi_t roi{{0, -520, -520, 0}, {1, 600, 700, 0}};
  uint64_t cycles = 0;
  ASSERT_EQ(qxrt_process_genImageRoiresizeInstV31(&buffer_, &cycles, 300, 350, 352, 64, roi, 100, 112, 1, 4, 0, 1, 1,
                                                  16, 128, 1, 1),
            0);
  ASSERT_EQ(qxrtInternalV31FinishInst(&buffer_), 0);
  const auto insts = Decoded();
  ASSERT_GT(insts.size(), 40u);
  int loads = 0;
  for (const auto& inst : insts) {
    if (auto uv = std::dynamic_pointer_cast<isa::V31LoadUv>(inst)) {
      EXPECT_EQ(uv->GetAddressRegister(), 4u);
      EXPECT_EQ(uv->GetStrideRegister(), 6u);
      EXPECT_TRUE(uv->GetIsPyramid());
    }
    if (auto load = std::dynamic_pointer_cast<isa::V31Load>(inst)) {
      ++loads;
      EXPECT_EQ(load->GetAddressRegister(), 3u);
      EXPECT_EQ(load->GetStrideRegister(), 5u);
      EXPECT_EQ(load->GetLoadMode(), isa::load_mode_t::PYRAMID_WITH_CHROMA);
    }
  }
  EXPECT_GT(loads, 0);
}

// The copy of a RoiAlign tile's grid into the pooling buffer changes the layout of whole blocks
// only (the transform unit refuses a part of one): its extents are the grid's rows, columns and
// channels rounded up to the pooling buffer's blocks, 2 x 16 x 8 on doraq and 2 x 8 x 8 on
// doraq-e, and the DSU resize writes grid rows of that many columns.
TEST_F(RuntimeV31WordsTest, RoiAlignCopiesWholeBlocksOfThePoolingBuffer) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t pooled, channels, stages;
    std::array<uint32_t, 3> copy;  // rows, columns, channels written
    uint32_t grid_pitch;           // blocks of 2 columns in a grid row
  };
  const Case cases[] = {
      {"2 x 2 x 5, one stage, doraq", QXRT_MARCH_V31, 2, 5, 1, {4, 16, 8}, 8},
      {"2 x 2 x 5, one stage, doraq-e", QXRT_MARCH_V3E, 2, 5, 1, {4, 8, 8}, 4},
      {"3 x 3 x 8, no stage, doraq", QXRT_MARCH_V31, 3, 8, 0, {4, 16, 8}, 8},
      {"7 x 7 x 64, two stages, doraq", QXRT_MARCH_V31, 7, 64, 2, {28, 32, 64}, 16},
  };
  for (const Case& c : cases) {
    qxrtInternalSetMarchMayCheck(c.march, 0);
    QxrtRoiSizeRecord size;
    ASSERT_EQ(
        qxrt_calculate_roiresize_input_and_output_size(&buffer_, 0, 0, 500, 500, 0, c.stages, 8, 8, 1, 20, 20, c.pooled,
                                                       c.pooled, c.channels, 64, 0, 768, &size, c.march),
        0)
        << c.name;
    const std::vector<int64_t> tiles = {0};
    QxrtLevelFeature level, output;
    level.valid = level.aligned = {1, 20, 20, 64};
    output.valid = {1, c.pooled, c.pooled, c.channels};
    output.aligned = {1, 8, 16, 64};
    uint64_t offset = 0, cycles = 0;
    ASSERT_EQ(qxrtInternalGenRoiAlignTilesV31(&buffer_, 1, 3, level, output, 1, tiles.data(), size, 1, &offset, 1,
                                              &cycles, c.march),
              0)
        << c.name;
    std::vector<std::array<uint32_t, 3>> copies;
    std::vector<uint32_t> resize_pitches;
    for (const auto& inst : Decoded()) {
      if (auto extent = std::dynamic_pointer_cast<isa::V31TensorSize>(inst)) {
        if (extent->GetModule() == module_selector_t::TRANSFORM) {
          copies.push_back({extent->GetSizeH() + 1, extent->GetSizeW() + 1, extent->GetSizeC() + 1});
        }
      }
      if (auto stride = std::dynamic_pointer_cast<isa::V31TensorStride>(inst)) {
        if (stride->GetModule() == module_selector_t::DSU && stride->GetTensorSelector() == tensor_selector_t::OUTPUT &&
            resize_pitches.empty()) {
          resize_pitches.push_back(stride->GetStrideC());  // the field of the row pitch in blocks
        }
      }
    }
    EXPECT_EQ(copies, (std::vector<std::array<uint32_t, 3>>{c.copy})) << c.name;
    EXPECT_EQ(resize_pitches, (std::vector<uint32_t>{c.grid_pitch})) << c.name;
  }
}

// The FPN resize's copy of a tile's DSU result into the output layout (2 rows, D columns, 8
// channels: 2 x 16 x 8 on doraq, 2 x 8 x 8 on doraq-e) changes the layout of whole blocks only:
// its extents are the tile's rows, the output's columns and its channels rounded up to those
// blocks, and the DSU writes result rows that wide, in blocks of the level's layout.
TEST_F(RuntimeV31WordsTest, FpnResizeCopiesWholeBlocksOfTheOutputLayout) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t level_layout;
    int32_t rows, columns, channels;
    std::array<uint32_t, 3> copy;  // rows, columns, channels written
    uint32_t result_pitch;         // blocks of the level's layout in a DSU result row
  };
  const Case cases[] = {
      {"3 x 4 x 5 from 2 x 2 x 64 blocks, doraq", QXRT_MARCH_V31, LAYOUT_NHCW_2H2W64C, 3, 4, 5, {4, 16, 8}, 8},
      {"3 x 4 x 5 from 2 x 2 x 32 blocks, doraq-e", QXRT_MARCH_V3E, LAYOUT_NHCW_2H2W32C, 3, 4, 5, {4, 8, 8}, 4},
      {"2 x 17 x 16, doraq", QXRT_MARCH_V31, LAYOUT_NHCW_2H2W64C, 2, 17, 16, {2, 32, 16}, 16},
  };
  for (const Case& c : cases) {
    qxrtInternalSetMarchMayCheck(c.march, 0);
    QxrtLevelFeature level, output;
    level.layout = c.level_layout;
    level.valid = {1, 9, 13, 64};
    level.aligned = {1, 10, 14, 64};
    output.valid = {1, c.rows, c.columns, c.channels};
    output.aligned = {1, 4, 32, 16};
    uint64_t cycles = 0;
    buffer_.count = 0;
    ASSERT_EQ(qxrt_internal_genFPNResizeInstForOneRoiV31(&buffer_, 1 << 16, 1 << 16, 7 << 16, 5 << 16, level, 3, output,
                                                         1, 0, 1, &cycles, c.march),
              0)
        << c.name;
    std::vector<std::array<uint32_t, 3>> copies;
    std::vector<uint32_t> result_pitches;
    for (const auto& inst : Decoded()) {
      if (auto extent = std::dynamic_pointer_cast<isa::V31TensorSize>(inst)) {
        if (extent->GetModule() == module_selector_t::TRANSFORM) {
          copies.push_back({extent->GetSizeH() + 1, extent->GetSizeW() + 1, extent->GetSizeC() + 1});
        }
      }
      if (auto stride = std::dynamic_pointer_cast<isa::V31TensorStride>(inst)) {
        if (stride->GetModule() == module_selector_t::DSU && stride->GetTensorSelector() == tensor_selector_t::OUTPUT &&
            result_pitches.empty()) {
          result_pitches.push_back(stride->GetStrideC());  // the field of the row pitch in blocks
        }
      }
    }
    EXPECT_EQ(copies, (std::vector<std::array<uint32_t, 3>>{c.copy})) << c.name;
    EXPECT_EQ(result_pitches, (std::vector<uint32_t>{c.result_pitch})) << c.name;
  }
}

TEST_F(RuntimeV31WordsTest, RoiAlignAndFpnResizeStreams) {
  // RoiAlign of a 64-pixel box of a 64 x 64 x 64 level at stride 8 to 7 x 7 x 64 with 2 stages: a
  // budget of 95 units takes tiles of 24 grid rows, so two tiles of load, resize, copy, two halving
  // passes and store.
  QxrtRoiSizeRecord size;
  ASSERT_EQ(qxrt_calculate_roiresize_input_and_output_size(&buffer_, 0, 0, 2048, 2048, 0, 2, 8, 8, 1, 64, 64, 7, 7, 64,
                                                           64, 0, 95, &size, QXRT_MARCH_V31),
            0);
  ASSERT_EQ(size.nt, 24);
  const std::vector<int64_t> tiles = {0, 24 * size.sh};
  QxrtLevelFeature level, output;
  level.valid = level.aligned = {1, 64, 64, 64};
  output.valid = {1, 7, 7, 64};
  output.aligned = {1, 8, 16, 64};
  uint64_t offset = 0, cycles = 0;
  ASSERT_EQ(qxrtInternalGenRoiAlignTilesV31(&buffer_, 1, 3, level, output, 2, tiles.data(), size, 3, &offset, 1,
                                            &cycles, QXRT_MARCH_V31),
            0);
  ASSERT_EQ(qxrtInternalV31FinishInst(&buffer_), 0);
  auto insts = Decoded();
  int loads = 0, pools = 0, resizes = 0;
  // The extents (rows, columns, channels) each copy into the pooling buffer writes: the transform
  // unit changes the layout of whole NHCW_2H16W8C blocks only, so the 28 grid columns of 64 valid
  // channels are written as 32.
  std::vector<std::array<uint32_t, 3>> copies;
  // Each store moves as many SRAM bytes (8 a word) as DDR bytes (16 a unit), which the store unit
  // checks: the tile's pooled rows, 6 and then 1 rounded up to a block of 2, 16 columns of 64.
  uint64_t sram_bytes = 0, ddr_bytes = 0;
  std::vector<std::pair<uint64_t, uint64_t>> stored;
  // The rows of each resize group's result: the tile's own rows, 24 and then the 4 left of 28.
  uint32_t dsu_output_rows = 0;
  std::vector<uint32_t> resize_rows;
  for (const auto& inst : insts) {
    if (auto size = std::dynamic_pointer_cast<isa::V31TensorSize>(inst)) {
      if (size->GetModule() == module_selector_t::DSU && size->GetTensorSelector() == tensor_selector_t::OUTPUT) {
        dsu_output_rows = size->GetSizeH() + 1;
      }
      if (size->GetModule() == module_selector_t::TRANSFORM) {
        copies.push_back({size->GetSizeH() + 1, size->GetSizeW() + 1, size->GetSizeC() + 1});
      }
    }
    if (auto load = std::dynamic_pointer_cast<isa::V31Load>(inst)) {
      ++loads;
      EXPECT_EQ(load->GetAddressRegister(), 3u);
    }
    if (auto sram = std::dynamic_pointer_cast<isa::V31LoadStoreSramSize>(inst)) {
      sram_bytes = uint64_t{8} * (sram->GetSramSize0() + 1) * (sram->GetSramSize1() + 1) * (sram->GetSramSize2() + 1) *
                   (sram->GetSramSize3() + 1);
    }
    if (auto ddr = std::dynamic_pointer_cast<isa::V31LoadStoreDdrSize>(inst)) {
      ddr_bytes = uint64_t{16} * (ddr->GetDdrSize0() + 1) * (ddr->GetDdrSize1() + 1) * (ddr->GetDdrSize2() + 1);
    }
    if (std::dynamic_pointer_cast<isa::V31Store>(inst) != nullptr) stored.emplace_back(sram_bytes, ddr_bytes);
    if (auto pool = std::dynamic_pointer_cast<isa::V31DsuPool>(inst)) {
      ++pools;
      EXPECT_EQ(pool->GetPoolMode(), isa::pool_mode_t::MAX);
    }
    if (auto dsu = std::dynamic_pointer_cast<isa::V31Dsu>(inst)) {
      if (dsu->GetDsuFlagA() == isa::dsu_flag_t::ON) {
        ++resizes;
        resize_rows.push_back(dsu_output_rows);
        EXPECT_EQ(dsu->GetPadMode(), isa::pad_mode_t::MODE_1) << "border";
      }
    }
  }
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(resizes, 2);
  EXPECT_EQ(resize_rows, (std::vector<uint32_t>{24, 4}));
  EXPECT_EQ(copies, (std::vector<std::array<uint32_t, 3>>{{24, 32, 64}, {4, 32, 64}}));
  EXPECT_EQ(stored,
            (std::vector<std::pair<uint64_t, uint64_t>>{{6 * 16 * 64, 6 * 16 * 64}, {2 * 16 * 64, 2 * 16 * 64}}));
  EXPECT_EQ(pools, 4);
  EXPECT_EQ(offset, (6u + 2u) * 16 * 64) << "tiles of 6 and 1 pooled rows, 1 rounded up to the block";

  // The FPN resize of a box of a level in a four-channel layout (32-column blocks), starting in
  // the block beyond the valid width.
  level.layout = LAYOUT_NHCW_2H32W4C;
  level.valid = {1, 16, 40, 4};
  level.aligned = {1, 16, 64, 4};
  output.valid = {1, 5, 5, 4};
  output.aligned = {1, 6, 32, 8};
  cycles = 0;
  ASSERT_EQ(qxrt_internal_genFPNResizeInstForOneRoiV31(&buffer_, 70 << 16, 2 << 16, 5 << 16, 5 << 16, level, 3, output,
                                                       1, 0, 1, &cycles, QXRT_MARCH_V31),
            0);
  ASSERT_EQ(qxrtInternalV31FinishInst(&buffer_), 0);
  insts = Decoded();
  int starts = 0;
  for (const auto& inst : insts) {
    if (auto start = std::dynamic_pointer_cast<isa::V31DsuResizeStart>(inst)) {
      ++starts;
      EXPECT_EQ(start->GetStartWInteger(), 511) << "the border sample";
      EXPECT_EQ(start->GetStartWFraction(), 0xFFFFu);
    }
    if (auto dsu = std::dynamic_pointer_cast<isa::V31Dsu>(inst)) {
      EXPECT_EQ(dsu->GetResizingLayout(), isa::resizing_layout_t::NHCW_2H16W4C) << "four-channel output";
    }
  }
  EXPECT_EQ(starts, 1);
  EXPECT_GT(cycles, 0u);
}

}  // namespace
}  // namespace qxdk
