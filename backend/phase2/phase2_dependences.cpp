// The def-use and anti-dependence maps of phase-2 code generation: block definitions and uses per
// tensor, evictions of old blocks, new cycles of blocks, and the order of a detection
// post-process's filters.
#include "backend/phase2/phase2_dependences.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"

namespace qxdk {
namespace {

using BlockUsers = std::map<uint32_t, InstDependenceSet>;

// Blocks are tracked per root tensor, so instructions that touch different slices of one parent
// meet in the same map entry.
const Tensor* RootOf(const Tensor& tensor) { return tensor.GetParentOrSelf(); }

// The working maps of one call, by tensor address: looked up only, never walked.
struct BlockState {
  // Ordered by block index: within a cycle the first key is the oldest living block and the last
  // key the largest, and Define relies on both ends.
  std::map<const Tensor*, std::map<uint32_t, std::shared_ptr<Inst>>> definitions;
  std::map<const Tensor*, BlockUsers> users;
  // Readers saved from the cycle before; each restart overwrites them.
  std::map<const Tensor*, BlockUsers> previous_users;
  // Readers of the blocks evicted so far in this cycle, gathered so that later evicting writers
  // wait for them too.
  std::map<const Tensor*, InstDependenceSet> evicted_users;
};

// Collects the edges in one pass over the generated list. Both output maps are keyed by the
// instruction that runs first, with those that must follow as values. It holds references to the
// group, the maps and the trial's peaks, so these must outlive it.
class DependenceBuilder {
 public:
  DependenceBuilder(const LayerGroup& group, InstDependenceMap& def_use, InstDependenceMap& anti_dep,
                    const LayerGroup::TryAllocationResult& trial)
      : group_(group),
        def_use_(def_use),
        anti_dep_(anti_dep),
        choices_(trial.choices),
        peaks_(trial.peak_requirements) {
    // Tensors in SRAM before the group starts have no writer in the list; Add accepts reads of
    // them without a def-use edge.
    resident_ = GetAlreadyAllocatedTensors(*group_.begin_allocation_);
  }

  void ChainFilters(const std::vector<std::shared_ptr<Inst>>& insts);
  void Add(const std::shared_ptr<Inst>& inst);

 private:
  // Every instruction of `users` but `writer` must run before `writer`.
  void MustPrecede(const InstDependenceSet& users, const std::shared_ptr<Inst>& writer) {
    for (const std::shared_ptr<Inst>& user : users) {
      // Add records an instruction as a reader before Define handles its output, so one that reads
      // the block it overwrites is in its own set; an edge to itself would be a cycle.
      if (user != writer) anti_dep_[user].insert(writer);
    }
  }
  void MustPrecede(const BlockUsers& users, const std::shared_ptr<Inst>& writer) {
    for (const auto& [block, set] : users) MustPrecede(set, writer);
  }
  void Define(const std::shared_ptr<Inst>& inst, const Tensor* root, uint32_t block);

  const LayerGroup& group_;
  InstDependenceMap& def_use_;
  InstDependenceMap& anti_dep_;
  layer_group_choices_t choices_;
  // The blocks `tensor`'s SRAM holds: its peak requirement's rows in H blocks. A defined tensor
  // without a peak requirement fails the lookup.
  uint32_t LivingCount(const Tensor* tensor) const {
    const uint32_t step = group_.GetHStep(tensor, choices_.sn.h);
    // Rounds up to whole blocks: a peak of 10 rows with a step of 4 gives 12 / 4 = 3 blocks.
    return AlignCeil<uint32_t>(peaks_.at(tensor).h, step) / step;
  }

