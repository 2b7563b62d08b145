// The rules every CPU operator shares, over the table of CPU operators by segment type: a segment
// whose input or output count does not fit its operator, or whose operator version the operator
// does not know, is refused and leaves its outputs untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/run/run_instance_loop.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

namespace qxdk {
namespace {

struct SharedRuleCase {
  const char* name;
  uint32_t type;
  uint32_t inputs;
  uint32_t outputs;
  uint8_t version[3];  // major, minor, patch of the segment's operator version
  int32_t status;
  std::vector<uint32_t> params = std::vector<uint32_t>(400, 0);
};

// A detection block that walks: one level, its scalars, fourteen empty lists and its flags.
std::vector<uint32_t> DetectionBlock() {
  std::vector<uint32_t> words(1 + 11 + 14 + 4, 0);
  words[0] = 1;
  return words;
}

using CpuOperatorTableTest = CpuSegmentTest;

TEST_F(CpuOperatorTableTest, CountsAndVersionsEveryOperatorRefuses) {
  const int32_t refused = qxrtErrorIllegalCPUOperator;
  const std::vector<SharedRuleCase> cases = {
      {"elementwise with four inputs", 2, 4, 1, {1, 0, 0}, refused},
      {"elementwise with two outputs", 2, 5, 2, {1, 0, 0}, refused},
      {"DPP result with two inputs", 3, 2, 1, {1, 0, 0}, refused},
      {"DPP result without an output", 3, 1, 0, {1, 0, 0}, refused},
      {"filter result with two inputs", 5, 2, 1, {1, 0, 0}, refused},
      {"filter result with two outputs", 5, 1, 2, {1, 0, 0}, refused},
      {"RCNN with two inputs", 6, 2, 2, {1, 0, 0}, refused},
      {"RCNN with one output", 6, 4, 1, {1, 0, 0}, refused},
      {"RCNN with seven inputs", 6, 7, 2, {1, 0, 0}, refused},
      {"DPP stable sort with three inputs", 7, 3, 1, {1, 0, 0}, refused},
      {"DPP stable sort with two outputs", 7, 2, 2, {1, 0, 0}, refused},
      {"copy fill with one input", 8, 1, 1, {1, 0, 0}, refused},
      {"stepwise fit with two inputs", 10, 2, 1, {1, 0, 0}, refused},
      {"softmax output with two inputs", 1, 2, 1, {1, 0, 0}, qxrtErrorIncompatibleVersion, {0}},
      {"softmax output, table form of 1.3",
       1,
       1,
       1,
       {1, 3, 0},
       qxrtErrorIncompatibleVersion,
       std::vector<uint32_t>(70, 1)},
      {"channel max with two inputs", 9, 2, 1, {1, 0, 0}, refused},
      {"div-sum with one input", 12, 1, 1, {1, 1, 0}, refused},
      {"div-sum of version 1.3", 12, 2, 1, {1, 3, 0}, qxrtErrorIncompatibleVersion},
      {"heatmap with two inputs", 13, 2, 1, {1, 0, 0}, refused},
      {"scatter with one input", 15, 1, 1, {1, 0, 0}, refused, {}},
      {"detection with fewer inputs than levels", 16, 0, 1, {3, 0, 0}, refused, DetectionBlock()},
      {"detection of version 3.1", 16, 1, 1, {3, 1, 0}, qxrtErrorIncompatibleVersion, DetectionBlock()},
      {"point-cloud gather with two inputs", 17, 2, 2, {1, 0, 0}, qxrtErrorIncompatibleVersion},
      {"onnx gather with three inputs", 18, 3, 1, {1, 0, 0}, refused, {2, 1, 0}},
      {"gather elements with one input", 19, 1, 1, {1, 0, 0}, refused, {0}},
      {"top-k with two inputs", 20, 2, 2, {1, 0, 0}, refused, {1, 3, 1, 0, 0}},
  };
  for (const SharedRuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The gathers and top-k are not built for every target.
    if (c.type >= 18 && !testing_cpu::OperatorBuilt(g_qxrt_cpu_operators[c.type])) continue;
    std::vector<testing_qxm::FixtureFeature> features;
    std::vector<uint32_t> in, out;
    for (uint32_t i = 0; i < c.inputs; ++i) {
      features.push_back(Tensor("in", 2, {1, 1, 8, 8}, 1));
      in.push_back(i);
    }
    for (uint32_t i = 0; i < c.outputs; ++i) {
      features.push_back(Tensor("out", 2, {1, 1, 8, 8}, 2));
      out.push_back(c.inputs + i);
    }
    auto m = CpuSegmentModel(features, in, out, c.type, c.params);
    std::copy(c.version, c.version + 3, m.segments.back().operator_version);
    const uint8_t* segment = StartAtCpuSegment(m, std::vector<std::vector<uint8_t>>(c.inputs, {0}));
    ASSERT_NE(g_qxrt_cpu_operators[c.type], nullptr);
    EXPECT_EQ(Quietly([&] { return g_qxrt_cpu_operators[c.type](kRiId, segment); }), c.status);
    for (uint32_t i = 0; i < c.outputs; ++i) {
      EXPECT_EQ(std::count(Output(i), Output(i) + OutputSize(i), 0xAB), OutputSize(i)) << "output " << i;
    }
    Restart();
  }
}

// Found by the operators' fuzz target: an input of aligned N 0 has no records, and its address
// query read the record after the last one.
TEST_F(CpuOperatorTableTest, AnInputWithoutSamplesHasNoAddress) {
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "the only input" : "the second input");
    std::vector<testing_qxm::FixtureFeature> features = {
        Tensor("list", 2, {1, 1, 4, 6}, 1), Tensor("refs", 2, {0, 1, 4, 6}, 1), Tensor("out", 2, {1, 1, 4, 6}, 2)};
    if (single) features.erase(features.begin());
    const uint32_t inputs = single ? 1 : 2;
    std::vector<uint32_t> in = single ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, 1};
    const auto m = CpuSegmentModel(features, in, {inputs}, single ? 3 : 7, std::vector<uint32_t>(16, 0));
    const uint8_t* segment = StartAtCpuSegment(m, std::vector<std::vector<uint8_t>>(inputs, {0}));
    std::string errors;
    EXPECT_EQ(Quietly([&] { return g_qxrt_cpu_operators[single ? 3 : 7](kRiId, segment); }, &errors),
              qxrtErrorInvalidFeatureHandle);
    EXPECT_EQ(Output(0)[0], 0xAB);
    Restart();
  }
}

}  // namespace
}  // namespace qxdk
