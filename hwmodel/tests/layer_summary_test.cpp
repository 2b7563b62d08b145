// The layer summary report: the sums per layer and in total, the runs per second and the texts.
#include "hwmodel/layer_summary.h"

#include <gtest/gtest.h>

#include <map>

#include "common/tqf_base.h"
#include "hwmodel/perf_summary.h"
#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

// What the fake estimate returns for one instruction. Tests choose these numbers freely; they need
// not agree with the tensor shapes.
struct Figures {
  uint64_t cycles;
  uint64_t ops;
  uint64_t ddr;
};

// Answers each estimate from a table by instruction name.
class EstimatedMarch : public testing::FakeMarchConfig {
 public:
  EstimatedMarch() : FakeMarchConfig(kMarchV31, 64, 1) {
    frequency_mhz = 1000;
    macs_per_cycle = 8;
    conv_config.module_num = 2;
  }
  // Uses at(), which throws for a name without an entry, so each instruction a test builds or
  // renames needs its own line in figures.
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    const Figures& f = figures.at(inst.name);
    auto record = std::make_shared<TQFBase>();
    record->cost = f.cycles;
    record->first_quantity = f.ops;
    record->second_quantity = f.ddr;
    return record;
  }
  std::map<std::string, Figures> figures;
};

// Real and aligned dimensions are equal, so no padding enters the sizes: {1, 4, 4, 8} is 128 bytes
// and {1, 2, 3, 4} is 24.
std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim(dims);
  t->SetAlignedDim(dims);
  return t;
}

std::shared_ptr<Tensor> Weight(const T4<uint32_t>& dims) {
  auto t = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim(dims);
  t->SetAlignedDim(dims);
  return t;
}

// A 1 x 1 convolution with 128 output bytes and 64 weight bytes. The output gives the size column
// of the table and the weight gives the header's weight_size_in_bytes.
std::shared_ptr<Inst> Conv(const std::string& name) {
  return MakeInst<ConvInst>(name, Feature(name + "_in", {1, 4, 4, 8}), Weight({8, 1, 1, 8}), nullptr, nullptr,
                            Feature(name + "_out", {1, 4, 4, 8}), HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                            HwPair<uint32_t>{1, 1}, 1);
}

std::shared_ptr<Inst> Move(const std::string& name, bool model_output) {
  auto out = Feature(name + "_out", {1, 2, 3, 4});
  // Only outputs marked this way count towards output_size_in_bytes.
  if (model_output) out->SetAsModelOutput();
  return MakeInst<MoveTensorInst>(name, Feature(name + "_in", {1, 2, 3, 4}), out);
}

TEST(LayerSummaryTest, FirstSnapshotSumsAndTexts) {
  EstimatedMarch march;
  // The move is given 777 operations on purpose: they must show up neither in the total nor in its
  // table row.
  march.figures = {{"conv", {3000, 4096, 100}}, {"mv", {1000, 777, 24}}};
  std::vector<std::shared_ptr<Inst>> insts = {Conv("conv"), Move("mv", true)};
  std::string header;
  std::string table;
  // m1 is 2 and m2 is 1. No reference summary is passed, which makes this the first snapshot: the
  // instructions are their own originals, and the utilization is 1.
  const LayerSummary s = BuildLayerSummary(march, "m", insts, 2, 1, {insts, {}}, nullptr, &header, &table);
  EXPECT_EQ(s.name, "m");
  EXPECT_EQ(s.total_ops, 4096u) << "only convolution-like instructions count operations";
  // (3000 + 1000) / 2. The division applies to the total only, so the table below still shows
  // 3,000 and 1,000.
  EXPECT_EQ(s.total_cycles, 2000u) << "divided by m1";
  EXPECT_EQ(s.total_ddr_bytes, 124u);
  // 1000 MHz over 2000 cycles.
  EXPECT_DOUBLE_EQ(s.rps, 500000.0);
  EXPECT_DOUBLE_EQ(s.utilization, 1.0);
  ASSERT_EQ(s.per_layer.size(), 2u);
  EXPECT_EQ(s.per_layer.at(insts[1]).ddr_bytes, 24u);
  // Capacity 8 * 2 * 2 * m2 1 * m1 2 = 64: 4096 operations take 64 cycles.
  EXPECT_EQ(header,
            "m layer summary:\n"
            "m, layer_num = 2\n"
            "m, total_ops = 4096\n"
            "m, total_cycles = 2000\n"
            "m, total_ddr_bytes = 124\n"
            "m, rps = 500000.00\n"
            "m, utilization = 1.000\n"
            "m, output_size_in_bytes = 24\n"
            "m, weight_size_in_bytes = 64\n"
            "m, total_dws_ops = 0\n"
            "m, total_fc_ops = 0\n"
            "m, total_eltwise_output_size = 0\n"
            "m, total_lut_output_size = 0\n"
            "m, total_gap_input_size = 0\n"
            "m, total_other_pooling_output_size = 0\n"
            "m, rps_conv_only = 15625000.00\n"
            "\n");
  // Names are aligned to the right at the width of the longest one, and sizes are those of the
  // outputs.
  EXPECT_EQ(table,
            "[  0] conv  size=       128  op=         4,096  cycle=     3,000\n"
            "[  1]   mv  size=        24  op=             0  cycle=     1,000\n");
}