  const LgPeakMap& peaks_;
  std::set<const Tensor*, TensorIdGreater> resident_;
  BlockState state_;
};

void DependenceBuilder::ChainFilters(const std::vector<std::shared_ptr<Inst>>& insts) {
  // The chains by origin in the order their first filter appears.
  std::vector<std::pair<const Inst*, std::vector<std::shared_ptr<Inst>>>> chains;
  for (const std::shared_ptr<Inst>& inst : insts) {
    if (inst->GetType() != FILTER) continue;
    const auto* filter = dynamic_cast<const FilterInst*>(inst.get());
    if (filter == nullptr || filter->comes_from_dpp == 0) continue;
    // Tiles split from one filter share `original_inst`; a filter without one is its own origin.
    const Inst* origin = inst->original_inst ? inst->original_inst.get() : inst.get();
    auto it = std::find_if(chains.begin(), chains.end(), [&](const auto& chain) { return chain.first == origin; });
    if (it == chains.end()) it = chains.insert(chains.end(), {origin, {}});
    it->second.push_back(inst);
  }
  for (auto& [origin, chain] : chains) {
    if (chain.size() < 2) continue;
    if (choices_.sn.w != 1 || choices_.sn.c != 1) {
      QXDK_INTERNAL_ERROR("should not split on W/C direction for filters which come from DPP.");
    }
    // Linear indices can be compared only when taken in the same dims, hence the check over the
    // whole chain.
    const T4<uint32_t> dims = RootOf(*chain.front()->outputs.at(0))->GetRealDim();
    for (const std::shared_ptr<Inst>& filter : chain) {
      if (!(RootOf(*filter->outputs.at(0))->GetRealDim() == dims)) {
        QXDK_INTERNAL_ERROR("the root output real dims of filters which come from same DPP are different?");
      }
    }
    std::vector<std::pair<uint32_t, std::shared_ptr<Inst>>> keyed;
    for (const std::shared_ptr<Inst>& filter : chain) {
      keyed.emplace_back(T4<uint32_t>::GetLinearIndex(dims, filter->GetOutputWrittenRoi().coord.ToUnsigned()), filter);
    }
    // Filters with equal indices keep their generation order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Neighbours alone are linked, the rest follows transitively: A, B, C gives A before B and B
    // before C.
    for (size_t k = 0; k + 1 < keyed.size(); ++k) anti_dep_[keyed[k].second].insert(keyed[k + 1].second);
  }
}

void DependenceBuilder::Add(const std::shared_ptr<Inst>& inst) {
  // One block list per operand, inputs first, so the output's list sits at index `inputs.size()`.
  const std::vector<std::vector<uint32_t>> blocks = group_.SplitRoisByHTile(*inst, choices_, inst->split_index);
  for (size_t i = 0; i < inst->inputs.size(); ++i) {
    const Tensor* root = RootOf(*inst->inputs[i]);
    if (root->GetTensorType() == kTensorSramBuffer || !root->IsSramNeeded()) continue;
    for (const uint32_t block : blocks.at(i)) {
      state_.users[root][block].insert(inst);
      const auto defined = state_.definitions.find(root);
      // Once the list has written a tensor, even a resident one, a read must find its block still
      // defined; a block evicted earlier fails here as well. Without any write, only a resident
      // tensor may be read.
      if (defined != state_.definitions.end()) {
        const auto definer = defined->second.find(block);
        if (definer == defined->second.end()) QXDK_INTERNAL_ERROR("Tensor is used before being defined?");
        def_use_[definer->second].insert(inst);
      } else if (resident_.count(root) == 0) {
        QXDK_INTERNAL_ERROR("tensor not be defined? ", root->name, " read by ", inst->name, " block ", block);
      }
    }
  }
  if (inst->outputs.empty()) {
    if (inst->GetType() != STORE) QXDK_INTERNAL_ERROR("Invalid output number.");
    return;
  }
  if (inst->outputs.size() > 1) QXDK_INTERNAL_ERROR("Expected one output");
  const std::vector<uint32_t>& defined = blocks.at(inst->inputs.size());
  if (defined.size() != 1) QXDK_INTERNAL_ERROR("Expected each inst only defined one block");
  Define(inst, RootOf(*inst->outputs[0]), defined[0]);
}

// Records `inst` as the writer of `block` and makes it wait for the readers of whatever it
// replaces. Blocks must arrive as a repeat of the largest or the next one; a lower one restarts
// the cycle. After 0, 1, 2, block 2 or 3 continues, 0 restarts and 4 is an error.
void DependenceBuilder::Define(const std::shared_ptr<Inst>& inst, const Tensor* root, uint32_t block) {
  // In-place members are handled together, so writing one also waits for the readers of the
  // others.
  const LgTensorList members = GetInPlaceGroupOrSelf(root, group_.in_place_groups_);
  auto& definitions = state_.definitions[root];
  if (!definitions.empty()) {
    const uint32_t largest = definitions.rbegin()->first;
    if (block < largest) {
      // A new cycle of blocks: every reader so far must finish before the new writer.
      for (const Tensor* member : members) {
        const auto users = state_.users.find(member);
        if (users == state_.users.end()) continue;
        MustPrecede(users->second, inst);
        // Kept because the later writers of the new cycle must wait for these readers too, not
        // just the one that restarts it.
        state_.previous_users[member] = users->second;
        users->second.clear();
        const auto evicted = state_.evicted_users.find(member);
        if (evicted != state_.evicted_users.end()) evicted->second.clear();
      }
      definitions.clear();
    } else if (block != largest && block != largest + 1) {
      QXDK_INTERNAL_ERROR("Tensor should be defined by ascending order.");
    }
  }
  for (const Tensor* member : members) {
    const auto previous = state_.previous_users.find(member);
    if (previous != state_.previous_users.end()) MustPrecede(previous->second, inst);
    const auto member_definitions = state_.definitions.find(member);
    // The block is rewritten while still defined. A tensor with a single block always comes this
    // way, as its index never drops.
    if (member_definitions != state_.definitions.end() && member_definitions->second.count(block) != 0) {
      auto& users = state_.users[member];
      const auto readers = users.find(block);
      if (readers != users.end()) {
        MustPrecede(readers->second, inst);
        users.erase(readers);
      }
    }
  }
  definitions[block] = inst;
  // With room for 3 blocks, writing block 3 after 0, 1, 2 makes four, so block 0 goes.
  if (definitions.size() <= LivingCount(root)) return;
  // The tensor's SRAM holds no more blocks: the oldest one is evicted.
  const uint32_t oldest = definitions.begin()->first;
  for (const Tensor* member : members) {
    auto& evicted = state_.evicted_users[member];
    // Readers of earlier evictions count as well: the writer of block 4 waits for those of block
    // 0, not only of block 1, since no edge added here orders it after the writer of block 3.
    MustPrecede(evicted, inst);
    auto& users = state_.users[member];
    const auto readers = users.find(oldest);
    if (readers != users.end()) {
      MustPrecede(readers->second, inst);
      evicted.insert(readers->second.begin(), readers->second.end());
      users.erase(readers);
    }
    const auto member_definitions = state_.definitions.find(member);
    if (member_definitions != state_.definitions.end()) member_definitions->second.erase(oldest);
  }
}

}  // namespace

void BuildPhase2Dependences(const LayerGroup& group, InstDependenceMap& def_use, InstDependenceMap& anti_dep,
                            const LayerGroup::TryAllocationResult& trial,
                            const std::vector<std::shared_ptr<Inst>>& insts) {
  if (!def_use.empty() || !anti_dep.empty()) QXDK_INTERNAL_ERROR("Expected empty map");
  DependenceBuilder builder(group, def_use, anti_dep, trial);
  builder.ChainFilters(insts);
  // Must follow generation order: Add expects writers before their readers, and Define takes a
  // drop in block index for a new cycle.
  for (const std::shared_ptr<Inst>& inst : insts) builder.Add(inst);
}

}  // namespace qxdk
