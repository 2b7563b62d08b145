// Code-generation segment work on large inputs: merging 10,000 critical ranges against sorting
// them, and the segment tensor check of 10,000 Insts against one walk over their tensors.
//
// The check's target is 3.5 walks. The check walks the Insts' tensors three times where the
// reference walks them once: once for the span of their ids (its marks are an array over that
// span), once over the outputs to mark what is defined and listed, once over the inputs to mark
// what is read and to list the segment's inputs, and then the tensors that must be used. In a
// profile (instructions counted) the check's own loops are 86%, the extents of the inputs
// (Tensor::GetRealDim and its mapper) 7%, Tensor::GetParent 3%; measured 3.01 to 3.10.
#include <algorithm>

#include "backend/codegen_state.h"
#include "backend/critical_ranges.h"
#include "bench/ratio_main.h"
#include "inst/inst.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"

namespace {

constexpr int kCount = 10000;

std::shared_ptr<qxdk::Tensor> Feature(const std::string& name, int32_t region) {
  auto tensor = qxdk::Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDimVector({1, 4, 4, 8});
  if (region != qxdk::kFeatureNormal) tensor->SetFeatureType(region);
  return tensor;
}

// 3 x kCount Insts with one raw range of one to three Insts starting at every third; every
// seventh range reaches into the next one, so that merging has work to do.
struct RangeInput {
  std::vector<std::shared_ptr<qxdk::Inst>> insts;
  qxdk::RawCriticalRanges raw;
  RangeInput() {
    for (int i = 0; i < 3 * kCount; ++i) {
      auto inst = qxdk::MakeInst<qxdk::NopInst>("nop", std::vector<std::shared_ptr<qxdk::Tensor>>{},
                                                std::vector<std::shared_ptr<qxdk::Tensor>>{});
      inst->core_id = 0;
      insts.push_back(inst);
    }
    for (int r = 0; r < kCount; ++r) {
      const int first = 3 * r;
      const int last = std::min(3 * kCount - 1, first + (r % 7 == 0 ? 3 : r % 3));
      raw[insts.cbegin() + first] = insts.cbegin() + last;
    }
  }
};

const RangeInput& Ranges() {
  static const RangeInput input;
  return input;
}

void BM_MergeCriticalRanges(benchmark::State& state) {
  const RangeInput& input = Ranges();
  for (auto _ : state) {
    auto merged = qxdk::MergeCriticalRanges(input.raw);
    benchmark::DoNotOptimize(merged.data());
  }
}
BENCHMARK(BM_MergeCriticalRanges);

// The reference: the same ranges copied into a list and sorted.
void BM_SortRanges(benchmark::State& state) {
  const RangeInput& input = Ranges();
  std::vector<std::pair<qxdk::InstPosition, qxdk::InstPosition>> pairs(input.raw.rbegin(), input.raw.rend());
  for (auto _ : state) {
    auto copy = pairs;
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_SortRanges);

// A chain of kCount Insts, each also reading a model input of its own and every tenth writing a
// model output.
struct SegmentInput {
  qxdk::CodegenState segment;
  SegmentInput() {
    segment.index = 1;
    auto previous = Feature("first", qxdk::kFeatureModelInput);
    for (int i = 0; i < kCount; ++i) {
      auto out = Feature("t" + std::to_string(i), i % 10 == 0 ? qxdk::kFeatureModelOutput : qxdk::kFeatureNormal);
      auto side = Feature("in" + std::to_string(i), qxdk::kFeatureModelInput);
      segment.insts.push_back(qxdk::MakeInst<qxdk::NopInst>("nop", std::vector{previous, side}, std::vector{out}));
      previous = out;
    }
  }
};

const SegmentInput& Segment() {
  static const SegmentInput input;
  return input;
}

void BM_CheckSegmentTensors(benchmark::State& state) {
  qxdk::CodegenState segment = Segment().segment;
  for (auto _ : state) {
    segment.outputs.clear();
    segment.CheckSegmentTensors();
    benchmark::DoNotOptimize(segment.inputs.data());
  }
}
BENCHMARK(BM_CheckSegmentTensors);

// The reference: one walk over every input and output of the Insts, reading each root's extent.
void BM_WalkSegmentTensors(benchmark::State& state) {
  const qxdk::CodegenState& segment = Segment().segment;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& inst : segment.insts) {
      for (const auto& tensor : inst->inputs) sum += tensor->GetParentOrSelf()->GetRealDim().c;
      for (const auto& tensor : inst->outputs) sum += tensor->GetParentOrSelf()->GetRealDim().c;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_WalkSegmentTensors);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"MergeCriticalRanges of 10,000 ranges against their sort", "BM_MergeCriticalRanges", "BM_SortRanges", 3.0},
       {"CheckSegmentTensors of 10,000 Insts against one walk of their tensors", "BM_CheckSegmentTensors",
        "BM_WalkSegmentTensors", 3.5}});
}
