// The scale-quantised arithmetic kinds, Softmax and LayerNorm: modes, rounding, the lists each
// record takes, the sum axis, and the count and attribute refusals; and the records of every
// scale-quantised kind but the convolutions, which define their output values or are named.
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

// Builds single scale-quantised layers in memory, converts them, and compares the resulting
// instruction and its quantisation record with expected values. A test fills the layer's scale and
// shift lists, calls the kind's Convert function, then down-casts the first instruction of the
// returned list to read its fields. Refusals end the process, so they run under EXPECT_EXIT, which
// checks the exit status and the printed message in a child process. Model declares the layers
// before the converter because the converter is constructed from them, and members are initialised
// in declaration order. The record test at the centre drives twelve conversions through one
// function signature and one table of cases.
struct Model {
  Layers layers;
  ConvertQXIR converter{layers};
};

// Gives a feature map whose last dimension, the channels, is 16. Per-channel lists in these tests
// therefore have 16 entries, while a list of one entry stands for one value shared by the
// channels.
LayerTensor F(const std::string& name) { return Feature(name, {1, 8, 8, 16}); }

// Rounding reaches param from two fields: enable_rounding alone gives 1, round_mode CEIL gives 2
// even though enable_rounding is not set on that layer, and a layer with neither gives 0.
TEST(SElementwiseConverterTest, ModesRoundingAndRecords) {
  Model r;
  auto sub = MakeLayer<qxir::SElementwiseSub>("sub", {F("a"), F("b")}, {F("o")});
  // The seven lists hold different values, 1 to 7, although the checks below look only at the
  // mode, the rounding and the sizes of three lists.
  sub->output_scale = {1};
  sub->accu_right_shift = {2};
  sub->output_right_shift = {3};
  sub->input_scale = {4};
  sub->input_left_shift = {5};
  sub->sumin_scale = {6};
  sub->sumin_left_shift = {7};
  auto mul = MakeLayer<qxir::SElementwiseMul>("mul", {F("a"), F("b")}, {F("o2")});
  mul->enable_rounding = true;
  mul->output_scale = {1};
  mul->accu_right_shift = {2};
  mul->output_right_shift = {3};
  // A multiplication has no use for a sumin scale in its record. The entry is set here so that the
  // expected size 0 shows the conversion drops it, where the subtraction keeps its one entry.
  mul->sumin_scale = {6};
  auto mul_ceil = MakeLayer<qxir::SElementwiseMul>("mulc", {F("a"), F("b")}, {F("o3")});
  mul_ceil->round_mode = qxir::round_mode_t::CEIL;
  mul_ceil->output_scale = {1};
  mul_ceil->accu_right_shift = {2};
  mul_ceil->output_right_shift = {3};
  // The case owns its instruction list, which keeps the instruction alive while the loop holds a
  // reference into it.
  struct Case {
    const char* name;
    InstList insts;
    int32_t mode, rounding;
    size_t sumin_scales, input_scales;
  };
  // The conversions run while this array is initialised, so a conversion that ended the process
  // would do so before the first comparison. Modes 13 and 14 are the subtraction and the
  // multiplication; the death test below meets 12 and 15 for addition and division.
  const Case kCases[] = {
      {"sub takes seven lists", ConvertSElementwiseSub(r.converter, *sub), 13, 0, 1, 1},
      {"mul unset with rounding", ConvertSElementwiseMul(r.converter, *mul), 14, 1, 0, 0},
      {"mul ceil", ConvertSElementwiseMul(r.converter, *mul_ceil), 14, 2, 0, 0},
  };
  for (const auto& c : kCases) {
    // The cast is to a reference, so an instruction of another type throws std::bad_cast, and
    // at(0) throws on an empty list. Either fails the test instead of reading a wrong object.
    const auto& inst = dynamic_cast<const ElementwiseInst&>(*c.insts.at(0));
    EXPECT_EQ(inst.mode, c.mode) << c.name;
    EXPECT_EQ(inst.param, c.rounding) << c.name;
    // This has to be an ASSERT: the lines after it dereference the record.
    ASSERT_NE(inst.sq_param, nullptr) << c.name;
    EXPECT_EQ(inst.sq_param->sumin_scale.size(), c.sumin_scales) << c.name;
    EXPECT_EQ(inst.sq_param->input_scale.size(), c.input_scales) << c.name;
    // No element-wise layer here supplies a bias shift, and the list stays empty. The mean further
    // down differs, as its record is filled with zeros.
    EXPECT_TRUE(inst.sq_param->bias_left_shift.empty()) << c.name;
  }
}

