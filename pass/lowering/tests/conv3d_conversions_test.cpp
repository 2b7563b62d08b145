// Conversions between dense and channel-padded conv3d tensors: both sequences, the choice by the
// march's estimates, names per march, and that every (depth, channel) value stays in place.
#include "pass/lowering/conv3d_conversions.h"

#include <gtest/gtest.h>

#include <map>

#include "common/layout_helpers.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "pass/lowering/conv3d_tensors.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using qxdk::testing::InstNames;
using Insts = std::vector<std::shared_ptr<Inst>>;

// A second-generation march whose estimate is a set cost per instruction kind, and which keeps
// selection weights in the layout they are made in.
class CostMarch : public qxdk::testing::TestV31March {
 public:
  // The two costs let a test decide which sequence wins: eight reorder-chain Insts at 1 each add
  // up to 8, against conv_cost for a single convolution.
  explicit CostMarch(uint32_t code, uint64_t conv_cost, uint64_t other_cost)
      : TestV31March(code), conv_cost_(conv_cost), other_cost_(other_cost) {}
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    // Counted so that a test can prove the choice was made without asking for estimates;
    // `estimates` is mutable because this override is const.
    ++estimates;
    auto record = std::make_shared<TQFBase>();
    record->cost = inst.GetType() == CONV ? conv_cost_ : other_cost_;
    return record;
  }
  std::shared_ptr<Tensor> CreateReorderedWeightTensor(const std::shared_ptr<Tensor>& weight, uint32_t, bool,
                                                      bool) const override {
    // Evaluate reads weights as plain rows by columns, so a reordered copy would make it multiply
    // the wrong entries.
    return weight;
  }
  mutable int estimates = 0;

 private:
  uint64_t conv_cost_, other_cost_;
};

// A five-entry conv3d tensor of one pixel: `depth` slices of `channels`, allocated `stride` wide.
std::shared_ptr<Tensor> Conv3dTensor(const std::string& name, uint32_t depth, uint32_t channels, uint32_t stride,
                                     uint32_t layout) {
  // The five-entry vectors keep the real channels apart from the allocated ones, while the
  // four-entry shape sees one flat run of depth * stride channels. Depth 3 with 8 channels in a
  // stride of 16 gives 48 flat channels, 24 of them data; the value of slice d, channel c sits at
  // d * stride + c.
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDimVectorMapper(kConv3dMapper);
  t->SetRealDimVector({1, 1, 1, depth, channels});
  t->SetDimVectorStride({1, 1, 1, depth, stride});
  t->ResetRealDim({1, 1, 1, depth * stride});
  t->attributes->layout = layout;
  t->attributes->min_sram_layout_alignment = GetLayoutBlockShape(layout);
  t->attributes->min_loadstore_alignment = GetLayoutBlockShape(layout);
  t->SetShift(2);
  return t;
}

