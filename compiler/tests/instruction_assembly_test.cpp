// The assembly of every function call's Insts into hardware instructions: the model tensors'
// offsets, the register bound, the dynamic-N fields and the debugging data per layer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/tests/funccall_test_support.h"
#include "inst/structure_insts.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
using testing::TestBInst;

struct AssemblyFixture : testing::FunccallFixture {
  AssemblyFixture() {
    compiler.insts.clear();
    compiler.summaries.emplace_back();
  }
  // A segment of one call per list; every Inst is its own layer in the summary.
  void AddCalls(const std::vector<InstList>& calls) {
    CodegenState& segment = AddSegment({});
    // The model has one output: the first Inst's.
    if (!has_output && !calls.empty() && !calls[0].empty()) {
      const auto& out = calls[0][0]->outputs[0];
      out->SetAsModelOutput();
      out->SetOutputIndex(0);
      has_output = true;
      // And one input, which the first Inst reads unless it reads a model input already.
      auto& in = calls[0][0]->inputs;
      if (in.empty() || !in[0]->IsModelInput()) {
        auto model_in = testing::MakeFeature("model_in");
        model_in->SetFeatureType(kFeatureModelInput);
        model_in->SetInputIndex(0);
        model_in->attributes->ddr_dim = {1, 4, 4, 16};
        in.push_back(model_in);
      }
    }
    for (const InstList& insts : calls) {
      segment.funccalls.emplace_back();
      segment.funccalls.back().insts = insts;
      for (const auto& inst : insts) {
        compiler.summaries[0].per_layer.try_emplace(
            GetLayerSource(*inst),
            LayerFigures{.cycles = 100 + static_cast<uint64_t>(inst->id), .ops = 7, .ddr_bytes = 0});
      }
    }
  }
  bool has_output = false;
  std::shared_ptr<Inst> Made(const std::string& name, uint32_t count = 1) {
    auto inst = testing::MakeKindInst(POOLING, name);
    for (uint32_t k = 0; k < count; ++k) assembler->made[inst->id].push_back(std::make_shared<TestBInst>(10, k));
    return inst;
  }
};

void SavedInBothPlaces() {
  testing::FunccallFixture f;  // keeps its own instruction list
  f.AddSegment({}).funccalls.emplace_back().insts = {testing::MakeKindInst(POOLING, "p")};
  f.compiler.PlaceOutputs();
}

void SavedNowhere() {
  AssemblyFixture f;
  f.compiler.PlaceOutputs();
}

TEST(PlaceOutputsTest, TheInstsMustBeInTheSegmentsOrInTheCompilerButNotBoth) {
  EXPECT_DEATH(SavedInBothPlaces(), "internal error: layer must be saved in exactly one place");
  EXPECT_DEATH(SavedNowhere(), "internal error: layer must be saved in exactly one place");
}

// A model input at `base` of the input regions with a resident root at `resident_offset`.
void PlaceInputWithResident(int32_t base, int32_t resident_offset, int32_t* placed_resident = nullptr) {
  AssemblyFixture f;
  auto input = testing::MakeFeature("in", {1, 2, 2, 16});
  input->SetFeatureType(kFeatureModelInput);
  input->SetInputIndex(0);
  input->attributes->ddr_index = base;
  input->attributes->ddr_dim = {1, 2, 2, 16};  // 64 bytes
  auto resident = testing::MakeFeature("resident");
  resident->attributes->ddr_index = resident_offset;
  input->attributes->ddr_sharers.insert(resident);
  f.AddCalls({{testing::MakeKindInst(POOLING, "p", {input})}});
  f.compiler.PlaceOutputs();
  EXPECT_EQ(input->attributes->ddr_index, 0);
  if (placed_resident != nullptr) *placed_resident = resident->attributes->ddr_index;
}

TEST(PlaceOutputsTest, ResidentsOfAModelInputKeepTheirPlaceRelativeToIt) {
  int32_t placed = 0;
  PlaceInputWithResident(4096, 4096, &placed);
  EXPECT_EQ(placed, 0);
  PlaceInputWithResident(4096, 4096 + 40, &placed);
  EXPECT_EQ(placed, 40);
  PlaceInputWithResident(4096, 4096 + 63, &placed);
  EXPECT_EQ(placed, 63);
  EXPECT_DEATH(PlaceInputWithResident(4096, 4096 + 64), "internal error: invalid offset");
  EXPECT_DEATH(PlaceInputWithResident(4096, 4095), "internal error: invalid offset");
}

