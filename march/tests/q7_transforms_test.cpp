// The first-generation transform registry: which rule takes which Inst, how replacements are
// spliced into the list, the image-info split of a detection post-process and channel slices.
#include "march/q7_transforms.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/view_insts.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::KindInst;
using ::qxdk::march_test::MakeFeature;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;

std::shared_ptr<Tensor> Feature(uint32_t layout, uint32_t element_type = ELEMENT_TYPE_INT8,
                                T4<uint32_t> dims = {1, 8, 8, 16}) {
  return MakeFeature("t", dims, element_type, layout);
}

// Both sides keep the same dims and element type, so the pair of layouts is the one thing a
// reorder rule can choose by.
std::shared_ptr<Inst> Reorder(uint32_t from, uint32_t to) {
  return MakeReorderInst("reorder", Feature(from), Feature(to));
}

std::shared_ptr<Inst> Reshape(int32_t mode) {
  auto reshape = MakeReshapeInst("reshape", Feature(LAYOUT_NHCW_8W4C), Feature(LAYOUT_NHCW_8W4C));
  reshape->reshape_mode_ = mode;
  return reshape;
}

std::shared_ptr<Inst> Elementwise(int32_t mode) {
  // Clearing bit 1 folds mode 10 onto 8 and 11 onto 9, so both modes of a pair get the same number
  // of inputs: 10 & ~2 = 8 gives 4, 11 & ~2 = 9 gives 6. A mode such as 0 gets the plain 2.
  const size_t inputs = (mode & ~2) == 8 ? 4 : (mode & ~2) == 9 ? 6 : 2;
  std::vector<std::shared_ptr<Tensor>> ins;
  for (size_t i = 0; i < inputs; ++i) ins.push_back(Feature(LAYOUT_NHCW_8W4C));
  return MakeElementwiseInst("eltwise", mode, ins, Feature(LAYOUT_NHCW_8W4C));
}

// The pair h, w repeats the input's own height and width and the output is 1 x 1, which is what
// makes the pooling global; the two must change together.
std::shared_ptr<Inst> GlobalPooling(uint32_t h, uint32_t w) {
  return std::make_shared<PoolingInst>("gap", Feature(LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8, {1, h, w, 16}),
                                       Feature(LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8, {1, 1, 1, 16}),
                                       HwPair<uint32_t>{h, w}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 2);
}

std::shared_ptr<Inst> StepwiseFit(uint32_t mode) {
  auto fit = MakeStepwiseFitInst("fit", {Feature(LAYOUT_NHCW_8W4C)}, {Feature(LAYOUT_NHCW_8W4C)});
  fit->fit_mode_ = mode;
  return fit;
}

// An Inst with nothing but a type, one input and one output, for rules that look no further than
// the type and the element types. The slice fill cases need both element types: int32 to int32 is
// lowered, int32 to int8 is kept.
std::shared_ptr<Inst> Kind(int32_t type, uint32_t in_type = ELEMENT_TYPE_INT8, uint32_t out_type = ELEMENT_TYPE_INT8) {
  return std::make_shared<KindInst>(type, std::vector<std::shared_ptr<Tensor>>{Feature(LAYOUT_NHCW_8W4C, in_type)},
                                    std::vector<std::shared_ptr<Tensor>>{Feature(LAYOUT_NHCW_8W4C, out_type)});
}

// What the registry answers: the transform's name, "keep" for a kept Inst (a KEEP row or no row)
// and "fail" for the internal-error rows.
std::string Decision(const Inst& inst, const InstList& insts) {
  // The whole list goes in with the Inst because a rule may depend on the other Insts, as the
  // gradient's does on who else reads its input.
  const Q7TransformRule* rule = FindQ7TransformRule(inst, insts);
  // The null test has to come first, since an Inst without a row has no action to read. Both ways
  // of keeping give the same word, so a case that wants "keep" does not show which of them
  // applied.
  if (rule == nullptr || rule->action == Q7TransformRule::kKeep) return "keep";
  if (rule->action == Q7TransformRule::kFail) return "fail";
  return rule->transform_name;
}

