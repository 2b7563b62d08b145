// SRAM regions of interest: the region a convolution reads, the SRAM region of an instruction's
// tensor, and the transfers of loads and stores on both generations.
#include "inst/sram_regions.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/roi_inference.h"
#include "inst/tensor.h"
#include "inst/tests/roi_test_doubles.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::FakeMarchConfig;
using testing::MakeFeature;
using testing::MakeTensorOfKind;
using testing::RuleInst;
using testsupport::RegexEscape;

std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

Roi R(int32_t n, int32_t h, int32_t w, int32_t c, uint32_t sn, uint32_t sh, uint32_t sw, uint32_t sc) {
  return Roi(T4<int32_t>(n, h, w, c), T4<uint32_t>(sn, sh, sw, sc));
}

// The first layout for which `accept` holds.
template <typename Pred>
uint32_t FindLayout(Pred accept) {
  for (uint32_t id = 1; id <= 530; ++id) {
    if (accept(id)) return id;
  }
  return 0;
}

constexpr std::array<uint8_t, 4> kNoEndFlags{0, 0, 0, 0};

// Holds a convolution's input and output in SRAM, neither region widened by an alignment.
void HoldInSramUnwidened(Tensor& in, Tensor& out) {
  in.attributes->is_sram_needed = true;
  out.attributes->is_sram_needed = true;
  in.alignment_override = {1, 1, 1, 1};
  out.attributes->min_sram_layout_alignment = {1, 1, 1, 1};
}

TEST(TensorSramRoiTest, TensorsOutsideSramHaveNoRegion) {
  FakeMarchConfig march(kMarchV31, 8, 1);
  auto in = MakeFeature("in", {1, 8, 8, 8});
  auto out = MakeFeature("out", {1, 8, 8, 8});
  in->attributes->is_sram_needed = false;
  RuleInst inst(CONV, {in}, {out});
  EXPECT_EQ(inst.GetTensorSramRoi(in.get(), &march), Roi());
  auto ddr_only = MakeFeature("t", {1, 8, 8, 8});
  ddr_only->attributes->is_sram_needed = false;
  auto load = MakeLoadInst("load", ddr_only);
  EXPECT_EQ(load->GetTensorSramRoi(load->GetOutput(), &march), Roi());
  EXPECT_EQ(inst.math_calls, 0) << "the rule must not be asked";
}

TEST(TensorSramRoiTest, StartsBeforeTheTensorAreCutThenAlignedOutward) {
  // A child one row into its root: the aligned region at root row 0 is child row -1.
  auto root = MakeFeature("root", {1, 16, 8, 8});
  auto child = root->CreateChild(R(0, 1, 0, 0, 1, 8, 8, 8));
  child->attributes->is_sram_needed = true;
  auto out = MakeFeature("out", {1, 16, 8, 8});
  out->attributes->is_sram_needed = true;
  RuleInst inst(CONV, {child}, {out});
  inst.SetOutputWrittenRoi(R(0, 0, 0, 0, 1, 5, 8, 8));
  child->alignment_override = {1, 1, 1, 1};
  EXPECT_EQ(inst.GetTensorSramRoi(child.get(), nullptr), R(0, 0, 0, 0, 1, 4, 8, 8));
  child->alignment_override = {1, 8, 1, 1};
  EXPECT_EQ(inst.GetTensorSramRoi(child.get(), nullptr), R(0, 0, 0, 0, 1, 8, 8, 8));
  // The output's region comes from its own minimum SRAM layout alignment.
  out->attributes->min_sram_layout_alignment = {1, 4, 1, 1};
  EXPECT_EQ(inst.GetTensorSramRoi(out.get(), nullptr), R(0, 0, 0, 0, 1, 8, 8, 8));
}

