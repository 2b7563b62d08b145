// The rules every CPU operator of the post-process, gather, scatter, top-k, voxel and detection
// segments shares, over a table of segment types: a wrong input count, a segment of another type
// and an operator version the operator does not know are refused, and no output byte is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/run_instance_loop.h"
#include "runtime/status.h"
#include "runtime/tests/cpu_segment_run_fixture.h"

namespace qxdk {
namespace {

using testing_qxm::FixtureFeature;
using testing_qxm::FixtureModel;
using namespace testing_cpu;

// Calls the CPU operators directly through g_qxrt_cpu_operators, indexed by segment type, on small
// models made by CpuSegmentModel. Each pass builds a model, starts it with StartAt, calls the
// operator with the segment, compares the status and the first byte of each output with 0xAB, and
// ends with Restart before the next pass. Operators that OperatorBuilt reports as absent are
// passed over before anything is started, so they need no Restart.
class SharedRulesTest : public CpuSegmentRunTest {};

struct Rule {
  // Both the type written into the segment and the index of the operator that is called.
  uint32_t type;
  uint32_t inputs, outputs;  // a wrong count of inputs
  std::vector<uint32_t> params;
  uint8_t major, minor;
  // Stated per row because it does not follow from the kind of mistake: types 1 and 17 answer a
  // wrong input count with the version error, the others with the illegal-operator error.
  int32_t status;
  const char* name;
};

// 30 words, the first 1 and the rest 0. The type 16 rows use it with no input, expecting the count
// to be refused, and with one input, expecting version 3.1 to be refused.
std::vector<uint32_t> DetectionBlock() {
  std::vector<uint32_t> words = {1};
  words.resize(1 + 11 + 14 + 4, 0);
  return words;
}

TEST_F(SharedRulesTest, EveryOperatorRefusesAndWritesNothing) {
  const std::vector<Rule> rules = {
      {1, 2, 1, {0}, 1, 0, qxrtErrorIncompatibleVersion, "softmax output, two inputs"},
      {1, 1, 1, std::vector<uint32_t>(70, 1), 1, 3, qxrtErrorIncompatibleVersion, "softmax output, table form of 1.3"},
      {9, 2, 1, {1, 0, 1}, 1, 0, qxrtErrorIllegalCPUOperator, "channel max, two inputs"},
      {12, 1, 1, {}, 1, 0, qxrtErrorIllegalCPUOperator, "div-sum, one input"},
      {12, 2, 1, {1, 0, 0}, 1, 3, qxrtErrorIncompatibleVersion, "div-sum, version 1.3"},
      {13, 2, 1, {}, 1, 0, qxrtErrorIllegalCPUOperator, "heatmap, two inputs"},
      {15, 1, 1, {}, 1, 0, qxrtErrorIllegalCPUOperator, "scatter, one input"},
      {16, 0, 1, DetectionBlock(), 3, 0, qxrtErrorIllegalCPUOperator, "detection, fewer inputs than levels"},
      {16, 1, 1, DetectionBlock(), 3, 1, qxrtErrorIncompatibleVersion, "detection, version 3.1"},
      {17, 2, 2, {}, 1, 0, qxrtErrorIncompatibleVersion, "voxel, two inputs"},
      {18, 3, 1, {2, 1, 0}, 1, 0, qxrtErrorIllegalCPUOperator, "onnx gather, three inputs"},
      {19, 1, 1, {0}, 1, 0, qxrtErrorIllegalCPUOperator, "gather elements, one input"},
      {20, 2, 2, {1, 3, 1, 0, 0}, 1, 0, qxrtErrorIllegalCPUOperator, "top-k, two inputs"},
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.name);
    if (!OperatorBuilt(g_qxrt_cpu_operators[r.type])) continue;  // not built for this target
    std::vector<FixtureFeature> in, out;
    std::vector<std::vector<uint8_t>> data;
    // Inputs are equal 16-byte features, each with its own data buffer, so `data` has to grow in
    // step with `in`.
    for (uint32_t i = 0; i < r.inputs; ++i) {
      in.push_back(Feature("in", 1, {1, 1, 1, 16}, 1));
      data.emplace_back(16, 1);
    }
    for (uint32_t j = 0; j < r.outputs; ++j) out.push_back(Feature("out", 1, {1, 1, 1, 16}, 2));
    const FixtureModel m = CpuSegmentModel(in, out, r.type, r.params, r.major, r.minor);
    const uint8_t* segment = StartAt(m, data);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(g_qxrt_cpu_operators[r.type](kRi, segment), r.status);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // The expected text is chosen between two error names only; a row with a third status would be
    // compared with the wrong name until this choice is extended.
    EXPECT_NE(errors.find(std::string(r.status == qxrtErrorIncompatibleVersion ? "qxrtErrorIncompatibleVersion"
                                                                               : "qxrtErrorIllegalCPUOperator") +
                          " 3.15.55"),
              std::string::npos)
        << errors;
    for (uint32_t j = 0; j < r.outputs; ++j) EXPECT_EQ(Output(j)[0], 0xAB) << "output " << j;
    Restart();
  }
}

// The segment is well formed for type 2 and has one input and one output, so each listed operator
// meets a type that is not its own. Types 9, 12 and 13 are in the table above but not in this
// list.
TEST_F(SharedRulesTest, OperatorsThatCheckTheirSegmentTypeRefuseAnother) {
  // Each operator run on a segment of the elementwise type.
  for (const uint32_t type : {1u, 15u, 16u, 17u, 18u, 19u, 20u}) {
    SCOPED_TRACE(type);
    if (!OperatorBuilt(g_qxrt_cpu_operators[type])) continue;
    const FixtureModel m =
        CpuSegmentModel({Feature("in", 1, {1, 1, 1, 16}, 1)}, {Feature("out", 1, {1, 1, 1, 16}, 2)}, 2, {0, 0, 0});
    const uint8_t* segment = StartAt(m, {std::vector<uint8_t>(16, 1)});
    ::testing::internal::CaptureStderr();
    // Here only the status is compared; the captured error text is dropped.
    EXPECT_EQ(g_qxrt_cpu_operators[type](kRi, segment), qxrtErrorIllegalCPUOperator);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Output(0)[0], 0xAB);
    Restart();
  }
}

}  // namespace
}  // namespace qxdk
