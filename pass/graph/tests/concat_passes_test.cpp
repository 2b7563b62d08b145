// Concat canonicalisation, the splitting of concats with many inputs and the concat work modes.
#include <gtest/gtest.h>

#include <map>

#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/graph/concat_inst_maker.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using pass::PassList;

// The pass once more under the runner's fixed-point sweep: it must settle.
void RunToFixedPoint(PassFixture& f, std::shared_ptr<pass::Pass> p) {
  // Nothing is asserted after the run: a pass that does not settle shows through the runner
  // itself.
  PassList passes{std::move(p)};
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
}

// Slice bounds and steps are signed while tensor extents are unsigned, so the extents are
// converted one by one.
T4<int32_t> Signed(const T4<uint32_t>& t) {
  return T4<int32_t>(static_cast<int32_t>(t.n), static_cast<int32_t>(t.h), static_cast<int32_t>(t.w),
                     static_cast<int32_t>(t.c));
}

// A slice fill reading W [w_begin, w_end) of `in` with step `step` into a new output.
std::shared_ptr<SliceFillInst> ReadW(const std::string& name, std::shared_ptr<Tensor> in, int32_t w_begin,
                                     int32_t w_end, int32_t step = 1) {
  const T4<uint32_t> in_dim = in->GetRealDim();
  // Rounds up, since a last partial step still yields a column: [0, 12) with step 5 gives (12 + 4)
  // / 5 = 3 columns (0, 5 and 10), and [0, 1) with step 8 gives (1 + 7) / 8 = 1. The step must be
  // positive and w_end not below w_begin.
  const uint32_t out_w = static_cast<uint32_t>((w_end - w_begin + step - 1) / step);
  const T4<uint32_t> out_dim(in_dim.n, in_dim.h, out_w, in_dim.c);
  T4<int32_t> begin(0, 0, w_begin, 0);
  // Starts from the input's full extents, so N, H and C are read whole and W alone is narrowed.
  T4<int32_t> end = Signed(in_dim);
  end.w = w_end;
  const T4<int32_t> ones(1, 1, 1, 1);
  // The input is moved away here, so its dims have to be read before this call.
  return MakeSliceFillInst(name, {std::move(in)}, {MakeFeature(name + "_out", out_dim)}, begin, end,
                           T4<int32_t>(1, 1, step, 1), T4<int32_t>(0, 0, 0, 0), Signed(out_dim), ones);
}

// Three inputs A, B, C of extent 4 along W joined into an output of extent 12.
struct ThreeInputConcat {
  // A takes columns 0 to 3 of the output, B 4 to 7 and C 8 to 11; the read ranges in the tests
  // below are chosen against these borders.
  ThreeInputConcat() {
    for (const char* n : {"A", "B", "C"}) ins.push_back(MakeFeature(n, {1, 4, 4, 16}));
    out = MakeFeature("cat_out", {1, 4, 12, 16});
    concat = MakeConcatSplitInst("cat", 2, ins, {out}, {12});
    // One instruction writes the three inputs, so they have a writer in the graph and it stays in
    // place whichever of them the concat drops.
    producer = MakeTestInst(ELEMENTWISE, "producer", {MakeFeature("x")}, ins);
  }
  // The graph shares ownership of these objects, so a test can still compare with them after the
  // pass has taken the concat out.
  std::vector<std::shared_ptr<Tensor>> ins;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<ConcatSplitInst> concat;
  std::shared_ptr<TestInst> producer;
};

// The read range is half-open and counts columns of the joined output as it was before the pass.
struct ShrinkCase {
  const char* name;
  int32_t read_begin;
  int32_t read_end;
  std::vector<std::string> kept;  ///< the concat's inputs after the pass; one: the concat is gone
  int32_t want_begin;             ///< the reader's W begin and end after the pass
  int32_t want_end;
};

