// Tests of the last model check before SRAM allocation: the collected whole-graph errors, the
// resizer limits that stop at once, and the order and flags of the per-instruction checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text_format.h"
#include "common/vector_text.h"
#include "pass/legalize/model_legality.h"
#include "pass/passes.h"
#include "testsupport/child_process.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Checks that write down each call with its flags and accept everything.
struct RecordingChecks {
  // The lambdas hold a pointer to this object and write to its log. A copy of the object would
  // still log into the first one, so the tests build it in place and pass only the table.
  RecordingChecks() {
    // The two flags are written as digits, so "conv00 " stands for a call with both false. The
    // trailing space separates the entries when whole logs are compared.
    table.convolution = [this](const MarchConfig&, const CompilerOptions&, const Inst&, bool f32, bool kernel) {
      log += std::string("conv") + Bit(f32) + Bit(kernel) + " ";
    };
    table.pooling = [this](const MarchConfig&, const Inst&) { log += "pool "; };
    table.roi_resize = [this](const MarchConfig&, const Inst&) { log += "roi_resize "; };
    table.detection_post_process = [this](const MarchConfig&, const Inst&) { log += "dpp "; };
    table.channel_max = [this](const MarchConfig&, const Inst&) { log += "channel_max "; };
    table.warping = [this](const MarchConfig&, const Inst&) { log += "warping "; };
    table.lut = [this](const MarchConfig&, const Inst&) { log += "lut "; };
    // Both flags are logged here as well, so "concat11 " means both were true.
    table.concat_split = [this](const Inst&, bool a, bool b) { log += std::string("concat") + Bit(a) + Bit(b) + " "; };
    table.elementwise = [this](const Inst&) { log += "elementwise "; };
    table.quanti_flatten = [this](const Inst&) { log += "flatten "; };
    table.gemm = [this](const Inst&) { log += "gemm "; };
  }
  static const char* Bit(bool b) { return b ? "1" : "0"; }

  pass::ModelLegalityChecks table;
  std::string log;
};

std::shared_ptr<Tensor> Feature(const std::string& name, int32_t region = kFeatureNormal,
                                const T4<uint32_t>& dims = {1, 4, 4, 16}) {
  auto t = MakeFeature(name, dims);
  // One shift makes the tensor pass the shift check, so a test has only the error it puts in
  // itself.
  t->SetShift(0);
  t->attributes->region = region;
  // The index is set only for the region it belongs to; a normal feature gets neither.
  if (region == kFeatureModelInput) t->attributes->input_index = 0;
  if (region == kFeatureModelOutput) t->attributes->output_index = 0;
  return t;
}

std::shared_ptr<Inst> Move(const std::string& name, Tensors ins, Tensors outs) {
  return MakeTestInst(MOVE_TENSOR, name, std::move(ins), std::move(outs));
}

// A clean graph: one move from a model input to a model output.
std::vector<std::shared_ptr<Inst>> Clean() {
  return {Move("move", {Feature("in", kFeatureModelInput)}, {Feature("out", kFeatureModelOutput)})};
}

// Runs the check with recording doubles; the collected errors stay in the pass manager.
std::vector<std::string> CollectedErrors(uint32_t march, std::vector<std::shared_ptr<Inst>> insts) {
  PassFixture f(march, std::move(insts));
  RecordingChecks checks;
  pass::CheckModelBeforeAllocateSram(*f.pm, checks.table);
  // The errors are returned by value, as the pass manager goes away with the fixture. The step is
  // called directly, so they are only collected and the process goes on.
  return f.pm->errors_;
}

// Goes through the runner, which reports collected errors and ends the process. Tests that expect
// an error therefore call this inside a child process.
void RunThePass(uint32_t march, std::vector<std::shared_ptr<Inst>> insts) {
  PassFixture f(march, std::move(insts));
  pass::PassList passes = {std::make_shared<pass::PassCheckModelBeforeAllocateSram>()};
  f.pm->RunPasses(0, passes, nullptr, nullptr);
}

TEST(CheckModelBeforeAllocateSramTest, CollectsWholeGraphErrors) {
  struct Case {
    const char* name;
    // The graph is a function because each march needs a new one: instructions and tensors are
    // held by shared pointers, and a graph used before could carry changes into the next run.
    std::function<std::vector<std::shared_ptr<Inst>>()> graph;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"clean graph", Clean, {}},
      {"no model output",
       [] {
         return std::vector<std::shared_ptr<Inst>>{Move("m", {Feature("in", kFeatureModelInput)}, {Feature("x")})};
       },
       {"missing model output"}},
      {"no model input",
       [] {
         // A graph without a model input is accepted, unlike one without a model output.
         return std::vector<std::shared_ptr<Inst>>{Move("m", {Feature("x")}, {Feature("out", kFeatureModelOutput)})};
       },
       {}},
      {"region covering the whole output",
       [] {
         auto g = Clean();
         g[0]->written_roi = Roi({0, 0, 0, 0}, {1, 4, 4, 16});
         return g;
       },
       {}},
      {"region shifted by one",
       [] {
         auto g = Clean();
         // The region keeps its full size of 1x4x4x16 but starts at 1 in the third dimension, so
         // it ends at 5 where the output has 4.
         g[0]->written_roi = Roi({0, 0, 1, 0}, {1, 4, 4, 16});
         return g;
       },
       {"Layer move output written roi is empty"}},
      {"region smaller than the output",
       [] {
         auto g = Clean();
         // Here the start is right but only 8 of the 16 channels are covered, which gives the same
         // message.
         g[0]->written_roi = Roi({0, 0, 0, 0}, {1, 4, 4, 8});
         return g;
       },
       {"Layer move output written roi is empty"}},
      {"one shift stands for all channels",
       [] {
         auto g = Clean();
         // The tensor has 16 channels and a single shift, which is valid for any value of the
         // shift.
         g[0]->inputs[0]->SetShift(5);
         return g;
       },
       {}},
      {"shifts 3 and 4",
       [] {
         auto g = Clean();
         g[0]->inputs[0]->attributes->shifts = {3, 4};
         return g;
       },
       {"quantized tensor \"in\" has bad shift values: " + FormatVectorElided(std::vector<int8_t>{3, 4})}},
      {"equal shifts of the wrong length",
       [] {
         auto g = Clean();
         // Equal values do not help: a tensor without per-channel quantisation needs exactly one
         // shift, and two are refused.
         g[0]->inputs[0]->attributes->shifts = {3, 3};
         return g;
       },
       {"quantized tensor \"in\" has bad shift values: " + FormatVectorElided(std::vector<int8_t>{3, 3})}},
      {"no shifts",
       [] {
         auto g = Clean();
         g[0]->inputs[0]->attributes->shifts = {};
         return g;
       },
       {"quantized tensor \"in\" has bad shift values: " + FormatVectorElided(std::vector<int8_t>{})}},
      {"float32 without shifts is not examined",
       [] {
         // Built without the helper above, which would set a shift. Only quantised types are
         // checked, so the empty list raises no error.
         auto in = MakeFeature("in", {1, 4, 4, 16}, ELEMENT_TYPE_FLOAT32);
         in->attributes->region = kFeatureModelInput;
         in->attributes->input_index = 0;
         return std::vector<std::shared_ptr<Inst>>{Move("m", {in}, {Feature("out", kFeatureModelOutput)})};
       },
       {}},
      {"per-channel shifts of every channel",
       [] {
         auto g = Clean();
         g[0]->inputs[0]->attributes->per_channel_quanti = true;
         // With per-channel quantisation the list must have one entry for each of the 16 channels.
         g[0]->inputs[0]->attributes->shifts = std::vector<int8_t>(16, 2);
         return g;
       },
       {}},
      {"per-channel shifts too few",
       [] {
         auto g = Clean();
         g[0]->inputs[0]->attributes->per_channel_quanti = true;
         g[0]->inputs[0]->attributes->shifts = {1, 2};
         return g;
       },
       {"quantized tensor \"in\" has bad shift values: " + FormatVectorElided(std::vector<int8_t>{1, 2})}},
      {"per-channel scales too few",
       [] {
         auto g = Clean();
         g[0]->inputs[0]->attributes->per_channel_quanti = true;
         // Once scales are in use they are checked instead of the shifts. The tensor still has the
         // single shift from the helper, too few for 16 channels, yet only the scale error is
         // expected.
         g[0]->inputs[0]->attributes->use_scale = true;
         g[0]->inputs[0]->attributes->scales = {0.5f};
         return g;
       },
       {"quantized tensor \"in\" has bad scale values: " + VectorToShortString(std::vector<float>{0.5f})}},
  };
  // All four marches must give the same errors, as none of these checks depends on the generation.
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) {
    for (const auto& c : kCases) {
      EXPECT_EQ(CollectedErrors(march, c.graph()), c.want) << c.name;
    }
  }
}

TEST(CheckModelBeforeAllocateSramTest, CollectedErrorsEndTheRunWithTheirCount) {
  auto g = Clean();
  // Two independent errors in one graph: the first does not stop the check, and both appear in the
  // report.
  g[0]->written_roi = Roi({0, 1, 0, 0}, {1, 4, 4, 16});
  g[0]->inputs[0]->attributes->shifts = {3, 4};
  const ChildResult r = RunInChild([&] { RunThePass(kMarchQ7, g); });
  // Collected errors end with exit code 2, while an unsupported model that stops at once ends with
  // 1.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.output.find("ERROR: PassCheckModelBeforeAllocateSram has 2 error(s):"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Layer move output written roi is empty"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("quantized tensor \"in\" has bad shift values: "), std::string::npos) << r.output;
}

TEST(CheckModelBeforeAllocateSramTest, RepeatedRunOfACleanGraphChangesNothing) {
  PassFixture f(kMarchV31, Clean());
  pass::PassList passes = {std::make_shared<pass::PassCheckModelBeforeAllocateSram>()};
  // The check only reads the graph, so running it twice must count no change and keep the single
  // move.
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"move"});
}

std::vector<std::shared_ptr<Inst>> ResizerGraph(const T4<uint32_t>& dims, bool with_output) {
  auto in = Feature("img", kFeatureModelInput, dims);
  // The resizer limits apply to inputs that come from this source.
  in->attributes->input_source = kInputFromResizer;
  return {Move("m", {in}, {Feature("out", with_output ? kFeatureModelOutput : kFeatureNormal)})};
}

TEST(CheckModelBeforeAllocateSramTest, ResizerLimitsStopAtOnceAndHideCollectedErrors) {
  // The graph has two faults: 256 x 256 = 65536 is above 18432, and there is no model output. The
  // resizer limit ends the run with code 1 before the collected error can be printed.
  const ChildResult r = RunInChild([] { RunThePass(kMarchQ7, ResizerGraph({1, 256, 256, 3}, false)); });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("unsupported model: resizer output \"img\"'s area be at most 18432, but 256x256\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("missing model output"), std::string::npos) << r.output;

  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> dims;
    const char* message;  // null: passes
  };
  // The width is counted rounded up, here from 200 to 208, and 64 x 208 = 13312 stays below 18432.
  // In the next two rows 300 x 100 = 30000 is over the area limit as well, but the side that
  // exceeds 256 is reported. The second generation accepts the 256x256 input that the first
  // refuses.
  const Case kCases[] = {
      {"counted 64x208 fits", kMarchQ7, {1, 64, 200, 1}, nullptr},
      {"too high", kMarchQ7A, {1, 300, 100, 3}, "'s H should be at most 256, but 300"},
      {"too wide", kMarchQ7, {1, 100, 300, 3}, "'s W should be at most 256, but 300"},
      {"two channels", kMarchQ7, {1, 64, 64, 2}, "'s C should be 1 or 3, but 2"},
      {"second generation counts only channels", kMarchV31, {1, 256, 256, 3}, nullptr},
      {"second generation two channels", kMarchV3E, {1, 8, 8, 2}, "'s C should be 1 or 3, but 2"},
  };
  for (const auto& c : kCases) {
    // Each case runs in its own child, since a refused size ends the process and the remaining
    // cases still have to run.
    const ChildResult got = RunInChild([&] { RunThePass(c.march, ResizerGraph(c.dims, true)); });
    if (c.message == nullptr) {
      EXPECT_EQ(got.exit_code, 0) << c.name << ": " << got.output;
    } else {
      EXPECT_EQ(got.exit_code, 1) << c.name;
      EXPECT_NE(got.output.find(std::string("unsupported model: resizer output \"img\"") + c.message),
                std::string::npos)
          << c.name << ": " << got.output;
    }
  }
}

TEST(CheckModelBeforeAllocateSramTest, PerInstructionChecksInOrderWithTheirFlags) {
  struct Case {
    const char* name;
    int32_t type;
    uint32_t march;
    const char* middle;  // what comes between pooling and concat, or after concat
    const char* tail;
  };
  // The convolution, pooling, concat and detection checks are called whatever the type, even for a
  // move, so they have to decide for themselves whether an instruction concerns them. The other
  // checks are called by type, and the gemm check only on the first generation.
  const Case kCases[] = {
      {"move", MOVE_TENSOR, kMarchQ7, "", ""},
      {"roi resize", ROI_RESIZE, kMarchQ7, "roi_resize ", ""},
      {"elementwise", ELEMENTWISE, kMarchV31, "elementwise ", ""},
      {"channel max", CHANNEL_MAX, kMarchV31, "channel_max ", ""},
      {"lut", LUT, kMarchV31, "", "lut "},
      {"warping", WARPING, kMarchV31, "", "warping "},
      {"gemm first generation", GEMM, kMarchQ7, "", "gemm "},
      {"matrix multiply first generation", MATRIX_MULTIPLY, kMarchQ7A, "", "gemm "},
      {"gemm second generation", GEMM, kMarchV3E, "", ""},
      {"flatten", QUANTIFLATTEN, kMarchV31, "", "flatten "},
  };
  for (const auto& c : kCases) {
    PassFixture f(c.march, {MakeTestInst(c.type, "i", {Feature("in", kFeatureModelInput)},
                                         {Feature("out", kFeatureModelOutput)})});
    RecordingChecks checks;
    pass::CheckModelBeforeAllocateSram(*f.pm, checks.table);
    // The exact string fixes the order as well as the flags: a check that moved, was left out or
    // was called twice would change it.
    EXPECT_EQ(checks.log, std::string("conv00 pool ") + c.middle + "concat11 dpp " + c.tail) << c.name;
  }
}

TEST(CheckModelBeforeAllocateSramTest, ChannelSumAndRoiAlignStops) {
  auto channel_sum = [](uint32_t march, bool vector_quantised) {
    auto in = Feature("in", kFeatureModelInput);
    in->attributes->per_channel_quanti = vector_quantised;
    // The 16 shifts fit the 16 channels, so the list itself is valid and only the per-channel
    // quantisation can cause the stop.
    if (vector_quantised) in->attributes->shifts = std::vector<int8_t>(16, 1);
    PassFixture f(march, {MakeTestInst(CHANNELSUM, "cs", {in}, {Feature("out", kFeatureModelOutput)})});
    RecordingChecks checks;
    pass::CheckModelBeforeAllocateSram(*f.pm, checks.table);
  };
  // A supported graph simply returns. The next two calls change one argument each, the march and
  // then the quantisation, and end with exit code 1.
  channel_sum(kMarchV31, false);
  EXPECT_EXIT(channel_sum(kMarchQ7, false), ::testing::ExitedWithCode(1),
              "unsupported model: channelsum operator \"cs\"");
  EXPECT_EXIT(channel_sum(kMarchV31, true), ::testing::ExitedWithCode(1),
              "unsupported model: Layer \"cs\" \\(CHANNELSUM\\):  does not support vector-quantized input \\(in\\)");

  // Only the batch size varies: 1 is accepted, and 2 stops the run at once instead of adding to
  // the collected errors.
  auto roi_align = [](uint32_t n) {
    PassFixture f(kMarchV31, {MakeTestInst(ROI_ALIGN, "ra", {Feature("in", kFeatureModelInput, {n, 4, 4, 16})},
                                           {Feature("out", kFeatureModelOutput)})});
    RecordingChecks checks;
    pass::CheckModelBeforeAllocateSram(*f.pm, checks.table);
  };
  roi_align(1);
  EXPECT_EXIT(roi_align(2), ::testing::ExitedWithCode(1),
              "unsupported model: Layer \"ra\" \\(ROI_ALIGN\\): ROIAlign operator does not support batch mode");
}

}  // namespace
}  // namespace qxdk::testing
