// How far the estimated latency of whole networks is from their bound: a few networks of the zoo
// (testsupport/network_models.h) at a small input side, so that the whole program runs in about a
// minute on an idle machine, compiled for doraq and velna2 at -O3 and run by qxdk-sim. The latency
// is its perf summary's (the time the hardware would take); the bound is hwmodel/network_bound.h's,
// the MAC and DDR time no schedule beats, with and without the feature traffic the model's order
// forces through DDR.
//
// Each benchmark's time is set by hand: BM_Latency/<road> the latency, BM_Bound/<road> the bound,
// BM_BoundWithoutFeatures/<road> the bound without feature traffic; the ratios after the runs are
// latency / bound, against the ratio this estimator reached when the benchmark was written and
// 0.05 (a higher ratio is a slower schedule or a slower estimate). At this side every feature fits
// the SRAM, so the two bounds agree; the zoo's own sizes (`make networks`) are where the feature
// traffic counts. A road that does not compile or simulate prints its error as that benchmark's
// error.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "compiler/compile_driver.h"
#include "hwmodel/network_bound.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/network_models.h"
#include "tools/sim/simulator_main.h"

namespace {

struct Road {
  const char* network;
  unsigned side;
  const char* march;
  uint32_t march_code;
  // latency / bound (with the feature traffic) not to exceed: a little above the ratio measured
  // when the road was added, which a target equal to it misses by the rounding of the print
  double target;
};

const Road kRoads[] = {
    {"resnet50", 64, "doraq", qxdk::kMarchV31, 1.34},
    {"resnet50", 64, "velna2", qxdk::kMarchQ7A, 1.67},
    {"se_resnet50", 64, "doraq", qxdk::kMarchV31, 1.38},
    {"unet", 64, "doraq", qxdk::kMarchV31, 1.37},
    // Its bounded ReLUs: a byte table clips each convolution's output.
    {"mobilenet_v2", 64, "doraq", qxdk::kMarchV31, 1.74},
};

std::string RoadName(const Road& r) { return std::string(r.network) + "_" + r.march; }

const std::string& WorkDir() {
  static const std::string dir = "/tmp/qxdk_network_bound_benchmark_" + std::to_string(getpid());
  return dir;
}

// The last non-empty line of a child's output.
std::string LastLine(const qxdk::ChildResult& child) {
  std::istringstream lines(child.output);
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  if (child.signal != 0) last = "signal " + std::to_string(child.signal) + ": " + last;
  return last.empty() ? "status " + std::to_string(child.exit_code) : last;
}

struct Measured {
  double latency_us = 0;
  qxdk::NetworkBound bound;
  std::string error;
};

// The network written, compiled, simulated and bounded once per road.
const Measured& Measure(const Road& road) {
  static std::map<std::string, Measured> done;
  const std::string name = RoadName(road);
  if (const auto found = done.find(name); found != done.end()) return found->second;
  Measured& m = done[name];
  const qxdk::ZooNetwork* zoo = nullptr;
  for (const qxdk::ZooNetwork& z : qxdk::NetworkZoo()) zoo = std::string(z.name) == road.network ? &z : zoo;
  if (zoo == nullptr) {
    m.error = std::string("no network ") + road.network + " in the zoo";
    return m;
  }
  qxdk::NetworkOptions options = zoo->options;
  options.input_side = road.side;
  const qxdk::NetworkModel network = zoo->build(options);
  m.bound = qxdk::ComputeNetworkBound(network.layers, qxdk::BoundMarchOf(*qxdk::MakeMarchConfig(road.march_code)));

  std::filesystem::create_directories(WorkDir());
  const std::string model = WorkDir() + "/" + name + ".qxir";
  const std::string qxm = WorkDir() + "/" + name + ".qxm";
  const std::string input = WorkDir() + "/" + name + ".bin";
  qxdk::qxir::SaveQxirModelFile(model, network.layers);
  size_t bytes = 1;
  for (const uint32_t d : network.input->shape) bytes *= d;
  std::string data(bytes, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 37 % 251);
  std::ofstream(input, std::ios::binary) << data;

  const qxdk::ChildResult compiled =
      qxdk::RunMainInChild([](int argc, char** argv) { return qxdk::RunCompileDriver(argc, argv).status; },
                           {"qxdk-cc", "-f", "qxir", "-m", model, "--march", road.march, "-o", qxm, "--input-layout",
                            "NHWC", "-O3", "-j", "8"},
                           3600);
  if (compiled.exit_code != 0) {
    m.error = "compile: " + LastLine(compiled);
    return m;
  }
  const std::string out = WorkDir() + "/" + name + "_sim";
  std::filesystem::create_directories(out);
  const qxdk::ChildResult sim = qxdk::RunMainInChild(
      qxdk::SimulatorMain, {"qxdk-sim", "-f", qxm, "-n", name, "-o", out, "-i", input, "--perf"}, 3600);
  std::ifstream in(out + "/perf_summary.json");
  const nlohmann::json summary = nlohmann::json::parse(in, nullptr, false);
  if (sim.exit_code != 0) {
    m.error = "simulate: " + LastLine(sim);
  } else if (!summary.is_object() || !summary.contains("latency (us)")) {
    m.error = "simulate: no latency in perf_summary.json";
  } else {
    m.latency_us = summary["latency (us)"].get<double>();
  }
  return m;
}

enum class Figure { kLatency, kBound, kBoundWithoutFeatures };

void BM_Figure(benchmark::State& state, Road road, Figure figure) {
  const Measured& m = Measure(road);
  const double us = figure == Figure::kLatency ? m.latency_us
                    : figure == Figure::kBound ? m.bound.bound_with_features_us
                                               : m.bound.bound_us;
  for (auto _ : state) {
    if (!m.error.empty() || us <= 0) {
      state.SkipWithError(m.error.empty() ? "no figure" : m.error.c_str());
      break;
    }
    state.SetIterationTime(us * 1e-6);
  }
  state.counters["us"] = us;
  if (figure == Figure::kBound) {
    state.counters["feature_traffic_bytes"] = static_cast<double>(m.bound.feature_traffic_bytes);
    state.counters["peak_live_feature_bytes"] = static_cast<double>(m.bound.peak_live_feature_bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;  // kept alive for the ratios' pointers
  names.reserve(std::size(kRoads) * 5);
  std::vector<qxdk::bench::Ratio> ratios;
  for (const Road& road : kRoads) {
    const std::string name = RoadName(road);
    const struct {
      const char* prefix;
      Figure figure;
    } figures[] = {{"BM_Latency/", Figure::kLatency},
                   {"BM_Bound/", Figure::kBound},
                   {"BM_BoundWithoutFeatures/", Figure::kBoundWithoutFeatures}};
    for (const auto& f : figures) {
      benchmark::RegisterBenchmark((f.prefix + name).c_str(), BM_Figure, road, f.figure)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMicrosecond);
    }
    names.push_back("BM_Latency/" + name + "/iterations:1/manual_time");
    names.push_back("BM_Bound/" + name + "/iterations:1/manual_time");
    names.push_back("BM_BoundWithoutFeatures/" + name + "/iterations:1/manual_time");
    names.push_back(std::string(road.network) + " (side " + std::to_string(road.side) + ") on " + road.march +
                    ": latency / bound");
    names.push_back(std::string(road.network) + " (side " + std::to_string(road.side) + ") on " + road.march +
                    ": latency / bound without feature traffic");
    const size_t at = names.size() - 5;
    ratios.push_back({names[at + 3].c_str(), names[at].c_str(), names[at + 1].c_str(), road.target});
    ratios.push_back({names[at + 4].c_str(), names[at].c_str(), names[at + 2].c_str(), 0});
  }
  const int status = qxdk::bench::RunAndPrintRatios(argc, argv, ratios);
  std::filesystem::remove_all(WorkDir());
  return status;
}
