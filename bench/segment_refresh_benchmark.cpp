// The refresh around every code-generation step on 1,000 segments of 100 Insts against one walk
// that collects the distinct tensors of each segment: the refresh should cost little more.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "compiler/compiler.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"

namespace {

constexpr uint32_t kSegments = 1000;
constexpr uint32_t kInstsPerSegment = 100;

using qxdk::Inst;
using qxdk::Tensor;

std::shared_ptr<Tensor> HeapFeature(const std::string& name) {
  auto tensor = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDimVector({1, 4, 4, 16});
  tensor->attributes->located_region = 4;
  return tensor;
}

// One chain through all segments: the first Inst of each segment reads the last output of the
// segment before, so every segment boundary holds an intermediate feature.
std::vector<qxdk::CodegenState> MakeSegments() {
  std::vector<qxdk::CodegenState> segments(kSegments);
  std::shared_ptr<Tensor> previous = HeapFeature("in");
  for (uint32_t s = 0; s < kSegments; ++s) {
    for (uint32_t i = 0; i < kInstsPerSegment; ++i) {
      auto out = HeapFeature("t");
      segments[s].insts.push_back(
          std::make_shared<qxdk::NopInst>("nop", std::vector{previous}, std::vector<std::shared_ptr<Tensor>>{out}));
      previous = out;
    }
  }
  return segments;
}

std::unique_ptr<qxdk::Compiler> MakeCompilerFor(std::vector<qxdk::CodegenState> segments) {
  qxdk::CompilerOptions options;
  options.parsed = 1;
  options.march = qxdk::kMarchQ7;
  options.march_copy = qxdk::kMarchQ7;
  options.output_dir = "./";
  options.pe_num = 1;
  std::vector<std::shared_ptr<Inst>> insts = {segments[0].insts[0]};
  auto compiler =
      std::make_unique<qxdk::Compiler>(std::move(options), std::move(insts), qxdk::ProductionCompileSteps());
  compiler->segments = std::move(segments);
  return compiler;
}

void BM_RefreshSegmentInfo(benchmark::State& state) {
  auto compiler = MakeCompilerFor(MakeSegments());
  for (auto _ : state) {
    compiler->RefreshSegmentInfo();
    benchmark::ClobberMemory();
  }
}

void BM_CollectUniqueTensorsPerSegment(benchmark::State& state) {
  const std::vector<qxdk::CodegenState> segments = MakeSegments();
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& segment : segments) {
      total += qxdk::CollectUniqueTensors(segment.insts.begin(), segment.insts.end()).size();
    }
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_RefreshSegmentInfo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectUniqueTensorsPerSegment)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"RefreshSegmentInfo / CollectUniqueTensors over every segment",
                                          "BM_RefreshSegmentInfo", "BM_CollectUniqueTensorsPerSegment", 3.0}});
}
