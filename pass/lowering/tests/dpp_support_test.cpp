// Tests of the detection post-process support: feature and image-information inputs, the
// hardware regions and their pass, the result feature, channel padding and split construction.
#include "pass/lowering/dpp_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/detection_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// All inputs have the same shape, so a test can tell them apart only by position or identity and
// not by their dimensions.
Tensors Inputs(size_t count) {
  Tensors ins;
  for (size_t i = 0; i < count; ++i) ins.push_back(MakeFeature("in" + std::to_string(i), {1, 8, 8, 16}));
  return ins;
}

std::shared_ptr<DetectionPostProcessInst> MakeDpp(Tensors ins, bool image_size_fixed) {
  // Leaves every other attribute and flag as the constructors set them; tests that need image
  // information or an encoded table change the flags afterwards.
  DetectionPostProcessAttr attr;
  attr.image_size_fixed = image_size_fixed;
  return std::make_shared<DetectionPostProcessInst>("dpp", std::move(ins), Tensors{MakeFeature("boxes")}, attr);
}

TEST(DetectionPostProcessInputsTest, TrailingInputsFollowTheFlags) {
  struct Case {
    const char* name;
    uint8_t no_im_info;
    uint8_t table_encoded;
    bool image_size_fixed;
    size_t features;
    int im_info;  // -1: absent
  };
  // The feature count is 7 less the trailing inputs. An encoded table takes 1; otherwise there are
  // 3 tables, or 2 with a fixed image size. Image information takes one more. The first row gives
  // 7 - 3 - 1 = 3 and the fourth 7 - 2 - 1 = 4. The image information comes right behind the
  // features, so its index equals their count.
  const Case kCases[] = {
      {"image info, three tables", 0, 0, false, 3, 3},
      {"no image info (the constructor's default)", 1, 0, false, 4, -1},
      {"image info, encoded table", 0, 1, false, 5, 5},
      {"image info, fixed image size", 0, 0, true, 4, 4},
      {"nothing but an encoded table", 1, 1, true, 6, -1},
  };
  for (const Case& c : kCases) {
    const Tensors ins = Inputs(7);
    auto dpp = MakeDpp(ins, c.image_size_fixed);
    dpp->flag_a = c.no_im_info;
    dpp->flag_d = c.table_encoded;
    EXPECT_EQ(dpp->GetFeatureInputs().size(), c.features) << c.name;
    // Features must be a prefix of the inputs: every index below the count is one and every index
    // from there on is not.
    for (size_t i = 0; i < ins.size(); ++i) EXPECT_EQ(dpp->IsFeatureInput(ins[i].get()), i < c.features) << c.name;
    EXPECT_FALSE(dpp->IsFeatureInput(MakeFeature("stranger").get())) << c.name;
    if (c.im_info >= 0) {
      EXPECT_EQ(dpp->GetImInfoInput(), ins[static_cast<size_t>(c.im_info)]) << c.name;
    }
  }
  // A new DPP with the default flags has no image information, and asking for it is an internal
  // error, not a null result.
  auto dpp = MakeDpp(Inputs(7), false);
  EXPECT_DEATH(dpp->GetImInfoInput(), "internal error: \nPlease contact QXDK team");
}

// A post-process over features of 64x80 and 32x40, without image information.
std::shared_ptr<DetectionPostProcessInst> TwoFeatureDpp() {
  // The last three inputs are tables, since the image size is not fixed and there is no image
  // information. That leaves the two leading ones as features.
  Tensors ins = {MakeFeature("f0", {1, 64, 80, 16}), MakeFeature("f1", {1, 32, 40, 16}), MakeFeature("t0"),
                 MakeFeature("t1"), MakeFeature("t2")};
  return MakeDpp(std::move(ins), false);
}

TEST(PassSetDppHwRoisInOriginFeatureTest, EachFeatureGetsItsWholeExtentOnce) {
  auto dpp = TwoFeatureDpp();
  PassFixture f(kMarchQ7A, {dpp});
  std::make_shared<pass::PassSetDppHwRoisInOriginFeature>()->Run(*f.pm);
  // Both regions are set in one run, and the instruction is counted once and not per feature.
  EXPECT_EQ(f.pm->num_changes_, 1u);
  // A region covers height and width only. Its n and c stay 0 in both offset and size, and the
  // tables get no region.
  EXPECT_EQ(dpp->input_regions,
            (std::vector<Roi>{Roi({0, 0, 0, 0}, {0, 64, 80, 0}), Roi({0, 0, 0, 0}, {0, 32, 40, 0})}));
  // Running the pass again through the manager must not add instructions.
  pass::PassList list{std::make_shared<pass::PassSetDppHwRoisInOriginFeature>()};
  f.pm->RunPasses(pass::kPassRunTwice, list, nullptr, nullptr);
  EXPECT_EQ(f.pm->insts_.size(), 1u);
}

TEST(SetRoisInOriginalFeatureTest, RegionsMustMatchTheFeatures) {
  auto dpp = TwoFeatureDpp();
  const Roi whole0({0, 0, 0, 0}, {0, 64, 80, 0});
  const Roi whole1({0, 0, 0, 0}, {0, 32, 40, 0});
  // Offset 4 plus size 60 ends exactly at the height of 64, the largest region allowed from that
  // offset.
  dpp->SetRoisInOriginalFeature({Roi({0, 4, 0, 0}, {0, 60, 80, 0}), whole1});
  EXPECT_EQ(dpp->input_regions[0], Roi({0, 4, 0, 0}, {0, 60, 80, 0}));
  // There must be exactly one region per feature, so one too few and one too many are both
  // refused.
  EXPECT_DEATH(dpp->SetRoisInOriginalFeature({whole0}), "internal error: \nPlease contact");
  EXPECT_DEATH(dpp->SetRoisInOriginalFeature({whole0, whole1, whole1}), "internal error: \nPlease contact");
  // 1 + 64 = 65 rows reach past the height of 64.
  EXPECT_DEATH(dpp->SetRoisInOriginalFeature({Roi({0, 1, 0, 0}, {0, 64, 80, 0}), whole1}),
               "internal error: Cannot set RoisInOriginalFeature\\. The current data input tensor is not the origin "
               "input tensor, or theRoi is wrong\\?");
  // The regions are given in n, h, w, c order. A channel offset or a batch size other than 0 is
  // refused even if the height and width fit.
  EXPECT_DEATH(dpp->SetRoisInOriginalFeature({Roi({0, 0, 0, 1}, {0, 64, 80, 0}), whole1}),
               "internal error: \nPlease contact");
  EXPECT_DEATH(dpp->SetRoisInOriginalFeature({Roi({0, 0, 0, 0}, {1, 64, 80, 0}), whole1}),
               "internal error: \nPlease contact");
}

TEST(DppStableSortInstTest, ComputeDimIsTheOutputBatch) {
  // The input batch of 4 and the output batch of 3 differ, so the result shows which of the two is
  // used.
  DppStableSortInst sort("sort", {MakeFeature("a", {4, 1, 100, 6})}, {MakeFeature("out", {3, 1, 100, 6})});
  EXPECT_EQ(sort.GetComputeDim(), (T4<uint32_t>(3, 1, 1, 1)));
  // With more than one output there is no single batch to take, and the call ends in an internal
  // error.
  DppStableSortInst two("sort", {MakeFeature("a")}, {MakeFeature("x"), MakeFeature("y")});
  EXPECT_DEATH(two.GetComputeDim(), "internal error");
}

TEST(CreateDppResultFeatureTest, FillsTheMarchsResultBytes) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) {
    auto config = MakeTestMarch(march);
    auto result = pass::CreateDppResultFeature(*config, "result", 2);
    EXPECT_EQ(result->name, "result");
    EXPECT_TRUE(result->IsRoot());
    EXPECT_TRUE(result->IsFeature());
    EXPECT_EQ(result->GetElementType(), ELEMENT_TYPE_INT16) << march;
    const T4<uint32_t> dims = result->GetRealDim();
    EXPECT_EQ(dims.n, 2u);
    EXPECT_EQ(dims.h, 1u);
    EXPECT_EQ(dims.c, 8u);
    // The width is derived from the march: width x 8 channels x 2 bytes per int16 value must give
    // exactly the configured size for one image. The batch of 2 is not part of it.
    EXPECT_EQ(dims.w * dims.c * 2, config->dpp_config.dpp_size_a) << march;
    EXPECT_EQ(result->attributes->shifts, (std::vector<int8_t>{0}));
  }
}

TEST(DppPaddingContextTest, BiasIsPaddedPerSegmentWith127) {
  auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT8);
  bias->SetDefaultDimVectorMapper(true);
  bias->SetRealDimVector({6, 1, 1, 1});
  bias->SetData(std::vector<int8_t>{1, 2, 3, 4, 5, 6});
  bias->attributes->shifts = {7, 1, 2, 3, 4, 5};
  const auto shared_before = bias->attributes;
  // Pads to 8 channels in 2 segments, so each group of 3 values grows to 4.
  pass::DppPaddingContext context{8, 2};
  context.PadTensor(*bias);
  // The attributes may be shared with other tensors, so padding must give the tensor its own copy
  // before changing shifts.
  EXPECT_NE(bias->attributes, shared_before);
  EXPECT_EQ(bias->name, "dpp_paddedb");
  EXPECT_EQ(bias->GetRealDim(), (T4<uint32_t>(8, 1, 1, 1)));
  // The padding follows each segment: 1, 2, 3, 127 and then 4, 5, 6, 127.
  EXPECT_EQ(bias->GetData<int8_t>(), (std::vector<int8_t>{1, 2, 3, 127, 4, 5, 6, 127}));
  // The per-channel shifts are padded at the same places, but with 7, a shift already in the list,
  // rather than with the 127 used for data.
  EXPECT_EQ(bias->attributes->shifts, (std::vector<int8_t>{7, 1, 2, 7, 3, 4, 5, 7}));
}

TEST(DppPaddingContextTest, FeatureIsPaddedAlongCAndItsScalesWithOne) {
  auto feature = MakeFeature("f", {1, 4, 4, 4});
  feature->attributes->use_scale = true;
  feature->attributes->shifts = {3};
  feature->attributes->scales = {0.5f, 0.25f, 2.0f, 4.0f};
  // 4 channels become 6 in 2 segments, so one channel is added after every 2.
  pass::DppPaddingContext context{6, 2};
  context.PadTensor(*feature);
  EXPECT_EQ(feature->GetRealDim(), (T4<uint32_t>(1, 4, 4, 6)));
  // A scale of 1 fills the added channels at positions 2 and 5, which keeps each original scale
  // with its own channel.
  EXPECT_EQ(feature->attributes->scales, (std::vector<float>{0.5f, 0.25f, 1.0f, 2.0f, 4.0f, 1.0f}));
  // A single shift for the whole tensor is spread to one entry per padded channel.
  EXPECT_EQ(feature->attributes->shifts, std::vector<int8_t>(6, 3));

  // An int16 feature is refused with a fatal message; the same context has just padded the default
  // element type.
  auto wide = MakeFeature("w", {1, 4, 4, 4}, ELEMENT_TYPE_INT16);
  wide->SetShift(0);
  EXPECT_DEATH(context.PadTensor(*wide), "Unexpected element_type 2");
}

TEST(DppPaddingContextTest, QuantisationRecordListsArePaddedWithZero) {
  kernel::SQuantiParam record;
  record.accu_right_shift = {1, 2};
  record.output_scale = {10, 20};
  record.bias_left_shift = {3, 4};
  pass::DppPaddingContext context{4, 2};
  context.PadSQuantiParam(&record);
  // The lists of the record use 0 as filler, one after each segment of a single value.
  EXPECT_EQ(record.accu_right_shift, (std::vector<int8_t>{1, 0, 2, 0}));
  EXPECT_EQ(record.output_scale, (std::vector<int32_t>{10, 0, 20, 0}));
  EXPECT_EQ(record.bias_left_shift, (std::vector<int8_t>{3, 0, 4, 0}));
  // A list that was empty stays empty and is not filled up to 4 entries. A null record is accepted
  // as well, as the next call shows.
  EXPECT_TRUE(record.sumin_scale.empty());
  context.PadSQuantiParam(nullptr);
  EXPECT_TRUE(pass::PadSegmentedBytes({}, 8, 2).empty());
}

TEST(MakeSplitInstTest, OutputsAreDetachedClonesNamedByIndex) {
  auto x = MakeFeature("x", {1, 8, 8, 48});
  // Marking the source as a model input makes it visible that the parts do not inherit this.
  x->attributes->region = kFeatureModelInput;
  x->attributes->input_index = 0;
  // Sizes of all zeros only say how many parts there are. No size is applied to them.
  auto split = pass::MakeSplitInst("split", 3, x, {0, 0, 0});
  EXPECT_EQ(split->GetType(), CONCAT_SPLIT);
  EXPECT_EQ(split->direction, 3);
  EXPECT_EQ(split->inputs, (Tensors{x}));
  ASSERT_EQ(split->outputs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Tensor& part = *split->outputs[i];
    EXPECT_EQ(part.name, "x_split_" + std::to_string(i));
    EXPECT_TRUE(part.IsRoot());
    EXPECT_NE(part.attributes, x->attributes);
    EXPECT_EQ(part.attributes->region, kFeatureNormal);
    // Each part still has the full dimensions of the source, so the caller has to set the real
    // extent of every part.
    EXPECT_EQ(part.GetRealDim(), x->GetRealDim());
  }
  EXPECT_EQ(split->fixed_offset, 2147483647);
  EXPECT_EQ(split->dim_index, -1);
  EXPECT_EQ(pass::MakeSplitInst("s", 3, x, {16, 32})->outputs.size(), 2u);
  // The sizes must be at least two, and either all zero or all non-zero. A mix is refused.
  EXPECT_DEATH(pass::MakeSplitInst("s", 3, x, {16}), "Split number must be > 1 for split operation");
  EXPECT_DEATH(pass::MakeSplitInst("s", 3, x, {16, 0}), "split sizes should be all zeros or none zero");
}

}  // namespace
}  // namespace qxdk::testing