// Clones remember the instruction they came from, and the report groups them under it. The table
// therefore keeps one row per original, followed by its pieces when it was split.
TEST(LayerSummaryTest, LaterSnapshotComparesWithTheReference) {
  EstimatedMarch march;
  march.figures = {{"conv", {3000, 4096, 100}}, {"mv", {1000, 0, 24}}};
  std::vector<std::shared_ptr<Inst>> original = {Conv("conv"), Move("mv", false)};
  LayerSummaryBaseline baseline{original, {}};
  // The summary is complete before push_back changes the list, so the call still reads a baseline
  // without summaries.
  baseline.summaries.push_back(BuildLayerSummary(march, "m", original, 1, 1, baseline, nullptr, nullptr, nullptr));

  // The convolution is now two pieces; the move is gone.
  auto piece_a = original[0]->Clone();
  // The pieces need names of their own, since the estimates are looked up by name; the link to the
  // original does not depend on it.
  piece_a->name = "conv_a";
  auto piece_b = original[0]->Clone();
  piece_b->name = "conv_b";
  march.figures["conv_a"] = {2000, 2048, 50};
  march.figures["conv_b"] = {2000, 2048, 50};
  std::string header;
  std::string table;
  const LayerSummary s = BuildLayerSummary(march, "after", {piece_a, piece_b}, 1, 1, baseline,
                                           &baseline.summaries.front(), &header, &table);
  EXPECT_EQ(s.total_cycles, 4000u);
  // The reference's total cycles over the new total: 4000 / 4000.
  EXPECT_DOUBLE_EQ(s.utilization, baseline.summaries[0].total_cycles / 4000.0);
  // The key is the original instruction, and its entry sums both pieces, 2000 + 2000.
  EXPECT_EQ(s.per_layer.at(original[0]).cycles, 4000u);
  EXPECT_EQ(header.find("output_size_in_bytes"), std::string::npos) << "only the first snapshot has these";
  EXPECT_NE(header.find("after, utilization = 1.000\n"), std::string::npos);
  // Unannotated numbers are padded to keep the columns aligned: 21 characters after operations and
  // 25 after cycles. The pieces together have the original's 4,096 operations, so there is no
  // growth to show.
  const std::string conv_op = "         4,096" + std::string(21, ' ');
  // Growth from 3,000 to 4,000 cycles is 33 %. The note takes 14 characters, and 11 spaces fill up
  // the 25.
  const std::string conv_cycle = std::string("     4,000 (+1,000 +33%)") + std::string(11, ' ');
  // A drop of less than 1,048,576 is not annotated: only growth by 5 % or more is.
  const std::string mv_cycle = "         0" + std::string(25, ' ');
  // The removed move keeps its row with 0 cycles, and its size still comes from the original.
  EXPECT_EQ(table, "[  0]   conv  size=       128  op=" + conv_op + "  cycle=" + conv_cycle + "\n" +
                       "    * conv_a  size=       128     " + "         2,048" + std::string(21, ' ') + "        " +
                       "     2,000" + std::string(25, ' ') + "\n" + "    * conv_b  size=       128     " +
                       "         2,048" + std::string(21, ' ') + "        " + "     2,000" + std::string(25, ' ') +
                       "\n" + "[  1]     mv  size=        24  op=" + "             0" + std::string(21, ' ') +
                       "  cycle=" + mv_cycle + "\n");
}

