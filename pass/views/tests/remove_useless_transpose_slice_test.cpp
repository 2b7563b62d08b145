// Removal of identity transposes (each a move) and of whole-tensor slices.
#include <gtest/gtest.h>

#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

// Death checks match a regular expression, so the dots and other special characters of the message
// are escaped; an unescaped dot would accept any character.
std::string InternalError(const std::string& message) { return "internal error: " + testsupport::RegexEscape(message); }

// The 16 in last place is the channel count, and the per-channel shift lists in the tests below
// hold 16 entries to match it.
const T4<uint32_t> kDims{1, 8, 8, 16};

// An ordinary region and an empty shift list leave what MakeFeature set. A model output gets index
// 0, while a model input gets no index here.
std::shared_ptr<Tensor> Feature(const std::string& name, int32_t region, std::vector<int8_t> shifts = {}) {
  auto t = MakeFeature(name, kDims);
  if (region != kFeatureNormal) t->SetFeatureType(region);
  if (region == kFeatureModelOutput) t->SetOutputIndex(0);
  if (!shifts.empty()) {
    // More than one shift means one for each entry along axis 3, the last dim. The size has to be
    // read before the list is moved from.
    if (shifts.size() > 1) t->attributes->shift_scale_axes = {3};
    t->attributes->shifts = std::move(shifts);
  }
  return t;
}

std::shared_ptr<TransposeInst> Transpose(const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out,
                                         std::vector<uint32_t> perm = {0, 1, 2, 3}) {
  auto t = MakeTransposeInst("transpose", in, out);
  t->SetPerm(perm);
  return t;
}

void RunTransposeRemoval(PassFixture& f) { pass::PassRemoveUselessTransposeInst().Run(*f.pm); }

TEST(PassRemoveUselessTransposeInstTest, EqualShiftsBecomeAMove) {
  struct Case {
    const char* name;
    std::vector<int8_t> in_shifts;
    std::vector<int8_t> out_shifts;
  };
  const Case kCases[] = {
      {"one shift each", {2}, {2}},
      {"one shift against sixteen equal ones", {3}, std::vector<int8_t>(16, 3)},
      {"no shifts", {}, {}},
  };
  for (const Case& c : kCases) {
    auto x = Feature("x", kFeatureNormal, c.in_shifts);
    auto y = Feature("y", kFeatureNormal, c.out_shifts);
    auto producer = MakeTestInst(CONV, "producer", {MakeFeature("p", kDims)}, {x});
    auto transpose = Transpose(x, y);
    auto reader = MakeTestInst(CONV, "reader", {y}, {MakeFeature("z", kDims)});
    PassFixture f(kMarchQ7, {producer, transpose, reader});
    RunTransposeRemoval(f);
    const auto& insts = f.pm->insts_;
    // The move takes the transpose's place in the list and is named after its input, x. The
    // neighbours keep their tensors.
    EXPECT_EQ(InstNames(insts), (std::vector<std::string>{"producer", "Inserted_Move_x", "reader"})) << c.name;
    const auto* move = dynamic_cast<const SliceFillInst*>(insts.at(1).get());
    ASSERT_NE(move, nullptr) << c.name;
    EXPECT_EQ(move->inputs, (std::vector<std::shared_ptr<Tensor>>{x})) << c.name;
    EXPECT_EQ(move->outputs, (std::vector<std::shared_ptr<Tensor>>{y})) << c.name;
    // The move covers the whole of kDims: begin 0, exclusive end (1, 8, 8, 16) and step 1 on both
    // sides make 8 * 8 * 16 = 1024 elements.
    EXPECT_EQ(move->begin_, (T4<int32_t>{0, 0, 0, 0})) << c.name;
    EXPECT_EQ(move->end_, (T4<int32_t>{1, 8, 8, 16})) << c.name;
    EXPECT_EQ(move->step_, (T4<int32_t>{1, 1, 1, 1})) << c.name;
    EXPECT_EQ(move->output_begin_, (T4<int32_t>{0, 0, 0, 0})) << c.name;
    EXPECT_EQ(move->output_end_, (T4<int32_t>{1, 8, 8, 16})) << c.name;
    EXPECT_EQ(move->output_step_, (T4<int32_t>{1, 1, 1, 1})) << c.name;
    EXPECT_EQ(move->original_inst, transpose) << c.name;
    // Turning a transpose into a move is not counted as a change, whereas removing a slice counts
    // as one in the slice tests below.
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
  }
}

// A transpose moves bytes, so one of other shifts is a move too, whatever the model roles of its
// tensors: each keeps its shift, and the readers of either still read it.
TEST(PassRemoveUselessTransposeInstTest, DifferentShiftsBecomeAMoveToo) {
  struct Case {
    const char* name;
    int32_t in_region;
    int32_t out_region;
    std::vector<int8_t> out_shifts;
  };
  // x has shift 1 in each row, so an output shift of 2 differs from it, and so do sixteen zeros.
  const Case kCases[] = {
      {"two ordinary tensors", kFeatureNormal, kFeatureNormal, {2}},
      {"ordinary into a model output", kFeatureNormal, kFeatureModelOutput, {2}},
      {"model input into an ordinary tensor", kFeatureModelInput, kFeatureNormal, {2}},
      {"model input into a model output", kFeatureModelInput, kFeatureModelOutput, {2}},
      {"model output into an ordinary tensor", kFeatureModelOutput, kFeatureNormal, {2}},
      {"model output into a model output", kFeatureModelOutput, kFeatureModelOutput, {2}},
      {"one shift into shifts by channel", kFeatureModelInput, kFeatureModelOutput, std::vector<int8_t>(16, 0)},
  };
  for (const Case& c : kCases) {
    auto x = Feature("x", c.in_region, {1});
    auto y = Feature("y", c.out_region, c.out_shifts);
    std::vector<std::shared_ptr<Inst>> insts;
    // A model input has no writer in the graph, so only the other rows get a producer.
    if (c.in_region != kFeatureModelInput)
      insts.push_back(MakeTestInst(CONV, "producer", {MakeFeature("p", kDims)}, {x}));
    auto transpose = Transpose(x, y);
    auto sibling = MakeTestInst(CONV, "sibling", {x}, {MakeFeature("w", kDims)});
    auto reader = MakeTestInst(CONV, "reader", {y}, {MakeFeature("z", kDims)});
    insts.insert(insts.end(), {transpose, sibling, reader});
    PassFixture f(kMarchV31, insts);
    // Rows that end in a model output still give it a reader, so the graph check is off.
    f.pm->check_graph_after_each_pass_ = false;
    RunTransposeRemoval(f);
    ASSERT_EQ(f.pm->insts_.size(), insts.size()) << c.name;
    // The transpose was third from the end in both layouts: index 1 of four instructions with a
    // producer, index 0 of three without.
    const auto* move = dynamic_cast<const SliceFillInst*>(f.pm->insts_.at(insts.size() - 3).get());
    ASSERT_NE(move, nullptr) << c.name;
    EXPECT_EQ(move->name, "Inserted_Move_x") << c.name;
    EXPECT_EQ(move->inputs, (std::vector<std::shared_ptr<Tensor>>{x})) << c.name;
    EXPECT_EQ(move->outputs, (std::vector<std::shared_ptr<Tensor>>{y})) << c.name;
    EXPECT_EQ(sibling->inputs[0], x) << c.name;
    EXPECT_EQ(reader->inputs[0], y) << c.name;
    // The shifts differ, so the pass must neither merge x and y nor copy the shift of one to the
    // other.
    EXPECT_EQ(x->attributes->shifts, (std::vector<int8_t>{1})) << c.name;
    EXPECT_EQ(y->attributes->shifts, c.out_shifts) << c.name;
  }
}

TEST(PassRemoveUselessTransposeInstTest, RealPermutationsStay) {
  auto x = MakeFeature("x", {1, 2, 3, 4});
  // {0, 2, 3, 1} takes (1, 2, 3, 4) to (1, 3, 4, 2), so elements change places and a plain copy
  // could not replace it.
  auto transpose = Transpose(x, MakeFeature("y", {1, 3, 4, 2}), {0, 2, 3, 1});
  PassFixture f(kMarchQ7A, {transpose});
  RunTransposeRemoval(f);
  EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{transpose}));
}

TEST(PassRemoveUselessTransposeInstDeathTest, Failures) {
  struct Case {
    const char* name;
    int8_t out_shift;
    bool two_producers;
    bool two_inputs;
    const char* message;
  };
  // The first two rows show that a second writer of x stops the pass whether the shifts agree (1
  // and 1) or not (1 and 2).
  const Case kCases[] = {
      {"two producers", 1, true, false, "definer should be one or zero."},
      {"two producers, other shifts", 2, true, false, "definer should be one or zero."},
      {"two inputs", 1, false, true, "Transpose instruction should have a input and a output"},
  };
  for (const Case& c : kCases) {
    auto x = Feature("x", kFeatureNormal, {1});
    auto y = Feature("y", kFeatureNormal, {c.out_shift});
    auto transpose = Transpose(x, y);
    if (c.two_inputs) transpose->inputs.push_back(MakeFeature("extra", kDims));
    std::vector<std::shared_ptr<Inst>> insts;
    if (c.two_producers) {
      insts.push_back(MakeTestInst(CONV, "b", {}, {x}));
      insts.push_back(MakeTestInst(CONV, "a", {}, {x}));
    }
    insts.push_back(transpose);
    PassFixture f(kMarchQ7, insts);
    EXPECT_DEATH(RunTransposeRemoval(f), InternalError(c.message)) << c.name;
  }
}

// begin and end span the whole tensor on both sides and the output step is 1, so the slice selects
// everything unless the caller passes another input step.
std::shared_ptr<SliceFillInst> Slice(const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out,
                                     const T4<int32_t>& step = {1, 1, 1, 1}) {
  return MakeSliceFillInst("slice", {in}, {out}, {0, 0, 0, 0}, {1, 8, 8, 16}, step, {0, 0, 0, 0}, {1, 8, 8, 16},
                           {1, 1, 1, 1});
}

TEST(PassRemoveUselessSliceInstTest, WholeTensorSlicesLeave) {
  {
    auto x = Feature("x", kFeatureNormal);
    auto y = Feature("y", kFeatureNormal);
    auto producer = MakeTestInst(CONV, "producer", {MakeFeature("p", kDims)}, {x});
    auto reader = MakeTestInst(CONV, "reader", {y}, {MakeFeature("z", kDims)});
    PassFixture f(kMarchQ7, {producer, Slice(x, y), reader});
    pass::PassRemoveUselessSliceInst().Run(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "reader"}));
    // Between two ordinary tensors the slice's output is the one that goes: the reader now takes
    // x.
    EXPECT_EQ(reader->inputs[0], x);
    EXPECT_EQ(f.pm->num_changes_, 1u);
  }
  {
    auto x = Feature("x", kFeatureNormal);
    // y is a model output and has to survive, so the merge runs the other way: x goes, the
    // producer writes y, and the sibling that read x must be moved to y too.
    auto y = Feature("y", kFeatureModelOutput);
    auto producer = MakeTestInst(CONV, "producer", {MakeFeature("p", kDims)}, {x});
    auto sibling = MakeTestInst(CONV, "sibling", {x}, {MakeFeature("z", kDims)});
    PassFixture f(kMarchV31, {producer, Slice(x, y), sibling});
    pass::PassRemoveUselessSliceInst().Run(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "sibling"}));
    EXPECT_EQ(producer->outputs[0], y) << "the producer writes the model output";
    EXPECT_EQ(sibling->inputs[0], y);
    EXPECT_EQ(f.pm->num_changes_, 1u);
  }
  {
    // Shifts agree when one stands for every channel.
    auto x = Feature("x", kFeatureNormal, {3});
    auto y = Feature("y", kFeatureNormal, std::vector<int8_t>(16, 3));
    auto producer = MakeTestInst(CONV, "producer", {MakeFeature("p", kDims)}, {x});
    auto reader = MakeTestInst(CONV, "reader", {y}, {MakeFeature("z", kDims)});
    PassFixture f(kMarchQ7, {producer, Slice(x, y), reader});
    pass::PassRemoveUselessSliceInst().Run(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "reader"}));
    EXPECT_EQ(reader->inputs[0], x);
  }
  {
    // Here x is a model input and survives, and the reader takes it in place of y. There is no
    // producer to rewire.
    auto x = Feature("x", kFeatureModelInput);
    auto y = Feature("y", kFeatureNormal);
    auto reader = MakeTestInst(CONV, "reader", {y}, {MakeFeature("z", kDims)});
    PassFixture f(kMarchV3E, {Slice(x, y), reader});
    pass::PassRemoveUselessSliceInst().Run(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"reader"}));
    EXPECT_EQ(reader->inputs[0], x);
  }
}

TEST(PassRemoveUselessSliceInstTest, SlicesThatStay) {
  // Each slice in this test fails one condition. This one spans everything but steps by 2 in the
  // second dim, so it skips elements.
  auto strided = Slice(Feature("x", kFeatureNormal), Feature("y", kFeatureNormal), {1, 2, 1, 1});
  // Both ends are model tensors, so neither can be dropped in favour of the other.
  auto io = Slice(Feature("a", kFeatureModelInput), Feature("b", kFeatureModelOutput));
  auto fill = MakeSliceFillInst("fill", {Feature("c", kFeatureNormal), Feature("d", kFeatureNormal)},
                                {Feature("e", kFeatureNormal)}, {0, 0, 0, 0}, {1, 8, 8, 16}, {1, 1, 1, 1}, {0, 0, 0, 0},
                                {1, 8, 8, 16}, {1, 1, 1, 1});
  // The input has 16 channels and the output 8, so one cannot stand in for the other.
  auto other_dims =
      MakeSliceFillInst("narrow", {Feature("f", kFeatureNormal)}, {MakeFeature("g", {1, 8, 8, 8})}, {0, 0, 0, 0},
                        {1, 8, 8, 16}, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 8, 8, 8}, {1, 1, 1, 1});
  // A copy into another shift (the move of an identity transpose, say) between ordinary tensors.
  auto reshifting = Slice(Feature("h", kFeatureNormal, {1}), Feature("i", kFeatureNormal, {2}));
  // A single 1 against sixteen zeros: a lone shift agrees with a list only when each entry equals
  // it.
  auto reshifting_by_channel =
      Slice(Feature("j", kFeatureNormal, {1}), Feature("k", kFeatureNormal, std::vector<int8_t>(16, 0)));
  const std::vector<std::shared_ptr<Inst>> insts{strided, io, fill, other_dims, reshifting, reshifting_by_channel};
  PassFixture f(kMarchQ7, insts);
  f.pm->check_graph_after_each_pass_ = false;
  pass::PassRemoveUselessSliceInst().Run(*f.pm);
  EXPECT_EQ(f.pm->insts_, insts);
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

TEST(PassRemoveUselessSliceInstDeathTest, Failures) {
  {
    auto slice = Slice(Feature("x", kFeatureNormal), Feature("y", kFeatureNormal));
    slice->outputs.push_back(MakeFeature("extra", kDims));
    PassFixture f(kMarchQ7, {slice});
    EXPECT_DEATH(pass::PassRemoveUselessSliceInst().Run(*f.pm),
                 InternalError("invalid output number for slice fill instruction."));
  }
  {
    // CreateFeature sets no real dims, and the pass needs them to tell whether the slice spans the
    // tensor.
    auto slice = Slice(Tensor::CreateFeature("x", ELEMENT_TYPE_INT8), Feature("y", kFeatureNormal));
    PassFixture f(kMarchQ7, {slice});
    EXPECT_DEATH(pass::PassRemoveUselessSliceInst().Run(*f.pm),
                 InternalError("should SetRealDimVectorAndMapper first"));
  }
  {
    // The kind says SLICE_FILL but the object is a TestInst, not a SliceFillInst, so it has no
    // ranges for the pass to read. The failure has an empty message, hence the newline right after
    // the prefix.
    auto odd = MakeTestInst(SLICE_FILL, "odd", {Feature("x", kFeatureNormal)}, {Feature("y", kFeatureNormal)});
    PassFixture f(kMarchQ7, {odd});
    EXPECT_DEATH(pass::PassRemoveUselessSliceInst().Run(*f.pm), "internal error: \n");
  }
}

}  // namespace
}  // namespace qxdk::testing
