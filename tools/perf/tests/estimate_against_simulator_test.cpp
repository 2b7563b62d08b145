// qxdk-perf's estimate of a packed model against qxdk-sim's run of the same file: the sample and a
// MobileNet-v1-shaped network, compiled by qxdk-cc for velna and velna2 at -O0 and -O3, a float
// softmax for velna and velna2, and the ResNet stem and the MobileNet for the three
// second-generation marches. On both generations the two time every instruction with the same
// cost records and the same Check waits (a second-generation transfer of all its repeats at once,
// the part cycle of its bytes over the DDR rate dropped), and neither depends on the data, so both
// summaries give the same latency and the same DDR traffic. Neither times the operators of a CPU segment (the
// simulator measures them on the host, apart from its summary): the estimate states the time it
// assumes for them. On the second generation the ResNet stem at -O0 shows the model input's
// pyramid load priced as the hardware model prices it. At -O3 the second generation compresses
// the stem's and the MobileNet's constants: the estimate reads the bytes of each compressed load
// from the lane headers the packed model holds, as the simulator's run reads them, so nothing is
// assumed. (A compressed store of a feature moves
// what the run's data compresses to, which an estimate cannot know: there the two would differ,
// and the estimate says what it assumes.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/first_generation_road_cases.h"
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

// The model of a row, written to `path`.
using ModelWriter = void (*)(const std::string& path);

void WriteDemoNet(const std::string& path) {
  std::filesystem::copy_file(QXDK_SOURCE_DIR "/samples/demo_net.qxir", path);
}
void WriteMobileNet(const std::string& path) {
  NetworkOptions options;
  options.input_side = 64;
  options.classes = 16;
  qxir::SaveQxirModelFile(path, BuildMobileNetV1Network(options).layers);
}
// The ResNet stem: the model input comes in through the pyramid load.
void WriteResNetStem(const std::string& path) {
  NetworkOptions options;
  options.input_side = 64;
  qxir::SaveQxirModelFile(path, BuildResNetStemNetwork(options).layers);
}
// A float softmax: on the first generation the accelerator sums the table values and the CPU
// divides, in a CPU segment after the accelerator's.
void WriteFloatSoftmax(const std::string& path) {
  const road::RoadInput input = road::Input("data", 48, 48, 8, 4, 3);
  auto out = std::make_shared<qxir::Tensor>("sm_out", std::vector<uint32_t>{1, 48, 48, 8}, qxir::Tensor::F32);
  out->is_model_output = true;
  auto softmax = std::make_shared<qxir::SoftmaxLayer>("sm", std::vector{input.tensor}, std::vector{out});
  softmax->preserve_shape = true;
  softmax->round_mode = qxir::round_mode_t::FLOOR;
  qxir::SaveQxirModelFile(path, {softmax});
}

struct MarchRun {
  const char* march;
  const char* level;
};