TEST(Q7TransformRulesTest, EachInstGoesToTheLoweringOfItsRule) {
  auto gradient = Kind(CONVERT_GRADIENT);
  // Takes the gradient's input tensor itself, not an equal copy, so that the list holds two
  // readers of one tensor. That alone turns the gradient from lowered to refused.
  auto second_reader = std::make_shared<KindInst>(POOLING, std::vector<std::shared_ptr<Tensor>>{gradient->inputs[0]},
                                                  std::vector<std::shared_ptr<Tensor>>{Feature(LAYOUT_NHCW_8W4C)});
  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    InstList others;
    const char* want;
  };
  // The pooling rows show that the limit goes by side and not by area: 1 x 8 has 8 cells and is
  // lowered, 7 x 7 has 49 and is kept. Among the reorders, the pairs with an S2D form are kept,
  // whereas equal layouts and 8W4C to 8C are refused.
  const Case kCases[] = {
      {"reshape mode 5 unfolds", Reshape(5), {}, "TransformReshapeUnfold"},
      {"reshape of another mode", Reshape(2), {}, "TransformReshape"},
      {"composite", Kind(COMPOSITE), {}, "TransformComposite"},
      {"pad tensor", Kind(PAD_TENSOR), {}, "TransformPadTensor"},
      {"reorder 16W16C to 16W32C", Reorder(LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W32C), {}, "TransformReorderToNHCW16W32C"},
      {"reorder 8W4C to 32C", Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NHWC_32C), {}, "TransformReorderNHCW8W4CToNHWC32C"},
      {"reorder 32C to 8W4C", Reorder(LAYOUT_NHWC_32C, LAYOUT_NHCW_8W4C), {}, "TransformReorderNHWC32CToNHCW8W4C"},
      {"reorder 8C to 8W", Reorder(LAYOUT_NCHW_8C, LAYOUT_NCHW_8W), {}, "TransformReorderNCHW8CToNCHW8W"},
      {"reorder 8W4C to its S2D form", Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D), {}, "keep"},
      {"reorder from 8W4C S2D back", Reorder(LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_8W4C), {}, "keep"},
      {"reorder 16W16C to its S2D form", Reorder(LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D), {}, "keep"},
      {"reorder from 16W16C S2D back", Reorder(LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_16W16C), {}, "keep"},
      {"reorder between equal layouts", Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C), {}, "fail"},
      {"reorder 8W4C to 8C", Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NCHW_8C), {}, "fail"},
      {"shuffle", Kind(SHUFFLE), {}, "TransformShuffle"},
      {"convert endian", Kind(CONVERT_ENDIAN), {}, "TransformConvertEndian"},
      {"gradient read by itself only", gradient, {}, "TransformConvertGradient"},
      {"gradient read by another Inst too", gradient, {second_reader}, "fail"},
      {"split channel max", Kind(SPLIT_CHANNEL_MAX), {}, "TransformSplitChannelMax"},
      {"int8/uint8 conversion", Kind(CONVERT_BETWEEN_INT8_AND_UINT8), {}, "TransformConvertBetweenInt8AndUint8"},
      {"border interpolate", Kind(BORDER_INTERPOLATE), {}, "TransformBorderInterpolate"},
      {"elementwise mode 8", Elementwise(8), {}, "TransformBroadcastMul"},
      {"elementwise mode 10 as mode 8", Elementwise(10), {}, "TransformBroadcastMul"},
      {"elementwise mode 9", Elementwise(9), {}, "TransformMul"},
      {"elementwise mode 11 as mode 9", Elementwise(11), {}, "TransformMul"},
      {"elementwise add is kept", Elementwise(0), {}, "keep"},
      {"stepwise fit through a convolution", StepwiseFit(1), {}, "TransformStepwiseFit"},
      {"direct stepwise fit is kept", StepwiseFit(0), {}, "keep"},
      {"int32 slice fill", Kind(SLICE_FILL, ELEMENT_TYPE_INT32, ELEMENT_TYPE_INT32), {}, "TransformSliceFillInt32"},
      {"int32 to int8 slice fill is kept", Kind(SLICE_FILL, ELEMENT_TYPE_INT32, ELEMENT_TYPE_INT8), {}, "keep"},
      {"roi resize", Kind(ROI_RESIZE), {}, "TransformRoiResize"},
      {"global pooling over 8 x 7", GlobalPooling(8, 7), {}, "TransformGlobalAveragePoolingToFc"},
      {"global pooling over 1 x 8", GlobalPooling(1, 8), {}, "TransformGlobalAveragePoolingToFc"},
      {"global pooling over 7 x 7 is kept", GlobalPooling(7, 7), {}, "keep"},
      {"fold argmax result", Kind(FOLD_ARGMAX_RESULT), {}, "TransformFoldArgmaxResult"},
      {"matrix multiply", Kind(MATRIX_MULTIPLY), {}, "TransformMatrixMultiply"},
      {"a convolution is kept", Kind(CONV), {}, "keep"},
  };
  for (const auto& c : kCases) {
    // The Inst under test joins the list last, after the others, so a rule that searches the list
    // for readers also meets the Inst itself; the gradient alone in its list must still be
    // lowered.
    InstList insts = c.others;
    insts.push_back(c.inst);
    EXPECT_EQ(Decision(*c.inst, insts), c.want) << c.name;
  }
}

