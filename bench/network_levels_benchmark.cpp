// What the optimising levels buy on whole networks: the ResNet-50- and MobileNet-v1-shaped int8
// networks (224 x 224 x 3, 1000 classes) compiled for doraq, velna2 and velna at -O0 and -O3,
// with the compile time of each and the latency that qxdk-sim's run of the packed model reports
// (its perf summary, so the time the hardware would take, not the simulator's own). Besides:
// the ResNet-shaped doraq compile at -O3 on 8, 4, 2 and 1 threads (whose packed models must be the
// same bytes; QXDK_NETWORK_BENCH_THREADS, such as "8,1", names fewer), and a second compile with a
// search cache against the first that filled it.
//
// After the runs a summary gives, per network and march, the -O3 compile's time and processor time
// (the compiling child's user and system time over all its threads) beside -O0's, with their
// -O3/-O0 ratios, and the speed-up of each thread count over one thread.
//
// The speed-up of 8 threads (target: 4 or more) wants 8 free processors. The compile's parts on
// one thread (reading the model and reordering the weights before the search, the writing of the
// packed model after it: about 0.3 s of processor time of one thread's 16 s) and the tenth more
// processor time of 8 threads bound it; on a machine shared with other work the threads
// wait for processors (17.6 s of waiting in all in a compile of 7.6 s on 15 processors at a load
// of 17; speed-ups of 2.7 to 3.3 at loads of 11 to 26), which the ratio then shows.
//
// Every compile and every simulation runs in a child process, as the programs would. A road that
// does not compile or simulate prints its error as that benchmark's error and the others go on.
// Each compile and each run is done once: the benchmark's time is the measured one, set by hand.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "compiler/compile_driver.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/network_models.h"
#include "tools/sim/simulator_main.h"

namespace {

constexpr unsigned kInputSide = 224;
const char* const kNetworks[] = {"resnet50", "mobilenet_v1"};
const char* const kMarches[] = {"doraq", "velna2", "velna"};
const char* const kLevels[] = {"O0", "O3"};

// QXDK_NETWORK_BENCH_DIR names a folder that keeps the packed models after the run (to compare
// two builds' bytes); without it a temporary folder is used and removed.
const char* KeptDir() { return std::getenv("QXDK_NETWORK_BENCH_DIR"); }

std::string& WorkDir() {
  static std::string dir =
      KeptDir() != nullptr ? std::string(KeptDir()) : "/tmp/qxdk_network_levels_benchmark_" + std::to_string(getpid());
  return dir;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The networks' layer-IR files and one deterministic input, written once.
const std::map<std::string, std::string>& Models() {
  static const std::map<std::string, std::string> models = [] {
    std::filesystem::create_directories(WorkDir());
    qxdk::NetworkOptions options;
    options.input_side = kInputSide;
    options.classes = 1000;
    std::map<std::string, std::string> m;
    m["resnet50"] = WorkDir() + "/resnet50.qxir";
    m["mobilenet_v1"] = WorkDir() + "/mobilenet_v1.qxir";
    qxdk::qxir::SaveQxirModelFile(m["resnet50"], qxdk::BuildResNet50Network(options).layers);
    qxdk::qxir::SaveQxirModelFile(m["mobilenet_v1"], qxdk::BuildMobileNetV1Network(options).layers);
    std::string input(size_t{kInputSide} * kInputSide * 3, '\0');
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 37 % 251);
    std::ofstream(WorkDir() + "/input.bin", std::ios::binary) << input;
    return m;
  }();
  return models;
}

// The last line of a child's output that names what went wrong, else its last line.
std::string ErrorLine(const qxdk::ChildResult& child) {
  std::istringstream lines(child.output);
  std::string line;
  std::string last;
  std::string named;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    last = line;
    if (named.empty() && (line.find("rror") != std::string::npos || line.find("nsupported") != std::string::npos ||
                          line.find("not implemented") != std::string::npos)) {
      named = line;
    }
  }
  std::string text = named.empty() ? last : named;
  if (child.signal != 0) text = "signal " + std::to_string(child.signal) + ": " + text;
  return text.empty() ? "status " + std::to_string(child.exit_code) : text;
}

struct Compiled {
  bool ok = false;
  double seconds = 0;      // wall clock
  double cpu_seconds = 0;  // user and system time of the compiling child, over all its threads
  std::string qxm;
  std::string error;
};

