// Merging sibling transposes, and moving transposes across concatenations and splits.
#include <gtest/gtest.h>

#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/tests/view_evaluator.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

// Checks two passes on small hand-built instruction lists: one merges equal transposes that read
// the same tensor, the other replaces equal transposes around a concatenation or split by a single
// one on its far side. A test builds its tensors and instructions with the helpers, hands the list
// to a PassFixture, runs the pass on pm, and then reads insts_ and num_changes_. The passes edit
// instructions in place, so the shared pointers a test keeps show the rewritten inputs, outputs
// and directions. The two rewriting tests of the second pass also compare computed values, since
// names and shapes alone would not reveal misplaced elements.
const std::vector<uint32_t> kToNchw = {0, 3, 1, 2};
// The inverse of kToNchw: (1, 2, 3, 4) becomes (1, 4, 2, 3) under kToNchw, and kToNhwc turns that
// back into (1, 2, 3, 4).
const std::vector<uint32_t> kToNhwc = {0, 2, 3, 1};

// Output axis i takes its size from input axis perm[i], so perm names source axes, not
// destinations. With kToNhwc, (1, 2, 3, 4) becomes (1, 3, 4, 2). perm must hold four entries, as
// they are read without a check.
T4<uint32_t> Permuted(const T4<uint32_t>& dims, const std::vector<uint32_t>& perm) {
  return {dims.dim(perm[0]), dims.dim(perm[1]), dims.dim(perm[2]), dims.dim(perm[3])};
}

// A graph with two model outputs has to pass different indices; the default of 0 suits a graph
// with one.
std::shared_ptr<Tensor> Output(const std::string& name, const T4<uint32_t>& dims, int32_t index = 0) {
  auto t = MakeFeature(name, dims);
  t->SetFeatureType(kFeatureModelOutput);
  t->SetOutputIndex(index);
  return t;
}

// Without an explicit out, the result is a plain feature named after the instruction, with the
// permuted shape. Tests pass their own out when the result must be a model output.
std::shared_ptr<TransposeInst> Transpose(const std::string& name, const std::shared_ptr<Tensor>& in,
                                         const std::vector<uint32_t>& perm, std::shared_ptr<Tensor> out = nullptr) {
  if (out == nullptr) out = MakeFeature(name + "_out", Permuted(in->GetRealDim(), perm));
  auto t = MakeTransposeInst(name, in, std::move(out));
  t->SetPerm(perm);
  return t;
}

// H, W and C differ in size, so a permutation that moves any of them also changes the shape.
const T4<uint32_t> kDims{1, 2, 3, 4};