TEST(Q7TransformRulesTest, TableIsInTheOrderItIsTried) {
  const auto rules = Q7TransformRules();
  ASSERT_FALSE(rules.empty());
  for (size_t i = 1; i < rules.size(); ++i) EXPECT_LE(rules[i - 1].order, rules[i].order) << rules[i].condition_name;
  for (const auto& rule : rules) {
    // Comparing the two booleans tests both directions: a lowering row needs a transform to call,
    // and a keep or fail row must not carry one.
    EXPECT_EQ(rule.action == Q7TransformRule::kLower, rule.transform != nullptr) << rule.condition_name;
  }
  // The only rule open to every Inst type is the large global pooling one.
  const auto any = std::count_if(rules.begin(), rules.end(), [](const auto& r) { return r.inst_type == kAnyInstType; });
  EXPECT_EQ(any, 1);
}

TEST(Q7TransformInstsTest, KeptInstsComeBackUntouched) {
  const Q7Q7AConfig velna(false);
  EXPECT_TRUE(velna.TransformInsts({}).empty());
  auto conv = Kind(CONV);
  // These marks are read back at the end: a kept Inst must hold on to its own scheduling fields
  // and gain no original_inst link, which replacements do get.
  conv->pe_number = 3;
  conv->segment_id = 7;
  InstList insts{conv, Reorder(LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_8W4C), Elementwise(0), GlobalPooling(7, 7)};
  const InstList result = velna.TransformInsts(insts);
  ASSERT_EQ(result.size(), insts.size());
  for (size_t i = 0; i < insts.size(); ++i) EXPECT_EQ(result[i], insts[i]) << i;
  EXPECT_EQ(conv->pe_number, 3);
  EXPECT_EQ(conv->segment_id, 7);
  EXPECT_EQ(conv->original_inst, nullptr);
}

TEST(Q7TransformInstsDeathTest, RefusedReordersAndGradients) {
  const Q7Q7AConfig velna2(true);
  // EXPECT_EXIT runs its statement in a child process, so the abort leaves this test and velna2 as
  // they were for the checks that follow.
  EXPECT_EXIT(velna2.TransformInsts({Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C)}), KilledBySignal(SIGABRT),
              "internal error");
  auto gradient = Kind(CONVERT_GRADIENT);
  auto reader = std::make_shared<KindInst>(POOLING, std::vector<std::shared_ptr<Tensor>>{gradient->inputs[0]},
                                           std::vector<std::shared_ptr<Tensor>>{Feature(LAYOUT_NHCW_8W4C)});
  EXPECT_EXIT(velna2.TransformInsts({gradient, reader}), KilledBySignal(SIGABRT), "internal error");
  auto pooling = GlobalPooling(8, 8);
  // With the mapper gone the height and width of the input cannot be resolved. The pooling must
  // then end the run with the message, and not slip through as a kept Inst.
  pooling->inputs[0]->attributes->real_dim_mapper.clear();
  EXPECT_EXIT(velna2.TransformInsts({pooling}), KilledBySignal(SIGABRT), "should SetRealDimVectorAndMapper first");
}

// A configuration with test lowerings in the shape of the registry's.
class SplittingConfig : public Q7Q7AConfig {
 public:
  SplittingConfig() : Q7Q7AConfig(false) {}
  InstList SplitInTwo(const std::shared_ptr<Inst>& inst) const {
    // Links its Insts to `inst` itself, as some lowerings do; the splice must end at the root.
    auto first = Kind(MOVE_TENSOR);
    auto second = Kind(MOVE_TENSOR);
    // An Inst that is its own root gets linked from the first replacement; for a clone null is
    // passed, and the second replacement is not linked in either case. ApplyInstTransform thus
    // meets linked and unlinked Insts and has to give them the same root.
    first->SetOriginalInst(inst->original_inst == nullptr ? inst.get() : nullptr);
    return {first, second};
  }
  InstList Remove(const std::shared_ptr<Inst>&) const { return {}; }
};

TEST(ApplyInstTransformTest, ReplacementsInheritSchedulingAndLinkToTheRoot) {
  const SplittingConfig march;
  auto model_inst = Kind(SHUFFLE);
  std::shared_ptr<Inst> clone = model_inst->Clone();
  // A clone points to its source, which makes two candidates for the root: the clone handed to the
  // splice and model_inst behind it.
  ASSERT_EQ(clone->original_inst, model_inst);
  clone->core_id = 1;
  clone->pe_number = 4;
  clone->layer_group_id = 9;
  clone->segment_id = 2;

  // An unrelated Inst already in the list shows that replacements are appended: 1 + 2 = 3, and the
  // loop below starts at 1 to skip it.
  InstList result{Kind(CONV)};
  // The cast turns a member pointer of the derived class into the base's kind that the function
  // takes. Calling through it is defined only on an object that really is a SplittingConfig, as
  // march is; with a plain Q7Q7AConfig it would be undefined behaviour.
  ApplyInstTransform(march, static_cast<Q7Transform>(&SplittingConfig::SplitInTwo), clone, &result);
  ASSERT_EQ(result.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(result[i]->original_inst, model_inst) << "links to the clone's original, not the clone";
    EXPECT_EQ(result[i]->core_id, 1);
    EXPECT_EQ(result[i]->pe_number, 4);
    EXPECT_EQ(result[i]->layer_group_id, 9);
    EXPECT_EQ(result[i]->segment_id, 2);
  }

  auto own = Kind(SHUFFLE);
  InstList own_result;
  ApplyInstTransform(march, static_cast<Q7Transform>(&SplittingConfig::SplitInTwo), own, &own_result);
  ASSERT_EQ(own_result.size(), 2u);
  EXPECT_EQ(own_result[0]->original_inst, own);
  EXPECT_EQ(own_result[1]->original_inst, own);

  ApplyInstTransform(march, static_cast<Q7Transform>(&SplittingConfig::Remove), own, &own_result);
  EXPECT_EQ(own_result.size(), 2u) << "an empty answer removes the Inst";
}

std::shared_ptr<DetectionPostProcessInst> EncodedDpp(size_t table_entries, uint32_t batches) {
  auto feature = Feature(LAYOUT_NHCW_8W4C);
  auto im_info = MakeFeature("im_info", {batches, 1, 1, 2}, ELEMENT_TYPE_UINT16);
  auto table = Tensor::CreateLiteral("dpp_encoded_table", ELEMENT_TYPE_UINT16);
  table->SetChannelDimVectorMapper();
  table->SetRealDimVector({static_cast<uint32_t>(table_entries)});
  table->SetData(std::vector<uint16_t>(table_entries, 0));
  table->SetShift(3);
  DetectionPostProcessAttr attr;
  attr.image_size_fixed = false;
  // Feature, image information, the encoded table: the shape of an encoded, image-sized dpp.
  auto dpp =
      std::make_shared<DetectionPostProcessInst>("dpp", std::vector<std::shared_ptr<Tensor>>{feature, im_info, table},
                                                 std::vector<std::shared_ptr<Tensor>>{Feature(LAYOUT_NHWC_4W8C)}, attr);
  // SplitDppImInfo refuses a detection post-process without this flag; the death test clears it
  // again to show so.
  dpp->flag_d = 1;
  return dpp;
}

