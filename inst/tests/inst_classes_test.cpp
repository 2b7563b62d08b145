// The instruction classes: every kind of inst/inst_kinds.def made through its maker, the
// construction values, and the checks and messages of the constructors and makers.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "inst/all_insts.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {

// The class column of the two kinds that have none.
struct NoInstClass;

namespace {

using testing::MakeFeature;
using testing::MakeTensorOfKind;
using testsupport::RegexEscape;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// The message goes through RegexEscape because the death assertions take a regular expression,
// where the dots and parentheses of a plain message would have special meaning. They search for
// the pattern anywhere in the error output, so a message may be given in part. An empty message
// leaves just the prefix to match.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

// Each call makes a separate tensor, so two calls with the same name still give two distinct
// pointers, which the pointer comparisons below rely on. The default shape has 8 channels, and the
// weights, biases, split sizes and shuffle indices used with it are sized to match.
std::shared_ptr<Tensor> F(const std::string& name, const T4<uint32_t>& dims = {1, 4, 4, 8}) {
  return MakeFeature(name, dims);
}

// One instruction of class T through its maker, from fresh tensors.
template <typename T>
std::shared_ptr<Inst> Build() {
  // The general form serves the classes whose constructor is content with one input list and one
  // output list of one tensor each. A class that needs other arguments or another tensor count has
  // a specialization below.
  return MakeInst<T>("inst", Tensors{F("in")}, Tensors{F("out")});
}
// NoInstClass is declared but never defined, so the general form could not construct it. The null
// result is the mark by which the loop over the kinds skips an entry.
template <>
std::shared_ptr<Inst> Build<NoInstClass>() {
  return nullptr;
}
template <>
std::shared_ptr<Inst> Build<BorderInterpolateInst>() {
  // Six inputs and one output are the exact counts the constructor accepts; five or seven inputs
  // end the process, as a later test shows.
  return MakeInst<BorderInterpolateInst>("inst", Tensors{F("in"), F("left"), F("bias"), F("right"), F("b8"), F("b16")},
                                         Tensors{F("out")});
}
template <>
std::shared_ptr<Inst> Build<ConvertGradientInst>() {
  // The first input is a 32-bit feature and the list has four inputs; the constructor checks both,
  // so the plain F("in") of the other builders would not do here.
  return MakeInst<ConvertGradientInst>(
      "inst", Tensors{MakeFeature("in", {1, 4, 4, 8}, ELEMENT_TYPE_INT32), F("w"), F("b"), F("buffer")},
      Tensors{F("out")});
}
template <>
std::shared_ptr<Inst> Build<ConvInst>() {
  return MakeConvInst("inst", F("in"), MakeTensorOfKind("w", kTensorWeight, {8, 1, 1, 8}),
                      MakeTensorOfKind("b", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32), nullptr, F("out"), {1, 1},
                      {0, 0}, {1, 1}, 1);
}
template <>
std::shared_ptr<Inst> Build<DeconvInst>() {
  // The pairs are written with their types because MakeInst is a template: a bare braced list has
  // no type from which a template parameter could be deduced. The non-template makers, such as
  // MakeConvInst above, can take bare braces.
  return MakeInst<DeconvInst>("inst", F("in"), MakeTensorOfKind("w", kTensorWeight, {8, 2, 2, 8}),
                              MakeTensorOfKind("b", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32), nullptr, F("out"),
                              HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0}, HwPair<int32_t>{1, 1},
                              HwPair<uint32_t>{2, 2}, 8u, 1u, true);
}
template <>
std::shared_ptr<Inst> Build<CorrelationInst>() {
  return MakeInst<CorrelationInst>("inst", F("a"), F("b"), F("out"), CorrelationParams{1, 4, 1, 2, 4, 0x101});
}
template <>
std::shared_ptr<Inst> Build<PoolingInst>() {
  return MakeInst<PoolingInst>("inst", F("in"), F("out"), HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0},
                               HwPair<uint32_t>{2, 2}, 1);
}
template <>
std::shared_ptr<Inst> Build<MeanInst>() {
  return MakeInst<MeanInst>("inst", 2, F("in"), F("out"));
}
template <>
std::shared_ptr<Inst> Build<ChannelSumInst>() {
  return MakeChannelSumInst("inst", F("in"), F("out"));
}
template <>
std::shared_ptr<Inst> Build<ChannelMaxInst>() {
  return MakeChannelMaxInst("inst", F("in"), F("out"));
}
template <>
std::shared_ptr<Inst> Build<ElementwiseInst>() {
  return MakeElementwiseInst("inst", ElementwiseInst::ADD, {F("a"), F("b")}, F("out"));
}
template <>
std::shared_ptr<Inst> Build<LinearPolynomial>() {
  return MakeInst<LinearPolynomial>("inst", Tensors{F("in")}, Tensors{F("out")}, 8u, true);
}
template <>
std::shared_ptr<Inst> Build<LutInst>() {
  return MakeLutInst("inst", F("in"), F("out"), LutParams{});
}
template <>
std::shared_ptr<Inst> Build<StepwiseFitInst>() {
  auto fit = MakeStepwiseFitInst("inst", {F("in")}, {F("out")});
  // StepwiseFitTables reads these zeros back to show that a rejected list leaves the earlier
  // values in place, so changing the fill value here means changing that test as well.
  fit->SetStepwiseValues(std::vector<int8_t>(StepwiseFitInst::kValueCount, 0));
  return fit;
}
template <>
std::shared_ptr<Inst> Build<GemmInst>() {
  // op(A) is 8x4 and B 4x8: the product is 8x8.
  return MakeInst<GemmInst>("inst", Tensors{F("a"), F("b")}, Tensors{F("out", {1, 1, 8, 8})}, 1, 0, true, false);
}
template <>
std::shared_ptr<Inst> Build<LoadInst>() {
  return MakeLoadInst("inst", F("t"));
}
template <>
std::shared_ptr<Inst> Build<StoreInst>() {
  return MakeInst<StoreInst>("inst", F("t"));
}
template <>
std::shared_ptr<Inst> Build<MoveTensorInst>() {
  return MakeMoveTensorInst("inst", F("in"), F("out"));
}
template <>
std::shared_ptr<Inst> Build<FetchRoiInst>() {
  auto root = F("root");
  // The output must be a view of the input's own root, or the maker ends the process. This view
  // takes 2 of the root's 4 rows, starting at row 1, with the full width and all 8 channels.
  return MakeFetchRoiInst("inst", root, root->CreateChild(Roi({0, 1, 0, 0}, {1, 2, 4, 8})));
}
template <>
std::shared_ptr<Inst> Build<ReorderInst>() {
  return MakeReorderInst("inst", F("in"), F("out"));
}
template <>
std::shared_ptr<Inst> Build<ChangeViewInst>() {
  return MakeInst<ChangeViewInst>("inst", F("in"), F("out"), 3);
}
template <>
std::shared_ptr<Inst> Build<ConcatSplitInst>() {
  // The maker wants one split size per output; with a single output, the size 8 covers the whole
  // channel dimension.
  return MakeConcatSplitInst("inst", 3, {F("in")}, {F("out")}, {8});
}
template <>
std::shared_ptr<Inst> Build<ReshapeInst>() {
  return MakeReshapeInst("inst", F("in"), F("out"));
}
template <>
std::shared_ptr<Inst> Build<TransposeInst>() {
  return MakeInst<TransposeInst>("inst", F("in"), F("out"));
}
template <>
std::shared_ptr<Inst> Build<PadInst>() {
  return MakePadInst("inst", F("in"), F("out"));
}
template <>
std::shared_ptr<Inst> Build<SliceFillInst>() {
  return MakeSliceFillInst("inst", {F("in")}, {F("out")}, {0, 0, 0, 0}, {1, 2, 2, 8}, {1, 1, 1, 1}, {-1, -1, -1, -1},
                           {-1, -1, -1, -1}, {-1, -1, -1, -1});
}
template <>
std::shared_ptr<Inst> Build<RollInst>() {
  return MakeInst<RollInst>("inst", Tensors{F("in")}, Tensors{F("out")}, std::vector<int32_t>{1, -1},
                            std::vector<uint32_t>{1, 2});
}
template <>
std::shared_ptr<Inst> Build<ShuffleInst>() {
  return MakeInst<ShuffleInst>("inst", F("in"), F("out"));
}
template <>
std::shared_ptr<Inst> Build<DilateInst>() {
  return MakeInst<DilateInst>("inst", F("in"), F("out"), HwPair<uint32_t>{2, 3}, uint32_t{ELEMENT_TYPE_UINT8});
}
template <>
std::shared_ptr<Inst> Build<CompositeInst>() {
  return MakeInst<CompositeInst>("inst", Tensors{F("a"), F("b"), F("c"), F("d")}, F("out"));
}
template <>
std::shared_ptr<Inst> Build<QuantiFlattenInst>() {
  return MakeQuantiFlattenInst("inst", F("in"), F("out"));
}
template <>
std::shared_ptr<Inst> Build<RoiResizeInst>() {
  // This is the short form, without a region size or a step. ConstructionValues checks what those
  // members hold when they are not given, and RoiResizeFormsAndRounding covers the longer form.
  // The final 2 is the type that turns rounding on.
  return MakeRoiResizeInst("inst", F("in"), F("out"), {5120, 2560}, 1, {8, 8}, 0, 2);
}
template <>
std::shared_ptr<Inst> Build<RoiAlignInst>() {
  RoiAlignAttr attr;
  attr.output_shape = {7, 7};
  return MakeRoiAlignInst("inst", {F("feature"), F("rois")}, {F("out")}, attr);
}
template <>
std::shared_ptr<Inst> Build<WarpingInst>() {
  return MakeWarpingInst("inst", F("feature"), F("field"), F("out"));
}
template <>
std::shared_ptr<Inst> Build<DetectionPostProcessInst>() {
  // With the default attributes the last two inputs are taken as tables and those before them as
  // features, so this list holds two features and two tables.
  return MakeInst<DetectionPostProcessInst>("inst", Tensors{F("f0"), F("f1"), F("table_a"), F("table_b")},
                                            Tensors{F("out")}, DetectionPostProcessAttr{});
}
template <>
std::shared_ptr<Inst> Build<RCNNPostProcessInst>() {
  return MakeRCNNPostProcessInst("inst", {F("boxes"), F("deltas"), F("scores")}, {F("out0"), F("out1")},
                                 RcnnPostProcessParams{});
}
template <>
std::shared_ptr<Inst> Build<FilterInst>() {
  return MakeFilterInst("inst", F("in"), F("out"), true);
}
template <>
std::shared_ptr<Inst> Build<CheckInst>() {
  return MakeInst<CheckInst>("inst", Build<NopInst>());
}
template <>
std::shared_ptr<Inst> Build<BundleInst>() {
  // The two inner instructions have one input and one output each. The bundle lists their tensors
  // in the order of the inner instructions, which the BundleInst case below checks by index.
  return MakeInst<BundleInst>("inst", std::vector<std::shared_ptr<Inst>>{Build<NopInst>(), Build<ReluX>()}, 1);
}

