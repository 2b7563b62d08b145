// Timing of V31Config::TransformInsts over 5,000 concatenations and channel shuffles against a
// loop that makes the same slice fills and buffer clones directly, from a plan read off one
// lowering beforehand (the target: within 3 times the direct loop).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "common/sram_range.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

constexpr size_t kInsts = 5000;

using InstList = std::vector<std::shared_ptr<Inst>>;

std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = LAYOUT_NHCW_256W;
  return t;
}

// Channel orders of 16 channels: four runs reversed, two halves swapped, every other pair.
const std::vector<int32_t> kOrders[] = {
    {12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3},
    {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7},
    {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13},
};

// A chain in which concatenations along h of the previous output with a fresh tensor alternate
// with shuffles that bring it back to the same extent; every third shuffle writes only half of
// its output channels.
InstList MakeInsts() {
  InstList insts;
  insts.reserve(kInsts);
  const T4<uint32_t> half(1, 4, 256, 16);
  const T4<uint32_t> whole(1, 8, 256, 16);
  std::shared_ptr<Tensor> prev = Feature("in", half);
  for (size_t i = 0; i < kInsts; i += 2) {
    const std::string id = std::to_string(i);
    auto joined = Feature("t" + id, whole);
    insts.push_back(MakeConcatSplitInst("concat" + id, 1, {prev, Feature("x" + id, half)}, {joined},
                                        {static_cast<int32_t>(whole.h)}));
    auto out = Feature("t" + id + "s", whole);
    auto shuffle = std::make_shared<ShuffleInst>("shuffle" + id, joined, out, kOrders[i / 2 % 3]);
    if (i / 2 % 3 == 2) shuffle->SetOutputWrittenRoi(Roi({0, 0, 0, 4}, {1, 8, 256, 8}));
    insts.push_back(shuffle);
    // The next concatenation reads the top half of this output.
    prev = out->CreateChild(Roi({0, 0, 0, 0}, half));
  }
  for (const auto& inst : insts) {
    inst->core_id = 0;
    inst->segment_id = 0;
  }
  return insts;
}

// The view of the buffer that a concatenation's slice fill writes in place.
struct PlannedView {
  Roi roi;
  T4<uint32_t> aligned;
  std::string name;
  SramRange range;
  SramPosition position;
};

// One slice fill as the lowering made it.
struct PlannedFill {
  std::string name;
  std::shared_ptr<Tensor> input;
  bool has_view = false;
  PlannedView view;
  std::shared_ptr<Tensor> output;
  T4<int32_t> begin, end, step, output_begin, output_end, output_step;
  int32_t work_mode = 0;
  Roi written;
  Roi reference;
};

// The slice fills of one lowered Inst, and the buffer clone they share (none for a shuffle).
struct PlannedInst {
  Inst* origin = nullptr;
  std::shared_ptr<Tensor> buffer_source;
  std::string buffer_name;
  std::vector<PlannedFill> fills;
};

std::vector<PlannedInst> PlanFrom(const InstList& lowered) {
  std::vector<PlannedInst> plan;
  for (const auto& inst : lowered) {
    const auto& f = dynamic_cast<const SliceFillInst&>(*inst);
    if (plan.empty() || plan.back().origin != f.original_inst.get()) {
      plan.emplace_back();
      plan.back().origin = f.original_inst.get();
    }
    PlannedInst& owner = plan.back();
    PlannedFill p;
    p.name = f.name;
    p.input = f.inputs.at(0);
    if (f.inputs.size() == 2) {
      const Tensor& view = *f.inputs[1];
      if (owner.buffer_source == nullptr) {
        Tensor* root = owner.origin->outputs.at(0)->GetParentOrSelf();
        owner.buffer_source = root->shared_from_this();
        owner.buffer_name = view.GetParent()->name;
      }
      p.has_view = true;
      p.view = {Roi(view.root_offset, view.real_dim), view.GetAlignedDim(), view.name, view.sram_range,
                view.sram_position};
    }
    p.output = f.outputs.at(0);
    p.begin = f.begin_;
    p.end = f.end_;
    p.step = f.step_;
    p.output_begin = f.output_begin_;
    p.output_end = f.output_end_;
    p.output_step = f.output_step_;
    p.work_mode = f.work_mode_;
    p.written = f.written_roi;
    p.reference =
        Roi(f.written_roi.coord + f.written_margin_begin,
            (f.written_roi.OuterEndCoord() - f.written_margin_end - f.written_roi.coord - f.written_margin_begin)
                .ToUnsigned());
    owner.fills.push_back(std::move(p));
  }
  return plan;
}

InstList MakeDirectly(const std::vector<PlannedInst>& plan) {
  InstList result;
  result.reserve(plan.size() * 3);
  for (const PlannedInst& planned : plan) {
    std::shared_ptr<Tensor> buffer;
    if (planned.buffer_source != nullptr) {
      buffer = planned.buffer_source->Clone();
      buffer->DetachFromParent();
      buffer->ResetFeatureType();
      buffer->name = planned.buffer_name;
    }
    for (const PlannedFill& p : planned.fills) {
      std::vector<std::shared_ptr<Tensor>> inputs{p.input};
      if (p.has_view) {
        std::shared_ptr<Tensor> view = buffer->CreateChild(p.view.roi);
        view->SetAlignedDim(p.view.aligned);
        view->name = p.view.name;
        view->sram_range = p.view.range;
        view->sram_position = p.view.position;
        inputs.push_back(std::move(view));
      }
      auto fill = MakeSliceFillInst(p.name, std::move(inputs), {p.output}, p.begin, p.end, p.step, p.output_begin,
                                    p.output_end, p.output_step);
      fill->work_mode_ = p.work_mode;
      fill->SetOutputWrittenRoi(p.written, p.reference);
      fill->SetOriginalInst(planned.origin);
      result.push_back(std::move(fill));
    }
  }
  return result;
}

const V31Config& Config() {
  static const V31Config config(kMarchV31);
  return config;
}

// The instructions and the plan of their lowering. Both benchmarks make both, so that each times
// its loop on a heap in the same state (the plan keeps the heap's top in use, which spares the
// loop the page faults of memory handed back between iterations).
struct Setup {
  InstList insts = MakeInsts();
  std::vector<PlannedInst> plan = PlanFrom(Config().TransformInsts(insts));
};

void BM_TransformInsts(benchmark::State& state) {
  const Setup setup;
  for (auto _ : state) {
    InstList lowered = Config().TransformInsts(setup.insts);
    benchmark::DoNotOptimize(lowered.data());
    // Releasing the lowered list is not lowering: it runs untimed, on both sides alike.
    state.PauseTiming();
    lowered.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TransformInsts)->Unit(benchmark::kMillisecond);

void BM_MakeSliceFillsDirectly(benchmark::State& state) {
  const Setup setup;
  if (setup.plan.size() != setup.insts.size()) state.SkipWithError("an Inst was kept instead of lowered");
  for (auto _ : state) {
    InstList made = MakeDirectly(setup.plan);
    benchmark::DoNotOptimize(made.data());
    state.PauseTiming();
    made.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MakeSliceFillsDirectly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"V31 TransformInsts over 5000 concats and shuffles vs the same slice fills and clones made directly",
        "BM_TransformInsts", "BM_MakeSliceFillsDirectly", 3.0}});
}