TEST(SramRoiMemoTest, AScopeWidensAnInstsRegionsOnceForAllItsTensorsAndEndsWithItsLife) {
  auto in = MakeFeature("in", {1, 16, 8, 8});
  auto out = MakeFeature("out", {1, 16, 8, 8});
  HoldInSramUnwidened(*in, *out);
  RuleInst inst(CONV, {in}, {out});
  const Roi top = R(0, 0, 0, 0, 1, 8, 8, 8);
  const Roi bottom = R(0, 8, 0, 0, 1, 8, 8, 8);
  inst.SetOutputWrittenRoi(top);
  const Roi in_top = inst.GetTensorSramRoi(in.get(), nullptr);
  const Roi out_top = inst.GetTensorSramRoi(out.get(), nullptr);
  const int per_question = inst.math_calls / 2;
  ASSERT_GT(per_question, 0);
  inst.SetOutputWrittenRoi(bottom);
  const Roi in_bottom = inst.GetTensorSramRoi(in.get(), nullptr);
  ASSERT_NE(in_bottom, in_top) << "the test needs two regions that differ";
  inst.SetOutputWrittenRoi(top);
  {
    SramRoiMemo outer;
    const int before = inst.math_calls;
    EXPECT_EQ(inst.GetTensorSramRoi(in.get(), nullptr), in_top);
    EXPECT_EQ(inst.GetTensorSramRoi(out.get(), nullptr), out_top);
    EXPECT_EQ(inst.GetTensorSramRoi(in.get(), nullptr), in_top);
    EXPECT_EQ(inst.math_calls - before, per_question) << "one widening answers every tensor of the Inst";
    // Changing the Inst is what a scope's owner promises not to do; doing it shows whose answer comes.
    inst.SetOutputWrittenRoi(bottom);
    EXPECT_EQ(inst.GetTensorSramRoi(in.get(), nullptr), in_top);
    {
      SramRoiMemo inner;
      EXPECT_EQ(inst.GetTensorSramRoi(in.get(), nullptr), in_bottom) << "an inner scope starts with no answers";
    }
    EXPECT_EQ(inst.GetTensorSramRoi(in.get(), nullptr), in_top) << "the outer scope answers again";
  }
  EXPECT_EQ(inst.GetTensorSramRoi(in.get(), nullptr), in_bottom) << "no scope: every question is answered afresh";
}

TEST(SramRoiMemoTest, AScopeInfersAnInstsTouchedRegionsOnceForAllItsTensors) {
  auto in = MakeFeature("in", {1, 16, 8, 8});
  auto out = MakeFeature("out", {1, 16, 8, 8});
  RuleInst inst(CONV, {in}, {out});
  const Roi top = R(0, 0, 0, 0, 1, 8, 8, 8);
  const Roi bottom = R(0, 8, 0, 0, 1, 8, 8, 8);
  inst.SetOutputWrittenRoi(top);
  const Roi in_top = inst.InferTensorRoi(in.get());
  const Roi out_top = inst.InferTensorRoi(out.get());
  const int per_question = inst.math_calls / 2;
  ASSERT_GT(per_question, 0);
  inst.SetOutputWrittenRoi(bottom);
  const Roi in_bottom = inst.InferTensorRoi(in.get());
  ASSERT_NE(in_bottom, in_top) << "the test needs two regions that differ";
  inst.SetOutputWrittenRoi(top);
  {
    SramRoiMemo outer;
    const int before = inst.math_calls;
    EXPECT_EQ(inst.InferTensorRoi(in.get()), in_top);
    EXPECT_EQ(inst.InferTensorRoi(out.get()), out_top);
    EXPECT_EQ(inst.InferTensorRoi(in.get()), in_top);
    EXPECT_EQ(inst.math_calls - before, per_question) << "one inference answers every tensor of the Inst";
    inst.SetOutputWrittenRoi(bottom);
    EXPECT_EQ(inst.InferTensorRoi(in.get()), in_top);
    {
      SramRoiMemo inner;
      EXPECT_EQ(inst.InferTensorRoi(in.get()), in_bottom) << "an inner scope starts with no answers";
    }
    EXPECT_EQ(inst.InferTensorRoi(in.get()), in_top) << "the outer scope answers again";
  }
  EXPECT_EQ(inst.InferTensorRoi(in.get()), in_bottom) << "no scope: every question is answered afresh";
}

