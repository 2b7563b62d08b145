// Timing of the phase-2 dependence graph, scheduler and graph hash of a layer group, each against
// the plain work it cannot do without, read off one run: the graph of 127 instructions and 1,000
// edges against an adjacency-vector topological sort and longest path (target: within 3.3 times;
// the graph keeps per node the march's estimate and the SRAM overlap pairs it was made with, which
// the scheduler launches with instead of estimating again: 62-65 us against the sort's 19.5-20.5,
// 3.14-3.20 times, where the graph without them took 56-57 us, 2.90-2.93 times);
// the scheduler over that graph with a bump allocator against a priority-queue list scheduler of
// the same cycles (within 5 times); the hash of 300 instructions against their own hashes folded
// (within 3 times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/depgraph/dep_graph.h"
#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_graph_hash.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/phase2/phase2_schedule.h"
#include "backend/sram_allocator.h"
#include "bench/ratio_main.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

// Times three pieces of phase-2 work, each beside a plain reference on the same input. The graph
// and scheduler pairs share the random graph of Input(), the hash pair the convolution chain of
// Hashes(), and both inputs are built once and then only read. BenchInst carries its own cycle
// count, which BenchMarch hands back as the estimate, so the graph and the references work with
// equal costs. BenchGroup supplies just enough of a layer group for the scheduler and the hash to
// run. main pairs the results by benchmark name.
constexpr int kNodes = 127;
constexpr int kEdges = 1000;
constexpr int kHashInsts = 300;

// An instruction with its cycles; its tensors live outside SRAM.
class BenchInst : public Inst {
 public:
  BenchInst(std::string name, std::shared_ptr<Tensor> out, int32_t type, uint64_t cycles)
      : Inst(std::move(name), {}, {std::move(out)}), type(type), cycles(cycles) {}
  BenchInst(const BenchInst&) = default;
  std::shared_ptr<Inst> Clone() const override { return CloneAs<BenchInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return type; }
  // The input regions are the output regions unchanged, as for an elementwise operation.
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>& rois, const RoiInferOptions&) const override {
    return rois;
  }
  // Equality and Hash both look at the type alone, so equal instructions hash alike; two that
  // differ only in cycles count as equal.
  bool IsEqual(const Inst& other) const override { return other.GetType() == type; }
  uint64_t Hash() const override { return static_cast<uint64_t>(type); }

  int32_t type;
  uint64_t cycles;
};

class BenchMarch : public testing::FakeMarchConfig {
 public:
  BenchMarch() : FakeMarchConfig(kMarchV31, 8, 4) {
    slice_num = 192 * 4;
    slice_height = 64;
    min_slice_group_width = 4;
  }
  // Makes a new record on each call. The references call it too, so they also pay for this
  // allocation.
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    auto record = std::make_shared<TQFBase>();
    // Anything that is not a BenchInst costs 1 cycle.
    const auto* bench = dynamic_cast<const BenchInst*>(&inst);
    record->cost = bench != nullptr ? bench->cycles : 1;
    return record;
  }
};

// Graphs and groups keep the address of this object, so it has to outlive them. The group inside
// Hashes() is static as well, but its constructor calls March() first, and statics are destroyed
// in reverse order.
const BenchMarch& March() {
  static const BenchMarch march;
  return march;
}

// A group that is not prepared: only its instruction list and march are read.
class BenchGroup : public LayerGroup {
 public:
  // The group spans instructions 0 to size - 1, both included. The list must not be empty: size()
  // - 1 would wrap round to 4294967295 as the last index.
  explicit BenchGroup(const std::vector<std::shared_ptr<Inst>>& insts)
      : LayerGroup(&March(), nullptr, MakeSramAllocator(&March()), std::make_shared<LayerGroupRunInfo>(), nullptr,
                   insts, 0, static_cast<uint32_t>(insts.size() - 1), "lg", true, 1, {}) {}
  void MarkTensorFields() override {}
  T4<uint32_t> GetMaxTileDim(const layer_group_choices_t&) const override { return {}; }
  TryAllocationResult TryCompile(const layer_group_choices_t&, bool) override { return {}; }
  std::shared_ptr<Tensor> PrepareSlidingWindow(const TryAllocationResult&, const Tensor*, const Roi&,
                                               const std::string&, TileTensorMap&, bool, const Tensor*) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> NextSlidingWindowTile(const TryAllocationResult&, const Tensor*, const Roi&,
                                                const std::string&, TileTensorMap&, bool) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> CloneForTile(const TryAllocationResult&, const Tensor*, const Roi&, const T4<uint32_t>&,
                                       const std::string&, const Tensor*, bool, bool, uint32_t, uint32_t) override {
    return nullptr;
  }
};

