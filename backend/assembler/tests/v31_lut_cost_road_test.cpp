// The words that the second-generation generator makes for an 8-bit lookup table, timed by the
// hardware model's element-wise unit: the estimate the layer-group search prices the instruction
// by is the unit's own count, the table's load and the lookup, which reads every block twice.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend/assembler/tests/v31_test_support.h"
#include "backend/assembler/v31_generators.h"
#include "common/lut_attr.h"
#include "common/tqf_base.h"
#include "hwmodel/v31_simulator.h"
#include "inst/all_insts.h"
#include "isa/v31/v31_binst.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using v31_test::PlacedFeature;

// The cycles of the element-wise unit's records for the go words of `words`, each latched after
// the words before it, as the simulator runs them one after the other.
uint64_t UnitCycles(V31Simulator& simulator, const isa::V31BInstList& words) {
  V31EltwiseModule& unit = simulator.eltwise_module;
  uint64_t cycles = 0;
  for (const auto& word : words) {
    if (word == nullptr || word->GetModuleSelector() != unit.GetModuleId()) continue;
    simulator.current_inst = word.get();
    unit.WriteConfigRegister(word, true);
    if (dynamic_cast<const isa::V31Eltwise*>(word.get()) != nullptr) {
      cycles += unit.CreateTQF(true, nullptr, 0, 0, word)->cost;
    }
  }
  return cycles;
}

TEST(V31LutCostRoadTest, TheEstimateOfAnInt8LookupIsTheElementWiseUnitsCycles) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> dims;
  };
  // One block, a map of several blocks in every direction, a ragged one, and a leaky ReLU of a
  // detector's 26 x 26 x 256 map, on the two block widths.
  const Case kCases[] = {
      {"doraq one block", kMarchV31, {1, 2, 16, 8}},  {"doraq 8 x 64 x 32", kMarchV31, {1, 8, 64, 32}},
      {"doraq ragged", kMarchV31, {1, 5, 37, 20}},    {"doraq 26 x 26 x 256", kMarchV31, {1, 26, 26, 256}},
      {"doraq-e one block", kMarchV3E, {1, 2, 8, 8}}, {"doraq-e 8 x 64 x 32", kMarchV3E, {1, 8, 64, 32}},
      {"doraq-e ragged", kMarchV3E, {1, 5, 37, 20}},  {"doraq-e 26 x 26 x 256", kMarchV3E, {1, 26, 26, 256}},
  };
  for (const Case& c : kCases) {
    V31Simulator simulator(MakeMarchConfig(c.march), 0, SramAllocation::kOnFirstTouch);
    const auto& config = dynamic_cast<const V31Config&>(simulator.march_config());
    auto table = PlacedFeature(config, "table", {1, 2, 16, 8}, V31Config::L_2H_16W_8C, 1, 1, ELEMENT_TYPE_INT16);
    table->SetTensorType(kTensorLiteral);
    auto x = PlacedFeature(config, "x", c.dims, V31Config::L_2H_16W_8C, 0);
    auto y = PlacedFeature(config, "y", c.dims, V31Config::L_2H_16W_8C, 2);
    auto lut = MakeInst<LutInst>("lut", x, y, lut::LutAttrV31ForInt8::Create());
    lut->inputs.push_back(table);
    lut->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), c.dims));

    const uint64_t simulated = UnitCycles(simulator, v31::assemble_lut(config, *lut, {}));
    EXPECT_EQ(config.EvaluateInstPerformance(*lut)->cost, simulated) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