// A convolution over a map held in SRAM, its top and bottom halves as output regions, and the
// three kinds of answer a memo keeps for it.
struct MemoAnswers {
  std::shared_ptr<Tensor> in = MakeFeature("in", {1, 16, 8, 8});
  std::shared_ptr<Tensor> out = MakeFeature("out", {1, 16, 8, 8});
  bool held = (HoldInSramUnwidened(*in, *out), true);
  RuleInst inst{CONV, {in}, {out}};
  const Roi top = R(0, 0, 0, 0, 1, 8, 8, 8);
  const Roi bottom = R(0, 8, 0, 0, 1, 8, 8, 8);
  struct Kind {
    const char* name;
    std::function<Roi()> ask;
  };
  std::vector<Kind> kinds = {
      {"widened region", [this] { return inst.GetTensorSramRoi(in.get(), nullptr); }},
      {"touched region", [this] { return inst.InferTensorRoi(in.get()); }},
      {"tensor's SRAM region", [this] { return TensorSramRoiOf(inst, in.get(), nullptr); }},
  };

  // The kind's answers for the bottom half and then the top one, asked with no scope open; the
  // output region is left at the top.
  std::pair<Roi, Roi> Halves(const Kind& kind) {
    inst.SetOutputWrittenRoi(bottom);
    const Roi below = kind.ask();
    inst.SetOutputWrittenRoi(top);
    const Roi above = kind.ask();
    EXPECT_NE(above, below) << kind.name << ": the test needs two regions that differ";
    return {below, above};
  }
};

// A walk over a list of Insts keeps one scope and forgets at each Inst: after Forget no kind of
// answer (the widened regions, the touched ones, one tensor's SRAM region) outlives the Inst it
// was for, as none outlives a scope of its own.
TEST(SramRoiMemoTest, ForgettingDropsEveryKindOfAnswer) {
  MemoAnswers answers;
  RuleInst& inst = answers.inst;
  for (const auto& kind : answers.kinds) {
    const auto [below, above] = answers.Halves(kind);
    SramRoiMemo memo;
    EXPECT_EQ(kind.ask(), above) << kind.name;
    inst.SetOutputWrittenRoi(answers.bottom);
    EXPECT_EQ(kind.ask(), above) << kind.name << ": the scope answers until it forgets";
    memo.Forget();
    EXPECT_EQ(kind.ask(), below) << kind.name << ": forgotten, the question is answered afresh";
  }
}

// A scope that closes hands its room on to the next one its thread opens, and Forget keeps the
// room of what it drops: the next scope starts with none of the answers of the last one, and an
// answer kept again in the room of a forgotten one is the new answer, for every kind of answer.
TEST(SramRoiMemoTest, AScopeOpenedAfterAnotherClosedStartsWithNoneOfItsAnswers) {
  MemoAnswers answers;
  RuleInst& inst = answers.inst;
  for (const auto& kind : answers.kinds) {
    const auto [below, above] = answers.Halves(kind);
    {
      SramRoiMemo first;
      EXPECT_EQ(kind.ask(), above) << kind.name;
    }
    inst.SetOutputWrittenRoi(answers.bottom);
    SramRoiMemo then;
    EXPECT_EQ(kind.ask(), below) << kind.name << ": a new scope knows nothing of the one before";
    inst.SetOutputWrittenRoi(answers.top);
    EXPECT_EQ(kind.ask(), below) << kind.name << ": the new scope answers what it kept";
    then.Forget();
    EXPECT_EQ(kind.ask(), above) << kind.name << ": kept again in the room of a forgotten answer";
    inst.SetOutputWrittenRoi(answers.bottom);
    EXPECT_EQ(kind.ask(), above) << kind.name << ": the answer kept last is the one given";
  }
}

// An Inst that counts the questions for its tensors' SRAM regions.
class CountingInst : public RuleInst {
 public:
  using RuleInst::RuleInst;
  Roi GetTensorSramRoi(const Tensor* tensor, const MarchConfig* march) const override {
    ++sram_calls;
    return RuleInst::GetTensorSramRoi(tensor, march);
  }
  mutable int sram_calls = 0;
};