// Two model outputs one after the other in the output regions, as a dumped layer and the model's
// own output are placed: the runtime sets each output's register to that output's own block, so
// both start at 0 and a resident of the second counts from the second's start.
TEST(PlaceOutputsTest, EveryModelOutputStartsItsOwnBlock) {
  AssemblyFixture f;
  auto first = testing::MakeKindInst(POOLING, "dumped");
  auto second = testing::MakeKindInst(POOLING, "scores", {first->outputs[0]});
  f.AddCalls({{first, second}});  // makes the first Inst's output model output 0
  const std::shared_ptr<Tensor>& dumped = first->outputs[0];
  const std::shared_ptr<Tensor>& scores = second->outputs[0];
  scores->SetAsModelOutput();
  scores->SetOutputIndex(1);
  dumped->attributes->ddr_index = 0;
  scores->attributes->ddr_index = 0x4000;
  for (Tensor* out : {dumped.get(), scores.get()}) out->attributes->ddr_dim = {1, 2, 2, 16};  // 64 bytes
  auto resident = testing::MakeFeature("resident");
  resident->attributes->ddr_index = 0x4000 + 32;
  scores->attributes->ddr_sharers.insert(resident);
  f.compiler.PlaceOutputs();
  EXPECT_EQ(dumped->attributes->ddr_index, 0);
  EXPECT_EQ(scores->attributes->ddr_index, 0);
  EXPECT_EQ(resident->attributes->ddr_index, 32);
}

void AssembleWithRegisters(uint32_t count) {
  AssemblyFixture f;
  f.AddCalls({{f.Made("p")}});
  for (uint32_t k = 0; k < count; ++k) f.compiler.segments[0].funccalls[0].registers.insert(testing::Register(k));
  f.compiler.PlaceOutputs();
  // Numbered in set order from 0.
  const RegisterIndexMap& numbering = f.assembler->registers_seen.at(0);
  for (uint32_t k = 0; k < count; ++k) EXPECT_EQ(numbering.at(testing::Register(k)), k);
}

TEST(PlaceOutputsTest, ACallMaySetAsManyRegistersAsTheMarchHasAndNoMore) {
  AssembleWithRegisters(12);
  EXPECT_DEATH(AssembleWithRegisters(13), "internal error: invalid register number");
}

TEST(PlaceOutputsTest, DebuggingDataIsAttachedOncePerLayerAndSegment) {
  AssemblyFixture f;
  f.compiler.options.debug_info = 1;
  auto layer = f.Made("layer", 2);
  auto piece = layer->Clone();
  f.assembler->made[piece->id].push_back(std::make_shared<TestBInst>(10));
  auto silent = testing::MakeKindInst(POOLING, "silent");
  f.AddCalls({{layer, silent}, {piece}});
  auto again = layer->Clone();
  f.assembler->made[again->id].push_back(std::make_shared<TestBInst>(10));
  f.AddSegment({}).funccalls.emplace_back().insts = {again};
  f.compiler.PlaceOutputs();

  const BInstList& first = f.compiler.segments[0].funccalls[0].binsts;
  ASSERT_EQ(first.size(), 2u);  // the Inst without hardware instructions adds none
  EXPECT_EQ(first[0]->debug_dims, (std::array<int32_t, 8>{}));
  EXPECT_EQ(first[1]->source_layer_name, "layer");
  EXPECT_EQ(first[1]->layer_value_a, 7u) << "the layer's operations";
  EXPECT_EQ(first[1]->layer_value_b, 100u + static_cast<uint64_t>(layer->id)) << "and its cycles";
  EXPECT_EQ(first[1]->debug_dims, (std::array<int32_t, 8>{1, 4, 4, 16, 1, 4, 4, 16}));
  const BInstList& second = f.compiler.segments[0].funccalls[1].binsts;
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->source_layer_name, "layer");
  EXPECT_EQ(second[0]->layer_value_a, 0u);
  const BInstList& next_segment = f.compiler.segments[1].funccalls[0].binsts;
  ASSERT_EQ(next_segment.size(), 1u);
  EXPECT_EQ(next_segment[0]->layer_value_a, 7u);
  EXPECT_TRUE(f.compiler.completed_steps.contains(3));
}

TEST(PlaceOutputsTest, ACheckCarriesTheDynamicNFieldsOfTheInstItChecks) {
  AssemblyFixture f;
  auto checked = f.Made("p");
  checked->dynamic_n_index = 2;
  checked->n_start = 5;
  auto check = std::make_shared<CheckInst>("p_check", checked);
  f.assembler->made[check->id] = {std::make_shared<TestBInst>(4), std::make_shared<TestBInst>(4)};
  f.AddCalls({{checked, check}});
  f.compiler.PlaceOutputs();
  const BInstList& binsts = f.compiler.segments[0].funccalls[0].binsts;
  ASSERT_EQ(binsts.size(), 3u);
  for (const auto& binst : binsts) {
    EXPECT_EQ(binst->dynamic_n_index, 2);
    EXPECT_EQ(binst->dynamic_n_offset, 5);
  }
}

void AssembleUnknownLayer() {
  AssemblyFixture f;
  f.AddCalls({{f.Made("known")}});
  f.compiler.segments[0].funccalls.emplace_back().insts = {f.Made("stranger")};
  f.compiler.PlaceOutputs();
}

TEST(PlaceOutputsTest, AnInstWhoseLayerIsNotInTheSummaryIsAnInternalError) {
  EXPECT_DEATH(AssembleUnknownLayer(), "internal error: invalid source layer");
}

}  // namespace
}  // namespace qxdk