// Three equal transposes of x collapse into the first one in the list, and the readers of the
// other two are redirected to its output. Both values of the constructor flag must give the same
// result.
TEST(PassMergeBreadthTransposeInstTest, SiblingsMerge) {
  for (bool dim_vector : {false, true}) {
    auto x = MakeFeature("x", kDims);
    auto conv = MakeTestInst(CONV, "conv", {MakeFeature("p", kDims)}, {x});
    auto t1 = Transpose("t1", x, kToNchw);
    auto t2 = Transpose("t2", x, kToNchw);
    auto t3 = Transpose("t3", x, kToNchw);
    auto r2 = MakeTestInst(CONV, "r2", {t2->outputs[0]}, {MakeFeature("z2")});
    // Reads the same tensor through two inputs, so the redirect has to replace each matching input
    // and not stop at the first.
    auto r3 = MakeTestInst(CONV, "r3", {t3->outputs[0], t3->outputs[0]}, {MakeFeature("z3")});
    PassFixture f(kMarchQ7, {conv, t1, t2, t3, r2, r3});
    pass::PassMergeBreadthTransposeInst(dim_vector).Run(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv", "t1", "r2", "r3"})) << dim_vector;
    EXPECT_EQ(r2->inputs[0], t1->outputs[0]) << dim_vector;
    EXPECT_EQ(r3->inputs, (std::vector<std::shared_ptr<Tensor>>{t1->outputs[0], t1->outputs[0]})) << dim_vector;
    // The count is of transposes removed (t2 and t3), not of inputs redirected, which would give
    // 3.
    EXPECT_EQ(f.pm->num_changes_, 2u) << dim_vector;
  }
}

// The transpose that survives is the first, but the model output belongs to the second. The
// survivor's output therefore has to carry the name and the model-output mark, or the model would
// lose its result when t2 is dropped.
TEST(PassMergeBreadthTransposeInstTest, ModelOutputNameIsTakenOver) {
  auto x = MakeFeature("x", kDims);
  auto conv = MakeTestInst(CONV, "conv", {MakeFeature("p", kDims)}, {x});
  auto t1 = Transpose("t1", x, kToNchw);
  auto t2 = Transpose("t2", x, kToNchw, Output("result", Permuted(kDims, kToNchw)));
  PassFixture f(kMarchV31, {conv, t1, t2});
  pass::PassMergeBreadthTransposeInst(false).Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv", "t1"}));
  EXPECT_EQ(t1->outputs[0]->name, "result");
  EXPECT_TRUE(t1->outputs[0]->IsModelOutput());
}

// Each case breaks one condition of the merge and leaves the others satisfied, so a failure points
// at the condition that is no longer honoured.
TEST(PassMergeBreadthTransposeInstTest, NothingMerges) {
  struct Case {
    const char* name;
    std::vector<uint32_t> second_perm;
    bool elementwise_reader;
    bool both_outputs;
    bool single;
    bool two_outputs;
  };
  const Case kCases[] = {
      {"different permutations", kToNhwc, false, false, false, false},
      {"an elementwise reader beside them", kToNchw, true, false, false, false},
      {"both outputs are model outputs", kToNchw, false, true, false, false},
      {"one transpose", kToNchw, false, false, true, false},
      {"a producer with two outputs", kToNchw, false, false, false, true},
  };
  for (const Case& c : kCases) {
    auto x = MakeFeature("x", kDims);
    std::vector<std::shared_ptr<Tensor>> outs{x};
    if (c.two_outputs) outs.push_back(MakeFeature("x2", kDims));
    std::vector<std::shared_ptr<Inst>> insts{MakeTestInst(CONV, "conv", {MakeFeature("p", kDims)}, outs)};
    // The two outputs get indices 0 and 1. One tensor cannot stand for two separately named model
    // outputs, so both transposes have to stay.
    insts.push_back(Transpose("t1", x, kToNchw, c.both_outputs ? Output("o1", Permuted(kDims, kToNchw), 0) : nullptr));
    if (!c.single) {
      insts.push_back(
          Transpose("t2", x, c.second_perm, c.both_outputs ? Output("o2", Permuted(kDims, kToNchw), 1) : nullptr));
    }
    if (c.elementwise_reader) {
      // Reads x directly, beside the transposes, and does so through both of its inputs.
      insts.push_back(MakeElementwiseInst("add", ElementwiseInst::ADD, {x, x}, MakeFeature("sum", kDims)));
    }
    PassFixture f(kMarchV3E, insts);
    pass::PassMergeBreadthTransposeInst(false).Run(*f.pm);
    // Compares pointers, so the list must hold the very same instructions in the same order, not
    // equal replacements.
    EXPECT_EQ(f.pm->insts_, insts) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
  }
}

TEST(PassMergeBreadthTransposeInstDeathTest, Failures) {
  auto x = MakeFeature("x", kDims);
  auto conv = MakeTestInst(CONV, "conv", {MakeFeature("p", kDims)}, {x});
  auto t1 = Transpose("t1", x, kToNchw);
  auto t2 = Transpose("t2", x, kToNchw);
  // Clears just the vector form of the permutation and leaves perm_ alone: with the flag set to
  // true the pass needs perm_vector_. t1 keeps its own, so one incomplete sibling is enough to
  // stop the pass.
  t2->perm_vector_.clear();
  PassFixture f(kMarchV31, {conv, t1, t2});
  EXPECT_DEATH(pass::PassMergeBreadthTransposeInst(true).Run(*f.pm),
               "internal error: " + testsupport::RegexEscape("SetPermVector first"));
}

// Two transposes feeding a concatenation become one transpose after it. The join axis is
// translated through the permutation: axis 3 of the transposed parts is kToNchw[3] = 2 of the
// plain ones. Joining (1, 2, 3, 4) and (1, 2, 5, 4) there gives (1, 2, 8, 4), which the new
// transpose turns into (1, 4, 2, 8), the shape of joined.
TEST(PassTransposeOptTransposeConcatInstTest, JoinOfTransposedParts) {
  auto a = MakeFeature("a", {1, 2, 3, 4});
  auto b = MakeFeature("b", {1, 2, 5, 4});
  auto ta = Transpose("ta", a, kToNchw);  // (1, 4, 2, 3)
  auto tb = Transpose("tb", b, kToNchw);  // (1, 4, 2, 5)
  auto joined = Output("joined", {1, 4, 2, 8});
  auto concat = MakeConcatSplitInst("concat", 3, {ta->outputs[0], tb->outputs[0]}, {joined}, {0});
  const std::vector<std::shared_ptr<Inst>> insts{ta, tb, concat};
  TensorValues inputs;
  inputs[a.get()] = DistinctValues(*a, 0);
  inputs[b.get()] = DistinctValues(*b, 1000);
  // Has to be evaluated before the pass runs: insts shares the concat object with the fixture, and
  // the pass rewrites its inputs, direction and output.
  const TensorValues before = EvaluateDataMoves(insts, inputs);
  PassFixture f(kMarchV31, insts);
  pass::PassTransposeOptTransposeConcatInst().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"concat", "new_transpose_concat"}));
  EXPECT_EQ(concat->inputs, (std::vector<std::shared_ptr<Tensor>>{a, b}));
  EXPECT_EQ(concat->direction, 2);
  const Tensor& joined_plain = *concat->outputs.at(0);
  EXPECT_EQ(joined_plain.name, "new_joined");
  EXPECT_EQ(joined_plain.GetRealDim(), (T4<uint32_t>{1, 2, 8, 4}));
  // The concatenation now writes an intermediate tensor. The model-output mark stays with joined,
  // which the new transpose writes.
  EXPECT_FALSE(joined_plain.IsModelOutput());
  const auto& t = dynamic_cast<const TransposeInst&>(*f.pm->insts_[1]);
  EXPECT_EQ(t.perm_, kToNchw);
  EXPECT_EQ(t.inputs[0], concat->outputs[0]);
  // The original tensor object is reused, so later readers need no update and the value lookup by
  // pointer below finds it in both evaluations.
  EXPECT_EQ(t.outputs[0], joined);
  EXPECT_EQ(t.original_inst, concat);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  const TensorValues after = EvaluateDataMoves(f.pm->insts_, inputs);
  EXPECT_EQ(after.at(joined.get()), before.at(joined.get()));
}

// The mirror image of the join: the transposes after a split become one before it. The axis is
// translated the other way, to the position at which the permutation names it: axis 1 stands at
// index 3 of kToNhwc, so the direction goes from 1 to 3. The input (1, 6, 3, 4) becomes (1, 3, 4,
// 6), and its last axis is cut into 2 and 4.
TEST(PassTransposeOptTransposeConcatInstTest, SplitOfTransposedParts) {
  auto whole = MakeFeature("whole", {1, 6, 3, 4});
  auto p0 = MakeFeature("p0", {1, 2, 3, 4});
  auto p1 = MakeFeature("p1", {1, 4, 3, 4});
  auto split = MakeConcatSplitInst("split", 1, {whole}, {p0, p1}, {2, 4});
  auto t0 = Transpose("t0", p0, kToNhwc, Output("o0", Permuted(p0->GetRealDim(), kToNhwc), 0));
  auto t1 = Transpose("t1", p1, kToNhwc, Output("o1", Permuted(p1->GetRealDim(), kToNhwc), 1));
  const std::vector<std::shared_ptr<Inst>> insts{split, t0, t1};
  TensorValues inputs;
  inputs[whole.get()] = DistinctValues(*whole, 0);
  const TensorValues before = EvaluateDataMoves(insts, inputs);
  PassFixture f(kMarchQ7, insts);
  pass::PassTransposeOptTransposeConcatInst().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"new_transpose_split", "split"}));
  const auto& t = dynamic_cast<const TransposeInst&>(*f.pm->insts_[0]);
  EXPECT_EQ(t.inputs[0], whole);
  EXPECT_EQ(t.outputs[0]->name, "new_whole");
  EXPECT_EQ(t.outputs[0]->GetRealDim(), (T4<uint32_t>{1, 3, 4, 6}));
  EXPECT_EQ(split->inputs[0], t.outputs[0]);
  EXPECT_EQ(split->direction, 3);
  // The split writes the former transposes' outputs directly, which keeps both model outputs as
  // the same tensor objects.
  EXPECT_EQ(split->outputs, (std::vector<std::shared_ptr<Tensor>>{t0->outputs[0], t1->outputs[0]}));
  EXPECT_EQ(f.pm->num_changes_, 1u);
  const TensorValues after = EvaluateDataMoves(f.pm->insts_, inputs);
  for (const auto& out : {t0->outputs[0], t1->outputs[0]}) EXPECT_EQ(after.at(out.get()), before.at(out.get()));
}

// Each case violates one condition for moving the transposes, and the concatenation must then keep
// both its inputs and its axis.
TEST(PassTransposeOptTransposeConcatInstTest, NothingMoves) {
  struct Case {
    const char* name;
    std::vector<uint32_t> second_perm;
    bool extra_reader;
    bool part_is_output;
    bool conv_part;
  };
  const Case kCases[] = {
      {"different permutations", kToNhwc, false, false, false},
      {"a part read twice", kToNchw, true, false, false},
      {"a part that is a model output", kToNchw, false, true, false},
      {"a part made by a convolution", kToNchw, false, false, true},
  };
  for (const Case& c : kCases) {
    // Equal H, W and C keep the shape (1, 4, 4, 4) under either permutation. The concatenation is
    // thus well formed in each case, and the refusal cannot come from a shape mismatch.
    auto a = MakeFeature("a", {1, 4, 4, 4});
    auto b = MakeFeature("b", {1, 4, 4, 4});
    auto ta = Transpose("ta", a, kToNchw);
    std::shared_ptr<Inst> second =
        Transpose("tb", b, c.second_perm, c.part_is_output ? Output("tb_out", {1, 4, 4, 4}, 1) : nullptr);
    // Takes the place of the second transpose but produces the same shape, so the parts differ
    // just in the kind of instruction that makes them.
    if (c.conv_part) second = MakeTestInst(CONV, "conv", {b}, {MakeFeature("tb_out", {1, 4, 4, 4})});
    auto concat =
        MakeConcatSplitInst("concat", 3, {ta->outputs[0], second->outputs[0]}, {Output("j", {1, 4, 4, 8})}, {0});
    std::vector<std::shared_ptr<Inst>> insts{ta, second, concat};
    // A second reader of ta's output still needs the transposed data, so ta could not be removed
    // even if the concatenation stopped using it.
    if (c.extra_reader) insts.push_back(MakeTestInst(CONV, "extra", {ta->outputs[0]}, {MakeFeature("e")}));
    PassFixture f(kMarchV3S, insts);
    pass::PassTransposeOptTransposeConcatInst().Run(*f.pm);
    EXPECT_EQ(f.pm->insts_, insts) << c.name;
    // Checked separately because the list comparison sees pointers: an axis changed inside the
    // same concat object would go unnoticed there.
    EXPECT_EQ(concat->direction, 3) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
  }
}

TEST(PassTransposeOptTransposeConcatInstDeathTest, Failures) {
  auto a = MakeFeature("a", {1, 4, 4, 4});
  auto b = MakeFeature("b", {1, 4, 4, 4});
  auto ta = Transpose("ta", a, kToNchw);
  auto tb = Transpose("tb", b, kToNchw);
  // Both forms of the permutation are emptied, and the expected message accordingly names either
  // setter, unlike that of the merging pass, which asks for the vector form alone.
  tb->perm_.clear();
  tb->perm_vector_.clear();
  auto concat = MakeConcatSplitInst("concat", 3, {ta->outputs[0], tb->outputs[0]}, {Output("j", {1, 4, 4, 8})}, {0});
  PassFixture f(kMarchV31, {ta, tb, concat});
  EXPECT_DEATH(pass::PassTransposeOptTransposeConcatInst().Run(*f.pm),
               "internal error: " + testsupport::RegexEscape("SetPermVector or SetPerm first"));
}

}  // namespace
}  // namespace qxdk::testing