// The entry holds a function pointer and not an instruction, so nothing is built until a test
// calls make, and each call gives a new instruction with new tensors.
struct KindCase {
  int32_t id;
  const char* name;
  std::shared_ptr<Inst> (*make)();
};

// The include expands to one entry per line of the definition list. The table has to stay below
// the specializations: taking the address of Build<cls> uses the template, and C++ requires a
// specialization to be declared before the first use that would instantiate it.
const KindCase kKinds[] = {
#define QXDK_INST_KIND(id, name, cls) {id, #name, &Build<cls>},
#include "inst/inst_kinds.def"
};

TEST(InstClassesTest, EveryKindWithAClassIsMadeByItsMaker) {
  int classes = 0;
  for (const KindCase& k : kKinds) {
    // A class without a fitting builder fails at compile time, in the table, but a builder that
    // returns null is passed over silently. The count after the loop is what notices that.
    std::shared_ptr<Inst> inst = k.make();
    if (inst == nullptr) continue;
    ++classes;
    EXPECT_EQ(inst->GetType(), k.id) << k.name;
    EXPECT_EQ(inst->GetTypeName(), k.name) << k.name;
    EXPECT_EQ(inst->name, "inst") << k.name;
    // shared_from_this works just for an object that a shared_ptr already owns, so this also
    // checks that the maker hands out a properly owned instruction.
    EXPECT_EQ(inst->shared_from_this(), inst) << k.name;
    EXPECT_GT(inst->id, 0) << k.name;
    // The clone is of the same class: its kind, its tensors and its link to the source.
    std::shared_ptr<Inst> clone = inst->Clone();
    EXPECT_EQ(clone->GetType(), k.id) << k.name;
    // Comparing the vectors compares the pointers in them, so the clone must refer to the very
    // same tensors as its source, not to equal copies.
    EXPECT_EQ(clone->inputs, inst->inputs) << k.name;
    EXPECT_EQ(clone->outputs, inst->outputs) << k.name;
    EXPECT_EQ(clone->original_inst, inst) << k.name;
    // A clone normally takes a new, higher id. The ROI align instruction is the exception: its
    // clone keeps the id of its source, so ids alone do not tell those two apart.
    if (k.id == ROI_ALIGN) {
      EXPECT_EQ(clone->id, inst->id);
    } else {
      EXPECT_GT(clone->id, inst->id) << k.name;
    }
  }
  // The total has to change together with the definition list: a new kind with a class raises it
  // by one, while a kind without a class leaves it as it is.
  EXPECT_EQ(classes, 78);
}