// Values per channel of one-pixel tensors through reorders, slice fills, concatenations and 1x1
// convolutions.
std::map<const Tensor*, std::vector<int64_t>> Evaluate(const Insts& insts, const Tensor& x,
                                                       const std::vector<int64_t>& values) {
  // Keyed by tensor address and not by name, because a conversion's result can carry the same name
  // as its source.
  std::map<const Tensor*, std::vector<int64_t>> v{{&x, values}};
  auto get = [&](const Tensor& t) -> std::vector<int64_t> {
    // Computed values come first; a tensor that no instruction has written, such as a zero filler,
    // falls back to its constant data. If it has none, the check fails the test but evaluation
    // goes on with an empty vector.
    if (v.count(&t)) return v.at(&t);
    const std::vector<int8_t>& data = t.GetData<int8_t>();
    EXPECT_FALSE(data.empty()) << t.name << " read before it is written";
    return std::vector<int64_t>(data.begin(), data.end());
  };
  for (const auto& inst : insts) {
    const Tensor& out = *inst->outputs.at(0);
    switch (inst->GetType()) {
      case REORDER:
        // A reorder changes where values are stored and not which channel they belong to, so the
        // per-channel view passes through unchanged.
        v[&out] = get(*inst->inputs[0]);
        break;
      case SLICE_FILL: {
        const auto& s = static_cast<const SliceFillInst&>(*inst);
        const std::vector<int64_t> in = get(*inst->inputs[0]);
        // end_.c is exclusive: a slice from 8 to 16 yields eight values.
        v[&out] = std::vector<int64_t>(in.begin() + s.begin_.c, in.begin() + s.end_.c);
        break;
      }
      case CONCAT_SPLIT: {
        std::vector<int64_t> joined;
        // Parts are joined along the channels in input order, so the order of slices and fillers
        // decides where values land.
        for (const auto& part : inst->inputs) {
          const std::vector<int64_t> p = get(*part);
          joined.insert(joined.end(), p.begin(), p.end());
        }
        v[&out] = joined;
        break;
      }
      case CONV: {
        const std::vector<int64_t> in = get(*inst->inputs[0]);
        const Tensor& w = *inst->inputs[1];
        const std::vector<int8_t>& wd = w.GetData<int8_t>();
        // One weight row per output channel and one column per input channel. The result is the
        // plain dot product; the bias input and the shifts do not enter it.
        const uint32_t rows = w.GetRealDim().n, cols = w.GetRealDim().c;
        std::vector<int64_t> result(rows, 0);
        for (uint32_t r = 0; r < rows; ++r) {
          for (uint32_t c = 0; c < cols; ++c) result[r] += wd[r * cols + c] * in[c];
        }
        v[&out] = result;
        break;
      }
      default:
        // Reported as a failure without stopping; the instruction's output then has no entry in
        // the map.
        ADD_FAILURE() << "unexpected " << inst->GetTypeName();
    }
  }
  return v;
}

// Distinct consecutive values, so a swapped or lost channel is visible. Callers start above 0,
// which keeps data apart from zero padding.
std::vector<int64_t> Iota(size_t n, int64_t first) {
  std::vector<int64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<int64_t>(i);
  return v;
}

TEST(ConvertConv3dSuminTest, TheReorderChainOnV31) {
  // With these costs the chain's total of 8 beats the convolution's 1000, which forces the reorder
  // path.
  CostMarch march(kMarchV31, 1000, 1);
  // The second family's block differs from the intermediate one: reorders to it and back.
  auto s = Conv3dTensor("S", 3, 8, 8, LAYOUT_NHCW_2H32W4C);
  // The depth stays 3 while each slice widens from 8 to 16 channels, so 24 flat channels become
  // 48.
  const std::vector<uint32_t> target{1, 1, 1, 3, 16};
  const Insts insts = ConvertConv3dSuminToPaddedFormat(march, s, target);
  EXPECT_EQ(InstNames(insts), (std::vector<std::string>{"Reorder_to_2h16w8c_S", "Reorder_to_all_w_S",
                                                        "Slice_for_native_layout_S_0", "Slice_for_native_layout_S_1",
                                                        "Slice_for_native_layout_S_2", "Concat_for_native_layout_S",
                                                        "Reorder_allw_to_2h16w8c_S", "Reorder_2h16w8c_to_S"}));
  const std::shared_ptr<Tensor>& r = insts.back()->outputs.at(0);
  EXPECT_EQ(r->name, "S");
  // The result takes over the name but is a new tensor, so code holding the old pointer still
  // refers to the unpadded one.
  EXPECT_NE(r, s);
  EXPECT_EQ(r->GetRealDim(), T4<uint32_t>(1, 1, 1, 48));
  EXPECT_EQ(r->attributes->aligned_dim_vector, target);
  EXPECT_EQ(r->GetLayout(), s->GetLayout());
  EXPECT_EQ(r->attributes->output_kind, 9U);
  // Slices of 8 with a zero filler of 8 after each.
  const auto& concat = *insts[5];
  // Three slices and three fillers, each filler 16 - 8 = 8 wide. An ASSERT, because inputs[1] is
  // read next.
  ASSERT_EQ(concat.inputs.size(), 6U);
  EXPECT_EQ(concat.inputs[1]->name, "padding_zero_for_conv3d_format_sumin");
  EXPECT_EQ(concat.inputs[1]->GetRealDim().c, 8U);
  EXPECT_EQ(concat.outputs[0]->name, "Concat_sumin_all_w_S");
  EXPECT_EQ(static_cast<const SliceFillInst&>(*insts[3]).work_mode_, 5);
  // Every (d, c) lands at d x 16 + c, the padding holds zeros.
  const auto values = Evaluate(insts, *s, Iota(24, 1));
  // Starts as zeros so that the padding is compared too. Slice 2, channel 3 is input 2 * 8 + 3 =
  // 19 with value 20, and it must arrive at 2 * 16 + 3 = 35.
  std::vector<int64_t> want(48, 0);
  for (uint32_t d = 0; d < 3; ++d) {
    for (uint32_t c = 0; c < 8; ++c) want[d * 16 + c] = 1 + d * 8 + c;
  }
  EXPECT_EQ(values.at(r.get()), want);

  // The first family has the intermediate block: neither reorder through it is needed.
  auto a = Conv3dTensor("A", 3, 8, 8, LAYOUT_NHCW_2H16W8C);
  const Insts short_chain = ConvertConv3dSuminToPaddedFormat(march, a, target);
  EXPECT_EQ(InstNames(short_chain),
            (std::vector<std::string>{"Reorder_to_all_w_A", "Slice_for_native_layout_A_0",
                                      "Slice_for_native_layout_A_1", "Slice_for_native_layout_A_2",
                                      "Concat_for_native_layout_A", "Reorder_allw_to_2h16w8c_A"}));
  // The same `want` applies, since the source's layout must not affect where a channel ends up.
  EXPECT_EQ(Evaluate(short_chain, *a, Iota(24, 1)).at(short_chain.back()->outputs[0].get()), want);
}

TEST(ConvertConv3dSuminTest, TheCheaperSequenceWins) {
  struct Case {
    const char* name;
    uint64_t conv_cost, other_cost;
    bool want_conv;
  };
  // The reorder chain has 8 Insts; the convolution one.
  const Case kCases[] = {{"convolution cheaper", 7, 1, true},
                         {"a tie takes the reorders", 8, 1, false},
                         {"reorders cheaper", 9, 1, false}};
  // The chain costs 8 in these cases, so the convolution has to be strictly cheaper: 7 wins, and 8
  // already loses.
  for (const auto& c : kCases) {
    CostMarch march(kMarchV31, c.conv_cost, c.other_cost);
    auto s = Conv3dTensor("S", 3, 8, 8, LAYOUT_NHCW_2H32W4C);
    const Insts insts = ConvertConv3dSuminToPaddedFormat(march, s, {1, 1, 1, 3, 16});
    // The length identifies the sequence, as the convolution path yields a single Inst. The
    // chain's contents are checked in the test above, so those cases stop here.
    ASSERT_EQ(insts.size() == 1, c.want_conv) << c.name;
    if (!c.want_conv) continue;
    EXPECT_EQ(insts[0]->name, "Remove_conv3d_sumin_padding_S") << c.name;
    const Tensor& w = *insts[0]->inputs[1];
    EXPECT_EQ(w.name, "Weight_to_remove_conv3d_sumin_padding");
    // 48 padded outputs by 24 dense inputs. Row d * 16 + c has to pick column d * 8 + c: row 17
    // picks column 9, whose value is 10. Rows for padding, such as 8 to 15, must yield 0.
    EXPECT_EQ(w.GetRealDim(), T4<uint32_t>(48, 1, 1, 24));
    EXPECT_EQ(insts[0]->inputs[2]->name, "Bias_to_remove_conv3d_sumin_padding");
    EXPECT_EQ(static_cast<const ConvInst&>(*insts[0]).conv_type, NORMAL);
    const std::shared_ptr<Tensor>& r = insts[0]->outputs[0];
    const auto values = Evaluate(insts, *s, Iota(24, 1));
    for (uint32_t d = 0; d < 3; ++d) {
      for (uint32_t ch = 0; ch < 16; ++ch) {
        EXPECT_EQ(values.at(r.get())[d * 16 + ch], ch < 8 ? 1 + d * 8 + ch : 0) << d << "," << ch;
      }
    }
  }
}

