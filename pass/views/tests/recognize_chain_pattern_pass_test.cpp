// The chain pattern engine and its catalogue: trial order, what a chain needs to match, and the
// rewrites with their names, modes, shapes and buffers.
#include <gtest/gtest.h>

#include <algorithm>

#include "inst/shape_insts.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/tests/view_evaluator.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

using pass::PassRecognizeChangviewTransposePattern;

// Output dim i is input dim perm[i]: (1, 4, 6, 8) under {0, 3, 1, 2} becomes (1, 8, 4, 6). perm
// needs at least four entries, since operator[] does not check.
T4<uint32_t> Permuted(const T4<uint32_t>& dims, const std::vector<uint32_t>& perm) {
  return {dims.dim(perm[0]), dims.dim(perm[1]), dims.dim(perm[2]), dims.dim(perm[3])};
}

std::shared_ptr<Tensor> Output(const std::string& name, const T4<uint32_t>& dims) {
  auto t = MakeFeature(name, dims);
  t->SetFeatureType(kFeatureModelOutput);
  t->SetOutputIndex(0);
  return t;
}

// A chain built step by step from x; each step's output is a new feature unless it is the last
// and `last_output` is given.
struct ChainBuilder {
  // x and current start as the same tensor. x stays the chain's input while current moves on with
  // each step, so it ends as the chain's final tensor.
  explicit ChainBuilder(const T4<uint32_t>& dims) : x(MakeFeature("x", dims)), current(x) {}

  ChainBuilder& Transpose(const std::string& name, const std::vector<uint32_t>& perm) {
    auto out = MakeFeature(name + "_out", Permuted(current->GetRealDim(), perm));
    auto t = MakeTransposeInst(name, current, out);
    t->SetPerm(perm);
    insts.push_back(t);
    current = out;
    return *this;
  }

  // Unlike Transpose, the caller gives the output dims, and they must hold as many elements as the
  // current tensor: (1, 8, 4, 6) and (1, 2, 4, 24) both hold 192. Nothing here checks this.
  ChainBuilder& View(const std::string& name, const T4<uint32_t>& dims, int32_t mode = 7) {
    auto out = MakeFeature(name + "_out", dims);
    insts.push_back(MakeChangeViewInst(name, current, out, mode));
    current = out;
    return *this;
  }

  // x has to be declared before current: members are initialised in declaration order, and current
  // is a copy of x.
  std::shared_ptr<Tensor> x;
  std::shared_ptr<Tensor> current;
  std::vector<std::shared_ptr<Inst>> insts;
};

// P9 on x = (1, 4, 6, 8): (1, 8, 4, 6), regrouped to (1, 2, 4, 24), then (1, 2, 24, 4).
ChainBuilder P9Chain() {
  ChainBuilder b({1, 4, 6, 8});
  b.Transpose("f", {0, 3, 1, 2}).View("v", {1, 2, 4, 24}).Transpose("t", {0, 1, 3, 2});
  return b;
}

// The pairs fall by length first, then by priority. Equal pairs, such as P4 and P6 at (4, 2), look
// alike in this list, so it does not fix their order; the shared-matcher checks after it pin some
// positions more closely.
TEST(PassRecognizeChangviewTransposePatternTest, TrialOrderIsLongestThenHighestPriority) {
  const PassRecognizeChangviewTransposePattern pass;
  std::vector<std::pair<uint64_t, uint64_t>> order;
  for (const auto& p : pass.patterns()) {
    order.emplace_back(p.length, p.priority);
    EXPECT_EQ(p.length, p.matchers.size());
  }
  // P7, P4, P6, P1, P2, P8, P9, P3, P5.
  EXPECT_EQ(order, (std::vector<std::pair<uint64_t, uint64_t>>{
                       {4, 3}, {4, 2}, {4, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 1}, {3, 1}}));
  // P3 and P5 share their first two matchers; P1 and P2 their middle one.
  const auto& p = pass.patterns();
  // The indices follow the order above: 7 is P3, 8 is P5, 3 is P1 and 4 is P2. A new pattern
  // placed ahead of them shifts these numbers.
  EXPECT_EQ(p[7].matchers[0], p[8].matchers[0]);
  EXPECT_EQ(p[7].matchers[1], p[8].matchers[1]);
  EXPECT_EQ(p[7].matchers[0], p[7].matchers[2]) << "P3 holds one matcher twice";
  EXPECT_EQ(p[3].matchers[1], p[4].matchers[1]);
}