template <typename T>
std::shared_ptr<T> Made(int32_t kind) {
  // The kind is used directly as the index into the table, so the definition list must run from id
  // 0 upwards without gaps or reordering. The cast is unchecked: the caller must name the class
  // that belongs to the kind, or the members read afterwards are not those of the object.
  return std::static_pointer_cast<T>(kKinds[kind].make());
}

// Members with construction values of their own, per class.
TEST(InstClassesTest, ConstructionValues) {
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  // The checks are lambdas because each class has its own members to read. Each one builds its own
  // instruction through Made, so changes it makes to members do not reach another case.
  const Case kCases[] = {
      {"DeconvInst",
       [&] {
         auto d = Made<DeconvInst>(DECONV);
         EXPECT_EQ(d->output_padding, (HwPair<int32_t>{1, 1}));
         EXPECT_EQ(d->filter_number, 8u);
         EXPECT_EQ(d->option_a, 1);
         EXPECT_EQ(d->option_b, 0);
         EXPECT_EQ(d->GetOutput()->attributes->output_kind, 1u);
       }},
      {"CorrelationInst",
       [&] {
         auto c = Made<CorrelationInst>(CORRELATION);
         EXPECT_EQ(c->max_displacement, 4u);
         EXPECT_EQ(c->stride2, 2u);
         EXPECT_TRUE(c->is_multiply);  // the first byte of the sixth word
         EXPECT_EQ(c->mode, 0);
         EXPECT_TRUE(c->aux_slot_map.empty());
         EXPECT_EQ(c->index_value, 0xFFFFFFFFu);
         // The map leads from a slot number to an input index. Slot 2 gives null while it is
         // absent, and input 1 once it is mapped to 1. Slot 3, mapped to 5, points past the two
         // inputs and throws instead of returning null.
         EXPECT_EQ(c->GetBufferInput(2), nullptr);
         c->aux_slot_map[2] = 1;
         EXPECT_EQ(c->GetBufferInput(2), c->GetInput(1));
         c->aux_slot_map[3] = 5;
         EXPECT_THROW(c->GetBufferInput(3), std::out_of_range);
       }},
      {"PoolingInst",
       [&] {
         auto p = Made<PoolingInst>(POOLING);
         EXPECT_EQ(p->pooling_mode_, 1);
         EXPECT_EQ(p->avg_multiplier_, 1u);
         EXPECT_EQ(p->kernel, (HwPair<uint32_t>{2, 2}));
       }},
      {"MeanInst",
       [&] {
         auto m = Made<MeanInst>(MEAN);
         EXPECT_EQ(m->axis_, 2);
         EXPECT_EQ(m->dim_index_, 0xFFFFFFFFu);
       }},
      {"SumInst",
       [&] {
         auto s = Made<SumInst>(SUM);
         EXPECT_EQ(s->reduce_dim_index, 2147483647);
         EXPECT_EQ(s->right_shift, -1);
         s->right_shift = 4;
         // The value is changed from its construction value of -1 before cloning; otherwise a
         // clone that merely ran the constructor again would pass too. If the clone had another
         // class, the cast would give null.
         EXPECT_EQ(std::dynamic_pointer_cast<SumInst>(s->Clone())->right_shift, 4) << "a clone keeps it";
       }},
      {"ChannelSumInst", [&] { EXPECT_EQ(Made<ChannelSumInst>(CHANNELSUM)->param, 0xFFFFFFFFu); }},
      {"ChannelMaxInst",
       [&] {
         auto c = Made<ChannelMaxInst>(CHANNEL_MAX);
         EXPECT_EQ(c->return_choice, ChannelMaxInst::INDEX_AND_VALUE);
         EXPECT_EQ(c->group_number, 1u);
         EXPECT_EQ(c->reserved, 1);
         // The kind is read from the output tensor, not from the instruction: making the
         // instruction changes the attributes of the tensor passed in. FilterInst does the same
         // with another value.
         EXPECT_EQ(c->GetOutput()->attributes->output_kind, 5u);
       }},
      {"ElementwiseInst",
       [&] {
         auto e = Made<ElementwiseInst>(ELEMENTWISE);
         EXPECT_EQ(e->param, 0);
         EXPECT_EQ(e->flag, 1);
       }},
      {"LinearPolynomial",
       [&] {
         auto l = Made<LinearPolynomial>(LINEAR_POLYNOMIAL);
         EXPECT_EQ(l->precision, 8u);
         EXPECT_EQ(l->output_channel_num, 3);
         EXPECT_TRUE(l->is_channel_mode_);
       }},
      {"LutInst", [&] { EXPECT_EQ(Made<LutInst>(LUT)->lut_attr, nullptr); }},
      {"GemmInst",
       [&] {
         auto g = Made<GemmInst>(GEMM);
         EXPECT_TRUE(g->transpose_a_);
         EXPECT_FALSE(g->transpose_b_);
         EXPECT_TRUE(g->gemm_flag_);
       }},
      {"LoadInst",
       [&] {
         auto l = Made<LoadInst>(LOAD);
         // A load has no input and a store has no output, although both are built from a single
         // tensor. Code that reads input 0 or output 0 of an arbitrary instruction has to allow
         // for this.
         EXPECT_EQ(l->GetInputNumber(), 0u);
         EXPECT_EQ(l->GetOutputNumber(), 1u);
         EXPECT_EQ(l->range_begin, 0);
         EXPECT_EQ(l->range_end, 2147483647u);
         EXPECT_EQ(l->direction_flags, (std::array<uint8_t, 4>{0, 0, 0, 0}));
       }},
      {"StoreInst",
       [&] {
         auto s = Made<StoreInst>(STORE);
         EXPECT_EQ(s->GetInputNumber(), 1u);
         EXPECT_EQ(s->GetOutputNumber(), 0u);
         EXPECT_EQ(s->store_index, 0);
         EXPECT_EQ(s->related_inst, nullptr);
       }},
      {"ChangeViewInst",
       [&] {
         auto c = Made<ChangeViewInst>(CHANGE_VIEW);
         EXPECT_EQ(c->view_mode, 1);
         EXPECT_EQ(c->change_kind, 3);
       }},
      {"ConcatSplitInst",
       [&] {
         auto c = Made<ConcatSplitInst>(CONCAT_SPLIT);
         EXPECT_EQ(c->direction, 3);
         EXPECT_EQ(c->fixed_offset, 2147483647);
         EXPECT_EQ(c->view_mode, 0);
         EXPECT_FALSE(c->aligned_parts);
         EXPECT_EQ(c->dim_index, -1);
       }},
      {"ReshapeInst",
       [&] {
         auto r = Made<ReshapeInst>(RESHAPE);
         EXPECT_EQ(r->factor_h_, 2u);
         EXPECT_EQ(r->factor_w_, 2u);
       }},
      {"ShuffleInst",
       [&] {
         auto s = Made<ShuffleInst>(SHUFFLE);
         EXPECT_EQ(s->axis_, 3);
         EXPECT_TRUE(s->shuffle_flag_);
       }},
      {"DilateInst",
       [&] {
         auto d = Made<DilateInst>(DILATE);
         EXPECT_EQ(d->dilation, (HwPair<uint32_t>{2, 3}));
         EXPECT_EQ(d->element_type, uint32_t{ELEMENT_TYPE_UINT8});
       }},
      {"CompositeInst",
       [&] {
         auto c = Made<CompositeInst>(COMPOSITE);
         EXPECT_EQ(c->factor_h, 2);
         EXPECT_EQ(c->factor_w, 2);
       }},
      {"RoiResizeInst",
       [&] {
         auto r = Made<RoiResizeInst>(ROI_RESIZE);
         EXPECT_EQ(r->align_mode_, 1);
         EXPECT_EQ(r->resizing_roi_coord_with_decimal_, (HwPair<int32_t>{5120, 2560}));
         // The short form was given no region size and no step: the size stays at zero, while the
         // step holds the largest int32_t value. Zero is therefore not the unset value for both.
         EXPECT_EQ(r->resizing_roi_size_, (HwPair<int32_t>{0, 0}));
         EXPECT_EQ(r->step_with_decimal_, (HwPair<int32_t>{2147483647, 2147483647}));
         EXPECT_TRUE(r->interpolate_with_rounding_);
         EXPECT_EQ(r->calibrate_step_block_size_, -1);
         EXPECT_EQ(r->step_with_16bit_decimal_, (HwPair<int32_t>{-1, -1}));
         EXPECT_EQ(r->interpolation_weight_bit_num_, (HwPair<int32_t>{8, 8}));
       }},
      {"WarpingInst",
       [&] {
         auto w = Made<WarpingInst>(WARPING);
         EXPECT_EQ(w->stride_h_, 1u);
         EXPECT_EQ(w->warping_flag_, 1);
         EXPECT_EQ(w->warping_cache_, T4<int32_t>(-1, -1, -1, -1));
       }},
      {"FilterInst",
       [&] {
         auto f = Made<FilterInst>(FILTER);
         EXPECT_EQ(f->max_output_num, 100);
         EXPECT_EQ(f->channel_end, 0);
         EXPECT_EQ(f->post_process_mode, 3u);
         EXPECT_EQ(f->option_b, 1u);
         EXPECT_EQ(f->option_d, 1);
         EXPECT_EQ(f->GetOutput()->attributes->output_kind, 8u);
       }},
      {"BundleInst",
       [&] {
         auto b = Made<BundleInst>(BUNDLE);
         EXPECT_EQ(b->bundle_mode_, 1);
         EXPECT_EQ(b->GetInstNumber(), 2u);
         // A wrong count must stop the case here, before the lines below index the second input.
         // ASSERT_EQ returns from the enclosing function, which works in this lambda because it
         // returns void.
         ASSERT_EQ(b->GetInputNumber(), 2u);
         EXPECT_EQ(b->GetInput(0), b->inner_insts[0]->GetInput(0));
         EXPECT_EQ(b->GetInput(1), b->inner_insts[1]->GetInput(0));
         EXPECT_EQ(b->GetOutput(1), b->inner_insts[1]->GetOutput(0));
       }},
  };
  for (const Case& c : kCases) {
    // The expectations sit inside the lambdas and do not name their case, so the trace adds the
    // class name to any failure message.
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(InstClassesTest, RoiResizeFormsAndRounding) {
  for (int32_t type : {0, 1, 2, 3}) {
    // In this longer form {16, 16} is the region size, {256, 256} the step and the 1 before the
    // type the padding mode. The align mode is 0 here, where the short form gave 1. Of the four
    // types, type 2 alone sets rounding.
    RoiResizeInst inst("resize", F("in"), F("out"), {1, 2}, {16, 16}, {256, 256}, {8, 8}, 1, type);
    EXPECT_EQ(inst.interpolate_with_rounding_, type == 2) << type;
    EXPECT_EQ(inst.align_mode_, 0) << type;
    EXPECT_EQ(inst.resizing_roi_size_, (HwPair<int32_t>{16, 16})) << type;
    EXPECT_EQ(inst.step_with_decimal_, (HwPair<int32_t>{256, 256})) << type;
    EXPECT_EQ(inst.pad_mode_, 1) << type;
  }
}

TEST(InstClassesTest, RoiAlignAttrBitsAndInputLimit) {
  EXPECT_EQ(RoiAlignAttr::kLegacyRoi | RoiAlignAttr::kFloatRois | RoiAlignAttr::kAligned, 7);
  EXPECT_EQ(RoiAlignAttr::kCorrectRoi, 8);
  RoiAlignAttr attr;
  attr.roi_flags = RoiAlignAttr::kCorrectRoi | RoiAlignAttr::kLegacyRoi;
  attr.box_scale_params = {1.0f, 2.0f, 3.0f, 4.0f};
  // Six inputs are the most the constructor takes, five features and the regions; the call below
  // with a seventh ends the process. The combined flags read back as 9, which is 8 | 1.
  auto six = MakeRoiAlignInst("align", Tensors{F("a"), F("b"), F("c"), F("d"), F("e"), F("rois")}, {F("out")}, attr);
  EXPECT_EQ(six->attr_.roi_flags, 9);
  EXPECT_EQ(six->attr_.box_scale_params[3], 4.0f);
  EXPECT_DEATH(
      MakeRoiAlignInst("align", Tensors{F("a"), F("b"), F("c"), F("d"), F("e"), F("f"), F("rois")}, {F("out")}, attr),
      InternalError("roi align input size illegal."));
}

TEST(InstClassesTest, InputAndOutputCountChecks) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* message;
  };
  const Case kCases[] = {
      {"split sizes short of the outputs",
       [] {
         MakeConcatSplitInst("split", 1, {F("in")}, {F("a"), F("b"), F("c")}, {4, 4});
       },
       "the sizes of split_size_ and outputs_ do not match"},
      {"RCNN post-process with five inputs",
       [] {
         MakeRCNNPostProcessInst("rcnn", {F("a"), F("b"), F("c"), F("d"), F("e")}, {F("o0"), F("o1")}, {});
       },
       "rcnn post process input size illegal."},
      {"stepwise fit with two inputs",
       [] {
         MakeStepwiseFitInst("fit", {F("a"), F("b")}, {F("out")});
       },
       "Linear fit layer should have only 1 input, but 2"},
      {"stepwise fit without output", [] { MakeStepwiseFitInst("fit", {F("a")}, {}); },
       "Linear fit layer should have only 1 output, but 0"},
      {"elementwise add of three inputs",
       [] {
         MakeElementwiseInst("add", ElementwiseInst::ADD, {F("a"), F("b"), F("c")}, F("out"));
       },
       ""},
      {"nested bundle",
       [] {
         // The inner bundle is legal on its own; it is putting it into the outer one that ends the
         // process. Both are made within the checked statement, so they exist in the child process
         // of the death test.
         auto inner = MakeInst<BundleInst>("inner", std::vector<std::shared_ptr<Inst>>{Build<NopInst>()}, 0);
         MakeInst<BundleInst>("outer", std::vector<std::shared_ptr<Inst>>{inner}, 0);
       },
       "not support nested bundle inst now."},
  };
  for (const Case& c : kCases) EXPECT_DEATH(c.make(), InternalError(c.message) + "\n") << c.name;

  // The counts are compared, three sizes for three outputs, and a size of 0 is accepted and stored
  // unchanged.
  auto split = MakeConcatSplitInst("split", 1, {F("in")}, {F("a"), F("b"), F("c")}, {4, 4, 0});
  EXPECT_EQ(split->split_size_, (std::vector<int32_t>{4, 4, 0}));
  auto rcnn = MakeRCNNPostProcessInst("rcnn", {F("a"), F("b"), F("c"), F("d")}, {F("o0"), F("o1")}, {});
  EXPECT_EQ(rcnn->GetInputNumber(), 4u);
}

