// PassPreProcessStepwiseFit: fusion of chained stepwise fits, lookup tables on the second
// generation, the table form with moves or the three-stage convolution form on the first.
#include "pass/graph/stepwise_fit_lowering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "common/native_layout_conversion.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
#include "inst/tensor_attributes.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Lowers stepwise fits, which map int8 values through a 256-entry table, and checks the resulting
// instructions. Fusion merges a fit into its producer when nothing else needs the tensor between
// them. Second-generation marches then turn fits into lookup tables, while first-generation ones
// rewrite a fit in place as three convolution stages or keep its table form, adding moves for
// native model tensors. The fixture owns the march, options and tensor map that its pass manager
// points to, so a test may still alter march or options after construction and before running.
struct Fixture {
  explicit Fixture(uint32_t march_code, std::vector<std::shared_ptr<Inst>> insts, double percentage = 0) {
    march = MakeTestMarch(march_code);
    options.pe_num = 1;
    options.stepwise_on_tnx_ratio = percentage;
    pm = std::make_unique<pass::PassManager>(march.get(), &options, std::move(insts), &tensor_map);
    pm->check_graph_after_each_pass_ = true;
  }
  // Calls the pass directly, without the runner. Both counters are cleared first, so the result
  // covers this run alone and postponed work can be checked separately.
  uint64_t Run() {
    pm->num_changes_ = 0;
    pm->num_postponed_changes_ = 0;
    pass::PassPreProcessStepwiseFit().Run(*pm);
    return pm->num_changes_;
  }
  // Goes through the manager's runner and returns no count, so the caller checks the final graph
  // instead.
  void RunToFixedPoint() {
    pass::PassList passes{std::make_shared<pass::PassPreProcessStepwiseFit>()};
    pm->RunPasses(0x20, passes, nullptr, nullptr);
  }

  // The manager is declared last and so destroyed first, while the march, options and tensor map
  // it points to still exist.
  std::unique_ptr<MarchConfig> march;
  CompilerOptions options;
  pass::TensorMap tensor_map;
  std::unique_ptr<pass::PassManager> pm;
};

// Entry v + 128 holds the result for input v. Clamping comes before the narrowing cast, which
// would otherwise wrap: doubling 100 gives 200, stored as 127 and not as -56.
std::vector<int8_t> Table(int32_t (*f)(int32_t)) {
  std::vector<int8_t> t;
  for (int32_t v = -128; v <= 127; ++v) t.push_back(static_cast<int8_t>(std::clamp(f(v), -128, 127)));
  return t;
}

const std::vector<int8_t> kIdentity = Table([](int32_t v) { return v; });
const std::vector<int8_t> kDouble = Table([](int32_t v) { return 2 * v; });
const std::vector<int8_t> kPlusThree = Table([](int32_t v) { return v + 3; });

// The table length isn't checked here, which lets tests build fits with short tables on purpose.
std::shared_ptr<StepwiseFitInst> MakeFit(const std::string& name, std::shared_ptr<Tensor> x, std::shared_ptr<Tensor> y,
                                         std::vector<int8_t> table = kIdentity) {
  auto s = MakeStepwiseFitInst(name, {std::move(x)}, {std::move(y)});
  s->stepwise_values_ = std::move(table);
  return s;
}

// The cast is to a reference, so an instruction of another kind throws and fails the test instead
// of yielding null.
StepwiseFitInst& Fit(const std::shared_ptr<Inst>& inst) { return dynamic_cast<StepwiseFitInst&>(*inst); }

// ---- Fusion ----