TEST(PassRecognizeChangviewTransposePatternTest, P9Rewrite) {
  ChainBuilder b = P9Chain();
  auto y = b.current;
  auto producer = MakeTestInst(CONV, "producer", {MakeFeature("p", {1, 4, 6, 8})}, {b.x});
  auto reader = MakeTestInst(CONV, "reader", {y}, {MakeFeature("z")});
  auto origin = MakeTestInst(CONV, "origin", {}, {});
  // With an origin set on the chain's first instruction, both new instructions must carry that
  // origin rather than the first transpose itself.
  b.insts[0]->SetOriginalInst(origin.get());
  std::vector<std::shared_ptr<Inst>> insts{producer};
  insts.insert(insts.end(), b.insts.begin(), b.insts.end());
  insts.push_back(reader);
  TensorValues inputs;
  inputs[b.x.get()] = DistinctValues(*b.x, 0);
  // The expected values come from the old chain, evaluated before the pass can touch the graph. x
  // holds distinct values, so an element that lands in the wrong place shows up.
  const TensorValues before = EvaluateDataMoves(b.insts, inputs);

  PassFixture f(kMarchV31, insts);
  PassRecognizeChangviewTransposePattern().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "combine_hw_f", "split_nc_f", "reader"}));
  EXPECT_EQ(f.pm->num_changes_, 1u);
  const auto& first = dynamic_cast<const ChangeViewInst&>(*f.pm->insts_[1]);
  const auto& second = dynamic_cast<const ChangeViewInst&>(*f.pm->insts_[2]);
  EXPECT_EQ(first.change_kind, 9);
  EXPECT_EQ(second.change_kind, 8);
  EXPECT_FALSE(first.GetViewMode());
  EXPECT_FALSE(second.GetViewMode());
  EXPECT_EQ(first.inputs.at(0), b.x);
  ASSERT_EQ(first.inputs.size(), 2u);
  EXPECT_EQ(first.outputs.at(0)->name, "output_combine_hw_for_x");
  // The two middle dims are joined, 4 * 6 = 24, and the 8 stays last. The second view then splits
  // the 8 into 2 * 4 to reach y's (1, 2, 24, 4).
  EXPECT_EQ(first.outputs.at(0)->GetRealDim(), (T4<uint32_t>{1, 1, 24, 8}));
  EXPECT_EQ(first.inputs[1]->name, "Buf_for_output_combine_hw_for_x");
  // The second input of each new view is a buffer with the dims of its data input: x's here, and
  // those of the first view's output for the second view.
  EXPECT_EQ(first.inputs[1]->GetRealDim(), (T4<uint32_t>{1, 4, 6, 8}));
  ASSERT_EQ(second.inputs.size(), 2u);
  EXPECT_EQ(second.inputs[0], first.outputs[0]);
  EXPECT_EQ(second.inputs[1]->name, "Buf_for_" + y->name);
  EXPECT_EQ(second.inputs[1]->GetRealDim(), (T4<uint32_t>{1, 1, 24, 8}));
  EXPECT_EQ(first.inputs[1]->GetTensorType(), kTensorSramBuffer);
  EXPECT_EQ(second.inputs[1]->GetTensorType(), kTensorSramBuffer);
  // The rewrite writes the chain's own final tensor rather than a new one, which is why the reader
  // needs no change.
  EXPECT_EQ(second.outputs.at(0), y);
  EXPECT_EQ(first.original_inst, origin);
  EXPECT_EQ(second.original_inst, origin);
  EXPECT_EQ(reader->inputs[0], y);
  const TensorValues after = EvaluateDataMoves({f.pm->insts_[1], f.pm->insts_[2]}, inputs);
  EXPECT_EQ(after.at(y.get()), before.at(y.get()));
}