TEST(SramRoiMemoTest, AScopeAnswersATensorsSramRegionAsTheInstDoesOncePerTensorAndSplit) {
  struct Case {
    const char* name;
    Roi written;
    T4<uint32_t> in_alignment;
    T4<uint32_t> out_alignment;
  };
  const Case cases[] = {
      {"input rows widened to 2", R(0, 3, 0, 0, 1, 5, 8, 8), {1, 2, 1, 1}, {1, 1, 1, 1}},
      {"rows widened to 8 and 4", R(0, 5, 0, 0, 1, 2, 8, 8), {1, 8, 1, 1}, {1, 4, 1, 1}},
      {"columns and channels", R(0, 0, 2, 3, 1, 16, 5, 4), {1, 1, 4, 8}, {1, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = MakeFeature("in", {1, 16, 8, 8});
    auto out = MakeFeature("out", {1, 16, 8, 8});
    in->attributes->is_sram_needed = true;
    out->attributes->is_sram_needed = true;
    in->alignment_override = c.in_alignment;
    out->attributes->min_sram_layout_alignment = c.out_alignment;
    CountingInst inst(CONV, {in}, {out});
    inst.SetOutputWrittenRoi(c.written);
    const Tensor* tensors[] = {in.get(), out.get()};
    // The same tensors in a second Inst that writes the rows below.
    CountingInst below(CONV, {in}, {out});
    below.SetOutputWrittenRoi(
        Roi(c.written.coord + T4<int32_t>(0, static_cast<int32_t>(c.written.size.h), 0, 0),
            T4<uint32_t>(1, 16 - c.written.coord.h - c.written.size.h, c.written.size.w, c.written.size.c)));
    std::vector<Roi> plain;
    std::vector<Roi> plain_below;
    for (const Tensor* t : tensors) plain.push_back(inst.GetTensorSramRoi(t, nullptr));
    for (const Tensor* t : tensors) plain_below.push_back(below.GetTensorSramRoi(t, nullptr));
    ASSERT_NE(plain[0], plain[1]) << "the case needs tensors whose regions differ";
    ASSERT_NE(plain, plain_below) << "the case needs Insts whose regions differ";

    inst.sram_calls = 0;
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(TensorSramRoiOf(inst, tensors[i], nullptr), plain[i]);
    EXPECT_EQ(inst.sram_calls, 2) << "no scope: every question goes to the Inst";
    {
      SramRoiMemo scope;
      inst.sram_calls = 0;
      below.sram_calls = 0;
      for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < 2; ++i) {
          EXPECT_EQ(TensorSramRoiOf(inst, tensors[i], nullptr), plain[i]);
          EXPECT_EQ(TensorSramRoiOf(below, tensors[i], nullptr), plain_below[i]);
        }
      }
      EXPECT_EQ(inst.sram_calls, 2) << "one question per tensor";
      EXPECT_EQ(below.sram_calls, 2) << "another Inst is another question";
      {
        SramRoiMemo inner;
        EXPECT_EQ(TensorSramRoiOf(inst, in.get(), nullptr), plain[0]);
        EXPECT_EQ(inst.sram_calls, 3) << "an inner scope starts with no answers";
      }
    }
  }
}