TEST(ConvertConv3dSuminTest, WideTensorsTakeTheReordersWithoutEstimates) {
  // The convolution is free and other Insts are dear, so estimates would favour the convolution if
  // they were consulted. Getting the reorders shows that the width decides first; a weight for 2 *
  // 4096 channels on both sides would hold 8192 * 8192 = 67108864 entries.
  CostMarch march(kMarchV31, 0, 1000);
  auto s = Conv3dTensor("S", 2, 4096, 4096, LAYOUT_NHCW_2H16W8C);
  const Insts insts = ConvertConv3dSuminToPaddedFormat(march, s, {1, 1, 1, 2, 4096});
  EXPECT_GT(insts.size(), 1U);
  EXPECT_EQ(march.estimates, 0);
  // This source already has the intermediate block, so there is no leading reorder: one reorder to
  // all-W and two slices put the concatenation at index 3.
  EXPECT_EQ(InstNames(insts)[3], "Concat_for_native_layout_S");
  EXPECT_EQ(insts[3]->inputs.size(), 2U) << "channels equal to the stride need no fillers";
}

TEST(ConvertConv3dSuminTest, Refusals) {
  CostMarch march(kMarchV31, 1, 1);
  auto other_layout = Conv3dTensor("S", 3, 8, 8, LAYOUT_NCHW_256W);
  EXPECT_DEATH(ConvertConv3dSuminToPaddedFormat(march, other_layout, {1, 1, 1, 3, 16}),
               "internal error: conv3d sumin should be 2H16W8C 2H32W4C");
  auto s = Conv3dTensor("S", 3, 8, 8, LAYOUT_NHCW_2H16W8C);
  // EXPECT_DEATH runs the call in a child process, so `s` stays as it was for the cases after this
  // one. Here the target has four entries in place of five.
  EXPECT_DEATH(ConvertConv3dSuminToPaddedFormat(march, s, {1, 1, 3, 16}),
               "internal error: Invalid conv3d aligned dim vector size\\.");
  // The target may widen the channels but not cut them: 4 is below the real 8.
  EXPECT_DEATH(ConvertConv3dSuminToPaddedFormat(march, s, {1, 1, 1, 3, 4}),
               "Invalid conv3d aligned dim vector, new aligned c should no less than real c");
  // An ordinary feature without the five-entry vectors is refused, although its 24 channels match
  // the flat shape of a 3 by 8 tensor.
  auto flat = qxdk::testing::MakeFeature("flat", {1, 1, 1, 24});
  EXPECT_DEATH(ConvertConv3dSuminToPaddedFormat(march, flat, {1, 1, 1, 3, 16}),
               "internal error: flat is conv3d sumin, rank should be 5U");
  auto q7 = qxdk::testing::MakeTestMarch(kMarchQ7);
  // The tensor and target are valid here, so the march alone causes the refusal.
  EXPECT_DEATH(ConvertConv3dSuminToPaddedFormat(*q7, s, {1, 1, 1, 3, 16}), "Only support conv3d on V31/V31E\\.");
}

