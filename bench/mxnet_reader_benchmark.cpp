// Reading MXNet symbol files of generated chains: the time per node of a 10,000-node chain
// against a 1,000-node chain read in the same run (at most 1.5 times slower per node).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/ratio_main.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/inst.h"

namespace {

using nlohmann::json;

// A model input quantiser followed by channel means, each reading the previous node.
std::string WriteChain(int nodes) {
  json list = json::array();
  list.push_back({{"op", "null"}, {"name", "data"}, {"attr", json::object()}, {"inputs", json::array()}});
  list.push_back({{"op", "null"}, {"name", "data_shift"}, {"inputs", json::array()}});
  list.push_back({{"op", "QuantiInput"}, {"name", "q"}, {"attr", json::object()}, {"inputs", {{0, 0, 0}, {1, 0, 0}}}});
  for (int i = 3; i < nodes; ++i) {
    list.push_back({{"op", "QuantiMean"},
                    {"name", "mean" + std::to_string(i)},
                    {"attr", json::object()},
                    {"inputs", {{i - 1, 0, 0}}}});
  }
  const json symbol = {{"nodes", list}, {"arg_nodes", {0, 1}}, {"heads", {{nodes - 1, 0, 0}}}};
  const std::string path = "/tmp/qxdk_mxnet_chain_" + std::to_string(getpid()) + "_" + std::to_string(nodes) + ".json";
  std::ofstream(path) << symbol.dump();
  return path;
}

void BM_ReadMxnetChain(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const std::string path = WriteChain(nodes);
  for (auto _ : state) benchmark::DoNotOptimize(qxdk::ReadMxnetSymbolJson(path));
  std::remove(path.c_str());
  state.counters["per_node"] = benchmark::Counter(
      static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadMxnetChain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"per-node time, 10,000 nodes against 1,000 nodes", "BM_ReadMxnetChain/10000",
                                          "BM_ReadMxnetChain/1000", 1.5, 10000, 1000}});
}
