// The Inst base: ids across threads, clone links, the two accessor forms, written regions,
// mutators, SRAM overlap pairs, kind names and requantisation parameter sharing.
#include "inst/inst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::FakeDdrInst;
using testing::FakeInst;
using testing::MakeFeature;

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// The tensors are new objects on each call and are named by their index, so two calls give equal
// names but different tensors. The tests compare them by pointer.
Tensors Features(int count) {
  Tensors result;
  for (int i = 0; i < count; ++i) result.push_back(MakeFeature("t" + std::to_string(i), {1, 4, 4, 8}));
  return result;
}

std::shared_ptr<FakeInst> Make(int32_t type, Tensors in, Tensors out) {
  return std::make_shared<FakeInst>(type, "inst", std::move(in), std::move(out));
}

// Both ways to get an id, construction and Clone, have to draw on one counter that works under
// concurrent use. The run makes 8 times 200, so 1600 ids.
TEST(InstTest, IdsAreUniqueAndIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  auto source = Make(NOP, {}, {});
  std::vector<std::vector<int32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd steps clone the shared source and even steps build a new inst. Each thread appends to
      // its own ids[t], and the outer vector has its full size before the first thread starts, so
      // no lock is needed around the results.
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(i % 2 ? source->Clone()->id : Make(NOP, {}, {})->id);
    });
  }
  // Joining first matters: the checks below read vectors that the threads were still filling.
  for (auto& t : threads) t.join();
  std::vector<int32_t> all;
  for (const auto& per_thread : ids) {
    // is_sorted also accepts equal neighbours, so it shows order within one thread but not
    // uniqueness. The adjacent_find over the merged, sorted list covers duplicates, including
    // those between threads.
    EXPECT_TRUE(std::is_sorted(per_thread.begin(), per_thread.end()));
    all.insert(all.end(), per_thread.begin(), per_thread.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // The source was built before the threads started, so even the smallest id they drew must be
  // larger than its id.
  EXPECT_GT(all.front(), source->id);
}

TEST(InstTest, ClonesPointAtTheFirstInst) {
  auto first = Make(CONV, Features(1), Features(1));
  first->core_id = 1;
  auto clone = first->Clone();
  auto clone_of_clone = clone->Clone();
  EXPECT_NE(clone->id, first->id);
  EXPECT_EQ(clone->original_inst, first);
  // Links do not form a chain: the clone of a clone refers to the first inst and not to the clone
  // it was made from.
  EXPECT_EQ(clone_of_clone->original_inst, first);
  EXPECT_EQ(clone->core_id, 1);
  EXPECT_EQ(clone->inputs, first->inputs);

  auto other = Make(CONV, {}, {});
  other->SetOriginalInst(first.get());
  EXPECT_EQ(other->original_inst, first);
  // Linking an inst to itself clears the link, which then reads as null.
  other->SetOriginalInst(other.get());
  EXPECT_EQ(other->original_inst, nullptr);
  // clone is itself linked to first, and a target that already has an original aborts. This keeps
  // links one level deep.
  EXPECT_DEATH(other->SetOriginalInst(clone.get()), "internal error: \n");
  // An Inst that no shared pointer owns cannot be linked to.
  FakeInst loose(NOP, "loose", {}, {});
  EXPECT_THROW(other->SetOriginalInst(&loose), std::bad_weak_ptr);
}

TEST(InstTest, ConstructorCopiesOutputKindToRootOutputsOnly) {
  Tensors in = Features(1);
  in[0]->SetOutputKind(5);
  auto root_out = MakeFeature("o", {1, 4, 4, 8});
  auto child_out = MakeFeature("c", {1, 4, 4, 8})->Clone();
  // The inst is dropped at once; what is tested is the effect its constructor leaves on the
  // tensors. Kind 5 reaches root_out even though the input is a clone of in[0], while the cloned
  // output keeps 0.
  Make(ELEMENTWISE, {in[0]->Clone()}, {root_out, child_out});
  EXPECT_EQ(root_out->attributes->output_kind, 5u);
  EXPECT_EQ(child_out->attributes->output_kind, 0u);
  auto no_input_out = MakeFeature("n", {1, 4, 4, 8});
  no_input_out->SetOutputKind(3);
  // Without inputs there is no kind to copy, so the 3 set beforehand has to survive construction.
  Make(NOP, {}, {no_input_out});
  EXPECT_EQ(no_input_out->attributes->output_kind, 3u);
}

// Inputs and outputs share one combined index, inputs first. With five inputs and three outputs, 0
// to 4 are inputs and 5 to 7 outputs, so 6 is outs[1] and 8 is the first index out of range. For a
// bad index, GetInput aborts while InputAt throws.
TEST(InstTest, AccessorsInBothFailureForms) {
  Tensors ins = Features(5);
  Tensors outs = Features(3);
  auto inst = Make(CONCAT_SPLIT, ins, outs);
  EXPECT_EQ(inst->GetInput(4), ins[4].get());
  EXPECT_EQ(inst->InputAt(4), ins[4].get());
  EXPECT_THROW(inst->InputAt(5), std::out_of_range);
  EXPECT_THROW(inst->OutputAt(3), std::out_of_range);
  EXPECT_THROW(inst->GetInputOutput(8), std::out_of_range);
  EXPECT_EQ(inst->GetInputOutput(6), outs[1].get());
  EXPECT_EQ(inst->FindInputIndex(outs[1].get()), 6u);
  EXPECT_TRUE(inst->TensorIsInput(ins[0].get()));
  EXPECT_FALSE(inst->TensorIsInput(outs[0].get()));
  // Leaving out the index aborts here, where there are several tensors to choose from. That holds
  // for OutputAt too, although it throws when it is given a bad index.
  EXPECT_DEATH(inst->GetInput(), "internal error: \n");
  EXPECT_DEATH(inst->GetInput(5), "internal error: \n");
  EXPECT_DEATH(inst->OutputAt(), "internal error: inst inst has 3 outputs");
  auto stranger = MakeFeature("x", {1, 1, 1, 1});
  EXPECT_DEATH(inst->FindInputIndex(stranger.get()),
               "unreachable code: .*: tensor in the argument is not one of input or output tensor of the instruction");
  // With no inputs there is no last input to ask about, so the query aborts instead of answering
  // false.
  auto none = Make(NOP, {}, {});
  EXPECT_DEATH(none->IsLastInputEncoded(), "internal error: \n");
}

TEST(InstTest, KindCheckedInputs) {
  auto feature = MakeFeature("f", {1, 4, 4, 8});
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("w");
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("b");
  auto buffer = Tensor::CreateBuffer("buf", ELEMENT_TYPE_INT8);
  auto conv = Make(CONV, {feature, weight, bias}, Features(1));
  EXPECT_EQ(conv->GetFeatureInput(), feature.get());
  EXPECT_EQ(conv->GetWeightInputStrict(), weight.get());
  EXPECT_EQ(conv->GetBiasInputStrict(), bias.get());
  EXPECT_EQ(conv->GetSuminInput(), nullptr);
  // A fourth input is not enough to count as the sum-in. A weight in that place gives null, just
  // as a missing fourth input does.
  auto with_weight_fourth = Make(CONV, {feature, weight, bias, weight}, Features(1));
  EXPECT_EQ(with_weight_fourth->GetSuminInput(), nullptr);
  // Buffers fill the weight and bias places. The plain getter hands back what sits at index 1
  // whatever its kind, while the strict getter aborts because it is not a weight.
  auto with_sumin = Make(CONV, {feature, buffer, buffer, feature}, Features(1));
  EXPECT_EQ(with_sumin->GetSuminInput(), feature.get());
  EXPECT_EQ(with_sumin->GetWeightInput(), buffer.get());
  EXPECT_DEATH(with_sumin->GetWeightInputStrict(), "internal error: \n");
  // A lone input leaves index 1 empty, and the plain getter then throws instead of aborting.
  EXPECT_THROW(Make(NOP, {feature}, {})->GetWeightInput(), std::out_of_range);
  EXPECT_DEATH(conv->SetWeightInput(feature), "internal error: \n");
}

TEST(InstTest, SetBiasInputTakesOnlyABiasAtIndexTwo) {
  auto feature = MakeFeature("f", {1, 4, 4, 8});
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("w");
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("b");
  auto fresh = Tensor::CreateBias<ELEMENT_TYPE_INT32>("fresh");
  auto conv = Make(CONV, {feature, weight, bias, feature}, Features(1));
  conv->SetBiasInput(fresh);
  // Just index 2 changes; the feature behind it at index 3 keeps its place.
  EXPECT_EQ(conv->inputs, (Tensors{feature, weight, fresh, feature}));
  EXPECT_DEATH(conv->SetBiasInput(weight), "internal error: \n");
  EXPECT_DEATH(conv->SetBiasInput(Tensor::CreateLiteral<ELEMENT_TYPE_INT8>("l")), "internal error: \n");
  auto two = Make(CONV, {feature, weight}, Features(1));
  // With two inputs there is no bias to replace, and the setter aborts instead of appending one.
  EXPECT_DEATH(two->SetBiasInput(fresh), "internal error: \n");
}

TEST(InstTest, MutatorsReplaceEveryOccurrence) {
  Tensors ins = Features(2);
  auto inst = Make(ELEMENTWISE, {ins[0], ins[1], ins[0]}, Features(1));
  auto fresh = MakeFeature("fresh", {1, 4, 4, 8});
  // The old tensor sits at indices 0 and 2, and a single call must replace both.
  inst->ReplaceInput(ins[0].get(), fresh);
  EXPECT_EQ(inst->inputs, (Tensors{fresh, ins[1], fresh}));
  // This pointer outlives the block that owns its tensor, so it has expired when it is used. An
  // expired replacement throws, whereas a null shared pointer fails the check on new_t and aborts.
  std::weak_ptr<Tensor> expired;
  {
    auto gone = MakeFeature("gone", {1, 1, 1, 1});
    expired = gone;
  }
  EXPECT_THROW(inst->ReplaceInput(ins[1].get(), expired), std::bad_weak_ptr);
  EXPECT_DEATH(inst->ReplaceInput(ins[1].get(), std::shared_ptr<Tensor>()), "new_t");
  EXPECT_THROW(inst->SetInput(3, fresh), std::out_of_range);
}

TEST(InstTest, WrittenRegionAndMargins) {
  auto out = MakeFeature("o", {1, 8, 8, 16});
  auto inst = Make(CONV, Features(1), {out});
  const Roi whole({0, 0, 0, 0}, {1, 8, 8, 16});
  // No region has been set yet, so the answer is the full shape of the output.
  EXPECT_EQ(inst->GetOutputWrittenRoi(), whole);
  // A region with zero rows counts as not set, even though its offset of 2 is not zero, and the
  // whole output is reported again.
  inst->written_roi = Roi({0, 2, 0, 0}, {1, 0, 8, 16});
  EXPECT_EQ(inst->GetOutputWrittenRoi(), whole);

  // Written rows 1 to 6 for the reference rows 2 to 5: margins of one row before and after.
  inst->SetOutputWrittenRoi(Roi({0, 1, 0, 0}, {1, 6, 8, 16}), Roi({0, 2, 0, 0}, {1, 4, 8, 16}));
  // The margin before is 2 - 1 = 1. The written rows end at 1 + 6 = 7 and the reference at 2 + 4 =
  // 6, so the margin after is also 1.
  EXPECT_EQ(inst->written_margin_begin, T4<int32_t>(0, 1, 0, 0));
  EXPECT_EQ(inst->written_margin_end, T4<int32_t>(0, 1, 0, 0));
  // Without a reference only the directions without margins may change.
  inst->SetOutputWrittenRoi(Roi({0, 1, 0, 4}, {1, 6, 8, 8}));
  // The channels narrow to 4 to 11, which is allowed because they have no margins. The rows do
  // have margins and pass because they are unchanged.
  EXPECT_EQ(inst->GetOutputWrittenRoi(), Roi({0, 1, 0, 4}, {1, 6, 8, 8}));
  // The first row moves from 1 to 0 in a direction with margins, and without a reference the new
  // margins cannot be worked out.
  EXPECT_DEATH(inst->SetOutputWrittenRoi(Roi({0, 0, 0, 4}, {1, 6, 8, 8})),
               "internal error: must explicitly specify correct ROI, because written ROI changed in this direction");
  // Written rows 3 to 4 lie inside the reference rows 2 to 5. The margin before would be 2 - 3 =
  // -1, and a written region must cover its reference.
  EXPECT_DEATH(inst->SetOutputWrittenRoi(Roi({0, 3, 0, 0}, {1, 2, 8, 16}), Roi({0, 2, 0, 0}, {1, 4, 8, 16})),
               "internal error: \n");
}

TEST(InstTest, SramOverlapAndSharing) {
  Tensors t = Features(4);
  t[0]->sram_range = SramRange(4, 16, 0, 2);  // slices 0 to 7
  t[1]->sram_range = SramRange(4, 16, 4, 1);  // slices 4 to 7
  t[2]->sram_range = SramRange(4, 16, 8, 1);  // slices 8 to 11
  auto inst = Make(ELEMENTWISE, {t[0], t[1], t[3]}, {t[2]});
  // Pairs use the combined index, so 0 to 2 are inputs and 3 is the output. Slices 4 to 7 are
  // common to inputs 0 and 1, the output in 8 to 11 meets neither, and t[3] has no range set and
  // appears in no pair.
  EXPECT_EQ(inst->GetSramOverlapPairs(), (TensorIndexPairs{{0, 1}}));

  t[2]->sram_range = t[1]->sram_range;
  t[2]->sram_position = SramPosition(4, 0);
  t[1]->sram_position = SramPosition(4, 0);
  // Input 0 overlaps the output as well, but its range is different. Input 1 matches in both range
  // and position, so it is the one reported.
  EXPECT_EQ(inst->FindInputSharingOutputSram(), 1);
  EXPECT_EQ(inst->GetSramOverlapPairs(), (TensorIndexPairs{{0, 1}, {0, 3}, {1, 3}}));
  EXPECT_EQ(Make(NOP, {}, {})->FindInputSharingOutputSram(), -1);
}

TEST(InstTest, DefaultsOfTheVirtualOperations) {
  auto conv = Make(CONV, Features(1), Features(1));
  EXPECT_EQ(conv->GetDirectionFlags(), (std::array<int32_t, 4>{0, 1, 0, 0}));
  const testing::FakeMarchConfig q7(kMarchQ7, 16, 1);
  EXPECT_EQ(conv->GetMustInPlaceInputIndex(q7), -1);
  EXPECT_EQ(conv->GetQ7TilingFlags(conv->GetInput(0), {1, 4, 4, 8}, 0, q7), (std::array<int32_t, 4>{0, 0, 0, 0}));
  EXPECT_TRUE(conv->IsLayoutFlexible());
  // The class is the same FakeInst as above, so this default depends on the type id and not on an
  // override.
  EXPECT_FALSE(Make(POOLING, {}, {})->IsLayoutFlexible());
  EXPECT_FALSE(Make(RESCALE, {}, {})->IsLayoutFlexible());
  EXPECT_EQ(conv->GetComputeDim(), T4<uint32_t>(1, 4, 4, 8));
  EXPECT_TRUE(Make(LOAD, {}, {})->IsLoadStore());
  EXPECT_FALSE(conv->IsLoadStore());
  EXPECT_TRUE(conv->ValidateStrict());
  EXPECT_DEATH(conv->InferShape(),
               "internal error: should not come here, consider implementing this in derived class\\?");
  EXPECT_DEATH(conv->InferMathRoiForward({}, RoiInferOptions{}),
               "unreachable code: .*: should not come here, override this function in derived class");
}

TEST(InstTest, DdrOperationsNeedADdrLayer) {
  FakeDdrInst* view = nullptr;
  auto in = Features(2);
  auto owned = std::make_shared<FakeDdrInst>(true, in, Features(1));
  view = owned.get();
  EXPECT_EQ(view->GetSmallTensors(), (std::vector<Tensor*>{in[0].get(), in[1].get()}));
  testing::FakeMarchConfig v31(kMarchV31, 8, 8);
  testing::FakeMarchConfig q7(kMarchQ7, 4, 8);
  EXPECT_FALSE(view->TouchesModelIo(v31));
  // The feature type changes after the inst was built, and the next query sees it. The same inst
  // still answers false for Q7.
  in[1]->SetFeatureType(kFeatureModelInput);
  EXPECT_TRUE(view->TouchesModelIo(v31));
  EXPECT_FALSE(view->TouchesModelIo(q7));
  // The flag given to the constructor is the one difference from the inst above, and it makes the
  // confirmation abort.
  auto not_ddr = std::make_shared<FakeDdrInst>(false, in, Features(1));
  EXPECT_DEATH(not_ddr->ConfirmDdrLayer(), "internal error: Do you want to call ddr layer function\\?");
}

TEST(InstKindsTest, EveryKindHasItsName) {
  struct Kind {
    int32_t id;
    const char* name;
  };
  // The macro turns each entry of the included list into an id and its name as text, so a new kind
  // enters this table by itself. The expected count below still has to be raised by hand.
  const Kind kKinds[] = {
#define QXDK_INST_KIND(id, name, cls) {id, #name},
#include "inst/inst_kinds.def"
  };
  ASSERT_EQ(std::size(kKinds), 80u);
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    // Ids must equal positions in the list: entries stay in id order, without gaps or duplicates.
    EXPECT_EQ(kKinds[i].id, static_cast<int32_t>(i));
    EXPECT_EQ(Make(kKinds[i].id, {}, {})->GetTypeName(), kKinds[i].name);
  }
  EXPECT_EQ(GetInstTypeName(TOP_K), "TOP_K");
  EXPECT_EQ(GetInstTypeName(RESIZE_INPUT), "RESIZE_INPUT");
  EXPECT_EQ(GetInstTypeName(NOP), "NOP");
  EXPECT_EQ(GetInstTypeName(CONVERT_BETWEEN_INT8_AND_UINT8), "CONVERT_BETWEEN_INT8_AND_UINT8");
  // With 80 kinds the last id is 79, so 80 is the first one out of range.
  EXPECT_THROW(GetInstTypeName(80), std::out_of_range);
  EXPECT_THROW(GetInstTypeName(-1), std::out_of_range);
}