TEST(FuseStepwiseFitsTest, AChainFusesIntoOneFitScanByScan) {
  auto x = MakeFeature("x");
  auto a_out = MakeFeature("a_out");
  auto b_out = MakeFeature("b_out");
  auto c_out = MakeFeature("c_out");
  auto a = MakeFit("A", x, a_out, kIdentity);
  auto b = MakeFit("B", a_out, b_out, kDouble);
  auto c = MakeFit("C", b_out, c_out, kPlusThree);
  auto reader = MakeTestInst(CONV, "reader", {c_out}, {MakeFeature("z")});
  Fixture f(kMarchV31, {a, b, c, reader});
  pass::FuseStepwiseFits(*f.pm);
  // Three fits take two fusions: A with B, then that result with C. The nested name shows the same
  // order, the inner "fused_A_+_B" being wrapped once more.
  EXPECT_EQ(f.pm->num_changes_, 2u);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"fused_fused_A_+_B_+_C", "reader"}));
  const StepwiseFitInst& fused = Fit(f.pm->insts_[0]);
  EXPECT_EQ(fused.inputs, Tensors{x});
  // The fused fit writes the last fit's own output tensor, so the reader behind it needs no
  // change.
  EXPECT_EQ(fused.outputs, Tensors{c_out});
  EXPECT_EQ(fused.original_inst, c) << "linked to the last fit fused in";
  // B after the identity is B's table; C after that adds 3.
  std::vector<int8_t> want;
  // Tables are composed one after another, with the clamp kept at each stage. For v = -100,
  // doubling saturates at -128 and adding 3 gives -125; adding before clamping would give -197 and
  // end at -128.
  for (int32_t v = -128; v <= 127; ++v)
    want.push_back(static_cast<int8_t>(std::clamp(kDouble[v + 128] + 3, -128, 127)));
  EXPECT_EQ(fused.stepwise_values_, want);
  EXPECT_EQ(a->name, "A") << "the producer itself is left as it was";
}

TEST(FuseStepwiseFitsTest, FitsThatStayApart) {
  struct Case {
    const char* name;
    bool second_reader;
    bool model_output;
    uint32_t element_type;
    size_t b_table_size;
  };
  // Each row breaks one condition. A second reader or a model output still needs the tensor that
  // fusion would remove, an int16 value can't index a 256-entry table directly, and 200 entries
  // don't cover every int8 value.
  const Case kCases[] = {{"input read twice", true, false, ELEMENT_TYPE_INT8, 256},
                         {"input is a model output", false, true, ELEMENT_TYPE_INT8, 256},
                         {"int16 input", false, false, ELEMENT_TYPE_INT16, 256},
                         {"second table too short", false, false, ELEMENT_TYPE_INT8, 200}};
  for (const Case& c : kCases) {
    auto x = MakeFeature("x", {1, 4, 4, 16}, c.element_type);
    auto mid = MakeFeature("mid", {1, 4, 4, 16}, c.element_type);
    auto y = MakeFeature("y");
    if (c.model_output) {
      mid->SetAsModelOutput();
      mid->SetOutputIndex(0);
    }
    auto a = MakeFit("A", x, mid);
    auto b = MakeFit("B", mid, y, std::vector<int8_t>(c.b_table_size, 1));
    std::vector<std::shared_ptr<Inst>> insts = {a, b};
    if (c.second_reader) insts.push_back(MakeTestInst(CONV, "other", {mid}, {MakeFeature("z")}));
    Fixture f(kMarchV31, insts);
    pass::FuseStepwiseFits(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
    // The comparison is by pointer, so the same objects must still be there in the same order.
    EXPECT_EQ(f.pm->insts_, insts) << c.name;
  }
}

// ---- Second generation ----

TEST(LowerStepwiseFitsToLutTest, Int8TableFitsBecomeLookupTables) {
  auto x = MakeFeature("x");
  auto y = MakeFeature("y");
  auto s = MakeFit("s", x, y, kDouble);
  Fixture f(kMarchV31, {s});
  f.RunToFixedPoint();
  ASSERT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"LUT_of_s"});
  auto& lut = dynamic_cast<LutInst&>(*f.pm->insts_[0]);
  EXPECT_EQ(lut.inputs, Tensors{x});
  EXPECT_EQ(lut.outputs, Tensors{y});
  EXPECT_EQ(lut.original_inst, s);
  auto* attr = dynamic_cast<lut::LutAttrV31ForInt8*>(lut.lut_attr.get());
  ASSERT_NE(attr, nullptr);
  struct Entry {
    size_t index;
    int8_t value;
  };
  // The lookup table is indexed by the input's byte read as unsigned, not from -128 upwards like
  // the fit's own table. Index 255 is therefore input -1 and holds -2, index 128 is input -128 and
  // holds the saturated -128, and index 127 saturates at 127.
  for (const Entry& e : {Entry{0, 0}, Entry{255, -2}, Entry{1, 2}, Entry{127, 127}, Entry{128, -128}}) {
    EXPECT_EQ(attr->even_channel_table[e.index], e.value) << e.index;
    // Even and odd channels have separate tables, and a fit has just one, so both must hold the
    // same values.
    EXPECT_EQ(attr->odd_channel_table[e.index], e.value) << e.index;
  }
}

TEST(LowerStepwiseFitsToLutTest, OtherFitsStay) {
  auto convolution_form = MakeFit("conv_form", MakeFeature("x1"), MakeFeature("y1"));
  // Two separate reasons to stay are covered: this fit is already in convolution form, and the
  // next one has an int16 output that an int8 table entry can't fill.
  convolution_form->fit_mode_ = 1;
  auto wide = MakeFit("wide", MakeFeature("x2"), MakeFeature("y2", {1, 4, 4, 16}, ELEMENT_TYPE_INT16));
  Fixture f(kMarchV3E, {convolution_form, wide});
  EXPECT_EQ(f.Run(), 0u);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv_form", "wide"}));
}

TEST(PassPreProcessStepwiseFitDeathTest, UnknownMarchIsNotImplemented) {
  Fixture f(kMarchV31, {});
  // The code is swapped after a valid march has been built. With an empty instruction list the
  // failure can come only from the march, not from some fit.
  f.march->march = MakeMarchCode("X99");
  EXPECT_DEATH(f.Run(), "not implemented: .*: StepwiseFit not implemented for the current march");
}

TEST(PassPreProcessStepwiseFitDeathTest, TableLengthReport) {
  // The pattern is anchored at both ends, so the report must be the whole of stderr, and the exit
  // status is 2.
  EXPECT_EXIT(pass::FailStepwiseFitTableLength(std::vector<int8_t>(200)), ::testing::ExitedWithCode(2),
              "^ERROR: stepwise fit layer output table length illegal\\. should be 256-element, but 200\n$");
}

// ---- First generation ----

TEST(LowerStepwiseFitsFirstGenTest, BlockingInstructionsPostpone) {
  struct Case {
    const char* name;
    bool quanti_input;
  };
  for (const Case& c : {Case{"a QUANTI_INPUT", true}, Case{"an unindexed model output", false}}) {
    auto x = MakeFeature("x");
    auto y = MakeFeature("y");
    std::vector<std::shared_ptr<Inst>> insts;
    if (c.quanti_input) {
      insts.push_back(MakeTestInst(QUANTI_INPUT, "q", {}, {x}));
    } else {
      // Marking the tensor as a model output without giving it an index is what blocks the
      // lowering in this case.
      y->SetAsModelOutput();
    }
    insts.push_back(MakeFit("s", x, y));
    Fixture f(kMarchQ7, insts);
    EXPECT_EQ(f.Run(), 0u) << c.name;
    // Waiting is counted apart from changes: the fit stays untouched, but a caller can tell that
    // work remains.
    EXPECT_EQ(f.pm->num_postponed_changes_, 1u) << c.name;
    EXPECT_EQ(Fit(insts.back()).fit_mode_, 0u) << c.name;
    EXPECT_EQ(f.pm->insts_, insts) << c.name;
  }
}

// A fit that takes the convolution form: mode 1, its input followed by the three stage buffers,
// the packed weight and the packed bias.
void ExpectConvolutionForm(const StepwiseFitInst& s, const char* name) {
  EXPECT_EQ(s.fit_mode_, 1u) << name;
  // A fatal assertion returns from this helper only, which keeps the indexing below in bounds; the
  // calling test carries on.
  ASSERT_EQ(s.inputs.size(), 6u) << name;
  EXPECT_EQ(s.inputs[4]->name, "PACKED_WEIGHT_of_" + s.name) << name;
  EXPECT_EQ(s.inputs[5]->name, "PACKED_BIAS_of_" + s.name) << name;
}

TEST(LowerStepwiseFitsFirstGenDeathTest, SizeLimitOfEachMarch) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t volume;
    bool lowered;
  };
  // The limits are inclusive and count elements: 2048 on velna and 8192 on velna2. The row of 2049
  // appears for both, being refused by the first and accepted by the second.
  const Case kCases[] = {{"velna 2048", kMarchQ7, 2048, true},
                         {"velna 2049", kMarchQ7, 2049, false},
                         {"velna2 2049", kMarchQ7A, 2049, true},
                         {"velna2 8192", kMarchQ7A, 8192, true},
                         {"velna2 8193", kMarchQ7A, 8193, false}};
  for (const Case& c : kCases) {
    auto s = MakeFit("s", MakeFeature("x", {1, 1, 1, c.volume}), MakeFeature("y", {1, 1, 1, c.volume}));
    Fixture f(c.march, {s});
    if (c.lowered) {
      EXPECT_EQ(f.Run(), 1u) << c.name;
      // Lowering rewrites the same instruction object, so the fit made above can be inspected
      // without fetching it from the list.
      ExpectConvolutionForm(*s, c.name);
    } else {
      EXPECT_EQ(f.Run(), 0u) << c.name;
      EXPECT_EQ(s->fit_mode_, 0u) << c.name;
      EXPECT_EQ(s->inputs.size(), 1u) << c.name;
    }
  }
  // Percentage 0 enforces nothing: a plain fit within the limit takes the convolution form.
  auto plain = MakeFit("plain", MakeFeature("x"), MakeFeature("y"));
  Fixture f(kMarchQ7, {plain}, 0.0);
  EXPECT_EQ(f.Run(), 1u);
  ExpectConvolutionForm(*plain, "plain");
}

// A table whose every rise is 255 or -255: no int8 weight holds them.
std::vector<int8_t> AlternatingTable() {
  std::vector<int8_t> t;
  // Neighbouring values differ by 127 - (-128) = 255 in one direction or the other, far outside
  // the int8 range of -128 to 127.
  for (size_t i = 0; i < StepwiseFitInst::kValueCount; ++i) t.push_back(i % 2 == 0 ? 127 : -128);
  return t;
}

TEST(LowerStepwiseFitsFirstGenTest, TableHasInt8RisesWhenEachStepFromZeroFitsAWeight) {
  // `table` of 256 values from -128, with `at` changed to `value`: the rises into and out of it.
  const auto edited = [](size_t at, int8_t before, int8_t value) {
    // The table is flat except for one entry, so only the steps into and out of it matter, plus
    // the first value counted from 0. At position 255 there is no step back out.
    std::vector<int8_t> t(StepwiseFitInst::kValueCount, before);
    t.at(at) = value;
    return t;
  };
  struct Case {
    const char* name;
    std::vector<int8_t> table;
    bool rises;
  };
  // A rise must lie in -128 to 127, and the rows sit on both edges. Going 127 to -1 is -128 and
  // fits, but the return is 128 and doesn't; likewise -128 at the end passes after 0 and fails
  // after 1, where the step is -129. The 200 zeros have no rise at all and fail on length alone.
  const Case kCases[] = {
      {"identity: -128 from 0, then 1", kIdentity, true},
      {"127 from 0", std::vector<int8_t>(256, 127), true},
      {"-128 then 127 and back: 255", edited(9, -128, 127), false},
      {"-128 then -1 and back: 127 and -127", edited(9, -128, -1), true},
      {"-128 then 0: 128", edited(9, -128, 0), false},
      {"127 then -1 and back: -128 and 128", edited(9, 127, -1), false},
      {"127 at the end after -1: 128", edited(255, -1, 127), false},
      {"-128 at the end after 0: -128", edited(255, 0, -128), true},
      {"-129 below 1", edited(255, 1, -128), false},
      {"alternating 127 and -128", AlternatingTable(), false},
      {"200 values", std::vector<int8_t>(200, 0), false},
  };
  for (const Case& c : kCases) {
    auto s = MakeFit("s", MakeFeature("x"), MakeFeature("y"), c.table);
    EXPECT_EQ(s->HasInt8Rises(), c.rises) << c.name;
  }
}

TEST(LowerStepwiseFitsFirstGenTest, StagesOfTheConvolutionForm) {
  // The region has 4 x 4 x 16 = 256 elements. The sizes below factor as 1024 x 12, 16 x 16 and 8 x
  // 1024 for the weights, with 1024, 16 and 8 biases, one per output.
  const StepwiseFitConvParams p = BuildStepwiseFitParams(Roi(T4<int32_t>(0, 0, 0, 0), D{1, 4, 4, 16}), false);
  EXPECT_EQ(p.weight_blocks[0].size.reduceMultiply(), 12288u);
  EXPECT_EQ(p.bias_blocks[0].size.reduceMultiply(), 1024u);
  EXPECT_EQ(p.weight_blocks[1].size.reduceMultiply(), 256u);
  EXPECT_EQ(p.bias_blocks[1].size.reduceMultiply(), 16u);
  EXPECT_EQ(p.weight_blocks[2].size.reduceMultiply(), 8192u);
  EXPECT_EQ(p.bias_blocks[2].size.reduceMultiply(), 8u);

  std::vector<int8_t> want_a(12288, 0);
  std::vector<int32_t> want_bias_a;
  for (uint32_t k = 0; k < 4; ++k) {
    for (int32_t j = 0; j < 256; ++j) {
      // Read as 1024 rows of 12 bytes, row 256k + j has its -1 in column 4 + k, since 3073k + 12j
      // + 4 = 12(256k + j) + 4 + k. With a bias of j - 128, the row computes v - x for the value v
      // = j - 128: zero on a match, and at most zero once x reaches v.
      want_a[3073 * k + 12 * j + 4] = -1;
      want_bias_a.push_back(j - 128);
    }
  }
  // Stage C weighs the match of each value by the table, or the step x >= v by the table's rise
  // at v (from 0 below the first value).
  std::vector<int8_t> kDoubleRises;
  int32_t before = 0;
  for (const int8_t v : kDouble) {
    // The rises up to x add up to the table's value at x, because the terms between cancel. That
    // is why the steps x >= v can stand in for an exact match, provided each rise fits an int8
    // weight.
    kDoubleRises.push_back(static_cast<int8_t>(v - before));
    before = v;
  }
  struct Case {
    const char* name;
    bool rises;
    int8_t diagonal;               ///< stage B's weight on its diagonal
    const std::vector<int8_t>* c;  ///< stage C's 256 weights of each output
  };
  // Both readings share stage A and the biases; they differ in stage B's diagonal and in what
  // stage C sums.
  const Case kCases[] = {{"matches", false, -2, &kDouble}, {"rises", true, -1, &kDoubleRises}};
  for (const Case& c : kCases) {
    const pass::StepwiseFitStages st = pass::BuildStepwiseFitStages(p, kDouble, c.rises);
    EXPECT_EQ(st.weights[0], want_a) << c.name << ": stage A: -1 at byte 3073k + 12j + 4";
    EXPECT_EQ(st.biases[0], want_bias_a) << c.name;
    // The full comparison above fixes the positions; this count also shows that none of the 1024
    // writes landed on another.
    EXPECT_EQ(std::count(st.weights[0].begin(), st.weights[0].end(), -1), 1024) << c.name;
    std::vector<int8_t> want_b(256, 0);
    // A step of 17 walks the diagonal of a 16 x 16 matrix, so each channel is scaled by itself
    // without mixing.
    for (uint32_t i = 0; i < 16; ++i) want_b[17 * i] = c.diagonal;
    EXPECT_EQ(st.weights[1], want_b) << c.name;
    EXPECT_EQ(st.biases[1], std::vector<int32_t>(16, 1)) << c.name;
    std::vector<int8_t> want_c(8192, 0);
    // With 1024 weights per output, 1280m is row m shifted by 256m, so output m reads only its own
    // block of 256 values. Outputs 4 to 7 keep zero weights.
    for (uint32_t m = 0; m < 4; ++m) std::copy(c.c->begin(), c.c->end(), want_c.begin() + 1280 * m);
    EXPECT_EQ(st.weights[2], want_c) << c.name;
    EXPECT_EQ(st.biases[2], std::vector<int32_t>(8, 0)) << c.name;
  }
  EXPECT_EQ(kDoubleRises.front(), -128);
  // Entry 100 belongs to v = -28, where doubling goes from -58 to -56. The ends show the other
  // cases: the first rise starts from 0 and is -128, and the last is 0 because the table has
  // saturated at 127.
  EXPECT_EQ(kDoubleRises[100], 2);
  EXPECT_EQ(kDoubleRises.back(), 0);

  // The packed buffers hold the three stages one after another.
  EXPECT_EQ(p.buffer_rois.at(3).size.reduceMultiply(), 12288u + 256u + 8192u);
  EXPECT_EQ(p.buffer_rois.at(4).size.reduceMultiply(), 1024u + 16u + 8u);
}

// The second stage buffer takes the 1024 channels of stage A's unclipped copy only where the table
// is read by matches; summed over its rises it holds the 8 channels of the result.
TEST(LowerStepwiseFitsFirstGenTest, SecondBufferHoldsOnlyTheResultOfATableOfInt8Rises) {
  struct Case {
    const char* name;
    std::vector<int8_t> table;
    uint32_t second_buffer_channels;
  };
  // The identity rises by -128 and then by 1 each time, so its rises fit; the alternating table
  // has steps of 255 and must be read by matches.
  const Case kCases[] = {{"identity", kIdentity, 8}, {"alternating", AlternatingTable(), 1024}};
  for (const Case& c : kCases) {
    auto s = MakeFit("s", MakeFeature("x", {1, 4, 4, 16}), MakeFeature("y", {1, 4, 4, 16}), c.table);
    Fixture f(kMarchQ7A, {s});
    EXPECT_EQ(f.Run(), 1u) << c.name;
    ExpectConvolutionForm(*s, c.name);
    EXPECT_EQ(s->inputs[1]->GetRealDim().c, 1024u) << c.name;
    EXPECT_EQ(s->inputs[2]->GetRealDim().c, c.second_buffer_channels) << c.name;
    EXPECT_EQ(s->inputs[3]->GetRealDim().c, 1024u) << c.name;
    // The two buffers differ only in channels here; their heights must still agree.
    EXPECT_EQ(s->inputs[1]->GetRealDim().h, s->inputs[2]->GetRealDim().h) << c.name;
  }
}

TEST(LowerStepwiseFitsFirstGenDeathTest, StageShapesAndTableAreChecked) {
  const StepwiseFitConvParams p = BuildStepwiseFitParams(Roi(T4<int32_t>(0, 0, 0, 0), D{1, 4, 4, 16}), false);
  // The shapes are right and only the table is short. The checks below turn this round, pairing a
  // full table with one altered copy of the parameters, so each death has a single cause.
  EXPECT_DEATH(pass::BuildStepwiseFitStages(p, std::vector<int8_t>(200), false), "table size error");
  StepwiseFitConvParams wrong_weight = p;
  wrong_weight.weight_blocks[1].size.c = 8;
  EXPECT_DEATH(pass::BuildStepwiseFitStages(wrong_weight, kIdentity, false), "weight shape error");
  StepwiseFitConvParams wrong_bias = p;
  wrong_bias.bias_blocks[2].size.n = 4;
  EXPECT_DEATH(pass::BuildStepwiseFitStages(wrong_bias, kIdentity, false), "bias shape error");
}

TEST(LowerStepwiseFitsFirstGenTest, NativeModelTensorsGetMoves) {
  struct Case {
    const char* name;
    uint32_t in_mode;
    uint32_t out_mode;
    std::vector<std::string> names;
  };
  // A move is expected only where the two modes differ, and then on the side whose mode is
  // nonzero. Equal modes need none, even when both are native.
  const Case kCases[] = {
      {"same modes", 1, 1, {"s", "reader"}},
      {"native input only", 1, 0, {"move_stepwise_input_of_s", "s", "reader"}},
      {"native output only", 0, 2, {"s", "move_stepwise_output_of_s", "reader"}},
  };
  for (const Case& c : kCases) {
    // Over velna's limit, so the fit keeps its table form.
    auto x = MakeFeature("x", {1, 1, 1, 4096});
    x->SetFeatureType(kFeatureModelInput);
    x->SetInputIndex(0);
    auto y = MakeFeature("y", {1, 1, 1, 4096});
    y->SetAsModelOutput();
    y->SetOutputIndex(0);
    auto s = MakeFit("s", x, y);
    auto reader = MakeTestInst(CONV, "reader", {x, y}, {MakeFeature("z", {1, 1, 1, 4096})});
    Fixture f(kMarchQ7, {s, reader});
    // Setting this after construction still works, because the manager holds a pointer to the
    // options. The single entry belongs to index 0, the index given to the input above.
    f.options.input_native_mode = {c.in_mode};
    f.options.output_native_mode = {c.out_mode};
    // A move counts as one change. Keeping the table form is not a change, so equal modes report
    // 0.
    EXPECT_EQ(f.Run(), c.names.size() == 2 ? 0u : 1u) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), c.names) << c.name;
    EXPECT_EQ(s->fit_mode_, 0u) << c.name;
    if (c.in_mode != c.out_mode && c.in_mode != 0) {
      const Inst& move = *f.pm->insts_[0];
      EXPECT_EQ(move.inputs, Tensors{x}) << c.name;
      const std::shared_ptr<Tensor> x2 = move.outputs[0];
      // The model input role stays with the original tensor; the copy is an ordinary tensor that
      // the fit can read.
      EXPECT_FALSE(x2->IsModelInput()) << c.name;
      EXPECT_EQ(s->inputs[0], x2) << c.name;
      EXPECT_EQ(reader->inputs[0], x2) << c.name << ": a later reader takes the copy";
      EXPECT_EQ(move.original_inst, s) << c.name;
    }
    if (c.in_mode != c.out_mode && c.out_mode != 0) {
      // The output move follows the fit directly and comes before the reader, so the model output
      // is already written when later instructions run.
      const Inst& move = *f.pm->insts_[1];
      EXPECT_EQ(move.outputs, Tensors{y}) << c.name;
      const std::shared_ptr<Tensor> y2 = move.inputs[0];
      EXPECT_FALSE(y2->IsModelOutput()) << c.name;
      EXPECT_EQ(s->outputs[0], y2) << c.name;
      // The reader takes the tensor the fit writes, not the model output that the move fills, just
      // as on the input side.
      EXPECT_EQ(reader->inputs[1], y2) << c.name;
    }
  }
}

TEST(LowerStepwiseFitsFirstGenDeathTest, EnforcedShareLowersFitsThatAreNotPlain) {
  // Two fits already in convolution form feed the share's counts. At a ratio of 1.0 the reported 1
  // does not exceed 2 x 1.0 = 2, so the wide fit is lowered despite its 4096 elements against a
  // limit of 2048.
  auto done_a = MakeFit("done_a", MakeFeature("d0"), MakeFeature("d1"));
  done_a->fit_mode_ = 1;
  auto done_b = MakeFit("done_b", MakeFeature("d2"), MakeFeature("d3"));
  done_b->fit_mode_ = 1;
  // Over velna's limit: without the enforced share it would keep its table form.
  auto wide = MakeFit("enforced_wide", MakeFeature("x", {1, 1, 1, 4096}), MakeFeature("y", {1, 1, 1, 4096}));
  Fixture f(kMarchQ7, {done_a, done_b, wide}, 1.0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.Run(), 1u);
  // Joining both streams accepts the message from either one, while the exact comparison below
  // still rules out any further output.
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "INFO: Enforce stepwise_fit layer enforced_wide to be executed on cpu: "
            "enforce_stepwise_fit_on_tnx_percentage=1 cur_num_stepwise_fit=1 total_num_stepwise_fit=2\n");
  ExpectConvolutionForm(*wide, "enforced_wide");
  Fixture half(kMarchQ7, {done_a, done_b, wide}, 0.4);
  EXPECT_EQ(half.Run(), 0u) << "1 > 2 x 0.4: not enforced";
}

TEST(LowerStepwiseFitsFirstGenDeathTest, EnforcedFitWithAShortTable) {
  auto done_a = MakeFit("done_a", MakeFeature("d0"), MakeFeature("d1"));
  done_a->fit_mode_ = 1;
  auto done_b = MakeFit("done_b", MakeFeature("d2"), MakeFeature("d3"));
  done_b->fit_mode_ = 1;
  // All values are 0, so the length of 200 is the only thing wrong. Enforcement doesn't bypass the
  // table check: the message is the one that building the stages gives.
  auto short_table = MakeFit("short", MakeFeature("x"), MakeFeature("y"), std::vector<int8_t>(200, 0));
  Fixture f(kMarchQ7, {done_a, done_b, short_table}, 1.0);
  EXPECT_DEATH(f.Run(), "table size error");
}

TEST(PackStepwiseFitWeightsDeathTest, ByteCountsAreChecked) {
  // The shape agrees with the 6 bytes, so it is the count itself that is refused. The second case
  // has 8 bytes against a shape of 4, so there the two disagree.
  std::vector<int8_t> odd(6);
  EXPECT_DEATH(pass::PackStepwiseFitWeights(odd, {1, 1, 1, 6}), "internal error");
  std::vector<int8_t> mismatch(8);
  EXPECT_DEATH(pass::PackStepwiseFitWeights(mismatch, {1, 1, 1, 4}), "internal error");
}

}  // namespace
}  // namespace qxdk::testing