struct ModelCase {
  const char* name;
  ModelWriter write;
  size_t input_side;  // the model input is 1 x side x side x c
  size_t input_channels;
  std::vector<MarchRun> runs;
  uint32_t cpu_segments;  // segments of the model that run on the CPU
  // The model's constants are compressed: every compressed load is priced from its bytes.
  bool compressed_constants = false;
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

class EstimateAgainstSimulator : public testing::TestWithParam<ModelCase> {};

TEST_P(EstimateAgainstSimulator, BothGiveTheSameLatencyAndTraffic) {
  const ModelCase& c = GetParam();
  const ScopedTempDir dir;
  const std::string model = dir.File(std::string(c.name) + ".qxir");
  c.write(model);
  const std::string input = dir.File("input.bin");
  WriteTestFile(input, InputBytes(c.input_side * c.input_side * c.input_channels));

  for (const MarchRun& r : c.runs) {
    const std::string run = std::string(c.name) + "_" + r.march + r.level;
    const std::string qxm = dir.File(run + ".qxm");
    const ChildResult compiled =
        RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                       {"qxdk-cc", "-f", "qxir", "-m", model, "--march", r.march, "-o", qxm, "-j", "1",
                        "--input-layout", "NHWC", r.level},
                       600);
    ASSERT_EQ(compiled.exit_code, 0) << run << "\n" << compiled.output;

    const std::string estimated = dir.File(run + "_perf");
    std::filesystem::create_directories(estimated);
    const ChildResult perf = RunMainInChild(RunPerfTool, {"qxdk-perf", "-o", estimated, qxm}, 120);
    ASSERT_EQ(perf.exit_code, 0) << run << "\n" << perf.output;
    const std::string simulated = dir.File(run + "_sim");
    std::filesystem::create_directories(simulated);
    const ChildResult sim =
        RunMainInChild(SimulatorMain, {"qxdk-sim", "-f", qxm, "-n", run, "-o", simulated, "-i", input, "--perf"}, 600);
    ASSERT_EQ(sim.exit_code, 0) << run << "\n" << sim.output;

    const nlohmann::json estimate = ReadJson(estimated + "/" + run + ".json");
    const nlohmann::json measured = ReadJson(simulated + "/perf_summary.json");
    ASSERT_TRUE(estimate.contains("summary")) << run;
    const nlohmann::json& summary = estimate["summary"];
    for (const char* key : {"latency (us)", "FPS", "DDR bytes per frame", "loaded bytes per frame",
                            "stored bytes per frame", "TNX OPs per frame (effective)"}) {
      ASSERT_EQ(summary.contains(key), measured.contains(key)) << run << ": " << key;
      if (summary.contains(key)) {
        EXPECT_EQ(summary[key], measured[key]) << run << ": " << key;
      }
    }
    EXPECT_EQ(summary.value("compressed loads priced from their recorded bytes", 0u),
              summary.value("compressed transfers per run", 0u))
        << run;
    EXPECT_FALSE(summary.contains("assumed compressed share of bytes")) << run;
    EXPECT_EQ(summary.contains("compressed transfers per run"), c.compressed_constants) << run;
    // The simulator's summary times the accelerator alone, as the estimate does; the estimate names
    // what it assumes of the CPU segments, which the simulator only measures on the host.
    // No row compresses a feature: no DDR figure is assumed.
    EXPECT_FALSE(summary.contains("DDR assumption")) << run;
    if (c.cpu_segments == 0) {
      EXPECT_FALSE(summary.contains("latency assumption")) << run;
    } else {
      EXPECT_EQ(summary.value("CPU segments per run", 0u), c.cpu_segments) << run;
      EXPECT_EQ(summary.value("assumed CPU time per run (us)", -1.0), 0.0) << run;
      EXPECT_EQ(summary.value("latency assumption", ""),
                "the latency counts the accelerator segments only: each of the " + std::to_string(c.cpu_segments) +
                    " CPU segment(s) is assumed to take 0 us")
          << run;
    }
    EXPECT_GT(summary["latency (us)"].get<double>(), 0.0) << run;
  }
}

const std::vector<MarchRun> kFirstGenerationRuns = {
    {"velna", "-O0"}, {"velna", "-O3"}, {"velna2", "-O0"}, {"velna2", "-O3"}};

// The pyramid load of the model input has its cost on every second-generation march.
const std::vector<MarchRun> kSecondGenerationRuns = {{"doraq", "-O0"}, {"doraq-e", "-O0"}, {"doraq-k317-03", "-O0"}};
// At -O3 the second generation compresses the constants its loads read.
const std::vector<MarchRun> kSecondGenerationCompressedRuns = {
    {"doraq", "-O3"}, {"doraq-e", "-O3"}, {"doraq-k317-03", "-O3"}};

INSTANTIATE_TEST_SUITE_P(
    Models, EstimateAgainstSimulator,
    testing::Values(
        ModelCase{"demo_net", WriteDemoNet, 32, 3, kFirstGenerationRuns, 0},
        ModelCase{"mobilenet_v1", WriteMobileNet, 64, 3, kFirstGenerationRuns, 0},
        ModelCase{
            "float_softmax", WriteFloatSoftmax, 48, 8, {{"velna", "-O0"}, {"velna2", "-O0"}, {"velna2", "-O3"}}, 2},
        ModelCase{"resnet_stem", WriteResNetStem, 64, 3, kSecondGenerationRuns, 0},
        ModelCase{"resnet_stem_compressed", WriteResNetStem, 64, 3, kSecondGenerationCompressedRuns, 0, true},
        ModelCase{"mobilenet_v1_compressed", WriteMobileNet, 64, 3, kSecondGenerationCompressedRuns, 0, true}),
    [](const testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qxdk
