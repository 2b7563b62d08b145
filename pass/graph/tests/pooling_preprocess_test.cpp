// The pooling preprocessing pass on both generations.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/squanti_inst.h"
#include "pass/graph/tests/pooling_test_support.h"
#include "pass/passes.h"

namespace qxdk::testing {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Runs the pass once and returns the changes it counted; then runs it to its fixed point, which
// must take one sweep of two runs that change nothing.
uint64_t RunOnceThenToFixedPoint(PassFixture& f) {
  pass::PassPreProcessPooling pass;
  // The test calls the pass directly first, outside RunPasses, so the counter holds the changes of
  // exactly one run.
  pass.Run(*f.pm);
  // Copied before the sweep below, so the returned count belongs to the first run whatever the
  // later runs add.
  const uint64_t changes = f.pm->num_changes_;
  pass::PassList passes{std::make_shared<pass::PassPreProcessPooling>()};
  // Only the difference is checked, so it does not matter whether the direct Run above was
  // counted. Two runs are the least the tests accept and also the most: a pass that kept finding
  // work would need more.
  const uint64_t runs_before = f.pm->num_runs_;
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  EXPECT_EQ(f.pm->num_runs_ - runs_before, 2u) << "a second run changed something";
  return changes;
}

// Padding 1 around a 3 x 3 window at stride 1 keeps the map at 8 x 8, (8 + 2 - 3) / 1 + 1 = 8.
// Only the shift is set here, so the multiplier a test reads afterwards is the one the pass
// derived from the shift and the nine positions.
std::shared_ptr<PoolingInst> MakeAverage3x3(const std::string& name, uint32_t shift) {
  auto pooling = MakePooling(name, {1, 8, 8, 16}, {1, 8, 8, 16}, {3, 3}, {1, 1}, {1, 1}, 1);
  pooling->avg_shift_ = shift;
  return pooling;
}

// The multiplier is 2^shift divided by the window's positions, truncated. At shift 0 that is 1 /
// 9, which becomes 0, and the run still counts one change. The later runs find the value already
// in place and count nothing.
TEST(PassPreProcessPoolingTest, RecomputesTheAverageMultiplierOnTheSecondGeneration) {
  struct Case {
    const char* name;
    uint32_t shift;
    uint32_t multiplier;
  };
  // 2^15 / 9 = 3640.9 and 2^16 / 9 = 7281.8, truncated; the pooling units' reciprocal has 16 bits.
  const Case kCases[] = {{"shift 16", 16, 7281}, {"shift 15", 15, 3640}, {"shift 0", 0, 0}};
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    for (const Case& c : kCases) {
      // The log is declared before the callbacks that hold its address, so it is destroyed after
      // them. The tests that install callbacks all keep this order.
      CallLog log;
      ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
      auto pooling = MakeAverage3x3("avg", c.shift);
      PassFixture f(march, {pooling});
      EXPECT_EQ(RunOnceThenToFixedPoint(f), 1u) << c.name;
      EXPECT_EQ(pooling->avg_multiplier_, c.multiplier) << c.name;
      EXPECT_EQ(f.pm->insts_, (InstList{pooling})) << c.name;
      // The two graph steps follow the loop in every run.
      EXPECT_EQ(log, (CallLog{"peel_padding", "int16_max", "peel_padding", "int16_max", "peel_padding", "int16_max"}))
          << c.name;
    }
  }
}

// The pooling units hold a window sum, shifted right by the sum shift, in 16 bits and multiply it
// by a 16-bit reciprocal: a plain average beyond either is a depthwise convolution with one
// averaging filter per channel, whose accumulator holds 32 bits. A global one whose rows split into
// at most 16 slabs of at most 256 values has the DSU sum each slab into int16 and the convolution
// average the row of slab sums; one over more slabs and a map wider than the largest kernel piece
// first sums 2 x 2 blocks into int16 maps until it fits one piece.
TEST(PassPreProcessPoolingTest, APlainAverageBeyondThePoolingUnitsIsADepthwiseConvolution) {
  // The fields after weight have defaults, so a short case means no block sums, an int8 output and
  // no slabs. The weight is compared only where convolution is true; the other cases leave it 0.
  struct Case {
    const char* name;
    T4<uint32_t> in;
    HwPair<uint32_t> kernel;
    int32_t mode;
    uint32_t shift;
    uint32_t sum_shift;
    bool convolution;
    // The filter value is the truncated reciprocal at the case's shift: 2^15 / 272 = 120 for 16 x
    // 17, 2^17 / 3136 = 41 for 56 x 56 and 2^15 / 289 = 113 for 17 x 17. It has to fit int8, which
    // is why the 2 x 2 case trades 2^20 at shift 22 for 64 at shift 8, both dropping 14 bits.
    int8_t weight;
    uint32_t block_sum_stages = 0;
    uint32_t output_type = ELEMENT_TYPE_INT8;
    // A slab holds whole rows and at most 256 values, as 256 x -128 = -32768 is the lowest int16.
    // At width 56 that allows 4 rows (224 values) and so 14 slabs; at width 72 it allows 3 rows,
    // which makes 24 slabs, above the limit of 16.
    uint32_t slabs = 0;
  };
  const Case kCases[] = {
      {"global 16 x 16: sums of 16 bits", {1, 16, 16, 3}, {16, 16}, 2, 15, 0, false, 0},
      {"global 16 x 17: sums of 17 bits, two slabs of 8 rows",
       {1, 16, 17, 3},
       {16, 17},
       2,
       15,
       0,
       true,
       120,
       0,
       ELEMENT_TYPE_INT8,
       2},
      {"global 56 x 56: 14 slabs of 4 rows", {1, 56, 56, 3}, {56, 56}, 2, 17, 0, true, 41, 0, ELEMENT_TYPE_INT8, 14},
      // 24 slabs of 3 rows are too many. A weight of 12 would sum the last blocks in byte planes;
      // one of 50 keeps them int16.
      {"global 72 x 72: block sums of 36, 18 and 9", {1, 72, 72, 3}, {72, 72}, 2, 18, 0, true, 50, 3},
      {"global 28 x 28, sum shifted into 16 bits", {1, 28, 28, 3}, {28, 28}, 2, 15, 2, false, 0},
      {"17 x 17 window", {1, 17, 17, 3}, {17, 17}, 1, 15, 0, true, 113},
      {"3 x 3 window at shift 12", {1, 3, 3, 3}, {3, 3}, 1, 12, 0, false, 0},
      {"2 x 2 window at shift 22: 2^20 as 64 at shift 8", {1, 2, 2, 3}, {2, 2}, 1, 22, 0, true, 64},
      {"global 7 x 7 of int16 output", {1, 7, 7, 3}, {7, 7}, 2, 9, 0, false, 0, 0, ELEMENT_TYPE_INT16},
      {"global 7 x 7 of int32 output: the DSU writes the raw sum",
       {1, 7, 7, 3},
       {7, 7},
       2,
       9,
       0,
       true,
       10,
       0,
       ELEMENT_TYPE_INT32},
  };
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    for (const Case& c : kCases) {
      auto pooling = MakePooling("avg", c.in, {1, 1, 1, 3}, c.kernel, {0, 0}, {1, 1}, c.mode);
      pooling->outputs[0]->attributes->element_type = c.output_type;
      pooling->avg_shift_ = c.shift;
      // The sum shift decides the 28 x 28 case: 784 x -128 = -100352 needs more than 16 bits, but
      // shifted right by 2 it is -25088 and the pooling stays a pooling.
      pooling->pooling_option_b_ = c.sum_shift;
      const float reciprocal = 1.0f / static_cast<float>(c.kernel[0] * c.kernel[1]);
      // A global average without quantisation parameters keeps the multiplier it comes with, so
      // the test has to supply one. For 7 x 7 at shift 9 this is 512 / 49, truncated to 10.
      pooling->avg_multiplier_ = static_cast<uint32_t>(reciprocal * static_cast<float>(1u << c.shift));
      PassFixture f(march, {pooling});
      f.options.detailed_optimizations.at(kKeepInSram).enabled = 1;
      // No callback doubles are installed in this test, so the instruction list checked below is
      // what the pass leaves with its own callbacks.
      pass::PassPreProcessPooling().Run(*f.pm);
      if (c.slabs == 0) {
        // One convolution per block-sum stage and then the averaging instruction, so the 72 x 72
        // case has 3 + 1 = 4. A case that stays a pooling has that pooling alone. The check is an
        // ASSERT because the code below indexes the list.
        ASSERT_EQ(f.pm->insts_.size(), c.block_sum_stages + 1u) << c.name << " on " << march;
      }
      // Follows the data through the new instructions: it is the tensor that the next one must
      // read. The slab and block-sum branches each move it on, and the final convolution is
      // checked against what is left in it.
      std::shared_ptr<Tensor> read = pooling->inputs[0];
      if (c.slabs != 0) {
        // A slice and a global average per slab, the join, the convolution.
        ASSERT_EQ(f.pm->insts_.size(), 2 * c.slabs + 2u) << c.name << " on " << march;
        // The slab cases divide evenly, 16 / 2 = 8 rows and 56 / 14 = 4 rows, so one row count
        // holds for each slab of a case.
        const uint32_t rows = c.in.h / c.slabs;
        for (uint32_t i = 0; i < c.slabs; ++i) {
          // Slices sit at even positions and their sums directly after them at odd ones. With 14
          // slabs, positions 0 to 27 are these pairs, 28 is the join and 29 the convolution, 30
          // instructions in all.
          const auto* slice = dynamic_cast<const SliceFillInst*>(f.pm->insts_[2 * i].get());
          const auto* sum = dynamic_cast<const PoolingInst*>(f.pm->insts_[2 * i + 1].get());
          ASSERT_TRUE(slice != nullptr && sum != nullptr) << c.name << ", slab " << i;
          EXPECT_EQ(slice->inputs[0], pooling->inputs[0]) << c.name << ", slab " << i;
          EXPECT_EQ(sum->inputs[0], slice->outputs[0]) << c.name << ", slab " << i;
          EXPECT_EQ(sum->inputs[0]->GetRealDim(), (T4<uint32_t>{1, rows, c.in.w, 3})) << c.name << ", slab " << i;
          EXPECT_TRUE(sum->IsGlobalPooling()) << c.name << ", slab " << i;
          EXPECT_EQ(sum->kernel, (HwPair<uint32_t>{rows, c.in.w})) << c.name << ", slab " << i;
          // Multiplier 1 with shift 0 leaves the raw sum. Dividing here would truncate once per
          // slab; instead the division happens once, in the convolution.
          EXPECT_EQ(sum->avg_multiplier_, 1u) << c.name << ", slab " << i;
          EXPECT_EQ(sum->avg_shift_, 0u) << c.name << ", slab " << i;
          EXPECT_EQ(sum->outputs[0]->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16)) << c.name;
        }
        read = f.pm->insts_[2 * c.slabs]->outputs[0];
        // The join lays the slab sums side by side along the width, giving a single row with one
        // position per slab. The averaging kernel is therefore 1 x slabs instead of the pooling's
        // window.
        EXPECT_EQ(read->GetRealDim(), (T4<uint32_t>{1, 1, c.slabs, 3})) << c.name;
      }
      for (uint32_t stage = 0; stage < c.block_sum_stages; ++stage) {
        const auto* sums = dynamic_cast<const ConvInst*>(f.pm->insts_[stage].get());
        ASSERT_NE(sums, nullptr) << c.name << ", stage " << stage;
        EXPECT_EQ(sums->inputs[0], read) << c.name << ", stage " << stage;
        // Kernel and stride are equal, so the blocks do not overlap and each position enters
        // exactly one sum. After three stages a value gathers 64 inputs, at lowest 64 x -128 =
        // -8192, which still fits int16.
        EXPECT_EQ(sums->kernel, (HwPair<uint32_t>{2, 2})) << c.name << ", stage " << stage;
        EXPECT_EQ(sums->stride, (HwPair<uint32_t>{2, 2})) << c.name << ", stage " << stage;
        EXPECT_EQ(sums->outputs[0]->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16)) << c.name;
        read = sums->outputs[0];
      }
      const auto* conv = dynamic_cast<const ConvInst*>(f.pm->insts_.back().get());
      // In the cases the pooling units can hold, the last instruction is not a convolution and the
      // cast gives null, which must agree with the expected flag. Those cases have nothing further
      // to check and leave the iteration on the next line.
      ASSERT_EQ(conv != nullptr, c.convolution) << c.name << " on " << march;
      if (conv == nullptr) continue;
      // Each block-sum stage halves both sides of the map, so the last window shrinks with it: 72
      // >> 3 = 9. Without stages the shift is by 0 and the kernel is the pooling's own.
      const HwPair<uint32_t> kernel =
          c.slabs != 0 ? HwPair<uint32_t>{1, c.slabs}
                       : HwPair<uint32_t>{c.kernel[0] >> c.block_sum_stages, c.kernel[1] >> c.block_sum_stages};
      EXPECT_EQ(conv->name, "dws_as_avg") << c.name;
      EXPECT_EQ(conv->group_number, 3u) << c.name;
      EXPECT_EQ(conv->inputs[0], read) << c.name;
      EXPECT_EQ(conv->kernel, kernel) << c.name;
      // The convolution writes the pooling's own output tensor, so whatever reads that tensor
      // needs no change.
      EXPECT_EQ(conv->outputs[0], pooling->outputs[0]) << c.name;
      // The weight is the whole window's reciprocal, whatever the block sums gathered.
      EXPECT_EQ(conv->inputs[1]->GetData<int8_t>(), std::vector<int8_t>(size_t{3} * kernel[0] * kernel[1], c.weight))
          << c.name;
      // The pooling was given no origin of its own, so it is itself the instruction that the
      // replacement is traced back to.
      EXPECT_EQ(conv->original_inst, pooling) << c.name;
    }
  }
}

