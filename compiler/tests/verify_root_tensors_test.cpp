// The Compiler's walk of the compiled Insts for their model-input and model-output roots.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

constexpr const char* kNoModelInput = "internal error: there should be at least one model input, but 0";

struct Fixture {
  Fixture() : compiler(testing::OptionsFor(kMarchV31), testing::MakeChain({POOLING}), testing::RecordingSteps(log)) {}

  // An Inst from a model input to a model output: what a complete list must hold.
  static std::shared_ptr<Inst> InputToOutput() {
    auto in = testing::MakeFeature("model_in");
    in->SetFeatureType(kFeatureModelInput);
    auto inst = testing::MakeKindInst(POOLING, "whole", {in});
    inst->outputs[0]->SetFeatureType(kFeatureModelOutput);
    return inst;
  }
  // An Inst that reads a view whose parent is itself a view: a broken graph.
  static std::shared_ptr<Inst> ReadsViewOfView() {
    auto root = testing::MakeFeature("root");
    root->SetFeatureType(kFeatureModelInput);
    auto middle = root->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 2, 16}));
    middle->name = "middle";
    auto leaf = testing::MakeFeature("leaf");
    auto inst = testing::MakeKindInst(POOLING, "broken", {leaf});
    leaf->parent_tensor = middle;  // after the Inst, which refuses such a graph itself
    return inst;
  }
  static InstList Plain() { return {testing::MakeKindInst(POOLING, "plain", {testing::MakeFeature("x")})}; }

  std::vector<std::string> log;
  Compiler compiler;
};

TEST(VerifyRootTensorsTest, WalksTheCompilersOwnListWhileItHoldsInsts) {
  Fixture f;
  f.compiler.insts = {Fixture::InputToOutput()};
  f.compiler.segments.resize(1);
  f.compiler.segments[0].funccalls = {{{Fixture::ReadsViewOfView()}, 0}};
  EXPECT_EQ(f.compiler.VerifyRootTensors(), 0);
}

TEST(VerifyRootTensorsTest, WithoutItsOwnListGathersCallsOfAcceleratorSegmentsAndCpuSegmentInsts) {
  Fixture f;
  f.compiler.insts.clear();
  auto whole = Fixture::InputToOutput();
  f.compiler.segments.resize(2);
  // An accelerator segment: its calls count, not its own list.
  f.compiler.segments[0].insts = {Fixture::ReadsViewOfView()};
  f.compiler.segments[0].funccalls = {{{whole}, 0}};
  // A CPU segment: its own list counts, not its calls.
  f.compiler.segments[1].cpu_operator = 3;
  f.compiler.segments[1].insts = Fixture::Plain();
  f.compiler.segments[1].funccalls = {{{Fixture::ReadsViewOfView()}, 0}};
  EXPECT_EQ(f.compiler.VerifyRootTensors(), 0);
}

TEST(VerifyRootTensorsTest, ReportsWhatTheRootWalksFind) {
  {
    Fixture f;
    f.compiler.insts = {Fixture::ReadsViewOfView(), Fixture::InputToOutput()};
    EXPECT_DEATH(f.compiler.VerifyRootTensors(),
                 R"(internal error: parent F[0-9]+\(middle\) also has parent F[0-9]+\(root\))");
  }
  {
    Fixture f;
    f.compiler.insts.clear();
    f.compiler.segments.resize(2);
    f.compiler.segments[0].funccalls = {{Fixture::Plain(), 0}};
    f.compiler.segments[1].cpu_operator = 3;
    f.compiler.segments[1].funccalls = {{{Fixture::InputToOutput()}, 0}};
    EXPECT_DEATH(f.compiler.VerifyRootTensors(), kNoModelInput);
  }
  {
    Fixture f;
    f.compiler.insts.clear();
    f.compiler.segments.resize(1);
    f.compiler.segments[0].insts = {Fixture::InputToOutput()};
    f.compiler.segments[0].funccalls = {{Fixture::Plain(), 0}};
    EXPECT_DEATH(f.compiler.VerifyRootTensors(), kNoModelInput);
  }
}

}  // namespace
}  // namespace qxdk