// Dropping leading inputs moves the readers by the dropped extent. A read of [4, 12) leaves A
// unused: the output shrinks from 12 to 8 columns and the range becomes [4 - 4, 12 - 4) = [0, 8).
// A read of [8, 12) leaves C alone, so the range becomes [0, 4) in C's own columns.
TEST(PassCanonicalizeConcatSplitInstTest, DropsTheInputsNoReaderUses) {
  const ShrinkCase kCases[] = {
      {"trailing input unused", 0, 8, {"A", "B"}, 0, 8},
      {"leading input unused, reader shifted", 4, 12, {"B", "C"}, 0, 8},
      {"one input left, concat removed", 8, 12, {"C"}, 0, 4},
      {"leading and trailing inputs unused, concat removed", 4, 8, {"B"}, 0, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ThreeInputConcat g;
    auto reader = ReadW("reader", g.out, c.read_begin, c.read_end);
    auto user = MakeTestInst(ELEMENTWISE, "user", {reader->outputs[0]}, {MakeFeature("y")});
    PassFixture f(kMarchV31, std::vector<std::shared_ptr<Inst>>{g.producer, g.concat, reader, user});

    // Called directly instead of through the runner, so the counter below reflects exactly one
    // run.
    pass::PassCanonicalizeConcatSplitInst().Run(*f.pm);

    // The count is per concat, not per dropped input: the cases that keep one input drop two and
    // still count once.
    EXPECT_EQ(f.pm->num_changes_, 1u);
    EXPECT_EQ(reader->begin_.w, c.want_begin);
    EXPECT_EQ(reader->end_.w, c.want_end);
    // A concat of one input would do nothing, so it goes and the reader is attached to that input
    // directly.
    if (c.kept.size() == 1) {
      EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "reader", "user"}));
      EXPECT_EQ(reader->InputAt(0)->name, c.kept[0]);
    } else {
      // With two inputs left, the same concat and the same output tensor are shrunk in place, so
      // the reader keeps its operand and just its range may change.
      EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "cat", "reader", "user"}));
      std::vector<std::string> kept;
      for (const auto& in : g.concat->inputs) kept.push_back(in->name);
      EXPECT_EQ(kept, c.kept);
      EXPECT_EQ(g.out->GetRealDim(), T4<uint32_t>(1, 4, 8, 16));
      EXPECT_EQ(reader->InputAt(0), g.out.get());
    }
    // A second look at the shrunk graph must find nothing more to drop, or the sweep would go on.
    RunToFixedPoint(f, std::make_shared<pass::PassCanonicalizeConcatSplitInst>());
  }
}

TEST(PassCanonicalizeConcatSplitInstTest, ASingleElementReaderMayStepOverInputs) {
  // Step 8 exceeds every input's extent, but the reader keeps one column: only A is read.
  ThreeInputConcat g;
  // The output extent is (1 + 7) / 8 = 1, so the step is never taken. The same pass leaves a
  // reader alone whose step of 5 is really taken across inputs of 4 columns, as the table of
  // untouched cases shows.
  auto reader = ReadW("reader", g.out, 0, 1, 8);
  PassFixture f(kMarchQ7A, std::vector<std::shared_ptr<Inst>>{g.producer, g.concat, reader});
  pass::PassCanonicalizeConcatSplitInst().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  // Since A alone is read, the concat disappears just as it does for a reader with step 1.
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "reader"}));
  EXPECT_EQ(reader->InputAt(0), g.ins[0].get());
}