TEST(InstClassesTest, RcnnRecordFillsTheMembersInOrder) {
  RcnnPostProcessParams params;
  // The first and third deviations differ, and the other fields have distinct values where they
  // could be confused, so members filled in the wrong order would show up below.
  params.bbox_delta_std = {0.1f, 0.1f, 0.2f, 0.2f};
  params.score_threshold = 0.5f;
  params.image_w = 640;
  params.max_box_num = 100;
  params.image_size_fixed = 1;
  auto inst = MakeRCNNPostProcessInst("rcnn", {F("a")}, {F("o0"), F("o1")}, params);
  EXPECT_EQ(inst->bbox_delta_std_[2], 0.2f);
  EXPECT_EQ(inst->score_threshold_, 0.5f);
  EXPECT_EQ(inst->image_w_, 640u);
  EXPECT_EQ(inst->max_box_num_, 100u);
  EXPECT_EQ(inst->image_size_fixed_, 1);
}

TEST(InstClassesTest, ElementwiseInputCounts) {
  struct Case {
    int32_t mode;
    uint32_t plain;
    uint32_t encoded;
  };
  // Each row gives a mode, its input count, and its count when an input is encoded. Mode 6, for
  // instance, takes 6 inputs plainly and 4 with an encoded one. In modes such as 0 and 9 the two
  // counts are equal.
  const Case kCases[] = {{0, 2, 2},  {4, 3, 3},  {6, 6, 4},  {7, 5, 3},  {8, 4, 4},  {9, 6, 6}, {15, 3, 3},
                         {28, 1, 1}, {31, 4, 3}, {34, 1, 1}, {38, 5, 3}, {40, 2, 2}, {41, 3, 2}};
  for (const Case& c : kCases) {
    EXPECT_EQ(ElementwiseInst::GetExpectedInputNumber(c.mode, false), c.plain) << c.mode;
    EXPECT_EQ(ElementwiseInst::GetExpectedInputNumber(c.mode, true), c.encoded) << c.mode;
  }
  for (int32_t mode : {29, 42, -1}) {
    EXPECT_DEATH(ElementwiseInst::GetExpectedInputNumber(mode, false), "unreachable code: ") << mode;
  }
  auto encoded = F("table");
  // One encoded input is enough to select the encoded count. Mode 6 then expects 4 inputs, and
  // these four are accepted where the plain count would be 6.
  encoded->SetEncoded();
  auto inst = MakeElementwiseInst("e", 6, {F("a"), F("b"), F("c"), encoded}, F("out"));
  EXPECT_EQ(inst->GetInputNumber(), 4u);
}

