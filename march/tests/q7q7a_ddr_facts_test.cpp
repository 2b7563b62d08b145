// The regions that overrun a velna instruction's input, and the model tensors that keep their own
// layout in DDR.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inst/all_insts.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;

// A ROI resize whose input region is given by the test.
class FixedRegionResize : public march_test::KindInst {
 public:
  FixedRegionResize(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out, const Roi& input_region)
      : KindInst(ROI_RESIZE, {std::move(in)}, {std::move(out)}), input_region_(input_region) {}
  // Answers with the stored region whatever output region is asked for, so the test alone decides
  // how far the input is read; the output's own region is passed on behind it.
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>& outputs, const RoiInferOptions&) const override {
    return {input_region_, outputs.at(0)};
  }

 private:
  Roi input_region_;
};

TEST(GetRoiWorkaroundTensorsTest, OnlyVelnaResizesReadingPastTheLastColumn) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t region_w_end;
    bool want;
  };
  const Case kCases[] = {
      {"velna, region past the input's W", kMarchQ7, 33, true},
      {"velna, region ending at the input's W", kMarchQ7, 32, false},
      {"velna2, region past the input's W", kMarchQ7A, 33, false},
  };
  for (const Case& c : kCases) {
    auto march = MakeMarchConfig(c.code);
    auto in = MakeFeature("in", {1, 16, 32, 8});
    auto out = MakeFeature("out", {1, 8, 16, 8});
    // The second group is a size, so the region runs from column 1 to region_w_end: 1 + 32 = 33
    // goes one past the input's W of 32, and 1 + 31 = 32 stops at it.
    auto resize = std::make_shared<FixedRegionResize>(in, out, Roi({0, 0, 1, 0}, {1, 16, c.region_w_end - 1, 8}));
    const auto got = march->GetRoiWorkaroundTensors(*resize);
    if (c.want) {
      // An ASSERT, because the next line would otherwise read got[0] from an empty vector.
      ASSERT_EQ(got.size(), 1u) << c.name;
      // For a resize the tensor named is the output, whereas the edge pad further down names its
      // buffer.
      EXPECT_EQ(got[0], out) << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
}

TEST(GetRoiWorkaroundTensorsTest, PadWithoutEndPaddingAlongWNeedsNone) {
  auto march = MakeMarchConfig(kMarchQ7);
  auto pad = MakeInst<PadInst>("pad", MakeFeature("in", {1, 8, 8, 8}), MakeFeature("out", {1, 8, 9, 8}));
  pad->pad_after_ = {0, 1, 0, 0};
  EXPECT_TRUE(march->GetRoiWorkaroundTensors(*pad).empty());
}

// The edge mode assembles the block column where a left padding that ends inside a block meets
// the data in its first buffer, by a resize that reads past its source and writes one row past
// the buffer's region on velna: that buffer needs the extra row, or the row lands on whatever the
// allocation placed after it.
TEST(GetRoiWorkaroundTensorsTest, EdgePadMergingItsLeftColumnOverrunsItsBuffer) {
  struct Case {
    const char* name;
    uint32_t code;
    int32_t mode;
    uint32_t left;
    bool want;
  };
  // What counts is the left padding modulo the block's 8 columns: 9 leaves 1 and overruns, while 8
  // and 0 leave 0 and meet the data at a block border. Constant mode and velna2 need nothing even
  // with a padding of 1.
  const Case kCases[] = {
      {"velna, edge mode, left padding inside a block", kMarchQ7, 1, 1, true},
      {"velna, edge mode, left padding of 9 columns", kMarchQ7, 1, 9, true},
      {"velna, edge mode, left padding of a whole block", kMarchQ7, 1, 8, false},
      {"velna, edge mode, no left padding", kMarchQ7, 1, 0, false},
      {"velna, constant mode", kMarchQ7, 0, 1, false},
      {"velna2, edge mode, left padding inside a block", kMarchQ7A, 1, 1, false},
  };
  for (const Case& c : kCases) {
    auto march = MakeMarchConfig(c.code);
    auto in = MakeFeature("in", {1, 8, 16, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
    in->attributes->real_dim_mapper = {0, 1, 2, 3};
    auto out = MakeFeature("out", {1, 8, 16 + c.left, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
    auto pad = MakeInst<PadInst>("pad", in, out);
    pad->pad_mode_ = c.mode;
    pad->pad_before_ = {0, 0, c.left, 0};
    // There is no padding at the end, so the left side alone accounts for the answer.
    pad->pad_after_ = {0, 0, 0, 0};
    auto buffer =
        march_test::MakeTensor("buffer", kTensorSramBuffer, {1, 8, 16, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
    // The buffer follows the data as the second input; the result must name this very tensor, not
    // the pad's output.
    pad->inputs.push_back(buffer);
    const auto got = march->GetRoiWorkaroundTensors(*pad);
    if (c.want) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0], buffer) << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
}

TEST(SupportsLayoutInDdrTest, ModelTensorsOfTheListedLayouts) {
  struct Case {
    const char* name;
    std::function<void(Tensor&)> edit;
    bool want;
  };
  // An edit starts from a tensor that is supported, a model output in NHWC_32C, and changes what
  // the case names; the first edit changes nothing and so checks that starting point.
  const Case kCases[] = {
      {"model output in NHWC_32C", [](Tensor&) {}, true},
      {"model input read from DDR",
       [](Tensor& t) {
         t.attributes->region = kFeatureModelInput;
         t.attributes->input_source = kInputFromDdr;
       },
       true},
      {"model input from the pyramid",
       [](Tensor& t) {
         t.attributes->region = kFeatureModelInput;
         t.attributes->input_source = kInputFromPyramid;
       },
       false},
      {"intermediate tensor", [](Tensor& t) { t.attributes->region = kFeatureNormal; }, false},
      {"variable output", [](Tensor& t) { t.attributes->has_variable_output = true; }, false},
      {"unlisted layout", [](Tensor& t) { t.attributes->layout = LAYOUT_NHCW_8C; }, false},
  };
  // Both chips must give the same answers, unlike the overruns above, which concern velna only.
  for (const char* name : {"velna", "velna2"}) {
    auto march = MakeMarchConfig(std::string(name) == "velna" ? kMarchQ7 : kMarchQ7A);
    for (const Case& c : kCases) {
      // A fresh tensor per case keeps one edit from reaching the next.
      auto t = MakeFeature("t", {1, 8, 8, 32}, ELEMENT_TYPE_INT8, LAYOUT_NHWC_32C);
      t->attributes->region = kFeatureModelOutput;
      c.edit(*t);
      EXPECT_EQ(march->SupportsLayoutInDdr(*t), c.want) << name << ": " << c.name;
    }
  }
}

TEST(SupportsLayoutInDdrTest, TensorSharingLiveDataKeepsNoLayout) {
  auto march = MakeMarchConfig(kMarchQ7A);
  auto owner = MakeFeature("owner", {1, 8, 8, 32});
  auto t = MakeFeature("t", {1, 8, 8, 32});
  t->attributes->region = kFeatureModelOutput;
  // The answer below changes once owner is reset, so this link must not keep the owner alive: with
  // an owning pointer the tensor would count as shared for good.
  t->attributes->shared_data = owner;
  EXPECT_FALSE(march->SupportsLayoutInDdr(*t));
  owner.reset();
  EXPECT_TRUE(march->SupportsLayoutInDdr(*t));
}

}  // namespace
}  // namespace qxdk
