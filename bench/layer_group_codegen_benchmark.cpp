// Timing of first-generation group code generation (LayerGroup::GenerateCode) of a group of 16
// element-wise instructions cut into 1x16x4x2 tiles, against the work it cannot avoid, measured in
// the same run: making the same clones (Inst::CloneWithTensorMap), children and transfers alone
// (the target: within 3.5 times that).
//
// Besides the clones and transfers the generation works out each tile's requirements again, its
// regions inferred backward and aligned forward, which the reference is handed. In a profile
// (instructions counted) of LayerGroup::GenerateCode, LayerGroup::CollectTileRequirements is
// about half (InferTileUsingRois 25%, InferTileTouchingRois 23%, Roi::Intersect alone 9%) and the
// tile bodies (GenerateTileBody: the clones, children and transfers) 45%; measured 2.99 to 3.27.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_codegen.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/sram_allocator.h"
#include "bench/ratio_main.h"
#include "common/layout_helpers.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

const T4<uint32_t> kSn{1, 16, 4, 2};
constexpr int kInsts = 16;

std::shared_ptr<Tensor> MakeTensor(const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                                   uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = LAYOUT_NHWC_32C;
  const T4<uint32_t> block = GetLayoutBlockShape(t->attributes->layout);
  t->attributes->min_loadstore_alignment = block;
  t->attributes->min_sram_layout_alignment = block;
  t->attributes->stage_dim_a = block;
  return t;
}

// 16 element-wise operations with per-channel constants in a chain over 1x64x32x64 features, in
// the form the first generation runs them, and an instruction after them.
struct Group {
  Group() : march(true), allocator(MakeSramAllocator(&march)) {
    const T4<uint32_t> dims{1, 64, 32, 64};
    const std::shared_ptr<Tensor> row = MakeTensor("row", kTensorLiteral, {1, 1, 1, 64});
    const std::shared_ptr<Tensor> kernel = MakeTensor("kernel", kTensorLiteral, {1, 36, 8, 4});
    const std::shared_ptr<Tensor> column = MakeTensor("column", kTensorLiteral, {64, 1, 1, 1});
    std::shared_ptr<Tensor> x = MakeTensor("x0", kTensorFeature, dims);
    for (int i = 0; i < kInsts + 1; ++i) {
      std::shared_ptr<Tensor> y = MakeTensor("x" + std::to_string(i + 1), kTensorFeature, dims);
      insts.push_back(MakeElementwiseInst("e" + std::to_string(i), 8, {x, row, kernel, column}, y));
      insts.back()->pe_number = 1;
      x = y;
    }
    group = MakeLayerGroup(&march, nullptr, allocator, std::make_shared<LayerGroupRunInfo>(), nullptr, insts, 0,
                           kInsts - 1, "lg", true, 1, {});
    layer_group_choices_t choices;
    choices.sn = kSn;
    result = group->TryCompile(choices, false);
  }

  Q7Q7AConfig march;
  std::shared_ptr<SramAllocator> allocator;
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<LayerGroup> group;
  LayerGroup::TryAllocationResult result;
};

Group& TheGroup() {
  static Group group;
  return group;
}

void BM_GenerateCode(benchmark::State& state) {
  Group& g = TheGroup();
  if (g.result.status_code != LayerGroup::SUCCESS) state.SkipWithError("the trial failed");
  for (auto _ : state) {
    std::vector<std::shared_ptr<Inst>> insts = g.group->GenerateCode(g.result, 1, false);
    benchmark::DoNotOptimize(insts.size());
  }
}
BENCHMARK(BM_GenerateCode)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The reference: the generated list made again without deciding anything: each operand's child
// of its region, then each clone through a map of the children and each transfer by its maker.
void BM_SameClonesAndTransfers(benchmark::State& state) {
  Group& g = TheGroup();
  if (g.result.status_code != LayerGroup::SUCCESS) state.SkipWithError("the trial failed");
  const std::vector<std::shared_ptr<Inst>> generated = g.group->GenerateCode(g.result, 1, false);
  for (auto _ : state) {
    std::unordered_map<const Tensor*, std::shared_ptr<Tensor>> children;
    std::vector<std::shared_ptr<Inst>> made;
    made.reserve(generated.size());
    for (const auto& inst : generated) {
      Inst::TensorMap map;
      for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
        Tensor* t = inst->GetInputOutput(i);
        auto& child = children[t];
        if (child == nullptr) {
          child = t->GetParentOrSelf()->CreateChild(Roi(t->root_offset, t->real_dim));
          child->name = t->name;
        }
        map[t] = child;
      }
      if (inst->GetType() == LOAD) {
        made.push_back(MakeLoadInst(inst->name, map[inst->OutputAt()]));
      } else if (inst->GetType() == STORE) {
        made.push_back(MakeStoreInst(inst->name, map[inst->GetInput()]));
      } else {
        made.push_back(Inst::CloneWithTensorMap(*inst, map));
      }
      made.back()->SetOutputWrittenRoi(inst->GetOutputWrittenRoi());
    }
    benchmark::DoNotOptimize(made.size());
  }
}
BENCHMARK(BM_SameClonesAndTransfers)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"LayerGroup::GenerateCode of 16 instructions at 1x16x4x2 vs making its clones and transfers alone",
        "BM_GenerateCode/repeats:5", "BM_SameClonesAndTransfers/repeats:5", 3.5}});
}
