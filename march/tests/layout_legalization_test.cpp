// Layout conversions and reorder legalisation of both generations, and the first generation's
// reorders built from convolutions.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/view_insts.h"
#include "march/layout_conversion.h"
#include "march/make_march_config.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::KindInst;
using ::qxdk::march_test::MakeFeature;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Dims run N, H, W, C. The default map is 1 x 4 x 16 x 8, so it holds 512 int8 values, the count
// the constant test below fills in.
std::shared_ptr<Tensor> Feature(const std::string& name, uint32_t layout, T4<uint32_t> dims = {1, 4, 16, 8}) {
  auto t = MakeFeature(name, dims, ELEMENT_TYPE_INT8, layout);
  t->SetShift(0);
  return t;
}

// The tensor names matter: the names of the instructions made from this REORDER are built from
// them, and tests compare strings such as "Reorder_in_to_NHWC_256C". Segment 3 is a marker that
// the first-generation test looks for on every instruction legalisation returns.
std::shared_ptr<Inst> Reorder(uint32_t from, uint32_t to, T4<uint32_t> dims = {1, 4, 16, 8}) {
  auto r = MakeReorderInst("reorder", Feature("in", from, dims), Feature("out", to, dims));
  r->pe_number = 1;
  r->segment_id = 3;
  return r;
}

// Legalises until every REORDER of the list is legal, as layout selection does.
InstList LegalizeFully(const MarchConfig& march, InstList insts) {
  // One call may return REORDERs that are themselves illegal, so passes repeat until one finds
  // nothing to replace. Every part takes the place of its REORDER, which keeps the list in
  // execution order. The loop ends only if legalisation makes progress: a legaliser that kept
  // returning an illegal REORDER would hang the test here.
  for (bool changed = true; changed;) {
    changed = false;
    InstList next;
    for (const auto& inst : insts) {
      // The type is tested first, so the march is asked about REORDERs only; a CONV or ROI_RESIZE
      // from an earlier pass is kept as it is.
      if (inst->GetType() == REORDER && !march.IsLegalReorder(*inst)) {
        const InstList parts = march.LegalizeReorder(inst, inst->inputs[0]->GetLayout(), inst->outputs[0]->GetLayout());
        next.insert(next.end(), parts.begin(), parts.end());
        changed = true;
      } else {
        next.push_back(inst);
      }
    }
    insts = next;
  }
  return insts;
}

// "TYPE(in layout>out layout)" per Inst.
std::vector<std::string> Describe(const InstList& insts) {
  std::vector<std::string> text;
  for (const auto& inst : insts) {
    // Only the first input and output are shown, so the kernel of a CONV does not appear in the
    // text. The at() calls throw for an instruction without operands instead of reading past the
    // vector.
    text.push_back(inst->GetTypeName() + "(" + LayoutName(inst->inputs.at(0)->GetLayout()) + ">" +
                   LayoutName(inst->outputs.at(0)->GetLayout()) + ")");
  }
  return text;
}

// A braced pair cannot be passed straight to EXPECT_EQ, because the preprocessor would split it at
// the comma.
std::pair<uint32_t, uint32_t> Pair(uint32_t a, uint32_t b) { return {a, b}; }

// The order is part of the contract: InsertLayoutConversion takes the first pair that fits, so
// moving an entry can change which layout a graph gets.
TEST(ConversionPairTableTest, TwentyEightPairsInTheirOrder) {
  const auto& table = ConversionPairTable();
  ASSERT_EQ(table.size(), 28u);
  EXPECT_EQ(table[0], Pair(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D));
  EXPECT_EQ(table[12], Pair(LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W32C));
  EXPECT_EQ(table[20], Pair(LAYOUT_NCHW_8C, LAYOUT_NCHW_8W));
  EXPECT_EQ(table[27], Pair(LAYOUT_NHWC_32W2C, LAYOUT_NHWC_16W2C));
  // The set drops duplicates, so a size of 28 again proves that no pair is listed twice.
  std::set<std::pair<uint32_t, uint32_t>> distinct(table.begin(), table.end());
  EXPECT_EQ(distinct.size(), 28u);
  // The names do not come out in the order of the argument: 16W16C is given first but printed
  // second.
  EXPECT_EQ(FormatLayoutNames({LAYOUT_NHCW_16W16C, LAYOUT_NHCW_8W4C}), "NHCW_8W4C, NHCW_16W16C");
}