TEST(InstClassesTest, BlockLayoutDescriptor) {
  // The offset and the size differ in nearly all coordinates, so the parts show what they take
  // over: the second keeps the channel offset 16 and size 17, and the fourth has the 16 and 17 in
  // its first dimension.
  const Roi out({0, 2, 3, 16}, {1, 4, 5, 17});
  const std::array<Roi, 5> d = MakeBlockLayoutDescriptor(out);
  EXPECT_EQ(d[0], out);
  EXPECT_EQ(d[1], Roi({0, 0, 0, 16}, {1, 1, 1, 17}));
  EXPECT_EQ(d[2], Roi({0, 0, 0, 0}, {1, 18, 8, 4}));
  EXPECT_EQ(d[3], Roi({16, 0, 0, 0}, {17, 1, 1, 1}));
  EXPECT_EQ(d[4], out);
  // With 16 channels the third part is 9 high, with 17 channels it was 18. Both agree with nine
  // rows for each started group of 16 channels.
  EXPECT_EQ(MakeBlockLayoutDescriptor(Roi({0, 0, 0, 0}, {1, 1, 1, 16}))[2].size.h, 9u);
}

TEST(InstClassesTest, MeanScalesMustBeUniform) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::vector<float> out;
    const char* message;  // null: accepted
  };
  const Case kCases[] = {
      {"no scales", {}, {}, nullptr},
      {"equal scales", {0.5f, 0.5f}, {0.25f}, nullptr},
      {"input differs", {0.5f, 0.25f}, {}, "mean inst: input feature should have same scales."},
      {"output differs", {0.5f}, {1.0f, 2.0f}, "mean inst: output feature should have same scales."},
  };
  for (const Case& c : kCases) {
    auto in = F("in");
    auto out = F("out");
    // The scales are set before the instruction is made because the constructor is what checks
    // them.
    in->attributes->scales = c.in;
    out->attributes->scales = c.out;
    if (c.message == nullptr) {
      EXPECT_EQ(MakeInst<MeanInst>("mean", 3, in, out)->axis_, 3) << c.name;
    } else {
      EXPECT_DEATH(MakeInst<MeanInst>("mean", 3, in, out), InternalError(c.message)) << c.name;
    }
  }
}