TEST(InputRoiForTensorTest, ConvolutionFeatureSkipsItsLeftPaddingColumns) {
  const uint32_t layout = FindLayout([](uint32_t id) {
    const T4<uint32_t> b = GetLayoutBlockShape(id);
    return b.n == 1 && b.h == 1 && b.w == 4;
  });
  ASSERT_NE(layout, 0u);
  auto make = [&](int32_t pad) {
    auto in = MakeFeature("in", {1, 8, 16, 8});
    in->attributes->layout = layout;
    in->attributes->min_sram_layout_alignment = GetLayoutBlockShape(layout);
    auto conv = MakeConvInst("conv", in, MakeTensorOfKind("w", kTensorWeight, {8, 3, 3, 8}),
                             MakeTensorOfKind("b", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32), nullptr,
                             MakeFeature("out", {1, 8, 16, 8}), {3, 3}, {pad, pad}, {1, 1}, 1);
    return conv;
  };
  // Output columns 5 to 8 read input columns 4 to 9 with padding 1: aligned, kept.
  auto aligned = make(1);
  aligned->SetOutputWrittenRoi(R(0, 0, 5, 0, 1, 8, 4, 8));
  EXPECT_EQ(aligned->GetInputRoiForTensor(aligned->GetInput(0)), R(0, 0, 4, 0, 1, 8, 6, 8));
  // Output columns 4 to 7 read columns 3 to 8: the start moves right by the padding, to 4.
  auto shifted = make(1);
  shifted->SetOutputWrittenRoi(R(0, 0, 4, 0, 1, 8, 4, 8));
  EXPECT_EQ(shifted->GetInputRoiForTensor(shifted->GetInput(0)), R(0, 0, 4, 0, 1, 8, 5, 8));
  // Against the unclipped math ROI, which starts at row -1 and column 3.
  EXPECT_EQ(shifted->GetInputRoiOffset(shifted->GetInput(0)), T4<int32_t>(0, 1, 1, 0));
  // Padding 2: output column 5 reads from column 3, which moves to 5, still off the block.
  auto still_unaligned = make(2);
  still_unaligned->SetOutputWrittenRoi(R(0, 0, 5, 0, 1, 8, 4, 8));
  EXPECT_DEATH(still_unaligned->GetInputRoiForTensor(still_unaligned->GetInput(0)), "internal error: \n");
}

// A root fed to the transfer whose layout's innermost axis is c, with a load/store alignment of 8
// channels, real extent `real`, aligned channels `aligned_c` and DDR channels `ddr_c`.
std::shared_ptr<Tensor> TransferTensor(const T4<uint32_t>& real, uint32_t aligned_c, uint32_t ddr_c) {
  const uint32_t layout = FindLayout([](uint32_t id) {
    const T4<uint32_t> b = GetLayoutBlockShape(id);
    return GetLayoutDimOrder(id)[0] == 3 && b.n == 1 && b.h == 1 && b.w == 1 && 8 % b.c == 0;
  });
  auto t = MakeFeature("t", real);
  t->attributes->layout = layout;
  t->attributes->min_sram_layout_alignment = GetLayoutBlockShape(layout);
  t->attributes->is_sram_needed = true;
  t->attributes->min_loadstore_alignment = {1, 1, 1, 8};
  t->SetAlignedDim({real.n, real.h, real.w, aligned_c});
  t->attributes->ddr_dim = {real.n, real.h, real.w, ddr_c};
  return t;
}

TEST(TransferSramRoiTest, FirstGenerationMayTakeTheWholeInnermostExtent) {
  FakeMarchConfig q7(kMarchQ7, 4, 1);
  struct Case {
    const char* name;
    bool is_load;
    int32_t input_source;
    uint32_t aligned_c;
    uint32_t ddr_c;
    Roi written;
    uint32_t want_c;
  };
  const Case kCases[] = {
      {"store of 24 channels grows by one unit to 32", false, kInputFromDdr, 32, 32, R(0, 0, 0, 0, 1, 4, 8, 24), 32},
      {"five units short: kept at 24", false, kInputFromDdr, 64, 64, R(0, 0, 0, 0, 1, 4, 8, 24), 24},
      {"the whole extent would pass the DDR end: kept", false, kInputFromDdr, 32, 24, R(0, 0, 0, 0, 1, 4, 8, 24), 24},
      {"a start past channel 0 is never extended", false, kInputFromDdr, 32, 32, R(0, 0, 0, 8, 1, 4, 8, 16), 16},
      {"resizer load takes the whole extent untested", true, kInputFromResizer, 64, 24, R(0, 0, 0, 0, 1, 4, 8, 24), 64},
      {"plain load follows the common test", true, kInputFromDdr, 64, 64, R(0, 0, 0, 0, 1, 4, 8, 24), 24},
  };
  for (const auto& c : kCases) {
    auto t = TransferTensor({1, 4, 8, 24}, c.aligned_c, c.ddr_c);
    t->attributes->input_source = c.input_source;
    const Roi got = ComputeSramRoi(c.is_load, kNoEndFlags, *t, c.written, &q7);
    EXPECT_EQ(got, Roi(c.written.coord, {1, 4, 8, c.want_c})) << c.name;
  }
}