// User and system time of the children that have ended and been waited for.
double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Compiles `network` into `qxm` in a child and times the child.
Compiled Compile(const std::string& network, const std::string& march, const std::string& level, unsigned jobs,
                 const std::string& qxm, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> words = {
      "qxdk-cc", "-f", "qxir",           "-m",   Models().at(network), "--march", march,
      "-o",      qxm,  "--input-layout", "NHWC", "-" + level,          "-j",      std::to_string(jobs)};
  words.insert(words.end(), extra.begin(), extra.end());
  std::filesystem::remove(qxm);
  const double cpu_before = ChildrenCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const qxdk::ChildResult child = qxdk::RunMainInChild(
      [](int argc, char** argv) { return qxdk::RunCompileDriver(argc, argv).status; }, words, 3600);
  Compiled c;
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.cpu_seconds = ChildrenCpuSeconds() - cpu_before;
  c.qxm = qxm;
  c.ok = child.exit_code == 0 && std::filesystem::exists(qxm);
  if (!c.ok) c.error = "compile: " + ErrorLine(child);
  return c;
}

std::string RoadName(const std::string& network, const std::string& march, const std::string& level) {
  return network + "_" + march + "_" + level;
}

// The compile of each road at 8 threads, kept for its simulation.
std::map<std::string, Compiled>& Compiles() {
  static std::map<std::string, Compiled> compiles;
  return compiles;
}

const Compiled& CompileRoad(const std::string& network, const std::string& march, const std::string& level) {
  const std::string road = RoadName(network, march, level);
  auto found = Compiles().find(road);
  if (found == Compiles().end()) {
    found = Compiles().emplace(road, Compile(network, march, level, 8, WorkDir() + "/" + road + ".qxm")).first;
  }
  return found->second;
}

void BM_Compile(benchmark::State& state, std::string network, std::string march, std::string level) {
  const Compiled& c = CompileRoad(network, march, level);
  for (auto _ : state) {
    if (!c.ok) {
      state.SkipWithError(c.error.c_str());
      break;
    }
    state.SetIterationTime(c.seconds);
  }
  state.counters["cpu_s"] = c.cpu_seconds;
}

// qxdk-sim runs the road's packed model with --perf; the latency is its summary's.
void BM_SimulatedLatency(benchmark::State& state, std::string network, std::string march, std::string level) {
  const Compiled& c = CompileRoad(network, march, level);
  std::string error = c.error;
  double latency_us = 0;
  if (c.ok) {
    const std::string road = RoadName(network, march, level);
    const std::string out = WorkDir() + "/" + road + "_sim";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    const qxdk::ChildResult sim = qxdk::RunMainInChild(
        qxdk::SimulatorMain, {"qxdk-sim", "-f", c.qxm, "-n", road, "-o", out, "-i", WorkDir() + "/input.bin", "--perf"},
        3600);
    std::ifstream in(out + "/perf_summary.json");
    const nlohmann::json summary = nlohmann::json::parse(in, nullptr, false);
    if (sim.exit_code != 0) {
      error = "simulate: " + ErrorLine(sim);
    } else if (!summary.is_object() || !summary.contains("latency (us)")) {
      error = "simulate: no latency in perf_summary.json";
    } else {
      latency_us = summary["latency (us)"].get<double>();
    }
    std::filesystem::remove_all(out);
  }
  for (auto _ : state) {
    if (latency_us <= 0) {
      state.SkipWithError(error.empty() ? "simulate: no latency" : error.c_str());
      break;
    }
    state.SetIterationTime(latency_us * 1e-6);
  }
  state.counters["latency_us"] = latency_us;
}

// The thread counts of the ResNet-shaped doraq -O3 compile, most first; 8, the road's own
// compile, is always one of them.
std::vector<unsigned> ThreadCounts() {
  std::set<unsigned, std::greater<>> counts = {8, 4, 2, 1};
  if (const char* text = std::getenv("QXDK_NETWORK_BENCH_THREADS"); text != nullptr) {
    counts = {8};
    std::istringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
      const int n = std::atoi(item.c_str());
      if (n > 0) counts.insert(static_cast<unsigned>(n));
    }
  }
  return std::vector<unsigned>(counts.begin(), counts.end());
}

// The compiles by thread count, each kept for the summary.
std::map<unsigned, Compiled>& ThreadCompiles() {
  static std::map<unsigned, Compiled> compiles;
  return compiles;
}

// The ResNet-shaped doraq compile at -O3 on `jobs` threads; the packed model of fewer threads
// must be the bytes of the one of 8 (the thread count is left out of the recorded command).
void BM_SearchThreads(benchmark::State& state, unsigned jobs) {
  const Compiled& eight = CompileRoad("resnet50", "doraq", "O3");
  Compiled c = eight;
  if (jobs != 8 && eight.ok) {
    const std::string copy = WorkDir() + "/resnet50_doraq_O3_j8.qxm";
    std::filesystem::copy_file(eight.qxm, copy, std::filesystem::copy_options::overwrite_existing);
    c = Compile("resnet50", "doraq", "O3", jobs, eight.qxm);
    if (c.ok && ReadBytes(copy) != ReadBytes(c.qxm)) {
      c.ok = false;
      c.error = "the packed model on " + std::to_string(jobs) + " threads differs from the one on 8";
    }
    std::filesystem::rename(copy, eight.qxm);
  }
  ThreadCompiles()[jobs] = c;
  for (auto _ : state) {
    if (!c.ok) {
      state.SkipWithError(c.error.c_str());
      break;
    }
    state.SetIterationTime(c.seconds);
  }
  state.counters["cpu_s"] = c.cpu_seconds;
}

// The summary of the compile times; a road that did not compile says so.
void PrintCompileSummary() {
  const auto figures = [](const Compiled* c) {
    if (c == nullptr) return std::string("not run");
    if (!c->ok) return "failed (" + c->error + ")";
    char text[96];
    std::snprintf(text, sizeof text, "%.2f s, processor time %.2f s", c->seconds, c->cpu_seconds);
    return std::string(text);
  };
  const auto found = [](const std::string& road) -> const Compiled* {
    const auto it = Compiles().find(road);
    return it == Compiles().end() ? nullptr : &it->second;
  };
  for (const char* network : kNetworks) {
    for (const char* march : kMarches) {
      const Compiled* o3 = found(RoadName(network, march, "O3"));
      const Compiled* o0 = found(RoadName(network, march, "O0"));
      std::printf("compile: %s-shaped network on %s: -O3 %s; -O0 %s", network, march, figures(o3).c_str(),
                  figures(o0).c_str());
      if (o3 != nullptr && o0 != nullptr && o3->ok && o0->ok && o0->seconds > 0 && o0->cpu_seconds > 0) {
        std::printf("; -O3/-O0 %.2f, processor time %.2f", o3->seconds / o0->seconds,
                    o3->cpu_seconds / o0->cpu_seconds);
      }
      std::printf("\n");
    }
  }
  const auto one = ThreadCompiles().find(1);
  for (const auto& [jobs, c] : ThreadCompiles()) {
    std::printf("threads: resnet50-shaped doraq -O3 compile on %u: %s", jobs, figures(&c).c_str());
    if (one != ThreadCompiles().end() && one->second.ok && c.ok && c.seconds > 0) {
      std::printf("; speed-up over 1 thread %.2f", one->second.seconds / c.seconds);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

// Two doraq -O3 compiles with one new cache file: the first fills it, the second reads it. The
// second's packed model must be the first's bytes.
struct CachedPair {
  Compiled first;
  Compiled second;
  std::string error;
};

const CachedPair& CacheCompiles(const std::string& network) {
  static std::map<std::string, CachedPair> pairs;
  auto found = pairs.find(network);
  if (found != pairs.end()) return found->second;
  CachedPair& p = pairs[network];
  const std::string cache = WorkDir() + "/" + network + "_cache.json";
  std::filesystem::remove(cache);
  const std::string qxm = WorkDir() + "/" + network + "_doraq_O3_cache.qxm";
  p.first = Compile(network, "doraq", "O3", 8, qxm, {"--cache", cache});
  if (!p.first.ok) {
    p.error = p.first.error;
    return p;
  }
  const std::string first_bytes = ReadBytes(qxm);
  p.second = Compile(network, "doraq", "O3", 8, qxm, {"--cache", cache});
  if (!p.second.ok) {
    p.error = p.second.error;
  } else if (ReadBytes(qxm) != first_bytes) {
    p.error = "the packed model compiled from the cache differs from the first";
  }
  return p;
}

void BM_CacheCompile(benchmark::State& state, std::string network, bool second) {
  const CachedPair& p = CacheCompiles(network);
  for (auto _ : state) {
    if (!p.error.empty()) {
      state.SkipWithError(p.error.c_str());
      break;
    }
    state.SetIterationTime(second ? p.second.seconds : p.first.seconds);
  }
  state.counters["cpu_s"] = second ? p.second.cpu_seconds : p.first.cpu_seconds;
}

std::string Name(const char* what, const std::string& network, const std::string& march, const std::string& level) {
  return std::string(what) + "/" + network + "/" + march + "/" + level;
}

// The name the reporter gives a benchmark registered under `name`.
std::string Reported(const std::string& name) { return name + "/iterations:1/manual_time"; }

}  // namespace

int main(int argc, char** argv) {
  for (const char* network : kNetworks) {
    for (const char* march : kMarches) {
      for (const char* level : kLevels) {
        benchmark::RegisterBenchmark(Name("BM_Compile", network, march, level).c_str(), BM_Compile, network, march,
                                     level)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (const char* network : kNetworks) {
    for (const char* march : kMarches) {
      for (const char* level : kLevels) {
        benchmark::RegisterBenchmark(Name("BM_SimulatedLatency", network, march, level).c_str(), BM_SimulatedLatency,
                                     network, march, level)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  for (const unsigned jobs : ThreadCounts()) {
    benchmark::RegisterBenchmark(("BM_SearchThreads/resnet50/doraq/O3/jobs:" + std::to_string(jobs)).c_str(),
                                 BM_SearchThreads, jobs)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* network : kNetworks) {
    for (const bool second : {false, true}) {
      benchmark::RegisterBenchmark(
          (std::string("BM_CacheCompile/") + network + "/doraq/O3/" + (second ? "second" : "first")).c_str(),
          BM_CacheCompile, network, second)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }

  // The ratio texts and names outlive the list that points at them.
  std::vector<std::string> texts;
  std::vector<std::string> names;
  texts.reserve(32);
  names.reserve(64);
  std::vector<qxdk::bench::Ratio> ratios;
  const auto add = [&](const std::string& what, const std::string& numerator, const std::string& denominator,
                       double target) {
    texts.push_back(what);
    names.push_back(Reported(numerator));
    names.push_back(Reported(denominator));
    ratios.push_back({texts.back().c_str(), names[names.size() - 2].c_str(), names.back().c_str(), target});
  };
  for (const char* network : kNetworks) {
    for (const char* march : kMarches) {
      add(std::string("simulated latency of the ") + network + "-shaped network on " + march + ", -O3 against -O0",
          Name("BM_SimulatedLatency", network, march, "O3"), Name("BM_SimulatedLatency", network, march, "O0"), 0.9);
    }
  }
  // The -O3 compile against -O0's, a figure to read: no target.
  for (const char* network : kNetworks) {
    for (const char* march : kMarches) {
      add(std::string("compile time of the ") + network + "-shaped network on " + march + ", -O3 against -O0",
          Name("BM_Compile", network, march, "O3"), Name("BM_Compile", network, march, "O0"), 0);
    }
  }
  // Speed-up 4 or more: 1 thread's time over 8 threads' is at least 4, so 8's over 1's is at most 0.25.
  add("the resnet50-shaped doraq -O3 compile on 8 threads against 1", "BM_SearchThreads/resnet50/doraq/O3/jobs:8",
      "BM_SearchThreads/resnet50/doraq/O3/jobs:1", 0.25);
  for (const char* network : kNetworks) {
    add(std::string("a second doraq -O3 compile of the ") + network + "-shaped network with --cache against the first",
        std::string("BM_CacheCompile/") + network + "/doraq/O3/second",
        std::string("BM_CacheCompile/") + network + "/doraq/O3/first", 0.3);
  }
  const int status = qxdk::bench::RunAndPrintRatios(argc, argv, ratios);
  PrintCompileSummary();
  if (KeptDir() == nullptr) std::filesystem::remove_all(WorkDir());
  return status;
}