TEST(InstClassesTest, ShuffleIndexAndRanges) {
  auto shuffle = MakeInst<ShuffleInst>("shuffle", F("in"), F("out"), std::vector<int32_t>{4, 5, 6, 0, 1, 2, 7, 3});
  using Ranges = std::vector<std::pair<int32_t, int32_t>>;
  // A range is a run of channels that follow one another upwards, written with its first and last
  // channel, both included. The index 4 5 6 0 1 2 7 3 breaks after 6, 2 and 7, which gives four
  // runs, two of them a single channel long.
  EXPECT_EQ(shuffle->channel_ranges_, (Ranges{{4, 6}, {0, 2}, {7, 7}, {3, 3}}));
  EXPECT_FALSE(shuffle->HasAlignedRanges());  // run {7, 7} starts off a multiple of 4
  shuffle->SetShuffleIndex({4, 5, 6, 0, 1, 2, 3, 7});
  EXPECT_EQ(shuffle->channel_ranges_, (Ranges{{4, 6}, {0, 3}, {7, 7}}));
  shuffle->SetShuffleIndex({4, 5, 6, 0, 1, 2, 7, 3});
  // HasAlignedRanges goes by the stored ranges and not by the index, so the test writes them
  // directly. Here both runs start at a multiple of 4 and hold three channels.
  shuffle->channel_ranges_ = {{4, 6}, {0, 2}};
  EXPECT_TRUE(shuffle->HasAlignedRanges());
  shuffle->channel_ranges_ = {{0, 3}, {4, 6}};
  EXPECT_FALSE(shuffle->HasAlignedRanges());  // a run of four channels
  shuffle->channel_ranges_.clear();
  EXPECT_DEATH(shuffle->HasAlignedRanges(), "internal error: \n");
  // The index needs one entry per channel of the input, so 3 entries for 8 channels are refused.
  // The message starts with the instruction's name, as the "s2" case shows for the check made at
  // construction.
  EXPECT_DEATH(shuffle->SetShuffleIndex({0, 1, 2}), InternalError("shuffle input shuffle_index size illegal"));
  EXPECT_DEATH(MakeInst<ShuffleInst>("s2", F("in", {1, 2, 2, 4}), F("out"), std::vector<int32_t>{0, 1}),
               InternalError("s2 input shuffle_index size illegal"));
}