// Division needs a third input, its table, where addition takes exactly two. The message gives the
// mode as a number, so the expected text changes if the numbering does.
TEST(SElementwiseConverterDeathTest, InputCountsNameTheMode) {
  Model r;
  // Neither layer in this test has any record list. The pattern is anchored at the start of the
  // error output, so the count has to be refused before the empty lists are.
  auto div = MakeLayer<qxir::SElementwiseDiv>("div", {F("a"), F("b")}, {F("o")});
  EXPECT_EXIT(ConvertSElementwiseDiv(r.converter, *div), ::testing::ExitedWithCode(2),
              "^ERROR: div has 2 inputs, should be 3 for type 15\n");
  auto add = MakeLayer<qxir::SElementwiseAdd>("add", {F("a"), F("b"), F("c")}, {F("o")});
  EXPECT_EXIT(ConvertSElementwiseAdd(r.converter, *add), ::testing::ExitedWithCode(2),
              "^ERROR: add has 3 inputs, should be 2 for type 12\n");
}

TEST(SumMeanRescaleConverterTest, AxesAndRecords) {
  struct Case {
    int32_t dim, axis;
  };
  // The sum accepts a dim outside 0 to 3: both 7 and -1 reduce along axis 3, and 2 stays 2. The
  // instruction keeps both numbers, the resolved axis in reduce_direction and the layer's own dim,
  // still 7 or -1, in reduce_dim_index.
  for (const auto& c : {Case{2, 2}, Case{7, 3}, Case{-1, 3}}) {
    Model r;
    auto sum = MakeLayer<qxir::SSumLayer>("sum", {F("a")}, {F("o")});
    sum->dim = c.dim;
    sum->output_right_shift = {3};
    const InstList list = ConvertSSum(r.converter, *sum);
    const auto& inst = dynamic_cast<const SumInst&>(*list.at(0));
    EXPECT_EQ(inst.reduce_direction, c.axis) << c.dim;
    EXPECT_EQ(inst.reduce_dim_index, c.dim) << c.dim;
    // These two fields do not depend on the dim; the same pair is expected in the three cases.
    EXPECT_EQ(inst.param_b, 0);
    EXPECT_EQ(inst.param_c, 0xFFFFFFFFu);
  }
  Model r;
  auto mean = MakeLayer<qxir::SMeanLayer>("mean", {F("a")}, {F("o")});
  mean->dim = 1;
  // A per-channel scale of 16 entries goes together with shifts of a single entry; the lists of
  // one record need not have equal lengths.
  mean->output_scale = std::vector<int32_t>(16, 9);
  mean->accu_right_shift = {1};
  mean->output_right_shift = {3};
  const InstList means = ConvertSMean(r.converter, *mean);
  const auto& m = dynamic_cast<const MeanInst&>(*means.at(0));
  EXPECT_EQ(m.axis_, 1);
  // The layer sets neither of these lists, yet the record holds 16 zeros in both. Here 16 is the
  // channel count as well as the length of output_scale.
  EXPECT_EQ(m.sq_param->bias_left_shift, std::vector<int8_t>(16, 0));
  EXPECT_EQ(m.sq_param->sumin_scale, std::vector<int32_t>(16, 0));
  // Unlike the sum, the mean does not fold a dim into range: 4, one past the last axis of a
  // four-dimensional map, is a user error with status 2. The layer can be changed and converted
  // again because the conversion that exits runs in the child process.
  mean->dim = 4;
  EXPECT_EXIT(ConvertSMean(r.converter, *mean), ::testing::ExitedWithCode(2), "^ERROR: mean has invalid dim\n");
  // A rescale multiplies and shifts once, so it needs only a scale and an output shift. Its
  // accumulator shift stays empty in the record instead of being filled in.
  auto rescale = MakeLayer<qxir::Rescale>("rs", {F("a")}, {F("o4")});
  rescale->enable_rounding = false;
  rescale->output_scale = {3};
  rescale->output_right_shift = {4};
  const InstList rescaled = ConvertRescale(r.converter, *rescale);
  const auto& rs = dynamic_cast<const RescaleInst&>(*rescaled.at(0));
  EXPECT_FALSE(rs.rescale_flag_);
  EXPECT_TRUE(rs.sq_param->accu_right_shift.empty());
  EXPECT_EQ(rs.sq_param->output_scale, std::vector<int32_t>{3});
}

// The conversion of layer "layer" of kind L over `x` (with a second operand, and a division's
// table, a layer normalisation's table, a softmax's two tables) into `y` whose record holds the
// output scale, accumulator shift and output shift of `q`: a window average of 2 x 2 at stride 2, a
// mean over the channels, a correlation of single pixels.
using RecordConvert = InstList (*)(ConvertQXIR&, const LayerTensor&, const LayerTensor&, const kernel::SQuantiParam&);

// The converter is a template argument, not a call argument, so every instantiation has the same
// plain signature and can be stored in the case table as a RecordConvert pointer. The requires
// tests ask whether L has a member; for a kind without it the branch is discarded and still
// compiles.
template <typename L, InstList (*convert)(ConvertQXIR&, const L&)>
InstList ConvertWithRecord(ConvertQXIR& converter, const LayerTensor& x, const LayerTensor& y,
                           const kernel::SQuantiParam& q) {
  std::vector<LayerTensor> ins = {x};
  // Having a round_mode marks the kinds that take a second operand. Order matters, since the table
  // has to follow that operand: a division and a softmax end with x, b and table, a layer
  // normalisation with x and b.
  if constexpr (requires(L l) { l.round_mode; }) ins.push_back(F("b"));
  if constexpr (std::is_same_v<L, qxir::SElementwiseDiv> || std::is_same_v<L, qxir::SoftmaxLayer>) {
    ins.push_back(F("table"));
  }
  // A correlation takes exactly two inputs, and its second is added here by type. A kind matching
  // both this test and the round_mode one would get b twice and be refused for its count.
  if constexpr (std::is_same_v<L, qxir::SCorrelation>) ins.push_back(F("b"));
  auto layer = MakeLayer<L>("layer", ins, {y});
  // A window of 2 at stride 2 turns the 8 x 8 input into 4 x 4, which is the pooled shape of the
  // case table. The two must be changed together.
  if constexpr (std::is_same_v<L, qxir::SAvgPoolingLayer>) {
    layer->kernel = {2, 2};
    layer->stride = {2, 2};
  }
  // Axis 3 is the channels, which matches an output shape ending in 1. The sum's dim is not set
  // here and keeps its default.
  if constexpr (std::is_same_v<L, qxir::SMeanLayer>) layer->dim = 3;
  // Only these three lists are copied out of q. Anything else put in a case's record would be
  // ignored without a failure.
  layer->output_scale = q.output_scale;
  if constexpr (requires(L l) { l.accu_right_shift; }) layer->accu_right_shift = q.accu_right_shift;
  layer->output_right_shift = q.output_right_shift;
  return convert(converter, *layer);
}

