// Tests of the ROI inference wrappers, the ROI of one tensor, BloatRoisToAlignment and the operand
// helpers shared with the passes.
#include "inst/roi_inference.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tests/roi_test_doubles.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTensorOfKind;
using testing::RuleInst;
using testsupport::RegexEscape;

// EXPECT_DEATH matches its text as a regular expression, so the message is escaped first. Without
// that, the dots and angle brackets in the expected texts could act as operators rather than as
// themselves.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

// The first four numbers are the signed start in n, h, w, c order and the last four the sizes.
// R(0, 2, 0, 0, 1, 4, 8, 8) is thus rows 2 to 5, all from column 0 and channel 0.
Roi R(int32_t n, int32_t h, int32_t w, int32_t c, uint32_t sn, uint32_t sh, uint32_t sw, uint32_t sc) {
  return Roi(T4<int32_t>(n, h, w, c), T4<uint32_t>(sn, sh, sw, sc));
}

// Input and output get the same dimensions, so a region valid for one is in range for the other. A
// null rule leaves the double's own rule in place, which answers one output ROI with that same
// region for the input and the output.
std::shared_ptr<RuleInst> OneToOne(int32_t type, const T4<uint32_t>& dims, RuleInst::Rule rule = nullptr) {
  return std::make_shared<RuleInst>(type, std::vector<std::shared_ptr<Tensor>>{MakeFeature("in", dims)},
                                    std::vector<std::shared_ptr<Tensor>>{MakeFeature("out", dims)}, std::move(rule));
}

// The counter math_calls shows that the answer did not come from the rule: it stays 0 after a
// successful call. A store must get exactly one ROI even though it has no output, so both two ROIs
// and a store built with an output end in a failure.
TEST(InferInputRoisBackwardTest, StorePassesItsOneRoiThroughWithoutTheMathRule) {
  RuleInst store(STORE, {MakeFeature("in", {1, 8, 8, 8})}, {});
  const Roi roi = R(0, 1, 2, 3, 1, 2, 3, 4);
  EXPECT_EQ(store.InferInputRoisBackward({roi}), std::vector<Roi>{roi});
  EXPECT_EQ(store.math_calls, 0);
  EXPECT_DEATH(store.InferInputRoisBackward({roi, roi}),
               InternalError("store allow infer with ROI, although no output"));
  RuleInst store_with_output(STORE, {MakeFeature("in", {1, 8, 8, 8})}, {MakeFeature("out", {1, 8, 8, 8})});
  EXPECT_DEATH(store_with_output.InferInputRoisBackward({roi}),
               InternalError("store instruction should have no output"));
}

// The instruction has one input and one output, so two entries would be the matching count. The
// three listed kinds accept two output ROIs for their single output, while ELEMENTWISE stands for
// a kind that refuses them in both wrappers.
TEST(InferInputRoisBackwardTest, OnlyThreeKindsTakeAnyNumberOfOutputRois) {
  const Roi roi = R(0, 0, 0, 0, 1, 4, 4, 8);
  for (int32_t type : {RCNN_POST_PROCESS, GATHER, TOP_K}) {
    auto inst = OneToOne(type, {1, 8, 8, 8});
    // The length of the result is not checked: the rule's three entries come back as they are.
    EXPECT_EQ(inst->InferInputRoisBackward({roi, roi}).size(), 3u) << GetInstTypeName(type);
  }
  auto other = OneToOne(ELEMENTWISE, {1, 8, 8, 8});
  EXPECT_DEATH(other->InferInputRoisBackward({roi, roi}), InternalError("invalid number of output ROIs"));
  EXPECT_DEATH(other->InferAllRoisBackward({roi, roi}, {}), InternalError("invalid number of output ROIs"));
}

TEST(InferInputRoisBackwardTest, OnlyTheCheckingWrappersRefuseAShortResult) {
  // This rule returns the output list alone, one entry where one input plus one output need two.
  // InferInputRoisBackward hands it on as it is, so its callers can't rely on the length, whereas
  // the three wrappers below compare the counts and die.
  auto inst = OneToOne(ELEMENTWISE, {1, 8, 8, 8}, [](const Inst&, const std::vector<Roi>& o) { return o; });
  const Roi roi = R(0, 0, 0, 0, 1, 4, 4, 8);
  EXPECT_EQ(inst->InferInputRoisBackward({roi}).size(), 1u);
  EXPECT_DEATH(inst->InferAllRoisBackward({roi}, {}), InternalError("invalid number of input and output ROIs"));
  EXPECT_DEATH(inst->InferTouchingRoiBackward({roi}, {}), InternalError("invalid number of input and output ROIs"));
  EXPECT_DEATH(inst->AlignTouchingRois({roi}, {}), InternalError("invalid number of input and output ROIs"));
}

