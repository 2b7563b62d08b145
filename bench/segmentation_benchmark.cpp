// Timing of the heterogeneous reorder over 20,000 instructions in alternating CPU and accelerator
// chains, against one CollectUniqueTensors walk of the same list measured in the same run (the
// target: below 30 walks).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/ratio_main.h"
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

const std::vector<std::shared_ptr<Inst>>& Chains() {
  static const std::vector<std::shared_ptr<Inst>> insts = MakeChains(20000);
  return insts;
}

void BM_ReorderHeterogeneousLayers(benchmark::State& state) {
  const std::vector<std::shared_ptr<Inst>>& insts = Chains();
  ChainMarch march;
  CompilerOptions options;
  pass::PassReorderHeterogeneousLayers reorder;
  for (auto _ : state) {
    // The pass manager over a fresh copy of the list is set-up, not the reorder.
    state.PauseTiming();
    auto pm = std::make_unique<pass::PassManager>(&march, &options, std::vector<std::shared_ptr<Inst>>(insts), nullptr);
    state.ResumeTiming();
    reorder.Run(*pm);
    state.PauseTiming();
    if (pm->num_changes_ != 1) state.SkipWithError("the reorder did not move the last instruction");
    pm.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReorderHeterogeneousLayers)->Unit(benchmark::kMillisecond);

void BM_CollectUniqueTensors(benchmark::State& state) {
  const std::vector<std::shared_ptr<Inst>>& insts = Chains();
  for (auto _ : state) benchmark::DoNotOptimize(CollectUniqueTensors(insts.begin(), insts.end()));
}
BENCHMARK(BM_CollectUniqueTensors)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"reorder of 20,000 instructions against one CollectUniqueTensors walk",
                                          "BM_ReorderHeterogeneousLayers", "BM_CollectUniqueTensors", 30}});
}
