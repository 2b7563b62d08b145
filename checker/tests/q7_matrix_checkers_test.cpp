// The first-generation matrix-product, element-wise and split checkers: the findings of each in
// order, and their behaviour on malformed layers.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checker/checker_base.h"
#include "checker/q7_checkers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/shape_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Layer;
using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Shape = std::vector<uint32_t>;
using Messages = std::vector<std::string>;

// A constant differs from a feature only in having data. One byte is enough whatever the shape
// says, so these tensors suit checks that ask whether data is present, not checks that read it.
TensorPtr T(const std::string& name, Shape shape, bool constant = false) {
  auto tensor = std::make_shared<Tensor>(name, std::move(shape));
  if (constant) tensor->data = {1};
  return tensor;
}

// Runs `checker` on a fresh manager of the march; every finding must be under the layer's name.
Messages Checked(const Q7Checker& checker, const Layer& layer, bool q7a) {
  // The source list can stay empty because the checker is called directly. Going through
  // manager.Check would compare the sources with the model's inputs and end the process on a
  // mismatch.
  Q7Q7ACheckerManager manager({}, q7a);
  checker.Check(layer, manager);
  Messages messages;
  // A layer without findings has no entry in the map, so the loop does not run and the empty list
  // returned means a pass. An entry under another name fails the test but does not stop it.
  for (const auto& [name, list] : manager.layer_messages) {
    EXPECT_EQ(name, layer.name);
    messages = list;
  }
  return messages;
}

// The defaults form a product that passes: A of 8x16 times B of 16x32 gives 8x32, with K = 16 on
// both sides. Each case changes a setup of its own, so its findings come from that change alone.
struct GemmSetup {
  std::vector<TensorPtr> inputs = {T("a", {1, 1, 8, 16}), T("b", {1, 1, 16, 32})};
  std::vector<TensorPtr> outputs = {T("d", {1, 1, 8, 32})};
  bool transa = false, transb = false, rounding = false;

  // A template lets GemmLayer and SGemmLayer be built from the same operands. The layer gets the
  // setup's own tensor pointers, so repeated builds refer to the same tensors.
  template <class LayerClass>
  std::shared_ptr<LayerClass> Build() const {
    auto layer = std::make_shared<LayerClass>("gemm", inputs, outputs);
    layer->is_transa_ = transa;
    layer->is_transb_ = transb;
    return layer;
  }
};