// One-byte elements of shape 1x8x8x32, 2048 in all, marked as not needing SRAM; HashInput turns
// that mark back on for the chain's feature tensors.
std::shared_ptr<Tensor> OffChip(const std::string& name) {
  auto t = Tensor::Create(name, kTensorFeature, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 8, 8, 32});
  t->attributes->is_sram_needed = false;
  return t;
}

// 127 instructions on four modules and 1,000 forward edges, half def-use, half anti-dependence.
struct GraphInput {
  GraphInput() {
    // A fixed seed, so that repeated runs of the program measure the same graph.
    std::mt19937 random(82);
    const int32_t types[] = {LOAD, STORE, ELEMENTWISE, TRANSPOSE};
    for (int i = 0; i < kNodes; ++i) {
      // Costs run from 1 to 100 and are never 0, so in the list scheduler below an instruction
      // always ends later than it starts.
      insts.push_back(std::make_shared<BenchInst>("i" + std::to_string(i), OffChip("t" + std::to_string(i)),
                                                  types[random() % 4], 1 + random() % 100));
      cycles.push_back(static_cast<BenchInst&>(*insts.back()).cycles);
    }
    // The set drops pairs drawn twice, so the edges are distinct, and it hands them over sorted by
    // first and then second index.
    std::set<std::pair<int, int>> chosen;
    // Ends because there are 127 * 126 / 2 = 8001 pairs with a < b to draw from; kEdges must stay
    // below that count.
    while (chosen.size() < static_cast<size_t>(kEdges)) {
      const int a = static_cast<int>(random() % kNodes);
      const int b = static_cast<int>(random() % kNodes);
      // Edges run from a lower to a higher index only, which rules out self-loops and cycles. The
      // topological sort and the list scheduler would never reach the nodes of a cycle.
      if (a < b) chosen.insert({a, b});
    }
    for (const auto& [a, b] : chosen) {
      // The size is read after the edge is added: the first edge (size 1) goes to anti_dep, the
      // second to def_use, and so on, 500 each. Both maps are keyed by the earlier instruction.
      edges.emplace_back(a, b);
      (edges.size() % 2 == 0 ? def_use : anti_dep)[insts[a]].insert(insts[b]);
    }
  }
  std::vector<std::shared_ptr<Inst>> insts;
  std::vector<uint64_t> cycles;
  std::vector<std::pair<int, int>> edges;
  InstDependenceMap def_use;
  InstDependenceMap anti_dep;
};

const GraphInput& Input() {
  static const GraphInput input;
  return input;
}

void BM_DepGraph(benchmark::State& state) {
  const GraphInput& in = Input();
  for (auto _ : state) {
    // Built and destroyed within each iteration, so the figure covers the graph's whole life.
    DepGraph graph("", &March(), in.insts, in.def_use, in.anti_dep, false, false);
    benchmark::DoNotOptimize(graph.root()->priority);
  }
}

// Adjacency vectors, Kahn's order and the longest path from every node, with the cycles read
// from the march as the graph does.
void BM_AdjacencyTopologicalSort(benchmark::State& state) {
  const GraphInput& in = Input();
  for (auto _ : state) {
    // Rebuilt each time from the edge list, since the graph it is compared with also starts from
    // bare dependences.
    std::vector<std::vector<int>> successors(kNodes);
    std::vector<int> indegree(kNodes, 0);
    for (const auto& [a, b] : in.edges) {
      successors[a].push_back(b);
      ++indegree[b];
    }
    std::vector<int> order;
    std::vector<int> ready;
    for (int i = 0; i < kNodes; ++i) {
      if (indegree[i] == 0) ready.push_back(i);
    }
    // Taking the newest ready node is as good as any other: a node enters ready only once its last
    // predecessor is in order, which is all the next pass needs.
    while (!ready.empty()) {
      const int n = ready.back();
      ready.pop_back();
      order.push_back(n);
      for (int s : successors[n]) {
        if (--indegree[s] == 0) ready.push_back(s);
      }
    }
    std::vector<uint64_t> longest(kNodes, 0);
    // Walking the order backwards means a node's successors already have their longest paths. A
    // node of 10 cycles whose successors hold 30 and 45 gets 10 + 45 = 55; one without successors
    // gets its own cost.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      uint64_t best = 0;
      for (int s : successors[*it]) best = std::max(best, longest[s]);
      longest[*it] = March().EvaluateInstPerformance(*in.insts[*it])->cost + best;
    }
    benchmark::DoNotOptimize(longest.data());
  }
}

void BM_ScheduleAndAllocate(benchmark::State& state) {
  const GraphInput& in = Input();
  BenchGroup group(in.insts);
  // The group and graph are built before the loop, so only the scheduling is timed.
  const DepGraph graph("", &March(), in.insts, in.def_use, in.anti_dep, false, false);
  Phase2ScheduleServices services;
  uint64_t bump = 0;
  // Hands back the instruction itself, with no tiles made from it.
  services.generate = [](const std::shared_ptr<Inst>& inst, TileTensorMap&) {
    return std::vector<std::shared_ptr<Inst>>{inst};
  };
  // Succeeds on every request and only counts the tensors, so the timing holds no real placement
  // and no handling of a failed one. It captures bump by reference, which must therefore live as
  // long as services.
  services.allocate = [&bump](const SramTensorList& tensors, const TensorAllocInfoMap&, const BusyRanges&) {
    bump += tensors.size();
    return true;
  };
  services.account = [](const std::vector<std::shared_ptr<Inst>>&, const std::vector<std::shared_ptr<TQFBase>>&) {};
  for (auto _ : state) {
    // A new trial with new run info for each iteration, so nothing recorded in one schedule is
    // carried into the next.
    LayerGroup::TryAllocationResult trial;
    trial.run_info = std::make_shared<LayerGroupRunInfo>();
    trial.allocator = group.begin_allocation_;
    trial.choices.sn = {1, 1, 1, 1};
    benchmark::DoNotOptimize(ScheduleAndAllocate(group, trial, graph, services).size());
  }
}

// A list scheduler over the same graph and cycles: a ready queue by longest path, one unit per
// module, time advanced to the next end.
void BM_PriorityQueueListScheduler(benchmark::State& state) {
  const GraphInput& in = Input();
  // Serves only to supply the priorities; it is built outside the timed loop, as in
  // BM_ScheduleAndAllocate.
  const DepGraph graph("", &March(), in.insts, in.def_use, in.anti_dep, false, false);
  std::vector<std::vector<int>> successors(kNodes);
  std::vector<int> predecessors(kNodes, 0);
  for (const auto& [a, b] : in.edges) {
    successors[a].push_back(b);
    ++predecessors[b];
  }
  std::vector<uint64_t> priority(kNodes, 0);
  std::vector<int32_t> module(kNodes, 0);
  for (const DepGNode* node : graph.nodes()) {
    // Only nodes that stand for one instruction have an index in the input.
    if (node->kind != DepGNode::kSingleInstruction) continue;
    const auto inst = node->GetInst();
    // Finds the index by comparing pointers. The instruction must come from in.insts: for a
    // stranger the search would give 127, one past the end of priority and module.
    const int index = static_cast<int>(std::find(in.insts.begin(), in.insts.end(), inst) - in.insts.begin());
    priority[index] = node->priority;
    module[index] = static_cast<const BenchInst&>(*inst).type;
  }
  for (auto _ : state) {
    // The counts are used up by the run, so each iteration starts from a copy.
    std::vector<int> waiting = predecessors;
    // The queue's top is the element that this order puts last: the longest remaining path, and on
    // a tie the higher index. With priority 40 at both 3 and 7, node 7 comes out first.
    auto later = [&](int a, int b) { return priority[a] < priority[b] || (priority[a] == priority[b] && a < b); };
    std::priority_queue<int, std::vector<int>, decltype(later)> ready(later);
    for (int i = 0; i < kNodes; ++i) {
      if (waiting[i] == 0) ready.push(i);
    }
    using Event = std::pair<uint64_t, int>;
    // With std::greater the earliest end is on top; equal ends come out by lower node index.
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> running;
    std::set<int32_t> busy;
    uint64_t now = 0;
    std::vector<int> deferred;
    while (!ready.empty() || !running.empty()) {
      deferred.clear();
      while (!ready.empty()) {
        const int n = ready.top();
        ready.pop();
        if (busy.count(module[n]) != 0) {
          // Set aside and not pushed back at once, because the inner loop runs until ready is
          // empty and would keep drawing the same node.
          deferred.push_back(n);
          continue;
        }
        busy.insert(module[n]);
        // The event holds the end time: a node of 25 cycles started at 40 is queued as 65.
        running.push({now + March().EvaluateInstPerformance(*in.insts[n])->cost, n});
      }
      for (int n : deferred) ready.push(n);
      if (running.empty()) break;
      now = running.top().first;
      // Retires everything that ends at this moment before anything new starts, so that the freed
      // modules and newly ready nodes compete by priority together. With ends 65, 65 and 80, both
      // nodes at 65 go and the third keeps running.
      while (!running.empty() && running.top().first == now) {
        const int n = running.top().second;
        running.pop();
        busy.erase(module[n]);
        for (int s : successors[n]) {
          if (--waiting[s] == 0) ready.push(s);
        }
      }
    }
    // The last event retired has the latest end, so now is the length of the whole schedule.
    benchmark::DoNotOptimize(now);
  }
}

// 300 convolutions in a chain, each reading the previous one's output.
struct HashInput {
  HashInput() {
    std::shared_ptr<Tensor> previous = OffChip("in");
    // The chain's input and the convolutions' outputs are marked as needing SRAM; the weights and
    // biases keep the setting of OffChip.
    previous->attributes->is_sram_needed = true;
    for (int i = 0; i < kHashInsts; ++i) {
      auto out = OffChip("o" + std::to_string(i));
      out->attributes->is_sram_needed = true;
      insts.push_back(MakeConvInst("conv" + std::to_string(i), previous, OffChip("w" + std::to_string(i)),
                                   OffChip("b" + std::to_string(i)), nullptr, out, {3, 3}, {1, 1}, {1, 1}, 1));
      previous = out;
    }
    // Made only after the loop, because the group's constructor takes its last index from the size
    // of the list.
    group = std::make_unique<BenchGroup>(insts);
  }
  std::vector<std::shared_ptr<Inst>> insts;
  std::unique_ptr<BenchGroup> group;
};

const HashInput& Hashes() {
  static const HashInput input;
  return input;
}

void BM_ComputeGraphHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ComputeGraphHash(*Hashes().group));
}

void BM_InstHashFold(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t hash = 0xdeadbeef;
    // The running hash is mixed into each step, so the result depends on the order of the
    // instructions and not only on their hashes. The right side is worked out from the old value
    // before the xor.
    for (const auto& inst : Hashes().insts) hash ^= inst->Hash() + 0x9e3779b9 + (hash << 6) + (hash >> 2);
    benchmark::DoNotOptimize(hash);
  }
}

// Repetitions(5) adds "/repeats:5" to the reported name, and main looks the results up with that
// suffix; a new count here has to be changed there as well.
BENCHMARK(BM_DepGraph)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AdjacencyTopologicalSort)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ScheduleAndAllocate)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PriorityQueueListScheduler)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ComputeGraphHash)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_InstHashFold)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  // Interleaving mixes the repetitions of the different benchmarks, so a slow spell of the machine
  // is spread over both sides of a ratio. The string is not const because the argument list holds
  // char*, and it must live until the run returns.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Goes right behind the program's name, so argv must hold at least that; flags typed by the user
  // come after it.
  args.insert(args.begin() + 1, interleave.data());
  return qxdk::bench::RunAndPrintRatios(
      static_cast<int>(args.size()), args.data(),
      {{"dependence graph of 127 instructions and 1000 edges vs adjacency-vector sort and longest path",
        "BM_DepGraph/repeats:5", "BM_AdjacencyTopologicalSort/repeats:5", 3.3},
       {"phase-2 scheduler with a bump allocator vs a priority-queue list scheduler",
        "BM_ScheduleAndAllocate/repeats:5", "BM_PriorityQueueListScheduler/repeats:5", 5.0},
       {"graph hash of 300 instructions vs their hashes folded", "BM_ComputeGraphHash/repeats:5",
        "BM_InstHashFold/repeats:5", 3.0}});
}
