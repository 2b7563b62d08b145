// PassModifyGroupConvolution: channel padding of cheap groups, group merging, the fixed tensors,
// the advice line, and equal results before and after on random data.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "march/interface/march_code.h"
#include "pass/passes.h"
#include "testsupport/pass/int_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using testing::IntEvaluator;
using testing::MakeFeature;
using testing::RandomInt8;

// A real march whose group alignments, grouping in hardware and estimates the test chooses.
template <typename Base>
class GroupMarch : public Base {
 public:
  template <typename... Args>
  explicit GroupMarch(Args... args) : Base(args...) {}
  uint32_t GetGroupConvInputChannelAlignment(const Inst&) const override { return e; }
  uint32_t GetGroupConvOutputChannelAlignment(const Inst&) const override { return f; }
  bool SupportsGroupByHw(const Inst&) const override { return false; }
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    auto record = std::make_shared<TQFBase>();
    // Without a function the cost is 0 before and after a change, so tests that leave cycles out
    // never see a slowdown.
    record->cost = cycles ? cycles(inst) : 0;
    return record;
  }
  uint32_t e = 8;
  uint32_t f = 8;
  std::function<uint64_t(const Inst&)> cycles;
};

struct MarchCase {
  const char* name;
  uint32_t code;
};
const MarchCase kMarches[] = {{"velna", kMarchQ7}, {"velna2", kMarchQ7A}, {"doraq", kMarchV31}, {"doraq-e", kMarchV3E}};

std::unique_ptr<MarchConfig> MakeGroupMarch(uint32_t code, uint32_t e, uint32_t f,
                                            std::function<uint64_t(const Inst&)> cycles = {}) {
  if (code == kMarchQ7 || code == kMarchQ7A) {
    auto m = std::make_unique<GroupMarch<Q7Q7AConfig>>(code == kMarchQ7A);
    m->e = e;
    m->f = f;
    m->cycles = std::move(cycles);
    return m;
  }
  auto m = std::make_unique<GroupMarch<V31Config>>(code);
  m->e = e;
  m->f = f;
  m->cycles = std::move(cycles);
  return m;
}

