// The software conversion of one model tensor to its native layout, per march and layout.
#include <gtest/gtest.h>

#include "common/layout_helpers.h"
#include "pass/graph/native_layout.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// A model tensor of 1x5x5x3 in `layout`, aligned to its block and three rows more (so that a
// compact copy is smaller).
std::shared_ptr<Tensor> WideModelTensor(const std::string& name, int32_t role, uint32_t layout) {
  auto t = MakeFeature(name, {1, 5, 5, 3});
  t->SetFeatureType(role);
  if (role == kFeatureModelOutput) t->SetOutputIndex(0);
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  t->attributes->layout = layout;
  t->attributes->min_loadstore_alignment = block;
  t->attributes->min_sram_layout_alignment = block;
  T4<uint32_t> aligned = t->GetRealDim().AlignCeil(block);
  aligned.h += 3 * block.h;
  t->SetAlignedDim(aligned);
  t->SetDdrDim(aligned);
  return t;
}

TEST(MakeNativeLayoutConversionTest, AFirstGenerationInputInABlockedLayoutIsConverted) {
  auto in = WideModelTensor("in", kFeatureModelInput, LAYOUT_NHCW_8W4C);
  auto conv = MakeTestInst(CONV, "conv", {in}, {MakeFeature("out", {1, 5, 5, 3})});
  conv->pe_number = 2;
  conv->segment_id = 7;
  PassFixture f(kMarchQ7, {conv});
  pass::NativePairMap pairs;
  auto move = pass::MakeNativeLayoutConversion(*conv, in, pairs, *f.pm);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->name, "reduce_alignment_of_in");
  EXPECT_EQ(move->original_inst, conv);
  EXPECT_EQ(move->pe_number, 2);
  EXPECT_EQ(move->segment_id, 7);
  EXPECT_EQ(move->outputs[0], in);
  EXPECT_FALSE(in->IsModelInput());
  ASSERT_EQ(pairs.count(in), 1U);
  EXPECT_EQ(pairs.at(in), move->inputs[0]) << "the map leads from the tensor to the move's input";
  // A second request for the same tensor is a broken pass.
  in->SetFeatureType(kFeatureModelInput);
  EXPECT_DEATH(pass::MakeNativeLayoutConversion(*conv, in, pairs, *f.pm), "internal error");
}

TEST(MakeNativeLayoutConversionTest, LayoutsTheFirstGenerationKeeps) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t layout;
    bool converted;
  };
  const Case kCases[] = {
      {"Q7A output in NHWC_32C", kMarchQ7A, LAYOUT_NHWC_32C, false},
      {"Q7 output in NHWC_32W2C", kMarchQ7, LAYOUT_NHWC_32W2C, false},
      {"Q7 output in NCHW_8C", kMarchQ7, LAYOUT_NCHW_8C, true},
      {"V31 converts every layout", kMarchV31, LAYOUT_NHWC_32C, true},
  };
  for (const auto& c : kCases) {
    auto out = WideModelTensor("out", kFeatureModelOutput, c.layout);
    auto conv = MakeTestInst(CONV, "conv", {MakeFeature("in", {1, 5, 5, 3})}, {out});
    PassFixture f(c.march, {conv});
    pass::NativePairMap pairs;
    EXPECT_EQ(pass::MakeNativeLayoutConversion(*conv, out, pairs, *f.pm) != nullptr, c.converted) << c.name;
  }
}

TEST(MakeNativeLayoutConversionTest, ATensorReadByARoiAlignIsNeverConverted) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E, kMarchV3S}) {
    auto in = WideModelTensor("in", kFeatureModelInput, LAYOUT_NHCW_8W4C);
    in->attributes->cpu_op_flag = true;
    in->attributes->cpu_op_code = 4;
    auto align = MakeTestInst(ROI_ALIGN, "align", {in}, {MakeFeature("out", {1, 5, 5, 3})});
    PassFixture f(march, {align});
    pass::NativePairMap pairs;
    EXPECT_EQ(pass::MakeNativeLayoutConversion(*align, in, pairs, *f.pm), nullptr) << MarchDisplayName(march);
    EXPECT_TRUE(in->IsModelInput());
    EXPECT_TRUE(pairs.empty());
  }
}

TEST(MakeNativeLayoutConversionTest, OnlyModelTensorsAreAskedFor) {
  auto t = MakeFeature("t", {1, 5, 5, 3});
  auto conv = MakeTestInst(CONV, "conv", {t}, {MakeFeature("out", {1, 5, 5, 3})});
  PassFixture f(kMarchV31, {conv});
  pass::NativePairMap pairs;
  EXPECT_DEATH(pass::MakeNativeLayoutConversion(*conv, t, pairs, *f.pm), "internal error");
}

}  // namespace
}  // namespace qxdk::testing
