// Timing of the live-tensor ordering over 100 chains of 100 instructions from one model input,
// joined by a tree of two-input concats, against a plain topological sort of the same list
// measured in the same run (the target: within 20 sorts).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio_main.h"
#include "inst/view_insts.h"
#include "march/v31_config.h"
#include "pass/passes.h"

namespace qxdk {
namespace {

// Builds one graph of 10,099 instructions (100 chains of 100 and 99 concats) and times two ways of
// ordering it. Graph keeps the list for the whole run; each iteration copies only the pointers, so
// both benchmarks pay for that copy and share the same instructions and tensors. ChainInst
// supplies just the edges of the graph: its overrides return fixed answers and Clone gives null,
// so it suits only code that does not clone instructions.
class ChainInst : public Inst {
 public:
  ChainInst(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
      : Inst("chain", {std::move(in)}, {std::move(out)}) {}
  std::shared_ptr<Inst> Clone() const override { return nullptr; }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return POOLING; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst&) const override { return false; }
  uint64_t Hash() const override { return 0; }
};

std::shared_ptr<Tensor> Feature(uint32_t channels) {
  auto t = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 8, 8, channels});
  return t;
}

std::vector<std::shared_ptr<Inst>> MakeChainsAndConcatTree() {
  constexpr int kChains = 100;
  constexpr int kChainLength = 100;
  auto input = Feature(16);
  input->SetFeatureType(kFeatureModelInput);
  std::vector<std::shared_ptr<Inst>> insts;
  std::deque<std::shared_ptr<Tensor>> ends;
  for (int c = 0; c < kChains; ++c) {
    // Every chain starts from the same tensor, so the model input has 100 readers.
    std::shared_ptr<Tensor> prev = input;
    for (int i = 0; i < kChainLength; ++i) {
      auto out = Feature(16);
      insts.push_back(std::make_shared<ChainInst>(prev, out));
      prev = out;
    }
    ends.push_back(prev);
  }
  // Takes two tensors from the front and queues their concat at the back, one tensor fewer each
  // time. 100 ends of 16 channels become 50 of 32, then 25 of 64; the odd one left then joins a
  // 128, giving 192, which is why the channels are added up and not doubled.
  while (ends.size() > 1) {
    auto a = ends.front();
    ends.pop_front();
    auto b = ends.front();
    ends.pop_front();
    const uint32_t channels = a->GetRealDim().c + b->GetRealDim().c;
    auto out = Feature(channels);
    // The queue is empty here only for the last pair, so just the final tensor, with 100 * 16 =
    // 1600 channels, becomes the model output.
    if (ends.empty()) out->SetAsModelOutput();
    insts.push_back(MakeConcatSplitInst("concat", 3, {a, b}, {out}, {static_cast<int32_t>(channels)}));
    ends.push_back(out);
  }
  return insts;
}

// Kahn's algorithm over the producers of the inputs: the order a scheduler without any cost
// model would give.
std::vector<std::shared_ptr<Inst>> TopologicalSort(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::unordered_map<const Tensor*, size_t> producer;
  // Looks at the first output only, which is enough as each instruction of this graph has one.
  // Tensors are told apart by address, since they all share a name.
  for (size_t i = 0; i < insts.size(); ++i) producer[insts[i]->outputs[0].get()] = i;
  std::vector<uint32_t> waiting(insts.size(), 0);
  std::vector<std::vector<size_t>> readers(insts.size());
  for (size_t i = 0; i < insts.size(); ++i) {
    for (const auto& in : insts[i]->inputs) {
      auto p = producer.find(in.get());
      // The model input has no producer and is not waited for, which leaves the head of each chain
      // ready at once.
      if (p == producer.end()) continue;
      readers[p->second].push_back(i);
      ++waiting[i];
    }
  }
  std::vector<size_t> ready;
  // Pushed in reverse so that the lowest index is popped first. A reader that becomes ready goes
  // on top, so chain 0 runs to its end, then chain 1, then the concat of the two.
  for (size_t i = insts.size(); i-- > 0;) {
    if (waiting[i] == 0) ready.push_back(i);
  }
  std::vector<std::shared_ptr<Inst>> order;
  order.reserve(insts.size());
  while (!ready.empty()) {
    const size_t i = ready.back();
    ready.pop_back();
    order.push_back(insts[i]);
    for (size_t r : readers[i]) {
      if (--waiting[r] == 0) ready.push_back(r);
    }
  }
  // Instructions on a cycle would never become ready and would be missing here, which the caller's
  // size check reports.
  return order;
}

const std::vector<std::shared_ptr<Inst>>& Graph() {
  static const std::vector<std::shared_ptr<Inst>> insts = MakeChainsAndConcatTree();
  return insts;
}

void BM_TopologicalSort(benchmark::State& state) {
  const std::vector<std::shared_ptr<Inst>>& insts = Graph();
  for (auto _ : state) {
    std::vector<std::shared_ptr<Inst>> copy = insts;
    std::vector<std::shared_ptr<Inst>> order = TopologicalSort(copy);
    if (order.size() != insts.size()) state.SkipWithError("the sort lost instructions");
    benchmark::DoNotOptimize(order.data());
  }
}
BENCHMARK(BM_TopologicalSort)->Unit(benchmark::kMillisecond);

void BM_SortLayerByTotalSizeOfLiveTensor(benchmark::State& state) {
  const std::vector<std::shared_ptr<Inst>>& insts = Graph();
  V31Config march(kMarchV31);
  CompilerOptions options;
  pass::PassSortLayerByTotalSizeOfLiveTensor sort;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Inst>> copy = insts;
    // The manager takes over the copy, so each iteration sorts from the original order and the
    // list in Graph stays as built.
    pass::PassManager pm(&march, &options, std::move(copy), nullptr);
    sort.Run(pm);
    if (pm.insts_.size() != insts.size()) state.SkipWithError("the sort lost instructions");
    benchmark::DoNotOptimize(pm.insts_.data());
  }
}
BENCHMARK(BM_SortLayerByTotalSizeOfLiveTensor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"live-tensor order vs topological sort", "BM_SortLayerByTotalSizeOfLiveTensor", "BM_TopologicalSort", 20.0}});
}