std::shared_ptr<ConvInst> MakeConv(const std::string& name, const std::shared_ptr<Tensor>& x,
                                   const std::shared_ptr<Tensor>& y, uint32_t groups, uint32_t seed,
                                   uint32_t weight_type = ELEMENT_TYPE_INT8) {
  const uint32_t co = y->GetRealDim().c;
  // Input channels per group. The division truncates, so groups has to divide the channels of x:
  // 12 channels in 2 groups give 6, and with 16 outputs the weight is 16x1x1x6.
  const uint32_t ci = x->GetRealDim().c / groups;
  auto weight = Tensor::CreateWeight(name + "_w", weight_type);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({co, 1, 1, ci});
  if (weight_type == ELEMENT_TYPE_INT8) {
    std::vector<int8_t> data;
    // Division by 8 brings the int8 range -128 to 127 down to -16 to 15. The same seed must give
    // the same values, because tests compare a changed chain with a second one built alike.
    for (int64_t v : RandomInt8(static_cast<size_t>(co) * ci, seed)) data.push_back(static_cast<int8_t>(v / 8));
    weight->SetData(std::move(data));
  }
  auto bias = Tensor::CreateBias(name + "_b", ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({co, 1, 1, 1});
  std::vector<int32_t> b;
  // Channel i gets 3i - 7, which is never 0 since 7 is not a multiple of 3. A zero bias after the
  // pass therefore points to a padded row: channel 6 started out with 11.
  for (uint32_t i = 0; i < co; ++i) b.push_back(static_cast<int32_t>(i * 3) - 7);
  bias->SetData(std::move(b));
  return std::make_shared<ConvInst>(name, x, weight, bias, nullptr, y, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                                    HwPair<uint32_t>{1, 1}, groups);
}

// x (model input) -> conv a (one group) -> t -> conv b (`groups` groups) -> y (model output).
struct Chain {
  std::shared_ptr<Tensor> x, t, y;
  std::shared_ptr<ConvInst> a, b;
  std::vector<std::shared_ptr<Inst>> insts() const { return {a, b}; }
};

// The fixed seeds 11 and 12 give two chains with the same arguments equal weights but separate
// tensors, so one can go through the pass while the other serves as the untouched reference. x has
// 8 channels in one group and thus meets an alignment of 8 from the start.
Chain MakeChain(uint32_t t_channels, uint32_t y_channels, uint32_t groups) {
  Chain c;
  c.x = MakeFeature("x", {1, 2, 2, 8});
  c.x->SetFeatureType(kFeatureModelInput);
  c.t = MakeFeature("t", {1, 2, 2, t_channels});
  c.y = MakeFeature("y", {1, 2, 2, y_channels});
  c.y->SetAsModelOutput();
  c.a = MakeConv("a", c.x, c.t, 1, 11);
  c.b = MakeConv("b", c.t, c.y, groups, 12);
  return c;
}

struct PassRun {
  std::unique_ptr<MarchConfig> march;
  CompilerOptions options;
  TensorMap tensor_map;
  // Declared last so that it is destroyed first, before the march, options and tensor map whose
  // addresses it was given.
  std::unique_ptr<PassManager> pm;
  PassRun(std::unique_ptr<MarchConfig> m, std::vector<std::shared_ptr<Inst>> insts, uint64_t advice = 0)
      : march(std::move(m)) {
    options.pe_num = 1;
    options.advice_us = advice;
    pm = std::make_unique<PassManager>(march.get(), &options, std::move(insts), &tensor_map);
  }
  // One run of the pass; the number of changes it counted.
  uint64_t Once() {
    // The manager's counter is not reset between runs, so only the difference tells what this run
    // did.
    const uint64_t before = pm->num_changes_;
    PassModifyGroupConvolution().Run(*pm);
    return pm->num_changes_ - before;
  }
};

// The input depends only on the shape of in and the fixed seed 99, so a changed chain and its
// reference are fed the same numbers as long as x keeps its shape.
std::vector<int64_t> Evaluate(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor& in, const Tensor& out) {
  IntEvaluator ev;
  ev.Set(in, RandomInt8(in.GetRealDim().reduceMultiply(), 99));
  ev.Run(insts);
  return ev.Get(out);
}

TEST(ModifyGroupConvolutionTest, SixChannelsPerGroupArePaddedToEight) {
  for (const MarchCase& m : kMarches) {
    // t holds 2 groups of 6. Rounding 6 up to the alignment of 8 makes it 2 * 8 = 16 channels
    // wide, so a has to write 16 rows and b has to read 8 channels per group.
    Chain c = MakeChain(12, 16, 2);
    Chain reference = MakeChain(12, 16, 2);
    PassRun run(MakeGroupMarch(m.code, 8, 8), c.insts());
    EXPECT_GE(run.Once(), 1u) << m.name;
    EXPECT_EQ(c.t->name, "t_c6_to_c8") << m.name;
    EXPECT_EQ(c.t->GetRealDim().c, 16u) << m.name;
    const Tensor& aw = *c.a->inputs[1];
    const Tensor& ab = *c.a->inputs[2];
    EXPECT_EQ(aw.name, "a_w_n6_to_n8") << m.name;
    EXPECT_EQ(ab.name, "a_b_n6_to_n8") << m.name;
    EXPECT_EQ(aw.GetRealDim().n, 16u) << m.name;
    EXPECT_EQ(ab.GetRealDim().n, 16u) << m.name;
    // Rows 6, 7 and 14, 15 are the zero rows of the two widened groups.
    const std::vector<int8_t>& awd = aw.GetData<int8_t>();
    const std::vector<int8_t>& old_awd = reference.a->inputs[1]->GetData<int8_t>();
    for (uint32_t row = 0; row < 16; ++row) {
      for (uint32_t j = 0; j < 8; ++j) {
        const bool pad = row % 8 >= 6;
        // New row r is channel r % 8 of group r / 8, and that channel used to sit at old row r / 8
        // * 6 + r % 8. Row 9, for example, is channel 1 of group 1 and comes from old row 7. The
        // factor 8 behind the bracket is a's input channel count, which stays as it was.
        const int8_t want = pad ? 0 : old_awd[(row / 8 * 6 + row % 8) * 8 + j];
        ASSERT_EQ(awd[row * 8 + j], want) << m.name << " row " << row;
      }
    }
    EXPECT_EQ(ab.GetData<int32_t>()[6], 0) << m.name;
    EXPECT_EQ(ab.GetData<int32_t>()[8], reference.a->inputs[2]->GetData<int32_t>()[6]) << m.name;
    // The consumer's weight gains two zero channels; the merging step then takes it as it is.
    const Tensor& bw = *c.b->inputs[1];
    EXPECT_EQ(bw.name, "padded_b_w_c6_to_c8") << m.name;
    EXPECT_EQ(bw.GetRealDim(), (T4<uint32_t>{16, 1, 1, 8})) << m.name;
    EXPECT_EQ(c.b->group_number, 2u) << m.name;
    EXPECT_EQ(c.b->group_input_channel, 8u) << m.name;
    EXPECT_EQ(c.a->group_number, 1u) << m.name;
    // The extra channels of t meet zero weights in b and the real ones keep their order inside
    // each group, so the outputs have to match value for value.
    EXPECT_EQ(Evaluate(c.insts(), *c.x, *c.y), Evaluate(reference.insts(), *reference.x, *reference.y)) << m.name;
    // Aligned now: a second run changes nothing.
    EXPECT_EQ(run.Once(), 0u) << m.name;
    EXPECT_EQ(c.t->name, "t_c6_to_c8") << m.name;
  }
}

TEST(ModifyGroupConvolutionTest, AWeightSharedWithAConvolutionOfAnotherInputIsWidenedInACopy) {
  // The consumer b of the padded t shares its weight with s, which reads the model input z and
  // keeps its six channels per group: b widens a copy, s keeps the weight as it was, and both
  // outputs keep their values.
  struct Model {
    Chain c;
    std::shared_ptr<Tensor> z, y2;
    std::shared_ptr<ConvInst> s;
    Model() : c(MakeChain(12, 16, 2)) {
      z = MakeFeature("z", {1, 2, 2, 12});
      z->SetFeatureType(kFeatureModelInput);
      y2 = MakeFeature("y2", {1, 2, 2, 16});
      y2->SetAsModelOutput();
      // s holds the very weight and bias objects of b, so widening the weight in place would leave
      // s with 8 channels per group while z still supplies 6.
      s = std::make_shared<ConvInst>("s", z, c.b->inputs[1], c.b->inputs[2], nullptr, y2, HwPair<uint32_t>{1, 1},
                                     HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 2);
    }
    std::vector<std::shared_ptr<Inst>> insts() const { return {c.a, c.b, s}; }
  };
  const auto evaluate = [](const Model& m) {
    IntEvaluator ev;
    ev.Set(*m.c.x, RandomInt8(m.c.x->GetRealDim().reduceMultiply(), 99));
    ev.Set(*m.z, RandomInt8(m.z->GetRealDim().reduceMultiply(), 98));
    ev.Run(m.insts());
    return std::vector<std::vector<int64_t>>{ev.Get(*m.c.y), ev.Get(*m.y2)};
  };
  for (const MarchCase& march : kMarches) {
    Model m;
    const Model reference;
    const std::shared_ptr<Tensor> shared = m.c.b->inputs[1];
    // A copy rather than a reference, or an edit in place would change both sides of the later
    // comparison.
    const std::vector<int8_t> shared_data = shared->GetData<int8_t>();
    PassRun run(MakeGroupMarch(march.code, 8, 8), m.insts());
    run.Once();
    EXPECT_EQ(m.c.t->GetRealDim().c, 16u) << march.name;
    EXPECT_EQ(shared->GetRealDim(), (T4<uint32_t>{16, 1, 1, 6})) << march.name;
    EXPECT_EQ(shared->GetData<int8_t>(), shared_data) << march.name;
    EXPECT_EQ(m.c.b->inputs[1]->GetRealDim(), (T4<uint32_t>{16, 1, 1, 8})) << march.name;
    // The group count and weight of s are left open, since the merging step may still rework them;
    // only its outputs are held to the reference.
    EXPECT_EQ(evaluate(m), evaluate(reference)) << march.name;
  }
}

TEST(ModifyGroupConvolutionTest, FourChannelsPerGroupAreMergedInPairs) {
  for (const MarchCase& m : kMarches) {
    Chain c = MakeChain(16, 16, 4);  // 4 in and 4 out per group, alignment 8
    Chain reference = MakeChain(16, 16, 4);
    PassRun run(MakeGroupMarch(m.code, 8, 8), c.insts());
    run.pm->DetermineConvKinds();  // the stored kinds are current: the merge is the only change
    EXPECT_EQ(run.Once(), 1u) << m.name;
    EXPECT_EQ(c.t->name, "t") << m.name << ": left to merging";
    // Padding each group from 4 to 8 would double t to 32 channels. Joining two groups reaches 8
    // in and 8 out with t left at 16, and only b's weight grows, from 16x4 to 16x8 values.
    EXPECT_EQ(c.b->group_number, 2u) << m.name;
    EXPECT_EQ(c.b->group_input_channel, 8u) << m.name;
    EXPECT_EQ(c.b->group_output_channel, 8u) << m.name;
    const Tensor& w = *c.b->inputs[1];
    EXPECT_EQ(w.name, "padded_b_w") << m.name;
    EXPECT_EQ(w.GetRealDim(), (T4<uint32_t>{16, 1, 1, 8})) << m.name;
    // Block-diagonal: row 5 (old group 1) holds its four weights in channels 4 to 7.
    const std::vector<int8_t>& old = reference.b->inputs[1]->GetData<int8_t>();
    const std::vector<int8_t>& now = w.GetData<int8_t>();
    // Old rows are 4 long and new ones 8. Old group 1 is the second half of the first merged
    // group, hence the shift by 4; row 1 is in old group 0 and stays in channels 0 to 3.
    for (uint32_t j = 0; j < 4; ++j) {
      EXPECT_EQ(now[5 * 8 + j], 0) << m.name;
      EXPECT_EQ(now[5 * 8 + 4 + j], old[5 * 4 + j]) << m.name;
      EXPECT_EQ(now[1 * 8 + j], old[1 * 4 + j]) << m.name;
      EXPECT_EQ(now[1 * 8 + 4 + j], 0) << m.name;
    }
    EXPECT_EQ(Evaluate(c.insts(), *c.x, *c.y), Evaluate(reference.insts(), *reference.x, *reference.y)) << m.name;
    EXPECT_EQ(run.Once(), 0u) << m.name;
  }
}

TEST(ModifyGroupConvolutionTest, ThreeGroupsMergedByTwoLeaveAZeroGroup) {
  Chain c = MakeChain(12, 12, 3);  // 4 per group: m = 2, G' = 2
  PassRun run(MakeGroupMarch(kMarchV31, 8, 8), c.insts());
  const std::vector<int8_t> old = c.b->inputs[1]->GetData<int8_t>();
  run.Once();
  // Three groups in pairs need 2 merged groups, which have room for 4 old ones. The fourth does
  // not exist, so rows 12 to 15 are filled with zeros and the weight has 16 rows instead of 12.
  const Tensor& w = *c.b->inputs[1];
  EXPECT_EQ(c.b->group_number, 2u);
  EXPECT_EQ(w.GetRealDim(), (T4<uint32_t>{16, 1, 1, 8}));
  const std::vector<int8_t>& now = w.GetData<int8_t>();
  for (uint32_t j = 0; j < 8; ++j) {
    for (uint32_t row = 12; row < 16; ++row) EXPECT_EQ(now[row * 8 + j], 0) << "row " << row;
  }
  for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(now[9 * 8 + j], old[9 * 4 + j]);
}

TEST(ModifyGroupConvolutionTest, TensorsThatAreNeverPadded) {
  struct Case {
    const char* name;
    std::function<void(Chain&, std::vector<std::shared_ptr<Inst>>&)> setup;
  };
  const Case kCases[] = {
      {"model output", [](Chain& c, std::vector<std::shared_ptr<Inst>>&) { c.t->SetAsModelOutput(); }},
      {"read by a non-conv",
       [](Chain& c, std::vector<std::shared_ptr<Inst>>& insts) {
         auto z = MakeFeature("z", {1, 2, 2, 12});
         insts.push_back(testing::MakeTestInst(ELEMENTWISE, "e", {c.t}, {z}));
       }},
      {"int16 weight anywhere",
       [](Chain& c, std::vector<std::shared_ptr<Inst>>& insts) {
         // This convolution shares only x with the chain and never touches t. That an INT16 weight
         // exists somewhere in the model is enough to hold the padding back.
         auto u = MakeFeature("u", {1, 2, 2, 8});
         insts.insert(insts.begin(), MakeConv("wide", c.x, u, 1, 3, ELEMENT_TYPE_INT16));
       }},
  };
  for (const Case& k : kCases) {
    Chain c = MakeChain(12, 16, 2);
    std::vector<std::shared_ptr<Inst>> insts = c.insts();
    k.setup(c, insts);
    PassRun run(MakeGroupMarch(kMarchV31, 8, 8), insts);
    const uint64_t postponed = run.pm->num_postponed_changes_;
    run.Once();
    EXPECT_EQ(c.t->name, "t") << k.name;
    EXPECT_EQ(c.t->GetRealDim().c, 12u) << k.name;
    EXPECT_EQ(c.a->inputs[1]->name, "a_w") << k.name;
    // The merging step still runs: 6 per group merge into one group of 12.
    EXPECT_EQ(c.b->group_number, 1u) << k.name;
    // Only the INT16 case is counted as postponed; the other two refuse the padding without a
    // trace in the counter.
    EXPECT_EQ(run.pm->num_postponed_changes_ - postponed, std::string(k.name) == "int16 weight anywhere" ? 1u : 0u)
        << k.name;
  }
}

TEST(ModifyGroupConvolutionTest, AlignedOrUngroupedModelsAreUntouched) {
  for (const MarchCase& m : kMarches) {
    Chain c = MakeChain(16, 16, 2);
    PassRun run(MakeGroupMarch(m.code, 8, 8), c.insts());
    EXPECT_EQ(run.Once(), 0u) << m.name;
    EXPECT_EQ(c.b->inputs[1]->name, "b_w") << m.name;
  }
}

TEST(ModifyGroupConvolutionTest, AdviceOnlyWithAThreshold) {
  // Two groups of 4 on velna2 (1000 cycles per microsecond): merging makes the conv 2 ms -> 2.5 ms.
  auto cycles = [](const Inst& inst) -> uint64_t { return inst.inputs.at(1)->GetRealDim().c == 8 ? 2500000 : 2000000; };
  for (uint64_t advice : {0, 100}) {
    Chain c = MakeChain(16, 16, 4);
    c.b->original_inst = nullptr;
    PassRun run(MakeGroupMarch(kMarchQ7A, 8, 8, cycles), c.insts(), advice);
    ::testing::internal::CaptureStdout();
    run.Once();
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (advice == 0) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out,
                "advice: Layer \"b\" becomes slow (2ms -> 2.5ms). input & output channels per group is 4, recommend "
                "multiples of 8\n");
    }
  }
}

TEST(ModifyGroupConvolutionTest, PaddingAdviceNamesProducerAndConsumer) {
  auto cycles = [](const Inst& inst) -> uint64_t {
    const T4<uint32_t> w = inst.inputs.at(1)->GetRealDim();
    // a grows in rows, from 12 to 16, and b in channels per group, from 6 to 8. Testing c alone
    // would not do, as a's weight has c 8 before the change too.
    const bool widened = inst.name == "a" ? w.n == 16 : w.c == 8;
    return widened ? 2500000 : 2000000;
  };
  Chain c = MakeChain(12, 16, 2);
  PassRun run(MakeGroupMarch(kMarchQ7A, 8, 8, cycles), c.insts(), 1);
  ::testing::internal::CaptureStdout();
  run.Once();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The producer's line comes first. It quotes 12 because a is one group with 12 outputs, while b
  // quotes 12 / 2 = 6.
  EXPECT_EQ(out,
            "advice: Layer \"a\" becomes slow (2ms -> 2.5ms). output channels per group is 12, recommend multiples of "
            "8\n"
            "advice: Layer \"b\" becomes slow (2ms -> 2.5ms). input channels per group is 6, recommend multiples of "
            "8\n");
}

}  // namespace
}  // namespace qxdk::pass
