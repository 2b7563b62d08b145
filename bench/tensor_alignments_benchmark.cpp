// The whole-graph tensor alignment against one walk of the per-instruction rule over the same
// graph: a chain of 10,000 views whose only change comes from its last instruction, so the fixed
// point should cost a few walks, not one walk per instruction (the target: within 4 walks).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/ratio_main.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

// An instruction of a chosen kind and view mode, nothing else.
class ChainInst : public Inst {
 public:
  ChainInst(int32_t type, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out, bool view)
      : Inst("chain", {std::move(in)}, {std::move(out)}), type_(type), view_(view) {}
  ChainInst(const ChainInst&) = default;
  std::shared_ptr<Inst> Clone() const override { return CloneAs<ChainInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return type_; }
  bool GetViewMode() const override { return view_; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst& other) const override { return other.GetType() == type_; }
  uint64_t Hash() const override { return static_cast<uint64_t>(type_); }

 private:
  int32_t type_;
  bool view_;
};

std::shared_ptr<Tensor> Feature(int i) {
  auto t = Tensor::CreateFeature("t" + std::to_string(i), ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 8, 8, 8});
  return t;
}

std::vector<std::shared_ptr<Inst>> MakeChain(int length) {
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<Tensor> previous = Feature(0);
  for (int i = 1; i < length; ++i) {
    auto next = Feature(i);
    insts.push_back(std::make_shared<ChainInst>(CHANGE_VIEW, previous, next, true));
    previous = next;
  }
  // The only instruction that changes an alignment, on a tensor no view reads.
  insts.push_back(std::make_shared<ChainInst>(SPLIT_CHANNEL_MAX, previous, Feature(length), false));
  return insts;
}

struct Chain {
  std::unique_ptr<MarchConfig> march = MakeMarchConfig(kMarchV31);
  std::vector<std::shared_ptr<Inst>> insts = MakeChain(10000);
  TensorAlignmentMap settled = march->DetermineTensorAlignments(insts);
};

const Chain& TheChain() {
  static const Chain chain;
  return chain;
}

void BM_DetermineTensorAlignments(benchmark::State& state) {
  const Chain& c = TheChain();
  for (auto _ : state) benchmark::DoNotOptimize(c.march->DetermineTensorAlignments(c.insts));
}
BENCHMARK(BM_DetermineTensorAlignments)->Unit(benchmark::kMillisecond);

// The reference: one walk of the per-instruction rule over the settled alignments.
void BM_OneWalk(benchmark::State& state) {
  const Chain& c = TheChain();
  for (auto _ : state) {
    for (const auto& inst : c.insts) benchmark::DoNotOptimize(c.march->GetTensorAlignments(*inst, c.settled));
  }
}
BENCHMARK(BM_OneWalk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"whole-graph tensor alignment of 10,000 views against one walk",
                                          "BM_DetermineTensorAlignments", "BM_OneWalk", 4}});
}
