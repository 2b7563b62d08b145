// The layout search driver on small second-generation graphs: reorders, preset outputs and
// intermediates, batch marks, the order pass and run-to-run stability.
#include <gtest/gtest.h>

#include <memory>

#include "compiler/layout/layout_search.h"
#include "compiler/layout/tests/table_marches.h"
#include "inst/conv_insts.h"
#include "inst/pool_insts.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::TableV31;

// in (model input) -> conv (weight, bias) -> c -> pool -> out (model output, delivered in 6).
// conv writes c in 7 (1 cycle) or 10 (50); the pooling reads it in 9 (1), 7 (30) or 10 (10).
struct SmallGraph {
  // The argument n is the batch dimension of the three features; the weight and the bias are the
  // same for every n. With the default of 1 the batch marks stay off, with 2 the search has to set
  // them.
  explicit SmallGraph(uint32_t n = 1) {
    in = MakeFeature("in", {n, 4, 4, 8});
    in->attributes->region = kFeatureModelInput;
    w = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    w->SetDefaultDimVectorMapper(true);
    w->SetRealDim({8, 1, 1, 8});
    b = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
    b->SetDefaultDimVectorMapper(true);
    b->SetRealDim({1, 1, 1, 8});
    c = MakeFeature("c", {n, 4, 4, 8});
    out = MakeFeature("out", {n, 4, 4, 8});
    out->SetFeatureType(kFeatureModelOutput);
    // The index 3 is there to be followed: the search has to hand it to the tensor that the final
    // reorder writes.
    out->SetOutputIndex(3);
    conv = MakeConvInst("conv", in, w, b, nullptr, c, {1, 1}, {0, 0}, {1, 1}, 1);
    pool = std::make_shared<PoolingInst>("pool", c, out, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                                         HwPair<uint32_t>{1, 1}, 0);
    insts = {conv, pool};
    // The pooling's table writes 5 in each row while the model delivers 6, so a 5 -> 6 reorder has
    // to follow it whichever row wins.
    march.io_layouts = {{"in", {3}}, {"out", {6}}};
    // A row lists layouts in operand order, inputs then outputs: in, w, b, c. The zeros belong to
    // the weight and the bias.
    march.combinations["conv"] = {{3, 0, 0, 7}, {3, 0, 0, 10}};
    march.cycles["conv"] = {{{3, 0, 0, 7}, 1}, {{3, 0, 0, 10}, 50}};
    march.combinations["pool"] = {{9, 5}, {7, 5}, {10, 5}};
    // With the reorder table of V31 the choices for c add up so: 7 read through 8 in 9 costs 1 + 1
    // + 1 + 1 = 4, 7 reordered to 10 costs 1 + 1 + 10 = 12, 7 read directly costs 1 + 30 = 31, and
    // 10 read directly costs 50 + 10 = 60. The chain wins, although the direct 7 -> 9 reorder at
    // 10 would not beat reading 10.
    march.cycles["pool"] = {{{9, 5}, 1}, {{7, 5}, 30}, {{10, 5}, 10}};
  }
  // The search edits insts in place, inserting its reorders, so indices taken before the call no
  // longer hold after it.
  void Search() { SearchDataLayouts(march, options, insts); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& i : insts) names.push_back(i->name);
    return names;
  }

  TableV31 march;
  CompilerOptions options;
  std::shared_ptr<Tensor> in, w, b, c, out;
  std::shared_ptr<Inst> conv, pool;
  std::vector<std::shared_ptr<Inst>> insts;
};

