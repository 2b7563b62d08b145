// Timing of the second revision's reordering by estimated cycles: ReorderByEstimatedCycles of a
// function call of 100,000 instructions (50,000 compute instructions of eight kinds, each after
// one setting, in one window closed by a return) against std::stable_sort of the instructions'
// (estimate, opcode, position) keys (the target: within 3 times). Both are the medians of five
// repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "backend/assembler/q7_vmin_workaround.h"
#include "bench/ratio_main.h"
#include "isa/q7/q7_instructions.h"

namespace {

using namespace qxdk;

constexpr size_t kGroups = 50000;

template <typename T>
std::shared_ptr<BInst> Filled(uint32_t field = 0, uint32_t value = 0) {
  auto inst = std::make_shared<T>();
  for (size_t f = 0; f < T::kFieldCount; ++f) inst->SetFieldValue(f, 0);
  if (value != 0) inst->SetFieldValue(field, value);
  return inst;
}

std::shared_ptr<BInst> Compute(size_t i) {
  switch (i % 8) {
    case 0:
      return Filled<isa::Q7APooling>();
    case 1:
      return Filled<isa::Q7AConv>(11, 2);
    case 2:
      return Filled<isa::Q7AReorder>(5, 1);
    case 3:
      return Filled<isa::Q7AStore>();
    case 4:
      return Filled<isa::Q7AConv>();
    case 5:
      return Filled<isa::Q7ALoad>();
    case 6:
      return Filled<isa::Q7AConv>(11, 1);
    default:
      return Filled<isa::Q7ARoiResize>();
  }
}

const BInstList& Instructions() {
  static const BInstList list = [] {
    BInstList l;
    l.reserve(2 * kGroups + 1);
    for (size_t i = 0; i < kGroups; ++i) {
      l.push_back(Filled<isa::Q7ASetFeature>());
      l.push_back(Compute(i));
    }
    l.push_back(Filled<isa::Q7AReturn>());
    return l;
  }();
  return list;
}

void BM_ReorderByEstimatedCycles(benchmark::State& state) {
  const BInstList& list = Instructions();
  for (auto _ : state) benchmark::DoNotOptimize(ReorderByEstimatedCycles(list));
}
BENCHMARK(BM_ReorderByEstimatedCycles)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_StableSortOfKeys(benchmark::State& state) {
  const BInstList& list = Instructions();
  for (auto _ : state) {
    std::vector<std::tuple<int, uint32_t, size_t>> keys;
    keys.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const uint32_t opcode = list[i]->GetOpcode();
      keys.emplace_back(opcode >= 32 ? EstimateInstCycles(*list[i]) : 0, opcode, i);
    }
    std::stable_sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_StableSortOfKeys)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"ReorderByEstimatedCycles of 100,000 instructions vs a stable sort of their keys",
        "BM_ReorderByEstimatedCycles/repeats:5", "BM_StableSortOfKeys/repeats:5", 3.0}});
}