TEST(ConvertConv3dOutputTest, ThePaddedTensorBecomesDenseOnV3E) {
  CostMarch march(kMarchV3E, 1000, 1);
  auto p = Conv3dTensor("P", 3, 8, 16, LAYOUT_NHCW_2H16W4C);
  // Marked as a model output so that the test can follow the flag and the index to the tensor that
  // replaces it.
  p->SetAsModelOutput();
  p->SetOutputIndex(4);
  const Insts insts = ConvertConv3dOutputToDenseFormat(march, p);
  // The padded tensor is renamed in place, which frees "P" for the dense result and so keeps the
  // name of the model output. Names built from the source therefore carry the prefix, and the last
  // two reorders use the plain name.
  EXPECT_EQ(p->name, "With_padding_P");
  EXPECT_EQ(
      InstNames(insts),
      (std::vector<std::string>{"Reorder_to_2h16w8c_With_padding_P", "Reorder_to_all_w_With_padding_P",
                                "Slice_for_native_layout_With_padding_P_0", "Slice_for_native_layout_With_padding_P_1",
                                "Slice_for_native_layout_With_padding_P_2", "Concat_for_native_layout_With_padding_P",
                                "Reorder_allw_to_2h16w8c_P", "Reorder_2h16w8c_to_P"}));
  const std::shared_ptr<Tensor>& r = insts.back()->outputs[0];
  EXPECT_EQ(r->name, "P");
  EXPECT_EQ(r->GetRealDim(), T4<uint32_t>(1, 1, 1, 24));
  EXPECT_FALSE(r->HasChannelPadding());
  EXPECT_TRUE(r->IsModelOutput()) << "the dense tensor is the model output now";
  EXPECT_EQ(r->GetOutputIndex(), 4);
  EXPECT_FALSE(p->IsModelOutput());
  // Each slice takes the 8 real channels and leaves out the 8 padding ones, so joining the three
  // gives the dense 24.
  EXPECT_EQ(insts[5]->inputs.size(), 3U) << "no fillers in this direction";
  EXPECT_EQ(insts[5]->outputs[0]->name, "Concat_output_all_w_With_padding_P");
  EXPECT_EQ(insts[1]->outputs[0]->GetLayout(), static_cast<uint32_t>(LAYOUT_NCHW_128W));
  // Padding is set to -5, a value outside the data's 100 to 123, so any padding that leaks into
  // the result is noticed. Slice 2, channel 7 sits at 2 * 16 + 7 = 39 with value 123 and must end
  // up last, at 23.
  std::vector<int64_t> padded_values(48, -5);
  for (uint32_t d = 0; d < 3; ++d) {
    for (uint32_t c = 0; c < 8; ++c) padded_values[d * 16 + c] = 100 + d * 8 + c;
  }
  EXPECT_EQ(Evaluate(insts, *p, padded_values).at(r.get()), Iota(24, 100));
  // The convolution does the same when it is the cheaper one.
  CostMarch cheap(kMarchV3E, 1, 1);
  // A fresh tensor, because the first conversion renamed `p` and took its output flag. With both
  // costs at 1, a single convolution beats a chain of several Insts.
  auto p2 = Conv3dTensor("P", 3, 8, 16, LAYOUT_NHCW_2H8W8C);
  const Insts conv = ConvertConv3dOutputToDenseFormat(cheap, p2);
  ASSERT_EQ(InstNames(conv), std::vector<std::string>{"Remove_conv3d_output_padding_P"});
  // The matrix now runs the other way, 48 padded inputs to 24 dense outputs, and the -5 entries
  // must not contribute to any sum.
  EXPECT_EQ(Evaluate(conv, *p2, padded_values).at(conv[0]->outputs[0].get()), Iota(24, 100));
  // The layout that the V31 sumin tests accept is refused for an output on this march.
  EXPECT_DEATH(ConvertConv3dOutputToDenseFormat(cheap, Conv3dTensor("Q", 3, 8, 16, LAYOUT_NHCW_2H16W8C)),
               "internal error: conv3d output should be 2H16W8C 2H32W4C");
}

}  // namespace
}  // namespace qxdk::pass
