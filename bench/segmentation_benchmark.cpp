// Timing of the heterogeneous reorder over 20,000 instructions in alternating CPU and accelerator
// chains, against one CollectUniqueTensors walk of the same list measured in the same run (the
// target: below 30 walks).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "march/v31_config.h"
#include "pass/passes.h"

namespace qxdk {
namespace {

// The march's own execution target is not built; here CPU instructions are SOFTMAX_DIV_SUM.
class ChainMarch : public V31Config {
 public:
  ChainMarch() : V31Config(kMarchV31) {}
  uint32_t GetExecutionTarget(const Inst& inst) const override { return inst.GetType() == SOFTMAX_DIV_SUM ? 2 : 1; }
};

class ChainInst : public Inst {
 public:
  ChainInst(int32_t type, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
      : Inst("chain", {std::move(in)}, {std::move(out)}), type_(type) {}
  std::shared_ptr<Inst> Clone() const override { return nullptr; }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return type_; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst&) const override { return false; }
  uint64_t Hash() const override { return 0; }

 private:
  int32_t type_;
};

std::shared_ptr<Tensor> Feature() {
  auto t = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 8, 8, 16});
  return t;
}

// Chains of 50 alternate between the accelerator and the CPU, each reading the last output of the
// one before; a CPU instruction on the model input stands last, so the reorder moves it first.
std::vector<std::shared_ptr<Inst>> MakeChains(size_t count) {
  constexpr size_t kChain = 50;
  auto input = Feature();
  input->SetFeatureType(kFeatureModelInput);
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<Tensor> prev = input;
  for (size_t i = 0; i + 1 < count; ++i) {
    auto out = Feature();
    insts.push_back(std::make_shared<ChainInst>((i / kChain) % 2 == 0 ? CONV : SOFTMAX_DIV_SUM, prev, out));
    prev = out;
  }
  insts.push_back(std::make_shared<ChainInst>(SOFTMAX_DIV_SUM, input, Feature()));
  return insts;
}

void BM_ReorderHeterogeneousLayers(benchmark::State& state) {
  const std::vector<std::shared_ptr<Inst>> insts = MakeChains(20000);
  ChainMarch march;
  CompilerOptions options;

  double walk_seconds = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(CollectUniqueTensors(insts.begin(), insts.end()));
    walk_seconds =
        std::min(walk_seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  double reorder_seconds = 0;
  int64_t runs = 0;
  pass::PassReorderHeterogeneousLayers reorder;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Inst>> copy = insts;
    pass::PassManager pm(&march, &options, std::move(copy), nullptr);
    const auto start = std::chrono::steady_clock::now();
    reorder.Run(pm);
    reorder_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    if (pm.num_changes_ != 1) state.SkipWithError("the reorder did not move the last instruction");
  }
  const double ratio = reorder_seconds / static_cast<double>(runs) / walk_seconds;
  state.counters["walks"] = ratio;
  std::printf("reorder of 20000 instructions: %.2f CollectUniqueTensors walks (target below 30)\n", ratio);
}
BENCHMARK(BM_ReorderHeterogeneousLayers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

BENCHMARK_MAIN();