TEST(SearchDataLayouts, ReordersChainsAndThePresetOutput) {
  SmallGraph g;
  g.Search();
  const std::string l8 = LayoutName(8), l9 = LayoutName(9), l6 = LayoutName(6);
  // ASSERT rather than EXPECT, because the checks below index insts up to 4.
  ASSERT_EQ(g.Names(),
            (std::vector<std::string>{"conv", "reorder_to_" + l8, "reorder_to_" + l9, "pool", "reorder_to_" + l6}));
  EXPECT_EQ(g.in->GetLayout(), 3u);
  EXPECT_EQ(g.c->GetLayout(), 7u);
  EXPECT_EQ(g.insts[1]->inputs[0], g.c);
  // A copy is named after the tensor it was made from plus its layout, so names grow along a
  // chain.
  EXPECT_EQ(g.insts[1]->outputs[0]->name, "c_" + l8);
  EXPECT_EQ(g.insts[2]->inputs[0], g.insts[1]->outputs[0]);
  EXPECT_EQ(g.insts[2]->outputs[0]->name, "c_" + l8 + "_" + l9);
  EXPECT_EQ(g.pool->inputs[0], g.insts[2]->outputs[0]);
  // The pooling keeps writing its own tensor in 5; the reorder after it delivers the model output.
  EXPECT_EQ(g.pool->outputs[0], g.out);
  EXPECT_EQ(g.out->name, "out_original");
  EXPECT_EQ(g.out->GetLayout(), 5u);
  EXPECT_FALSE(g.out->IsModelOutput());
  const auto& delivered = g.insts[4]->outputs[0];
  EXPECT_EQ(g.insts[4]->inputs[0], g.out);
  EXPECT_EQ(delivered->name, "out");
  EXPECT_TRUE(delivered->IsModelOutput());
  EXPECT_EQ(delivered->GetOutputIndex(), 3);
  EXPECT_EQ(delivered->GetLayout(), 6u);
  // Every tensor has its layout decided.
  for (const auto& i : g.insts) {
    // The index runs over inputs and then outputs, so the weight and the bias are covered too.
    for (uint32_t k = 0; k < i->GetInputOutputNumber(); ++k) {
      EXPECT_TRUE(IsLayoutSet(*i->GetInputOutput(k))) << i->name << " " << k;
    }
  }
  EXPECT_FALSE(g.conv->is_batched);
  EXPECT_FALSE(g.pool->is_batched);
}

// Only the tensor the model delivers is stored run-length encoded: the tensor the pooling writes
// and the reorders' intermediate copies are plain features.
TEST(SearchDataLayouts, TheDeliveredOutputTakesTheRunLengthEncoding) {
  SmallGraph g;
  // The marks go on the tensor the pooling writes. After the search they must have moved to the
  // new tensor behind the final reorder.
  TensorAttributes& marks = *g.out->attributes;
  marks.special_output = true;
  marks.rle_encoded = true;
  marks.has_variable_output = true;
  // The values 11 and 16 only have to differ from what an unmarked tensor would carry, so that the
  // copy can be seen.
  marks.output_kind = 11;
  marks.header_size = 16;
  g.Search();
  ASSERT_EQ(g.insts.size(), 5u);
  const auto& delivered = g.insts[4]->outputs[0];
  EXPECT_EQ(delivered->name, "out");
  EXPECT_TRUE(delivered->attributes->special_output);
  EXPECT_TRUE(delivered->attributes->rle_encoded);
  EXPECT_TRUE(delivered->attributes->has_variable_output);
  EXPECT_EQ(delivered->attributes->output_kind, 11u);
  EXPECT_EQ(delivered->attributes->header_size, 16u);
  // This loop also reaches g.out, now the pooling's plain output, and so proves that the marks
  // were moved and not duplicated.
  for (const auto& i : g.insts) {
    for (const auto& t : i->outputs) {
      if (t == delivered) continue;
      EXPECT_FALSE(t->attributes->special_output || t->attributes->rle_encoded || t->attributes->has_variable_output)
          << t->name;
    }
  }
}

TEST(SearchDataLayouts, BatchedModelInputMarksEveryLaterReader) {
  SmallGraph g(2);
  g.Search();
  EXPECT_TRUE(g.conv->is_batched);
  // The pooling does not read the model input itself, so its mark shows that batching is carried
  // through the conv's output.
  EXPECT_TRUE(g.pool->is_batched);
}

TEST(SearchDataLayouts, PresetIntermediateConstrainsItsDefiner) {
  SmallGraph g;
  SetLayoutOfRoot(*g.c, 10);
  // At its usual 10 cycles, reading c in 10 would lose to the chain 10 -> 7 -> 8 -> 9, which costs
  // 3 for the hops and 1 for the pooling. At 1 cycle the direct read wins and no reorder is
  // expected before the pooling.
  g.march.cycles["pool"][{10, 5}] = 1;
  g.Search();
  // conv may only write c in 10 (at 50 cycles), and the pooling then reads it so.
  EXPECT_EQ(g.c->GetLayout(), 10u);
  EXPECT_EQ(g.pool->inputs[0], g.c);
  EXPECT_EQ(g.Names(), (std::vector<std::string>{"conv", "pool", "reorder_to_" + LayoutName(6)}));
}

