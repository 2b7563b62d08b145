// Timing of making a layer group of 32 instructions in the middle of a model of 5,000 pooling and
// element-wise instructions, on both generations, against one pass over the model that marks which
// of the group's tensors an instruction outside the group reads, measured in the same run (the
// target: within 6 such passes on the first generation, 7 on the second).
//
// The second generation's group does one thing more in its walk over the model: it records, for
// every tensor from the group's first instruction to the model's end (some 7,500 tensors of 2,500
// instructions here), the first instruction that uses it, in an ordered map the code generation
// asks later. In a profile (instructions counted) of its MakeLayerGroup that walk (ScanModel) is
// 77%, and the map's nodes and their balancing about 40% (malloc 27%, rebalancing 11%, the
// inserts 4%); measured 6.26 to 6.52.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/sram_allocator.h"
#include "bench/ratio_main.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

constexpr uint32_t kModelInsts = 5000;
constexpr uint32_t kGroupInsts = 32;
constexpr uint32_t kFirst = (kModelInsts - kGroupInsts) / 2;
constexpr uint32_t kLast = kFirst + kGroupInsts - 1;

std::shared_ptr<Tensor> Feature(const std::string& name) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 32, 32, 16});
  return t;
}

// A chain of 3 x 3 poolings in which every fourth instruction adds the tensor of four steps back,
// so tensors are read both by the next instruction and further on.
std::vector<std::shared_ptr<Inst>> MakeModel() {
  std::vector<std::shared_ptr<Tensor>> tensors = {Feature("input")};
  tensors[0]->SetFeatureType(kFeatureModelInput);
  std::vector<std::shared_ptr<Inst>> insts;
  for (uint32_t i = 0; i < kModelInsts; ++i) {
    const std::string n = std::to_string(i);
    auto out = Feature("t" + n);
    if (i + 1 == kModelInsts) out->SetAsModelOutput();
    if (i % 4 == 3) {
      insts.push_back(
          MakeElementwiseInst("add" + n, ElementwiseInst::ADD, {tensors.back(), tensors[tensors.size() - 4]}, out));
    } else {
      insts.push_back(std::make_shared<PoolingInst>("pool" + n, tensors.back(), out, HwPair<uint32_t>{3, 3},
                                                    HwPair<int32_t>{1, 1}, HwPair<uint32_t>{1, 1}, 0));
    }
    tensors.push_back(out);
  }
  return insts;
}

const std::vector<std::shared_ptr<Inst>>& Model() {
  static const std::vector<std::shared_ptr<Inst>> insts = MakeModel();
  return insts;
}

template <typename March>
void MakeGroups(benchmark::State& state, const March& march) {
  const std::vector<std::shared_ptr<Inst>>& insts = Model();
  auto allocator = MakeSramAllocator(&march);
  auto run_info = std::make_shared<LayerGroupRunInfo>();
  for (auto _ : state) {
    std::shared_ptr<LayerGroup> group =
        MakeLayerGroup(&march, nullptr, allocator, run_info, nullptr, insts, kFirst, kLast, "lg", true, 1, {});
    if (group->output_tensors_.empty()) state.SkipWithError("the group has no outputs");
    benchmark::DoNotOptimize(group.get());
  }
}

void BM_MakeLayerGroupQ7(benchmark::State& state) { MakeGroups(state, Q7Q7AConfig(false)); }
BENCHMARK(BM_MakeLayerGroupQ7)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_MakeLayerGroupV31(benchmark::State& state) { MakeGroups(state, V31Config(kMarchV31)); }
BENCHMARK(BM_MakeLayerGroupV31)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The reference: one walk over the instructions outside the group, marking the group's tensors
// they read.
void BM_MarkOutsideReaders(benchmark::State& state) {
  const std::vector<std::shared_ptr<Inst>>& insts = Model();
  std::unordered_set<const Tensor*> group_tensors;
  for (uint32_t i = kFirst; i <= kLast; ++i) {
    for (const auto& t : insts[i]->inputs) group_tensors.insert(t.get());
    for (const auto& t : insts[i]->outputs) group_tensors.insert(t.get());
  }
  for (auto _ : state) {
    std::unordered_set<const Tensor*> read_outside;
    for (uint32_t i = 0; i < insts.size(); ++i) {
      if (i >= kFirst && i <= kLast) continue;
      for (const auto& t : insts[i]->inputs) {
        if (group_tensors.count(t.get()) != 0) read_outside.insert(t.get());
      }
    }
    if (read_outside.empty()) state.SkipWithError("nothing outside reads the group");
    benchmark::DoNotOptimize(read_outside.size());
  }
}
BENCHMARK(BM_MarkOutsideReaders)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"MakeLayerGroup (first generation) vs one pass over the model",
                                          "BM_MakeLayerGroupQ7/repeats:5", "BM_MarkOutsideReaders/repeats:5", 6.0},
                                         {"MakeLayerGroup (second generation) vs one pass over the model",
                                          "BM_MakeLayerGroupV31/repeats:5", "BM_MarkOutsideReaders/repeats:5", 7.0}});
}
