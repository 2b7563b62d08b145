// PassReshapeSmallConv: the fold of a narrow pointwise convolution into half the height and twice
// the width, the cost comparison that decides it, the convolutions left alone, and equal results.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "inst/tensor_attributes.h"
#include "inst/view_insts.h"
#include "march/interface/march_code.h"
#include "pass/passes.h"
#include "testsupport/pass/int_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using testing::IntEvaluator;
using testing::MakeFeature;
using testing::RandomInt8;

// A real march whose cycle estimates and block steps the test chooses.
template <typename Base>
class CostMarch : public Base {
 public:
  template <typename... Args>
  explicit CostMarch(Args... args) : Base(args...) {}
  // The test fills in the cost field alone, from `cycles`, which has to be set before the pass
  // runs: calling an empty std::function throws std::bad_function_call.
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    auto record = std::make_shared<TQFBase>();
    record->cost = cycles(inst);
    return record;
  }
  // The cost sums below hold for the default block_step of 4 in the middle entry; changing it
  // means working them out again.
  std::vector<uint64_t> GetTensorBlockSteps(const Inst&, bool, uint32_t) const override { return {1, block_step, 2}; }
  std::function<uint64_t(const Inst&)> cycles;
  uint64_t block_step = 4;
};

// With block step 4 the folded list costs 0 + 0 + 4 (two h splits, w concat), `folded` for the
// new conv, 12 + 12 (two w splits) and 4 (h concat): 32 + folded.
constexpr uint64_t kFoldedConv = 10;
// With 10 for the new convolution this is 4 + 10 + 24 + 4 = 42. The tests put the original
// convolution's cost just above it, on it or just below it.
constexpr uint64_t kFoldedList = 32 + kFoldedConv;

// The price depends on the output width alone: up to 5 it is conv_cycles, for the original
// convolution, and beyond that kFoldedConv, for the folded one at width 8. With 5 inside the
// bound, the "output w 5" case below has the high price too and is not kept for being cheap.
std::unique_ptr<MarchConfig> MakeCostMarch(uint32_t code, uint64_t conv_cycles) {
  auto cycles = [conv_cycles](const Inst& inst) {
    return inst.outputs.at(0)->GetRealDim().w <= 5 ? conv_cycles : kFoldedConv;
  };
  if (code == kMarchQ7 || code == kMarchQ7A) {
    auto m = std::make_unique<CostMarch<Q7Q7AConfig>>(code == kMarchQ7A);
    m->cycles = cycles;
    return m;
  }
  auto m = std::make_unique<CostMarch<V31Config>>(code);
  m->cycles = cycles;
  return m;
}

std::shared_ptr<Tensor> MakeBlockFeature(const std::string& name, const T4<uint32_t>& dims,
                                         uint32_t type = ELEMENT_TYPE_INT8) {
  auto t = MakeFeature(name, dims, type);
  t->attributes->layout = LAYOUT_NHCW_8W4C;
  t->attributes->min_sram_layout_alignment = {1, 1, 8, 4};
  // Rounds w up to a multiple of 8 and c up to a multiple of 4, in step with the alignment set
  // above: w 4 becomes (4 + 7) / 8 * 8 = 8 and w 9 would become 16, while c 8 stays 8.
  t->SetAlignedDim({dims.n, dims.h, (dims.w + 7) / 8 * 8, (dims.c + 3) / 4 * 4});
  return t;
}

// The defaults describe a convolution that folds: 1x1 kernel, even height 16, width 4. A test
// changes the fields it is about and has to keep `out` consistent itself.
struct ConvShape {
  T4<uint32_t> in{1, 16, 4, 8};
  T4<uint32_t> out{1, 16, 4, 8};
  uint32_t kernel = 1;
  int32_t padding = 0;
  uint32_t stride = 1;
  uint32_t dilation = 1;
  uint32_t out_type = ELEMENT_TYPE_INT8;
  bool sumin = false;
  bool model_output = false;
};

struct Graph {
  std::shared_ptr<Tensor> x, s, y;
  std::shared_ptr<ConvInst> conv;
};