TEST(InstKindsTest, ConvolutionNames) {
  const char* kTypes[] = {"UNKNOWN",     "NORMAL",      "FULLY_CONNECTED",   "DEPTHWISE",
                          "GROUP_BY_SW", "GROUP_BY_HW", "DANGLING_DEPTHWISE"};
  for (int32_t v = 0; v < 7; ++v) EXPECT_EQ(GetConvTypeName(v), kTypes[v]);
  EXPECT_THROW(GetConvTypeName(7), std::out_of_range);
  EXPECT_THROW(GetConvTypeName(-1), std::out_of_range);
  const char* kSelectors[] = {"CONV_ALL", "CONV_ANY", "CONV_A", "CONV_B"};
  for (int32_t v = 0; v < 4; ++v) EXPECT_EQ(GetConvSelectorName(v), kSelectors[v]);
  EXPECT_THROW(GetConvSelectorName(4), std::out_of_range);
}

TEST(SQuantiParamTest, SharingUnsharingAndWidening) {
  auto source = Make(ELEMENTWISE, {}, {});
  EXPECT_EQ(source->sq_param, nullptr);
  // Unsharing before any parameters are set must leave the pointer null and not create an empty
  // set.
  source->UnshareSQuantiParam();
  EXPECT_EQ(source->sq_param, nullptr);
  kernel::SQuantiParam p;
  p.output_scale = {7};
  source->SetSQuantiParam(p);
  ASSERT_NE(source->sq_param, nullptr);

  // The clone starts out sharing the parameter object of its source, so a write through either one
  // is seen by both until one of them unshares.
  auto clone = std::static_pointer_cast<FakeInst>(source->Clone());
  p.output_scale = {9};
  clone->SetSQuantiParam(p);  // shared: writes through to the source
  EXPECT_EQ(source->sq_param->output_scale, std::vector<int32_t>{9});
  // From here the clone has its own copy: the 11 set next stays with it and the source keeps 9.
  clone->UnshareSQuantiParam();
  p.output_scale = {11};
  clone->SetSQuantiParam(p);
  EXPECT_EQ(source->sq_param->output_scale, std::vector<int32_t>{9});
  EXPECT_EQ(clone->sq_param->output_scale, std::vector<int32_t>{11});

  kernel::SQuantiParam q;
  q.output_scale = {7};
  q.accu_right_shift = {3, 3, 3};
  q.output_scale_name = "scale";
  EXPECT_TRUE(q.IsPerTensor());
  // A list counts as per tensor when its values are equal, whatever its length. The one scale and
  // the three equal shifts are therefore both brought to four entries, while an empty list stays
  // empty.
  kernel::AdjustPerChannelQuantiSize(q, 4);
  EXPECT_EQ(q.output_scale, (std::vector<int32_t>{7, 7, 7, 7}));
  EXPECT_EQ(q.accu_right_shift, (std::vector<int8_t>{3, 3, 3, 3}));
  EXPECT_TRUE(q.sumin_scale.empty());
  EXPECT_EQ(q.output_scale_name, "scale");
  // Shifts of 3 and 4 differ, so there is no single value to repeat. The widening then aborts,
  // although the scales are still uniform.
  q.accu_right_shift = {3, 4};
  EXPECT_FALSE(q.IsPerTensor());
  EXPECT_DEATH(kernel::AdjustPerChannelQuantiSize(q, 4), "internal error: only support adjust per channel quantize");
}

}  // namespace
}  // namespace qxdk