TEST(LayerSummaryTest, CyclesBelowOneCoreShareCountAsOne) {
  EstimatedMarch march;
  march.figures = {{"mv", {3, 0, 0}}};
  std::vector<std::shared_ptr<Inst>> insts = {Move("mv", false)};
  // 3 cycles over 4 cores would truncate to 0, and the runs per second, clock over cycles, would
  // have no finite value.
  EXPECT_EQ(BuildLayerSummary(march, "m", insts, 4, 1, {insts, {}}, nullptr, nullptr, nullptr).total_cycles, 1u);
}

TEST(LayerSummaryTest, PerfSummaryIsTheSameReport) {
  EstimatedMarch march;
  march.figures = {{"mv", {3000, 0, 8}}};
  std::vector<std::shared_ptr<Inst>> insts = {Move("mv", false)};
  const PerfSummary s = SummarizeModelPerf("p", march, insts, 1, 1, {insts, {}}, nullptr);
  EXPECT_EQ(s.total_cycles, 3000u);
  EXPECT_EQ(s.total_ddr_bytes, 8u);
  LayerSummary reported;
  std::string header;
  // This entry point takes the original instructions directly and writes through the pointers it
  // is given; a null table is simply not filled. With 3 cores, 3000 cycles become 1000.
  ReportLayerSummary(&reported, march, "p", insts, 3, 1, insts, nullptr, &header, nullptr);
  EXPECT_EQ(reported.total_cycles, 1000u) << "the core count divides";
  // rfind with position 0 tests for a prefix without searching the rest of the text.
  EXPECT_EQ(header.rfind("p layer summary:\n", 0), 0u);
}

TEST(LayerSummaryDeathTest, Preconditions) {
  EstimatedMarch march;
  // The copy has an estimate too, so its refusal below cannot come from a failed lookup.
  march.figures = {{"mv", {3, 0, 0}}, {"mv_copy", {3, 0, 0}}};
  std::vector<std::shared_ptr<Inst>> insts = {Move("mv", false)};
  // An empty model is refused, and so is a zero for either divisor in the two calls after it.
  EXPECT_DEATH(BuildLayerSummary(march, "m", {}, 1, 1, {}, nullptr, nullptr, nullptr), "internal error");
  EXPECT_DEATH(BuildLayerSummary(march, "m", insts, 0, 1, {}, nullptr, nullptr, nullptr), "internal error");
  EXPECT_DEATH(BuildLayerSummary(march, "m", insts, 1, 0, {}, nullptr, nullptr, nullptr), "internal error");
  auto copy = insts[0]->Clone();
  copy->name = "mv_copy";
  // Without a reference each instruction must be its own source, but the clone's source is the
  // instruction it was copied from.
  EXPECT_DEATH(BuildLayerSummary(march, "m", {copy}, 1, 1, {}, nullptr, nullptr, nullptr),
               "all layers should be its source at the first time");
}

TEST(LayerSummaryTest, CountsWithSeparators) {
  struct Case {
    int64_t value;
    bool show_sign;
    const char* want;
  };
  // Three digits must not bring a leading separator, with or without a sign, and zero takes a plus
  // when signs are shown. INT64_MIN has no positive counterpart in 64 signed bits, so plain
  // negation would overflow.
  const Case kCases[] = {{0, false, "0"},
                         {999, false, "999"},
                         {1000, false, "1,000"},
                         {1234567, false, "1,234,567"},
                         {-1234, false, "-1,234"},
                         {-999, true, "-999"},
                         {0, true, "+0"},
                         {123456, true, "+123,456"},
                         {INT64_MIN, false, "-9,223,372,036,854,775,808"}};
  for (const Case& c : kCases) EXPECT_EQ(FormatSignedCount(c.value, c.show_sign), c.want) << c.value;
  // This value lies beyond the signed range, so it needs the unsigned formatter.
  EXPECT_EQ(FormatCount(UINT64_MAX), "18,446,744,073,709,551,615");
}

}  // namespace
}  // namespace qxdk