Graph MakeGraph(const ConvShape& shape) {
  Graph g;
  g.x = MakeBlockFeature("x", shape.in);
  g.x->SetFeatureType(kFeatureModelInput);
  g.y = MakeBlockFeature("y", shape.out, shape.out_type);
  if (shape.model_output) g.y->SetAsModelOutput();
  // The sumin is added to the output, so it takes the output's shape and not the input's. Without
  // one g.s stays null, which Evaluate checks for.
  if (shape.sumin) g.s = MakeBlockFeature("s", shape.out);
  const uint32_t co = shape.out.c;
  const uint32_t ci = shape.in.c;
  const uint32_t k = shape.kernel;
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({co, k, k, ci});
  std::vector<int8_t> data;
  // Dividing by 8 brings int8 values into -16..15 (-128 / 8 = -16, 127 / 8 = 15 after truncation),
  // which keeps the channel sums small.
  for (int64_t v : RandomInt8(static_cast<size_t>(co) * k * k * ci, 7)) data.push_back(static_cast<int8_t>(v / 8));
  weight->SetData(std::move(data));
  auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({co, 1, 1, 1});
  std::vector<int32_t> b;
  // Gives -9, -4, 1, ..., 26 for 8 channels: a different value per channel, with both signs, so a
  // mixed-up channel shows in the evaluated output.
  for (uint32_t i = 0; i < co; ++i) b.push_back(static_cast<int32_t>(i * 5) - 9);
  bias->SetData(std::move(b));
  g.conv = std::make_shared<ConvInst>("conv", g.x, weight, bias, g.s, g.y, HwPair<uint32_t>{k, k},
                                      HwPair<int32_t>{shape.padding, shape.padding},
                                      HwPair<uint32_t>{shape.stride, shape.stride}, 1);
  g.conv->dilation = {shape.dilation, shape.dilation};
  return g;
}

// The manager is made from plain pointers to the march, the options and the tensor map, so it is
// declared last: members are destroyed in reverse order, and the manager goes before the things it
// points to.
struct PassRun {
  std::unique_ptr<MarchConfig> march;
  CompilerOptions options;
  TensorMap tensor_map;
  std::unique_ptr<PassManager> pm;
  PassRun(uint32_t code, uint64_t conv_cycles, std::vector<std::shared_ptr<Inst>> insts, uint8_t opt_level = 3)
      : march(MakeCostMarch(code, conv_cycles)) {
    options.pe_num = 1;
    options.opt_level = opt_level;
    pm = std::make_unique<PassManager>(march.get(), &options, std::move(insts), &tensor_map);
  }
  // Returns the changes of this run as a difference, so it also works on a manager that has
  // counted earlier runs.
  uint64_t Once() {
    const uint64_t before = pm->num_changes_;
    PassReshapeSmallConv().Run(*pm);
    return pm->num_changes_ - before;
  }
};

// Calls for the same graph feed equal inputs, since the sizes and the numbers 31 and 32 do not
// change; this lets a test compare the output before and after the fold. The result is looked up
// by g.y, so the list must still write that very tensor.
std::vector<int64_t> Evaluate(const std::vector<std::shared_ptr<Inst>>& insts, const Graph& g) {
  IntEvaluator ev;
  ev.Set(*g.x, RandomInt8(g.x->GetRealDim().reduceMultiply(), 31));
  if (g.s != nullptr) ev.Set(*g.s, RandomInt8(g.s->GetRealDim().reduceMultiply(), 32));
  ev.Run(insts);
  return ev.Get(*g.y);
}

// Casting to a reference throws std::bad_cast on another instruction type, so a wrong list fails
// the test instead of reading through a null pointer.
const ConcatSplitInst& AsConcatSplit(const std::shared_ptr<Inst>& inst) {
  return dynamic_cast<const ConcatSplitInst&>(*inst);
}

