// Compiler::MarkDynamicBatchSegments over hand-made segments.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

using testing::KindInst;
using testing::MakeFeature;

std::unique_ptr<Compiler> MakeCompilerFor(uint32_t march, std::vector<std::string>& log) {
  return std::make_unique<Compiler>(testing::OptionsFor(march), testing::MakeChain({POOLING}),
                                    testing::RecordingSteps(log));
}

std::shared_ptr<Tensor> BatchFeature(const std::string& name, int32_t index) {
  auto tensor = MakeFeature(name);
  tensor->attributes->batch_mark = index;
  return tensor;
}

/// One accelerator segment with two layer groups over `insts`.
CodegenState Segment(std::vector<std::shared_ptr<Inst>> insts) {
  CodegenState segment;
  segment.funccalls.push_back(FunccallRecord{{insts.front()}, 0});
  segment.funccalls.push_back(FunccallRecord{{insts.back()}, 0});
  segment.insts = std::move(insts);
  return segment;
}

TEST(DynamicBatchMarksTest, MarksBatchDependentSegmentsOnTheFirstGenerationOnly) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t type;  // of the Inst that reads the batch-dependent feature
    bool marked;
  } cases[] = {
      {"first generation pooling", kMarchQ7, POOLING, true},
      {"first generation detection post-process", kMarchQ7A, DETECTION_POST_PROCESS, false},
      {"first generation rcnn post-process", kMarchQ7, RCNN_POST_PROCESS, false},
      {"second generation pooling", kMarchV31, POOLING, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    auto compiler = MakeCompilerFor(c.march, log);
    auto batched = BatchFeature("batched", 2);
    auto store = std::make_shared<StoreInst>("store", BatchFeature("stored", 0));
    auto reader =
        std::make_shared<KindInst>(c.type, "reader", std::vector{batched}, std::vector{MakeFeature("reader_out")});
    compiler->segments.push_back(Segment({store, reader}));
    compiler->MarkDynamicBatchSegments();
    const CodegenState& segment = compiler->segments[0];
    EXPECT_EQ(segment.dynamic_batch, c.marked ? 1 : 0);
    EXPECT_EQ(segment.funccalls[0].dynamic_batch, c.marked ? 1 : 0);
    EXPECT_EQ(segment.funccalls[1].dynamic_batch, c.marked ? 1 : 0);
    // Every Inst carries its index whatever the march.
    EXPECT_EQ(store->dynamic_n_index, 0);
    EXPECT_EQ(reader->dynamic_n_index, 2);
    EXPECT_TRUE(compiler->completed_steps.count(11));
  }
}

TEST(DynamicBatchMarksTest, StartIsTheRegionsNPlusTheOffset) {
  std::vector<std::string> log;
  auto compiler = MakeCompilerFor(kMarchQ7, log);
  auto whole = std::make_shared<KindInst>(POOLING, "whole", std::vector{BatchFeature("a", -1)},
                                          std::vector{MakeFeature("whole_out")});
  whole->n_offset = 3;
  auto part = std::make_shared<KindInst>(POOLING, "part", std::vector{BatchFeature("b", -1)},
                                         std::vector{MakeFeature("part_out")});
  part->written_roi = Roi(T4<int32_t>(2, 0, 0, 0), T4<uint32_t>(1, 4, 4, 16));
  part->n_offset = 1;
  auto load = MakeLoadInst("load", BatchFeature("loaded", 5));
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({1, 1, 1, 16});
  auto weight_load = MakeLoadInst("weight_load", weight);
  compiler->segments.push_back(Segment({whole, part, load, weight_load}));
  compiler->MarkDynamicBatchSegments();
  EXPECT_EQ(whole->n_start, 3);
  EXPECT_EQ(part->n_start, 3);
  EXPECT_EQ(whole->dynamic_n_index, -1);
  EXPECT_EQ(load->dynamic_n_index, 5);
  EXPECT_EQ(weight_load->dynamic_n_index, -1);
  // A load is no reader: its batch-dependent output does not mark the segment.
  EXPECT_EQ(compiler->segments[0].dynamic_batch, 0);
}

TEST(DynamicBatchMarksTest, BundleMembersTakeTheBundlesStart) {
  std::vector<std::string> log;
  auto compiler = MakeCompilerFor(kMarchQ7, log);
  auto first =
      std::make_shared<KindInst>(POOLING, "m0", std::vector{BatchFeature("a", 1)}, std::vector{MakeFeature("m0_out")});
  auto second =
      std::make_shared<KindInst>(POOLING, "m1", std::vector{BatchFeature("b", -1)}, std::vector{MakeFeature("m1_out")});
  auto bundle = std::make_shared<KindInst>(BUNDLE, "bundle", std::vector<std::shared_ptr<Tensor>>{},
                                           std::vector{MakeFeature("bundle_out")});
  bundle->inner_insts = {first, second};
  bundle->n_offset = 4;
  compiler->segments.push_back(Segment({bundle}));
  compiler->MarkDynamicBatchSegments();
  EXPECT_EQ(first->dynamic_n_index, 1);
  EXPECT_EQ(second->dynamic_n_index, -1);
  EXPECT_EQ(first->n_start, 4);
  EXPECT_EQ(second->n_start, 4);
  EXPECT_EQ(bundle->dynamic_n_index, -1);  // the bundle itself is left alone
  EXPECT_EQ(compiler->segments[0].dynamic_batch, 1);
}

TEST(DynamicBatchMarksDeathTest, AnInstWithoutInputsOtherThanALoadIsAnInternalError) {
  std::vector<std::string> log;
  auto compiler = MakeCompilerFor(kMarchQ7, log);
  auto lonely = std::make_shared<KindInst>(POOLING, "lonely", std::vector<std::shared_ptr<Tensor>>{},
                                           std::vector{MakeFeature("lonely_out")});
  compiler->segments.push_back(Segment({lonely}));
  EXPECT_DEATH(compiler->MarkDynamicBatchSegments(), "encounter instruction other than load having no input.");
}

/// A bundle over `members` whose whole-region start needs its output's dimension vector, which
/// `bare` lacks.
std::shared_ptr<Inst> BareBundle(std::vector<std::shared_ptr<Inst>> members) {
  auto bundle = std::make_shared<KindInst>(BUNDLE, "bundle", std::vector<std::shared_ptr<Tensor>>{},
                                           std::vector{Tensor::CreateFeature("bare", ELEMENT_TYPE_INT8)});
  bundle->inner_insts = std::move(members);
  return bundle;
}

TEST(DynamicBatchMarksDeathTest, AMissingOperandStopsBeforeAMissingDimensionVector) {
  const std::vector<std::shared_ptr<Tensor>> none;
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Inst>()> inst;
  } cases[] = {
      {"a store without input", [&] { return std::make_shared<KindInst>(STORE, "store", none, none); }},
      {"a bundle member without input",
       [&] {
         return BareBundle({std::make_shared<KindInst>(POOLING, "member", none, std::vector{MakeFeature("out")})});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    auto compiler = MakeCompilerFor(kMarchQ7, log);
    compiler->segments.push_back(Segment({c.inst()}));
    EXPECT_THROW(compiler->MarkDynamicBatchSegments(), std::out_of_range);
  }
  // With its member's input present, the bundle's own fault is reported.
  std::vector<std::string> log;
  auto compiler = MakeCompilerFor(kMarchQ7, log);
  compiler->segments.push_back(Segment({BareBundle({std::make_shared<KindInst>(
      POOLING, "member", std::vector{BatchFeature("in", -1)}, std::vector{MakeFeature("out")})})}));
  EXPECT_DEATH(compiler->MarkDynamicBatchSegments(), "should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk
