// The pooling generators: windows on the DSU and on the element-wise unit.
#include <gtest/gtest.h>

#include "backend/assembler/tests/v31_test_support.h"
#include "backend/assembler/v31_assembler.h"
#include "backend/assembler/v31_generators.h"
#include "inst/all_insts.h"

namespace qxdk {
namespace {

using isa::V31BInstList;
using v31_test::PlacedFeature;

class V31PoolingTest : public ::testing::Test {
 protected:
  std::shared_ptr<PoolingInst> Pooling(uint32_t kh, uint32_t kw, int32_t pad, uint32_t stride, int32_t mode,
                                       uint32_t out_h = 4, uint32_t out_w = 16) {
    auto in = PlacedFeature(doraq, "in", {1, 8, 32, 8}, V31Config::L_2H_16W_8C, 0, 2);
    auto out = PlacedFeature(doraq, "out", {1, out_h, out_w, 8}, V31Config::L_2H_16W_8C, 4, 1);
    return MakeInst<PoolingInst>("pool", in, out, HwPair<uint32_t>{kh, kw}, HwPair<int32_t>{pad, pad},
                                 HwPair<uint32_t>{stride, stride}, mode);
  }
  V31Config doraq{kMarchV31};
};

TEST_F(V31PoolingTest, DsuWindows) {
  const auto max = Pooling(2, 2, 0, 2, 0);
  ASSERT_EQ(doraq.GetTnxModule(*max), 4u);
  const V31BInstList words = v31::assemble_pooling(doraq, *max, {});
  ASSERT_EQ(words.size(), 9u);
  v31_test::ExpectComplete(words);
  const auto& dsu = static_cast<const isa::V31Dsu&>(*words[7]);
  const auto& pool = static_cast<const isa::V31DsuPool&>(*words[8]);
  EXPECT_EQ(pool.GetPoolKernel(), 0u);
  EXPECT_TRUE(pool.GetPoolStride2());
  EXPECT_EQ(dsu.GetPaddingValue(), -128);
  EXPECT_EQ(dsu.GetDsuFlagA(), isa::dsu_flag_t::OFF);
  EXPECT_DEATH(v31::assemble_dsu_pooling(doraq, *Pooling(3, 3, 2, 1, 1, 8, 32), {}),
               "\\(padding\\[0\\] == 0\\) \\|\\| \\(padding\\[0\\] == 1\\)");
  auto global = Pooling(8, 32, 1, 1, 2, 1, 1);
  EXPECT_DEATH(v31::assemble_dsu_pooling(doraq, *global, {}),
               "internal error: Global average pooling does not support padding");
}

TEST_F(V31PoolingTest, EltwiseWindows) {
  const auto wide = Pooling(1, 3, 0, 1, 0, 8, 30);
  const V31BInstList words = v31::assemble_eltwise_pooling(doraq, *wide, {});
  ASSERT_EQ(words.size(), 10u);
  v31_test::ExpectComplete(words);
  const auto& size = static_cast<const isa::V31EltwisePoolSize&>(*words[8]);
  EXPECT_EQ(size.GetKernelHMinus1(), 0u);
  EXPECT_EQ(size.GetKernelWMinus1(), 2u);
  EXPECT_EQ(static_cast<const isa::V31EltwisePoolPad&>(*words[9]).GetPadValue(), -128);
  EXPECT_DEATH(v31::assemble_eltwise_pooling(doraq, *Pooling(1, 1, 0, 1, 0, 8, 32), {}),
               "internal error: Invalid eltwise pooling kernel: kernel=1x1");
  EXPECT_DEATH(v31::assemble_eltwise_pooling(doraq, *Pooling(8, 32, 0, 1, 2, 1, 1), {}),
               "internal error: Invalid pooling mode, need to check the code below");
}

// A tile of a padded window pads only the rows its region read does not reach: the map's top
// rows, not those of a tile below them, which it reads from the input.
TEST_F(V31PoolingTest, EltwiseTilesPadOnlyAtTheMapsEdges) {
  struct Case {
    const char* name;
    Roi written;
    uint32_t pad_h;
    uint32_t pad_w;
  };
  const Case kCases[] = {
      {"the whole map", Roi({0, 0, 0, 0}, {1, 8, 32, 8}), 2, 2},
      {"the first rows", Roi({0, 0, 0, 0}, {1, 4, 32, 8}), 2, 2},
      {"rows from 4: reads from row 2", Roi({0, 4, 0, 0}, {1, 4, 32, 8}), 0, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto average = Pooling(5, 5, 2, 1, 1, 8, 32);
    average->SetOutputWrittenRoi(c.written);
    const V31BInstList words = v31::assemble_eltwise_pooling(doraq, *average, {});
    ASSERT_EQ(words.size(), 10u);
    const auto& pad = static_cast<const isa::V31EltwisePoolPad&>(*words[9]);
    EXPECT_EQ(pad.GetPadH(), c.pad_h);
    EXPECT_EQ(pad.GetPadW(), c.pad_w);
  }
}

// A scaled average's output right shift goes to a field of 0 .. 24 on either unit; a larger one,
// which only a compile that skips the model check's lists reaches, is refused by the rule that
// names the field, not left to stop on the field's assertion.
TEST_F(V31PoolingTest, ScaledAverageOutputShiftsBeyondTheUnitsFieldAreRefused) {
  struct Case {
    const char* name;
    bool global;
    int8_t shift;
    const char* refusal;  // null: assembled, with the shift in the field
  };
  const Case kCases[] = {
      {"window, 24", false, 24, nullptr},
      {"window, 25", false, 25,
       "ERROR: Layer pool: output_right_shift 25 is outside 0 .. 24, the largest output right shift of the second "
       "generation's pooling units"},
      {"global, 24", true, 24, nullptr},
      {"global, 31", true, 31,
       "ERROR: Layer pool: output_right_shift 31 is outside 0 .. 24, the largest output right shift of the second "
       "generation's pooling units"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto pool = c.global ? Pooling(8, 32, 0, 1, 2, 1, 1) : Pooling(5, 5, 2, 1, 1, 8, 32);
    kernel::SQuantiParam record;
    record.output_scale = {13};
    record.accu_right_shift = {3};
    record.output_right_shift = {c.shift};
    pool->SetSQuantiParam(record);
    const auto assemble = [&] {
      return c.global ? v31::assemble_dsu_pooling(doraq, *pool, {}) : v31::assemble_eltwise_pooling(doraq, *pool, {});
    };
    if (c.refusal != nullptr) {
      EXPECT_EXIT(assemble(), ::testing::ExitedWithCode(2), c.refusal);
      continue;
    }
    const V31BInstList words = assemble();
    if (c.global) {
      ASSERT_EQ(words.size(), 9u);
      EXPECT_EQ(static_cast<const isa::V31DsuPool&>(*words[8]).GetGlobalShift(), 24u);
    } else {
      ASSERT_EQ(words.size(), 10u);
      EXPECT_EQ(static_cast<const isa::V31EltwisePoolPad&>(*words[9]).GetSquantiShift(), 24u);
    }
  }
}

}  // namespace
}  // namespace qxdk