TEST(InstClassesTest, FetchRoiNeedsOneRoot) {
  auto root = F("root");
  auto view = root->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 4, 8}));
  // Either side may be the view: the check compares the roots and does not ask which of the two
  // tensors is the parent.
  EXPECT_EQ(MakeFetchRoiInst("fetch", view, root)->GetType(), FETCH_ROI);
  EXPECT_EQ(MakeFetchRoiInst("fetch", root, view)->GetType(), FETCH_ROI);
  EXPECT_DEATH(MakeFetchRoiInst("fetch", root, F("other")),
               InternalError("FetchROI input/output must have the same root"));
}

TEST(InstClassesTest, PyramidBorderAndGradientConversionCheckTheirTensorLists) {
  auto border = [](size_t inputs, size_t outputs) {
    Tensors ins, outs;
    for (size_t i = 0; i < inputs; ++i) ins.push_back(F("in"));
    for (size_t i = 0; i < outputs; ++i) outs.push_back(F("out"));
    return MakeInst<BorderInterpolateInst>("border", ins, outs);
  };
  auto made = border(6, 1);
  EXPECT_EQ(made->border_mode, 2);
  EXPECT_EQ(made->padding_pixel, 1);
  EXPECT_TRUE(made->values.empty());
  EXPECT_DEATH(border(5, 1), InternalError("BorderInterpolate IR should have 6 input"));
  EXPECT_DEATH(border(7, 1), InternalError("BorderInterpolate IR should have 6 input"));
  EXPECT_DEATH(border(6, 0), InternalError("BorderInterpolate IR should have 1 output"));
  EXPECT_DEATH(border(6, 2), InternalError("BorderInterpolate IR should have 1 output"));

  auto wide = [] { return MakeFeature("wide", {1, 4, 4, 8}, ELEMENT_TYPE_INT32); };
  auto grad = [](Tensors ins, size_t outputs) {
    Tensors outs;
    for (size_t i = 0; i < outputs; ++i) outs.push_back(F("out"));
    return MakeInst<ConvertGradientInst>("grad", std::move(ins), outs);
  };
  EXPECT_EQ(grad({wide(), F("w"), F("b"), F("buffer")}, 1)->GetType(), CONVERT_GRADIENT);
  // The wrong input count is reported without text, unlike the output count and the element type
  // below, so the pattern spells out the empty message and its newline.
  EXPECT_DEATH(grad({wide(), F("w"), F("b")}, 1), "internal error: \n");
  EXPECT_DEATH(grad({wide(), F("w"), F("b"), F("buffer")}, 2),
               InternalError("ConvertGradientInst output should only have 1 output"));
  EXPECT_DEATH(grad({F("narrow"), F("w"), F("b"), F("buffer")}, 1),
               InternalError("ConvertGradientInst input is 32bit feature"));
}

TEST(InstClassesTest, OutputKinds) {
  auto root = F("root");
  auto child = root->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 4, 8}));
  // Both constructors set the kind of their output, and attributes can be set only through a root
  // tensor. A view is therefore refused as the output of these instructions.
  EXPECT_DEATH(MakeChannelMaxInst("max", F("in"), child), InternalError("attributes must be set from root tensors"));
  EXPECT_DEATH(MakeFilterInst("filter", F("in"), child, false),
               InternalError("attributes must be set from root tensors"));

  // The base gives the outputs the first input's kind; the detection post-process then keeps
  // kinds 2, 4 and 6 and turns any other into 2.
  for (uint32_t first_kind : {0u, 1u, 2u, 4u, 5u, 6u}) {
    auto first = F("f");
    first->SetOutputKind(first_kind);
    // The list is kept in a variable so that the outputs can be examined after the call; the
    // instruction itself is not needed and is dropped at once.
    Tensors outs = {F("o0"), F("o1")};
    MakeInst<DetectionPostProcessInst>("dpp", Tensors{first, F("t0"), F("t1")}, outs, DetectionPostProcessAttr{});
    const uint32_t want = first_kind == 4 || first_kind == 6 ? first_kind : 2;
    EXPECT_EQ(outs[0]->attributes->output_kind, want) << first_kind;
    EXPECT_EQ(outs[1]->attributes->output_kind, want) << first_kind;
  }
}

TEST(InstClassesTest, DetectionPostProcessTrailingInputs) {
  DetectionPostProcessAttr fixed;  // image size fixed: two trailing tables
  auto f0 = F("f0", {1, 6, 6, 8});
  auto bare = Tensor::CreateDefaultFeature("bare");
  Tensors ins = {f0, bare, F("t0"), F("t1")};
  auto dpp = MakeInst<DetectionPostProcessInst>("dpp", ins, Tensors{F("out")}, fixed);
  EXPECT_EQ(dpp->aux_tensor_a, ins[2]);
  EXPECT_EQ(dpp->aux_tensor_b, ins[3]);
  EXPECT_EQ(dpp->GetFeatureInputs(), (Tensors{f0, bare}));
  // A region takes just the height and width of its feature: {1, 6, 6, 8} becomes the size {0, 6,
  // 6, 0}. The feature that has no dimensions yet gets an empty region, so the list still has one
  // entry per feature.
  EXPECT_EQ(dpp->input_regions, (std::vector<Roi>{Roi({0, 0, 0, 0}, {0, 6, 6, 0}), Roi()}));
  EXPECT_EQ(dpp->extra_values, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(dpp->flag_a, 1);
  EXPECT_EQ(dpp->flag_c, 1);

  DetectionPostProcessAttr read_size;
  read_size.image_size_fixed = false;  // three trailing tables
  Tensors more = {F("f0"), F("t0"), F("t1"), F("t2")};
  auto with_info = MakeInst<DetectionPostProcessInst>("dpp", more, Tensors{F("out")}, read_size);
  EXPECT_EQ(with_info->aux_tensor_a, more[1]);
  EXPECT_EQ(with_info->aux_tensor_b, more[2]);
  EXPECT_EQ(with_info->GetFeatureInputs().size(), 1u);
  // The flag changes how many inputs count as features, and the answer follows it at once: of the
  // same four inputs, one was a feature before and three are now.
  with_info->flag_d = 1;
  EXPECT_EQ(with_info->GetFeatureInputs().size(), 3u);
  // One input cannot supply the two tables. This surfaces as an exception, not as an internal
  // error that ends the process, so a caller could catch it.
  EXPECT_THROW(MakeInst<DetectionPostProcessInst>("dpp", Tensors{F("only")}, Tensors{F("out")}, fixed),
               std::out_of_range);
}

TEST(InstClassesTest, JoiningConcatenation) {
  auto in0 = F("a", {1, 2, 4, 8});
  // The mark is set before joining so that the checks below can show that the new output does not
  // inherit it: the output has attributes of its own and the input keeps its mark.
  in0->SetAsModelOutput();
  auto concat = MakeInst<ConcatSplitInst>("concat", 1, Tensors{in0, F("b", {1, 3, 4, 8}), F("c", {1, 5, 4, 8})});
  ASSERT_EQ(concat->GetOutputNumber(), 1u);
  const Tensor* out = concat->GetOutput();
  EXPECT_EQ(out->name, "output_of_concat_inst_" + std::to_string(concat->id));
  // The sizes add up along the joined dimension, 2 + 3 + 5 = 10, and the other dimensions stay as
  // they were.
  EXPECT_EQ(out->GetRealDim(), T4<uint32_t>(1, 10, 4, 8));
  EXPECT_TRUE(out->IsRoot());
  EXPECT_NE(out->attributes, in0->attributes);
  EXPECT_FALSE(out->IsModelOutput());
  EXPECT_TRUE(in0->IsModelOutput());
  // Joining leaves a single entry of 0, one for the one output. It is not the size of the result,
  // which has to be read from the output tensor.
  EXPECT_EQ(concat->split_size_, (std::vector<int32_t>{0}));

  EXPECT_DEATH(MakeInst<ConcatSplitInst>("concat", 4, Tensors{F("a")}), InternalError("invalid index for direction 4"));
  EXPECT_DEATH(MakeInst<ConcatSplitInst>("concat", 1, Tensors{Tensor::CreateDefaultFeature("bare")}),
               InternalError("should SetRealDimVectorAndMapper first"));
  EXPECT_THROW(MakeInst<ConcatSplitInst>("concat", 1, Tensors{}), std::out_of_range);
}

TEST(InstClassesTest, StepwiseFitTables) {
  auto fit = std::static_pointer_cast<StepwiseFitInst>(Build<StepwiseFitInst>());
  std::vector<int32_t> table(255);
  // The entries run from -200 to 308 in steps of 2, so they increase strictly, as SetBoundaryTable
  // requires.
  for (int32_t i = 0; i < 255; ++i) table[i] = i * 2 - 200;
  fit->SetBoundaryTable(table);
  EXPECT_EQ(fit->boundary_table_, table);
  // An empty table is accepted and clears the stored one; the length check applies to tables that
  // have entries.
  fit->SetBoundaryTable({});
  EXPECT_TRUE(fit->boundary_table_.empty());
  // A list of the wrong length is reported by the return value alone and the old values stay, so a
  // caller has to look at the result. The boundary table has 255 entries, the values 256.
  EXPECT_FALSE(fit->SetStepwiseValues(std::vector<int8_t>(255, 1)));
  EXPECT_EQ(fit->stepwise_values_, std::vector<int8_t>(256, 0));
  EXPECT_TRUE(fit->SetStepwiseValues(std::vector<int8_t>(256, 1)));
  EXPECT_EQ(fit->stepwise_values_, std::vector<int8_t>(256, 1));

  struct Case {
    const char* name;
    std::function<void(std::vector<int32_t>&)> edit;
    const char* message;
  };
  const Case kCases[] = {
      {"200 entries", [](std::vector<int32_t>& t) { t.resize(200); },
       "stepwise fit layer boundary table length illegal. should be 255-element, but 200"},
      {"smallest first value", [](std::vector<int32_t>& t) { t[0] = std::numeric_limits<int32_t>::min(); },
       "stepwise fit layer boundary table is not strictly increasing."},
      {"equal neighbours", [](std::vector<int32_t>& t) { t[10] = t[9]; },
       "stepwise fit layer boundary table is not strictly increasing."},
  };
  for (const Case& c : kCases) {
    // Each case edits a fresh copy, so exactly one thing is wrong with the table it passes.
    std::vector<int32_t> bad = table;
    c.edit(bad);
    // A bad table ends the process with exit code 2 and an "ERROR: " line, unlike the internal
    // errors above. EXPECT_DEATH would accept any nonzero exit status, so the code is pinned with
    // EXPECT_EXIT.
    EXPECT_EXIT(fit->SetBoundaryTable(bad), ::testing::ExitedWithCode(2), "ERROR: " + RegexEscape(c.message) + "\n")
        << c.name;
  }
}

}  // namespace
}  // namespace qxdk