// Messages are compared as whole lists, so a case fixes the order of the findings and also that
// nothing else is reported.
TEST(GemmQ7CheckerTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(GemmSetup&)> change;
    Messages want;
  };
  // Both texts end in "is" without a blank, and the cases append the bare rank, as in "the input
  // shape is3". The comparison is exact, so adding a space here would fail the test.
  const std::string input_rank = "gemm layer, the input tensor should be 4-dimensional, but the input shape is";
  const std::string output_rank = "gemm layer, the output tensor should be 4-dimensional, but the output shape is";
  const Case cases[] = {
      {"A times B passes", [](GemmSetup&) {}, {}},
      {"one input", [](GemmSetup& s) { s.inputs.pop_back(); }, {"Invalid input number"}},
      {"four inputs",
       [](GemmSetup& s) {
         // Growing from two to four entries fills both new places with the same tensor. Only the
         // count matters here, since the number check is the one finding expected.
         s.inputs.resize(4, T("c", {1, 1, 8, 32}));
       },
       {"Invalid input number"}},
      {"B of 3 dimensions stops after the output check",
       [](GemmSetup& s) {
         // With A transposed, K would be 8 against B's 16. The missing "Invalid inputs shape"
         // therefore proves that the size rules are not reached once a rank is wrong.
         s.inputs[1] = T("b", {1, 16, 32});
         s.transa = true;
       },
       {input_rank + "3"}},
      {"a flat addend and a flat output",
       [](GemmSetup& s) {
         // The optional third input is held to rank 4 as well, and a wrong input rank does not
         // keep the output from being checked: both findings are expected, input first.
         s.inputs.push_back(T("c", {8, 32}));
         s.outputs[0] = T("d", {8, 32});
       },
       {input_rank + "2", output_rank + "2"}},
      {"null A and no output",
       [](GemmSetup& s) {
         // An empty output list is reported in the same words as a null output 0. Both findings
         // appear, and no rank or size rule may touch the missing tensors afterwards.
         s.inputs[0] = nullptr;
         s.outputs.clear();
       },
       {"Tensor input 0 cannot be null", "Tensor output 0 cannot be null"}},
      {"A transposed with H 2, K = 8 against B's 16",
       [](GemmSetup& s) {
         // Transposing {1, 2, 8, 16} takes K from the third dimension, 8, instead of the fourth,
         // 16. The height of 2 gets its own message in place of the batch one, and the K
         // comparison still follows it.
         s.inputs[0] = T("a", {1, 2, 8, 16});
         s.transa = true;
       },
       {"If a is transposed, the shape h should equal 1", "Invalid inputs shape"}},
      {"A transposed, K = 16",
       [](GemmSetup& s) {
         s.inputs[0] = T("a", {1, 1, 16, 8});
         s.transa = true;
       },
       {}},
      {"B transposed",
       [](GemmSetup& s) {
         // B is stored as 32x16 and read as 16x32, so its K is the last dimension, 16, and matches
         // A's.
         s.inputs[1] = T("b", {1, 1, 32, 16});
         s.transb = true;
       },
       {}},
      {"K 16 against B's 17",
       [](GemmSetup& s) {
         s.inputs[1] = T("b", {1, 1, 17, 32});
       },
       {"Invalid inputs shape"}},
      {"batch 2 of A",
       [](GemmSetup& s) {
         s.inputs[0] = T("a", {2, 1, 8, 16});
       },
       {"Batch matmul is not supported."}},
      {"B of height 2",
       [](GemmSetup& s) {
         // For B a height above 1 counts as a batch, with the same message as a batch of A in the
         // first dimension.
         s.inputs[1] = T("b", {1, 2, 16, 32});
       },
       {"Batch matmul is not supported."}},
      {"B a feature of 2049 channels",
       [](GemmSetup& s) {
         // The channel limit concerns B when transb is off, and 2049 is the first value beyond it.
         // K stays 16, so no other rule interferes.
         s.inputs[1] = T("b", {1, 1, 16, 2049});
       },
       {"matmul input b need transpose, but channel greater than 2048"}},
      {"B a feature of 2048 channels",
       [](GemmSetup& s) {
         // The limit itself is allowed. The output keeps 32 channels although the product would
         // have 2048, so this pass also shows that the checker does not compare the output's size
         // with the operands.
         s.inputs[1] = T("b", {1, 1, 16, 2048});
       },
       {}},
      {"B a constant of 2049 channels",
       [](GemmSetup& s) {
         // Same shape as the refused feature, but with data: the channel limit applies to features
         // and not to constants.
         s.inputs[1] = T("b", {1, 1, 16, 2049}, true);
       },
       {}},
      {"A transposed, a feature of 2049 channels",
       [](GemmSetup& s) {
         // For A the condition is the other way round: the limit applies when transa is set. K is
         // 16 after the transpose, which leaves the channel count as the single finding.
         s.inputs[0] = T("a", {1, 1, 16, 2049});
         s.transa = true;
       },
       {"matmul input a need transpose, but channel greater than 2048"}},
  };
  for (const Case& c : cases) {
    GemmSetup setup;
    c.change(setup);
    // None of the plain matrix-product findings depend on the march, so one expected list serves
    // both values.
    for (bool q7a : {false, true}) {
      EXPECT_EQ(Checked(GemmQ7Checker(), *setup.Build<qxir::GemmLayer>(), q7a), c.want) << c.name;
    }
  }
}

// The scale-quantised product adds two findings of its own: one for rounding, on either march, and
// one for the march, on Q7 whatever the rounding. With both present, rounding comes first.
TEST(SGemmQ7CheckerTest, RoundingAndMarch) {
  struct Case {
    const char* name;
    bool rounding, q7a;
    Messages want;
  };
  const Case cases[] = {
      {"rounding on Q7", true, false, {"Only support truncated mode on Q/Z6", "Unsupported sgemm for Q/Z4"}},
      {"rounding on Q7A", true, true, {"Only support truncated mode on Q/Z6"}},
      {"truncating on Q7", false, false, {"Unsupported sgemm for Q/Z4"}},
      {"truncating on Q7A", false, true, {}},
  };
  for (const Case& c : cases) {
    GemmSetup setup;
    // A batch of 2 shows where the SGemm's own messages stand.
    setup.inputs[0] = T("a", {2, 1, 8, 16});
    auto layer = setup.Build<qxir::SGemmLayer>();
    layer->enable_rounding_ = c.rounding;
    // The batch finding belongs to the rules shared with the plain product. Putting it at the
    // front fixes that those rules run first and that their findings do not stop the checks that
    // follow.
    Messages want = {"Batch matmul is not supported."};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(Checked(SGemmQ7Checker(), *layer, c.q7a), want) << c.name;
  }
}

// The name "elt" is part of several expected messages, so changing it means changing those too. A
// null pointer may be passed for any of the three tensors.
template <class LayerClass>
std::shared_ptr<Layer> Elementwise(TensorPtr a, TensorPtr b, TensorPtr o) {
  return std::make_shared<LayerClass>("elt", std::vector<TensorPtr>{a, b}, std::vector<TensorPtr>{o});
}

// The number of tensors and their ranks come first, and a finding there is the only one. The march
// and the multiplication shapes follow, and these two can both be reported for the same layer.
TEST(ElementwiseQ7CheckerTest, Rules) {
  struct Case {
    const char* name;
    std::shared_ptr<Layer> layer;
    bool q7a;
    Messages want;
  };
  const Shape f = {1, 8, 8, 16};
  using Mul = qxir::ElementwiseMul;
  // Rebuilds the common tail of the multiplication messages. Shapes are given as already joined
  // text such as "1x8x8x16", so the test also fixes how the checker prints them.
  const auto desc = [](const char* a, const char* b, const char* o) {
    return std::string("inputs shapes are ") + a + " and " + b + ", and output shape is " + o + ".";
  };
  const std::string broadcast = "Elementwise multiply only support 1x1xC or HxWx1 broadcast. But ";
  auto three = Elementwise<qxir::ElementwiseAdd>(T("a", f), T("b", f), T("o", f));
  // The helper takes exactly two inputs, so the third is appended to the finished layer.
  three->input_tensors.push_back(T("c", f));
  // Against an input of 1x8x8x16, a multiplicand may be 1x1x1x16 (one value per channel) or
  // 1x8x8x1 (one per position), and the channel form may also stand in front. 1x1x8x16 is refused
  // because it agrees in width and channels but not in height. A 1x1x1x1 multiplicand must be
  // constant. Additions get no such comparison: unequal shapes pass as long as the ranks are in
  // order.
  const Case cases[] = {
      {"an addition passes", Elementwise<qxir::ElementwiseAdd>(T("a", f), T("b", f), T("o", f)), false, {}},
      {"an addition of different shapes is not compared",
       Elementwise<qxir::ElementwiseAdd>(T("a", f), T("b", {1, 1, 8, 3}), T("o", f)),
       false,
       {}},
      {"three inputs",
       three,
       false,
       {"elt layer, number of input should be: 2, number of output should be: 1. But the number of input is: 3, and "
        "the number of output is: 1"}},
      {"an input of rank 1",
       Elementwise<qxir::ElementwiseSub>(T("a", {16}), T("b", {16}), T("o", {16})),
       false,
       {"elt layer, the input shape should in range [2, 5], input output shape should be the same. But the input "
        "shape is1, and output shape is 1"}},
      {"an input of rank 6",
       Elementwise<Mul>(T("a", {1, 1, 8, 8, 16, 1}), T("b", f), T("o", f)),
       false,
       {"elt layer, the input shape should in range [2, 5], input output shape should be the same. But the input "
        "shape is6, and output shape is 4"}},
      {"input rank 4, output rank 3",
       Elementwise<Mul>(T("a", f), T("b", f), T("o", {8, 8, 16})),
       false,
       {"elt layer, the input shape should in range [2, 5], input output shape should be the same. But the input "
        "shape is4, and output shape is 3"}},
      {"a scale-quantised addition on Q7",
       Elementwise<qxir::SElementwiseAdd>(T("a", f), T("b", f), T("o", f)),
       false,
       {"Velna does not support SElementwise layer "}},
      {"a scale-quantised addition on Q7A",
       Elementwise<qxir::SElementwiseAdd>(T("a", f), T("b", f), T("o", f)),
       true,
       {}},
      {"a 1x1xC multiplicand", Elementwise<Mul>(T("a", f), T("b", {1, 1, 1, 16}), T("o", f)), false, {}},
      {"a 1x1xC multiplicand in front", Elementwise<Mul>(T("a", {1, 1, 1, 16}), T("b", f), T("o", f)), false, {}},
      {"an HxWx1 multiplicand", Elementwise<Mul>(T("a", f), T("b", {1, 8, 8, 1}), T("o", f)), false, {}},
      {"a constant scalar", Elementwise<Mul>(T("a", f), T("b", {1, 1, 1, 1}, true), T("o", f)), false, {}},
      {"a scalar feature",
       Elementwise<Mul>(T("a", f), T("b", {1, 1, 1, 1}), T("o", f)),
       false,
       {"Elementwise multiply only support constant scalar if multiplicand shape is 1x1x1. But " +
        desc("1x8x8x16", "1x1x1x1", "1x8x8x16") + " and multiplicand is a feature."}},
      {"a 1x8x16 multiplicand",
       Elementwise<Mul>(T("a", f), T("b", {1, 1, 8, 16}), T("o", f)),
       false,
       {broadcast + desc("1x8x8x16", "1x1x8x16", "1x8x8x16")}},
      {"a 1x1xC multiplicand of another output",
       Elementwise<Mul>(T("a", f), T("b", {1, 1, 1, 16}), T("o", {1, 8, 4, 16})),
       false,
       {"Invalid elementwise multiply inputs and outputs shapes. " + desc("1x8x8x16", "1x1x1x16", "1x8x4x16")}},
      {"equal inputs of another output on Q7 for the scale-quantised kind",
       Elementwise<qxir::SElementwiseMul>(T("a", f), T("b", f), T("o", {1, 8, 4, 16})),
       false,
       {"Velna does not support SElementwise layer ",
        "Input shape should equal to output shape for Elementwise. But " + desc("1x8x8x16", "1x8x8x16", "1x8x4x16")}},
      {"different inputs of rank 3: no broadcast without H, W and C",
       Elementwise<Mul>(T("a", {8, 8, 16}), T("b", {1, 1, 16}), T("o", {8, 8, 16})),
       false,
       {broadcast + desc("8x8x16", "1x1x16", "8x8x16")}},
      {"a null multiplicand",
       Elementwise<Mul>(T("a", f), nullptr, T("o", f)),
       false,
       {"Tensor input 1 cannot be null"}},
      {"a null feature and output",
       Elementwise<Mul>(nullptr, T("b", f), nullptr),
       false,
       {"Tensor input 0 cannot be null", "Tensor output 0 cannot be null"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Checked(ElementwiseQ7Checker(), *c.layer, c.q7a), c.want) << c.name;
}

// Outputs are named out0, out1 and so on by position, and the expected messages quote those names.
std::shared_ptr<Layer> Split(Shape in, std::vector<Shape> outs) {
  std::vector<TensorPtr> outputs;
  for (size_t i = 0; i < outs.size(); ++i) outputs.push_back(T("out" + std::to_string(i), outs[i]));
  return std::make_shared<qxir::SplitLayer>("split", std::vector<TensorPtr>{T("in", std::move(in))}, outputs);
}

TEST(SplitQ7CheckerTest, Rules) {
  struct Case {
    const char* name;
    std::shared_ptr<Layer> layer;
    Messages want;
  };
  // The 16 is fixed in the text, so this prefix fits only inputs with 16 channels that are split
  // along them.
  const std::string sum =
      "The numbers of input shape and sum of outputs shape on splitting dimension are not equal. On "
      "splitting dimension, before splitting is 16, but after splitting is ";
  auto null_output = Split({1, 8, 8, 16}, {{1, 8, 8, 6}, {1, 8, 8, 10}});
  // Split takes shapes and cannot produce a null output, so a valid layer is built first and its
  // second output removed.
  null_output->output_tensors[1] = nullptr;
  // The split dimension is the one where input and first output differ, here 16 against 6 in the
  // last. An output that differs elsewhere is still added before the walk ends: 6 + 8 gives 14 and
  // the last 2 is not counted, while 6 + 10 gives 16 and raises no sum finding. Dimensions are
  // counted from 0, so "1th" is the height.
  const Case cases[] = {
      {"6 and 10 of 16", Split({1, 8, 8, 16}, {{1, 8, 8, 6}, {1, 8, 8, 10}}), {}},
      {"6 and 8 of 16", Split({1, 8, 8, 16}, {{1, 8, 8, 6}, {1, 8, 8, 8}}), {sum + "14."}},
      {"one output",
       Split({1, 8, 8, 16}, {{1, 8, 8, 16}}),
       {"split layer must have exactly one input tensor, at least 2 output tensors. But size of input is 1, and the "
        "output is 1"}},
      {"an empty output is passed over", Split({1, 8, 8, 16}, {{1, 8, 8, 6}, {}, {1, 8, 8, 10}}), {}},
      {"a second output of another height",
       Split({1, 8, 8, 16}, {{1, 8, 8, 6}, {1, 4, 8, 10}}),
       {"The outputs of tensors expect the same shape except split dimension, but provided tensor out1 has different "
        "shape from the input tensor. The 1th dimension difference detected. It is 4 in out1, but it is 8 in input "
        "tensor."}},
      {"the walk ends at the first different output",
       Split({1, 8, 8, 16}, {{1, 8, 8, 6}, {1, 4, 8, 8}, {1, 8, 8, 2}}),
       {"The outputs of tensors expect the same shape except split dimension, but provided tensor out1 has different "
        "shape from the input tensor. The 1th dimension difference detected. It is 4 in out1, but it is 8 in input "
        "tensor.",
        sum + "14."}},
      {"a null output", null_output, {"Tensor output 1 cannot be null", sum + "6."}},
      // In 32 bits the sum wraps to 16 and passes.
      {"sizes that wrap 32 bits", Split({1, 8, 8, 16}, {{1, 8, 8, 4294967295u}, {1, 8, 8, 17}}), {sum + "4294967312."}},
  };
  for (const Case& c : cases) {
    for (bool q7a : {false, true}) EXPECT_EQ(Checked(SplitQ7Checker(), *c.layer, q7a), c.want) << c.name;
  }
}

// The first generation relies on the march-independent checker having run before it, and ends the
// process on layers that one refuses. Both halves are tested on the same layers, so loosening the
// earlier checker shows up here.
TEST(SplitQ7CheckerTest, LayersTheMarchIndependentCheckRefusesAreInternalErrors) {
  struct Case {
    const char* name;
    std::shared_ptr<Layer> layer;
    const char* message;
  };
  // The first output decides the split dimension. If it equals the input, no dimension is left; if
  // it differs in height (4 of 8) and channels (6 of 16), there are two. Both end in an internal
  // error, as does an input that has size 0 in the split dimension.
  const Case cases[] = {
      {"ranks of input and first output", Split({1, 8, 8, 16}, {{1, 8, 16}, {1, 8, 8, 10}}),
       "invalid input and output dimension of split layer."},
      {"rank 0", Split({}, {{}, {}}), "invalid split dimension number of split layer."},
      {"nothing split", Split({1, 8, 8, 16}, {{1, 8, 8, 16}, {1, 8, 8, 16}}),
       "invalid split dimension number of split layer."},
      {"two dimensions split", Split({1, 8, 8, 16}, {{1, 4, 8, 6}, {1, 4, 8, 10}}),
       "split qxir only support split one dimension once."},
      {"a split of size 0", Split({1, 8, 8, 0}, {{1, 8, 8, 6}, {1, 8, 8, 10}}),
       "invalid split dimension number of split layer."},
      {"rank of a later output", Split({1, 8, 8, 16}, {{1, 8, 8, 6}, {8, 8, 10}}),
       "invalid input and output dimension of split layer."},
  };
  for (const Case& c : cases) {
    // The statement runs in a child process, so its end does not stop the loop. The text is
    // matched as a regular expression against what the child wrote to stderr.
    EXPECT_DEATH(Checked(SplitQ7Checker(), *c.layer, false), std::string("internal error: ") + c.message) << c.name;
    // The march-independent checker reports each of them, so the first generation never sees one.
    QxirCheckerManager manager;
    CreateQxirCheckers()->at(Layer::Split)->Check(*c.layer, manager);
    EXPECT_FALSE(manager.layer_messages.empty()) << c.name;
  }
}

// Nothing is asserted about the findings: the test passes if no checker ends the process. The
// fixed seed repeats the same numbers on each run, so a failure can be reproduced with the same
// build.
TEST(Q7MatrixCheckersPropertyTest, RandomLayersNeverEndTheProcess) {
  std::mt19937 random(215);
  // Returns 0 to n - 1. n must not be 0, as the remainder would be undefined; callers that pass a
  // rank test for an empty shape first.
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  // Half of the draws are small sizes from 1 to 8. The others aim at edges: 0, the three largest
  // 32-bit values, and 2040 to 2059, which lies around the limit of 2048 channels.
  const auto dimension = [&]() -> uint32_t {
    switch (pick(6)) {
      case 0:
        return 0;
      case 1:
        return 4294967295u - pick(3);
      case 2:
        return 2040u + pick(20);
      default:
        return 1u + pick(8);
    }
  };
  // Two thirds of the shapes have rank 4, the others 0 to 11, which covers the empty shape and
  // ranks beyond the elementwise limit of 5. The extra share of ones makes broadcasts and batches
  // of 1 likely enough to get past the early checks.
  const auto shape = [&]() {
    Shape s(pick(3) == 0 ? pick(12) : 4);
    for (uint32_t& d : s) d = pick(3) == 0 ? 1 : dimension();
    return s;
  };
  const auto tensor = [&](const char* name) -> TensorPtr {
    if (pick(10) == 0) return nullptr;
    auto t = T(name, shape(), pick(3) == 0);
    t->element_type = static_cast<Tensor::element_type_t>(pick(18));
    return t;
  };
  const auto tensors = [&](uint32_t usual) {
    // One list in six has a random length of 0 to 4, so missing and surplus tensors occur too.
    std::vector<TensorPtr> list(pick(6) == 0 ? pick(5) : usual);
    for (TensorPtr& t : list) t = tensor("t");
    return list;
  };
  // A split whose outputs mostly cut the input along one axis, now and then with a flaw.
  const auto split = [&]() -> std::shared_ptr<Layer> {
    if (pick(3) == 0) return std::make_shared<qxir::SplitLayer>("split", tensors(1), tensors(2 + pick(3)));
    const Shape in = shape();
    // An empty shape has no axis to draw, and pick(0) would divide by zero.
    const uint32_t axis = in.empty() ? 0 : pick(static_cast<uint32_t>(in.size()));
    std::vector<TensorPtr> outputs(pick(6));
    uint32_t left = in.empty() ? 0 : in[axis];
    for (size_t i = 0; i < outputs.size(); ++i) {
      Shape s = in;
      if (!s.empty()) {
        // The last output takes all that is left, so the parts add up to the input: 8 may become 3
        // and then 5. The bound is computed in 64 bits because left can be 4294967295, and adding
        // 1 in 32 bits would give a divisor of 0.
        s[axis] = i + 1 == outputs.size() ? left : static_cast<uint32_t>(random() % (uint64_t{left} + 1));
        left -= s[axis];
      }
      // The replaced size may fall on the split axis, which breaks the sum, or on another one,
      // which breaks the match with the input.
      if (pick(10) == 0 && !s.empty()) s[pick(static_cast<uint32_t>(s.size()))] = dimension();
      if (pick(12) == 0) s.clear();
      outputs[i] = pick(12) == 0 ? nullptr : T("out", s);
    }
    return std::make_shared<qxir::SplitLayer>("split", std::vector<TensorPtr>{T("in", in)}, outputs);
  };
  const std::shared_ptr<QxirCheckerSet> qxir_checkers = CreateQxirCheckers();
  int splits_checked = 0;
  for (int round = 0; round < 4000; ++round) {
    std::shared_ptr<Layer> layer;
    std::shared_ptr<Q7Checker> checker;
    switch (pick(8)) {
      case 0: {
        auto gemm = std::make_shared<qxir::GemmLayer>("gemm", tensors(2 + pick(2)), tensors(1));
        gemm->is_transa_ = pick(2);
        gemm->is_transb_ = pick(2);
        layer = gemm;
        checker = std::make_shared<GemmQ7Checker>();
        break;
      }
      case 1: {
        auto gemm = std::make_shared<qxir::SGemmLayer>("sgemm", tensors(2 + pick(2)), tensors(1));
        gemm->is_transa_ = pick(2);
        gemm->is_transb_ = pick(2);
        gemm->enable_rounding_ = pick(2);
        layer = gemm;
        checker = std::make_shared<SGemmQ7Checker>();
        break;
      }
      case 2:
        layer = std::make_shared<qxir::ElementwiseMul>("elt", tensors(2), tensors(1));
        break;
      case 3:
        layer = std::make_shared<qxir::SElementwiseMul>("elt", tensors(2), tensors(1));
        break;
      case 4:
        layer = std::make_shared<qxir::ElementwiseAdd>("elt", tensors(2), tensors(1));
        break;
      case 5:
        // The two branches create pointers to different classes, so the first is converted to the
        // base pointer to give the conditional a common type.
        layer = pick(2) ? std::shared_ptr<Layer>(std::make_shared<qxir::SElementwiseAdd>("elt", tensors(2), tensors(1)))
                        : std::make_shared<qxir::ElementwiseSub>("elt", tensors(2), tensors(1));
        break;
      default:
        layer = split();
        checker = std::make_shared<SplitQ7Checker>();
    }
    // The four elementwise cases leave the checker unset and share this one.
    if (checker == nullptr) checker = std::make_shared<ElementwiseQ7Checker>();
    if (layer->GetLayerType() == Layer::Split) {
      // As in the layer check: the first generation sees a split only after the march-independent
      // checker has passed it.
      QxirCheckerManager qxir_manager;
      qxir_checkers->at(Layer::Split)->Check(*layer, qxir_manager);
      // Without this skip, a refused split would reach an internal error and end the whole test
      // run.
      if (!qxir_manager.layer_messages.empty()) continue;
      ++splits_checked;
    }
    for (bool q7a : {false, true}) {
      Q7Q7ACheckerManager manager({}, q7a);
      checker->Check(*layer, manager);
    }
  }
  // Two of the eight draws are splits, about 1000 of the 4000 rounds. If nearly all were refused
  // beforehand, the loop would say nothing about the split checker, so a minimum must get through.
  EXPECT_GT(splits_checked, 50);
}

}  // namespace
}  // namespace qxdk::checker
