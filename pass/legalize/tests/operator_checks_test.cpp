// Tests of the free legality checks (element-wise broadcasting, concat and split, batched matrix
// products, quantised flatten) and of the model check reaching them through its default table.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inst/elementwise_insts.h"
#include "inst/view_insts.h"
#include "pass/legalize/model_legality.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

using testsupport::RegexEscape;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

struct Want {
  int status = 0;
  std::string text;
};
Want Passes() { return {}; }
// Exit code 1 goes with the prefix for unsupported models and code 2 with the one for user errors,
// so a table row sets both by its choice of helper.
Want Unsupported(const std::string& text) { return {1, "unsupported model: " + text}; }
Want UserError(const std::string& text) { return {2, "ERROR: " + text}; }

void ExpectOutcome(const std::function<void()>& check, const Want& want, const std::string& name) {
  if (want.status == 0) {
    // A passing check runs in the test process itself, so an unexpected exit would end the whole
    // test program and not just this case.
    check();
    return;
  }
  // The check runs in a child process whose stderr is matched. Escaping makes parentheses and dots
  // literal, and the ^ with the newline demands a full line with nothing added before or after the
  // text.
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(want.status), "^" + RegexEscape(want.text) + "\n") << name;
}

std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims, T4<uint32_t> broadcast = {}) {
  auto t = MakeFeature(name, dims);
  // The flags follow the order N, H, W, C of the dims: {0, 0, 0, 1} marks C.
  t->attributes->broadcast_flags = broadcast;
  return t;
}

TEST(CheckElementwiseBroadcastTest, EachInputAgainstTheOutputInOrderNCWH) {
  const std::string prefix = "Layer \"add\" (ELEMENTWISE): ";
  struct Case {
    const char* name;
    T4<uint32_t> input;
    T4<uint32_t> broadcast;
    Want want;
  };
  // Only b varies against the 1x8x8x64 output. H and W may be 1 without a flag, while C 32 passes
  // only with its broadcast flag set. Rows with several mismatches pin the order of the checks:
  // {3, 4, 4, 32} is wrong on all four axes and reports N, and {1, 4, 4, 32} reports C.
  const Case kCases[] = {
      {"1x1x1x64", {1, 1, 1, 64}, {}, Passes()},
      {"1x8x8x64", {1, 8, 8, 64}, {}, Passes()},
      {"1x4x8x64",
       {1, 4, 8, 64},
       {},
       Unsupported(prefix + "Input H must be either 1 or the same as output H for elementwise if not 1 input H: 4 "
                            "output H 8")},
      {"1x8x8x32",
       {1, 8, 8, 32},
       {},
       Unsupported(prefix + "Input C must be the same as output C for elementwise if not 1 input C: 32 output C 64")},
      {"1x8x8x32 broadcast in c", {1, 8, 8, 32}, {0, 0, 0, 1}, Passes()},
      {"1x8x4x64",
       {1, 8, 4, 64},
       {},
       Unsupported(prefix + "Input W must be either 1 or the same as output W for elementwise if not 1 input W: 4 "
                            "output W 8")},
      {"3x8x8x64",
       {3, 8, 8, 64},
       {},
       Unsupported(prefix + "Input N must be the same as output N for elementwise if not 1 input N: 3 output N: 1")},
      {"N before C before W before H",
       {3, 4, 4, 32},
       {},
       Unsupported(prefix + "Input N must be the same as output N for elementwise if not 1 input N: 3 output N: 1")},
      {"C before W",
       {1, 4, 4, 32},
       {},
       Unsupported(prefix + "Input C must be the same as output C for elementwise if not 1 input C: 32 output C 64")},
  };
  for (const Case& c : kCases) {
    auto add = MakeElementwiseInst("add", ElementwiseInst::ADD,
                                   {Feature("a", {1, 8, 8, 64}), Feature("b", c.input, c.broadcast)},
                                   Feature("out", {1, 8, 8, 64}));
    ExpectOutcome([&] { pass::CheckElementwiseBroadcast(*add); }, c.want, c.name);
  }
}

TEST(CheckElementwiseBroadcastTest, ModesWithParameterInputsCheckOnlyTheFirstTwo) {
  // p has W 3 against an output W of 8, so it fails if it is checked at all. The five numbered
  // modes must pass over it, and ADD, which must report it, shows that p really is a mismatch.
  for (int32_t mode : {8, 9, 10, 11, 15, static_cast<int>(ElementwiseInst::ADD)}) {
    auto e = std::make_shared<ElementwiseInst>("e", ElementwiseInst::ADD,
                                               Tensors{Feature("a", {1, 8, 8, 64}), Feature("b", {1, 8, 8, 64})},
                                               Feature("out", {1, 8, 8, 64}));
    // The parameter input is added after construction, which counts the inputs of each mode.
    e->inputs.push_back(Feature("p", {1, 1, 3, 64}));
    e->mode = mode;
    if (mode == ElementwiseInst::ADD) {
      EXPECT_EXIT(pass::CheckElementwiseBroadcast(*e), ::testing::ExitedWithCode(1), "input W: 3 output W 8");
    } else {
      pass::CheckElementwiseBroadcast(*e);
    }
  }
}

std::shared_ptr<Tensor> Shifted(const std::string& name, int32_t region, std::vector<int8_t> shifts) {
  auto t = MakeFeature(name, {1, 4, 4, 8});
  t->attributes->region = region;
  // Each model input gets index 0 here, so a model with a second one has to set that index itself,
  // as the stage test does for y.
  if (region == kFeatureModelInput) t->attributes->input_index = 0;
  t->attributes->shifts = std::move(shifts);
  return t;
}

TEST(CheckConcatSplitTest, ModelInputsOutputsAndShifts) {
  const std::string prefix = "Layer \"cat\" (CONCAT_SPLIT): ";
  struct Case {
    const char* name;
    Tensors ins;
    Tensors outs;
    bool relaxed;
    Want want;
  };
  // Region 1 draws the model input message and region 2 the model output one; 0 draws neither. The
  // shift rows are relaxed yet still fail, with exit code 2, so relaxing lifts only the rule on
  // model inputs and outputs. No shifts against {3} counts as different, while none against none
  // is equal.
  const Case kCases[] = {
      {"two model inputs, strict",
       {Shifted("x", 1, {3}), Shifted("y", 1, {3})},
       {Shifted("o", 0, {3})},
       false,
       Unsupported(prefix + "model input \"x\" cannot be concatenated directly")},
      {"two model inputs, relaxed",
       {Shifted("x", 1, {3}), Shifted("y", 1, {3})},
       {Shifted("o", 0, {3})},
       true,
       Passes()},
      {"split into a model output, strict",
       {Shifted("x", 0, {3})},
       {Shifted("o", 0, {3}), Shifted("p", 2, {3})},
       false,
       Unsupported(prefix + "split layer's output feature \"p\" cannot be model output directly")},
      {"split into a model output, relaxed",
       {Shifted("x", 0, {3})},
       {Shifted("o", 0, {3}), Shifted("p", 2, {3})},
       true,
       Passes()},
      {"shifts 3 and 4",
       {Shifted("x", 0, {3}), Shifted("y", 0, {4})},
       {Shifted("o", 0, {3})},
       true,
       UserError(prefix + "input features have different shifts")},
      {"shifts 3 and none",
       {Shifted("x", 0, {3}), Shifted("y", 0, {})},
       {Shifted("o", 0, {3})},
       true,
       UserError(prefix + "input features have different shifts")},
      {"none and none", {Shifted("x", 0, {}), Shifted("y", 0, {})}, {Shifted("o", 0, {})}, false, Passes()},
      {"first shifts only", {Shifted("x", 0, {3}), Shifted("y", 0, {3})}, {Shifted("o", 0, {3})}, false, Passes()},
  };
  for (const Case& c : kCases) {
    auto cat = MakeTestInst(CONCAT_SPLIT, "cat", c.ins, c.outs);
    // The one flag feeds both switches, so the rows are either strict on both counts or relaxed on
    // both.
    ExpectOutcome([&] { pass::CheckConcatSplit(*cat, c.relaxed, c.relaxed); }, c.want, c.name);
  }
  // Other kinds return at once.
  auto move = MakeTestInst(MOVE_TENSOR, "m", {Shifted("x", 1, {3}), Shifted("y", 1, {4})}, {Shifted("o", 2, {3})});
  // Strict switches, model inputs, a model output and shifts 3 and 4 would all be grounds for
  // refusal in a CONCAT_SPLIT, so a plain return shows that the kind is tested first.
  pass::CheckConcatSplit(*move, false, false);
}

TEST(CheckNoBatchGemmTest, AnyBatchIsRefused) {
  struct Case {
    const char* name;
    T4<uint32_t> a, b;
    bool refused;
  };
  // Dims run N, H, W, C, so {1, 2, 8, 16} is a batch of two 8x16 matrices.
  const Case kCases[] = {
      {"plain", {1, 1, 4, 8}, {1, 1, 8, 16}, false},
      {"second input H 2", {1, 1, 4, 8}, {1, 2, 8, 16}, true},
      {"first input N 2", {2, 1, 4, 8}, {1, 1, 8, 16}, true},
      {"second input N 2", {1, 1, 4, 8}, {2, 1, 8, 16}, true},
  };
  for (const Case& c : kCases) {
    auto gemm = MakeTestInst(GEMM, "gemm", {MakeFeature("a", c.a), MakeFeature("b", c.b)}, {MakeFeature("o")});
    ExpectOutcome([&] { pass::CheckNoBatchGemm(*gemm); },
                  c.refused ? Unsupported("Batch gemm/matmul is not supported. Layer \"gemm\" (GEMM) multiplies " +
                                          c.a.ToShapeString() + " by " + c.b.ToShapeString() +
                                          "; it needs N 1 on both operands and H 1 on the second")
                            : Passes(),
                  c.name);
  }
}

TEST(CheckQuantiFlattenShapeTest, ShapeMustNotChange) {
  auto same = MakeTestInst(QUANTIFLATTEN, "flat", {MakeFeature("a", {1, 2, 3, 4})}, {MakeFeature("b", {1, 2, 3, 4})});
  pass::CheckQuantiFlattenShape(*same);
  auto changed =
      MakeTestInst(QUANTIFLATTEN, "flat", {MakeFeature("a", {1, 2, 3, 4})}, {MakeFeature("b", {1, 1, 1, 24})});
  // Both shapes hold 24 values (2 * 3 * 4), so an equal element count is not enough to pass; the
  // shapes themselves have to agree.
  EXPECT_EXIT(pass::CheckQuantiFlattenShape(*changed), ::testing::ExitedWithCode(1),
              RegexEscape("unsupported model: QuantiFlatten operator \"flat\" actually changes shape from 1x2x3x4 to "
                          "1x1x1x24"));
}

TEST(CheckModelLegalityDefaultsTest, ConcatOfModelInputsFailsOnlyAtStageOne) {
  // Builds a new model at each call, so nothing the stage 0 check does can reach the stage 1 run.
  auto make = [] {
    auto out = Shifted("o", kFeatureModelOutput, {3});
    out->attributes->output_index = 0;
    auto y = Shifted("y", kFeatureModelInput, {3});
    y->attributes->input_index = 1;
    return std::vector<std::shared_ptr<Inst>>{std::make_shared<ConcatSplitInst>(
        "cat", 3, Tensors{Shifted("x", kFeatureModelInput, {3}), y}, Tensors{out}, std::vector<int32_t>{16})};
  };
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    PassFixture zero(march, make());
    // Stage 0 must return on the model that stage 1 refuses. No strict or relaxed switch is
    // passed, so the difference comes from the stage number through the check's default table.
    pass::CheckModelLegality(*zero.pm, 0);
    PassFixture one(march, make());
    EXPECT_EXIT(pass::CheckModelLegality(*one.pm, 1), ::testing::ExitedWithCode(1),
                RegexEscape("unsupported model: Layer \"cat\" (CONCAT_SPLIT): model input \"x\" cannot be "
                            "concatenated directly"));
  }
}

}  // namespace
}  // namespace qxdk::testing
