// The splitting of pads over several direction classes and the merging of consecutive pads.
#include <gtest/gtest.h>

#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using pass::PassList;

// The pass once more under the runner's fixed-point sweep: it must settle.
void RunToFixedPoint(PassFixture& f, std::shared_ptr<pass::Pass> p) {
  PassList passes{std::move(p)};
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
}

using Pads = std::vector<uint32_t>;

// The vectors are indexed N, H, W, C and replace whatever MakePadInst set. An empty vector stands
// for no padding on that side. Mode 0 is constant padding with the given value, mode 1 is edge
// padding.
std::shared_ptr<PadInst> MakePad(const std::string& name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                 Pads before, Pads after, int32_t mode = 0, int32_t value = 0) {
  auto pad = MakePadInst(name, std::move(in), std::move(out));
  pad->pad_before_ = std::move(before);
  pad->pad_after_ = std::move(after);
  pad->pad_mode_ = mode;
  pad->pad_value_ = value;
  return pad;
}

// One pad expected from the split, listed in execution order. Tensors are compared by name here,
// and the test adds pointer checks where identity matters.
struct PartWant {
  std::string name;
  std::string in;  ///< tensor names
  std::string out;
  T4<uint32_t> out_dim;
  Pads before;
  Pads after;
};

// The input is {1, 8, 8, 16} in all cases, so out_dim has to be that plus before and after on each
// axis, as in 8 + 1 + 1 = 10 rows and 16 + 8 + 8 = 32 channels.
struct SplitCase {
  const char* name;
  T4<uint32_t> out_dim;
  Pads before;
  Pads after;
  std::vector<PartWant> want;
};

// The parts come in the order N, H/W, C, and a class without padding gets no part. The dimensions
// grow step by step: with all three classes {1, 8, 8, 16} becomes {3, 8, 8, 16}, then {3, 10, 10,
// 16}, then {3, 10, 10, 32}.
TEST(PassPreProcessPadTensorTest, CutsAPadIntoOnePadPerDirectionClass) {
  const SplitCase kCases[] = {
      {"H/W and C",
       {1, 10, 10, 32},
       {0, 1, 1, 8},
       {0, 1, 1, 8},
       {{"HW_p", "in", "pad_hw_split_output", {1, 10, 10, 16}, {0, 1, 1, 0}, {0, 1, 1, 0}},
        {"C_p", "pad_hw_split_output", "out", {1, 10, 10, 32}, {0, 0, 0, 8}, {0, 0, 0, 8}}}},
      {"N, H/W and C",
       {3, 10, 10, 32},
       {1, 1, 1, 8},
       {1, 1, 1, 8},
       {{"N_p", "in", "pad_n_split_output", {3, 8, 8, 16}, {1, 0, 0, 0}, {1, 0, 0, 0}},
        {"HW_p", "pad_n_split_output", "pad_hw_split_output", {3, 10, 10, 16}, {0, 1, 1, 0}, {0, 1, 1, 0}},
        {"C_p", "pad_hw_split_output", "out", {3, 10, 10, 32}, {0, 0, 0, 8}, {0, 0, 0, 8}}}},
      {"N before, C after",
       {2, 8, 8, 20},
       {1, 0, 0, 0},
       {0, 0, 0, 4},
       {{"N_p", "in", "pad_n_split_output", {2, 8, 8, 16}, {1, 0, 0, 0}, {0, 0, 0, 0}},
        {"C_p", "pad_n_split_output", "out", {2, 8, 8, 20}, {0, 0, 0, 0}, {0, 0, 0, 4}}}},
      {"N and H/W",
       {2, 9, 8, 16},
       {1, 1, 0, 0},
       {0, 0, 0, 0},
       {{"N_p", "in", "pad_n_split_output", {2, 8, 8, 16}, {1, 0, 0, 0}, {0, 0, 0, 0}},
        {"HW_p", "pad_n_split_output", "out", {2, 9, 8, 16}, {0, 1, 0, 0}, {0, 0, 0, 0}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto in = MakeFeature("in", {1, 8, 8, 16});
    // One shift per channel, with a value that the tensors made by the split can be recognised by
    // later.
    in->SetShifts(std::vector<int8_t>(16, 2));
    auto out = MakeFeature("out", c.out_dim);
    out->SetAsModelOutput();
    auto producer = MakeTestInst(ELEMENTWISE, "producer", {MakeFeature("x")}, {in});
    auto pad = MakePad("p", in, out, c.before, c.after, 1, 0);
    auto user = MakeTestInst(ELEMENTWISE, "user", {out}, {MakeFeature("y")});
    PassFixture f(kMarchV31, std::vector<std::shared_ptr<Inst>>{producer, pad, user});

    pass::PassPreProcessPadTensor().Run(*f.pm);

    // Splitting one pad counts as one change, whether it ends in two parts or three.
    EXPECT_EQ(f.pm->num_changes_, 1u);
    ASSERT_EQ(f.pm->insts_.size(), c.want.size() + 2);
    EXPECT_EQ(f.pm->insts_.front(), producer);
    EXPECT_EQ(f.pm->insts_.back(), user);
    for (size_t i = 0; i < c.want.size(); ++i) {
      const PartWant& w = c.want[i];
      // The producer sits at index 0, so part i is at i + 1 and the part before it at i.
      auto* part = dynamic_cast<PadInst*>(f.pm->insts_[i + 1].get());
      ASSERT_NE(part, nullptr) << w.name;
      EXPECT_EQ(part->name, w.name);
      EXPECT_EQ(part->InputAt(0)->name, w.in) << w.name;
      EXPECT_EQ(part->OutputAt(0)->name, w.out) << w.name;
      EXPECT_EQ(part->OutputAt(0)->GetRealDim(), w.out_dim) << w.name;
      EXPECT_EQ(part->pad_before_, w.before) << w.name;
      EXPECT_EQ(part->pad_after_, w.after) << w.name;
      EXPECT_EQ(part->pad_mode_, 1);
      EXPECT_EQ(part->original_inst, pad);
      if (i > 0) {
        // Comparing pointers proves that the parts share one tensor; equal names alone would also
        // pass for two separate tensors.
        EXPECT_EQ(part->InputAt(0), f.pm->insts_[i]->OutputAt(0)) << w.name;
      }
      if (i + 1 == c.want.size()) {
        // The last part writes the original output tensor, which keeps the user and the model
        // output connected without rewiring.
        EXPECT_EQ(part->OutputAt(0), out.get());
      } else {
        // The tensors between the parts are plain features with the input's shifts.
        const Tensor& mid = *part->OutputAt(0);
        EXPECT_TRUE(mid.IsRoot());
        EXPECT_EQ(mid.GetFeatureType(), kFeatureNormal);
        EXPECT_EQ(mid.GetShifts(), std::vector<int8_t>(16, 2));
      }
    }
    EXPECT_EQ(f.pm->insts_[1]->InputAt(0), in.get());
    EXPECT_TRUE(out->IsModelOutput());
    // After the split each part pads one direction class, which the pass leaves alone, so a
    // further sweep finds nothing to cut.
    RunToFixedPoint(f, std::make_shared<pass::PassPreProcessPadTensor>());
  }
}

// H and W count as one class, so padding both is not split. Empty vectors, on one side or on both,
// are accepted and read as zero padding.
TEST(PassPreProcessPadTensorTest, LeavesAPadOfOneClass) {
  struct Case {
    const char* name;
    Pads before;
    Pads after;
  };
  const Case kCases[] = {
      {"H/W only", {0, 1, 2, 0}, {0, 1, 2, 0}},
      {"C only", {0, 0, 0, 4}, {}},
      {"N only", {1, 0, 0, 0}, {2, 0, 0, 0}},
      {"no padding", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pad = MakePad("p", MakeFeature("in"), MakeFeature("out"), c.before, c.after, 0, 5);
    PassFixture f(kMarchQ7, {pad});
    pass::PassPreProcessPadTensor().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u);
    ASSERT_EQ(f.pm->insts_.size(), 1u);
    EXPECT_EQ(f.pm->insts_[0], pad);
    EXPECT_EQ(pad->pad_before_, c.before);
  }
}

// The clone is the Inst in the list, yet its parts must name the pad it was cloned from. Linking
// them to the clone would lose the first origin after two rewrites. Padding on H/W and C gives two
// parts.
TEST(PassPreProcessPadTensorTest, PartsOfACloneLinkToTheFirstInst) {
  auto pad = MakePad("p", MakeFeature("in", {1, 8, 8, 16}), MakeFeature("out", {1, 10, 10, 20}), {0, 1, 1, 4},
                     {0, 1, 1, 0}, 0, -128);
  auto clone = pad->Clone();
  PassFixture f(kMarchV3E, {clone});
  pass::PassPreProcessPadTensor().Run(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 2u);
  for (const auto& part : f.pm->insts_) {
    EXPECT_EQ(part->original_inst, pad) << part->name;
    EXPECT_EQ(static_cast<PadInst&>(*part).pad_value_, -128) << part->name;
    EXPECT_EQ(static_cast<PadInst&>(*part).pad_mode_, 0) << part->name;
  }
}

// Wrong tensor counts end the process with exit code 2 and a message for the user. The pads p2 and
// p3 are padded on H/W alone, so the counts are checked even where no split would follow.
TEST(PassPreProcessPadTensorTest, RefusesMalformedPads) {
  auto wrong_inputs = MakePad("p2", MakeFeature("in"), MakeFeature("out"), {0, 1, 1, 0}, {});
  wrong_inputs->inputs.push_back(MakeFeature("extra"));
  PassFixture a(kMarchV31, {wrong_inputs});
  EXPECT_EXIT(pass::PassPreProcessPadTensor().Run(*a.pm), ::testing::ExitedWithCode(2),
              "ERROR: Layer p2 input number should equal 1, but get 2");

  auto wrong_outputs = MakePad("p3", MakeFeature("in"), MakeFeature("out"), {0, 1, 1, 0}, {});
  wrong_outputs->outputs.push_back(MakeFeature("extra"));
  PassFixture b(kMarchV31, {wrong_outputs});
  EXPECT_EXIT(pass::PassPreProcessPadTensor().Run(*b.pm), ::testing::ExitedWithCode(2),
              "ERROR: Layer p3 output number should equal 1, but get 2");

  // Modes 0 and 1 are the ones the other tests use; mode 2 ends in the unreachable branch.
  PassFixture c(kMarchV31, {MakePad("p4", MakeFeature("in"), MakeFeature("out"), {0, 1, 1, 0}, {}, 2)});
  EXPECT_DEATH(pass::PassPreProcessPadTensor().Run(*c.pm), "unreachable code: ");

  // Five entries, the last two both C: padded on H/W and C, but the split knows four positions.
  auto in5 = Tensor::CreateFeature("in5", ELEMENT_TYPE_INT8);
  // Entries 3 and 4 both map to C, so the 16 channels are held as 4 x 4.
  in5->SetDimVectorMapper({0, 1, 2, 3, 3});
  in5->SetRealDimVector({1, 8, 8, 4, 4});
  auto out5 = Tensor::CreateFeature("out5", ELEMENT_TYPE_INT8);
  out5->SetDimVectorMapper({0, 1, 2, 3, 3});
  out5->SetRealDimVector({1, 10, 8, 6, 4});
  // The after vector is left empty on purpose, which is where the 0 in the expected message comes
  // from.
  PassFixture d(kMarchV31, {MakePad("p5", in5, out5, {0, 2, 0, 2, 0}, {})});
  EXPECT_DEATH(pass::PassPreProcessPadTensor().Run(*d.pm),
               "internal error: pad p5 padded on several directions has padding vectors of 5 and 0 entries");
}

// ---- Merging ----

// Pads p1 -> p2 (-> p3) on H/W, each the only reader of the one before.
struct PadChain {
  // Pad i adds 1 on both sides of H and i on both sides of W, so H and W sums differ and a mix-up
  // of the axes would show. Pad "p1" is pads[0]; it reads tensors[0] and writes tensors[1], so
  // tensors has one entry more than pads.
  explicit PadChain(uint32_t length) {
    tensors.push_back(MakeFeature("t0", {1, 8, 8, 16}));
    for (uint32_t i = 1; i <= length; ++i) {
      tensors.push_back(MakeFeature("t" + std::to_string(i), {1, 8 + 2 * i, 8 + 2 * i, 16}));
      pads.push_back(MakePad("p" + std::to_string(i), tensors[i - 1], tensors[i], {0, 1, i, 0}, {0, 1, i, 0}, 0, 7));
    }
    producer = MakeTestInst(ELEMENTWISE, "producer", {MakeFeature("x")}, {tensors[0]});
    user = MakeTestInst(ELEMENTWISE, "user", {tensors.back()}, {MakeFeature("y")});
  }
  // Returns a new list over the same shared Insts. A test may reorder or extend the list without
  // touching the chain, but edits to an Inst are seen through both.
  std::vector<std::shared_ptr<Inst>> Insts() const {
    std::vector<std::shared_ptr<Inst>> insts{producer};
    insts.insert(insts.end(), pads.begin(), pads.end());
    insts.push_back(user);
    return insts;
  }
  std::vector<std::shared_ptr<Tensor>> tensors;
  std::vector<std::shared_ptr<PadInst>> pads;
  std::shared_ptr<Inst> producer;
  std::shared_ptr<Inst> user;
};

// The first pad survives and takes over the last pad's output, so the user keeps its input tensor.
// A chain of three must collapse in the same run, not one pair per run.
TEST(PassMergeConsecutivePadTensorTest, CollapsesAChainIntoItsFirstPadInOneRun) {
  struct Case {
    const char* name;
    uint32_t length;
    Pads want;
  };
  const Case kCases[] = {{"two pads", 2, {0, 2, 3, 0}}, {"three pads", 3, {0, 3, 6, 0}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PadChain g(c.length);
    PassFixture f(kMarchQ7A, g.Insts());

    pass::PassMergeConsecutivePadTensor().Run(*f.pm);

    // The whole chain counts as one change, even when two pads were absorbed.
    EXPECT_EQ(f.pm->num_changes_, 1u);
    EXPECT_EQ(f.pm->num_postponed_changes_, 0u);
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "p1", "user"}));
    const PadInst& p1 = *g.pads[0];
    // The amounts add up per axis: for three pads H gets 1 + 1 + 1 = 3 and W gets 1 + 2 + 3 = 6.
    EXPECT_EQ(p1.pad_before_, c.want);
    EXPECT_EQ(p1.pad_after_, c.want);
    EXPECT_EQ(p1.InputAt(0), g.tensors[0].get());
    EXPECT_EQ(p1.OutputAt(0), g.tensors.back().get());
    EXPECT_EQ(p1.pad_value_, 7);
    RunToFixedPoint(f, std::make_shared<pass::PassMergeConsecutivePadTensor>());
  }
}

// Each case breaks one condition for merging in an otherwise mergeable chain of two pads.
TEST(PassMergeConsecutivePadTensorTest, LeavesPadsThatCannotMerge) {
  struct Case {
    const char* name;
    // Gets the chain and the Inst list, since some cases alter a pad or tensor and others add an
    // Inst.
    std::function<void(PadChain&, std::vector<std::shared_ptr<Inst>>&)> setup;
  };
  const Case kCases[] = {
      {"the first output has a second reader",
       [](PadChain& g, auto& insts) {
         insts.push_back(MakeTestInst(ELEMENTWISE, "other", {g.tensors[1]}, {MakeFeature("z")}));
       }},
      {"H/W then C",
       [](PadChain& g, auto&) {
         g.pads[1]->pad_before_ = {0, 0, 0, 4};
         g.pads[1]->pad_after_ = {};
       }},
      {"constant then edge", [](PadChain& g, auto&) { g.pads[1]->pad_mode_ = 1; }},
      // Merged, the second pad's border would be filled with the first one's value.
      {"constant values 0 and -128",
       [](PadChain& g, auto&) {
         g.pads[0]->pad_value_ = 0;
         g.pads[1]->pad_value_ = -128;
       }},
      // Merged, the model output between them would have no writer left.
      {"the first output is a model output",
       [](PadChain& g, auto&) { g.tensors[1]->attributes->region = kFeatureModelOutput; }},
      {"not adjacent in the list",
       [](PadChain&, auto& insts) {
         auto between = MakeTestInst(ELEMENTWISE, "between", {MakeFeature("u")}, {MakeFeature("v")});
         // Index 2 lies between p1 at 1 and p2 at 2. The added Inst shares no tensor with the
         // pads, so its place in the list alone prevents the merge.
         insts.insert(insts.begin() + 2, between);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PadChain g(2);
    std::vector<std::shared_ptr<Inst>> insts = g.Insts();
    // The setup has to run before the fixture is built from the list, and the padding is copied
    // after it so that the comparison starts from the case's final state.
    c.setup(g, insts);
    const Pads first_before = g.pads[0]->pad_before_;
    PassFixture f(kMarchV31, insts);

    pass::PassMergeConsecutivePadTensor().Run(*f.pm);

    EXPECT_EQ(f.pm->num_changes_, 0u);
    // These refusals are final and not counted as postponed, unlike that of a pad which writes a
    // window.
    EXPECT_EQ(f.pm->num_postponed_changes_, 0u);
    EXPECT_EQ(f.pm->insts_, insts);
    EXPECT_EQ(g.pads[0]->pad_before_, first_before);
    EXPECT_EQ(g.pads[0]->OutputAt(0), g.tensors[1].get());
  }
}

// Edge padding repeats border elements and does not use the pad value, so the differing values 7
// and 3 are no obstacle as they are for constant pads.
TEST(PassMergeConsecutivePadTensorTest, EdgePadsMergeWhateverTheirValues) {
  PadChain g(2);
  g.pads[0]->pad_mode_ = 1;
  g.pads[1]->pad_mode_ = 1;
  g.pads[1]->pad_value_ = 3;
  PassFixture f(kMarchQ7, g.Insts());
  pass::PassMergeConsecutivePadTensor().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "p1", "user"}));
}

TEST(PassMergeConsecutivePadTensorTest, PostponesWhileTheFirstPadWritesAWindow) {
  PadChain g(2);
  // The window covers 5 of the 10 rows of t1, so p1 writes just part of its output. The merge is
  // put off and counted as postponed, with the list and both ends of p1 left as they were.
  g.pads[0]->written_roi = Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 5, 10, 16));
  const std::vector<std::shared_ptr<Inst>> insts = g.Insts();
  PassFixture f(kMarchV3E, insts);

  pass::PassMergeConsecutivePadTensor().Run(*f.pm);

  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(f.pm->num_postponed_changes_, 1u);
  EXPECT_EQ(f.pm->insts_, insts);
  EXPECT_EQ(g.pads[0]->pad_before_, (Pads{0, 1, 1, 0}));
  EXPECT_EQ(g.pads[0]->OutputAt(0), g.tensors[1].get());
}

}  // namespace
}  // namespace qxdk::testing
