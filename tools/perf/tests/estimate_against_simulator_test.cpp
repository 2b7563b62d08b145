// qxdk-perf's estimate of a first-generation packed model against qxdk-sim's run of the same file:
// the sample and a MobileNet-v1-shaped network, compiled by qxdk-cc for velna and velna2 at -O0
// and -O3. On the first generation both time every instruction with the same cost records and
// the same Check waits, and neither depends on the data, so both summaries give the same latency
// and the same DDR traffic. (On the second generation a simulated load or store costs the bytes
// it moved in the run, compressed or not, which an estimate cannot know, so there the two differ.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/network_models.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/perf/perf_tool.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {
namespace {

nlohmann::json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

// A deterministic int8 input of `bytes` bytes.
std::string InputBytes(size_t bytes) {
  std::string input(bytes, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 37 % 251);
  return input;
}

struct ModelCase {
  const char* name;
  size_t input_side;  // the model input is 1 x side x side x 3
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

class EstimateAgainstSimulator : public testing::TestWithParam<ModelCase> {};

TEST_P(EstimateAgainstSimulator, BothGiveTheSameLatencyAndTraffic) {
  const ModelCase& c = GetParam();
  const ScopedTempDir dir;
  std::string model = QXDK_SOURCE_DIR "/samples/demo_net.qxir";
  if (std::string(c.name) != "demo_net") {
    NetworkOptions options;
    options.input_side = static_cast<uint32_t>(c.input_side);
    options.classes = 16;
    model = dir.File(std::string(c.name) + ".qxir");
    qxir::SaveQxirModelFile(model, BuildMobileNetV1Network(options).layers);
  }
  const std::string input = dir.File("input.bin");
  WriteTestFile(input, InputBytes(c.input_side * c.input_side * 3));

  for (const char* march : {"velna", "velna2"}) {
    for (const char* level : {"-O0", "-O3"}) {
      const std::string run = std::string(c.name) + "_" + march + level;
      const std::string qxm = dir.File(run + ".qxm");
      const ChildResult compiled =
          RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                         {"qxdk-cc", "-f", "qxir", "-m", model, "--march", march, "-o", qxm, "-j", "1",
                          "--input-layout", "NHWC", level},
                         600);
      ASSERT_EQ(compiled.exit_code, 0) << run << "\n" << compiled.output;

      const std::string estimated = dir.File(run + "_perf");
      std::filesystem::create_directories(estimated);
      const ChildResult perf = RunMainInChild(RunPerfTool, {"qxdk-perf", "-o", estimated, qxm}, 120);
      ASSERT_EQ(perf.exit_code, 0) << run << "\n" << perf.output;
      const std::string simulated = dir.File(run + "_sim");
      std::filesystem::create_directories(simulated);
      const ChildResult sim = RunMainInChild(
          SimulatorMain, {"qxdk-sim", "-f", qxm, "-n", run, "-o", simulated, "-i", input, "--perf"}, 600);
      ASSERT_EQ(sim.exit_code, 0) << run << "\n" << sim.output;

      const nlohmann::json estimate = ReadJson(estimated + "/" + run + ".json");
      const nlohmann::json measured = ReadJson(simulated + "/perf_summary.json");
      ASSERT_TRUE(estimate.contains("summary")) << run;
      const nlohmann::json& summary = estimate["summary"];
      for (const char* key : {"latency (us)", "FPS", "DDR bytes per frame", "loaded bytes per frame",
                              "stored bytes per frame", "TNX OPs per frame (effective)"}) {
        ASSERT_TRUE(summary.contains(key) && measured.contains(key)) << run << ": " << key;
        EXPECT_EQ(summary[key], measured[key]) << run << ": " << key;
      }
      EXPECT_GT(summary["latency (us)"].get<double>(), 0.0) << run;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, EstimateAgainstSimulator,
                         testing::Values(ModelCase{"demo_net", 32}, ModelCase{"mobilenet_v1", 64}),
                         [](const testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qxdk