TEST(SearchDataLayouts, OrderPassPrefersTheCnhwVariantOfTheBlock) {
  struct Case {
    const char* name;
    // A std::set iterates in ascending order, so the last candidate is the one with the highest
    // number, however the braces list them.
    std::set<uint32_t> candidates;
    uint32_t want;
  } const kCases[] = {
      {"CNHW among the same-block candidates", {198, 243, 278}, 243},
      {"no CNHW: the last same-block candidate", {191, 198, 278}, 278},
  };
  for (const Case& c : kCases) {
    SmallGraph g;
    g.march.io_layouts = {{"in", c.candidates}, {"out", {6}}};
    // Every order variant of the block seeds as the series' layout, 198.
    g.march.series_of = {{191, 20}, {198, 20}, {243, 20}, {278, 20}};
    // The 8 is the bit size of the int8 features. Without this entry the double would answer with
    // the series number 20 itself.
    g.march.layout_of = {{{20, 8}, 198}};
    // The conv accepts its input in 198 alone. As 198 is a candidate in both cases but the wanted
    // layout in neither, the final value shows that the order pass replaced the seed.
    g.march.combinations["conv"] = {{198, 0, 0, 7}};
    g.Search();
    EXPECT_EQ(g.in->GetLayout(), c.want) << c.name;
    // Changing the order variant must not put a reorder between the model input and the conv.
    EXPECT_EQ(g.conv->inputs[0], g.in) << c.name;
  }
}

TEST(SearchDataLayouts, OrderCombinationsFollowTheRecordedModelLayouts) {
  struct Case {
    const char* name;
    // The rows are kept in a set ordered by LCCompare, so "the first" means first in that order
    // and not first in the braces.
    testing::Combinations conv_orders;
    bool reorder_before_conv;
  } const kCases[] = {
      {"the combination that reads the model input as recorded", {{4, 0, 0, 7}, {3, 0, 0, 7}}, false},
      {"none reads it as recorded: the first, with a reorder", {{4, 0, 0, 7}, {5, 0, 0, 7}}, true},
  };
  for (const Case& c : kCases) {
    SmallGraph g;
    // Just the order table changes here. The ordinary combinations still read the input in 3,
    // which is the layout the order pass finds recorded.
    g.march.order_combinations["conv"] = c.conv_orders;
    g.Search();
    EXPECT_EQ(g.in->GetLayout(), 3u) << c.name;
    if (c.reorder_before_conv) {
      ASSERT_EQ(g.insts[0]->name, "reorder_to_" + LayoutName(4)) << c.name;
      EXPECT_EQ(g.conv->inputs[0], g.insts[0]->outputs[0]) << c.name;
    } else {
      EXPECT_EQ(g.insts[0], g.conv) << c.name;
      EXPECT_EQ(g.conv->inputs[0], g.in) << c.name;
    }
  }
}

TEST(SearchDataLayoutsDeathTest, UnexpectedInputSource) {
  SmallGraph g;
  g.in->attributes->input_source = 3;
  // The search ends the process, so it runs in the death test's child, and the exit code and
  // message are all that can be checked.
  EXPECT_EXIT(g.Search(), ::testing::ExitedWithCode(2), "ERROR: unexpected input source 3");
}

// The graph of SmallGraph, built twice: the second time after heap churn, so its tensors sit at
// other addresses in another relative order.
TEST(SearchDataLayouts, SameGraphSameResultWhereverItLives) {
  // Lines hold names and layouts but no addresses, so two graphs at different places can be
  // compared. Inst order counts as well.
  auto describe = [](const SmallGraph& g) {
    std::vector<std::string> lines;
    for (const auto& i : g.insts) {
      std::string line = i->name;
      for (uint32_t k = 0; k < i->GetInputOutputNumber(); ++k) {
        const Tensor* t = i->GetInputOutput(k);
        line += " " + t->name + ":" + std::to_string(t->GetLayout());
      }
      lines.push_back(line);
    }
    return lines;
  };
  // The first graph stays alive until the comparison, so the second cannot reuse its memory.
  auto first = std::make_unique<SmallGraph>();
  first->Search();
  std::vector<std::unique_ptr<char[]>> churn;
  // Sizes run from 64 to 352 bytes in steps of 48, so that the blocks fall into different
  // allocation sizes.
  for (int i = 0; i < 64; ++i) churn.emplace_back(new char[static_cast<size_t>(64 + 48 * (i % 7))]);
  // Freeing every other block leaves scattered holes which the second graph's tensors may fill.
  for (size_t i = 0; i < churn.size(); i += 2) churn[i].reset();
  auto second = std::make_unique<SmallGraph>();
  second->Search();
  EXPECT_EQ(describe(*first), describe(*second));
}

}  // namespace
}  // namespace qxdk