TEST(SplitDppImInfoTest, CopiesTheImageSizeOverTheTableTail) {
  const Q7Q7AConfig velna(false);
  auto dpp = EncodedDpp(100, 2);
  // Both tensors are taken before the call, because the call replaces the last input of dpp; read
  // afterwards, inputs.back() would already be the copy.
  auto table = dpp->inputs.back();
  auto im_info = dpp->inputs[1];
  // Gets dpp by reference and does two things: it returns the Inst that fills the copy, and it
  // makes dpp read that copy.
  const std::shared_ptr<CpuCopyFillInst> fill = velna.SplitDppImInfo(*dpp, 1, im_info);
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->name, "dpp_copy_iminfo_batch_1");
  ASSERT_EQ(fill->inputs.size(), 2u);
  EXPECT_EQ(fill->inputs[0], im_info);
  EXPECT_EQ(fill->inputs[1], table);
  const std::shared_ptr<Tensor> copy = fill->outputs.at(0);
  EXPECT_EQ(copy->name, "dpp_encoded_table_not_fixed_image_size_batch_1");
  EXPECT_EQ(copy->GetElementType(), ELEMENT_TYPE_UINT16);
  EXPECT_EQ(copy->GetRealDimVector(), std::vector<uint32_t>{100});
  EXPECT_EQ(copy->GetShifts(), table->GetShifts());
  EXPECT_EQ(copy->GetShifts().at(0), 3);
  // Entries 92 and 93 of a 100-entry table: the image size of batch 1.
  EXPECT_EQ(fill->src_coord, T4<int32_t>(1, 0, 0, 0));
  EXPECT_EQ(fill->dst_coord, T4<int32_t>(0, 0, 0, 92));
  EXPECT_EQ(fill->copy_size, T4<uint32_t>(1, 1, 1, 2));
  EXPECT_EQ(fill->fill_value, -1);
  EXPECT_EQ(fill->original_inst, dpp);
  EXPECT_EQ(dpp->inputs.back(), copy) << "the detection post-process reads the copy";
  EXPECT_EQ(dpp->inputs.size(), 3u);
}

TEST(SplitDppImInfoDeathTest, BatchOutsideTheImageInfo) {
  const Q7Q7AConfig velna(false);
  auto dpp = EncodedDpp(100, 2);
  // Batches count from 0, so 2 is the first one outside an im_info with n = 2. The pattern is a
  // regular expression, hence the escaped parentheses.
  EXPECT_DEATH(velna.SplitDppImInfo(*dpp, 2, dpp->inputs[1]), "batch < root->GetRealDim\\(\\).n");
  auto unencoded = EncodedDpp(100, 2);
  unencoded->flag_d = 0;
  EXPECT_DEATH(velna.SplitDppImInfo(*unencoded, 0, unencoded->inputs[1]), "flag_d");
}

TEST(MakeChannelSliceRoiTest, SliceOfChannelWidth) {
  auto t = Feature(LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8, {1, 5, 6, 64});
  EXPECT_EQ(MakeChannelSliceRoi(*t, 16, 0), Roi({0, 0, 0, 0}, {1, 5, 6, 16}));
  // The start is index times width, 3 * 16 = 48, and the second group is a size and not an end: 48
  // + 16 = 64 reaches exactly the last channel.
  EXPECT_EQ(MakeChannelSliceRoi(*t, 16, 3), Roi({0, 0, 0, 48}, {1, 5, 6, 16}));
  t->attributes->real_dim_mapper.clear();
  EXPECT_EXIT(MakeChannelSliceRoi(*t, 16, 1), KilledBySignal(SIGABRT), "should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk
