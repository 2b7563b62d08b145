// The lowering steps as the Compiler runs them: over its own march, graph, segments and stages.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"

namespace qxdk {
namespace {

// Calls single lowering steps on a compiler holding a one-pooling chain, and reads the outcome
// from completed_steps, where each step tested records its stage number. The fixture seeds no
// stages, so a test that depends on earlier ones assigns the set before the call.
struct Fixture {
  explicit Fixture(uint32_t march = kMarchV31)
      : compiler(testing::OptionsFor(march), testing::MakeChain({POOLING}), testing::RecordingSteps(log)) {}
  std::vector<std::string> log;
  Compiler compiler;
};

TEST(DetermineCompressionTest, RecordsItsStageBeforeTheDataLayouts) {
  Fixture f;
  f.compiler.completed_steps = {5};
  f.compiler.DetermineCompression();
  EXPECT_EQ(f.compiler.completed_steps, (std::set<int>{5, 15}));
}

TEST(DetermineCompressionDeathTest, AfterTheDataLayoutsStops) {
  Fixture f;
  // Stage 6 means that the data layouts are done. Compression has to be determined before that,
  // whereas stage 5 in the test above is still early enough.
  f.compiler.completed_steps = {6};
  EXPECT_DEATH(f.compiler.DetermineCompression(),
               "should do this before inserting reorder, so that sparsity can be propagated");
}

TEST(RecordTensorSplitsTest, CompressOffOnlyRecordsItsStage) {
  Fixture f;
  f.compiler.options.detailed_optimizations[kCompress].enabled = 0;
  CodegenState segment;
  // The segment shares the compiler's instructions, so the last check can compare both lists by
  // pointer.
  segment.insts = f.compiler.insts;
  f.compiler.segments.push_back(segment);
  f.compiler.RecordTensorSplits();
  EXPECT_EQ(f.compiler.completed_steps, std::set<int>{35});
  EXPECT_EQ(f.compiler.segments.at(0).insts, f.compiler.insts);
}

TEST(SplitFetchRoiTest, RecordsItsStage) {
  Fixture f;
  f.compiler.SplitFetchRoi();
  EXPECT_EQ(f.compiler.completed_steps, std::set<int>{4});
}

TEST(CheckHardwareGroupConvsTest, RecordsItsStage) {
  Fixture f;
  f.compiler.CheckHardwareGroupConvs();
  EXPECT_EQ(f.compiler.completed_steps, std::set<int>{27});
}

}  // namespace
}  // namespace qxdk
