// Timing of the precise slot tracker over 192 slots against the part of its work that it cannot
// do without: building the same window entries and looking up the same dependences in the index
// of the window's entries, read off one run beforehand (the target: within 1.7 times that), and of
// 100,000 Insts against 10,000 (the target: within 16 times). The same dependences found by testing
// every pair of the window, as the tracker did before it had the index, are a figure to compare.
// The index of line runs made both lists faster (some 233 -> 225 ms and 23 -> 19 ms) and the
// look-ups alone more (186 -> 141 ms): adding entries is now the tracker's dearest part, and at
// every slide the waiting entries of the half that stays are added again (38% of the adds of
// ResNet-50's velna compile), which the one pass of the look-ups alone does not do and which
// weighs on long lists; the ratios read 1.54-1.59 and 12.1-14.5 where they read 1.22-1.25 and
// 8.9-10.1 before. An index kept across slides would take those adds away.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/slot_tracker/dependence_index.h"
#include "backend/slot_tracker/dependency_analysis.h"
#include "backend/slot_tracker/schedule_result.h"
#include "backend/slot_tracker/slot_tracker.h"
#include "backend/slot_tracker/tracker_entry_builder.h"
#include "bench/ratio_main.h"
#include "common/tqf_base.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "isa/assembler.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

constexpr uint32_t kSlots = 192;
constexpr uint32_t kUnit = 4;
constexpr uint32_t kLines = 64;
constexpr uint32_t kWindow = PreciseTracking::kWindow;
constexpr uint32_t kHalf = kWindow / 2;
using Entry = SlotTrackerEntry<kSlots, kWindow>;
using InstList = std::vector<std::shared_ptr<Inst>>;

// An Inst that touches the whole of its tensors, with its module and cycles.
class BenchInst : public Inst {
 public:
  BenchInst(std::string name, std::vector<std::shared_ptr<Tensor>> in, std::shared_ptr<Tensor> out, uint32_t module,
            uint64_t cycles, uint32_t position)
      : Inst(std::move(name), std::move(in), {std::move(out)}), module(module), cycles(cycles), position(position) {}
  BenchInst(const BenchInst&) = default;
  std::shared_ptr<Inst> Clone() const override { return CloneAs<BenchInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return MOVE_TENSOR; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override {
    std::vector<Roi> rois;
    for (uint32_t i = 0; i < GetInputOutputNumber(); ++i) {
      rois.emplace_back(T4<int32_t>(0, 0, 0, 0), GetInputOutput(i)->GetRealDim());
    }
    return rois;
  }
  Roi GetTensorSramRoi(const Tensor* tensor, const MarchConfig*) const override {
    return Roi(T4<int32_t>(0, 0, 0, 0), tensor->GetRealDim());
  }
  bool IsEqual(const Inst& other) const override { return other.GetType() == MOVE_TENSOR; }
  uint64_t Hash() const override { return MOVE_TENSOR; }

  uint32_t module;
  uint64_t cycles;
  uint32_t position;  ///< in the list
};

// 192 slots of four slices, two convolution modules; a tensor's accesses cover its whole range.
class BenchMarch : public testing::FakeMarchConfig {
 public:
  BenchMarch() : FakeMarchConfig(kMarchV31, 8, kUnit) {
    slice_num = kSlots * kUnit;
    slice_height = kLines;
    min_slice_group_width = kUnit;
    conv_config.module_num = 2;
  }
  std::vector<uint32_t> GetTnxModuleId(const Inst& inst) const override {
    return {static_cast<const BenchInst&>(inst).module};
  }
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    auto record = std::make_shared<TQFBase>();
    record->cost = static_cast<const BenchInst&>(inst).cycles;
    return record;
  }
  SramPosition GetTensorLastSramPosition(const Inst&, const Tensor& tensor, int32_t* wraps) const override {
    *wraps = 0;
    return tensor.sram_range.GetLastPosition();
  }
  bool IsSimpleLoadStore(const Inst&) const override { return false; }
};

class CheckingAssembler : public Assembler {
 public:
  std::shared_ptr<CheckInst> MakeCheck(const std::shared_ptr<Inst>& inst) const override {
    return std::make_shared<CheckInst>(inst->name + "_check", inst);
  }
  std::shared_ptr<BInst> MakeNop() const override { return nullptr; }
  std::shared_ptr<BInst> MakeReturn() const override { return nullptr; }
  BInstList AssembleInst(const MarchConfig&, const CompilerOptions&, const RegisterIndexMap&,
                         const Inst&) const override {
    return {};
  }
  BInstList AssembleInsts(const MarchConfig&, const BInstList&, const WorkaroundBuffers&,
                          const RegisterIndexMap&) const override {
    return {};
  }
  WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig&, const CompilerOptions&) const override { return {}; }
};

const BenchMarch& March() {
  static const BenchMarch march;
  return march;
}

// Half a slot: lines 0 to 31 or 32 to 63 of one slot.
std::shared_ptr<Tensor> HalfSlot(uint32_t slot, uint32_t half) {
  auto t = Tensor::Create("t" + std::to_string(slot) + "_" + std::to_string(half), kTensorFeature, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({2, 1, 1, 32});
  t->attributes->layout = LAYOUT_NCHW_2N32C;
  t->attributes->is_sram_needed = true;
  t->sram_range = SramRange(kUnit, kLines, slot * kUnit, half * kLines / 2, kLines / 2);
  t->sram_position = t->sram_range.GetFirstPosition();
  return t;
}

// Groups of a load, an operation on it and the previous group's result, and a store, walking the
// slots five at a time and the two halves of a slot in turn; the operations alternate between a
// convolution (two modules) and an element-wise module.
InstList MakeInsts(size_t n) {
  std::vector<std::shared_ptr<Tensor>> tensors;
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    for (uint32_t half = 0; half < 2; ++half) tensors.push_back(HalfSlot(slot, half));
  }
  const auto at = [&](uint32_t slot, uint32_t half) { return tensors[(slot % kSlots) * 2 + half]; };
  InstList insts;
  insts.reserve(n);
  const auto add = [&](const std::string& name, std::vector<std::shared_ptr<Tensor>> in, std::shared_ptr<Tensor> out,
                       uint32_t module, uint64_t cycles) {
    if (insts.size() == n) return;
    insts.push_back(std::make_shared<BenchInst>(name, std::move(in), std::move(out), module, cycles,
                                                static_cast<uint32_t>(insts.size())));
  };
  for (uint32_t g = 0; insts.size() < n; ++g) {
    const uint32_t slot = g * 5;
    const uint32_t half = g % 2;
    const std::string id = std::to_string(g);
    add("load" + id, {}, at(slot, half), 5, 40);
    add("op" + id, {at(slot, half), at(slot + kSlots - 4, 1 - half)}, at(slot + 1, half), g % 2 == 0 ? 1 : 2, 60);
    add("store" + id, {at(slot + 1, half)}, at(slot + 2, half), 6, 30);
  }
  return insts;
}

ScheduleResult Schedule(const InstList& insts) {
  const CheckingAssembler assembler;
  SchedulingContext context{assembler};
  ScheduleResult result;
  RunSlotTracker(result, March(), context, insts, kSlots, kUnit, false);
  return result;
}

// Per slide of the window, the Insts of the half that stays that had not completed: with the new
// half, the earlier sides of the pairs the tracker tested then. Read off the order of its check
// instructions, which stand where their Insts completed, by the tracker's own rule for sliding.
std::vector<std::vector<uint32_t>> PlanSlides(const InstList& insts) {
  const ScheduleResult result = Schedule(insts);
  const size_t n = insts.size();
  std::vector<bool> completed(n, false);
  std::vector<uint32_t> half_done((n + kHalf - 1) / kHalf, 0);
  size_t half = 0;
  std::vector<std::vector<uint32_t>> slides;
  for (const auto& inst : result.insts) {
    if (inst->GetType() != CHECK) continue;
    const auto& checked = static_cast<const BenchInst&>(**static_cast<const CheckInst&>(*inst).checked_insts.begin());
    completed[checked.position] = true;
    ++half_done[checked.position / kHalf];
    if (half_done[half] != kHalf) continue;
    ++half;
    const size_t first = half * kHalf;
    std::vector<uint32_t> open;
    for (size_t i = first; i < std::min(n, first + kHalf); ++i) {
      if (!completed[i]) open.push_back(static_cast<uint32_t>(i));
    }
    slides.push_back(std::move(open));
  }
  return slides;
}

// The entries of the window and the dependence tests of the tracker, without the scheduling.
void BuildEntriesAndTest(const InstList& insts, const std::vector<std::vector<uint32_t>>& slides,
                         std::vector<Entry>& window) {
  const BenchMarch& march = March();
  const size_t n = insts.size();
  const auto build = [&](size_t g) {
    std::shared_ptr<Inst> inst = insts[g];
    BuildTrackerEntry<kSlots, kWindow>(march, std::move(inst), static_cast<uint32_t>(g), window[g % kWindow], false,
                                       kUnit);
  };
  const auto test = [&](size_t i, size_t j) {
    Entry& earlier = window[i % kWindow];
    Entry& later = window[j % kWindow];
    if (!AnalyzeDependency<kSlots, kWindow>(march, earlier, later, false, kUnit)) return;
    earlier.succs.set(j % kWindow);
    later.preds.set(i % kWindow);
  };
  const size_t count = std::min<size_t>(n, kWindow);
  for (size_t g = 0; g < count; ++g) build(g);
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = i + 1; j < count; ++j) test(i, j);
  }
  for (size_t s = 0; s < slides.size(); ++s) {
    const size_t first = (s + 1) * kHalf;
    const size_t new_end = std::min(n, first + 2 * kHalf);
    for (size_t g = first + kHalf; g < new_end; ++g) build(g);
    for (size_t g = new_end; g < first + 2 * kHalf; ++g) window[g % kWindow] = Entry();
    for (const uint32_t i : slides[s]) {
      for (size_t j = first + kHalf; j < new_end; ++j) test(i, j);
    }
    for (size_t i = first + kHalf; i < new_end; ++i) {
      for (size_t j = i + 1; j < new_end; ++j) test(i, j);
    }
  }
}

// The entries of the window and the tracker's look-ups of every new entry's dependences in the
// index of the entries before it, without the scheduling.
void BuildEntriesAndLookUp(const InstList& insts, const std::vector<std::vector<uint32_t>>& slides,
                           std::vector<Entry>& window) {
  const BenchMarch& march = March();
  const size_t n = insts.size();
  DependenceIndex<kSlots, kWindow> index(march, kUnit, window);
  const auto build = [&](size_t g) {
    std::shared_ptr<Inst> inst = insts[g];
    BuildTrackerEntry<kSlots, kWindow>(march, std::move(inst), static_cast<uint32_t>(g), window[g % kWindow], false,
                                       kUnit);
  };
  const auto link = [&](size_t j) {
    const uint32_t position = static_cast<uint32_t>(j % kWindow);
    const std::bitset<kWindow> found = index.DependencesOf(position);
    for (size_t p = found._Find_first(); p < kWindow; p = found._Find_next(p)) window[p].succs.set(position);
    window[position].preds |= found;
    index.Add(position);
  };
  const size_t count = std::min<size_t>(n, kWindow);
  for (size_t g = 0; g < count; ++g) build(g);
  index.Clear();
  for (size_t g = 0; g < count; ++g) link(g);
  for (size_t s = 0; s < slides.size(); ++s) {
    const size_t first = (s + 1) * kHalf;
    const size_t new_end = std::min(n, first + 2 * kHalf);
    for (size_t g = first + kHalf; g < new_end; ++g) build(g);
    for (size_t g = new_end; g < first + 2 * kHalf; ++g) window[g % kWindow] = Entry();
    index.Clear();
    for (const uint32_t i : slides[s]) index.Add(i % kWindow);
    for (size_t j = first + kHalf; j < new_end; ++j) link(j);
  }
}

void BM_SlotTracker(benchmark::State& state) {
  const InstList insts = MakeInsts(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The tracker takes its list: the copy it is given, and the release of its result, are not timed.
    state.PauseTiming();
    InstList list = insts;
    state.ResumeTiming();
    const CheckingAssembler assembler;
    SchedulingContext context{assembler};
    ScheduleResult result;
    RunSlotTracker(result, March(), context, std::move(list), kSlots, kUnit, false);
    benchmark::DoNotOptimize(result.insts.data());
    state.PauseTiming();
    result.insts.clear();
    state.ResumeTiming();
  }
}

void BM_EntriesAndDependenceTests(benchmark::State& state) {
  const InstList insts = MakeInsts(static_cast<size_t>(state.range(0)));
  const std::vector<std::vector<uint32_t>> slides = PlanSlides(insts);
  for (auto _ : state) {
    std::vector<Entry> window(kWindow);
    BuildEntriesAndTest(insts, slides, window);
    benchmark::DoNotOptimize(window.data());
    state.PauseTiming();
    window.clear();
    state.ResumeTiming();
  }
}

void BM_EntriesAndIndexLookups(benchmark::State& state) {
  const InstList insts = MakeInsts(static_cast<size_t>(state.range(0)));
  const std::vector<std::vector<uint32_t>> slides = PlanSlides(insts);
  for (auto _ : state) {
    std::vector<Entry> window(kWindow);
    BuildEntriesAndLookUp(insts, slides, window);
    benchmark::DoNotOptimize(window.data());
    state.PauseTiming();
    window.clear();
    state.ResumeTiming();
  }
}

// Repeated and compared by their medians, the repetitions of all four interleaved (see main), so
// that one slow run or a change of machine load does not decide a ratio.
BENCHMARK(BM_SlotTracker)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_EntriesAndDependenceTests)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_EntriesAndIndexLookups)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  return qxdk::bench::RunAndPrintRatios(
      static_cast<int>(args.size()), args.data(),
      {{"precise 192-slot tracker on 100000 Insts vs its entries and dependence look-ups alone",
        "BM_SlotTracker/100000/repeats:5", "BM_EntriesAndIndexLookups/100000/repeats:5", 1.7},
       {"entries and dependence look-ups in the index vs entries and tests of every pair, 100000 Insts",
        "BM_EntriesAndIndexLookups/100000/repeats:5", "BM_EntriesAndDependenceTests/100000/repeats:5", 0},
       {"precise 192-slot tracker, 100000 Insts vs 10000", "BM_SlotTracker/100000/repeats:5",
        "BM_SlotTracker/10000/repeats:5", 16.0}});
}
