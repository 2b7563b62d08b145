// ResNet-50- and MobileNet-v1-shaped int8 networks compiled by qxdk-cc at -O0 and -O3 (for velna and
// velna2, for doraq, and the ResNet-50 shape for doraq-e and doraq-k317-03) and run by qxdk-sim:
// every compile writes its packed model, every run goes through and gives, in every model output,
// the values that the reference evaluation of the network's layers gives, and on each march -O3's
// estimated latency is at most -O0's. The MobileNet-v1 shape takes the road on the first generation
// at its usual 224 x 224 input and 1000 classes too, where -O3 tiles its layers and shares slices
// between them (with that many scores a few wrong values inside the network reach the outputs); so
// do the first layers of the ResNet-50 shape. On the second generation -O3 writes the same packed
// model on one thread as on several.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/phase2/phase2_codegen.h"
#include "backend/phase2/phase2_peak_dims.h"
#include "backend/phase2/phase2_schedule.h"
#include "compiler/compile_driver.h"
#include "inst/sram_regions.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/network_models.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/whole_road.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {
namespace {

// The value lines of a dump, without its '#' header lines.
std::string ValueLines(const std::string& text) {
  std::string values;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at && text[at] != '#') values += text.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return values;
}

// The microseconds of the run report's "Estimated model latency" line, or -1.
long Latency(const std::string& output) {
  const std::string key = "Estimated model latency: ";
  const size_t at = output.find(key);
  return at == std::string::npos ? -1 : std::stol(output.substr(at + key.size()));
}

struct NetworkCase {
  const char* name;
  NetworkModel (*build)(const NetworkOptions&);
  uint32_t input_side;
  uint32_t classes;
  std::vector<const char*> marches;
  const char* jobs;  ///< -j: more than one lets -O3 search layer groups on worker threads
};

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

class Network : public testing::TestWithParam<NetworkCase> {};

