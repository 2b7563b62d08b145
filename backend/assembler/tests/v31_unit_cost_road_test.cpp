// The words that the second-generation generator makes for a model input's load through the image
// path of the load unit, timed by the hardware model's load unit: the estimate the layer-group
// search prices the load by is the unit's own count, its planes' rows padded to 64 bytes at half
// the DDR rate when narrower than 320 bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend/assembler/tests/v31_test_support.h"
#include "backend/assembler/v31_generators.h"
#include "common/tqf_base.h"
#include "hwmodel/v31_simulator.h"
#include "inst/all_insts.h"
#include "isa/v31/v31_binst.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using v31_test::PlacedFeature;

// The DDR cycles the load unit's record gives the go word of `words`, each word latched after the
// words before it.
uint64_t LoadUnitCycles(V31Simulator& simulator, const isa::V31BInstList& words) {
  V31LoadModule& unit = simulator.load_module;
  uint64_t cycles = 0;
  for (const auto& word : words) {
    if (word == nullptr || word->GetModuleSelector() != unit.GetModuleId()) continue;
    simulator.current_inst = word.get();
    unit.WriteConfigRegister(word, true);
    if (dynamic_cast<const isa::V31Load*>(word.get()) == nullptr) continue;
    std::vector<std::unique_ptr<TQFBase>> records;
    records.push_back(unit.CreateTQF(true, nullptr, 0, 0, word));
    unit.tqf_index = 0;
    unit.AccessMemory(&records, 0, 0, nullptr, {}, 1);
    cycles += records[0]->cost;
  }
  return cycles;
}

TEST(V31UnitCostRoadTest, TheEstimateOfAPyramidInputsLoadIsTheLoadUnitsCycles) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> dims;
  };
  // A luma plane and a luma plane with its chroma, as wide as a 224-wide input (its rows of 256
  // bytes go at half the rate) and as a 640-wide one.
  const Case kCases[] = {
      {"doraq luma 112 x 224", kMarchV31, {1, 112, 224, 1}},
      {"doraq chroma 112 x 224", kMarchV31, {1, 112, 224, 3}},
      {"doraq-e luma 112 x 224", kMarchV3E, {1, 112, 224, 1}},
      {"doraq-e chroma 112 x 224", kMarchV3E, {1, 112, 224, 3}},
      {"doraq-e chroma 16 x 640", kMarchV3E, {1, 16, 640, 3}},
  };
  for (const Case& c : kCases) {
    V31Simulator simulator(MakeMarchConfig(c.march), 0, SramAllocation::kOnFirstTouch);
    const auto& config = dynamic_cast<const V31Config&>(simulator.march_config());
    auto x = PlacedFeature(config, "pyr", c.dims, V31Config::L_2H_32W_4C, 0, 8);
    x->attributes->region = kFeatureModelInput;
    x->attributes->input_source = kInputFromPyramid;
    x->SetInputIndex(0);
    auto load = MakeLoadInst("load", x);
    load->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), c.dims));
    RegisterRequirement y_stride;
    y_stride.kind = 10;
    RegisterRequirement uv_address;
    uv_address.kind = 9;
    RegisterRequirement uv_stride;
    uv_stride.kind = 11;
    const RegisterIndexMap registers = {{y_stride, 3}, {uv_address, 4}, {uv_stride, 5}};
    const uint64_t simulated = LoadUnitCycles(simulator, v31::assemble_load(config, *load, registers));
    EXPECT_EQ(config.EvaluateInstPerformance(*load)->cost, simulated) << c.name;
  }
}

TEST(V31UnitCostRoadTest, TheEstimateOfANativeInputsLoadIsTheLoadUnitsCycles) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> dims;
    uint32_t native;  // the march's native input layout
  };
  // Half of a 224 x 224 x 3 input, as the zoo's networks read theirs, and a 640-wide one.
  const Case kCases[] = {
      {"doraq 112 x 224 x 3", kMarchV31, {1, 112, 224, 3}, LAYOUT_NHWC_2H32W4C},
      {"doraq-e 112 x 224 x 3", kMarchV3E, {1, 112, 224, 3}, LAYOUT_NHWC_2H16W4C},
      {"doraq-e 16 x 640 x 3", kMarchV3E, {1, 16, 640, 3}, LAYOUT_NHWC_2H16W4C},
  };
  for (const Case& c : kCases) {
    V31Simulator simulator(MakeMarchConfig(c.march), 0, SramAllocation::kOnFirstTouch);
    const auto& config = dynamic_cast<const V31Config&>(simulator.march_config());
    auto x = PlacedFeature(config, "in", c.dims, V31Config::L_2H_32W_4C, 0, 8);
    x->attributes->region = kFeatureModelInput;
    x->attributes->reduced_alignment_set = true;
    x->attributes->reduced_alignment_layout = c.native;
    x->SetInputIndex(0);
    auto load = MakeLoadInst("load", x);
    load->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), c.dims));
    RegisterRequirement row_units;
    row_units.kind = 12;  // a literal: the 16-byte units of one input row
    row_units.values[0] = c.dims.w * c.dims.c / 16;
    const uint64_t simulated = LoadUnitCycles(simulator, v31::assemble_load(config, *load, {{row_units, 3}}));
    EXPECT_GT(simulated, 0u) << c.name;
    EXPECT_EQ(config.EvaluateInstPerformance(*load)->cost, simulated) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
