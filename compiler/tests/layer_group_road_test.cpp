// A second-generation model with a convolution chain, a pooling, a channel concatenation and a
// global pooling goes through the layer-group search of a whole compile, and the groups and
// instructions it gives do not depend on the number of worker threads.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend/codegen_state.h"
#include "compiler/compiler.h"
#include "compiler/tests/compile_stopped_at_step.h"
#include "compiler/tests/patterned_constant.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

std::shared_ptr<qxir::Tensor> Feature(const std::string& name, std::vector<uint32_t> shape, int shift) {
  auto t = std::make_shared<qxir::Tensor>(name, std::move(shape), qxir::Tensor::INT8);
  t->shift = {shift};
  return t;
}

std::shared_ptr<qxir::Tensor> Constant(const std::string& name, std::vector<uint32_t> shape,
                                       qxir::Tensor::element_type_t type, int shift) {
  return testing::PatternedConstant(name, shape, type, shift,
                                    [](size_t i) { return static_cast<int8_t>((i * 29 + 7) % 241 - 120); });
}

std::shared_ptr<qxir::Layer> Conv(const std::string& name, const std::shared_ptr<qxir::Tensor>& in,
                                  const std::shared_ptr<qxir::Tensor>& out, uint32_t kernel) {
  const uint32_t in_c = in->shape.back();
  const uint32_t out_c = out->shape.back();
  const int32_t pad = static_cast<int32_t>(kernel / 2);
  return std::make_shared<qxir::ConvolutionLayer>(
      name,
      std::vector{in, Constant(name + "_weight", {out_c, kernel, kernel, in_c}, qxir::Tensor::INT8, 7),
                  Constant(name + "_bias", {out_c}, qxir::Tensor::INT32, in->shift.at(0) + 7),
                  std::shared_ptr<qxir::Tensor>()},
      std::vector{out}, qxir::SpatialPair{1, 1}, qxir::SpatialPair{pad, pad});
}

// conv 3x3 -> relu -> max pool 2x2 -> two convolutions concatenated along C -> conv 1x1 ->
// global average pooling.
std::vector<std::shared_ptr<qxir::Layer>> BuildChain(uint32_t side) {
  const uint32_t half = side / 2;
  auto data = Feature("data", {1, side, side, 8}, 7);
  auto c1 = Feature("c1", {1, side, side, 16}, 4);
  auto r1 = Feature("r1", {1, side, side, 16}, 4);
  auto p1 = Feature("p1", {1, half, half, 16}, 4);
  auto a = Feature("a", {1, half, half, 16}, 4);
  auto b = Feature("b", {1, half, half, 16}, 4);
  auto joined = Feature("joined", {1, half, half, 32}, 4);
  auto c3 = Feature("c3", {1, half, half, 16}, 3);
  auto scores = Feature("scores", {1, 1, 1, 16}, 3);
  scores->is_model_output = true;
  std::vector<std::shared_ptr<qxir::Layer>> model;
  model.push_back(Conv("conv1", data, c1, 3));
  model.push_back(std::make_shared<qxir::ReluLayer>("relu1", std::vector{c1}, std::vector{r1}));
  auto pool = std::make_shared<qxir::MaxPoolingLayer>("pool1", std::vector{r1}, std::vector{p1});
  pool->kernel = {2, 2};
  pool->stride = {2, 2};
  model.push_back(pool);
  model.push_back(Conv("conv2a", p1, a, 1));
  model.push_back(Conv("conv2b", p1, b, 3));
  model.push_back(std::make_shared<qxir::ConcatLayer>("concat", std::vector{a, b}, std::vector{joined}));
  model.push_back(Conv("conv3", joined, c3, 1));
  auto gap = std::make_shared<qxir::GlobalAvgPoolingLayer>("gap", std::vector{c3}, std::vector{scores});
  gap->result_right_shift = 16;  // the 128 x 128 map's reciprocal at the usual 9 would be 0
  model.push_back(gap);
  return model;
}

// Every instruction after the layer-group search: its segment, group, core, name and the SRAM
// places of its operands.
std::string Describe(const Compiler& compiler) {
  std::ostringstream text;
  for (const CodegenState& segment : compiler.segments) {
    text << "segment " << segment.index << "\n";
    for (const auto& inst : segment.insts) {
      text << "  group " << inst->layer_group_id << " core " << static_cast<int>(inst->core_id) << " " << inst->name;
      for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
        const Tensor& t = *inst->GetInputOutput(i);
        text << " | " << t.name << " " << t.root_offset.ToShapeString() << " " << t.GetRealDim().ToShapeString();
        if (t.IsSramNeeded()) text << " " << t.sram_range.ToString() << " " << t.sram_position.ToString();
      }
      text << "\n";
    }
  }
  return text.str();
}

// Compiles `model` for doraq on `jobs` threads up to the first code-generation step, and prints
// what the layer-group search left there.
ChildResult GroupsOf(const std::string& model, const std::string& jobs, const std::string& output) {
  return testing::CompileStoppedAtStep(
      &CompileSteps::prepare_segment_insts, "GROUPS", Describe,
      {"-f", "qxir", "-m", model, "--march", "doraq", "-o", output, "-j", jobs, "--input-layout", "NHWC"}, 240);
}

TEST(LayerGroupRoadTest, AConvolutionChainFindsTheSameGroupsOnOneAndSixteenThreads) {
  const ScopedTempDir dir;
  const std::string model = dir.File("chain.qxir");
  qxir::SaveQxirModelFile(model, BuildChain(256));
  const ChildResult one = GroupsOf(model, "1", dir.File("one.qxm"));
  ASSERT_EQ(one.exit_code, 0) << one.output;
  const size_t at = one.output.find("GROUPS\n");
  ASSERT_NE(at, std::string::npos) << one.output;
  const std::string groups = one.output.substr(at);
  // Every layer is in the list: the search grouped them all.
  for (const char* name : {"conv1", "pool1", "conv2a", "conv2b", "conv3", "gap"}) {
    EXPECT_NE(groups.find(name), std::string::npos) << name << "\n" << groups;
  }
  EXPECT_NE(groups.find("load_"), std::string::npos) << groups;
  EXPECT_NE(groups.find("store_"), std::string::npos) << groups;
  const ChildResult sixteen = GroupsOf(model, "16", dir.File("sixteen.qxm"));
  ASSERT_EQ(sixteen.exit_code, 0) << sixteen.output;
  const size_t at16 = sixteen.output.find("GROUPS\n");
  ASSERT_NE(at16, std::string::npos) << sixteen.output;
  EXPECT_EQ(sixteen.output.substr(at16), groups);
}

}  // namespace
}  // namespace qxdk
