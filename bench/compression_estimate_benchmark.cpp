// The compression estimate over 64 MiB of sparse int8 weights beside the packet compressor alone
// over the same bytes: what the estimate adds is counting zeros and walking the graph.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "bench/ratio_main.h"
#include "common/weight_packet_compression.h"
#include "compiler/memory/compression_estimates.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "runtime/base/element_type.h"

namespace {

using qxdk::T4;

// Times EstimateCompression on a graph of one instruction against CompressWeightPackets called
// directly on the same weight, and passes both benchmark names to RunAndPrintRatios with a limit
// of 1.5. Both sides draw on one shared Fixture holding the march, the weight and the reorder
// instruction that reads it. The direct call takes its lane and header settings from that same
// march.
const T4<uint32_t> kDims{64, 64, 64, 256};  // 64 MiB of int8

struct Fixture {
  std::unique_ptr<qxdk::MarchConfig> march = qxdk::MakeMarchConfig(qxdk::kMarchV31);
  std::shared_ptr<qxdk::Tensor> weight;
  std::vector<std::shared_ptr<qxdk::Inst>> insts;
  Fixture() {
    weight = qxdk::Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDim(kDims);
    // One byte per element, 64 * 64 * 64 * 256 = 67,108,864 in all. The small values run from -15
    // to 15 and include zero, so the share of zeros is 1/2 + 1/62, about 52%.
    std::vector<int8_t> data(kDims.reduceMultiply());
    std::mt19937 gen(3);
    // About half the bytes zero, the rest small: a sparse weight.
    for (auto& v : data) v = (gen() & 1) != 0 ? 0 : static_cast<int8_t>(static_cast<int>(gen() % 31) - 15);
    weight->SetData(std::move(data));
    auto out = qxdk::Tensor::CreateFeature("out", ELEMENT_TYPE_INT8);
    out->SetDefaultDimVectorMapper(false);
    out->SetRealDim(kDims);
    insts.push_back(qxdk::MakeReorderInst("r", weight, out));
  }
};

// Built on the first call, which both benchmarks make ahead of their loops, so generating the
// weight is not timed.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_EstimateCompression(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    // A new set for each iteration, so no call starts with the stages of an earlier one.
    std::set<int> stages;
    qxdk::EstimateCompression(*f.march, f.insts, stages);
    benchmark::DoNotOptimize(f.weight->attributes->compression_ratio_high);
  }
}

void BM_CompressWeightPackets(benchmark::State& state) {
  Fixture& f = Shared();
  const std::vector<int8_t>& data = f.weight->GetData<int8_t>();
  // Twice the input, 128 MiB, allocated before the loop so that its cost stays out of the
  // measurement.
  std::vector<uint8_t> out(2 * data.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(qxdk::CompressWeightPackets(data.data(), static_cast<uint32_t>(data.size()),
                                                         f.march->compression_lane_bytes,
                                                         f.march->compression_header_lanes, out.data()));
  }
}

BENCHMARK(BM_EstimateCompression)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressWeightPackets)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"EstimateCompression / CompressWeightPackets over the same 64 MiB",
                                          "BM_EstimateCompression", "BM_CompressWeightPackets", 1.5}});
}
