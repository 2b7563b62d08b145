// Folding chains of transposes and of reinterpreting views: composed permutations, identities
// that become moves or are bypassed, the live phase, and what the folded chains compute.
#include <gtest/gtest.h>

#include "inst/shape_insts.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/tests/view_evaluator.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

// Tests two passes that shorten chains, one for transposes and one for views. In both, the last
// instruction of a chain is rewired to read the chain's first tensor, and the instructions before
// it drop out once no model output depends on them. That is why the graphs end in a model output,
// and why the tests look at the remaining list and its wiring: the change counter stays at zero
// even when a merge happens. Other cases cover marches where the list is left untouched, and
// malformed graphs that must abort.
T4<uint32_t> Permuted(const T4<uint32_t>& dims, const std::vector<uint32_t>& perm) {
  return {dims.dim(perm[0]), dims.dim(perm[1]), dims.dim(perm[2]), dims.dim(perm[3])};
}

std::shared_ptr<Tensor> Output(const std::string& name, const T4<uint32_t>& dims) {
  auto t = MakeFeature(name, dims);
  t->SetFeatureType(kFeatureModelOutput);
  t->SetOutputIndex(0);
  return t;
}

// in -> t1 -> ... -> tn, then a move into the model output "out".
struct Chain {
  std::shared_ptr<Tensor> in;
  // Kept here as well as in insts, so a test can still look at a transpose after the pass has
  // taken it off the list.
  std::vector<std::shared_ptr<TransposeInst>> transposes;
  std::shared_ptr<Inst> sink;
  std::shared_ptr<Tensor> out;
  std::vector<std::shared_ptr<Inst>> insts;
};

// Shapes follow the permutations: from {2, 3, 4, 5}, {0, 2, 1, 3} gives {2, 4, 3, 5} and {0, 1, 3,
// 2} then gives {2, 4, 5, 3}. dim_vector chooses which setter records the permutation and must
// match the mode the pass is later run in.
Chain MakeChain(const std::vector<std::vector<uint32_t>>& perms, bool dim_vector = false) {
  Chain c;
  c.in = MakeFeature("in", {2, 3, 4, 5});
  c.in->SetFeatureType(kFeatureModelInput);
  std::shared_ptr<Tensor> current = c.in;
  for (size_t k = 0; k < perms.size(); ++k) {
    auto next = MakeFeature("t" + std::to_string(k + 1), Permuted(current->GetRealDim(), perms[k]));
    auto t = MakeTransposeInst("T" + std::to_string(k + 1), current, next);
    if (dim_vector) {
      t->SetPermVector(perms[k], true);
    } else {
      t->SetPerm(perms[k]);
    }
    c.transposes.push_back(t);
    c.insts.push_back(t);
    current = next;
  }
  c.out = Output("out", current->GetRealDim());
  // The bounds cover the whole tensor, so the sink copies its input. It also keeps the last
  // transpose's output from being a model output itself, which leaves a reader that can be rewired
  // when the chain cancels out.
  c.sink = MakeSliceFillInst("sink", {current}, {c.out}, {0, 0, 0, 0}, {-1, -1, -1, -1}, {1, 1, 1, 1}, {0, 0, 0, 0},
                             {-1, -1, -1, -1}, {1, 1, 1, 1});
  c.insts.push_back(c.sink);
  return c;
}

void MergeDepth(PassFixture& f, bool dim_vector) { pass::PassMergeDepthTransposeInst(dim_vector).Run(*f.pm); }

TEST(PassMergeDepthTransposeInstTest, Compositions) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> perms;
    std::vector<uint32_t> want;
  };
  // The merged entry is first[second[i]]. For the reversal {3, 2, 1, 0} and the swap {0, 2, 1, 3}
  // that gives {3, 1, 2, 0}; chains of three apply the rule twice.
  const Case kCases[] = {
      {"two swaps", {{0, 2, 1, 3}, {0, 1, 3, 2}}, {0, 2, 3, 1}},
      {"three in a chain", {{0, 2, 1, 3}, {0, 1, 3, 2}, {1, 0, 2, 3}}, {2, 0, 3, 1}},
      {"reversal then swap", {{3, 2, 1, 0}, {0, 2, 1, 3}}, {3, 1, 2, 0}},
  };
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    for (const Case& c : kCases) {
      for (bool dim_vector : {false, true}) {
        Chain chain = MakeChain(c.perms, dim_vector);
        TensorValues inputs;
        inputs[chain.in.get()] = DistinctValues(*chain.in, 0);
        // Must come before the merge, which rewrites the last transpose in place.
        const TensorValues before = EvaluateDataMoves(chain.insts, inputs);
        PassFixture f(march, chain.insts);
        MergeDepth(f, dim_vector);
        const std::string at = std::string(c.name) + (dim_vector ? ", dim-vector" : ", four axes");
        // The last transpose survives with the composed permutation, and the earlier ones lose
        // their reader.
        auto last = chain.transposes.back();
        EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{last->name, "sink"})) << at;
        EXPECT_EQ(last->inputs[0], chain.in) << at;
        EXPECT_EQ(dim_vector ? last->perm_vector_ : last->perm_, c.want) << at;
        EXPECT_EQ(f.pm->num_changes_, 0u) << at;
        const TensorValues after = EvaluateDataMoves(f.pm->insts_, inputs);
        EXPECT_EQ(after.at(chain.out.get()), before.at(chain.out.get())) << at;
      }
    }
  }
}

TEST(PassMergeDepthTransposeInstTest, IdentityCompositions) {
  struct Case {
    const char* name;
    bool dim_vector;
    bool same_shifts;
    bool move;
  };
  // The pair {0, 3, 1, 2} and {0, 2, 3, 1} composes to the identity. With equal shifts the reader
  // can take the input directly; with 3 against 4 an instruction has to stay between the two
  // tensors. The dim-vector mode inserts the move even for equal shifts.
  const Case kCases[] = {
      {"same shifts: bypassed", false, true, false},
      {"different shifts: a move", false, false, true},
      {"dim-vector mode: always a move", true, true, true},
  };
  for (const Case& c : kCases) {
    Chain chain = MakeChain({{0, 3, 1, 2}, {0, 2, 3, 1}}, c.dim_vector);
    chain.in->attributes->shifts = {3};
    // Only the last output's shifts vary; the input's stay at 3.
    chain.transposes[1]->outputs[0]->attributes->shifts = {static_cast<int8_t>(c.same_shifts ? 3 : 4)};
    PassFixture f(kMarchV31, chain.insts);
    MergeDepth(f, c.dim_vector);
    if (c.move) {
      EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"Inserted_Move_in", "sink"})) << c.name;
      EXPECT_EQ(f.pm->insts_[0]->inputs[0], chain.in) << c.name;
      EXPECT_EQ(f.pm->insts_[0]->outputs[0], chain.transposes[1]->outputs[0]) << c.name;
      // The move stands in for the last transpose, so it writes that one's output and names it as
      // its origin.
      EXPECT_EQ(f.pm->insts_[0]->original_inst, chain.transposes[1]) << c.name;
    } else {
      EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"sink"})) << c.name;
      EXPECT_EQ(chain.sink->inputs[0], chain.in) << c.name;
      // In the bypass the sink is rewired and the transpose is dropped without being given the
      // composed permutation.
      EXPECT_EQ(chain.transposes[1]->perm_, (std::vector<uint32_t>{0, 2, 3, 1})) << c.name << ": kept its permutation";
    }
  }
}

TEST(PassMergeDepthTransposeInstTest, LivePhaseAndMarchesLeftAlone) {
  {
    Chain chain = MakeChain({{0, 2, 1, 3}, {0, 1, 3, 2}});
    // The first transpose's output has another reader: the first stays.
    auto other = MakeTestInst(CONV, "other", {chain.transposes[0]->outputs[0]}, {Output("out2", {2, 4, 3, 5})});
    // Its output leads to no model output, so the live phase removes it.
    auto dead = MakeTestInst(CONV, "dead", {chain.in}, {MakeFeature("nowhere")});
    chain.insts.push_back(other);
    chain.insts.push_back(dead);
    PassFixture f(kMarchV3E, chain.insts);
    MergeDepth(f, false);
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"T1", "T2", "sink", "other"}));
  }
  // On these marches not even the live phase runs: the dead instruction stays too.
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    Chain chain = MakeChain({{0, 2, 1, 3}, {0, 1, 3, 2}});
    chain.insts.push_back(MakeTestInst(CONV, "dead", {chain.in}, {MakeFeature("nowhere")}));
    PassFixture f(march, chain.insts);
    MergeDepth(f, false);
    EXPECT_EQ(f.pm->insts_, chain.insts);
    EXPECT_EQ(chain.transposes[1]->perm_, (std::vector<uint32_t>{0, 1, 3, 2}));
  }
  {
    Chain chain = MakeChain({{0, 2, 1, 3}});
    // Without a model output nothing in the list is needed, so the sink goes as well.
    chain.out->ResetFeatureType();
    PassFixture f(kMarchV31, chain.insts);
    MergeDepth(f, false);
    EXPECT_TRUE(f.pm->insts_.empty()) << "no model output needs anything";
  }
  {
    // A transpose fed by something else is left as it is.
    Chain chain = MakeChain({{0, 2, 1, 3}});
    auto producer = MakeTestInst(CONV, "producer", {}, {chain.in});
    // The producer now writes this tensor, so it can no longer be a model input.
    chain.in->ResetFeatureType();
    chain.insts.insert(chain.insts.begin(), producer);
    PassFixture f(kMarchV31, chain.insts);
    MergeDepth(f, false);
    EXPECT_EQ(f.pm->insts_, chain.insts);
  }
}

TEST(PassMergeDepthTransposeInstDeathTest, Failures) {
  {
    Chain chain = MakeChain({{0, 2, 1, 3}, {0, 1, 3, 2}});
    // Gives the first transpose's output a second writer, so the last transpose has no single
    // producer to merge with.
    chain.insts.insert(chain.insts.begin(), MakeTestInst(CONV, "second", {}, {chain.transposes[0]->outputs[0]}));
    PassFixture f(kMarchV31, chain.insts);
    f.pm->check_graph_after_each_pass_ = false;
    // The line break right after the prefix means that the message is empty.
    EXPECT_DEATH(MergeDepth(f, false), "internal error: \n");
  }
  {
    Chain chain = MakeChain({{0, 2, 1, 3}, {0, 1, 3, 2}});
    // In dim-vector mode the pass composes perm_vector_, so an empty one must abort even though
    // perm_ was set.
    chain.transposes[1]->perm_vector_.clear();
    PassFixture f(kMarchV31, chain.insts);
    EXPECT_DEATH(MergeDepth(f, true), "internal error: " + testsupport::RegexEscape("SetPermVector first"));
  }
  {
    Chain chain = MakeChain({{0, 2, 1, 3}, {0, 2, 1, 3}});
    // The two H/W swaps cancel out, so input and output shapes must be equal. The new shape holds
    // the same 120 elements as {2, 3, 4, 5}, so comparing element counts would not notice the
    // difference.
    chain.transposes[1]->outputs[0]->ResetRealDim({1, 1, 1, 120});
    PassFixture f(kMarchV31, chain.insts);
    f.pm->check_graph_after_each_pass_ = false;
    EXPECT_DEATH(MergeDepth(f, false), testsupport::RegexEscape("i_real_dim == o_real_dim"));
  }
}

std::shared_ptr<ChangeViewInst> View(const std::string& name, const std::shared_ptr<Tensor>& in,
                                     const std::shared_ptr<Tensor>& out, int32_t mode = 7) {
  return MakeChangeViewInst(name, in, out, mode);
}

TEST(PassMergeViewInstTest, ChainsOfViews) {
  // The four shapes all hold 24 elements, as a chain of reinterpreting views requires.
  auto in = MakeFeature("in", {1, 2, 3, 4});
  auto a = MakeFeature("a", {1, 6, 1, 4});
  auto b = MakeFeature("b", {1, 1, 1, 24});
  auto out = Output("out", {2, 3, 1, 4});
  auto v1 = View("v1", in, a);
  auto v2 = View("v2", a, b, 8);
  auto v3 = View("v3", b, out, 9);
  PassFixture f(kMarchV31, {v1, v2, v3});
  pass::PassMergeViewInst().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"v3"}));
  EXPECT_EQ(v3->inputs[0], in);
  // The surviving view keeps its own kind, 9, and does not take over the 7 or 8 of the views it
  // skips.
  EXPECT_EQ(v3->change_kind, 9);
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

TEST(PassMergeViewInstTest, ViewsThatStay) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t first_mode;
    bool middle_is_output;
    bool middle_read_twice;
  };
  // In the first two rows something besides v2 needs the middle tensor. In the third, v1 exchanges
  // H and C, turning {1, 2, 3, 4} into {1, 4, 3, 2}, and reading the input directly would lose
  // that exchange.
  const Case kCases[] = {
      {"middle tensor is a model output", kMarchV31, 7, true, false},
      {"middle tensor read by an elementwise instruction", kMarchV3S, 7, false, true},
      {"fed by a fake swap", kMarchV3E, 1, false, false},
      {"first generation", kMarchQ7, 7, false, false},
      {"Q7A", kMarchQ7A, 7, false, false},
  };
  for (const Case& c : kCases) {
    auto in = MakeFeature("in", {1, 2, 3, 4});
    auto a = c.middle_is_output ? Output("a", {1, 4, 3, 2}) : MakeFeature("a", {1, 4, 3, 2});
    auto out = Output("out", {1, 1, 1, 24});
    auto v1 = View("v1", in, a, c.first_mode);
    auto v2 = View("v2", a, out);
    std::vector<std::shared_ptr<Inst>> insts{v1, v2};
    if (c.middle_read_twice)
      insts.push_back(MakeElementwiseInst("add", ElementwiseInst::ADD, {a, a}, Output("s", {1, 4, 3, 2})));
    PassFixture f(c.march, insts);
    pass::PassMergeViewInst().Run(*f.pm);
    EXPECT_EQ(f.pm->insts_, insts) << c.name;
    EXPECT_EQ(v2->inputs[0], a) << c.name;
  }
  // A view on its own whose output is no model output: the live phase alone empties the list.
  auto lonely = View("lonely", MakeFeature("x"), MakeFeature("y"));
  PassFixture f(kMarchV31, {lonely});
  pass::PassMergeViewInst().Run(*f.pm);
  EXPECT_TRUE(f.pm->insts_.empty()) << "nothing writes a model output";
}

TEST(PassMergeViewInstDeathTest, Failures) {
  {
    auto v = View("v", MakeFeature("x"), Output("y", {1, 4, 4, 16}));
    // A view must have exactly one input; with two, the pass aborts with an empty message.
    v->inputs.push_back(MakeFeature("extra"));
    PassFixture f(kMarchV31, {v});
    EXPECT_DEATH(pass::PassMergeViewInst().Run(*f.pm), "internal error: \n");
  }
  {
    auto a = MakeFeature("a");
    auto v1 = View("v1", MakeFeature("x"), a);
    // Here the fault sits in the producer and is met while handling its reader, which is why the
    // expected message differs from the case above.
    v1->inputs.push_back(MakeFeature("extra"));
    auto v2 = View("v2", a, Output("y", {1, 4, 4, 16}));
    // Listed after its reader, so that the reader reaches it first.
    PassFixture f(kMarchV31, {v2, v1});
    f.pm->check_graph_after_each_pass_ = false;
    EXPECT_DEATH(pass::PassMergeViewInst().Run(*f.pm),
                 "internal error: " + testsupport::RegexEscape("ChangeView should have a input."));
  }
}

}  // namespace
}  // namespace qxdk::testing
