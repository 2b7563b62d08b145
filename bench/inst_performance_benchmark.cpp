// The performance estimate as the layer-group search uses it: many threads pricing Insts on one
// shared configuration. The same mixed Inst set is priced by one thread and by eight; the estimate
// keeps no shared mutable state, so eight threads should reach at least six times the one-thread
// rate. Prints the ratio of the times per round, eight threads / one thread (target: at most 1 / 6).
//
// On a machine shared with other work the eight threads get fewer than eight processors and the
// time ratio says how many they got; the processor time of all threads per round, against one
// thread's, says whether they did more work than one thread: 1.00 on a machine of 15 processors
// at a load of 16 to 35, while the time ratio was 0.19 to 0.36.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "common/layout_helpers.h"
#include "common/tqf_base.h"
#include "inst/all_insts.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

// An Inst of a chosen type that the estimate prices from its tensors alone.
class PricedInst : public Inst {
 public:
  PricedInst(int32_t type, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
      : Inst("priced", {std::move(in)}, {std::move(out)}), type_(type) {}
  PricedInst(const PricedInst&) = default;
  std::shared_ptr<Inst> Clone() const override { return CloneAs<PricedInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return type_; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst& other) const override { return other.GetType() == type_; }
  uint64_t Hash() const override { return static_cast<uint64_t>(type_); }

 private:
  int32_t type_;
};

std::shared_ptr<Tensor> MakeTensor(const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                                   uint32_t element_type = ELEMENT_TYPE_INT8, uint32_t layout = LAYOUT_NHWC_NATIVE) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = layout;
  t->attributes->ddr_dim = dims.AlignCeil(GetLayoutBlockShape(layout));
  return t;
}

std::shared_ptr<Inst> MakeConv(uint32_t size, uint32_t channels, uint32_t kernel) {
  auto in = MakeTensor("in", kTensorFeature, {1, size, size, channels});
  auto weight = MakeTensor("w", kTensorWeight, {channels, kernel, kernel, channels});
  // Dense values: the estimate asks whether the weight is sparse enough for the sparse mode.
  weight->SetData(std::vector<int8_t>(uint64_t{channels} * kernel * kernel * channels, 1));
  auto bias = MakeTensor("b", kTensorBias, {1, 1, 1, channels}, ELEMENT_TYPE_INT32);
  auto out = MakeTensor("out", kTensorFeature, {1, size, size, channels});
  const int32_t pad = static_cast<int32_t>(kernel / 2);
  auto conv = MakeConvInst("conv", in, weight, bias, nullptr, out, {kernel, kernel}, {pad, pad}, {1, 1}, 1);
  conv->conv_type = ConvKind::NORMAL;
  return conv;
}

// Convolutions of several kernels and sizes (the working-mode search), reorders and multiplies.
std::vector<std::shared_ptr<Inst>> MakeMixedInsts() {
  std::vector<std::shared_ptr<Inst>> insts;
  for (uint32_t i = 0; i < 16; ++i) {
    insts.push_back(MakeConv(16 + 8 * (i % 4), 32 << (i % 3), 1 + 2 * (i % 4)));
    insts.push_back(std::make_shared<PricedInst>(
        REORDER, MakeTensor("r_in", kTensorFeature, {1, 8 + i, 64, 32}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H32W4C),
        MakeTensor("r_out", kTensorFeature, {1, 8 + i, 64, 32}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H16W8C)));
    auto a = MakeTensor("a", kTensorFeature, {1, 8, 32 + i, 16});
    auto b = MakeTensor("b", kTensorFeature, {1, 8, 32 + i, 16});
    insts.push_back(
        MakeElementwiseInst("mul", ElementwiseInst::MUL, {a, b}, MakeTensor("m", kTensorFeature, {1, 8, 32 + i, 16})));
  }
  return insts;
}

constexpr int kRounds = 64;  // passes over the Inst set per benchmark iteration, split between the threads

// The configuration and the Insts every thread of a run shares, as the layer-group search shares
// them; made by the first thread before the timing starts.
struct Shared {
  std::unique_ptr<MarchConfig> march = MakeMarchConfig(kMarchV31);
  std::vector<std::shared_ptr<Inst>> insts = MakeMixedInsts();
};

const Shared& GetShared() {
  static const Shared shared;
  return shared;
}

void BM_EvaluateInstPerformance(benchmark::State& state) {
  const Shared& shared = GetShared();
  const int threads = state.threads();
  uint64_t sum = 0;
  const double start = bench::ProcessCpuNs();
  for (auto _ : state) {
    for (int round = state.thread_index(); round < kRounds; round += threads) {
      for (const auto& inst : shared.insts) sum += shared.march->EvaluateInstPerformance(*inst)->cost;
    }
  }
  benchmark::DoNotOptimize(sum);
  // The loop's first and last steps wait for every thread: thread 0's span covers all their work.
  if (state.thread_index() == 0) bench::SetProcessCpuCounter(state, start);
  state.SetItemsProcessed(state.iterations() * (kRounds / threads) * static_cast<int64_t>(shared.insts.size()));
}
BENCHMARK(BM_EvaluateInstPerformance)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  // Times per round over the Inst set: an iteration of each thread of eight prices kRounds / 8
  // rounds, and the benchmark counts the iterations of all threads.
  constexpr double kRounds = 64;
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"EvaluateInstPerformance time per round, 8 threads / 1 thread",
        "BM_EvaluateInstPerformance/real_time/threads:8", "BM_EvaluateInstPerformance/real_time/threads:1", 1.0 / 6.0,
        kRounds / 8, kRounds}});
}