TEST(PassCanonicalizeConcatSplitInstTest, AConcatAlongCKeepsTheShiftsOfItsKeptInputs) {
  // Four inputs of 2 channels, shifts 0 to 7 by channel; the reader reads channels 2 to 5 (B, C).
  std::vector<std::shared_ptr<Tensor>> ins;
  // By channel of the output: A holds 0 and 1, B 2 and 3, C 4 and 5, D 6 and 7.
  for (const char* n : {"A", "B", "C", "D"}) ins.push_back(MakeFeature(n, {1, 4, 4, 2}));
  auto out = MakeFeature("cat_out", {1, 4, 4, 8});
  // Each shift equals its channel number, so the values left after the pass tell which channels
  // they came from.
  out->SetShifts({0, 1, 2, 3, 4, 5, 6, 7});
  auto concat = MakeConcatSplitInst("cat", 3, ins, {out}, {8});
  auto producer = MakeTestInst(ELEMENTWISE, "producer", {MakeFeature("x")}, ins);
  const T4<int32_t> ones(1, 1, 1, 1);
  auto reader =
      MakeSliceFillInst("reader", {out}, {MakeFeature("reader_out", {1, 4, 4, 4})}, T4<int32_t>(0, 0, 0, 2),
                        T4<int32_t>(1, 4, 4, 6), ones, T4<int32_t>(0, 0, 0, 0), T4<int32_t>(1, 4, 4, 4), ones);
  PassFixture f(kMarchV31, std::vector<std::shared_ptr<Inst>>{producer, concat, reader});

  pass::PassCanonicalizeConcatSplitInst().Run(*f.pm);

  EXPECT_EQ(f.pm->num_changes_, 1u);
  // Stops the test on a wrong count, before the two indexed reads that follow.
  ASSERT_EQ(concat->GetInputNumber(), 2u);
  EXPECT_EQ(concat->inputs[0]->name, "B");
  EXPECT_EQ(concat->inputs[1]->name, "C");
  EXPECT_EQ(out->GetRealDim(), T4<uint32_t>(1, 4, 4, 4));
  // The shifts are cut to the kept channels: the two of A go from the front and the two of D from
  // the back. Left at eight values, or cut from the wrong end, they would scale the wrong
  // channels.
  EXPECT_EQ(out->GetShifts(), (std::vector<int8_t>{2, 3, 4, 5}));
  // A's two channels are gone, so the range moves from [2, 6) to [0, 4).
  EXPECT_EQ(reader->begin_.c, 0);
  EXPECT_EQ(reader->end_.c, 4);
}

// The cases start from the same three-input graph, and most read [0, 8), which would drop C were
// it not for the one property the case adds. The pass must then change nothing at all, not even
// shrink the concat partly.
TEST(PassCanonicalizeConcatSplitInstTest, LeavesWhatItCannotFollow) {
  struct Case {
    const char* name;
    // Gets the graph to adjust and the instruction list, already holding producer and concat, to
    // append the readers to.
    std::function<void(ThreeInputConcat&, std::vector<std::shared_ptr<Inst>>&)> setup;
  };
  const Case kCases[] = {
      {"output is a model output",
       [](ThreeInputConcat& g, auto& insts) {
         // The caller of the model sees this tensor, so its extent cannot follow what the inner
         // reader uses.
         g.out->SetAsModelOutput();
         insts.push_back(ReadW("reader", g.out, 0, 8));
       }},
      {"output is an intermediate feature",
       [](ThreeInputConcat& g, auto& insts) {
         g.out->SetAsIntermediate();
         insts.push_back(ReadW("reader", g.out, 0, 8));
       }},
      {"a reader that is no slice fill",
       [](ThreeInputConcat& g, auto& insts) {
         insts.push_back(ReadW("reader", g.out, 0, 8));
         // The slice fill alone would allow C to be dropped, but this second reader takes the
         // output as it stands and has no range that could be moved.
         insts.push_back(MakeTestInst(ELEMENTWISE, "other", {g.out}, {MakeFeature("y")}));
       }},
      {"a step over a whole input",
       [](ThreeInputConcat& g, auto& insts) { insts.push_back(ReadW("reader", g.out, 0, 12, 5)); }},
      {"a DDR view",
       [](ThreeInputConcat& g, auto& insts) {
         g.concat->view_mode = 1;
         insts.push_back(ReadW("reader", g.out, 0, 8));
       }},
      {"every input read", [](ThreeInputConcat& g, auto& insts) { insts.push_back(ReadW("reader", g.out, 2, 10)); }},
      // A and C are read by two readers: B alone is unused, between them.
      {"an unused input between used ones",
       [](ThreeInputConcat& g, auto& insts) {
         // The two readers would need different shifts if B went: the left one stays at [0, 4),
         // the right one would move from [8, 12) to [4, 8). One common shift for the dropped
         // leading inputs cannot express that.
         insts.push_back(ReadW("left", g.out, 0, 4));
         insts.push_back(ReadW("right", g.out, 8, 12));
       }},
      // Removing it is the unused-node removal's job: no concat is left without inputs.
      {"no reader at all", [](ThreeInputConcat&, auto&) {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ThreeInputConcat g;
    // Writers come first, so the readers appended by the setup stand behind the instructions they
    // depend on.
    std::vector<std::shared_ptr<Inst>> insts{g.producer, g.concat};
    c.setup(g, insts);
    // A copy of the pointers: the later comparison covers both the identity and the order of the
    // instructions.
    const std::vector<std::shared_ptr<Inst>> before = insts;
    PassFixture f(kMarchV31, insts);

    pass::PassCanonicalizeConcatSplitInst().Run(*f.pm);

    EXPECT_EQ(f.pm->num_changes_, 0u);
    EXPECT_EQ(f.pm->insts_, before);
    EXPECT_EQ(g.concat->GetInputNumber(), 3u);
    EXPECT_EQ(g.out->GetRealDim(), T4<uint32_t>(1, 4, 12, 16));
  }
}

// Splits share the instruction type with concats, so the pass has to tell them apart. The reader
// uses 2 of the part's 4 columns, which must not tempt it to shrink the split.
TEST(PassCanonicalizeConcatSplitInstTest, LeavesSplits) {
  auto in = MakeFeature("in", {1, 4, 12, 16});
  auto part = MakeFeature("part", {1, 4, 4, 16});
  auto split = MakeConcatSplitInst("split", 2, {in}, {part}, {4});
  auto reader = ReadW("reader", part, 0, 2);
  PassFixture f(kMarchV3E, std::vector<std::shared_ptr<Inst>>{split, reader});
  pass::PassCanonicalizeConcatSplitInst().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(f.pm->insts_[0], split);
}

// ---- Concats with many inputs ----

struct GroupWant {
  uint32_t k;                        ///< the number in the concat's name
  std::vector<std::string> members;  ///< input names, or "g<k>" for the output of group k
};

struct ManyCase {
  const char* name;
  int32_t axis;
  uint32_t inputs;
  std::vector<GroupWant> want;  ///< the concats in list order; the last writes the old output
};

// Inputs are grouped by four, stage after stage, until one concat is left. A leftover single input
// gets no concat but still uses up a number. With 9 inputs, i0 to i3 are group 0, i4 to i7 group
// 1, i8 alone takes 2, and the final concat is 3. With 17, i16 takes 4 in the first stage and 6 in
// the second, so the numbers run 0, 1, 2, 3, 5, 7.
TEST(PassSplitConcatWithTooManyInputsTest, BuildsATreeOfConcatsOfAtMostFour) {
  const ManyCase kCases[] = {
      {"10 along H",
       1,
       10,
       {{0, {"i0", "i1", "i2", "i3"}}, {1, {"i4", "i5", "i6", "i7"}}, {2, {"i8", "i9"}}, {3, {"g0", "g1", "g2"}}}},
      {"9 along W", 2, 9, {{0, {"i0", "i1", "i2", "i3"}}, {1, {"i4", "i5", "i6", "i7"}}, {3, {"g0", "g1", "i8"}}}},
      {"17 along W: two stages",
       2,
       17,
       {{0, {"i0", "i1", "i2", "i3"}},
        {1, {"i4", "i5", "i6", "i7"}},
        {2, {"i8", "i9", "i10", "i11"}},
        {3, {"i12", "i13", "i14", "i15"}},
        {5, {"g0", "g1", "g2", "g3"}},
        {7, {"g5", "i16"}}}},
      {"5 along C", 3, 5, {{0, {"i0", "i1", "i2", "i3"}}, {2, {"g0", "i4"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Tensor>> ins;
    T4<uint32_t> out_dim(1, 4, 4, 4);
    // Inputs have extent 2 along the axis, so 17 of them join to 34.
    out_dim.dim(c.axis) = 2 * c.inputs;
    for (uint32_t i = 0; i < c.inputs; ++i) {
      T4<uint32_t> d(1, 4, 4, 4);
      d.dim(c.axis) = 2;
      ins.push_back(MakeFeature("i" + std::to_string(i), d));
    }
    auto out = MakeFeature("out", out_dim);
    // The old output carries a role, which shows whether the last concat writes this very tensor
    // or a replacement.
    out->SetAsModelOutput();
    auto concat = MakeConcatSplitInst("cat", c.axis, ins, {out}, {static_cast<int32_t>(out_dim.dim(c.axis))});
    auto producer = MakeTestInst(ELEMENTWISE, "producer", {MakeFeature("x")}, ins);
    PassFixture f(kMarchQ7, std::vector<std::shared_ptr<Inst>>{producer, concat});

    pass::PassSplitConcatWithTooManyInputs().Run(*f.pm);

    // One concat was split, so one change counts, although 17 inputs turn into six concats.
    EXPECT_EQ(f.pm->num_changes_, 1u);
    // The extra one is the producer; the original concat must be gone from the list.
    ASSERT_EQ(f.pm->insts_.size(), c.want.size() + 1);
    EXPECT_EQ(f.pm->insts_[0], producer);
    // Names tensors by identity. Group outputs are added as the loop reaches their concats, which
    // works because a group stands in the list before the concat that reads it; a tensor met too
    // early shows up as "?".
    std::map<const Tensor*, std::string> label;
    for (const auto& in : ins) label[in.get()] = in->name;
    for (size_t j = 0; j < c.want.size(); ++j) {
      auto* made = dynamic_cast<ConcatSplitInst*>(f.pm->insts_[j + 1].get());
      ASSERT_NE(made, nullptr) << j;
      EXPECT_EQ(made->name, "cat_split_too_many_input_group" + std::to_string(c.want[j].k));
      EXPECT_EQ(made->direction, c.axis);
      // The new concats keep a link to the one they replace.
      EXPECT_EQ(made->original_inst, concat);
      std::vector<std::string> members;
      // Rebuilt along with the member list, as the name of a group's output strings together the
      // kind and id of its inputs in order.
      std::string from = "concat_output_from";
      uint32_t len = 0;
      for (const auto& in : made->inputs) {
        members.push_back(label.count(in.get()) ? label[in.get()] : "?");
        from += "_" + in->GetKindAndId();
        // Sums what the group really joins: four inputs give 8, and the last concat of the
        // 10-input case gives 8 + 8 + 4 = 20.
        len += in->GetRealDim().dim(c.axis);
      }
      EXPECT_EQ(members, c.want[j].members) << made->name;
      ASSERT_EQ(made->GetOutputNumber(), 1u);
      Tensor* made_out = made->OutputAt(0);
      // The last concat writes the existing output, so the checks on freshly made tensors do not
      // apply to it.
      if (j + 1 == c.want.size()) {
        EXPECT_EQ(made_out, out.get());
        continue;
      }
      // Must be entered before the next round, where a later concat may list this output as a
      // member.
      label[made_out] = "g" + std::to_string(c.want[j].k);
      EXPECT_EQ(made_out->name, from);
      EXPECT_TRUE(made_out->IsRoot());
      EXPECT_EQ(made_out->GetFeatureType(), kFeatureNormal);
      // A group's output differs from the final one along the joined axis alone.
      T4<uint32_t> want_dim = out_dim;
      want_dim.dim(c.axis) = len;
      EXPECT_EQ(made_out->GetRealDim(), want_dim);
      EXPECT_EQ(made->split_size_, std::vector<int32_t>{static_cast<int32_t>(len)});
    }
    EXPECT_TRUE(out->IsModelOutput());
    // With at most four inputs in each concat, another run has nothing left to split.
    RunToFixedPoint(f, std::make_shared<pass::PassSplitConcatWithTooManyInputs>());
  }
}

TEST(PassSplitConcatWithTooManyInputsTest, AGroupAlongCTakesItsShareOfTheShifts) {
  std::vector<std::shared_ptr<Tensor>> ins;
  // Five inputs of 2 channels: the first four form a group of 8 channels, and the fifth goes
  // straight to the final concat of 10.
  for (uint32_t i = 0; i < 5; ++i) ins.push_back(MakeFeature("i" + std::to_string(i), {1, 4, 4, 2}));
  auto out = MakeFeature("out", {1, 4, 4, 10});
  out->SetShifts({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto concat = MakeConcatSplitInst("cat", 3, ins, {out}, {10});
  PassFixture f(kMarchV3E, std::vector<std::shared_ptr<Inst>>{concat});
  pass::PassSplitConcatWithTooManyInputs().Run(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 2u);
  // The group covers channels 0 to 7 of the output and takes their shifts; the output itself keeps
  // its ten.
  EXPECT_EQ(f.pm->insts_[0]->OutputAt(0)->GetShifts(), (std::vector<int8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(out->GetShifts(), (std::vector<int8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // A uniform shift counts once per channel: each group gets its channels' worth.
  auto uniform = MakeFeature("uniform", {1, 4, 4, 10});
  uniform->SetShift(3);
  // The five inputs are used again; the concat, its output and the graph around them are new.
  PassFixture g(kMarchV3E, {MakeConcatSplitInst("cat", 3, ins, {uniform}, {10})});
  pass::PassSplitConcatWithTooManyInputs().Run(*g.pm);
  ASSERT_EQ(g.pm->insts_.size(), 2u);
  // Four inputs of 2 channels make eight entries of 3, not a single one.
  EXPECT_EQ(g.pm->insts_[0]->OutputAt(0)->GetShifts(), std::vector<int8_t>(8, 3));
}

// Four inputs are the largest count left whole, and a concat along N stays whole even with six.
TEST(PassSplitConcatWithTooManyInputsTest, LeavesFourInputsAndConcatsAlongN) {
  auto four = MakeConcatSplitInst("four", 2, {MakeFeature("a"), MakeFeature("b"), MakeFeature("c"), MakeFeature("d")},
                                  {MakeFeature("o4", {1, 4, 16, 16})}, {16});
  std::vector<std::shared_ptr<Tensor>> six;
  for (uint32_t i = 0; i < 6; ++i) six.push_back(MakeFeature("n" + std::to_string(i)));
  auto along_n = MakeConcatSplitInst("along_n", 0, six, {MakeFeature("o6", {6, 4, 4, 16})}, {6});
  PassFixture f(kMarchV31, std::vector<std::shared_ptr<Inst>>{four, along_n});
  pass::PassSplitConcatWithTooManyInputs().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  // Compared by pointer, so swapping in an equal new concat would fail too.
  EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{four, along_n}));
  EXPECT_EQ(four->GetInputNumber(), 4u);
}

TEST(MakeConcatInstTest, GivesTheConcatAnOutputOfItsOwn) {
  auto a = MakeFeature("a", {1, 4, 3, 16});
  auto b = MakeFeature("b", {1, 4, 5, 16});
  // The caller passes no output: its extent along W is the sum 3 + 5 = 8, and the rest comes from
  // the inputs.
  auto concat = pass::MakeConcatInst("cat", 2, {a, b});
  ASSERT_EQ(concat->GetOutputNumber(), 1u);
  // The name contains the instruction's id, so two concats built under the same name still get
  // outputs of different names.
  EXPECT_EQ(concat->OutputAt(0)->name, "output_of_concat_inst_" + std::to_string(concat->id));
  EXPECT_EQ(concat->OutputAt(0)->GetRealDim(), T4<uint32_t>(1, 4, 8, 16));
  EXPECT_EQ(concat->direction, 2);
  EXPECT_EQ(concat->GetInputNumber(), 2u);
}

// ---- Work modes along H and W ----

struct ModeFixture {
  // Builds a concat whose first input carries extra alignment along W or not, as the flag says.
  // The last input has it in both cases, so a pass that wrongly looked at it would treat the
  // aligned cases as unaligned.
  ModeFixture(int32_t axis, bool unaligned) {
    for (const char* n : {"a", "b", "c"}) {
      ins.push_back(MakeFeature(n, {1, 8, 6, 32}));
      ins.back()->attributes->layout = LAYOUT_NCHW_8W;
    }
    // The last input is never looked at.
    ins.back()->extra_alignment = T4<uint32_t>(0, 0, 2, 0);
    if (unaligned) ins[0]->extra_alignment = T4<uint32_t>(0, 0, 2, 0);
    T4<uint32_t> out_dim(1, 8, 6, 32);
    // Three equal inputs: 24 along H, 18 along W.
    out_dim.dim(axis) *= 3;
    concat = MakeConcatSplitInst("cat1", axis, ins, {MakeFeature("out", out_dim)},
                                 {static_cast<int32_t>(out_dim.dim(axis))});
  }
  std::vector<std::shared_ptr<Tensor>> ins;
  std::shared_ptr<ConcatSplitInst> concat;
};

// One row gives the mode found on the concat and the mode expected after the pass; a change counts
// when the two differ.
struct ModeCase {
  const char* name;
  uint32_t march;
  int32_t axis;
  bool unaligned;
  int32_t mode_before;
  int32_t want_mode;
  uint64_t want_changes;
};

// On kMarchQ7 and kMarchQ7A a concat along H gets mode 2 whatever its alignment. On kMarchV31 and
// kMarchV3E an unaligned concat along H or W falls back from mode 1 to 0, while an aligned one
// keeps what it has. Concats along C and N are left alone. The unaligned W concat of the first
// generation is missing here because it also gains inputs, which the next test covers.
TEST(PassSetWorkModeForConcatHWTest, ChoosesTheModeOfEachMarch) {
  const ModeCase kCases[] = {
      {"velna H, aligned", kMarchQ7, 1, false, 0, 2, 1},
      {"velna2 H, unaligned", kMarchQ7A, 1, true, 0, 2, 1},
      {"velna H already 2", kMarchQ7, 1, true, 2, 2, 0},
      {"velna W, aligned but the last", kMarchQ7, 2, false, 0, 0, 0},
      {"doraq W, aligned but the last", kMarchV31, 2, false, 1, 1, 0},
      {"doraq H, unaligned, mode 1", kMarchV31, 1, true, 1, 0, 1},
      {"doraq-e W, unaligned, mode 1", kMarchV3E, 2, true, 1, 0, 1},
      {"doraq W, unaligned, mode 0", kMarchV31, 2, true, 0, 0, 0},
      {"velna C", kMarchQ7, 3, true, 0, 0, 0},
      {"doraq-e N", kMarchV3E, 0, true, 1, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ModeFixture g(c.axis, c.unaligned);
    g.concat->extra_inputs_mode = c.mode_before;
    PassFixture f(c.march, {g.concat});

    pass::PassSetWorkModeForConcatHW().Run(*f.pm);

    EXPECT_EQ(f.pm->num_changes_, c.want_changes);
    EXPECT_EQ(g.concat->extra_inputs_mode, c.want_mode);
    // None of these cases adds a buffer, so the input list has to stay as built.
    EXPECT_EQ(g.concat->inputs, g.ins);
    RunToFixedPoint(f, std::make_shared<pass::PassSetWorkModeForConcatHW>());
  }
}

TEST(PassSetWorkModeForConcatHWTest, GivesAnUnalignedFirstGenerationWConcatTwoBuffers) {
  // Both first-generation marches must behave alike.
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    SCOPED_TRACE(march);
    ModeFixture g(2, true);
    PassFixture f(march, {g.concat});

    pass::PassSetWorkModeForConcatHW().Run(*f.pm);

    EXPECT_EQ(f.pm->num_changes_, 1u);
    EXPECT_EQ(g.concat->extra_inputs_mode, 1);
    // Three inputs and two buffers; the mode and the buffers belong together, since mode 1 without
    // them is refused.
    ASSERT_EQ(g.concat->GetInputNumber(), 5u);
    // The buffers are appended, so the real inputs keep their slots.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(g.concat->inputs[i], g.ins[i]);
    const char* kNames[] = {"BUF0_cat1", "BUF1_cat1"};
    for (uint32_t i = 0; i < 2; ++i) {
      const Tensor& buf = *g.concat->inputs[3 + i];
      EXPECT_EQ(buf.name, kNames[i]);
      EXPECT_TRUE(buf.IsSramBuffer());
      EXPECT_TRUE(buf.IsRoot());
      // The buffers take N, H and C from the inputs, but are 16 wide where an input has 6.
      EXPECT_EQ(buf.GetRealDim(), T4<uint32_t>(1, 8, 16, 32));
    }
    // With shared attributes, a later change to one buffer would also change the other.
    EXPECT_NE(g.concat->inputs[3]->attributes, g.concat->inputs[4]->attributes);
    // The first input keeps its kind and extent.
    EXPECT_FALSE(g.ins[0]->IsSramBuffer());
    EXPECT_EQ(g.ins[0]->GetRealDim(), T4<uint32_t>(1, 8, 6, 32));

    // The counter still holds the 1 of the first run, so it is cleared before the second is
    // judged.
    f.pm->num_changes_ = 0;
    pass::PassSetWorkModeForConcatHW().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u);
    // A concat already in buffer mode is recognised; otherwise each run would append two more
    // buffers.
    EXPECT_EQ(g.concat->GetInputNumber(), 5u);
    RunToFixedPoint(f, std::make_shared<pass::PassSetWorkModeForConcatHW>());
  }
}

// Both instructions resemble ones the pass changes on kMarchQ7: an unaligned W concat, which would
// get buffers, and an instruction along H, which would get mode 2 if it were a concat.
TEST(PassSetWorkModeForConcatHWTest, LeavesViewsAndSplits) {
  ModeFixture g(2, true);
  g.concat->view_mode = 1;
  auto in = MakeFeature("in", {1, 8, 12, 32});
  in->extra_alignment = T4<uint32_t>(0, 0, 4, 0);
  auto split = MakeConcatSplitInst("split", 1, {in}, {MakeFeature("part", {1, 4, 12, 32})}, {4});
  PassFixture f(kMarchQ7, std::vector<std::shared_ptr<Inst>>{g.concat, split});
  pass::PassSetWorkModeForConcatHW().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(g.concat->extra_inputs_mode, 0);
  EXPECT_EQ(g.concat->GetInputNumber(), 3u);
  EXPECT_EQ(split->extra_inputs_mode, 0);
}

TEST(PassSetWorkModeForConcatHWTest, RefusesABrokenBufferMode) {
  ModeFixture g(2, true);
  // Claims buffer mode while the last two inputs are ordinary features.
  g.concat->extra_inputs_mode = 1;
  PassFixture f(kMarchQ7A, {g.concat});
  EXPECT_DEATH(pass::PassSetWorkModeForConcatHW().Run(*f.pm), "internal error: \n");

  // The death test above ran in a child process, so the fixture's inputs are unchanged and can be
  // used again. With two inputs in total, buffer mode would leave nothing to join.
  auto two = MakeConcatSplitInst("two", 2, {g.ins[0], g.ins[1]}, {MakeFeature("o", {1, 8, 12, 32})}, {12});
  two->extra_inputs_mode = 1;
  PassFixture h(kMarchQ7, {two});
  EXPECT_DEATH(pass::PassSetWorkModeForConcatHW().Run(*h.pm), "buffer mode has 2 buffer tensors as inputs");
}

}  // namespace
}  // namespace qxdk::testing