TEST(InsertLayoutConversionTest, FirstFittingPairAndRedirectedReaders) {
  const Q7Q7AConfig velna(false);
  // A producer of T, then a reader that takes only NHCW_8W4C and one that also takes 16W16C.
  auto source = Feature("src", LAYOUT_NHCW_8W4C);
  auto t = Feature("t", LAYOUT_NHCW_8W4C);
  auto producer = MakeMoveTensorInst("producer", source, t);
  auto only_8w4c = std::make_shared<KindInst>(PAD_TENSOR, Tensors{t}, Tensors{Feature("p", LAYOUT_NHCW_8W4C)});
  auto also_16w16c = MakeMoveTensorInst("mover", t, Feature("m", LAYOUT_NHCW_8W4C));
  InstList insts{producer, only_8w4c, also_16w16c};
  TensorLayoutMap layouts;
  // With false the REORDER goes after the instruction at index 0, here the producer, and so lands
  // at index 1. With true, as in the calls further down, it goes before that instruction.
  velna.InsertLayoutConversion(&insts, 0, false, t, {LAYOUT_NHCW_8W4C}, {LAYOUT_NHCW_16W16C}, &layouts);
  ASSERT_EQ(insts.size(), 4u);
  const auto& reorder = insts[1];
  EXPECT_EQ(reorder->GetType(), REORDER);
  EXPECT_EQ(reorder->name, "Reorder_t_to_NHCW_16W16C");
  // In this form t stays on the new side and a fresh tensor takes over the old layout. Readers
  // that accept 16W16C need no change, while the producer and the remaining readers are moved to
  // the fresh tensor.
  EXPECT_EQ(reorder->outputs[0], t);
  const std::shared_ptr<Tensor> old_copy = reorder->inputs[0];
  EXPECT_EQ(producer->outputs[0], old_copy) << "the producer writes the copy in the old layout";
  EXPECT_EQ(only_8w4c->inputs[0], old_copy) << "a reader without 16W16C keeps the old layout";
  EXPECT_EQ(also_16w16c->inputs[0], t);
  // The map started empty, so both entries were written by the call: each tensor is now pinned to
  // the single layout on its side of the REORDER.
  EXPECT_EQ(layouts.at(old_copy.get()), std::set<uint32_t>{LAYOUT_NHCW_8W4C});
  EXPECT_EQ(layouts.at(t.get()), std::set<uint32_t>{LAYOUT_NHCW_16W16C});
  // A conversion placed behind a producer counts as part of that producer, which is how later
  // steps trace it back.
  EXPECT_EQ(reorder->original_inst, producer);

  // Several layouts: the first pair of the table that fits, #1 here.
  auto u = Feature("u", LAYOUT_NHCW_8W4C);
  auto reader = MakeMoveTensorInst("reader", u, Feature("r", LAYOUT_NHCW_8W4C));
  InstList one{reader};
  // Of the four combinations, 8W4C to 8W4C_S2D is entry 0 of the table, so it wins although 16W16C
  // and 32C are named first. A null map is accepted when the caller keeps no layout record.
  velna.InsertLayoutConversion(&one, 0, true, u, {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_8W4C},
                               {LAYOUT_NHWC_32C, LAYOUT_NHCW_8W4C_S2D}, nullptr);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0]->name, "Reorder_u_to_NHCW_8W4C_S2D");
  // Placed before the reader, the REORDER keeps u as its input and writes a new tensor, so here it
  // is the reader that is redirected.
  EXPECT_EQ(reader->inputs[0], one[0]->outputs[0]);
}

