// The input split of a 100,000-instruction chain in three parts against one pass of
// CollectTouchedRoisByTensor over the same chain: the whole step should cost a few such passes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "compiler/codegen/input_split_segments.h"
#include "compiler/compiler.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "inst/split_by_input_dims.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"

namespace {

using qxdk::Inst;
using qxdk::Roi;
using qxdk::T4;
using qxdk::Tensor;
using InstList = std::vector<std::shared_ptr<Inst>>;

constexpr uint32_t kInsts = 100000;
const T4<uint32_t> kDims(1, 3, 4, 16);

Roi Rows(uint32_t rows) { return Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, rows, 4, 16)); }

std::shared_ptr<Tensor> Root(const std::string& name) {
  auto tensor = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDimVector({kDims.n, kDims.h, kDims.w, kDims.c});
  return tensor;
}

// A model input of three rows and one segment: row r is loaded at the start of the r-th third,
// and a chain of moves carries the rows loaded so far, each into a view of a tensor of its own.
// An addition joins each newly loaded row to the chain, so the thirds land in parts 0, 1 and 2.
InstList MakeChain() {
  auto x = Root("x");
  x->attributes->region = qxdk::kFeatureModelInput;
  x->SetInputIndex(0);
  InstList insts;
  insts.reserve(kInsts);
  std::shared_ptr<Tensor> previous;
  for (uint32_t row = 0; row < 3; ++row) {
    auto loaded = x->CreateChild(Roi(T4<int32_t>(0, static_cast<int32_t>(row), 0, 0), T4<uint32_t>(1, 1, 4, 16)));
    auto load = qxdk::MakeLoadInst("load" + std::to_string(row), loaded);
    load->SetOutputWrittenRoi(Roi(T4<int32_t>(0, static_cast<int32_t>(row), 0, 0), T4<uint32_t>(1, 1, 4, 16)));
    insts.push_back(load);
    if (previous != nullptr) {
      auto joined = Root("joined")->CreateChild(Rows(3));
      auto add = qxdk::MakeElementwiseInst("join", qxdk::ElementwiseInst::ADD, {previous, loaded}, joined);
      add->SetOutputWrittenRoi(Rows(row + 1));
      insts.push_back(add);
      previous = joined;
    } else {
      previous = loaded;
    }
    const uint32_t end = kInsts * (row + 1) / 3;
    while (insts.size() < end) {
      auto next = Root("t")->CreateChild(Rows(3));
      auto move = qxdk::MakeMoveTensorInst("move", previous, next);
      move->SetOutputWrittenRoi(Rows(row + 1));
      insts.push_back(move);
      previous = next;
    }
  }
  for (const auto& inst : insts) inst->core_id = 0;
  return insts;
}

std::unique_ptr<qxdk::Compiler> MakeSplitCompiler() {
  qxdk::CompilerOptions options;
  options.parsed = 1;
  options.march = qxdk::kMarchQ7;
  options.march_copy = qxdk::kMarchQ7;
  options.output_dir = "./";
  options.pe_num = 1;
  constexpr double kKeep = 4294967295.0;
  options.split_dims = {{{kKeep, 1, kKeep, kKeep}, {kKeep, 2, kKeep, kKeep}}};
  // The Compiler is made over a graph of its own; the step reads only the segment list.
  InstList graph = {std::make_shared<qxdk::NopInst>("nop", std::vector{Root("in")}, std::vector{Root("out")})};
  auto compiler =
      std::make_unique<qxdk::Compiler>(std::move(options), std::move(graph), qxdk::ProductionCompileSteps());
  InstList insts = MakeChain();
  qxdk::CodegenState segment;
  segment.pe_number = 1;
  segment.insts = std::move(insts);
  compiler->segments.push_back(std::move(segment));
  return compiler;
}

void BM_SplitInputSegments(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<qxdk::Compiler> compiler = MakeSplitCompiler();
    state.ResumeTiming();
    compiler->SplitInputSegments();
    state.PauseTiming();
    if (compiler->segments.size() != 3) state.SkipWithError("the chain is not in three parts");
    compiler.reset();
    state.ResumeTiming();
  }
}

void BM_CollectTouchedRoisByTensor(benchmark::State& state) {
  const InstList insts = MakeChain();
  const std::unique_ptr<qxdk::MarchConfig> march = qxdk::MakeMarchConfig(qxdk::kMarchQ7);
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& inst : insts) total += qxdk::CollectTouchedRoisByTensor(*march, *inst).size();
    benchmark::DoNotOptimize(total);
  }
}

// Medians of five repetitions each, so that one slow run on a busy machine does not decide.
BENCHMARK(BM_SplitInputSegments)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CollectTouchedRoisByTensor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"input split of a 100,000-instruction chain / one CollectTouchedRoisByTensor pass",
        "BM_SplitInputSegments/iterations:3/repeats:5", "BM_CollectTouchedRoisByTensor/repeats:5", 8.0}});
}