TEST(ReshapeSmallConvTest, LeavesOtherLevelsAndMarchesAlone) {
  struct Case {
    const char* name;
    uint32_t code;
    uint8_t opt_level;
  };
  const Case kCases[] = {{"velna -O2", kMarchQ7, 2},
                         {"velna2 -O0", kMarchQ7A, 0},
                         {"doraq -O3", kMarchV31, 3},
                         {"doraq-e -O3", kMarchV3E, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The default shape folds and 1000 cycles are far above the folded list's 42, so the level or
    // the march is what keeps the convolution.
    Graph g = MakeGraph({});
    PassRun run(c.code, 1000, {g.conv}, c.opt_level);
    EXPECT_EQ(run.Once(), 0u);
    ASSERT_EQ(run.pm->insts_.size(), 1u);
    EXPECT_EQ(run.pm->insts_[0], g.conv);
  }
}

TEST(ReshapeSmallConvTest, FoldsWhenTheModelSaysCheaper) {
  for (uint32_t code : {kMarchQ7, kMarchQ7A}) {
    SCOPED_TRACE(code == kMarchQ7 ? "velna" : "velna2");
    Graph g = MakeGraph({});
    const std::vector<int64_t> expected = Evaluate({g.conv}, g);
    // 43 against 42: the smallest margin by which the fold wins.
    PassRun run(code, kFoldedList + 1, {g.conv});
    EXPECT_EQ(run.Once(), 1u);
    const auto& insts = run.pm->insts_;
    EXPECT_EQ(testing::InstNames(insts),
              (std::vector<std::string>{"Split_x_to_half_h", "Split_x_to_half_h", "Concat_x_to_double_w", "conv",
                                        "Split_y_to_half_w", "Split_y_to_half_w", "Concat_y_to_double_h"}));
    ASSERT_EQ(insts.size(), 7u);
    // The two copies of one split start at 0 and at the half extent.
    EXPECT_EQ(AsConcatSplit(insts[0]).direction, 1);
    EXPECT_EQ(AsConcatSplit(insts[0]).fixed_offset, 0);
    // Half of the input height 16. The concat over w then sets two 8x4 halves side by side as 8x8,
    // the same 64 positions.
    EXPECT_EQ(AsConcatSplit(insts[1]).fixed_offset, 8);
    EXPECT_EQ(insts[0]->outputs.at(0)->name, "x_first_half_h");
    EXPECT_EQ(insts[1]->outputs.at(0)->name, "x_second_half_h");
    EXPECT_EQ(AsConcatSplit(insts[2]).direction, 2);
    EXPECT_EQ(insts[2]->outputs.at(0)->name, "x_reshaped");
    EXPECT_EQ(insts[2]->outputs.at(0)->GetRealDim(), (T4<uint32_t>{1, 8, 8, 8}));
    EXPECT_NE(insts[3], g.conv);
    EXPECT_EQ(insts[3]->inputs.at(0), insts[2]->outputs.at(0));
    EXPECT_EQ(insts[3]->outputs.at(0)->name, "y_reshaped");
    EXPECT_EQ(insts[3]->outputs.at(0)->GetRealDim(), (T4<uint32_t>{1, 8, 8, 8}));
    EXPECT_EQ(AsConcatSplit(insts[4]).direction, 2);
    EXPECT_EQ(AsConcatSplit(insts[4]).fixed_offset, 0);
    // The output is split over w at 8 / 2 = 4 and the halves are stacked over h, which undoes the
    // fold of the input.
    EXPECT_EQ(AsConcatSplit(insts[5]).fixed_offset, 4);
    EXPECT_EQ(insts[4]->outputs.at(0)->name, "y_reshaped_first_half_w");
    EXPECT_EQ(insts[5]->outputs.at(0)->name, "y_reshaped_second_half_w");
    EXPECT_EQ(AsConcatSplit(insts[6]).direction, 1);
    EXPECT_EQ(insts[6]->outputs.at(0), g.y);
    for (const auto& inst : insts) EXPECT_EQ(inst->original_inst.get(), g.conv.get()) << inst->name;
    EXPECT_EQ(Evaluate(insts, g), expected);
    // The folded conv's output is as wide as the block: a second sweep leaves the list alone.
    EXPECT_EQ(run.Once(), 0u);
    EXPECT_EQ(run.pm->insts_.size(), 7u);
  }
}

TEST(ReshapeSmallConvTest, KeepsTheConvOnATieOrWhenDearer) {
  // At 42 the costs tie and at 41 the original is cheaper: the folded list has to cost strictly
  // less than the convolution.
  for (uint64_t conv_cycles : {kFoldedList, kFoldedList - 1}) {
    SCOPED_TRACE(conv_cycles);
    Graph g = MakeGraph({});
    PassRun run(kMarchQ7, conv_cycles, {g.conv});
    EXPECT_EQ(run.Once(), 0u);
    ASSERT_EQ(run.pm->insts_.size(), 1u);
    EXPECT_EQ(run.pm->insts_[0], g.conv);
  }
}

TEST(ReshapeSmallConvTest, LeavesConvsThatCannotFoldAlone) {
  struct Case {
    const char* name;
    ConvShape shape;
  };
  // Width 5 is one above the block step of 4, and height 7 cannot be halved evenly.
  ConvShape wide;
  wide.in.w = wide.out.w = 5;
  ConvShape odd;
  odd.in.h = odd.out.h = 7;
  ConvShape kernel3;
  kernel3.kernel = 3;
  kernel3.padding = 1;
  ConvShape stride2;
  stride2.stride = 2;
  stride2.out = {1, 8, 2, 8};
  ConvShape padded;
  padded.padding = 1;
  padded.out = {1, 18, 6, 8};
  ConvShape dilated;
  dilated.dilation = 2;
  ConvShape widths;
  widths.out_type = ELEMENT_TYPE_INT32;
  const Case kCases[] = {
      {"output w 5", wide},  {"input h 7", odd},      {"3x3 kernel", kernel3},         {"stride 2", stride2},
      {"padding 1", padded}, {"dilation 2", dilated}, {"8-bit in, 32-bit out", widths}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Graph g = MakeGraph(c.shape);
    PassRun run(kMarchQ7, 1000, {g.conv});
    EXPECT_EQ(run.Once(), 0u);
    ASSERT_EQ(run.pm->insts_.size(), 1u);
    EXPECT_EQ(run.pm->insts_[0], g.conv);
  }
}

TEST(ReshapeSmallConvTest, FoldsTheSuminLikeTheInput) {
  ConvShape shape;
  // With a sumin the folded list costs 42 + 4 = 46, so the 47 cycles given below again win by one.
  shape.sumin = true;
  Graph g = MakeGraph(shape);
  const int32_t index = g.conv->GetSuminIndex();
  ASSERT_GE(index, 0);
  const std::vector<int64_t> expected = Evaluate({g.conv}, g);
  // Three more Insts for the sumin; its w concat adds one block step to the folded list.
  PassRun run(kMarchQ7, kFoldedList + 5, {g.conv});
  EXPECT_EQ(run.Once(), 1u);
  const auto& insts = run.pm->insts_;
  EXPECT_EQ(testing::InstNames(insts),
            (std::vector<std::string>{"Split_x_to_half_h", "Split_x_to_half_h", "Concat_x_to_double_w",
                                      "Split_s_to_half_h", "Split_s_to_half_h", "Concat_s_to_double_w", "conv",
                                      "Split_y_to_half_w", "Split_y_to_half_w", "Concat_y_to_double_h"}));
  ASSERT_EQ(insts.size(), 10u);
  // The new convolution keeps the sumin in the same input slot, now fed by the folded tensor.
  EXPECT_EQ(dynamic_cast<const ConvInst&>(*insts[6]).GetSuminIndex(), index);
  EXPECT_EQ(insts[6]->inputs.at(static_cast<size_t>(index)), insts[5]->outputs.at(0));
  EXPECT_EQ(insts[5]->outputs.at(0)->name, "s_reshaped");
  EXPECT_EQ(Evaluate(insts, g), expected);
}

TEST(ReshapeSmallConvTest, TheModelOutputStaysTheConvsOwnOutput) {
  ConvShape shape;
  shape.model_output = true;
  Graph g = MakeGraph(shape);
  const std::vector<int64_t> expected = Evaluate({g.conv}, g);
  PassRun run(kMarchQ7A, kFoldedList + 1, {g.conv});
  EXPECT_EQ(run.Once(), 1u);
  const auto& insts = run.pm->insts_;
  ASSERT_EQ(insts.size(), 7u);
  EXPECT_EQ(insts.back()->outputs.at(0), g.y);
  EXPECT_TRUE(g.y->IsModelOutput());
  // Covers entries 3 to 5, the new convolution and the two w splits, whose outputs are
  // intermediates. A model-output mark carried over from y to one of them would give the graph an
  // extra output.
  for (size_t i = 3; i + 1 < insts.size(); ++i) {
    EXPECT_FALSE(insts[i]->outputs.at(0)->IsModelOutput()) << insts[i]->outputs.at(0)->name;
  }
  EXPECT_EQ(Evaluate(insts, g), expected);
}

}  // namespace
}  // namespace qxdk::pass