TEST(InsertLayoutConversionTest, ConstantReadInAnotherLayoutStaysUnwritten) {
  // A constant operand that its reader takes in another layout: the REORDER, and the resize it is
  // legalised into, write a feature of their own; the constant keeps its values and stays written
  // by nothing.
  const Q7Q7AConfig velna(false);
  auto constant = Feature("six", LAYOUT_NHCW_8W4C);
  constant->SetTensorType(kTensorLiteralFeature);
  // One value per element: 1 * 4 * 16 * 8 = 512.
  constant->SetData(std::vector<int8_t>(512, 6));
  auto reader = MakeMoveTensorInst("reader", constant, Feature("r", LAYOUT_NHCW_16W16C));
  InstList insts{reader};
  velna.InsertLayoutConversion(&insts, 0, true, constant, {LAYOUT_NHCW_8W4C}, {LAYOUT_NHCW_16W16C}, nullptr);
  ASSERT_EQ(insts.size(), 2u);
  const InstList legal = velna.LegalizeReorder(insts[0], LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C);
  ASSERT_EQ(legal.size(), 1u);
  EXPECT_EQ(legal[0]->GetType(), ROI_RESIZE);
  EXPECT_EQ(legal[0]->inputs[0], constant);
  // The resize fills this tensor when it runs, so it must be a plain feature with no data. Had it
  // taken over the literal type or the values of the constant, it would pass for a constant while
  // being written by an instruction.
  const std::shared_ptr<Tensor> copy = legal[0]->outputs[0];
  EXPECT_EQ(reader->inputs[0], copy);
  EXPECT_EQ(copy->GetTensorType(), kTensorFeature);
  EXPECT_TRUE(copy->GetData<int8_t>().empty());
  EXPECT_EQ(constant->GetTensorType(), kTensorLiteralFeature);
  EXPECT_EQ(constant->GetData<int8_t>(), std::vector<int8_t>(512, 6));
}

TEST(InsertLayoutConversionDeathTest, NoUsablePair) {
  const Q7Q7AConfig velna(false);
  auto t = Feature("t", LAYOUT_NHCW_8W4C);
  InstList insts{MakeMoveTensorInst("m", t, Feature("o", LAYOUT_NHCW_8W4C))};
  // The table does hold NCHW_8C to NCHW_8W, but both of those are old layouts here, and a pair
  // fits only with its source among the old and its target among the new. The abort happens in a
  // child process, so the test itself goes on. The brackets are escaped because the expected text
  // is a regular expression.
  EXPECT_EXIT(velna.InsertLayoutConversion(&insts, 0, true, t, {LAYOUT_NCHW_8C, LAYOUT_NCHW_8W},
                                           {LAYOUT_NHCW_8W4C, LAYOUT_NHWC_32C}, nullptr),
              KilledBySignal(SIGABRT),
              "unsupported layout conversion, old layouts: \\(NCHW_8C, NCHW_8W\\), but new layouts: "
              "\\(NHCW_8W4C, NHWC_32C\\)");
}

TEST(LegalizeReorderTest, FirstGenerationRowsLegalisedUntilLegal) {
  struct Case {
    const char* name;
    uint32_t from, to;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"16W16C_S2D to 8W4C: through 16W16C, then the depthwise convolution",
       LAYOUT_NHCW_16W16C_S2D,
       LAYOUT_NHCW_8W4C,
       {"REORDER(NHCW_16W16C_S2D>NHCW_16W16C)", "CONV(NHCW_16W16C>NHCW_8W4C)"}},
      {"8W4C to 16W16C_S2D: the roi resize, then the legal half",
       LAYOUT_NHCW_8W4C,
       LAYOUT_NHCW_16W16C_S2D,
       {"ROI_RESIZE(NHCW_8W4C>NHCW_16W16C)", "REORDER(NHCW_16W16C>NHCW_16W16C_S2D)"}},
      {"8W4C to NCHW_32W: to S2D, then two convolutions and a reshape",
       LAYOUT_NHCW_8W4C,
       LAYOUT_NCHW_32W,
       {"REORDER(NHCW_8W4C>NHCW_8W4C_S2D)", "CONV(NHCW_8W4C_S2D>NHCW_8W4C_S2D)", "CONV(NHCW_8W4C_S2D>NHCW_8W4C)",
        "RESHAPE(NHCW_8W4C>NCHW_32W)"}},
      {"8W4C to 16W32C through 16W16C",
       LAYOUT_NHCW_8W4C,
       LAYOUT_NHCW_16W32C,
       {"ROI_RESIZE(NHCW_8W4C>NHCW_16W16C)", "REORDER(NHCW_16W16C>NHCW_16W32C)"}},
      {"32W2C to 16W2C is a change of view",
       LAYOUT_NHWC_32W2C,
       LAYOUT_NHWC_16W2C,
       {"CHANGE_VIEW(NHWC_32W2C>NHWC_16W2C)"}},
      {"any other pair goes through 8W4C",
       LAYOUT_NHWC_32C,
       LAYOUT_NHCW_8W4C_S2D,
       {"REORDER(NHWC_32C>NHCW_8W4C)", "REORDER(NHCW_8W4C>NHCW_8W4C_S2D)"}},
  };
  for (const auto& row : {kMarchQ7, kMarchQ7A}) {
    const auto march = MakeMarchConfig(row);
    for (const auto& c : kCases) {
      // Built anew for each march and row, so that nothing a run marks on the tensors carries over
      // into the next.
      auto reorder = Reorder(c.from, c.to);
      const InstList result = LegalizeFully(*march, {reorder});
      EXPECT_EQ(Describe(result), c.want) << c.name;
      for (const auto& inst : result) {
        // A kept REORDER is its own origin.
        if (inst != reorder) {
          // This holds for parts made in a later pass too: they must point at the first REORDER,
          // not at the intermediate one they were split from.
          EXPECT_EQ(inst->original_inst, reorder) << c.name << ": " << inst->name;
        }
        EXPECT_EQ(inst->segment_id, 3) << c.name;
      }
    }
  }
}