// Each case is the P9 chain with one condition broken, so a match here points to that condition.
// The first two keep the chain whole and change only the target.
TEST(PassRecognizeChangviewTransposePatternTest, ChainsThatDoNotMatch) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t middle_mode;
    bool extra_reader;
    bool middle_is_output;
  };
  const Case kCases[] = {
      {"first generation", kMarchQ7, 7, false, false},
      {"Q7A", kMarchQ7A, 7, false, false},
      {"middle view of mode 8", kMarchV31, 8, false, false},
      {"middle tensor with a second reader", kMarchV3E, 7, true, false},
      {"middle tensor is a model output", kMarchV3S, 7, false, true},
  };
  for (const Case& c : kCases) {
    ChainBuilder b({1, 4, 6, 8});
    b.Transpose("f", {0, 3, 1, 2});
    // The mark has to be set between the two steps: current is the transpose's output only until
    // View moves it on. A model output must still be written after the pass, so a chain cannot
    // swallow it.
    if (c.middle_is_output) {
      b.current->SetFeatureType(kFeatureModelOutput);
      b.current->SetOutputIndex(1);
    }
    b.View("v", {1, 2, 4, 24}, c.middle_mode).Transpose("t", {0, 1, 3, 2});
    std::vector<std::shared_ptr<Inst>> insts = b.insts;
    // The extra convolution reads f's output, which a rewritten chain would no longer produce.
    if (c.extra_reader) insts.push_back(MakeTestInst(CONV, "extra", {b.insts[0]->outputs[0]}, {MakeFeature("e")}));
    PassFixture f(c.march, insts);
    PassRecognizeChangviewTransposePattern().Run(*f.pm);
    // The vectors hold pointers, so this asks for the very same instructions in the same order,
    // not just equal names.
    EXPECT_EQ(f.pm->insts_, insts) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
  }
}