// A record defines the output values or the conversion names the layer and the entry it lacks, as
// the reference evaluation does: the element-wise kinds take all three entries, a rescale its scale
// and shift, and the window and axis sums their shift with a scale stage whole or not at all. A
// sum's record without a stage into at most 16 bits takes one that scales by 1 after the whole
// shift. An output the model gives no shift takes 0; one with a shift keeps it.
TEST(ScaledRecordConverterTest, EachKindsRecordDefinesItsValuesOrItsLackIsNamed) {
  using Convert = RecordConvert;
  // The layer type and the function are given as a pair, and a function that takes another layer
  // type does not compile.
  const Convert add = ConvertWithRecord<qxir::SElementwiseAdd, ConvertSElementwiseAdd>;
  const Convert sub = ConvertWithRecord<qxir::SElementwiseSub, ConvertSElementwiseSub>;
  const Convert mul = ConvertWithRecord<qxir::SElementwiseMul, ConvertSElementwiseMul>;
  const Convert div = ConvertWithRecord<qxir::SElementwiseDiv, ConvertSElementwiseDiv>;
  const Convert pool = ConvertWithRecord<qxir::SAvgPoolingLayer, ConvertSAvgPooling>;
  const Convert gap = ConvertWithRecord<qxir::SGlobalAvgPoolingLayer, ConvertSGlobalAvgPooling>;
  const Convert sum = ConvertWithRecord<qxir::SSumLayer, ConvertSSum>;
  const Convert mean = ConvertWithRecord<qxir::SMeanLayer, ConvertSMean>;
  const Convert rescale = ConvertWithRecord<qxir::Rescale, ConvertRescale>;
  const Convert norm = ConvertWithRecord<qxir::LayerNormLayer, ConvertLayerNorm>;
  const Convert softmax = ConvertWithRecord<qxir::SoftmaxLayer, ConvertSoftmax>;
  const Convert corr = ConvertWithRecord<qxir::SCorrelation, ConvertSCorrelation>;
  // Initialisation is by position. A row that expects an error can stop after its message, because
  // the members behind it have defaults; a row that expects status 1 has to spell out an empty
  // want and a shift of 0 to reach the last member.
  struct Case {
    const char* name;
    Convert convert;
    std::vector<uint32_t> out_shape;
    qxir::Tensor::element_type_t type;
    kernel::SQuantiParam record;        // output_scale, accu_right_shift and output_right_shift alone
    std::vector<int32_t> output_shift;  // the output tensor's own
    const char* error;                  // null: converted
    kernel::SQuantiParam want = {};     // the converted record's three entries
    int want_shift = 0;                 // the converted output's first shift
    int status = 2;                     // of an error: 2 for a user error, 1 for a refusal by rule
  };
  // The arguments follow the order in which the stages apply to a value, except that the scale
  // comes first: accumulator shift, scale, output shift. A row that writes {} instead has the
  // three lists empty.
  const auto record = [](std::vector<int32_t> scale, std::vector<int8_t> accu, std::vector<int8_t> out) {
    kernel::SQuantiParam q;
    q.output_scale = std::move(scale);
    q.accu_right_shift = std::move(accu);
    q.output_right_shift = std::move(out);
    return q;
  };
  // With this record a sum of 100 becomes 100 >> 2 = 25, then 25 * 20000 = 500000, then 500000 /
  // 2^15, about 15.3 before rounding or truncation. The whole record scales by roughly 0.153.
  const kernel::SQuantiParam full = record({20000}, {2}, {15});
  // The input is 1 x 8 x 8 x 16 throughout. The output is the same map for element-wise kinds,
  // pooled for the window average, pixel for the global average, and row for a sum or mean over
  // the channels.
  const std::vector<uint32_t> map = {1, 8, 8, 16}, pooled = {1, 4, 4, 16}, pixel = {1, 1, 1, 16}, row = {1, 8, 8, 1};
  // Messages are regular expressions, hence the escaped parentheses, and match anywhere unless
  // anchored. A shift of 20 splits into 16 and 4, which truncation leaves exact. Rounding does not
  // allow the split: at 17, a sum of 32768 is 0.25 and rounds to 0, but rounding half up after 16
  // gives 1, and again after 1 more gives 1. Filled lists copy the length of the given shift: 16
  // shifts get 16 scales of 1, a single shift gets one.
  const Case kCases[] = {
      {"addition, output without a shift", add, map, qxir::Tensor::INT8, full, {}, nullptr, full, 0},
      {"addition, output with its shift", add, map, qxir::Tensor::INT8, full, {5}, nullptr, full, 5},
      {"subtraction into int16", sub, map, qxir::Tensor::INT16, full, {}, nullptr, full, 0},
      {"addition without an accumulator shift",
       add,
       map,
       qxir::Tensor::INT8,
       record({20000}, {}, {15}),
       {},
       "ERROR: layer \"layer\": accu_right_shift is empty: a scale-quantised element-wise layer shifts its result "
       "right by it into the 16 bits its output scale multiplies \\(one entry, or one per output channel\\)\n"},
      {"subtraction of an empty record", sub, map, qxir::Tensor::INT8, {}, {}, "accu_right_shift is empty"},
      {"multiplication without an output scale",
       mul,
       map,
       qxir::Tensor::INT8,
       record({}, {2}, {15}),
       {},
       "ERROR: layer \"layer\": output_scale is empty: a scale-quantised element-wise layer multiplies its 16-bit "
       "result by it before its output right shift \\(one entry, or one per output channel\\)\n"},
      // The module's fill gives an element-wise kind into int32 its output shift alone; the
      // marches' rules refuse such an output.
      {"multiplication into int32 with its output shift alone",
       mul,
       map,
       qxir::Tensor::INT32,
       record({}, {}, {0}),
       {},
       nullptr,
       record({}, {}, {0})},
      {"division without an output shift",
       div,
       map,
       qxir::Tensor::INT8,
       record({20000}, {2}, {}),
       {},
       "ERROR: layer \"layer\": output_right_shift is empty: a scale-quantised element-wise layer shifts its scaled "
       "result right by it into its output \\(one entry, or one per output channel\\)\n"},
      {"window average, full record", pool, pooled, qxir::Tensor::INT8, full, {}, nullptr, full, 0},
      {"window average without a scale stage",
       pool,
       pooled,
       qxir::Tensor::INT8,
       record({}, {}, {2}),
       {},
       nullptr,
       record({1}, {2}, {0})},
      {"window average, scale alone",
       pool,
       pooled,
       qxir::Tensor::INT8,
       record({20000}, {}, {15}),
       {},
       "ERROR: layer \"layer\": accu_right_shift is empty while output_scale is given: the scale stage of its int8 "
       "output is not defined\n"},
      {"global average into int16 without a scale stage",
       gap,
       pixel,
       qxir::Tensor::INT16,
       record({}, {}, {4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7}),
       {3},
       nullptr,
       record(std::vector<int32_t>(16, 1), {4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7},
              std::vector<int8_t>(16, 0)),
       3},
      // The accumulator stage shifts by 16 at most: a truncating sum shifts the rest at the output
      // stage, a rounding one would round twice.
      {"truncating global average without a scale stage shifted by 20",
       gap,
       pixel,
       qxir::Tensor::INT8,
       record({}, {}, {20}),
       {},
       nullptr,
       record({1}, {16}, {4})},
      {"window average without a scale stage shifted by 16",
       pool,
       pooled,
       qxir::Tensor::INT8,
       record({}, {}, {16}),
       {},
       nullptr,
       record({1}, {16}, {0})},
      {"window average without a scale stage shifted by 17",
       pool,
       pooled,
       qxir::Tensor::INT8,
       record({}, {}, {17}),
       {},
       "unsupported model: layer \"layer\": a rounding scale-quantised average without a scale stage, shifted "
       "right by 17, is not supported: the post-process, which shifts by at most 16 at its accumulator stage, rounds "
       "a shift above 16 at two stages\n",
       {},
       0,
       1},
      // Into int32 the sum is shifted alone: no 16-bit stage clamps it.
      {"global average into int32 without a scale stage",
       gap,
       pixel,
       qxir::Tensor::INT32,
       record({}, {}, {3}),
       {},
       nullptr,
       record({}, {}, {3})},
      {"global average into int32, accumulator shift alone",
       gap,
       pixel,
       qxir::Tensor::INT32,
       record({}, {2}, {3}),
       {},
       "ERROR: layer \"layer\": output_scale is empty while accu_right_shift is given: the scale stage of its "
       "int32 output is not defined\n"},
      {"sum over the channels without a scale stage",
       sum,
       row,
       qxir::Tensor::INT8,
       record({}, {}, {3}),
       {},
       nullptr,
       record({1}, {3}, {0})},
      {"sum of an empty record",
       sum,
       row,
       qxir::Tensor::INT8,
       {},
       {},
       "ERROR: layer \"layer\": output_right_shift is empty: a scale-quantised layer shifts its sums right by it "
       "into its output \\(one entry, or one per output channel\\)\n"},
      {"mean, full record", mean, row, qxir::Tensor::INT8, full, {}, nullptr, full, 0},
      {"mean of an empty record", mean, row, qxir::Tensor::INT16, {}, {}, "output_right_shift is empty"},
      {"rescale, output without a shift",
       rescale,
       map,
       qxir::Tensor::INT8,
       record({20000}, {}, {15}),
       {},
       nullptr,
       record({20000}, {}, {15}),
       0},
      {"rescale without an output scale",
       rescale,
       map,
       qxir::Tensor::INT8,
       record({}, {}, {15}),
       {},
       "ERROR: layer \"layer\": output_scale is empty: a rescale multiplies its input by it before its output right "
       "shift \\(one entry, or one per output channel\\)\n"},
      {"rescale without an output shift",
       rescale,
       map,
       qxir::Tensor::INT16,
       record({20000}, {}, {}),
       {},
       "ERROR: layer \"layer\": output_right_shift is empty: a rescale shifts its scaled input right by it into its "
       "output \\(one entry, or one per output channel\\)\n"},
      // A product through a table or of two maps takes all three entries into at most 8 bits (a
      // correlation) or 16 (a layer normalisation, a softmax); a wider output is the rules' to refuse.
      {"layer normalisation, output without a shift", norm, map, qxir::Tensor::INT16, full, {}, nullptr, full, 0},
      {"layer normalisation without an accumulator shift",
       norm,
       map,
       qxir::Tensor::INT8,
       record({20000}, {}, {15}),
       {},
       "ERROR: layer \"layer\": accu_right_shift is empty: the layer shifts its products right by it into the 16 "
       "bits its output scale multiplies \\(one entry, or one per output channel\\)\n"},
      {"softmax of three inputs, output without a shift", softmax, map, qxir::Tensor::INT8, full, {}, nullptr, full, 0},
      {"softmax of three inputs without an output scale",
       softmax,
       map,
       qxir::Tensor::INT16,
       record({}, {2}, {15}),
       {},
       "ERROR: layer \"layer\": output_scale is empty: the layer multiplies its 16-bit products by it before its "
       "output right shift \\(one entry, or one per output channel\\)\n"},
      {"correlation, output without a shift", corr, map, qxir::Tensor::INT8, full, {}, nullptr, full, 0},
      {"correlation without an output shift",
       corr,
       map,
       qxir::Tensor::INT8,
       record({20000}, {2}, {}),
       {},
       "ERROR: layer \"layer\": output_right_shift is empty: the layer shifts its scaled products right by it into "
       "its output \\(one entry, or one per output channel\\)\n"},
      {"correlation of an empty record into int16", corr, map, qxir::Tensor::INT16, {}, {}, nullptr, {}, 0},
  };
  for (const Case& c : kCases) {
    // Failures below do not mention the case themselves; the trace adds its name to them.
    SCOPED_TRACE(c.name);
    Model r;
    LayerTensor y = Feature("y", c.out_shape, c.type);
    // The shift has to be on the output tensor before the conversion runs, because the conversion
    // decides from it whether to keep the shift or supply 0.
    y->shift = c.output_shift;
    // A refused conversion returns nothing to inspect, so the row ends here. The call stays inside
    // EXPECT_EXIT, since running it directly would end the whole test program.
    if (c.error != nullptr) {
      EXPECT_EXIT(c.convert(r.converter, F("x"), y, c.record), ::testing::ExitedWithCode(c.status), c.error);
      continue;
    }
    const InstList list = c.convert(r.converter, F("x"), y, c.record);
    // The kinds give different instruction types, and the record is read through their common
    // base. A pointer cast yields null for an instruction that is not an SQuantiInst, which the
    // next line turns into a failure; that failure also ends the remaining cases.
    const auto* inst = dynamic_cast<const SQuantiInst*>(list.at(0).get());
    ASSERT_NE(inst, nullptr);
    ASSERT_NE(inst->sq_param, nullptr);
    // Whole lists are compared, length included, so a one-entry list widened to 16 equal entries
    // would fail here.
    EXPECT_EQ(inst->sq_param->output_scale, c.want.output_scale);
    EXPECT_EQ(inst->sq_param->accu_right_shift, c.want.accu_right_shift);
    EXPECT_EQ(inst->sq_param->output_right_shift, c.want.output_right_shift);
    const std::vector<int8_t> shifts = list.at(0)->GetOutput()->GetShifts();
    // Calling front() on an empty vector is undefined, so emptiness is ruled out first. Only the
    // first shift is compared.
    ASSERT_FALSE(shifts.empty());
    EXPECT_EQ(shifts.front(), c.want_shift);
  }
}

