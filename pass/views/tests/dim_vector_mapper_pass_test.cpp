// The dim-vector mapper assignment pass and its check.
#include <gtest/gtest.h>

#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

// Checks the pass that gives tensors the dimension mapper their instruction prefers, and the
// separate check that stops on an instruction whose tensors do not fit. MapperWantingInst states
// the wanted mappers and stays inconsistent until its tensors carry them, which makes
// RunMapperPass act on it. The outcome is a view before an input, a view after an output, or a
// change of the mapper in place, depending on the tensor and on whether its four-axis shape
// changes. Expected messages go through InternalError, which escapes them because death tests
// match regular expressions.
std::string InternalError(const std::string& message) { return "internal error: " + testsupport::RegexEscape(message); }

// The dimension list and the mapper need the same number of entries, since each mapper entry names
// the real axis its dimension belongs to. A literal kind makes a constant instead of a feature.
std::shared_ptr<Tensor> Ranked(const std::string& name, std::vector<uint32_t> dims, std::vector<int32_t> mapper,
                               int32_t kind = kTensorFeature) {
  auto t = Tensor::Create(name, kind, ELEMENT_TYPE_INT8);
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}

// An instruction that states the mappers it wants and is consistent once its tensors have them.
class MapperWantingInst : public TestInst {
 public:
  MapperWantingInst(int32_t type, std::vector<std::shared_ptr<Tensor>> in, std::vector<std::shared_ptr<Tensor>> out,
                    std::vector<std::vector<int32_t>> wanted, const std::string& name = "inst")
      : TestInst(type, name, std::move(in), std::move(out)), wanted_(std::move(wanted)) {}
  // The wanted mappers are indexed with the inputs first and the outputs after them. An empty list
  // counts as inconsistent as soon as there is a tensor, which lets a test reach the point where
  // the pass finds no rule.
  bool CheckDimConsistency() const override {
    for (uint32_t i = 0; i < GetInputOutputNumber(); ++i) {
      if (wanted_.empty() || GetInputOutput(i)->attributes->real_dim_mapper != wanted_.at(i)) return false;
    }
    return true;
  }
  std::vector<std::vector<int32_t>> GetPreferredDimVectorMappers() const override { return wanted_; }

 private:
  std::vector<std::vector<int32_t>> wanted_;
};

// Dimensions that name the same axis are multiplied. Here 2 and 3 share axis 0, so {2, 3, 4, 5, 6}
// becomes 6, 4, 5, 6.
const std::vector<int32_t> kNNHWC{0, 0, 1, 2, 3};
// Here 5 and 6 share the last axis, so the same dimensions become 2, 3, 4, 30.
const std::vector<int32_t> kNHWCC{0, 1, 2, 3, 3};

// Returns the fixture so that the caller can look at the instruction list. Callers that ignore it
// can still inspect their instructions, which they hold through shared pointers.
std::unique_ptr<PassFixture> RunMapperPass(uint32_t march, std::vector<std::shared_ptr<Inst>> insts) {
  auto f = std::make_unique<PassFixture>(march, std::move(insts));
  pass::PassDetermineDimVectorMapper().Run(*f->pm);
  return f;
}

// Only x has the wrong mapper, and its shape would change from 2, 3, 4, 30 to 6, 4, 5, 6. The pass
// therefore leaves x alone and gives the instruction a reshaped copy through a mode-7 view.
TEST(PassDetermineDimVectorMapperTest, ViewBeforeAnInputWhoseShapeChanges) {
  auto x = Ranked("x", {2, 3, 4, 5, 6}, kNHWCC);
  auto y = Ranked("y", {2, 3, 4, 5, 6}, kNNHWC);
  auto inst = std::make_shared<MapperWantingInst>(CONV, std::vector{x}, std::vector{y},
                                                  std::vector<std::vector<int32_t>>{kNNHWC, kNNHWC});
  // A value set by hand shows below that the view takes over the core of the instruction it
  // serves.
  inst->core_id = 1;
  auto f = RunMapperPass(kMarchV31, {inst});
  ASSERT_EQ(InstNames(f->pm->insts_), (std::vector<std::string>{"Reshape_for_different_mapper_x_NNHWC", "inst"}));
  const auto& view = static_cast<const ChangeViewInst&>(*f->pm->insts_[0]);
  EXPECT_EQ(view.change_kind, 7);
  EXPECT_EQ(view.inputs[0], x);
  const Tensor& copy = *view.outputs[0];
  EXPECT_EQ(copy.name, "x_NNHWC");
  EXPECT_EQ(copy.attributes->real_dim_mapper, kNNHWC);
  EXPECT_EQ(copy.real_dim, T4<uint32_t>(6, 4, 5, 6));
  EXPECT_EQ(x->real_dim, T4<uint32_t>(2, 3, 4, 30)) << "the source keeps its mapper";
  EXPECT_EQ(inst->inputs[0].get(), &copy);
  EXPECT_EQ(view.original_inst, inst);
  EXPECT_EQ(view.core_id, 1);

  // A second run finds every instruction consistent.
  pass::PassDetermineDimVectorMapper().Run(*f->pm);
  EXPECT_EQ(f->pm->insts_.size(), 2u);
}

// The per-channel shifts of a copy follow its new channel axis: folding the depth of five onto
// the six channels repeats them for each depth slice; taking it off keeps one period, and shifts
// that differ between the slices have no place there.
TEST(PassDetermineDimVectorMapperTest, PerChannelShiftsFollowTheNewFold) {
  auto x = Ranked("x", {2, 3, 4, 5, 6}, kNNHWC);
  // Six shifts, one for each entry of the last axis, which holds only the 6 channels under this
  // mapper.
  x->SetShifts({1, 2, 3, 4, 5, 6});
  auto inst = std::make_shared<MapperWantingInst>(CONV, std::vector{x}, std::vector{MakeFeature("y")},
                                                  std::vector<std::vector<int32_t>>{kNHWCC, {0, 1, 2, 3}});
  auto f = RunMapperPass(kMarchV31, {inst});
  std::vector<int8_t> folded;
  // Five depth slices of six channels make the 30 entries that the folded last axis needs.
  for (int d = 0; d < 5; ++d) folded.insert(folded.end(), {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(inst->inputs[0]->GetShifts(), folded);
  EXPECT_EQ(x->GetShifts(), (std::vector<int8_t>{1, 2, 3, 4, 5, 6})) << "the source keeps its own";

  // Starts from the folded copy and asks for the first mapper again. The 30 shifts repeat every 6
  // entries, so they shrink back to one period.
  auto back = std::make_shared<MapperWantingInst>(CONV, std::vector{inst->inputs[0]}, std::vector{MakeFeature("z")},
                                                  std::vector<std::vector<int32_t>>{kNNHWC, {0, 1, 2, 3}});
  RunMapperPass(kMarchV31, {back});
  EXPECT_EQ(back->inputs[0]->GetShifts(), (std::vector<int8_t>{1, 2, 3, 4, 5, 6}));

  auto mixed = Ranked("m", {2, 3, 4, 5, 6}, kNHWCC);
  std::vector<int8_t> by_slice;
  // Builds six zeros, six ones and so on up to six fours. Entry 0 is 0 but entry 6 is 1, so the
  // values do not repeat over 6 channels and cannot be reduced.
  for (int8_t d = 0; d < 5; ++d) by_slice.insert(by_slice.end(), 6, d);
  mixed->SetShifts(by_slice);
  auto unfold = std::make_shared<MapperWantingInst>(CONV, std::vector{mixed}, std::vector{MakeFeature("u")},
                                                    std::vector<std::vector<int32_t>>{kNNHWC, {0, 1, 2, 3}});
  EXPECT_DEATH(RunMapperPass(kMarchV31, {unfold}),
               InternalError("the per-channel values of m do not repeat over the 6 channels of its new fold"));
}

// For an output the view goes behind the instruction: inst writes the new tensor y_NNHWC and the
// view turns it into y. Keeping y itself as the view's result means that its reader needs no
// change.
TEST(PassDetermineDimVectorMapperTest, ViewAfterAnOutputWhoseShapeChanges) {
  auto x = Ranked("x", {2, 3, 4, 5, 6}, kNNHWC);
  auto y = Ranked("y", {2, 3, 4, 5, 6}, kNHWCC);
  auto reader = std::make_shared<MapperWantingInst>(CONV, std::vector{y}, std::vector{MakeFeature("z")},
                                                    std::vector<std::vector<int32_t>>{kNHWCC, {0, 1, 2, 3}}, "reader");
  auto inst = std::make_shared<MapperWantingInst>(CONV, std::vector{x}, std::vector{y},
                                                  std::vector<std::vector<int32_t>>{kNNHWC, kNNHWC});
  auto f = RunMapperPass(kMarchV31, {inst, reader});
  ASSERT_EQ(InstNames(f->pm->insts_), (std::vector<std::string>{"inst", "Reshape_for_different_mapper_y", "reader"}));
  const Inst& view = *f->pm->insts_[1];
  EXPECT_EQ(view.outputs[0], y);
  EXPECT_EQ(view.inputs[0], inst->outputs[0]);
  EXPECT_EQ(inst->outputs[0]->name, "y_NNHWC");
  EXPECT_EQ(y->attributes->real_dim_mapper, kNHWCC) << "readers keep the old layout";
  EXPECT_EQ(reader->inputs[0], y);
}

// Under a the axes are 2, 3 * 1, 5, 6 and under b they are 2, 3, 1 * 5, 6, so both give 2, 3, 5,
// 6. Nothing moves in memory terms of the four axes, and the mapper can be replaced on the tensors
// themselves without a view.
TEST(PassDetermineDimVectorMapperTest, SameFourAxisShapeOnlyChangesTheMapper) {
  const std::vector<int32_t> a{0, 1, 1, 2, 3};
  const std::vector<int32_t> b{0, 1, 2, 2, 3};
  auto x = Ranked("x", {2, 3, 1, 5, 6}, a);
  auto y = Ranked("y", {2, 3, 1, 5, 6}, a);
  auto inst = std::make_shared<MapperWantingInst>(CONV, std::vector{x}, std::vector{y},
                                                  std::vector<std::vector<int32_t>>{b, b});
  auto f = RunMapperPass(kMarchV31, {inst});
  EXPECT_EQ(InstNames(f->pm->insts_), std::vector<std::string>{"inst"});
  EXPECT_EQ(x->attributes->real_dim_mapper, b);
  EXPECT_EQ(y->attributes->real_dim_mapper, b);
}

// A literal gets the wanted mapper directly, and its real dimensions go from 2, 3, 4, 30 to 6, 4,
// 5, 6. No view is added, so the list keeps its single instruction.
TEST(PassDetermineDimVectorMapperTest, LiteralInputIsLaidOutAnew) {
  auto literal = Ranked("k", {2, 3, 4, 5, 6}, kNHWCC, kTensorLiteral);
  auto inst =
      std::make_shared<MapperWantingInst>(CONV, std::vector{literal}, std::vector{Ranked("y", {2, 3, 4, 5, 6}, kNNHWC)},
                                          std::vector<std::vector<int32_t>>{kNNHWC, kNNHWC});
  auto f = RunMapperPass(kMarchV31, {inst});
  EXPECT_EQ(f->pm->insts_.size(), 1u);
  EXPECT_EQ(literal->real_dim, T4<uint32_t>(6, 4, 5, 6));
}

TEST(PassDetermineDimVectorMapperDeathTest, Refusals) {
  // A literal is accepted as an input but not as an output that would need a view, so this stops
  // with an internal error.
  auto literal_out =
      std::make_shared<MapperWantingInst>(CONV, std::vector{Ranked("x", {2, 3, 4, 5, 6}, kNNHWC)},
                                          std::vector{Ranked("k", {2, 3, 4, 5, 6}, kNHWCC, kTensorLiteral)},
                                          std::vector<std::vector<int32_t>>{kNNHWC, kNNHWC});
  EXPECT_DEATH(RunMapperPass(kMarchV31, {literal_out}),
               InternalError("A literal tensor doesn't need to insert reshape inst"));
  // Both tensors already carry one mapper, yet the empty list of wishes makes the instruction
  // inconsistent and gives the pass nothing to apply. This ends as a reported error with exit code
  // 2, not as an internal error.
  auto no_rule = std::make_shared<MapperWantingInst>(CONV, std::vector{Ranked("x", {2, 3, 4, 5, 6}, kNNHWC)},
                                                     std::vector{Ranked("y", {2, 3, 4, 5, 6}, kNNHWC)},
                                                     std::vector<std::vector<int32_t>>{});
  EXPECT_EXIT(RunMapperPass(kMarchV31, {no_rule}), ::testing::ExitedWithCode(2),
              "^ERROR: Please overload GetSpecificInputOutputDimVectorMapper or set input and output dim vector "
              "mappers for CONV\n");
}

// A plain test instruction does not accept the five-entry x. The check has to stop on both
// targets, unlike the assigning pass, which leaves the first generation alone.
TEST(PassCheckRealDimVectorMapperDeathTest, AnInconsistentInstructionStopsTheCompilation) {
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    auto conv = MakeTestInst(CONV, "conv", {Ranked("x", {2, 3, 4, 5, 6}, kNHWCC)}, {MakeFeature("y")});
    PassFixture f(march, {conv});
    EXPECT_DEATH(pass::PassCheckRealDimVectorMapper().Run(*f.pm),
                 InternalError("The rank of CONV input and output should be no more than 4."))
        << march;
  }
}

TEST(PassDetermineDimVectorMapperTest, FirstGenerationAndConsistentGraphsStayAsTheyAre) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    // The empty list would end the process on kMarchV31, so coming through unchanged proves that
    // the pass returns before it asks for mappers.
    auto inst = std::make_shared<MapperWantingInst>(CONV, std::vector{Ranked("x", {2, 3, 4, 5, 6}, kNHWCC)},
                                                    std::vector{Ranked("y", {2, 3, 4, 5, 6}, kNHWCC)},
                                                    std::vector<std::vector<int32_t>>{});
    auto f = RunMapperPass(march, {inst});
    EXPECT_EQ(f->pm->insts_.size(), 1u) << "not even the missing rule is looked at";
  }
  auto a = MakeTestInst(CONV, "a", {MakeFeature("i")}, {MakeFeature("m")});
  auto b = MakeTestInst(CONV, "b", {a->outputs[0]}, {MakeFeature("o")});
  auto f = RunMapperPass(kMarchV31, {a, b});
  EXPECT_EQ(InstNames(f->pm->insts_), (std::vector<std::string>{"a", "b"}));
  // The check only reads the graph: on consistent instructions it adds no change and keeps the
  // list as it was.
  pass::PassCheckRealDimVectorMapper().Run(*f->pm);
  EXPECT_EQ(f->pm->num_changes_, 0u);
  EXPECT_EQ(InstNames(f->pm->insts_), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qxdk::testing