TEST(PassRecognizeChangviewTransposePatternTest, OtherInstructionsKeepTheirOrder) {
  std::vector<std::shared_ptr<Inst>> insts;
  for (int i = 0; i < 4; ++i) insts.push_back(MakeTestInst(CONV, "c" + std::to_string(i), {}, {MakeFeature("o")}));
  PassFixture f(kMarchV31, insts);
  PassRecognizeChangviewTransposePattern().Run(*f.pm);
  EXPECT_EQ(f.pm->insts_, insts);
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

// x (2, 3, 4, 5) to (2, 5, 3, 4), then (2, 1, 5, 12), then a transpose into a model output. With
// (0,3,1,2) last it is P3; with (0,1,3,2) last the chain is also P9's, which is tried before P5.
TEST(PassRecognizeChangviewTransposePatternTest, P3WritesAModelOutputAndP9ShadowsP5) {
  for (bool p5 : {false, true}) {
    ChainBuilder b({2, 3, 4, 5});
    b.Transpose("f", {0, 3, 1, 2}).View("v", {2, 1, 5, 12});
    // y is built by hand because the builder would end the chain in an ordinary feature. Its dims
    // are the view's (2, 1, 5, 12) under the last permutation: {0, 1, 3, 2} gives (2, 1, 12, 5)
    // and {0, 3, 1, 2} gives (2, 12, 1, 5).
    auto y = Output("y", p5 ? T4<uint32_t>{2, 1, 12, 5} : T4<uint32_t>{2, 12, 1, 5});
    auto last = MakeTransposeInst("t", b.current, y);
    last->SetPerm(p5 ? std::vector<uint32_t>{0, 1, 3, 2} : std::vector<uint32_t>{0, 3, 1, 2});
    // This step bypasses the builder, so b.current is still the view's output and the checks below
    // have to use y.
    b.insts.push_back(last);
    TensorValues inputs;
    inputs[b.x.get()] = DistinctValues(*b.x, 0);
    const TensorValues before = EvaluateDataMoves(b.insts, inputs);
    PassFixture f(kMarchV3E, b.insts);
    PassRecognizeChangviewTransposePattern().Run(*f.pm);
    const std::vector<std::string> want =
        p5 ? std::vector<std::string>{"combine_hw_f", "split_nc_f"} : std::vector<std::string>{"combine_hf"};
    ASSERT_EQ(InstNames(f.pm->insts_), want) << p5;
    const auto& view = dynamic_cast<const ChangeViewInst&>(*f.pm->insts_.back());
    EXPECT_EQ(view.change_kind, p5 ? 8 : 9) << p5;
    EXPECT_EQ(view.outputs[0], y) << p5;
    EXPECT_TRUE(y->IsModelOutput()) << p5;
    EXPECT_EQ(f.pm->num_changes_, 1u) << p5;
    EXPECT_EQ(EvaluateDataMoves(f.pm->insts_, inputs).at(y.get()), before.at(y.get())) << p5;
  }
}

// Two P9 chains share their view, which reads both first transposes' outputs: the chain that
// starts earlier is rewritten, the other's first transpose stays.
TEST(PassRecognizeChangviewTransposePatternTest, OverlappingChainsTheEarlierWins) {
  ChainBuilder b = P9Chain();
  auto other_in = MakeFeature("w", {1, 4, 6, 8});
  auto other = MakeTransposeInst("other", other_in, MakeFeature("other_out", {1, 8, 4, 6}));
  other->SetPerm({0, 3, 1, 2});
  // Now both f, v, t and other, v, t have the shape of P9. The first rewrite uses up v and t,
  // which leaves `other` nothing to match with.
  b.insts[1]->inputs.push_back(other->outputs[0]);
  std::vector<std::shared_ptr<Inst>> insts = b.insts;
  insts.push_back(other);
  PassFixture f(kMarchV31, insts);
  // The list puts `other` after the view that reads its output, so the graph check is off.
  f.pm->check_graph_after_each_pass_ = false;
  PassRecognizeChangviewTransposePattern().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"combine_hw_f", "split_nc_f", "other"}));
  EXPECT_EQ(f.pm->num_changes_, 1u);
}