// Both refusals end the process with code 1, the code these tests expect for a model that is valid
// but not supported. EXPECT_EXIT runs the pass in a child process, so the graph in the test itself
// is not touched, and the anchors in the pattern pin the whole message.
TEST(PassPreProcessPoolingDeathTest, APlainAverageBeyondThePoolingUnitsThatNoConvolutionTakesIsRefused) {
  // 2^31 / 9 needs more than 16 bits and loses bits in the 7 of an int8 weight.
  auto average = MakePooling("avg", {1, 8, 8, 16}, {1, 8, 8, 16}, {3, 3}, {1, 1}, {1, 1}, 1);
  average->avg_shift_ = 31;
  PassFixture f(kMarchV31, {average});
  EXPECT_EXIT(pass::PassPreProcessPooling().Run(*f.pm), ::testing::ExitedWithCode(1),
              "^unsupported model: Layer: avg, pooling kernel\\(3x3\\), padding, \\(1x1\\) not supported.\n$");
  // A sum shifted before the multiplier needs the pooling units' 16-bit stage.
  auto global = MakePooling("gap", {1, 28, 28, 3}, {1, 1, 1, 3}, {28, 28}, {0, 0}, {1, 1}, 2);
  global->avg_shift_ = 15;
  // 2^15 / 784 = 41.8, truncated. The multiplier fits 16 bits, so the refusal comes from the sum
  // alone.
  global->avg_multiplier_ = 41;
  // A shift by 1 leaves 784 x -128 / 2 = -50176, still outside int16. A shift by 2, as in the 28 x
  // 28 case of the previous test, would bring it into range.
  global->pooling_option_b_ = 1;
  PassFixture g(kMarchV3E, {global});
  EXPECT_EXIT(pass::PassPreProcessPooling().Run(*g.pm), ::testing::ExitedWithCode(1),
              "^unsupported model: layer \"gap\": a global average pooling of 28 x 28 positions whose "
              "sum_right_shift 1 leaves sums above 16 bits is not supported on the second generation, whose "
              "pooling units hold the shifted sum in 16 bits\n$");
}

// The output scale goes to avg_multiplier_, the accumulator shift to pooling_option_b_ and the
// output shift to avg_shift_. A run counts a single change when a field moves, and the next run
// finds the fields equal to the lists and counts none.
TEST(PassPreProcessPoolingTest, TakesTheGlobalAverageFieldsFromItsQuantisationLists) {
  struct Case {
    const char* name;
    kernel::SQuantiParam param;
    // The three expected values stand in the order scale, accumulator shift, output shift, while
    // the param helper below takes accumulator shift, scale, output shift. Keep the two orders
    // apart when adding a case.
    uint32_t want_scale;
    // Unsigned 32-bit, so an int8 shift of -1 is expected as 0xFFFFFFFF; widening without the sign
    // would give 0xFF.
    uint32_t want_accu_shift;
    uint32_t want_out_shift;
    uint64_t changes;
  };
  auto param = [](std::vector<int8_t> accu, std::vector<int32_t> scale, std::vector<int8_t> out) {
    kernel::SQuantiParam p;
    p.accu_right_shift = std::move(accu);
    p.output_scale = std::move(scale);
    p.output_right_shift = std::move(out);
    return p;
  };
  // The pooling starts with output scale 5, accumulator shift 2 and output shift 7.
  const Case kCases[] = {
      {"lists agree", param({2, 2}, {5, 5}, {7, 7}), 5, 2, 7, 0},
      {"one field differs, all three are taken", param({3, 3}, {5, 5}, {7, 7}), 5, 3, 7, 1},
      {"the scale differs", param({2}, {40}, {7}), 40, 2, 7, 1},
      {"int8 entries are sign-extended", param({-1}, {5}, {7}), 5, 0xFFFFFFFFu, 7, 1},
      {"an empty list leaves its field", param({2}, {}, {9}), 5, 2, 9, 1},
      {"all lists empty", param({}, {}, {}), 5, 2, 7, 0},
  };
  for (const Case& c : kCases) {
    CallLog log;
    ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
    auto pooling = MakePooling("gap", {1, 7, 7, 16}, {1, 1, 1, 16}, {7, 7}, {0, 0}, {1, 1}, 2);
    // The starting values match the lists of the first case, which is what makes its expected
    // change count 0.
    pooling->avg_multiplier_ = 5;
    pooling->pooling_option_b_ = 2;
    pooling->avg_shift_ = 7;
    pooling->SetSQuantiParam(c.param);
    PassFixture f(kMarchV31, {pooling});
    EXPECT_EQ(RunOnceThenToFixedPoint(f), c.changes) << c.name;
    EXPECT_EQ(pooling->avg_multiplier_, c.want_scale) << c.name;
    EXPECT_EQ(pooling->pooling_option_b_, c.want_accu_shift) << c.name;
    EXPECT_EQ(pooling->avg_shift_, c.want_out_shift) << c.name;
  }

  // Without quantisation parameters nothing is taken.
  CallLog log;
  ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
  auto plain = MakePooling("gap", {1, 7, 7, 16}, {1, 1, 1, 16}, {7, 7}, {0, 0}, {1, 1}, 2);
  plain->avg_multiplier_ = 5;
  PassFixture f(kMarchV31, {plain});
  // A global average without lists also keeps its multiplier of 5: the recomputation from the
  // window size that a 3 x 3 average gets on this generation does not apply to it.
  EXPECT_EQ(RunOnceThenToFixedPoint(f), 0u);
  EXPECT_EQ(plain->avg_multiplier_, 5u);
}

// The pooling has one field per quantity for the whole operation, so a list with one entry per
// channel is usable only if its entries agree. The shifts 7 and 8 cannot both be stored, although
// two entries do match the two channels.
TEST(PassPreProcessPoolingTest, AGlobalAverageListWithTwoValuesIsAnInternalError) {
  CallLog log;
  ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
  auto pooling = MakePooling("gap", {1, 7, 7, 2}, {1, 1, 1, 2}, {7, 7}, {0, 0}, {1, 1}, 2);
  kernel::SQuantiParam param;
  param.output_right_shift = {7, 8};
  pooling->SetSQuantiParam(param);
  PassFixture f(kMarchV31, {pooling});
  pass::PassPreProcessPooling pass;
  EXPECT_DEATH(pass.Run(*f.pm), "internal error: \nPlease contact QXDK team");
}

// Four poolings take four routes in one graph: "dsu" only has its padding handled, "kept" is tried
// on the lowering chain and stays, "wide" is left to the int16 graph step and "avg" gets its
// multiplier. The log shows which callbacks each one reached and in what order.
TEST(PassPreProcessPoolingTest, SecondGenerationMaxPoolingsGoThroughTheLoweringChoice) {
  CallLog log;
  pass::PoolingCallbacks callbacks = KeepingCallbacks(&log);
  // The DSU pooling gets a pad ahead of it the first time only, as a real legalisation would.
  callbacks.legalize_padding = [&log](pass::PassManager& pm, const std::shared_ptr<Inst>& pooling) {
    // Logged before the early return, so the calls of the later runs show up too, although they
    // change nothing.
    log.push_back("padding:" + pooling->name);
    // Once the pad is in place the pooling reads padded_dsu_in and this test lets it through
    // unchanged. Without such a stop each run would add another pad and the pass would never
    // settle.
    if (pooling->inputs[0]->name != "dsu_in") return InstList{pooling};
    auto padded = MakeFeature("padded_dsu_in", {1, 10, 10, 16});
    // The pad has to be built while the pooling still reads the original tensor; after the next
    // line that tensor can no longer be reached through the pooling.
    auto pad = std::make_shared<MoveTensorInst>("pad_dsu_in", pooling->inputs[0], padded);
    pooling->inputs[0] = padded;
    // A callback reports its own change. The pass is not expected to add one for it, as the total
    // of 2 below shows.
    ++pm.num_changes_;
    return InstList{pad, pooling};
  };
  callbacks.decompose_int16_max = [&log](pass::PassManager& pm) {
    std::string seen;
    // Recording the names shows the state of the list when the graph step runs: the pad is already
    // in it, so the per-pooling results are put in place before the graph steps start.
    for (const auto& inst : pm.insts_) seen += " " + inst->name;
    log.push_back("int16_max:" + seen);
  };
  ScopedPoolingCallbacks doubles(callbacks);
  auto dsu = MakePooling("dsu", {1, 8, 8, 16}, {1, 4, 4, 16}, {3, 3}, {1, 1}, {2, 2}, 0);
  auto kept = MakePooling("kept", {1, 8, 8, 16}, {1, 2, 2, 16}, {4, 4}, {0, 0}, {4, 4}, 0);
  auto wide = MakePooling("wide", {1, 8, 8, 16}, {1, 8, 8, 16}, {3, 3}, {1, 1}, {1, 1}, 0, ELEMENT_TYPE_INT16);
  wide->padding = {2, 2};  // the int16 step owns it: its cost estimate would refuse int16
  auto average = MakeAverage3x3("avg", 16);
  PassFixture f(kMarchV31, {dsu, kept, wide, average});
  // Equal costs keep "kept": its tensors are model tensors of native mode 1.
  kept->inputs[0]->SetFeatureType(kFeatureModelInput);
  // Index 0 selects the single entry of input_native_mode below, and the output index does the
  // same for output_native_mode.
  kept->inputs[0]->SetInputIndex(0);
  kept->outputs[0]->SetAsModelOutput();
  kept->outputs[0]->SetOutputIndex(0);
  f.options.input_native_mode = {1};
  f.options.output_native_mode = {1};

  EXPECT_EQ(RunOnceThenToFixedPoint(f), 2u) << "the pad and the multiplier";
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"pad_dsu_in", "dsu", "kept", "wide", "avg"}));
  // The flag marks a pooling for which the choice has been made, so later runs do not repeat the
  // chain. "wide" never went through that choice and stays unmarked.
  EXPECT_TRUE(kept->pooling_flag_c_);
  EXPECT_FALSE(wide->pooling_flag_c_);
  EXPECT_EQ(wide->padding, (HwPair<int32_t>{2, 2}));
  // First run: the DSU pooling's padding, the chain on the clone of "kept", then the two graph
  // steps; the int16 pooling reaches only its own step. The two later runs skip the marked pooling.
  const std::string graph = "int16_max: pad_dsu_in dsu kept wide avg";
  EXPECT_EQ(log, (CallLog{"padding:dsu", "one_wide:kept", "padding:kept", "stride:kept", "native:kept", "peel_padding",
                          graph, "padding:dsu", "peel_padding", graph, "padding:dsu", "peel_padding", graph}));
}

// The DSU pads at most one row below and one column right of its windows. A ceil-mode 3 x 3
// average of stride 2 over 8 rows, padded 1 on top, ends two rows below the map: the padding it
// cannot take goes into a pad ahead of it, after which its last window ends one row below. Over
// 7 rows it ends one row below already and stays alone.
TEST(PassPreProcessPoolingTest, ASecondGenerationDsuAverageGetsThePaddingItCannotTakeAhead) {
  // Each case gives the instructions expected after the pass and the height the average then
  // reads. That height is taken from the pooling's own input, because the pass keeps this pooling
  // and moves it to the padded tensor.
  struct Case {
    const char* name;
    uint32_t height;
    uint32_t out_height;
    std::vector<std::string> want;
    uint32_t want_input_height;
  };
  const Case kCases[] = {
      {"two rows below", 8, 5, {"pad_avg_in", "avg"}, 9},
      {"one row below", 7, 4, {"avg"}, 7},
  };
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    for (const Case& c : kCases) {
      auto pooling = MakePooling("avg", {1, c.height, 3, 16}, {1, c.out_height, 2, 16}, {3, 3}, {1, 1}, {2, 2}, 1);
      // Ceil mode creates the extra row: (8 + 2 - 3) / 2 = 3.5 rounds up to 4, which gives 5
      // output rows where rounding down gives 4. Over 7 rows the division is exact, 6 / 2 = 3, and
      // gives 4 either way.
      pooling->ceil_mode_ = true;
      pooling->avg_shift_ = 9;
      PassFixture f(march, {pooling});
      pass::PassPreProcessPooling().Run(*f.pm);
      EXPECT_EQ(InstNames(f.pm->insts_), c.want) << c.name;
      const uint32_t in_height = pooling->inputs[0]->GetRealDim().h;
      EXPECT_EQ(in_height, c.want_input_height) << c.name;
      // The padding above and to the left stays with the pooling. Only the row it cannot take
      // below goes into the pad, so the input grows from 8 to 9 rows and not by the whole padding.
      EXPECT_EQ(pooling->padding, (HwPair<int32_t>{1, 1})) << c.name;
      // The rows by which the last window passes the map: 3 + 2 x 4 - 9 - 1 = 1 after the pad,
      // where the 8-row input would give 2. The arithmetic is unsigned, so a window ending short
      // of this would wrap to a huge value and fail as well.
      EXPECT_LE(3 + 2 * (c.out_height - 1) - in_height - 1, 1u) << c.name;
    }
  }
}

// The element-wise unit averages no window of one position: a plain 1 x 1 average is its input
// at the window's stride and padding, lowered as one-wide poolings are, with the real callbacks.
TEST(PassPreProcessPoolingTest, SecondGenerationOneByOneAveragesKeepOnlyTheirStrideAndPadding) {
  // The name of the one remaining instruction tells which route was taken. A stride of 300 over 8
  // rows leaves a single window, so taking position 0 is enough and a slice does it.
  struct Case {
    const char* name;
    T4<uint32_t> out;
    HwPair<int32_t> padding;
    HwPair<uint32_t> stride;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"stride 2 x 1: a resize", {1, 4, 8, 16}, {0, 0}, {2, 1}, {"roiresize_to_replace_1x1_pooling"}},
      {"padding 1, stride 1: a pad", {1, 10, 10, 16}, {1, 1}, {1, 1}, {"pad_avg_in"}},
      {"stride 300: a slice", {1, 1, 1, 16}, {0, 0}, {300, 300}, {"slice_to_replace_1x1_pooling"}},
  };
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    for (const Case& c : kCases) {
      auto pooling = MakePooling("avg", {1, 8, 8, 16}, c.out, {1, 1}, c.padding, c.stride, 1);
      // For a window of one position the multiplier is 2^9 and the shift 9, a factor of exactly
      // one. That is why the average can be dropped and only its movement of data kept.
      pooling->avg_shift_ = 9;
      PassFixture f(march, {pooling});
      pass::PassPreProcessPooling().Run(*f.pm);
      EXPECT_EQ(InstNames(f.pm->insts_), c.want) << c.name;
      // Only a lower bound, since the routes may count a different number of steps.
      EXPECT_GE(f.pm->num_changes_, 1u) << c.name;
    }
  }
}

// A scale-quantised 1 x 1 average is its record applied to each element: after a copy that takes
// the stride, a depthwise 1 x 1 convolution of weight one with the record, rounding half up.
TEST(PassPreProcessPoolingTest, ASecondGenerationScaledOneByOneAverageIsADepthwiseConvolution) {
  // The copy is expected only when the stride skips positions. At stride 1 the convolution reads
  // the pooling's input directly and is the only instruction.
  struct Case {
    const char* name;
    HwPair<uint32_t> stride;
    T4<uint32_t> out;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"stride 2 x 1: a resize first", {2, 1}, {1, 4, 8, 16}, {"roiresize_to_replace_1x1_pooling", "savg"}},
      {"stride 1: the convolution alone", {1, 1}, {1, 8, 8, 16}, {"savg"}},
  };
  for (const Case& c : kCases) {
    auto pooling = MakePooling("savg", {1, 8, 8, 16}, c.out, {1, 1}, {0, 0}, c.stride, 1);
    kernel::SQuantiParam param;
    param.accu_right_shift = {0};
    // The record scales by 28 / 2^7, about 0.22: an element of 10 gives 280 / 128 = 2.19 and
    // becomes 2. The accumulator shift must be 0 here; the next test has the same record with a
    // shift of 1 refused.
    param.output_scale = {28};
    param.output_right_shift = {7};
    pooling->SetSQuantiParam(param);
    PassFixture f(kMarchV31, {pooling});
    pass::PassPreProcessPooling().Run(*f.pm);
    ASSERT_EQ(InstNames(f.pm->insts_), c.want) << c.name;
    const auto* conv = dynamic_cast<const ConvInst*>(f.pm->insts_.back().get());
    ASSERT_NE(conv, nullptr) << c.name;
    EXPECT_EQ(conv->outputs[0], pooling->outputs[0]) << c.name;
    // If the first and last instruction are the same, no copy was made and the convolution reads
    // the pooling's input. Otherwise it must read what the copy wrote.
    EXPECT_EQ(conv->inputs[0],
              f.pm->insts_.front() == f.pm->insts_.back() ? pooling->inputs[0] : f.pm->insts_.front()->outputs[0])
        << c.name;
    EXPECT_EQ(conv->group_number, 16u) << c.name;
    EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{1, 1})) << c.name;
    EXPECT_EQ(conv->inputs[1]->GetData<int8_t>(), std::vector<int8_t>(16, 1)) << c.name;
    EXPECT_TRUE(conv->enable_rounding) << c.name;
    ASSERT_NE(conv->sq_param, nullptr) << c.name;
    // The pooling's lists have one entry for all channels, while the convolution's have one per
    // channel, so the single values are repeated 16 times.
    EXPECT_EQ(conv->sq_param->output_scale, std::vector<int32_t>(16, 28)) << c.name;
    EXPECT_EQ(conv->sq_param->output_right_shift, std::vector<int8_t>(16, 7)) << c.name;
    // Both the copy and the convolution are traced back to the pooling, not just the one that
    // writes its output.
    for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst, pooling) << c.name << ": " << inst->name;
  }
}

TEST(PassPreProcessPoolingTest, AScaledOneByOneAverageWithAnAccumulatorShiftIsAnUnsupportedModel) {
  auto pooling = MakePooling("savg", {1, 1, 8, 16}, {1, 1, 8, 16}, {1, 1}, {0, 0}, {2, 1}, 1);
  kernel::SQuantiParam param;
  param.accu_right_shift = {1};
  param.output_scale = {28};
  param.output_right_shift = {7};
  pooling->SetSQuantiParam(param);
  PassFixture f(kMarchV31, {pooling});
  EXPECT_EXIT(pass::PassPreProcessPooling().Run(*f.pm), ::testing::ExitedWithCode(1),
              "^unsupported model: layer \"savg\": a scale-quantised average pooling of a 1 x 1 window with an "
              "accumulator shift is not supported on the second generation, whose pooling units average windows of "
              "two positions or more\n$");
}

kernel::SQuantiParam PoolingParam() {
  kernel::SQuantiParam param;
  param.accu_right_shift = {1};
  param.output_scale = {3};
  param.output_right_shift = {4};
  // The two sumin fields are set so that the conversion test can see them removed from the
  // convolution's record and left in the pooling's.
  param.sumin_scale = {9};
  param.sumin_left_shift = {2};
  return param;
}

// A sum over the window is a depthwise convolution with weights of one, so the pooling's record
// can be applied to it unchanged. An int8 output carries the record and a rounding bias; an int32
// output is the raw sum, with neither.
TEST(PassPreProcessPoolingTest, Q7aTurnsAQuantisedPoolingIntoADepthwiseConvolution) {
  struct Case {
    const char* name;
    uint32_t output_type;
    bool rescaled;
    bool has_origin;
  };
  const Case kCases[] = {{"int8 output", ELEMENT_TYPE_INT8, true, false},
                         {"int32 output", ELEMENT_TYPE_INT32, false, false},
                         {"a pooling with an origin", ELEMENT_TYPE_INT8, true, true}};
  for (const Case& c : kCases) {
    CallLog log;
    ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
    auto x = MakeFeature("x", {1, 8, 8, 8});
    auto y = MakeFeature("y", {1, 8, 8, 8}, c.output_type);
    auto pooling = std::make_shared<PoolingInst>("avg", x, y, HwPair<uint32_t>{3, 3}, HwPair<int32_t>{1, 1},
                                                 HwPair<uint32_t>{1, 1}, 1);
    pooling->SetSQuantiParam(PoolingParam());
    pooling->pooling_flag_a_ = true;
    std::shared_ptr<Inst> origin = pooling;
    if (c.has_origin) {
      origin = MakeTestInst(POOLING, "model_layer", {MakeFeature("a")}, {MakeFeature("b")});
      // Only a raw pointer is passed here; the shared pointer origin keeps the instruction alive
      // for the whole case.
      pooling->SetOriginalInst(origin.get());
    }
    // Scale 1 with shifts 1 and 4: the bias holds half of the accumulator shift's unit, 1, and
    // the truncating stage's 8 after that shift, 8 x 2.
    kernel::SQuantiParam param = PoolingParam();
    // The scale of 3 from PoolingParam cannot be rounded with an output shift of 4, as the refusal
    // test further down shows, so this test needs a scale of 1.
    param.output_scale = {1};
    pooling->SetSQuantiParam(param);
    PassFixture f(kMarchQ7A, {pooling});

    EXPECT_EQ(RunOnceThenToFixedPoint(f), 1u) << c.name;
    ASSERT_EQ(f.pm->insts_.size(), 1u) << c.name;
    auto conv = std::dynamic_pointer_cast<ConvInst>(f.pm->insts_[0]);
    ASSERT_NE(conv, nullptr) << c.name;
    EXPECT_EQ(conv->name, "avg") << c.name;
    // With an origin set, the convolution points at the model's layer and not at the pooling that
    // it replaced.
    EXPECT_EQ(conv->original_inst, origin) << c.name;
    ASSERT_EQ(conv->inputs.size(), 3u) << c.name;
    EXPECT_EQ(conv->inputs[0], x) << c.name;
    EXPECT_EQ(conv->outputs, (std::vector<std::shared_ptr<Tensor>>{y})) << c.name;
    EXPECT_EQ(conv->group_number, 8u) << c.name;
    EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{3, 3})) << c.name;
    EXPECT_EQ(conv->padding, (HwPair<int32_t>{1, 1})) << c.name;
    EXPECT_EQ(conv->stride, (HwPair<uint32_t>{1, 1})) << c.name;
    EXPECT_TRUE(log.empty()) << c.name << ": no pooling is left for the chain";

    const Tensor& weight = *conv->inputs[1];
    EXPECT_EQ(weight.name, "ones_weight") << c.name;
    EXPECT_EQ(weight.GetTensorType(), kTensorWeight) << c.name;
    EXPECT_EQ(weight.GetRealDimVector(), (std::vector<uint32_t>{8, 3, 3, 1})) << c.name;
    EXPECT_EQ(weight.GetData<int8_t>(), std::vector<int8_t>(72, 1)) << c.name;
    EXPECT_EQ(weight.GetShifts(), std::vector<int8_t>(weight.GetShiftScaleSize(), 0)) << c.name;

    const Tensor& bias = *conv->inputs[2];
    EXPECT_EQ(bias.name, "zero_bias") << c.name;
    EXPECT_EQ(bias.GetTensorType(), kTensorBias) << c.name;
    EXPECT_EQ(bias.GetElementType(), ELEMENT_TYPE_INT32) << c.name;
    EXPECT_EQ(bias.GetRealDimVector(), (std::vector<uint32_t>{8})) << c.name;

    if (c.rescaled) {
      // With a bias of 17 a sum of 14 gives 31, then 15 after the shift by 1 and 0 after the shift
      // by 4. A sum of 15 gives 32, 16 and 1, so the truncating shifts round half up at both
      // stages.
      EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(8, 17)) << c.name;
      ASSERT_NE(conv->sq_param, nullptr) << c.name;
      // The record is widened to one entry per channel and loses its sumin fields, so sharing it
      // would alter the pooling's record too.
      EXPECT_NE(conv->sq_param, pooling->sq_param) << c.name << ": the convolution holds a copy";
      EXPECT_EQ(conv->sq_param->accu_right_shift, std::vector<int8_t>(8, 1)) << c.name;
      EXPECT_EQ(conv->sq_param->output_scale, std::vector<int32_t>(8, 1)) << c.name;
      EXPECT_EQ(conv->sq_param->output_right_shift, std::vector<int8_t>(8, 4)) << c.name;
      EXPECT_EQ(conv->sq_param->bias_left_shift, std::vector<int8_t>(8, 0)) << c.name;
      EXPECT_TRUE(conv->sq_param->sumin_scale.empty()) << c.name;
      EXPECT_TRUE(conv->sq_param->sumin_left_shift.empty()) << c.name;
      // Its bias holds the rounding: the bias encoding adds none of its own.
      EXPECT_FALSE(conv->enable_rounding) << c.name;
      EXPECT_EQ(pooling->sq_param->sumin_scale, (std::vector<int32_t>{9})) << c.name << ": the pooling's stays";
      EXPECT_EQ(pooling->sq_param->bias_left_shift, param.bias_left_shift) << c.name << ": the pooling's stays";
    } else {
      EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(8, 0)) << c.name;
      EXPECT_EQ(conv->sq_param, nullptr) << c.name;
      EXPECT_FALSE(conv->enable_rounding) << c.name;
    }
  }
}

TEST(PassPreProcessPoolingTest, Q7aConvertsAWindowAverageWithTheTruncatingStagesThatRoundIt) {
  // Per channel: scale 3 with shift 0 needs half of 2^3 alone; scale 6 with shift 1 drops only
  // a zero bit; scale 1 with shift 4 adds 8 after the accumulator shift of 2, 2 + 8 x 4 in all.
  auto pooling = MakePooling("avg", {1, 8, 8, 3}, {1, 8, 8, 3}, {3, 3}, {1, 1}, {1, 1}, 1);
  kernel::SQuantiParam param;
  param.output_scale = {3, 6, 1};
  param.accu_right_shift = {3, 0, 2};
  param.output_right_shift = {0, 1, 4};
  pooling->SetSQuantiParam(param);
  pooling->pooling_flag_a_ = true;
  PassFixture f(kMarchQ7A, {pooling});
  pass::PassPreProcessPooling().Run(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 1u);
  auto conv = std::dynamic_pointer_cast<ConvInst>(f.pm->insts_[0]);
  ASSERT_NE(conv, nullptr);
  ASSERT_NE(conv->sq_param, nullptr);
  // Each channel gets its own rounding bias. On channel 2 an input of 29 gives 63 >> 2 = 15 and 15
  // >> 4 = 0, while 30 gives 64 >> 2 = 16 and then 1: the bias does the work of both roundings.
  EXPECT_EQ(conv->inputs.at(2)->GetData<int32_t>(), (std::vector<int32_t>{4, 0, 34}));
  EXPECT_EQ(conv->sq_param->bias_left_shift, (std::vector<int8_t>{0, 0, 0}));
  // Scales and shifts pass through as given; the rounding lives in the bias alone.
  EXPECT_EQ(conv->sq_param->output_scale, (std::vector<int32_t>{3, 6, 1}));
  EXPECT_EQ(conv->sq_param->accu_right_shift, (std::vector<int8_t>{3, 0, 2}));
  EXPECT_EQ(conv->sq_param->output_right_shift, (std::vector<int8_t>{0, 1, 4}));
  EXPECT_FALSE(conv->enable_rounding);
}

// Rounding the last shift means adding half of 2^4, which is 8, after the scale. The bias is added
// before it, where that would be 8 / 3, no whole number. A scale of 1 has no such trouble.
TEST(PassPreProcessPoolingDeathTest, Q7aRefusesAWindowAverageItsWordsCannotRound) {
  // Scale 3 with shift 4: no truncating stage rounds it, and the lowering that hands such an
  // average to the CPU did not run.
  auto pooling = MakePooling("avg", {1, 8, 8, 4}, {1, 4, 4, 4}, {2, 2}, {0, 0}, {2, 2}, 1);
  kernel::SQuantiParam param;
  param.accu_right_shift = {1};
  param.output_right_shift = {4};
  // Only channel 2 has the scale that cannot be rounded. One such channel refuses the whole
  // pooling, and the message names it.
  param.output_scale = {1, 1, 3, 1};
  pooling->SetSQuantiParam(param);
  pooling->pooling_flag_a_ = true;
  PassFixture f(kMarchQ7A, {pooling});
  EXPECT_EXIT(pass::PassPreProcessPooling().Run(*f.pm), ::testing::ExitedWithCode(1),
              "^unsupported model: layer \"avg\": output channel 2 rounds its scale 3 and right shifts 1 and 4, "
              "which velna2's truncating post-process cannot\n$");
}

// These are invalid parameters and not an unsupported model, so the expected exit code is 2 where
// the refusals above have 1. The cases sit just outside the limits: scales 0 and 32768 around 1 ..
// 32767, and shifts -1 and 32 around 0 .. 31.
TEST(PassPreProcessPoolingDeathTest, Q7aRefusesQuantisationItsPostProcessWordCannotHold) {
  struct Case {
    const char* name;
    std::vector<int32_t> scale;
    std::vector<int8_t> accu;
    std::vector<int8_t> out;
    // The pattern is anchored at the start only, so a case may give just the beginning of the
    // message. A list must hold one entry or one per channel; two entries for four channels are
    // neither.
    const char* want;
  };
  const Case kCases[] = {
      {"no scale", {}, {1}, {4}, "output_scale is empty"},
      {"scale 0 on channel 2",
       {3, 3, 0, 3},
       {1},
       {4},
       "output scale 0 of channel 2 is invalid: the post-process "
       "scales by 1 .. 32767"},
      {"negative scale", {-5}, {1}, {4}, "output scale -5 of channel 0 is invalid"},
      {"scale above 15 bits", {32768}, {1}, {4}, "output scale 32768 of channel 0 is invalid"},
      {"negative accumulator shift",
       {3},
       {-1},
       {4},
       "accu_right_shift -1 of channel 0 is invalid: the post-process "
       "shifts right by 0 .. 31"},
      {"output shift 32", {3}, {1}, {32}, "output_right_shift 32 of channel 0 is invalid"},
      {"two shifts for four channels", {3}, {1, 1}, {4}, "accu_right_shift holds 2 entries for 4 channels"},
  };
  for (const Case& c : kCases) {
    auto x = MakeFeature("x", {1, 8, 8, 4});
    auto y = MakeFeature("y", {1, 4, 4, 4});
    auto pooling = std::make_shared<PoolingInst>("avg", x, y, HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0},
                                                 HwPair<uint32_t>{2, 2}, 1);
    kernel::SQuantiParam param;
    param.output_scale = c.scale;
    param.accu_right_shift = c.accu;
    param.output_right_shift = c.out;
    pooling->SetSQuantiParam(param);
    pooling->pooling_flag_a_ = true;
    // The message must name the model's layer, "model_pool", not the pooling "avg" derived from
    // it. The global average at the end has no origin and is reported under its own name.
    auto origin = MakeTestInst(POOLING, "model_pool", {MakeFeature("a")}, {MakeFeature("b")});
    pooling->SetOriginalInst(origin.get());
    PassFixture f(kMarchQ7A, {pooling});
    EXPECT_EXIT(pass::PassPreProcessPooling().Run(*f.pm), ::testing::ExitedWithCode(2),
                std::string("^ERROR: layer \"model_pool\": ") + c.want)
        << c.name;
  }
  // A global average is not converted, yet its words hold the same scales.
  auto pooling = MakePooling("gap", {1, 8, 8, 4}, {1, 1, 1, 4}, {8, 8}, {0, 0}, {1, 1}, 2);
  kernel::SQuantiParam param;
  param.output_scale = {0};
  param.accu_right_shift = {1};
  param.output_right_shift = {4};
  pooling->SetSQuantiParam(param);
  PassFixture f(kMarchQ7A, {pooling});
  EXPECT_EXIT(pass::PassPreProcessPooling().Run(*f.pm), ::testing::ExitedWithCode(2),
              "^ERROR: layer \"gap\": output scale 0 of channel 0 is invalid");
}

// Two near misses of the conversion: the right generation with a global mode, and a window average
// on the other march value. Both must keep the same pooling object and still go through the chain.
TEST(PassPreProcessPoolingTest, OnlyQ7aConvertsAndNeverAGlobalAverage) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t mode;
  };
  const Case kCases[] = {{"global average on Q7A", kMarchQ7A, 2}, {"average on Q7", kMarchQ7, 1}};
  for (const Case& c : kCases) {
    CallLog log;
    ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
    auto pooling = MakePooling("p", {1, 8, 8, 8}, {1, 8, 8, 8}, {3, 3}, {1, 1}, {1, 1}, c.mode);
    pooling->SetSQuantiParam(PoolingParam());
    PassFixture f(c.march, {pooling});
    // Zero changes also shows that the multiplier is not recomputed here, as it is for window
    // averages on the second generation.
    EXPECT_EQ(RunOnceThenToFixedPoint(f), 0u) << c.name;
    EXPECT_EQ(f.pm->insts_, (InstList{pooling})) << c.name;
    // Only the first four entries, those of the first run, are compared, because the log also
    // holds the calls of the two later runs.
    EXPECT_EQ(CallLog(log.begin(), log.begin() + 4), (CallLog{"one_wide:p", "padding:p", "stride:p", "native:p"}))
        << c.name << ": the chain still runs";
  }
}

// The maximum is found by index. A convolution spreads the window of each input channel over 16
// output channels, the channel maximum picks the index of the largest in each block of 16, and the
// last instruction turns these indices into the pooling's output.
TEST(PassPreProcessPoolingTest, ExpandsAHeatMapMaxPooling) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t channels;
    // The number of input channels that each filter reads. 8 channels split into 2 groups of 4,
    // while 6 stay together in a single group.
    uint32_t per_group;
    bool has_origin;
  };
  const Case kCases[] = {
      {"6 channels: one group of 6", kMarchQ7, 6, 6, false},
      {"8 channels: two groups of 4", kMarchQ7A, 8, 4, false},
      {"a pooling with an origin", kMarchQ7, 8, 4, true},
  };
  constexpr uint32_t kBlock = 16;  // the 3 x 3 window rounded up to 8
  for (const Case& c : kCases) {
    CallLog log;
    ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
    const uint32_t channels = c.channels;
    const uint32_t groups = channels / c.per_group;
    auto pooling = MakePooling("hm", {1, 8, 8, channels}, {1, 8, 8, channels}, {3, 3}, {1, 1}, {1, 1}, 0);
    pooling->pooling_flag_b_ = true;
    auto x = pooling->inputs[0];
    auto y = pooling->outputs[0];
    // A shift that the test can recognise again: it must turn up on the spread tensor and on the
    // bias.
    y->SetShift(5);
    y->SetAsModelOutput();
    std::shared_ptr<Inst> origin = pooling;
    if (c.has_origin) {
      origin = MakeTestInst(POOLING, "model_layer", {MakeFeature("a")}, {MakeFeature("b")});
      pooling->SetOriginalInst(origin.get());
    }
    PassFixture f(c.march, {pooling});
    EXPECT_EQ(RunOnceThenToFixedPoint(f), 0u) << c.name << ": the expansion counts no change";
    EXPECT_TRUE(log.empty()) << c.name << ": no pooling is left for the chain";
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"CONV_of_hm", "CHANNELMAX_of_hm", "hm_post_process"}))
        << c.name;
    for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst, origin) << c.name << " " << inst->name;

    auto conv = std::dynamic_pointer_cast<ConvInst>(f.pm->insts_[0]);
    ASSERT_NE(conv, nullptr) << c.name;
    EXPECT_EQ(conv->inputs[0], x) << c.name;
    EXPECT_EQ(conv->group_number, groups) << c.name;
    EXPECT_EQ(conv->kernel, (HwPair<uint32_t>{3, 3})) << c.name;
    EXPECT_EQ(conv->padding, (HwPair<int32_t>{1, 1})) << c.name;

    const Tensor& weight = *conv->inputs[1];
    EXPECT_EQ(weight.name, "WEIGHT_of_hm") << c.name;
    ASSERT_EQ(weight.GetRealDimVector(), (std::vector<uint32_t>{channels * kBlock, 3, 3, c.per_group})) << c.name;
    // Output channel k copies window element k % 16 (when below 9) of input channel k / 16.
    const std::vector<int8_t>& w = weight.GetData<int8_t>();
    ASSERT_EQ(w.size(), size_t{channels} * kBlock * 9 * c.per_group) << c.name;
    // Mismatches are counted and checked once, so a wrong layout gives one failure and not one for
    // each of thousands of elements.
    size_t wrong = 0;
    for (uint32_t k = 0; k < channels * kBlock; ++k) {
      for (uint32_t row = 0; row < 3; ++row) {
        for (uint32_t col = 0; col < 3; ++col) {
          for (uint32_t s = 0; s < c.per_group; ++s) {
            const uint32_t input_channel = k / kBlock;
            // A filter sees only its own group, so the input channel is taken modulo the group
            // size. With 8 channels, filter 84 belongs to input channel 84 / 16 = 5, slot 5 % 4 =
            // 1, and copies element 84 % 16 = 4, the centre. Filters whose remainder is 9 or more
            // match no element and are all zero.
            const bool one = k % kBlock == row * 3 + col && s == input_channel % c.per_group;
            wrong += w[((size_t{k} * 3 + row) * 3 + col) * c.per_group + s] != (one ? 1 : 0);
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << c.name;
    // Every output channel of the spreading convolution has a weight shift (the bias check reads it).
    EXPECT_EQ(weight.GetShifts(), std::vector<int8_t>(weight.GetShiftScaleSize(), 0)) << c.name;
    EXPECT_FALSE(weight.GetShifts().empty()) << c.name;

    const Tensor& bias = *conv->inputs[2];
    EXPECT_EQ(bias.name, "BIAS_of_hm") << c.name;
    std::vector<int32_t> block(9, 0);
    // The seven filling channels have zero weights and would output 0, which beats a window of
    // negative values. A bias of -128, the lowest int8, keeps them from exceeding a real element.
    block.insert(block.end(), 7, -128);
    std::vector<int32_t> want_bias;
    for (uint32_t i = 0; i < channels; ++i) want_bias.insert(want_bias.end(), block.begin(), block.end());
    EXPECT_EQ(bias.GetData<int32_t>(), want_bias) << c.name;
    EXPECT_EQ(bias.GetShifts().at(0), 5) << c.name;

    const Tensor& spread = *conv->outputs[0];
    EXPECT_EQ(spread.name, "Intermediate_of_hm") << c.name;
    EXPECT_EQ(spread.GetRealDim(), (T4<uint32_t>{1, 8, 8, channels * kBlock})) << c.name;
    // The pooling's output is a model output here, but the tensors created between the new
    // instructions must not take over that role.
    EXPECT_EQ(spread.GetFeatureType(), kFeatureNormal) << c.name;
    EXPECT_EQ(spread.GetShifts(), std::vector<int8_t>(spread.GetShiftScaleSize(), 5)) << c.name;

    auto channel_max = std::dynamic_pointer_cast<ChannelMaxInst>(f.pm->insts_[1]);
    ASSERT_NE(channel_max, nullptr) << c.name;
    EXPECT_EQ(channel_max->inputs[0].get(), &spread) << c.name;
    EXPECT_EQ(channel_max->return_choice, ChannelMaxInst::INDEX_ONLY) << c.name;
    // One group per input channel, each as wide as its block of 16, so the maximum never mixes two
    // input channels and the result is back at the pooling's dimensions.
    EXPECT_EQ(channel_max->group_number, channels) << c.name;
    EXPECT_EQ(channel_max->channel_per_group, kBlock) << c.name;
    const Tensor& maxima = *channel_max->outputs[0];
    EXPECT_EQ(maxima.name, "Tnx_output_of_hm") << c.name;
    EXPECT_EQ(maxima.GetRealDim(), y->GetRealDim()) << c.name;
    EXPECT_EQ(maxima.GetFeatureType(), kFeatureNormal) << c.name;

    auto post = std::dynamic_pointer_cast<HeatMapPostProcessInst>(f.pm->insts_[2]);
    ASSERT_NE(post, nullptr) << c.name;
    EXPECT_EQ(post->inputs[0].get(), &maxima) << c.name;
    EXPECT_EQ(post->outputs[0], y) << c.name;
    // The factor equals the number of convolution groups: 2 for 8 channels and 1 for 6.
    EXPECT_EQ(post->fold_factor_, groups) << c.name;
    EXPECT_EQ(y->GetFeatureType(), kFeatureModelOutput) << c.name << ": the pooling's output keeps its role";
  }
}

// The expansion selects the index of a maximum, so a pooling that has the heat map flag but
// averages breaks an assumption of the pass. It ends as an internal error, not as an unsupported
// model.
TEST(PassPreProcessPoolingTest, AHeatMapPoolingMustBeAMaxPooling) {
  auto pooling = MakePooling("hm", {1, 8, 8, 8}, {1, 8, 8, 8}, {3, 3}, {1, 1}, {1, 1}, 1);
  pooling->pooling_flag_b_ = true;
  PassFixture f(kMarchQ7, {pooling});
  pass::PassPreProcessPooling pass;
  EXPECT_DEATH(pass.Run(*f.pm), "internal error: heatmap pooling must be max pooling");
}

// Each pooling goes through the four transforms in the order one_wide, padding, stride, native,
// and the first pooling finishes before the second starts. The instruction between them has to
// keep its place.
TEST(PassPreProcessPoolingTest, FirstGenerationPoolingsGoThroughTheWholeChain) {
  CallLog log;
  pass::PoolingCallbacks callbacks = KeepingCallbacks(&log);
  // The first transform puts a move after the pooling and the last replaces the pooling by a
  // move: later transforms see only poolings, the chain's result takes the pooling's place.
  callbacks.lower_one_wide = [&log](pass::PassManager& pm, const std::shared_ptr<Inst>& pooling) {
    log.push_back("one_wide:" + pooling->name);
    ++pm.num_changes_;
    // The copy reads the pooling's output, so it has to stay behind the pooling and behind
    // whatever later replaces it.
    auto copy = std::make_shared<MoveTensorInst>("copy_" + pooling->name, pooling->outputs[0],
                                                 MakeFeature("copied_" + pooling->name));
    return InstList{pooling, copy};
  };
  callbacks.lower_to_native = [&log](pass::PassManager& pm, const std::shared_ptr<Inst>& pooling) {
    log.push_back("native:" + pooling->name);
    ++pm.num_changes_;
    // The pooling itself is not in the result, only a move with its input and output. The
    // following runs therefore find no pooling and change nothing.
    return InstList{
        std::make_shared<MoveTensorInst>(pooling->name + "_native_pooling", pooling->inputs[0], pooling->outputs[0])};
  };
  ScopedPoolingCallbacks doubles(callbacks);
  auto p1 = MakePooling("p1", {1, 8, 8, 8}, {1, 4, 4, 8}, {2, 2}, {0, 0}, {2, 2}, 0);
  auto between = MakeTestInst(CONV, "between", {MakeFeature("b_in")}, {MakeFeature("b_out")});
  auto p2 = MakePooling("p2", {1, 8, 8, 8}, {1, 4, 4, 8}, {2, 2}, {0, 0}, {2, 2}, 1);
  PassFixture f(kMarchQ7, {p1, between, p2});
  // Two poolings with one change each from lower_one_wide and lower_to_native make 4. Putting the
  // results into the list is not counted.
  EXPECT_EQ(RunOnceThenToFixedPoint(f), 4u) << "the transforms' own changes only";
  EXPECT_EQ(InstNames(f.pm->insts_),
            (std::vector<std::string>{"p1_native_pooling", "copy_p1", "between", "p2_native_pooling", "copy_p2"}));
  // No entry names a copy, so the moves made by the first transform were not handed to the later
  // ones. There is also no second round and no graph step, as no pooling is left after the first
  // run.
  EXPECT_EQ(log, (CallLog{"one_wide:p1", "padding:p1", "stride:p1", "native:p1", "one_wide:p2", "padding:p2",
                          "stride:p2", "native:p2"}));
}

}  // namespace
}  // namespace qxdk::testing
