// The pooling transform chain, the second generation's max-pooling lowering choice and its cost
// estimate.
#include "pass/graph/pooling_transform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "inst/movement_insts.h"
#include "pass/graph/tests/pooling_test_support.h"
#include "testsupport/child_process.h"

namespace qxdk::testing {
namespace {

using pass::ChooseMaxPoolingLowering;
using pass::PoolingCost;

// Matches a failed check that carries no text of its own: the line break follows the prefix
// directly, so a check that dies with a message does not satisfy this pattern.
const char kEmptyInternalError[] = "internal error: \nPlease contact QXDK team";

// Makes the pooling read a model input and write a model output, with the native modes given.
void MakeModelIo(PassFixture& f, PoolingInst& pooling, uint32_t input_mode, uint32_t output_mode,
                 int32_t output_index = 0) {
  // The tensors are changed in place, so this works for a pooling that is already in the fixture's
  // list; the call only has to come before the lowering reads the regions and modes.
  Tensor& x = *pooling.inputs[0];
  x.SetFeatureType(kFeatureModelInput);
  x.SetInputIndex(0);
  Tensor& y = *pooling.outputs[0];
  y.SetAsModelOutput();
  // A negative index skips the setter and leaves a model output with the index it was created
  // with, which is the state the "output without index" case needs.
  if (output_index >= 0) y.SetOutputIndex(output_index);
  // Each list gets exactly one entry, so index 0 is the only one that can be looked up; a tensor
  // given index 3 lies past the end.
  f.options.input_native_mode = {input_mode};
  f.options.output_native_mode = {output_mode};
}

TEST(ApplyPoolingTransformTest, ReplacesEveryPoolingInPlaceAndPassesTheRestThrough) {
  auto a = MakeTestInst(CONV, "a", {MakeFeature("a_in")}, {MakeFeature("a_out")});
  auto p1 = MakePooling("p1", {1, 4, 4, 16}, {1, 2, 2, 16}, {2, 2}, {0, 0}, {2, 2}, 0);
  auto b = MakeTestInst(MOVE_TENSOR, "b", {MakeFeature("b_in")}, {MakeFeature("b_out")});
  auto p2 = MakePooling("p2", {1, 4, 4, 16}, {1, 2, 2, 16}, {2, 2}, {0, 0}, {2, 2}, 0);
  PassFixture f(kMarchV31);
  CallLog log;
  // p1 gets a pad ahead of a new pooling (which this application does not visit again); p2 goes.
  const pass::PoolingTransform transform = [&log](pass::PassManager&, const std::shared_ptr<Inst>& pooling) {
    log.push_back(pooling->name);
    // An empty result removes the pooling from the list, so a transform has to return the
    // instruction itself to keep it.
    if (pooling->name == "p2") return std::vector<std::shared_ptr<Inst>>{};
    auto pad = MakeTestInst(PAD_TENSOR, "pad_p1", {pooling->inputs[0]}, {MakeFeature("padded")});
    auto again = MakePooling("p1_again", {1, 4, 4, 16}, {1, 2, 2, 16}, {2, 2}, {0, 0}, {2, 2}, 0);
    return std::vector<std::shared_ptr<Inst>>{pad, again};
  };
  // Two overloads take the same arguments in opposite orders and must make the same edit. The list
  // is rebuilt for each run because the previous run changed its copy in place.
  for (bool manager_first : {false, true}) {
    log.clear();
    std::vector<std::shared_ptr<Inst>> insts{a, p1, b, p2};
    if (manager_first) {
      pass::ApplyPoolingTransform(*f.pm, transform, insts);
    } else {
      pass::ApplyPoolingTransform(insts, transform, *f.pm);
    }
    EXPECT_EQ(InstNames(insts), (std::vector<std::string>{"a", "pad_p1", "p1_again", "b"})) << manager_first;
    // The missing "p1_again" shows that the walk steps over what a transform returned. Visiting it
    // would expand it again into a pad and another pooling of that name, without end.
    EXPECT_EQ(log, (CallLog{"p1", "p2"})) << manager_first;
  }
}

TEST(PoolingCallbacksTest, TheDefaultsAreTheLoweringPassesOwnRewrites) {
  const pass::PoolingCallbacks defaults = pass::PoolingCallbacks::Default();
  auto pooling = MakePooling("p", {1, 4, 4, 16}, {1, 2, 2, 16}, {2, 2}, {0, 0}, {2, 2}, 0);
  // The pooling also goes into the fixture's list, because the two graph steps take no instruction
  // and find their work through the manager.
  PassFixture f(kMarchQ7, {pooling});
  // All of them are built: they keep a pooling the march runs as it is.
  using InstList = std::vector<std::shared_ptr<Inst>>;
  EXPECT_EQ(defaults.lower_one_wide(*f.pm, pooling), InstList{pooling});
  EXPECT_EQ(defaults.legalize_padding(*f.pm, pooling), InstList{pooling});
  EXPECT_EQ(defaults.reduce_large_stride(*f.pm, pooling), InstList{pooling});
  EXPECT_EQ(defaults.lower_to_native(*f.pm, pooling), InstList{pooling});
  defaults.peel_padding_outputs(*f.pm);
  EXPECT_EQ(f.pm->insts_, InstList{pooling});
  defaults.decompose_int16_max(*f.pm);
  EXPECT_EQ(f.pm->insts_, InstList{pooling});
  // The list comparison alone would miss a step that reports a change without making one, so the
  // count is checked as well.
  EXPECT_EQ(f.pm->num_changes_, 0u);
  // Until a test replaces them, the defaults are in use: the whole chain keeps the pooling.
  EXPECT_EQ(pass::ApplyPoolingTransformChain(*f.pm, pooling), InstList{pooling});
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

// The instruction type is tested first, so a convolution comes back as the sole element before a
// callback runs. The second half puts the type POOLING on an instruction from the general helper,
// which has to end the process instead of being read as a pooling.
TEST(ChooseMaxPoolingLoweringTest, PassesOtherInstructionsAndRefusesAFalsePooling) {
  CallLog log;
  ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
  PassFixture f(kMarchV31);
  auto conv = MakeTestInst(CONV, "conv", {MakeFeature("c_in")}, {MakeFeature("c_out")});
  EXPECT_EQ(ChooseMaxPoolingLowering(*f.pm, conv), (std::vector<std::shared_ptr<Inst>>{conv}));
  EXPECT_TRUE(log.empty());
  auto fake = MakeTestInst(POOLING, "fake", {MakeFeature("f_in")}, {MakeFeature("f_out")});
  EXPECT_DEATH(ChooseMaxPoolingLowering(*f.pm, fake), kEmptyInternalError);
}

TEST(ChooseMaxPoolingLoweringTest, ADsuPoolingOnlyGetsItsPaddingLegalised) {
  CallLog log;
  // The keeping doubles stay in the other five slots, so a callback that should not run here would
  // show up in the log.
  pass::PoolingCallbacks callbacks = KeepingCallbacks(&log);
  auto pad = MakeTestInst(PAD_TENSOR, "pad_p", {MakeFeature("x")}, {MakeFeature("padded_x")});
  // The lambda holds `log` and `pad` by reference; both are declared before `doubles`, so they
  // outlive the time the callbacks are in use.
  callbacks.legalize_padding = [&](pass::PassManager&, const std::shared_ptr<Inst>& pooling) {
    log.push_back("padding:" + pooling->name);
    return std::vector<std::shared_ptr<Inst>>{pad, pooling};
  };
  ScopedPoolingCallbacks doubles(callbacks);
  auto pooling = MakePooling("p", {1, 8, 8, 16}, {1, 4, 4, 16}, {3, 3}, {1, 1}, {2, 2}, 0);
  pooling->pooling_flag_c_ = true;  // the keep mark does not matter to a DSU pooling
  PassFixture f(kMarchV31, {pooling});
  // The result has to hold the very pooling passed in, behind its pad, whereas the cost comparison
  // for other poolings runs the chain on a clone.
  EXPECT_EQ(ChooseMaxPoolingLowering(*f.pm, pooling), (std::vector<std::shared_ptr<Inst>>{pad, pooling}));
  EXPECT_EQ(log, (CallLog{"padding:p"}));
}

TEST(ChooseMaxPoolingLoweringTest, AnEqualCostKeepsThePoolingAndMarksIt) {
  CallLog log;
  ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
  // Without the traffic terms the unchanged clone costs exactly what the pooling does.
  auto pooling = MakePooling("p", {1, 8, 8, 16}, {1, 2, 2, 16}, {4, 4}, {0, 0}, {4, 4}, 0);
  PassFixture f(kMarchV31, {pooling});
  // Mode 1 on both sides removes the traffic terms and leaves 16 x 4 = 64 blocks for the pooling
  // and for its clone: a 4 x 4 window, 2 x 2 output positions, one channel block. A tie keeps the
  // pooling, so a lowering has to be strictly cheaper to win.
  MakeModelIo(f, *pooling, 1, 1);
  EXPECT_EQ(ChooseMaxPoolingLowering(*f.pm, pooling), (std::vector<std::shared_ptr<Inst>>{pooling}));
  // The mark goes on the original, since the clone is dropped together with its lowering when the
  // pooling stays.
  EXPECT_TRUE(pooling->pooling_flag_c_);
  EXPECT_EQ(log, (CallLog{"one_wide:p", "padding:p", "stride:p", "native:p"})) << "the chain, in order, on a clone";

  // A later call finds the mark and runs no chain, so makes no clone.
  log.clear();
  EXPECT_EQ(ChooseMaxPoolingLowering(*f.pm, pooling), (std::vector<std::shared_ptr<Inst>>{pooling}));
  EXPECT_TRUE(log.empty());
}

TEST(ChooseMaxPoolingLoweringTest, AOneByOnePoolingIsAlwaysLowered) {
  CallLog log;
  ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
  auto pooling = MakePooling("p", {1, 8, 8, 16}, {1, 8, 8, 16}, {1, 1}, {0, 0}, {1, 1}, 0);
  PassFixture f(kMarchV31, {pooling});
  MakeModelIo(f, *pooling, 1, 1);  // equal costs, which would keep any other window
  const std::vector<std::shared_ptr<Inst>> result = ChooseMaxPoolingLowering(*f.pm, pooling);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_NE(result[0], pooling) << "the lowering is made on a clone";
  // The clone points back to the pooling it replaces, so the lowered instruction can still be
  // traced to its source.
  EXPECT_EQ(result[0]->original_inst, pooling);
  EXPECT_FALSE(pooling->pooling_flag_c_);
}

TEST(ChooseMaxPoolingLoweringTest, AWindowBeyondTheSramBudgetIsLoweredOnDoraq) {
  // Window bytes are height x width x 256: 6144000 in the first case, 5760000 in the second. The
  // third gives exactly 2^32, which 32-bit arithmetic would wrap to 0 and take for a window that
  // fits.
  struct Case {
    const char* name;
    HwPair<uint32_t> kernel;
    bool lowered;
  };
  // 160 x 150 x 256 bytes exceed the 6029312 bytes of "V31"; 150 x 150 x 256 do not.
  const Case kCases[] = {{"160 x 150", {160, 150}, true},
                         {"150 x 150", {150, 150}, false},
                         {"65536 x 256: 2^32 bytes", {65536, 256}, true}};
  for (const Case& c : kCases) {
    CallLog log;
    // The doubles are put in place and taken out once per case; the log they write to is declared
    // first and so destroyed after them.
    ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
    // The input is just one window large, so the output is 1 x 1 and the unchanged clone costs the
    // same as the pooling. As a tie keeps the pooling, only the budget can cause a lowering here.
    auto pooling = MakePooling("p", {1, c.kernel[0], c.kernel[1], 16}, {1, 1, 1, 16}, c.kernel, {0, 0}, {1, 1}, 0);
    PassFixture f(kMarchV31, {pooling});
    MakeModelIo(f, *pooling, 1, 1);
    const std::vector<std::shared_ptr<Inst>> result = ChooseMaxPoolingLowering(*f.pm, pooling);
    ASSERT_EQ(result.size(), 1u) << c.name;
    EXPECT_EQ(result[0] != pooling, c.lowered) << c.name;
    EXPECT_EQ(pooling->pooling_flag_c_, !c.lowered) << c.name;
  }
}

TEST(ChooseMaxPoolingLoweringTest, TheV3sBudgetFollowsTheSramSetting) {
  // The 160 x 150 window of 3072000 bytes fits the unset budget of 4063232 but not the "2M" budget
  // of 2031616, so the environment alone decides whether the same pooling is kept.
  struct Case {
    const char* name;
    const char* setting;  // null: unset
    HwPair<uint32_t> kernel;
    bool lowered;
  };
  // Budgets: unset and "4M" (512 - 16) x 1024 x 8 = 4063232 bytes, "6M" (768 - 16) x 1024 x 8 =
  // 6160384, "2M" (512 - 16) x 512 x 8 = 2031616. Windows of 128 channels: 200 x 200 needs
  // 5120000 bytes, 160 x 150 needs 3072000.
  const Case kCases[] = {
      {"unset, 200 x 200", nullptr, {200, 200}, true}, {"unset, 160 x 150", nullptr, {160, 150}, false},
      {"6M, 200 x 200", "6M", {200, 200}, false},      {"6M, 160 x 150", "6M", {160, 150}, false},
      {"2M, 200 x 200", "2M", {200, 200}, true},       {"2M, 160 x 150", "2M", {160, 150}, true},
      {"4M, 200 x 200", "4M", {200, 200}, true},       {"4M, 160 x 150", "4M", {160, 150}, false},
  };
  for (const Case& c : kCases) {
    // The setting is read once per process: each case in a child of its own. No test of this
    // program asks for the "V3S" budget in the parent process.
    const ChildResult child = RunInChild([&c] {
      if (c.setting != nullptr) {
        // The last argument makes the call overwrite a value inherited from the parent's
        // environment.
        setenv("QXDK_V313_SRAM_CFG", c.setting, 1);
      } else {
        // Without this, a setting in the environment of the test run would decide the "unset"
        // cases.
        unsetenv("QXDK_V313_SRAM_CFG");
      }
      CallLog log;
      ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
      auto pooling = MakePooling("p", {1, c.kernel[0], c.kernel[1], 16}, {1, 1, 1, 16}, c.kernel, {0, 0}, {1, 1}, 0);
      PassFixture f(kMarchV3S, {pooling});
      MakeModelIo(f, *pooling, 1, 1);
      // Identity gives the verdict: the original object means kept, a clone means lowered. An
      // empty result would throw in `at` and not pass for either.
      const bool kept = ChooseMaxPoolingLowering(*f.pm, pooling).at(0) == pooling;
      // The child has its own memory, so the verdict travels to the parent as text. The parent
      // compares the whole output, including the newline written here, so further prints in this
      // lambda would break the comparison.
      std::cout << (kept ? "kept" : "lowered") << std::endl;
    });
    EXPECT_EQ(child.exit_code, 0) << c.name << ": " << child.output;
    EXPECT_EQ(child.output, c.lowered ? "lowered\n" : "kept\n") << c.name;
  }
}

TEST(ChooseMaxPoolingLoweringTest, NativeModelInputsAndOutputsDropTheTrafficTerms) {
  // On "V31" a 4 x 4 pooling with output (1, 8, 8, 128) costs 16 x 64 = 1024 blocks, each
  // traffic term 32 x 8 = 256; the lowering adds a move of 4 x 16 = 64 blocks to the clone.
  struct Case {
    const char* name;
    uint32_t input_mode;
    uint32_t output_mode;
    int32_t output_index;
    bool lowered;
  };
  // The pooling costs 1024 plus 256 for each side that is not native, so 1536, 1280 or 1024, while
  // the lowering costs 1024 + 64 = 1088 throughout. One remaining traffic term is therefore enough
  // to make the lowering win.
  const Case kCases[] = {
      {"both terms: 1088 < 1536", 0, 0, 0, true},    {"native input: 1088 < 1280", 1, 0, 0, true},
      {"native output: 1088 < 1280", 0, 1, 0, true}, {"mode 2 is not native: 1088 < 1280", 2, 1, 0, true},
      {"no terms: 1088 > 1024", 1, 1, 0, false},     {"output without index reads entry 0", 1, 1, -1, false},
  };
  for (const Case& c : kCases) {
    CallLog log;
    pass::PoolingCallbacks callbacks = KeepingCallbacks(&log);
    // The added move makes the lowering dearer than the bare pooling. With an unchanged clone, the
    // case without traffic terms would only be a tie and would not show that a higher cost is
    // turned down.
    callbacks.lower_to_native = [](pass::PassManager&, const std::shared_ptr<Inst>& pooling) {
      auto move = std::make_shared<MoveTensorInst>("move", MakeFeature("m_in", {1, 8, 8, 128}),
                                                   MakeFeature("m_out", {1, 8, 8, 128}));
      return std::vector<std::shared_ptr<Inst>>{pooling, move};
    };
    ScopedPoolingCallbacks doubles(callbacks);
    auto pooling = MakePooling("p", {1, 32, 32, 128}, {1, 8, 8, 128}, {4, 4}, {0, 0}, {4, 4}, 0);
    PassFixture f(kMarchV31, {pooling});
    MakeModelIo(f, *pooling, c.input_mode, c.output_mode, c.output_index);
    const std::vector<std::shared_ptr<Inst>> result = ChooseMaxPoolingLowering(*f.pm, pooling);
    // Two instructions are the clone and its move; a single one is the pooling itself.
    EXPECT_EQ(result.size(), c.lowered ? 2u : 1u) << c.name;
    EXPECT_EQ(pooling->pooling_flag_c_, !c.lowered) << c.name;
  }
}

TEST(ChooseMaxPoolingLoweringTest, AModelInputBeyondTheModeListIsOutOfRange) {
  CallLog log;
  ScopedPoolingCallbacks doubles(KeepingCallbacks(&log));
  auto pooling = MakePooling("p", {1, 8, 8, 16}, {1, 2, 2, 16}, {4, 4}, {0, 0}, {4, 4}, 0);
  PassFixture f(kMarchV31, {pooling});
  MakeModelIo(f, *pooling, 1, 1);
  // This has to follow MakeModelIo, which sets index 0. Index 3 then misses the one-entry mode
  // list and surfaces as an exception the caller can catch, unlike the checks that end the
  // process.
  pooling->inputs[0]->SetInputIndex(3);
  EXPECT_THROW(ChooseMaxPoolingLowering(*f.pm, pooling), std::out_of_range);
}

// A march whose DSU module would take any pooling, to reach the DSU cost's own checks.
class DsuEverywhereMarch : public TestV31March {
 public:
  DsuEverywhereMarch() : TestV31March(kMarchV31) {}
  // The answer ignores the instruction, so a pooling with an uneven window or stride also enters
  // the DSU branch, where its refusal can be observed.
  bool IsDsuPooling(const Inst&) const override { return true; }
};

TEST(PoolingCostTest, CountsTheBlocksOfEachInstructionOfALowering) {
  const auto v31 = MakeTestMarch(kMarchV31);
  const auto v3e = MakeTestMarch(kMarchV3E);
  const auto feature = [](const char* name, T4<uint32_t> dims) { return MakeFeature(name, dims); };
  // Both DSU poolings write 8 x 16 x 32, yet one costs 128 and the other 64, so the output size
  // alone does not set the cost.
  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    uint64_t v31_cost;
    uint64_t v3e_cost;
  };
  // Partial blocks count as whole ones: the 300 channels of "p4" fill 2 blocks on one march and 3
  // on the other, giving 800 and 1200, and the 3 x 17 x 9 pad costs as much as the 4 x 32 x 16
  // move. A resize takes the smaller of two counts: "r1" has 64 / 32 = 2 blocks of 8 x 4, and "r2"
  // has 4 x 16 = 64 blocks of 64 channels against 128 of 8 x 4.
  const Case kCases[] = {
      {"DSU pooling of stride 2: 8 x 4 x 4",
       MakePooling("dsu2", {1, 16, 32, 32}, {1, 8, 16, 32}, {2, 2}, {0, 0}, {2, 2}, 0), 128, 128},
      {"DSU pooling of stride 1: 8 x 2 x 4",
       MakePooling("dsu1", {1, 8, 16, 32}, {1, 8, 16, 32}, {3, 3}, {1, 1}, {1, 1}, 0), 64, 64},
      {"other pooling: 16 x 25 x channel blocks",
       MakePooling("p4", {1, 20, 20, 300}, {1, 5, 5, 300}, {4, 4}, {0, 0}, {4, 4}, 0), 16 * 25 * 2, 16 * 25 * 3},
      {"resize, the 8 x 4 blocks fewer",
       MakeTestInst(ROI_RESIZE, "r1", {feature("r1_in", {1, 2, 8, 4})}, {feature("r1_out", {1, 2, 8, 4})}), 2, 2},
      {"resize, the 64-channel blocks fewer",
       MakeTestInst(ROI_RESIZE, "r2", {feature("r2_in", {1, 4, 16, 64})}, {feature("r2_out", {1, 4, 16, 64})}), 64, 64},
      {"move", MakeTestInst(MOVE_TENSOR, "m", {feature("m_in", {1, 4, 32, 16})}, {feature("m_out", {1, 4, 32, 16})}), 8,
       8},
      {"composite", MakeTestInst(COMPOSITE, "c", {feature("c_in", {1, 4, 32, 16})}, {feature("c_out", {1, 4, 32, 16})}),
       8, 8},
      {"pad", MakeTestInst(PAD_TENSOR, "pd", {feature("pd_in", {1, 3, 17, 9})}, {feature("pd_out", {1, 3, 17, 9})}), 8,
       8},
      {"slice fill, three times a move",
       MakeTestInst(SLICE_FILL, "s", {feature("s_in", {1, 4, 32, 16})}, {feature("s_out", {1, 4, 32, 16})}), 24, 24},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PoolingCost(*v31, *c.inst), c.v31_cost) << c.name;
    EXPECT_EQ(PoolingCost(*v3e, *c.inst), c.v3e_cost) << c.name;
  }
}

TEST(PoolingCostTest, RefusesWhatALoweringCannotHold) {
  const auto v31 = MakeTestMarch(kMarchV31);
  auto conv = MakeTestInst(CONV, "conv", {MakeFeature("c_in")}, {MakeFeature("c_out")});
  // There is no fallback cost for an unknown instruction type, so a lowering that starts to emit a
  // new type needs a rule in PoolingCost first, or the estimate ends the process.
  EXPECT_DEATH(PoolingCost(*v31, *conv),
               "unreachable code: .*TransformPooling generates instuctions except pooling, resize, slicefill and pad");
  auto int16_in =
      MakeTestInst(MOVE_TENSOR, "m16", {MakeFeature("i16", {1, 4, 4, 16}, ELEMENT_TYPE_INT16)}, {MakeFeature("o8")});
  EXPECT_DEATH(PoolingCost(*v31, *int16_in), "internal error: The input should be 8bit");
  // The input is 8-bit here, so the input check passes and the output check is the one that
  // speaks.
  auto int16_out =
      MakeTestInst(MOVE_TENSOR, "o16", {MakeFeature("i8")}, {MakeFeature("o16", {1, 4, 4, 16}, ELEMENT_TYPE_INT16)});
  EXPECT_DEATH(PoolingCost(*v31, *int16_out), "internal error: The output should be 8bit");
  // A second output is refused although both are 8-bit, because the estimate is defined for a
  // single one.
  auto two_outputs = MakeTestInst(MOVE_TENSOR, "two", {MakeFeature("t_in")}, {MakeFeature("t1"), MakeFeature("t2")});
  EXPECT_DEATH(PoolingCost(*v31, *two_outputs), "internal error");

  const DsuEverywhereMarch dsu;
  // The stride is the same on both axes, which leaves the 2 x 3 window as the only thing to
  // refuse.
  auto wide = MakePooling("wide", {1, 8, 8, 16}, {1, 4, 3, 16}, {2, 3}, {0, 0}, {2, 2}, 0);
  EXPECT_DEATH(PoolingCost(dsu, *wide), "internal error: Unsupported non squared kernel for V31 pooling");
  // The square window gets past the kernel check, so the 2 x 1 stride is what stops this pooling.
  auto uneven = MakePooling("uneven", {1, 8, 8, 16}, {1, 4, 7, 16}, {2, 2}, {0, 0}, {2, 1}, 0);
  EXPECT_DEATH(PoolingCost(dsu, *uneven), "internal error: Unsupported non squared stride for V31 pooling");
}

}  // namespace
}  // namespace qxdk::testing