// One chain of each pattern that P9 and P3 do not show: the rewrite's names, and the final tensor
// holds the same elements in the same order.
TEST(PassRecognizeChangviewTransposePatternTest, EachPatternKeepsTheElementOrder) {
  struct Step {
    std::vector<uint32_t> perm;  ///< a transpose when set
    T4<uint32_t> view;           ///< else a mode-7 view to these dims
  };
  struct Case {
    const char* name;
    T4<uint32_t> x;
    std::vector<Step> steps;
    std::vector<std::string> rewritten;
  };
  // The P7 case runs (2, 3, 4, 5), (2, 12, 1, 5), (2, 1, 12, 5), (1, 2, 12, 5), (1, 4, 6, 5). Its
  // first three steps already fit P2, so it is rewritten whole only because longer patterns are
  // tried first. Views in a new case must keep the element count, 120 in this one.
  const Case kCases[] = {
      {"P1", {2, 3, 4, 5}, {{{}, {6, 1, 4, 5}}, {{0, 2, 1, 3}, {}}, {{}, {6, 2, 2, 5}}}, {"combine_hcf", "split_wf"}},
      {"P2", {2, 3, 4, 6}, {{{}, {2, 12, 2, 3}}, {{0, 2, 1, 3}, {}}, {{}, {4, 1, 12, 3}}}, {"combine_hcf", "split_cf"}},
      {"P4",
       {1, 2, 3, 4},
       {{{}, {1, 2, 4, 3}}, {{0, 2, 3, 1}, {}}, {{}, {4, 1, 3, 2}}, {{0, 1, 3, 2}, {}}},
       {"transpose_hwf", "split_cf"}},
      {"P6",
       {1, 2, 3, 4},
       {{{}, {1, 6, 2, 2}}, {{0, 2, 3, 1}, {}}, {{}, {2, 1, 2, 6}}, {{0, 1, 3, 2}, {}}},
       {"combine_hwf", "split_cf"}},
      {"P7 over its P2 prefix",
       {2, 3, 4, 5},
       {{{}, {2, 12, 1, 5}}, {{0, 2, 1, 3}, {}}, {{}, {1, 2, 12, 5}}, {{}, {1, 4, 6, 5}}},
       {"combine_hw_f", "split_c_f", "split_wf"}},
      {"P8",
       {2, 3, 4, 5},
       {{{}, {1, 2, 12, 5}}, {{0, 2, 1, 3}, {}}, {{}, {1, 1, 12, 10}}},
       {"combine_hw_f", "combine_nc_f"}},
  };
  for (const Case& c : kCases) {
    ChainBuilder b(c.x);
    for (size_t k = 0; k < c.steps.size(); ++k) {
      // The rewrite's names end in the name of the chain's first step, so that step has to be "f"
      // for names such as combine_hcf to come out.
      const std::string name = k == 0 ? "f" : "s" + std::to_string(k);
      if (c.steps[k].perm.empty()) {
        b.View(name, c.steps[k].view);
      } else {
        b.Transpose(name, c.steps[k].perm);
      }
    }
    TensorValues inputs;
    inputs[b.x.get()] = DistinctValues(*b.x, 0);
    const TensorValues before = EvaluateDataMoves(b.insts, inputs);
    PassFixture f(kMarchV3S, b.insts);
    PassRecognizeChangviewTransposePattern().Run(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), c.rewritten) << c.name;
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
    // back() on an empty vector is undefined, so the test stops here if the pass left nothing.
    ASSERT_FALSE(f.pm->insts_.empty()) << c.name;
    EXPECT_EQ(f.pm->insts_.back()->outputs.at(0), b.current) << c.name;
    const TensorValues after = EvaluateDataMoves(f.pm->insts_, inputs);
    ASSERT_TRUE(after.count(b.current.get())) << c.name;
    EXPECT_EQ(after.at(b.current.get()), before.at(b.current.get())) << c.name;
  }
}

TEST(PassRecognizeChangviewTransposePatternTest, R4MakesATransposeThenAView) {
  // P4: regroup W, C; 0231; regroup N, H; 0132. x (1, 2, 3, 4).
  ChainBuilder b({1, 2, 3, 4});
  b.View("f", {1, 2, 4, 3}).Transpose("t1", {0, 2, 3, 1}).View("v", {4, 1, 3, 2}).Transpose("t2", {0, 1, 3, 2});
  PassFixture f(kMarchV31, b.insts);
  PassRecognizeChangviewTransposePattern().Run(*f.pm);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"transpose_hwf", "split_cf"}));
  const auto& t = dynamic_cast<const TransposeInst&>(*f.pm->insts_[0]);
  // The new transpose swaps only the two middle dims, so (1, 2, 3, 4) becomes (1, 3, 2, 4). It has
  // a single input, without the buffer that the views get.
  EXPECT_EQ(t.perm_, (std::vector<uint32_t>{0, 2, 1, 3}));
  EXPECT_EQ(t.inputs, (std::vector<std::shared_ptr<Tensor>>{b.x}));
  EXPECT_EQ(t.outputs[0]->name, "transpos_hw_output_for_x");
  EXPECT_EQ(t.outputs[0]->GetRealDim(), (T4<uint32_t>{1, 3, 2, 4}));
  // No origin was set on this chain, so its first instruction serves as the origin.
  EXPECT_EQ(t.original_inst, b.insts[0]);
  const auto& view = dynamic_cast<const ChangeViewInst&>(*f.pm->insts_[1]);
  EXPECT_EQ(view.change_kind, 8);
  EXPECT_EQ(view.outputs[0], b.current);
}

TEST(PassRecognizeChangviewTransposePatternTest, R7Tensors) {
  const PassRecognizeChangviewTransposePattern pass;
  const auto& r7 = pass.patterns().front().rewrite;  // P7 is tried first
  auto x = MakeFeature("x", {2, 3, 4, 5});
  auto f0 = MakeChangeViewInst("f", x, MakeFeature("m", {2, 12, 1, 5}), 7);
  auto y = MakeFeature("y", {1, 4, 6, 5});
  PassFixture f(kMarchV31);
  // The rewrite is called directly, with no matching: it gets the chain's first instruction, which
  // leads to x, and the final tensor. The pass manager starts empty, so its list ends up with just
  // the three new views.
  r7(*f.pm, f0, y);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"combine_hw_f", "split_c_f", "split_wf"}));
  const auto& insts = f.pm->insts_;
  const Tensor& t1 = *insts[0]->outputs[0];
  const Tensor& t2 = *insts[1]->outputs[0];
  EXPECT_EQ(t1.name, "output_combine_hw_for_x");
  EXPECT_EQ(t1.GetRealDim(), (T4<uint32_t>{2, 1, 12, 5}));
  EXPECT_EQ(t2.name, "splict_c_for_output_combine_hw_for_x");
  // The 10 is x's first dim times its last, 2 * 5. Divided by y's last dim, 5, it gives k = 2,
  // which becomes the second dim.
  EXPECT_EQ(t2.GetRealDim(), (T4<uint32_t>{1, 2, 12, 5})) << "k = 10 / 5";
  EXPECT_EQ(insts[0]->inputs[1]->name, "Buf_for_output_combine_hw_for_x");
  EXPECT_EQ(insts[0]->inputs[1]->GetRealDim(), (T4<uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(insts[1]->inputs[1]->name, "Buf_for_output_combine_hw_for_x");
  EXPECT_EQ(insts[1]->inputs[1]->GetRealDim(), (T4<uint32_t>{2, 1, 12, 5}));
  EXPECT_EQ(insts[2]->inputs[1]->name, "Buf_for_y");
  EXPECT_EQ(insts[2]->inputs[1]->GetRealDim(), t2.GetRealDim());
  EXPECT_EQ(insts[2]->outputs[0], y);
  const std::vector<int32_t> modes{9, 8, 9};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(dynamic_cast<const ChangeViewInst&>(*insts[i]).change_kind, modes[i]);

  // y's last dim is now 3, and 10 / 3 leaves 1, so there is no whole k. The death check runs the
  // call in a child process, so the abort does not end the test.
  auto bad_y = MakeFeature("bad", {1, 4, 6, 3});
  PassFixture g(kMarchV31);
  EXPECT_DEATH(r7(*g.pm, f0, bad_y), "internal error: " + testsupport::RegexEscape("10 cannot be divisible by 3"));
}

TEST(PassRecognizeChangviewTransposePatternDeathTest, MissingMapper) {
  const PassRecognizeChangviewTransposePattern pass;
  auto f0 = MakeChangeViewInst("f", MakeFeature("x", {2, 3, 4, 5}), MakeFeature("m"), 7);
  PassFixture f(kMarchV31);
  // CreateFeature alone sets no real dims, so the rewrite fails when it asks for y's.
  EXPECT_DEATH(pass.patterns().front().rewrite(*f.pm, f0, Tensor::CreateFeature("y", ELEMENT_TYPE_INT8)),
               "internal error: " + testsupport::RegexEscape("should SetRealDimVectorAndMapper first"));
}

}  // namespace
}  // namespace qxdk::testing