TEST(SoftmaxLayerNormConverterTest, FormsShiftsAndCounts) {
  Model r;
  // With one input the softmax has no scale stage: it carries no record, needs none of the three
  // lists, and passes its middle shift through.
  auto one = MakeLayer<qxir::SoftmaxLayer>("sm", {F("a")}, {F("o")});
  one->round_mode = qxir::round_mode_t::ROUND;
  one->middle_right_shift = 5;
  const InstList ones = ConvertSoftmax(r.converter, *one);
  const auto& s1 = dynamic_cast<const SoftmaxOutputInst&>(*ones.at(0));
  EXPECT_EQ(s1.softmax_param_d_, 0);
  EXPECT_EQ(s1.sq_param, nullptr);
  EXPECT_EQ(s1.softmax_flag_a_, 5);
  // Three inputs select the other form, marked by 1 in softmax_param_d_. This form requires the
  // scale and both shifts, which is why they are set here and not on the layer above.
  auto three = MakeLayer<qxir::SoftmaxLayer>("sm3", {F("a"), F("b"), F("c")}, {F("o2")});
  three->round_mode = qxir::round_mode_t::ROUND;
  three->preserve_shape = true;
  three->output_scale = {1};
  three->accu_right_shift = three->output_right_shift = {8};
  const InstList threes = ConvertSoftmax(r.converter, *three);
  const auto& s3 = dynamic_cast<const SoftmaxOutputInst&>(*threes.at(0));
  EXPECT_EQ(s3.softmax_param_d_, 1);
  EXPECT_NE(s3.sq_param, nullptr);
  EXPECT_TRUE(s3.preserve_shape_);
  // Two inputs fit neither form, so the count is refused rather than treated as the one-input
  // softmax with an extra operand.
  auto two = MakeLayer<qxir::SoftmaxLayer>("sm2", {F("a"), F("b")}, {F("o3")});
  EXPECT_EXIT(ConvertSoftmax(r.converter, *two), ::testing::ExitedWithCode(2),
              "^ERROR: sm2 has 2 inputs, should be 1 or 3\n");

  auto norm = MakeLayer<qxir::LayerNormLayer>("ln", {F("a"), F("b")}, {F("o4")});
  // The shifts are stored as int8, so 130 wraps to 130 - 256 = -126, while 3 and -1 fit and are
  // unchanged.
  norm->gamma_shift_ = {3, 130, -1};
  norm->round_mode = qxir::round_mode_t::CEIL;
  norm->output_scale = {1};
  norm->accu_right_shift = norm->output_right_shift = {8};
  const InstList norms = ConvertLayerNorm(r.converter, *norm);
  const auto& ln = dynamic_cast<const LayerNormInst&>(*norms.at(0));
  EXPECT_EQ(ln.gamma_shifts_, (std::vector<int8_t>{3, -126, -1}));
  // CEIL is coded as 2 here, the same number as for the element-wise kinds.
  EXPECT_EQ(ln.layer_norm_param_, 2);
  auto lone = MakeLayer<qxir::LayerNormLayer>("ln1", {F("a")}, {F("o5")});
  EXPECT_EXIT(ConvertLayerNorm(r.converter, *lone), ::testing::ExitedWithCode(2),
              "^ERROR: ln1 has 1 inputs, should be 2\n");
}

}  // namespace
}  // namespace qxdk
