// PassPreProcessDpp on the first generation: per-anchor channel padding, batch split, chain split
// and block tiling.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Names = std::vector<std::string>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Builds a constant int32 tensor whose entries all lie along the last axis. Each entry is 3 at
// shift 7, because the tests here look at the shape and wiring of the tables and not at their
// values.
std::shared_ptr<Tensor> Table(const std::string& name, uint32_t count) {
  auto t = Tensor::CreateLiteral(name, ELEMENT_TYPE_INT32);
  t->SetDefaultDimVectorMapper(4, false);
  t->SetRealDimVector({1, 1, 1, count});
  t->SetData(std::vector<int32_t>(count, 3));
  t->SetShift(7);
  return t;
}

// Adds a single quantisation shift of 2, one entry for the whole tensor, to the feature that
// MakeFeature builds.
std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims) {
  auto t = MakeFeature(name, dims);
  t->attributes->shifts = {2};
  return t;
}

// Builds a 1x1 convolution that writes `out`. The number of kernels and biases is read from the
// channels of `out`, so whatever widens `out` must widen both of them too. All values are 5, which
// keeps the original kernels distinct from the 127 that the pass writes into padding.
std::shared_ptr<ConvInst> Conv(const std::string& name, const std::shared_ptr<Tensor>& out) {
  const uint32_t c = out->GetRealDim().c;
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>(name + "_w");
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({c, 1, 1, 1});
  weight->SetData(std::vector<int8_t>(c, 5));
  weight->SetShift(0);
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(name + "_b");
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({c, 1, 1, 1});
  bias->SetData(std::vector<int32_t>(c, 5));
  bias->SetShift(0);
  const T4<uint32_t> d = out->GetRealDim();
  // The input keeps n, h and w of the output and has 1 channel, matching the weight's last
  // dimension.
  return MakeConvInst(name, Feature(name + "_in", {d.n, d.h, d.w, 1}), weight, bias, nullptr, out, {1, 1}, {0, 0},
                      {1, 1}, 1);
}

// A DPP over `features`, each of 2 anchors of 2 classes (8 channels) unless the attributes say so.
std::shared_ptr<DetectionPostProcessInst> Dpp(const Tensors& features, DetectionPostProcessAttr attr = {},
                                              std::shared_ptr<Tensor> image_info = nullptr) {
  // Only empty lists are filled here, so a test can set class_num_list alone and still get 2
  // anchors per feature.
  if (attr.num_anchors.empty()) attr.num_anchors.assign(features.size(), 2);
  if (attr.class_num_list.empty()) attr.class_num_list.assign(features.size(), 2);
  // These per-branch lists are overwritten whatever the caller passed. They need one entry per
  // feature. With every anchor start at 0, several features share the same anchor rows.
  attr.use_clipping_list.assign(features.size(), 1);
  attr.anchor_start_addr.assign(features.size(), 0);
  attr.class_offset_list.assign(features.size(), 0);
  attr.feature_stride_h.assign(features.size(), 1);
  attr.feature_stride_w.assign(features.size(), 1);
  // A block list with one entry per feature is kept as given, even when the entry is -1. Otherwise
  // the block is 64, which covers the small features of most tests here, so those are not tiled.
  if (attr.__h_block_size_list__.size() != features.size()) attr.__h_block_size_list__.assign(features.size(), 64);
  if (attr.__w_block_size_list__.size() != features.size()) attr.__w_block_size_list__.assign(features.size(), 64);
  Tensors inputs = features;
  // The order matters: features first, then the two tables, then the optional image information as
  // the very last input.
  inputs.push_back(Table("anchors", 8));
  inputs.push_back(Table("exps", 16));
  if (image_info != nullptr) inputs.push_back(image_info);
  return std::make_shared<DetectionPostProcessInst>("dpp", inputs, Tensors{MakeFeature("boxes", {1, 1, 1, 64})},
                                                    std::move(attr));
}

// Runs this one pass through the pass manager in the kPassRunTwice mode. The expectations that
// follow describe the instructions and tensors once RunPasses has returned, not after a single
// call of the pass.
void RunToFixedPoint(PassFixture& f) {
  pass::PassList passes{std::make_shared<pass::PassPreProcessDpp>()};
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
}

TEST(FirstGenerationDppTest, AnchorChannelsArePaddedAtTheProducingConvolution) {
  // 18 channels are 2 anchors of 5 + 4 = 9. Each group needs ceil((5 + 5) / 4) = 3 words, or 12
  // channels, which gives 24 in total.
  auto feature = Feature("f", {1, 8, 8, 18});
  auto conv = Conv("conv", feature);
  DetectionPostProcessAttr attr;
  attr.class_num_list = {5};
  auto dpp = Dpp({feature}, attr);
  PassFixture f(kMarchQ7, {conv, dpp});
  RunToFixedPoint(f);
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"conv", "dpp"}));
  // The same tensor object is checked before and after: with no other reader, the producer's
  // output is widened and renamed in place.
  EXPECT_EQ(feature->GetRealDim().c, 24u);
  EXPECT_EQ(feature->name, "dpp_paddedf");
  const Tensor& w = *conv->inputs[1];
  EXPECT_EQ(w.name, "dpp_paddedconv_w");
  EXPECT_EQ(w.GetRealDim().n, 24u);
  // Padding goes behind each anchor's own kernels, not at the end of the tensor: 9 kernels of 5, 3
  // of 127, then the same again for the second anchor. A kernel here is a single byte, so the list
  // reads directly as channels.
  std::vector<int8_t> want;
  for (int anchor = 0; anchor < 2; ++anchor) {
    want.insert(want.end(), 9, 5);
    want.insert(want.end(), 3, 127);
  }
  EXPECT_EQ(w.GetData<int8_t>(), want);
  EXPECT_EQ(conv->inputs[2]->GetData<int32_t>().size(), 24u);
  // Nothing to do for 8 channels per anchor.
  auto aligned = Feature("g", {1, 8, 8, 16});
  // With the default 2 classes a group needs ceil((2 + 5) / 4) = 2 words, which 16 channels over 2
  // anchors already provide.
  PassFixture g(kMarchQ7A, {Conv("conv", aligned), Dpp({aligned}, {})});
  RunToFixedPoint(g);
  EXPECT_EQ(aligned->GetRealDim().c, 16u);
}

// The unit reads an anchor's group as ceil((C + 5) / 4) words of 4 channels: the padding takes
// each group of C + 4 channels to that many words, one word more where C + 4 fills its words.
TEST(FirstGenerationDppTest, AnchorGroupsArePaddedToTheWordsTheUnitReads) {
  // `group` can be larger than classes + 4, since a feature may arrive with its groups already
  // padded.
  struct Case {
    const char* name;
    int32_t classes;
    uint32_t group;  // channels per anchor before the pass
    uint32_t want;   // and after it
  };
  // The second and third rows show that a multiple of 4 is not enough: with 4 classes the group of
  // 8 fills 2 words, but ceil(9 / 4) = 3, so it grows to 12. The last row checks that a group
  // already at its target is not widened again.
  const Case kCases[] = {
      {"3 classes: 7 channels to 2 words", 3, 7, 8},
      {"4 classes: 8 channels to 3 words", 4, 8, 12},
      {"12 classes: 16 channels to 5 words", 12, 16, 20},
      {"12 classes already in 5 words", 12, 20, 20},
  };
  for (const Case& c : kCases) {
    for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
      // The feature is built anew for each march because the pass changes its dimensions in place.
      auto feature = Feature("f", {1, 4, 8, 2 * c.group});
      DetectionPostProcessAttr attr;
      attr.class_num_list = {c.classes};
      PassFixture f(march, {Conv("conv", feature), Dpp({feature}, attr)});
      RunToFixedPoint(f);
      EXPECT_EQ(feature->GetRealDim().c, 2 * c.want) << c.name << " on march " << march;
    }
  }
}