TEST(TransferSramRoiTest, StoreEndFlagAskForTheTensorAndDdrEnds) {
  FakeMarchConfig q7(kMarchQ7A, 4, 1);
  auto t = TransferTensor({1, 4, 8, 24}, 32, 32);
  const std::array<uint8_t, 4> c_end{0, 0, 0, 1};
  // The region ends at the real extent (24) but not at the DDR extent (32): no growth.
  EXPECT_EQ(ComputeSramRoi(false, c_end, *t, R(0, 0, 0, 0, 1, 4, 8, 24), &q7), R(0, 0, 0, 0, 1, 4, 8, 24));
  t->attributes->ddr_dim.c = 24;
  t->SetAlignedDim({1, 4, 8, 24});
  EXPECT_EQ(ComputeSramRoi(false, c_end, *t, R(0, 0, 0, 0, 1, 4, 8, 16), &q7), R(0, 0, 0, 0, 1, 4, 8, 16));
}

TEST(TransferSramRoiTest, SecondGenerationAndLoadStoreOverrides) {
  FakeMarchConfig v31(kMarchV31, 8, 1);
  auto t = TransferTensor({1, 4, 8, 24}, 32, 32);
  // No extension on the second generation, nor without a march.
  EXPECT_EQ(ComputeSramRoi(true, kNoEndFlags, *t, R(0, 1, 0, 3, 1, 2, 8, 9), &v31), R(0, 1, 0, 0, 1, 2, 8, 16));
  EXPECT_EQ(ComputeSramRoi(true, kNoEndFlags, *t, R(0, 0, 0, 0, 1, 4, 8, 24), nullptr), R(0, 0, 0, 0, 1, 4, 8, 24));

  auto store = std::make_shared<StoreInst>("store", t);
  store->SetOutputWrittenRoi(R(0, 0, 0, 0, 1, 4, 8, 24));
  FakeMarchConfig q7(kMarchQ7, 4, 1);
  EXPECT_EQ(store->GetSramRoi(q7), R(0, 0, 0, 0, 1, 4, 8, 32));
  EXPECT_EQ(store->GetTensorSramRoi(t.get(), &q7), R(0, 0, 0, 0, 1, 4, 8, 32));
  auto stranger = MakeFeature("x", {1, 1, 1, 1});
  stranger->attributes->is_sram_needed = true;
  EXPECT_DEATH(store->GetTensorSramRoi(stranger.get(), &q7),
               "tensor in the argument is not one of input or output tensor of the instruction");

  // A child in SRAM: the root region in the child's own coordinates.
  auto root = TransferTensor({1, 8, 8, 24}, 32, 32);
  auto child = root->CreateChild(R(0, 4, 0, 0, 1, 4, 8, 24));
  child->attributes->is_sram_needed = true;
  EXPECT_EQ(Inst::GetClippedSramRoi(true, kNoEndFlags, *child, R(0, 4, 0, 0, 1, 2, 8, 20), &v31),
            R(0, 0, 0, 0, 1, 2, 8, 24));
}

TEST(TransferSramRoiTest, FirstGenerationChecks) {
  FakeMarchConfig q7(kMarchQ7, 4, 1);
  auto t = TransferTensor({1, 4, 8, 24}, 32, 32);
  EXPECT_DEATH(ComputeSramRoi(true, kNoEndFlags, *t, R(0, 0, 0, 4, 1, 4, 8, 8), &q7),
               InternalError("root roi coord should align to load/store alignment"));
  t->attributes->is_sram_needed = false;
  EXPECT_DEATH(ComputeSramRoi(true, kNoEndFlags, *t, R(0, 0, 0, 0, 1, 4, 8, 8), &q7),
               InternalError("invalid child tensor ") + ".*" + RegexEscape(", is_sram_needed flag is not set"));
}

}  // namespace
}  // namespace qxdk