// Clipping moves the start up to 0 and cuts the end at the root's size. Rows -1 to 4 become 0 to
// 4, five rows, and rows -2 to 9 become 0 to 7, eight rows. A region wholly outside keeps its
// start of 20 and gets size 0, so emptiness must be read from the size and not from the
// coordinate.
TEST(AlignTouchingRoisTest, ClipsEachNonEmptyRoiToItsRoot) {
  struct Case {
    const char* name;
    Roi touching;
    Roi want;
  };
  const Case kCases[] = {
      {"padding row -1 clipped to 0", R(0, -1, 0, 0, 1, 6, 8, 8), R(0, 0, 0, 0, 1, 5, 8, 8)},
      {"rows -2 to 9 of 8 rows", R(0, -2, 0, 0, 1, 12, 8, 4), R(0, 0, 0, 0, 1, 8, 8, 4)},
      {"empty stays as it is", R(0, 5, 3, 0, 1, 0, 2, 8), R(0, 5, 3, 0, 1, 0, 2, 8)},
      {"wholly outside becomes empty", R(0, 20, 0, 0, 1, 2, 8, 8), R(0, 20, 0, 0, 1, 0, 8, 8)},
  };
  for (const auto& c : kCases) {
    // The rule holds the case by reference, which is sound because the instruction lives no longer
    // than this pass of the loop.
    auto inst = OneToOne(ELEMENTWISE, {1, 8, 8, 8}, [&](const Inst&, const std::vector<Roi>& o) {
      return std::vector<Roi>{c.touching, o[0]};
    });
    const std::vector<Roi> rois = inst->AlignTouchingRois({R(0, 0, 0, 0, 1, 4, 8, 8)}, {});
    EXPECT_EQ(rois[0], c.want) << c.name;
    // The default aligned ROI is the same list.
    EXPECT_EQ(inst->InferAlignedRoiBackward({R(0, 0, 0, 0, 1, 4, 8, 8)}, {}), rois) << c.name;
  }
}

// The child is rows 8 to 15 of a root of 16 rows, and the rule asks for rows 6 to 17 in root
// coordinates. Clipping to the root leaves rows 6 to 15, ten rows. Clipping to the child would
// have lost rows 6 and 7, which exist in the root.
TEST(AlignTouchingRoisTest, ClipsAChildToItsRootNotToItself) {
  auto root = MakeFeature("root", {1, 16, 8, 8});
  auto child = root->CreateChild(R(0, 8, 0, 0, 1, 8, 8, 8));
  RuleInst inst(ELEMENTWISE, {child}, {MakeFeature("out", {1, 8, 8, 8})}, [](const Inst&, const std::vector<Roi>& o) {
    return std::vector<Roi>{R(0, 6, 0, 0, 1, 12, 8, 8), o[0]};
  });
  EXPECT_EQ(inst.AlignTouchingRois({R(0, 0, 0, 0, 1, 8, 8, 8)}, {})[0], R(0, 6, 0, 0, 1, 10, 8, 8));
}

TEST(AlignTouchingRoisTest, DefaultAlignedInferenceRefusesTheBloatFlag) {
  auto inst = OneToOne(ELEMENTWISE, {1, 8, 8, 8});
  RoiInferOptions options;
  // The default aligned inference does no widening, so it dies on the flag instead of returning a
  // list that the caller would take for an aligned one.
  options.bloat_to_alignment = true;
  EXPECT_DEATH(inst->InferAlignedRoiBackward({R(0, 0, 0, 0, 1, 8, 8, 8)}, options),
               InternalError("aligned ROI must be obtained by calling <InferTouchingRoiBackward>"));
  // BloatRoisToAlignment clears the flag for its own calls.
  EXPECT_EQ(BloatRoisToAlignment(*inst, {R(0, 0, 0, 0, 1, 8, 8, 8)}, options).size(), 2u);
}