// Widening the shared output would change the channels that the second reader sees. The pass
// therefore pads a duplicate of the convolution and points only the DPP at it.
TEST(FirstGenerationDppTest, AConvolutionWithAnotherReaderIsPaddedAsACopy) {
  auto feature = Feature("f", {1, 8, 8, 18});
  auto conv = Conv("conv", feature);
  auto other = MakeTestInst(MOVE_TENSOR, "other", {feature}, {Feature("copy", {1, 8, 8, 18})});
  DetectionPostProcessAttr attr;
  attr.class_num_list = {5};
  auto dpp = Dpp({feature}, attr);
  PassFixture f(kMarchQ7, {conv, other, dpp});
  RunToFixedPoint(f);
  // The duplicate lands directly before the DPP, after the other reader.
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"conv", "other", "dpp_paddedconv", "dpp"}));
  EXPECT_EQ(feature->GetRealDim().c, 18u);
  EXPECT_EQ(other->inputs[0], feature);
  const Inst& copy = *f.pm->insts_[2];
  EXPECT_EQ(copy.outputs[0]->name, "dpp_paddedf");
  EXPECT_EQ(copy.outputs[0]->GetRealDim().c, 24u);
  EXPECT_EQ(copy.inputs[1]->GetRealDim().n, 24u);
  // The original weight must still have 18 kernels, which shows that the duplicate owns its weight
  // and does not share it with the first convolution.
  EXPECT_EQ(conv->inputs[1]->GetRealDim().n, 18u);
  EXPECT_EQ(f.pm->insts_[3]->inputs[0], copy.outputs[0]);
}

TEST(FirstGenerationDppTest, AModelInputGetsAnIdentityConvolutionAndOneWarning) {
  auto feature = Feature("f", {1, 8, 8, 18});
  // A model input has no producing instruction whose kernels could be padded, so the pass has to
  // insert a convolution of its own.
  feature->attributes->region = kFeatureModelInput;
  feature->attributes->input_index = 0;
  DetectionPostProcessAttr attr;
  attr.class_num_list = {5};
  auto dpp = Dpp({feature}, attr);
  PassFixture f(kMarchQ7, {dpp});
  ::testing::internal::CaptureStderr();
  RunToFixedPoint(f);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The captured text is compared as a whole, so a second warning from the same RunPasses call
  // would fail the test.
  EXPECT_EQ(err,
            "WARNING: DetectionPostProcess layer \"dpp\" input channel does not meet alignment requirement "
            "(input_c/num_anchor % 4 != 0) and previous layer is not normal convolution. Insert a 1x1 normal "
            "convolution to align input\n");
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"conv_1x1_for_dpp_padding_f", "dpp"}));
  const Inst& conv = *f.pm->insts_[0];
  EXPECT_EQ(conv.inputs[0], feature);
  // One kernel per padded output channel, each reading all 18 original channels. The value for
  // output `o` and input `i` is at o * 18 + i.
  EXPECT_EQ(conv.inputs[1]->GetRealDim(), (T4<uint32_t>{24, 1, 1, 18}));
  const std::vector<int8_t>& w = conv.inputs[1]->GetData<int8_t>();
  // Indices 0, 19 and 152 are outputs 0, 1 and 8 reading their own input with weight 1, so the
  // first anchor's channels pass through. Index 162 begins kernel 9, the first padding kernel,
  // which holds 127 instead.
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[18 + 1], 1);
  EXPECT_EQ(w[8 * 18 + 8], 1);
  EXPECT_EQ(w[9 * 18], 127);
  EXPECT_EQ(f.pm->insts_[1]->inputs[0], conv.outputs[0]);
  EXPECT_EQ(conv.outputs[0]->GetRealDim().c, 24u);
}

TEST(FirstGenerationDppTest, FormattingAsksTheUnitForAllItsBoxes) {
  auto feature = Feature("f", {1, 8, 8, 16});
  DetectionPostProcessAttr attr;
  // The limit of 300 is set so that the expectation below can tell the pass's own value from the
  // requested one.
  attr.nms_output_bbox_num = 300;
  auto dpp = Dpp({feature}, attr);
  PassFixture f(kMarchQ7, {Conv("conv", feature), dpp});
  RunToFixedPoint(f);
  EXPECT_EQ(dpp->attributes.nms_output_bbox_num, 4095);
  // The output built by Dpp was 1 x 1 x 1 x 64. The pass reshapes it to 4096 rows of 5 values, one
  // row more than the box count of 4095.
  EXPECT_EQ(dpp->outputs[0]->GetRealDim(), (T4<uint32_t>{1, 1, 4096, 5}));
  EXPECT_EQ(dpp->outputs[0]->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16));
}

// A batch of 3 becomes a split, one DPP per image and a concatenation, in that order, since each
// DPP reads a part of the split and the concatenation reads all the DPP results.
TEST(FirstGenerationDppTest, BatchesAreSplitAndConcatenated) {
  auto feature = Feature("f", {3, 8, 8, 16});
  PassFixture f(kMarchQ7, {Conv("conv", feature), Dpp({feature})});
  RunToFixedPoint(f);
  ASSERT_EQ(InstNames(f.pm->insts_),
            (Names{"conv", "split_f", "dpp_batch_0", "dpp_batch_1", "dpp_batch_2", "concat_boxes"}));
  const Inst& concat = *f.pm->insts_[5];
  // The concatenation takes over the original output, name and DPP marking included, so readers of
  // "boxes" are not affected by the split.
  EXPECT_EQ(concat.outputs[0]->name, "boxes");
  EXPECT_TRUE(concat.outputs[0]->attributes->is_dpp_output);
  EXPECT_EQ(concat.inputs[1]->name, "boxes_batch_1");
  EXPECT_EQ(concat.inputs[1]->GetRealDim().n, 1u);
  // Instruction 3 is the DPP of batch 1 and must read part 1, which ties each image to its own
  // result.
  EXPECT_EQ(f.pm->insts_[3]->inputs[0], f.pm->insts_[1]->outputs[1]);
}

TEST(FirstGenerationDppTest, EachBatchFillsItsImageSizeIntoItsTable) {
  auto feature = Feature("f", {2, 8, 8, 16});
  DetectionPostProcessAttr attr;
  // The image size is not fixed here, so the DPP is given the image information as its last input.
  attr.image_size_fixed = false;
  auto info = Feature("im_info", {2, 1, 1, 2});
  // Starting from int16 makes the pass's change of this tensor to int32 visible below.
  info->attributes->element_type = ELEMENT_TYPE_INT16;
  auto dpp = Dpp({feature}, attr, info);
  PassFixture f(kMarchQ7, {Conv("conv", feature), dpp});
  RunToFixedPoint(f);
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"conv", "split_f", "dpp_batch_0_copy_iminfo_batch_0", "dpp_batch_0",
                                            "dpp_batch_1_copy_iminfo_batch_1", "dpp_batch_1", "concat_boxes"}));
  EXPECT_EQ(info->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT32));
  // Instructions 2 and 4 fill the tables. Each stands directly before the DPP of its batch, at k +
  // 1, which must read the filled table as its last input. Both read the whole information tensor:
  // it is not split by batch as the feature is.
  for (size_t k : {2, 4}) {
    const Inst& fill = *f.pm->insts_[k];
    EXPECT_EQ(fill.inputs[0], info);
    EXPECT_EQ(f.pm->insts_[k + 1]->inputs.back(), fill.outputs[0]);
  }
}