TEST_P(Network, CompilesAtBothLevelsRunsAndAgrees) {
  const NetworkCase& c = GetParam();
  const ScopedTempDir dir;
  NetworkOptions options;
  options.input_side = c.input_side;
  options.classes = c.classes;
  const NetworkModel network = c.build(options);
  const std::string model = dir.File(std::string(c.name) + ".qxir");
  qxir::SaveQxirModelFile(model, network.layers);
  std::string bytes(size_t{options.input_side} * options.input_side * 3, '\0');
  uint32_t state = 7;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16);
  }
  const std::string input = dir.File("input.bin");
  WriteTestFile(input, bytes);
  qxir::Tensor values = *network.input;
  values.data.assign(bytes.begin(), bytes.end());
  const reference::Evaluation evaluation = reference::Evaluate(network.layers, {{network.input->name, values}});

  // On the second generation every trial's peak dims are found both from the column records and
  // from the columns' made instructions, and the compile stops when the two differ; every trial the
  // SRAM bound refuses before scheduling is scheduled all the same and must run out of SRAM; the
  // scheduler checks each of its shortcuts against the long way; a trial whose tile code the group
  // remembers makes its tiles, their dependences and estimates again and compares.
  const bool second_generation = std::string(c.marches.front()).rfind("doraq", 0) == 0;
  SetPhase2PeakDimsCrossCheck(second_generation);
  SetPhase2FitCrossCheck(second_generation);
  SetPhase2ScheduleCrossCheck(second_generation);
  SetPhase2TileCodeCrossCheck(second_generation);
  // On the first generation every SRAM position a window's checked placement answers is worked
  // out again in full, and every output limit a trial remembers is asked of the march again.
  SetSramPlacementScopeCrossCheck(!second_generation);
  SetTrialOutputLimitsCrossCheck(!second_generation);
  std::string first_scores;
  for (const char* march : c.marches) {
    std::map<std::string, long> latency;
    for (const char* level : {"-O0", "-O3"}) {
      const std::string run = std::string(c.name) + "_" + march + level;
      const std::string qxm = dir.File(run + ".qxm");
      const ChildResult compiled =
          RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                         {"qxdk-cc", "-f", "qxir", "-m", model, "--march", march, "-o", qxm, "-j", c.jobs,
                          "--input-layout", "NHWC", level},
                         600);
      ASSERT_EQ(compiled.exit_code, 0) << run << "\n" << compiled.output;
      if (second_generation && std::string(level) == "-O3") {
        // The search on one thread walks the candidates itself, in another order than the worker
        // threads take them: the packed model is the same, byte for byte (the path it is written
        // to is part of it).
        const std::string parallel = ReadTestFile(qxm);
        const ChildResult serial =
            RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                           {"qxdk-cc", "-f", "qxir", "-m", model, "--march", march, "-o", qxm, "-j", "1",
                            "--input-layout", "NHWC", level},
                           600);
        ASSERT_EQ(serial.exit_code, 0) << run << " -j 1\n" << serial.output;
        EXPECT_TRUE(ReadTestFile(qxm) == parallel) << run << ": -j 1 writes another packed model than -j " << c.jobs;
      }
      const std::string out = dir.File(run);
      std::filesystem::create_directories(out);
      const ChildResult simulated =
          RunMainInChild(SimulatorMain, {"qxdk-sim", "-f", qxm, "-n", run, "-o", out, "--input-binary", input}, 600);
      ASSERT_EQ(simulated.exit_code, 0) << run << "\n" << simulated.output;
      latency[level] = Latency(simulated.output);
      EXPECT_GT(latency[level], 0) << run;
      const std::string scores =
          ValueLines(ReadTestFile(out + "/qxdk_output0_feature_" + network.output->name + "_elem_int.txt"));
      EXPECT_FALSE(scores.empty()) << run;
      if (first_scores.empty()) first_scores = scores;
      EXPECT_EQ(scores, first_scores) << run << " gives other scores than the first run";
      const whole_road::Result compared = whole_road::CompareOutputDumps(evaluation, network.layers, out);
      EXPECT_EQ(compared.outcome, whole_road::Outcome::kSame) << run << "\n" << compared.report;
    }
    EXPECT_LE(latency["-O3"], latency["-O0"]) << c.name << " on " << march;
    std::cout << c.name << " on " << march << ": estimated latency " << latency["-O0"] << " us at -O0, "
              << latency["-O3"] << " us at -O3\n";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Networks, Network,
    testing::Values(
        NetworkCase{"resnet50_first_generation", BuildResNet50Network, 32, 16, {"velna", "velna2"}, "1"},
        NetworkCase{"mobilenet_v1_first_generation", BuildMobileNetV1Network, 32, 16, {"velna", "velna2"}, "1"},
        NetworkCase{"mobilenet_v1_224_first_generation", BuildMobileNetV1Network, 224, 1000, {"velna", "velna2"}, "1"},
        NetworkCase{"resnet50_doraq", BuildResNet50Network, 32, 16, {"doraq"}, "2"},
        NetworkCase{"resnet50_doraq_e", BuildResNet50Network, 32, 16, {"doraq-e"}, "2"},
        NetworkCase{"resnet50_doraq_k317_03", BuildResNet50Network, 32, 16, {"doraq-k317-03"}, "2"},
        NetworkCase{"mobilenet_v1_doraq", BuildMobileNetV1Network, 64, 16, {"doraq"}, "2"},
        // The skip features reach the concatenation past weights larger than the SRAM, and joined,
        // 34 x 34 x 2048 outgrow it: the convolution and the transposed convolution store their
        // outputs in place, into the concatenation's image.
        NetworkCase{"unet_level_doraq_e", BuildUNetLevelNetwork, 34, 2, {"doraq-e"}, "2"},
        // The transposed convolution's phases, 64 rows each, interleave into a map of 128 rows that
        // the concatenation after the skip joins in SRAM, every map in blocks of 8 channels outside
        // its rows: at -O3 the upsampling, the join and the convolution after it may be cut along H.
        NetworkCase{"unet_top_level_second_generation",
                    BuildUNetTopLevelNetwork,
                    128,
                    2,
                    {"doraq", "doraq-e", "doraq-k317-03"},
                    "2"},
        // The skip reaches the concatenation past 7 MB of weights, and joined, 256 x 256 x 128
        // outgrow every SRAM: at -O0 the convolution and the transposed convolution store their
        // outputs into the concatenation's image, at -O3 the join of 256 rows is copied in SRAM
        // by the group that reads it.
        NetworkCase{"unet_last_level_second_generation",
                    BuildUNetLastLevelNetwork,
                    256,
                    2,
                    {"doraq", "doraq-e", "doraq-k317-03"},
                    "2"},
        // Each block's sum reads the block's input and the output of the pointwise convolution
        // before it, both large maps left in SRAM by the groups before, in different slices: at -O3
        // they stay there, where the second was stored and loaded again around the sum.
        NetworkCase{"xception_middle_second_generation",
                    BuildXceptionMiddleNetwork,
                    19,
                    16,
                    {"doraq", "doraq-e", "doraq-k317-03"},
                    "2"}),
    [](const testing::TestParamInfo<NetworkCase>& info) { return std::string(info.param.name); });

// The first `count` layers of `network`; every tensor they write that none of them reads becomes a
// model output.
whole_road::LayerList FirstLayers(const NetworkModel& network, size_t count) {
  whole_road::LayerList layers(network.layers.begin(), network.layers.begin() + static_cast<std::ptrdiff_t>(count));
  std::set<const qxir::Tensor*> read;
  for (const auto& layer : layers) {
    for (const auto& t : layer->input_tensors) read.insert(t.get());
  }
  for (const auto& layer : layers) {
    for (const auto& t : layer->output_tensors) t->is_model_output = t->is_model_output || read.count(t.get()) == 0;
  }
  return layers;
}

// The stem, the first bottleneck block and the first convolution of the second block at 224 x 224:
// at -O3 on velna2 the group of the stem reads its input in place of its reordered copy, and its
// last tile cuts the input anew while the copy's child from the tile before would have stayed.
TEST(FirstGenerationNetworkPrefix, ResNet50StemAndFirstBlockAt224GiveTheirLayersValues) {
  const ScopedTempDir dir;
  const NetworkModel network = BuildResNet50Network({.input_side = 224, .classes = 16});
  ASSERT_EQ(network.layers.at(11)->name, "stage2_block2_conv1");
  for (const char* march : {"velna", "velna2"}) {
    for (const char* level : {"-O0", "-O3"}) {
      whole_road::Road road("resnet50_224_first_layers", FirstLayers(network, 12), march);
      road.options = {"--input-layout", "NHWC", level, "-j", "1"};
      const whole_road::Result result = whole_road::RunRoad(road, dir.path());
      EXPECT_EQ(result.outcome, whole_road::Outcome::kSame) << march << " " << level << "\n" << result.report;
    }
  }
}

}  // namespace
}  // namespace qxdk