TEST(InferTensorRoiTest, ChildOffsetAndClipping) {
  auto root = MakeFeature("root", {1, 16, 8, 8});
  auto child = root->CreateChild(R(0, 8, 0, 0, 1, 8, 8, 8));
  auto out = MakeFeature("out", {1, 8, 8, 8});
  // The math ROI starts at row 10 of the root and runs past the child's end.
  RuleInst inst(ELEMENTWISE, {child}, {out}, [](const Inst&, const std::vector<Roi>& o) {
    return std::vector<Roi>{R(0, 10, 0, 0, 1, 8, 8, 8), o[0]};
  });
  // InferTensorRoi answers in root coordinates and does not clip: rows 10 to 17 come back whole.
  // GetClippedInputRoi subtracts the child's offset of 8, giving rows 2 to 9, and then cuts at the
  // child's 8 rows, which leaves rows 2 to 7.
  EXPECT_EQ(inst.InferTensorRoi(child.get()), R(0, 10, 0, 0, 1, 8, 8, 8));
  EXPECT_EQ(inst.GetClippedInputRoi(child.get()), R(0, 2, 0, 0, 1, 6, 8, 8));
  EXPECT_EQ(inst.InferTensorRoi(out.get()), R(0, 0, 0, 0, 1, 8, 8, 8));
  auto stranger = MakeFeature("stranger", {1, 8, 8, 8});
  EXPECT_DEATH(inst.InferTensorRoi(stranger.get()),
               "unreachable code: .*tensor in the argument is not one of input or output tensor of the instruction");
}

// The layout alignment stays set throughout, so each step shows which of the two sources wins. One
// zero element voids the whole override: its 2 and 32 are dropped too, and no element is mixed in
// from it.
TEST(GetTensorRoiTest, OverrideBeforeLayoutAlignment) {
  auto inst = OneToOne(ELEMENTWISE, {1, 8, 8, 8});
  Tensor* in = inst->GetInput(0);
  in->attributes->min_sram_layout_alignment = {1, 1, 8, 16};
  EXPECT_EQ(inst->GetTensorRoi(nullptr, in), T4<uint32_t>(1, 1, 8, 16));
  in->alignment_override = {1, 2, 16, 32};
  EXPECT_EQ(inst->GetTensorRoi(nullptr, in), T4<uint32_t>(1, 2, 16, 32));
  in->alignment_override = {1, 0, 16, 32};  // a zero element means no override
  EXPECT_EQ(inst->GetTensorRoi(nullptr, in), T4<uint32_t>(1, 1, 8, 16));
  auto stranger = MakeFeature("stranger", {1, 8, 8, 8});
  // The newline straight after the prefix pins that this check carries no message of its own.
  EXPECT_DEATH(inst->GetTensorRoi(nullptr, stranger.get()), "internal error: \n");
}

TEST(GetAlignedTensorRoiTest, ForeignTensorStoreAndBundleCases) {
  auto inst = OneToOne(ELEMENTWISE, {1, 8, 8, 8});
  // The region is a part of the tensor, rows 2 to 5, so that it can't be mistaken for the full
  // extent or for the default Roi() that a tensor foreign to the instruction gets.
  inst->written_roi = R(0, 2, 0, 0, 1, 4, 8, 8);
  auto stranger = MakeFeature("stranger", {1, 8, 8, 8});
  EXPECT_EQ(inst->GetAlignedTensorRoi(stranger.get(), nullptr), Roi());
  EXPECT_EQ(inst->GetAlignedTensorRoi(inst->GetInput(0), nullptr), R(0, 2, 0, 0, 1, 4, 8, 8));

  auto in = MakeFeature("in", {1, 8, 8, 8});
  RuleInst store(STORE, {in}, {});
  store.written_roi = R(0, 1, 0, 0, 1, 3, 8, 8);
  EXPECT_EQ(store.GetAlignedTensorRoi(in.get(), nullptr), R(0, 1, 0, 0, 1, 3, 8, 8));
}

// The worked case: input w alignment 16, output 8, output columns 8 to 15.
TEST(BloatRoisToAlignmentTest, WidensOneOutputUnitToTheLeft) {
  // The output's columns 8 to 15 already start on a multiple of 8, but the input's equal region
  // starts at 8, which is no multiple of 16. Widening the output by 8 columns to the left gives
  // columns 0 to 15, where both starts fit.
  auto inst = OneToOne(ELEMENTWISE, {1, 4, 32, 8});
  inst->GetInput(0)->attributes->min_sram_layout_alignment = {1, 1, 16, 1};
  inst->GetOutput(0)->attributes->min_sram_layout_alignment = {1, 1, 8, 1};
  const Roi output = R(0, 0, 8, 0, 1, 4, 8, 8);
  RoiInferOptions options;
  // Without the flag the aligned list comes back unaligned.
  EXPECT_EQ(BloatRoisToAlignment(*inst, {output}, options), (std::vector<Roi>{output, output}));
  options.bloat_to_alignment = true;
  const Roi widened = R(0, 0, 0, 0, 1, 4, 16, 8);
  EXPECT_EQ(BloatRoisToAlignment(*inst, {output}, options), (std::vector<Roi>{widened, widened}));
}

TEST(BloatRoisToAlignmentTest, AnOutputBeforeColumnZeroIsNeverEnlarged) {
  // Input 0 reads the output's columns moved right by 8, so it starts at column 4.
  auto shifted = [](const Inst&, const std::vector<Roi>& o) {
    Roi in = o[0];
    in.coord.w += 8;
    return std::vector<Roi>{in, o[0]};
  };
  RoiInferOptions options;
  options.bloat_to_alignment = true;
  const Roi output = R(0, 0, -4, 0, 1, 4, 8, 8);
  // The output covers columns -4 to 3 and the input 4 to 11, so the input's start misses its
  // alignment of 8. For the first four kinds the failed search is told by an empty list, which a
  // caller has to tell apart from a real result. ELEMENTWISE dies instead.
  for (int32_t type : {CORRELATION, TRANSPOSE, SLICE_FILL, MATRIX_MULTIPLY, ELEMENTWISE}) {
    auto inst = OneToOne(type, {1, 4, 64, 8}, shifted);
    inst->GetInput(0)->attributes->min_sram_layout_alignment = {1, 1, 8, 1};
    inst->GetOutput(0)->attributes->min_sram_layout_alignment = {1, 1, 8, 1};
    if (type == ELEMENTWISE) {
      EXPECT_DEATH(BloatRoisToAlignment(*inst, {output}, options), InternalError("bloating cannot make ROIs align?"));
    } else {
      EXPECT_TRUE(BloatRoisToAlignment(*inst, {output}, options).empty()) << GetInstTypeName(type);
    }
  }
}

// Input a gets a region of zero rows at column 3. It is no multiple of 8, yet being empty it does
// not hold up the search. Input b covers columns -3 to 0, of which clipping leaves column 0 alone.
// Its size of 1 stands although the alignment is 8.
TEST(BloatRoisToAlignmentTest, EmptyAndNegativeRegionsPassTheTest) {
  auto rule = [](const Inst&, const std::vector<Roi>& o) {
    return std::vector<Roi>{R(0, 0, 3, 0, 1, 0, 4, 8), R(0, 0, -3, 0, 1, 4, 4, 8), o[0]};
  };
  RuleInst inst(ELEMENTWISE, {MakeFeature("a", {1, 4, 16, 8}), MakeFeature("b", {1, 4, 16, 8})},
                {MakeFeature("out", {1, 4, 16, 8})}, rule);
  for (uint32_t i = 0; i < 3; ++i) inst.GetInputOutput(i)->attributes->min_sram_layout_alignment = {1, 1, 8, 1};
  RoiInferOptions options;
  options.bloat_to_alignment = true;
  // The touching list is clipped first: the region at -3 becomes one at 0 of size 1.
  const std::vector<Roi> rois = BloatRoisToAlignment(inst, {R(0, 0, 0, 0, 1, 4, 8, 8)}, options);
  EXPECT_EQ(rois[0], R(0, 0, 3, 0, 1, 0, 4, 8));
  EXPECT_EQ(rois[1], R(0, 0, 0, 0, 1, 4, 1, 8));
}

TEST(BloatRoisToAlignmentTest, ZeroAlignmentIsNoConstraint) {
  // A new tensor has no alignment yet; the flag must not make the test divide by it.
  auto inst = OneToOne(ELEMENTWISE, {1, 4, 32, 8});
  RoiInferOptions options;
  options.bloat_to_alignment = true;
  // Columns 5 to 11 fit no alignment above 1, so an unchanged result shows that zero really
  // constrains nothing. With an output alignment of 4 the start moves from 5 to 4 while the end
  // stays, which makes the size 8.
  const Roi output = R(0, 0, 5, 0, 1, 4, 7, 8);
  EXPECT_EQ(BloatRoisToAlignment(*inst, {output}, options), (std::vector<Roi>{output, output}));
  // Only the output aligned: the input (alignment 0) never blocks the search.
  inst->GetOutput(0)->attributes->min_sram_layout_alignment = {1, 1, 4, 1};
  const Roi widened = R(0, 0, 4, 0, 1, 4, 8, 8);
  EXPECT_EQ(BloatRoisToAlignment(*inst, {output}, options), (std::vector<Roi>{widened, widened}));
}

TEST(BloatRoisToAlignmentTest, CountChecks) {
  auto inst = OneToOne(ELEMENTWISE, {1, 4, 32, 8});
  // The message carries the kind, the count given and the count expected, here 0 against 1. The
  // second instruction fails the other way round, with one ROI for two outputs.
  EXPECT_DEATH(BloatRoisToAlignment(*inst, {}, {}), InternalError("invalid number of output ROIs. ELEMENTWISE 0 vs 1"));
  RuleInst two(ELEMENTWISE, {MakeFeature("in", {1, 4, 32, 8})},
               {MakeFeature("a", {1, 4, 32, 8}), MakeFeature("b", {1, 4, 32, 8})});
  EXPECT_DEATH(two.AlignTouchingRois({R(0, 0, 0, 0, 1, 4, 8, 8)}, {}), InternalError("invalid number of output ROIs"));
}

// Tensor a is an operand twice, at places 0 and 2, and one call changes place 0 alone. Replacing
// every use therefore takes one call for each. A tensor that is no input is passed over silently,
// but a null replacement dies.
TEST(OperandHelpersTest, ReplaceInputOnceReplacesOnlyTheFirst) {
  auto a = MakeFeature("a", {1, 1, 1, 8});
  auto b = MakeFeature("b", {1, 1, 1, 8});
  auto c = MakeFeature("c", {1, 1, 1, 8});
  RuleInst inst(ELEMENTWISE, {a, b, a}, {MakeFeature("out", {1, 1, 1, 8})});
  inst.ReplaceInputOnce(a.get(), c);
  EXPECT_EQ(inst.inputs[0], c);
  EXPECT_EQ(inst.inputs[2], a);
  inst.ReplaceInputOnce(MakeFeature("none", {1, 1, 1, 8}).get(), c);  // not an input: no change
  EXPECT_EQ(inst.inputs[1], b);
  EXPECT_DEATH(inst.ReplaceInputOnce(b.get(), nullptr), "new_t");
}

// Two padded inputs are given so that the last one can be told from the first: the search yields
// p2. When no input is of the wanted kind the result is null, which callers must check before use.
TEST(OperandHelpersTest, LastKind3AndKind45Inputs) {
  auto pad1 = MakeTensorOfKind("p1", kTensorPadded, {1, 1, 1, 8});
  auto pad2 = MakeTensorOfKind("p2", kTensorPadded, {1, 1, 1, 8});
  auto lit = MakeTensorOfKind("lit", kTensorLiteral, {1, 1, 1, 8});
  RuleInst inst(ELEMENTWISE, {pad1, pad2, lit}, {MakeFeature("out", {1, 1, 1, 8})});
  EXPECT_EQ(inst.FindLastKind3Input(), pad2.get());
  EXPECT_EQ(inst.FindLastKind45Input(), nullptr);  // not a convolution
  RuleInst none(ELEMENTWISE, {lit}, {MakeFeature("out", {1, 1, 1, 8})});
  EXPECT_EQ(none.FindLastKind3Input(), nullptr);
}

TEST(OperandHelpersTest, SetConvSelectorToAny) {
  auto conv = MakeConvInst("conv", MakeFeature("in", {1, 8, 8, 8}), MakeTensorOfKind("w", kTensorWeight, {8, 3, 3, 8}),
                           MakeTensorOfKind("b", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32), nullptr,
                           MakeFeature("out", {1, 8, 8, 8}), {3, 3}, {1, 1}, {1, 1}, 1);
  // The argument names the selector that the caller believes is set now, and a mismatch dies
  // without changing anything. EXPECT_DEATH runs its statement in a child process, so CONV_A is
  // still set here when the second call names it and succeeds.
  conv->conv_selector = CONV_A;
  EXPECT_DEATH(conv->SetConvSelectorToAny(CONV_ALL),
               InternalError("conv old conv selector (CONV_A) is not allowed when setting to CONV_ANY, old should be "
                             "CONV_ALL but get CONV_A"));
  conv->SetConvSelectorToAny(CONV_A);
  EXPECT_EQ(conv->conv_selector, CONV_ANY);
}

TEST(OperandHelpersTest, PrintChildRoiNotAligned) {
  ::testing::internal::CaptureStderr();
  // The coordinate is printed first and the alignment second, each joined with x. The comparison
  // is exact, so it also pins that no newline ends the text.
  PrintChildRoiNotAligned("t", T4<int32_t>(0, 3, 4, 0), T4<uint32_t>(1, 2, 8, 16));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "t child ROI coord 0x3x4x0 is not aligned to 1x2x8x16");
}

}  // namespace
}  // namespace qxdk