// Two features are handled by two DPPs in a row, in the order of the inputs. Each stage passes its
// intermediate result to the next, and only the last one writes the real output.
TEST(FirstGenerationDppTest, FeatureInputsBecomeChainedStages) {
  auto a = Feature("a", {1, 8, 8, 16});
  auto b = Feature("b", {1, 4, 4, 16});
  PassFixture f(kMarchQ7, {Conv("ca", a), Conv("cb", b), Dpp({a, b})});
  RunToFixedPoint(f);
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"ca", "cb", "dpp_0", "dpp_1"}));
  const auto& first = dynamic_cast<const DetectionPostProcessInst&>(*f.pm->insts_[2]);
  const auto& second = dynamic_cast<const DetectionPostProcessInst&>(*f.pm->insts_[3]);
  EXPECT_EQ(first.outputs[0]->name, "dpp_0_intermediate");
  // flag_a is set on the first stage alone and flag_c on the last alone.
  EXPECT_EQ(first.flag_a, 1);
  EXPECT_EQ(first.flag_c, 0);
  EXPECT_EQ(second.flag_a, 0);
  EXPECT_EQ(second.flag_c, 1);
  // The three inputs are the stage's feature, the previous result at index 1 and one more,
  // although two tables went into the original DPP.
  ASSERT_EQ(second.inputs.size(), 3u);
  EXPECT_EQ(second.inputs[1], first.outputs[0]);
  EXPECT_EQ(second.outputs[0]->name, "boxes");
  // The per-branch lists are cut to the stage's own branch, so one entry is left out of two.
  EXPECT_EQ(second.attributes.num_anchors, std::vector<int32_t>{2});
}

TEST(FirstGenerationDppTest, BlocksBecomeTiles) {
  // `want` lists the names in execution order, where a tile's name ends in its first row and first
  // column. `sizes` has one region per tile; n and c of a region stay 0.
  struct Case {
    const char* name;
    T4<uint32_t> feature;
    int32_t block_h, block_w;
    Names want;
    std::vector<T4<uint32_t>> sizes;
  };
  // 20 rows in blocks of 8 start at 0, 8 and 16, and the last tile keeps the remaining 4. A width
  // of 10 fits in one block. Unset blocks act as 64, so 100 splits into 64 and 36 both ways, with
  // columns advancing before rows.
  const Case kCases[] = {
      {"20 x 10 in blocks of 8 x 64",
       {1, 20, 10, 16},
       8,
       64,
       {"conv", "dpp_tile_0_0", "dpp_tile_8_0", "dpp_tile_16_0"},
       {{0, 8, 10, 0}, {0, 8, 10, 0}, {0, 4, 10, 0}}},
      {"100 x 100 with unset blocks",
       {1, 100, 100, 16},
       -1,
       -1,
       {"conv", "dpp_tile_0_0", "dpp_tile_0_64", "dpp_tile_64_0", "dpp_tile_64_64"},
       {{0, 64, 64, 0}, {0, 64, 36, 0}, {0, 36, 64, 0}, {0, 36, 36, 0}}},
  };
  for (const Case& c : kCases) {
    auto feature = Feature("f", c.feature);
    DetectionPostProcessAttr attr;
    attr.__h_block_size_list__ = {c.block_h};
    attr.__w_block_size_list__ = {c.block_w};
    auto dpp = Dpp({feature}, attr);
    // The output is remembered before the pass runs, because the last tile, not necessarily this
    // DPP, has to write it afterwards.
    const std::shared_ptr<Tensor> out = dpp->outputs[0];
    PassFixture f(kMarchQ7, {Conv("conv", feature), dpp});
    RunToFixedPoint(f);
    ASSERT_EQ(InstNames(f.pm->insts_), c.want) << c.name;
    for (size_t k = 0; k < c.sizes.size(); ++k) {
      // The convolution is instruction 0, so tile k is at k + 1 and the tile before it at k. For k
      // = 0 that would be the convolution, hence the check further down.
      const auto& tile = dynamic_cast<const DetectionPostProcessInst&>(*f.pm->insts_[k + 1]);
      EXPECT_EQ(tile.input_regions.at(0).size, c.sizes[k]) << c.name << " tile " << k;
      EXPECT_EQ(tile.flag_a, k == 0 ? 1 : 0) << c.name << " tile " << k;
      if (k > 0) {
        EXPECT_EQ(tile.inputs[1], f.pm->insts_[k]->outputs[0]) << c.name << " tile " << k;
      }
    }
    EXPECT_EQ(f.pm->insts_.back()->outputs[0], out) << c.name;
    EXPECT_EQ(dynamic_cast<const DetectionPostProcessInst&>(*f.pm->insts_.back()).flag_c, 1) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing
