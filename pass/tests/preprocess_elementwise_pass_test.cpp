// PassPreProcessElementwise over small graphs on both generations: the modes, inputs and shift
// literals it leaves, and a second run that changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inst/elementwise_insts.h"
#include "pass/passes.h"
#include "pass/tests/pass_test_support.h"

namespace qxdk::testing {
namespace {

// The second generation's shift packing is the march's business; this stand-in keeps the packed
// values readable: the shift literals after the operands become one int32 literal holding them.
class PackingV31March : public TestV31March {
 public:
  using TestV31March::TestV31March;
  // Everything behind the operands is taken as a shift literal, so GetOperandNumber must fit the
  // mode the instruction has by now. Afterwards exactly one literal follows the operands.
  void EncodeElementwiseShift(Inst& inst) const override {
    auto& e = static_cast<ElementwiseInst&>(inst);
    std::vector<int32_t> packed;
    while (e.inputs.size() > static_cast<size_t>(e.GetOperandNumber())) {
      const std::vector<int8_t>& values = e.inputs.back()->GetData<int8_t>();
      // The literals are popped from the back, so each one goes in front of what is already
      // packed. For an add with {2, 2} and {1, 1}, the {1, 1} comes off first and the result still
      // reads {2, 2, 1, 1}.
      packed.insert(packed.begin(), values.begin(), values.end());
      e.inputs.pop_back();
    }
    auto encoded = Tensor::CreateLiteral(e.name + "_encoded_shift", ELEMENT_TYPE_INT32);
    encoded->SetChannelDimVectorMapper();
    // The size has to be read before the next line moves the values away.
    encoded->SetRealDimVector({static_cast<uint32_t>(packed.size())});
    encoded->SetData(std::move(packed));
    encoded->SetEncoded();
    e.inputs.push_back(encoded);
  }
};

std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims, int8_t shift) {
  auto t = MakeFeature(name, dims);
  t->SetShift(shift);
  return t;
}

std::shared_ptr<Tensor> Input(const std::string& name, const T4<uint32_t>& dims, int8_t shift) {
  auto t = Feature(name, dims, shift);
  t->SetFeatureType(kFeatureModelInput);
  return t;
}

// Owns the march, the options and the manager built over them. The manager is given plain pointers
// to the first two, so they are declared before it and outlive it, and a Graph has to stay where
// it was built because options lives inside it.
struct Graph {
  std::unique_ptr<MarchConfig> march;
  CompilerOptions options;
  std::unique_ptr<pass::PassManager> pm;

  Graph(uint32_t code, std::vector<std::shared_ptr<Inst>> insts) {
    if (code == kMarchQ7 || code == kMarchQ7A) {
      march = MakeTestMarch(code);
    } else {
      march = std::make_unique<PackingV31March>(code);
    }
    options.pe_num = 1;
    pm = std::make_unique<pass::PassManager>(march.get(), &options, std::move(insts), nullptr);
    // With this on, a run that leaves the instructions in a broken order fails at once instead of
    // in a later comparison.
    pm->check_graph_after_each_pass_ = true;
  }

  // Runs the pass until a sweep counts nothing.
  void Run(uint32_t flags) {
    // With flag 0x20 the one entry runs twice in a row, and the runner itself then insists that
    // the second run changes nothing.
    pass::PassList passes{std::make_shared<pass::PassPreProcessElementwise>()};
    pm->RunPasses(flags, passes, nullptr, nullptr);
  }

  // One more run of the pass on its own: the changes it counts.
  uint64_t RunOnce() {
    // The counter still holds what earlier runs added, so it is cleared to make the result the
    // count of this run alone. The pass is called directly, without sweeps or the runner's checks.
    pm->num_changes_ = 0;
    pass::PassPreProcessElementwise().Run(*pm);
    return pm->num_changes_;
  }

  // Per instruction: name, mode and input names.
  std::vector<std::string> Describe() const {
    // The mode number appears only for elementwise instructions, as in "add 32 a b
    // add_encoded_shift". A line without a number therefore shows an instruction that was not
    // lowered.
    std::vector<std::string> lines;
    for (const auto& inst : pm->insts_) {
      std::string line = inst->name;
      if (inst->GetType() == ELEMENTWISE) line += " " + std::to_string(static_cast<ElementwiseInst&>(*inst).mode);
      for (const auto& t : inst->inputs) line += " " + t->name;
      lines.push_back(line);
    }
    return lines;
  }
};

// The index is checked but the type is not: the caller must know that instruction i is
// elementwise.
const ElementwiseInst& At(const Graph& g, size_t i) { return static_cast<const ElementwiseInst&>(*g.pm->insts_.at(i)); }

// One graph covers the modes side by side. The product of sum with itself comes out as a square
// with a single operand, and the subtraction comes out with its operands exchanged.
TEST(PassPreProcessElementwiseTest, SecondGenerationGivesEveryModeItsShifts) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    auto a = Input("a", {1, 4, 4, 2}, 4);
    auto b = Input("b", {1, 4, 4, 2}, 6);
    auto sum = Feature("sum", {1, 4, 4, 2}, 3);
    Graph g(march,
            {MakeElementwiseInst("add", ElementwiseInst::ADD, {a, b}, sum),
             MakeElementwiseInst("sq", ElementwiseInst::MUL, {sum, sum}, Feature("sq_out", {1, 4, 4, 2}, 5)),
             MakeElementwiseInst("sub", ElementwiseInst::SUB, {a, b}, Feature("diff", {1, 4, 4, 2}, 3)),
             MakeElementwiseInst("abs", ElementwiseInst::ABS, {a}, Feature("abs_out", {1, 4, 4, 2}, 1)),
             MakeElementwiseInst("lsh", ElementwiseInst::LOGICAL_SHIFT, {b}, Feature("lsh_out", {1, 4, 4, 2}, 2))});
    g.Run(0);
    const std::vector<std::string> want = {
        "add 32 a b add_encoded_shift", "sq 39 sum sq_encoded_shift", "sub 31 b a sub_encoded_shift",
        "abs 40 a abs_encoded_shift",   "lsh 36 b lsh_encoded_shift",
    };
    EXPECT_EQ(g.Describe(), want);
    // add: add right shifts 6 - 4, output right shifts 4 - 3; square: 3 + 3 - 5; rsub of (b, a):
    // 4 - 6 and 6 - 3; abs: 4 - 1 per channel; the shift: one 6 - 2.
    EXPECT_EQ(At(g, 0).inputs[2]->GetData<int32_t>(), (std::vector<int32_t>{2, 2, 1, 1}));
    EXPECT_EQ(At(g, 1).inputs[1]->GetData<int32_t>(), (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(At(g, 2).inputs[2]->GetData<int32_t>(), (std::vector<int32_t>{-2, -2, 3, 3}));
    EXPECT_EQ(At(g, 3).inputs[1]->GetData<int32_t>(), (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(At(g, 4).inputs[1]->GetData<int32_t>(), (std::vector<int32_t>{4}));
    // The lowered form has to be recognised as finished; otherwise each run would add shifts again
    // and the sweeps would not settle.
    EXPECT_EQ(g.RunOnce(), 0U) << march;
    g.Run(0x20);
    EXPECT_EQ(g.Describe(), want) << march;
  }
}

// The input has batch 1 and the output batch 4. The shift is 2 - 1 = 1 for each of the three
// channels, and the generations differ in how that literal covers the four batches.
TEST(PassPreProcessElementwiseTest, BatchBroadcastRepeatsOnTheFirstGenerationAndFlagsOnTheSecond) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31}) {
    auto in = Input("x", {1, 2, 2, 3}, 2);
    // A one-input ABS: the add-to-convolution rewrite of the first generation passes it unchanged.
    Graph g(march, {MakeElementwiseInst("abs", ElementwiseInst::ABS, {in}, Feature("y", {4, 2, 2, 3}, 1))});
    g.Run(0);
    const ElementwiseInst& e = At(g, 0);
    EXPECT_EQ(e.mode, ElementwiseInst::ABS_WITH_SHIFTS) << march;
    ASSERT_EQ(e.inputs.size(), 2U) << march;
    EXPECT_EQ(e.inputs[0], in) << "a feature operand keeps its batch";
    EXPECT_EQ(in->GetRealDim().n, 1U);
    const Tensor& shifts = *e.inputs[1];
    if (march == kMarchV31) {
      EXPECT_EQ(shifts.GetRealDim().n, 1U);
      // The second generation keeps the three values once and marks the batch axis as broadcast.
      EXPECT_EQ(shifts.attributes->broadcast_flags.n, 1U);
      EXPECT_EQ(shifts.GetData<int32_t>(), (std::vector<int32_t>{1, 1, 1}));
    } else {
      EXPECT_EQ(shifts.name, "abs_shifts") << march;
      EXPECT_EQ(shifts.GetRealDim(), (T4<uint32_t>{4, 1, 1, 3})) << march;
      // The first generation stores the values once per batch: 4 batches of 3 channels make 12
      // ones.
      EXPECT_EQ(shifts.GetData<int8_t>(), std::vector<int8_t>(12, 1)) << march;
      EXPECT_TRUE(shifts.attributes->is_channel_vector);
    }
    // The names differ between the marches, so the result of the first lowering serves as the
    // expectation for the repeat.
    const std::vector<std::string> lowered = g.Describe();
    EXPECT_EQ(g.RunOnce(), 0U) << march;
    g.Run(0x20);
    EXPECT_EQ(g.Describe(), lowered) << march;
  }
}

// The rescale turns into an elementwise instruction with its scales as a literal second operand.
// The add is given the small row first and must come out with the full-size operand in front.
TEST(PassPreProcessElementwiseTest, SecondGenerationLowersRescalesAndOrdersOperands) {
  kernel::SQuantiParam param;
  param.output_scale = {7, 9};
  // There are two scales but only one right shift, which the lowering has to spread over both
  // channels: {1} is expected as {1, 1} below.
  param.output_right_shift = {1};
  auto in = Input("in", {1, 4, 4, 2}, 2);
  auto scaled = Feature("scaled", {1, 4, 4, 2}, 2);
  auto rescale = std::make_shared<RescaleInst>("rs", std::vector<std::shared_ptr<Tensor>>{in},
                                               std::vector<std::shared_ptr<Tensor>>{scaled});
  rescale->SetSQuantiParam(param);
  auto row = Input("row", {1, 1, 1, 2}, 2);
  Graph g(kMarchV31,
          {rescale, MakeElementwiseInst("add", ElementwiseInst::ADD, {row, scaled}, Feature("o", {1, 4, 4, 2}, 2))});
  g.Run(0);
  EXPECT_EQ(g.Describe(),
            (std::vector<std::string>{"rs 33 in scale_of_rs rs_encoded_shift", "add 32 scaled row add_encoded_shift"}));
  EXPECT_EQ(At(g, 0).inputs[2]->GetData<int32_t>(), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(g.RunOnce(), 0U);
  g.Run(0x20);
  EXPECT_EQ(g.Describe().size(), 2U);
}

// Data is set only for int8 and int32, so a literal of another type would come back without
// values.
std::shared_ptr<Tensor> ScalarLiteral(const std::string& name, uint32_t type) {
  auto t = Tensor::CreateLiteral(name, type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 1, 1, 1});
  t->SetShift(3);
  if (type == ELEMENT_TYPE_INT8) t->SetData(std::vector<int8_t>{5});
  if (type == ELEMENT_TYPE_INT32) t->SetData(std::vector<int32_t>{5});
  return t;
}

// The scalar grows in place to the batch and channel count of the other operand. With batch 2 and
// 8 channels the single 5 becomes 2 * 8 = 16 values and the single shift 3 becomes eight.
TEST(PassPreProcessElementwiseTest, FirstGenerationWidensScalarConstants) {
  auto scalar = ScalarLiteral("k", ELEMENT_TYPE_INT8);
  Graph g(kMarchQ7, {MakeElementwiseInst("sh", ElementwiseInst::LOGICAL_SHIFT_WITH_SHIFTS,
                                         {Input("x", {2, 4, 4, 8}, 1), scalar}, Feature("y", {2, 4, 4, 8}, 1))});
  g.Run(0);
  EXPECT_EQ(scalar->GetRealDim(), (T4<uint32_t>{2, 1, 1, 8}));
  EXPECT_EQ(scalar->GetData<int8_t>(), std::vector<int8_t>(16, 5));
  EXPECT_EQ(scalar->GetShifts(), std::vector<int8_t>(8, 3)) << "one shift for every channel";
  EXPECT_EQ(g.RunOnce(), 0U) << "the widening counts no change";
}

// The graph is built inside the death statement, so both the construction and the failing run
// happen in the child process.
TEST(PassPreProcessElementwiseDeathTest, FirstGenerationWidensOnlyInt8AndInt16Scalars) {
  EXPECT_DEATH(
      {
        Graph g(kMarchQ7A, {MakeElementwiseInst("sh", ElementwiseInst::LOGICAL_SHIFT_WITH_SHIFTS,
                                                {Input("x", {2, 4, 4, 8}, 1), ScalarLiteral("k", ELEMENT_TYPE_INT32)},
                                                Feature("y", {2, 4, 4, 8}, 1))});
        g.RunOnce();
      },
      "Unexpected element_type 3");
}

}  // namespace
}  // namespace qxdk::testing