// A REORDER put in for a layer's output points at that layer; everything its legalisation makes,
// and the REORDER itself where it is kept, must still point at the layer, or the layer's figures
// are not found for them later.
TEST(LegalizeReorderTest, FirstGenerationKeepsTheLayerOfAReorder) {
  // The same six conversions as in the table of the test above, so each way of legalising is
  // covered again, now with a layer behind the REORDER.
  const std::pair<uint32_t, uint32_t> kPairs[] = {
      {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W32C},     {LAYOUT_NHCW_8W4C, LAYOUT_NCHW_32W},
      {LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_8W4C}, {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C_S2D},
      {LAYOUT_NHWC_32W2C, LAYOUT_NHWC_16W2C},     {LAYOUT_NHWC_32C, LAYOUT_NHCW_8W4C_S2D},
  };
  const Q7Q7AConfig velna(false);
  for (const auto& [from, to] : kPairs) {
    auto layer = MakeMoveTensorInst("layer", Feature("x", from), Feature("y", from));
    auto reorder = Reorder(from, to);
    // Set before legalisation, this origin has to win over the REORDER itself. In the test above
    // no origin is set, and the parts point at the REORDER instead.
    reorder->SetOriginalInst(layer.get());
    const InstList result = LegalizeFully(velna, {reorder});
    // An empty result would let the loop below pass without checking anything.
    ASSERT_FALSE(result.empty());
    for (const auto& inst : result) {
      EXPECT_EQ(inst->original_inst.get(), layer.get())
          << LayoutName(from) << " to " << LayoutName(to) << ": " << inst->name;
    }
  }
}

TEST(LegalizeReorderDeathTest, FirstGenerationRefusals) {
  const Q7Q7AConfig velna(false);
  EXPECT_EXIT(velna.LegalizeReorder(Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NCHW_8C), LAYOUT_NHCW_8W4C, LAYOUT_NCHW_8C),
              KilledBySignal(SIGABRT), "Legacy layout transfer through reorder cannot handle NHCW_8W4C to NCHW_8C");
  // 8W4C to 32C is already legal, and legalising a legal REORDER is a broken precondition that
  // aborts. Callers have to ask IsLegalReorder first, as LegalizeFully does.
  EXPECT_DEATH(velna.LegalizeReorder(Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NHWC_32C), LAYOUT_NHCW_8W4C, LAYOUT_NHWC_32C),
               "!IsLegalReorder\\(inst\\)");
}

TEST(ReorderByConvolutionTest, HalvingConvolutionsFor8And3Channels) {
  const Q7Q7AConfig velna(false);
  struct Case {
    const char* name;
    uint32_t channels;
    ConvKind first_kind, second_kind;
    // Two rules tie these numbers together: channels per group times groups gives the input
    // channels, and there are twice as many kernels as input channels. For 8 channels the second
    // step has 8 * 2 = 16 inputs and 32 kernels; for 3 channels it has 6 * 1 = 6 inputs and 12
    // kernels.
    uint32_t first_group_channels, first_groups, first_kernels;
    uint32_t second_group_channels, second_groups, second_kernels;
  };
  const Case kCases[] = {
      {"8 channels", 8, ConvKind::GROUP_BY_SW, ConvKind::GROUP_BY_SW, 8, 1, 16, 8, 2, 32},
      {"3 channels", 3, ConvKind::NORMAL, ConvKind::NORMAL, 3, 1, 6, 6, 1, 12},
  };
  for (const auto& c : kCases) {
    auto reorder = Reorder(LAYOUT_NHCW_8W4C_S2D, LAYOUT_NCHW_32W, {1, 4, 5, c.channels});
    const InstList result = LowerS2dReorderToNchw32w(velna, reorder);
    ASSERT_EQ(result.size(), 3u) << c.name;
    // A cast to a reference throws if the instruction is of another kind, so a wrong sequence
    // fails here rather than through a null pointer.
    const auto& first = dynamic_cast<const ConvInst&>(*result[0]);
    const auto& second = dynamic_cast<const ConvInst&>(*result[1]);
    EXPECT_EQ(first.name, "s2conv1_of_REORDER_in_to_NCHW_32W") << c.name;
    EXPECT_EQ(first.conv_type, c.first_kind) << c.name;
    // The kernel dims are count, height 1, width 3 and channels per group: rows are never mixed,
    // only neighbouring columns.
    EXPECT_EQ(first.inputs[1]->GetRealDim(), T4<uint32_t>(c.first_kernels, 1, 3, c.first_group_channels)) << c.name;
    EXPECT_EQ(first.group_number, c.first_groups) << c.name;
    EXPECT_EQ(second.conv_type, c.second_kind) << c.name;
    EXPECT_EQ(second.inputs[1]->GetRealDim(), T4<uint32_t>(c.second_kernels, 1, 3, c.second_group_channels)) << c.name;
    EXPECT_EQ(second.group_number, c.second_groups) << c.name;
    // Width 5 halves to 3, then 2.
    EXPECT_EQ(first.outputs[0]->GetRealDim(), T4<uint32_t>(1, 4, 3, 2 * c.channels)) << c.name;
    // Each step rounds the halved width up and doubles the channels, so two neighbouring columns
    // end up side by side as channels. With 3 channels the map goes from 5 x 3 to 3 x 6 to 2 x 12
    // (width x channels).
    EXPECT_EQ(second.outputs[0]->GetRealDim(), T4<uint32_t>(1, 4, 2, 4 * c.channels)) << c.name;
    EXPECT_TRUE(first.outputs[0]->attributes->intermediate_mark) << c.name;
    // The layer groups cut both inputs into regions the convolutions' 11-bit width fields hold.
    EXPECT_TRUE(first.inputs[0]->attributes->limit_input_size) << c.name;
    EXPECT_TRUE(second.inputs[0]->attributes->limit_input_size) << c.name;
    // Only tensors read by a convolution are limited; this one is read by the reshape.
    EXPECT_FALSE(second.outputs[0]->attributes->limit_input_size) << c.name;
    const auto& reshape = dynamic_cast<const ReshapeInst&>(*result[2]);
    EXPECT_EQ(reshape.reshape_mode_, 5) << c.name;
    // The last step writes the output tensor of the REORDER itself, so its readers need no
    // rewiring.
    EXPECT_EQ(reshape.outputs[0], reorder->outputs[0]) << c.name;
  }
  // 3 channels: kernels 0 and 1 read channel 0 (taps w 1 and w 2), 2 and 3 channel 1, 4 and 5 channel 2.
  auto reorder = Reorder(LAYOUT_NHCW_8W4C_S2D, LAYOUT_NCHW_32W, {1, 4, 6, 3});
  const InstList lowered = LowerS2dReorderToNchw32w(velna, reorder);
  const std::vector<int8_t>& taps = lowered[0]->inputs[1]->GetData<int8_t>();
  ASSERT_EQ(taps.size(), 6u * 3 * 3);
  for (uint32_t k = 0; k < 6; ++k) {
    for (uint32_t w = 0; w < 3; ++w) {
      for (uint32_t ch = 0; ch < 3; ++ch) {
        // Each kernel copies one value: k / 2 picks the channel and k % 2 the left or right column
        // of the pair. Kernel 3 reads channel 1 at w 2, which is flat index (3 * 3 + 2) * 3 + 1 =
        // 34. Tap w 0 is zero in every kernel.
        const bool one = ch == k / 2 && w == 1 + k % 2;
        EXPECT_EQ(taps[(k * 3 + w) * 3 + ch], one ? 1 : 0) << "kernel " << k << " w " << w << " c " << ch;
      }
    }
  }
}

