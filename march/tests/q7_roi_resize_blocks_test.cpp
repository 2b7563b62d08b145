// The first generation's ROI resize in calibration blocks: which resizes are cut, the copies'
// names and written regions row by row, and the refusal of a calibration without its steps.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::MakeFeature;
using ::qxdk::march_test::RealQ7Config;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Puts start and size, both in the order n, h, w, c, into one string such as 0,16,0,0/1,16,16,4,
// so that a failed comparison prints the regions in readable form.
std::string Text(const Roi& roi) { return roi.coord.ToString(true) + "/" + roi.size.ToString(true); }

// A half-scale resize (steps of half a pixel) from `in_dims` to `out_dims`, calibrated every
// `block` output pixels.
std::shared_ptr<RoiResizeInst> MakeResize(const T4<uint32_t>& in_dims, const T4<uint32_t>& out_dims, int32_t block) {
  auto in = MakeFeature("in", in_dims, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  auto out = MakeFeature("out", out_dims, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  auto resize =
      std::make_shared<RoiResizeInst>("resize", in, out, HwPair<int32_t>{0, 0},
                                      HwPair<int32_t>{static_cast<int32_t>(in_dims.h), static_cast<int32_t>(in_dims.w)},
                                      HwPair<int32_t>{128, 128}, HwPair<int32_t>{8, 8}, 1, 1);
  resize->calibrate_step_block_size_ = block;
  // 32768 / 65536 is the same half pixel as the 128 / 256 given to the constructor. Without a
  // block size the finer steps stay as the constructor left them.
  if (block >= 1) resize->step_with_16bit_decimal_ = {32768, 32768};
  return resize;
}

class Q7RoiResizeBlocksTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }
};

std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  // The parameter is a C string; wrapping it in std::string compares the characters, where a plain
  // == would compare pointers.
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

TEST_P(Q7RoiResizeBlocksTest, WrittenRegionIsCutIntoOneCopyPerBlock) {
  struct Case {
    const char* name;
    Roi written;  // all zero: the whole 40 x 20 output
    std::vector<std::string> want;
  };
  // Cuts fall on multiples of 16 counted from the origin of the output, not of the written region,
  // so rows 10 to 29 split at row 16 into 6 and 14. The whole output has row blocks of 16, 16 and
  // 8 and column blocks of 16 and 4, which makes 3 * 2 = 6 copies.
  const Case kCases[] = {
      {"40 x 20 from the origin",
       Roi(),
       {"resize_block_0_0 0,0,0,0/1,16,16,4", "resize_block_0_1 0,0,16,0/1,16,4,4",
        "resize_block_1_0 0,16,0,0/1,16,16,4", "resize_block_1_1 0,16,16,0/1,16,4,4",
        "resize_block_2_0 0,32,0,0/1,8,16,4", "resize_block_2_1 0,32,16,0/1,8,4,4"}},
      {"20 rows from row 10: the rest of the first block, then 14 rows",
       Roi({0, 10, 0, 0}, {1, 20, 16, 4}),
       {"resize_block_0_0 0,10,0,0/1,6,16,4", "resize_block_1_0 0,16,0,0/1,14,16,4"}},
      {"4 rows and columns inside one block", Roi({0, 3, 5, 0}, {1, 4, 4, 4}), {"resize_block_0_0 0,3,5,0/1,4,4,4"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto resize = MakeResize({1, 20, 10, 4}, {1, 40, 20, 4}, 16);
    if (!c.written.Empty()) resize->SetOutputWrittenRoi(c.written);
    const InstList lowered = config().TransformRoiResize(resize);
    std::vector<std::string> got;
    for (const auto& inst : lowered) {
      // The strings are collected in list order, so the comparison after the loop also fixes the
      // order of the copies: the column block changes fastest.
      got.push_back(inst->name + " " + Text(inst->written_roi));
      ASSERT_EQ(inst->GetType(), ROI_RESIZE);
      const auto& copy = dynamic_cast<const RoiResizeInst&>(*inst);
      EXPECT_NE(inst, resize);
      // Tensors, steps and the resized region stay those of the whole resize, so a copy is told
      // from its siblings by its name and written_roi.
      EXPECT_EQ(copy.inputs, resize->inputs);
      EXPECT_EQ(copy.outputs, resize->outputs);
      EXPECT_EQ(copy.original_inst, resize);
      EXPECT_EQ(copy.calibrate_step_block_size_, 16);
      EXPECT_EQ(copy.step_with_16bit_decimal_, resize->step_with_16bit_decimal_);
      EXPECT_EQ(copy.step_with_decimal_, resize->step_with_decimal_);
      EXPECT_EQ(copy.resizing_roi_size_, resize->resizing_roi_size_);
      EXPECT_EQ(copy.pad_mode_, 1);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_P(Q7RoiResizeBlocksTest, ResizesWithoutBlocksToCutAreKept) {
  struct Case {
    const char* name;
    std::shared_ptr<RoiResizeInst> resize;
  };
  const Case kCases[] = {
      {"no calibration", MakeResize({1, 20, 10, 4}, {1, 40, 20, 4}, -1)},
      {"an output smaller than one block", MakeResize({1, 4, 4, 4}, {1, 8, 8, 4}, 16)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const InstList lowered = config().TransformInsts({c.resize});
    ASSERT_EQ(lowered.size(), 1u);
    // With no calibration, or with an 8 x 8 output that is shorter than 16 on both sides, the
    // lowering must hand back the very same object, not a copy with equal fields.
    EXPECT_EQ(lowered[0], c.resize);
  }
  // One side as long as a block is enough to cut.
  EXPECT_EQ(config().TransformRoiResize(MakeResize({1, 4, 8, 4}, {1, 8, 16, 4}, 16)).size(), 1u);
  // An 8 x 16 output gives a single copy, so the count is the same as for a kept resize. The
  // changed name is what shows that the cut took place.
  EXPECT_NE(config().TransformRoiResize(MakeResize({1, 4, 8, 4}, {1, 8, 16, 4}, 16)).front()->name, "resize");
}

TEST_P(Q7RoiResizeBlocksTest, CopiesTakeTheSchedulingOfTheResizeThroughTheRegistry) {
  auto resize = MakeResize({1, 20, 10, 4}, {1, 40, 20, 4}, 16);
  resize->core_id = 1;
  resize->pe_number = 1;
  resize->segment_id = 2;
  resize->layer_group_id = 5;
  // This goes through TransformInsts instead of calling TransformRoiResize directly, and the
  // scheduling fields are checked on what comes out of that path.
  const InstList lowered = config().TransformInsts({resize});
  ASSERT_EQ(lowered.size(), 6u);
  for (const auto& inst : lowered) {
    EXPECT_EQ(inst->original_inst, resize);
    EXPECT_EQ(inst->core_id, 1);
    EXPECT_EQ(inst->pe_number, 1);
    EXPECT_EQ(inst->segment_id, 2);
    EXPECT_EQ(inst->layer_group_id, 5);
  }
}

TEST_P(Q7RoiResizeBlocksTest, CalibrationWithoutItsStepsIsRefused) {
  auto resize = MakeResize({1, 20, 10, 4}, {1, 40, 20, 4}, 16);
  // The pair holds height first, then width, so the width step alone is missing here. One missing
  // step is enough for the abort.
  resize->step_with_16bit_decimal_ = {32768, -1};
  EXPECT_EXIT(config().TransformRoiResize(resize), KilledBySignal(SIGABRT), "internal error: \nPlease contact");
}

INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7RoiResizeBlocksTest, ::testing::ValuesIn(march_test::kQ7Marches),
                         MarchName);

}  // namespace
}  // namespace qxdk