TEST(ReorderByConvolutionTest, DepthwiseCentreTap) {
  const Q7Q7AConfig velna(false);
  auto t = Feature("t", LAYOUT_NHCW_16W16C, {1, 4, 16, 2});
  const std::shared_ptr<Inst> conv = velna.MakeReorderByDepthwiseConv(t);
  EXPECT_EQ(conv->name, "dws_as_reorder");
  const std::vector<int8_t>& taps = conv->inputs[1]->GetData<int8_t>();
  std::vector<int8_t> want(18, 0);
  // Two channels give two 3 x 3 kernels, 18 taps in all. The centre of a kernel is 1 * 3 + 1 = 4,
  // and that of the second is 9 + 4 = 13. A single 1 there passes each value on unmixed with its
  // neighbours.
  want[4] = want[13] = 1;
  EXPECT_EQ(taps, want);
  EXPECT_TRUE(conv->inputs[2]->IsEncoded());
  // The convolution reads t and writes a tensor of its own, so the caller has to connect that
  // output to whatever should read the reordered map.
  EXPECT_NE(conv->outputs[0], t);
  // The layer groups cut the reordered map into regions the convolution's 11-bit fields hold.
  EXPECT_TRUE(t->attributes->limit_input_size);
  EXPECT_FALSE(conv->outputs[0]->attributes->limit_input_size);
}

// The resizer that reorders a map to 16W16C takes it 4 channels at a time where a tile's channel
// step passes 9 bits, and a 16W16C output is not written so: the layer groups cut its input to the
// regions the resizer reads, as wide maps need.
TEST(LegalizeReorderTest, FirstGenerationResizerReorderLimitsItsInput) {
  for (const auto& row : {kMarchQ7, kMarchQ7A}) {
    const auto march = MakeMarchConfig(row);
    auto reorder = Reorder(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_16W16C, {1, 3, 5000, 8});
    const InstList result = LegalizeFully(*march, {reorder});
    // ASSERT rather than EXPECT, because the lines below index result[0].
    ASSERT_EQ(Describe(result), (std::vector<std::string>{"ROI_RESIZE(NHCW_8W4C>NHCW_16W16C)"}));
    EXPECT_TRUE(result[0]->inputs[0]->attributes->limit_input_size);
    EXPECT_FALSE(result[0]->outputs[0]->attributes->limit_input_size);
  }
}

TEST(LegalizeReorderTest, SecondGenerationThroughTheTwoRowSeries) {
  const V31Config doraq(kMarchV31);
  auto reorder = Reorder(LAYOUT_NHCW_256W, LAYOUT_NHWC_256C);
  const InstList result = LegalizeFully(doraq, {reorder});
  // There is no direct conversion between these two layouts, so NHCW_2H16W8C serves as the meeting
  // point: the first half writes it and the second reads it.
  EXPECT_EQ(Describe(result),
            (std::vector<std::string>{"REORDER(NHCW_256W>NHCW_2H16W8C)", "REORDER(NHCW_2H16W8C>NHWC_256C)"}));
  // Both halves take their names from the input "in"; "from" with the source layout and "to" with
  // the target layout keep them apart.
  EXPECT_EQ(result[0]->name, "Reorder_in_from_NHCW_256W");
  EXPECT_EQ(result[1]->name, "Reorder_in_to_NHWC_256C");
}

TEST(PickPreferredLayoutTest, SeriesPriorityThenCnhw) {
  const V31Config doraq(kMarchV31);
  // Priority decides, not the position in the argument: 2H16W8C is named second and still chosen.
  EXPECT_EQ(PickPreferredLayout(doraq, {LAYOUT_NHCW_2H32W4C, LAYOUT_NHCW_2H16W8C}), LAYOUT_NHCW_2H16W8C);
  // Within one series the CNHW form is preferred to the NHCW form.
  EXPECT_EQ(PickPreferredLayout(doraq, {LAYOUT_NHCW_2H16W8C, LAYOUT_CNHW_2H16W8C}), LAYOUT_CNHW_2H16W8C);
  // Even a sole candidate is refused when its layout has no place in the priorities of this march,
  // so callers must offer at least one that has.
  EXPECT_THROW(PickPreferredLayout(doraq, {LAYOUT_NHCW_8W8C}), std::out_of_range);
}

}  // namespace
}  // namespace qxdk
