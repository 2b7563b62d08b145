// Claims of SRAM slice groups in the run record, and the feature end cycles of finished groups.
#include "backend/layer_group/layer_group_run_info.h"

#include <algorithm>
#include <iterator>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// The table keeps cycles as signed 64-bit values with all bits set for unset; as cycles they
// are unsigned.
uint64_t Cycle(int64_t stored) { return static_cast<uint64_t>(stored); }

// Keeps the record that one group's schedule leaves for the next: who holds which slice group
// during which cycles, and how long features stay in use. ClaimResourceInfos adds the claim of one
// instruction and lifts end_cycle, MergeFeatureEndCycles folds in a finished group's end cycles,
// and CloseRunInfoAsOneBlock does both jobs for a group that runs as one block. All three change
// the same LayerGroupRunInfo, so they have to be called in execution order. FeatureEndCycles stays
// sorted by tensor id, which its binary searches rely on.
bool IsUnset(int64_t stored) { return Cycle(stored) == ~uint64_t{0}; }

// The owner an entry holds while a whole group claims it.
constexpr int32_t kGroupEntryKind = 1;

}  // namespace

void ClaimResourceInfos(const MarchConfig& march, LayerGroupRunInfo& run_info, int32_t owner, uint64_t start,
                        uint64_t end, const TouchedSliceSets& slice_sets) {
  const uint32_t width = march.min_slice_group_width;
  QXDK_CHECK(width != 0);
  if (DivExactly<uint32_t>(march.slice_num, width) > kResourceUnitCount) {
    QXDK_INTERNAL_ERROR("not enough info num, modify resource info definition");
  }
  for (const auto& slices : slice_sets) {
    for (const auto& [first, last] : slices) {
      QXDK_CHECK(first >= 0 && last >= first);
      // The slice range is inclusive while the entry range is half-open, hence the + 1 on `last`.
      // With a width of 2, slices 4 to 7 give lo = 2 and hi = 4, so entries 2 and 3 are claimed.
      const uint32_t lo = DivExactly<uint32_t>(static_cast<uint32_t>(first), width);
      const uint32_t hi = DivExactly<uint32_t>(static_cast<uint32_t>(last) + 1, width);
      if (hi > kResourceUnitCount) QXDK_INTERNAL_ERROR("Exceed info number ?");
      for (uint32_t i = lo; i < hi; ++i) {
        // Operands of one instruction may share slices. The entry is then written twice with the
        // same claim, and the second write passes the test because its start equals the stored
        // one.
        ResourceUnitInfo& entry = run_info.resource_infos[i];
        // The claim an entry holds has ended by the time a later one replaces it.
        const bool replaceable = entry.inst_id == ResourceUnitInfo::kFree || IsUnset(entry.start_cycle) ||
                                 IsUnset(entry.end_cycle) || start >= Cycle(entry.start_cycle);
        if (!replaceable) QXDK_INTERNAL_ERROR("Invalid inst start cycle?");
        entry = {owner, static_cast<int64_t>(start), static_cast<int64_t>(end)};
      }
    }
  }
  // An instruction claimed later can end earlier than one before it, so the maximum is kept.
  run_info.end_cycle = std::max(run_info.end_cycle, end);
}

// The map is ordered by the same TensorIdLess, so copying it in order already gives the sorted
// array.
FeatureEndCycles::FeatureEndCycles(const std::map<const Tensor*, uint64_t, TensorIdLess>& ends)
    : entries_(ends.begin(), ends.end()) {}

FeatureEndCycles::iterator FeatureEndCycles::find(const Tensor* tensor) {
  const auto it =
      std::lower_bound(entries_.begin(), entries_.end(), tensor,
                       [](const value_type& entry, const Tensor* t) { return TensorIdLess()(entry.first, t); });
  // lower_bound gives the first entry whose id is not smaller; the reverse comparison then tells
  // an equal id from a larger one. The match is by id, so another Tensor object with the same id
  // finds the entry too.
  return it != entries_.end() && !TensorIdLess()(tensor, it->first) ? it : entries_.end();
}

FeatureEndCycles::const_iterator FeatureEndCycles::find(const Tensor* tensor) const {
  return const_cast<FeatureEndCycles&>(*this).find(tensor);
}

uint64_t FeatureEndCycles::at(const Tensor* tensor) const {
  const auto it = find(tensor);
  if (it == end()) QXDK_INTERNAL_ERROR("no end cycle of feature ", tensor->name);
  return it->second;
}

std::pair<FeatureEndCycles::iterator, bool> FeatureEndCycles::emplace(const Tensor* tensor, uint64_t cycle) {
  // Groups mostly name features of higher ids than those before them: the end is tried first.
  if (entries_.empty() || TensorIdLess()(entries_.back().first, tensor)) {
    entries_.emplace_back(tensor, cycle);
    return {std::prev(entries_.end()), true};
  }
  // With ids 3 and 7 stored, id 5 stops at 7 and is inserted before it, while id 7 returns the
  // existing entry with its cycle unchanged. An insertion invalidates iterators and references
  // obtained earlier, including those from operator[].
  const auto it =
      std::lower_bound(entries_.begin(), entries_.end(), tensor,
                       [](const value_type& entry, const Tensor* t) { return TensorIdLess()(entry.first, t); });
  if (it != entries_.end() && !TensorIdLess()(tensor, it->first)) return {it, false};
  return {entries_.insert(it, {tensor, cycle}), true};
}

void MergeFeatureEndCycles(LayerGroupRunInfo& run_info, const std::map<const Tensor*, uint64_t, TensorIdLess>& ends) {
  for (const auto& [tensor, cycle] : ends) {
    auto [it, inserted] = run_info.feature_end_cycles.emplace(tensor, cycle);
    if (inserted) continue;
    // An equal cycle is rejected as well: a feature named again by a later group has to end
    // strictly later than before.
    if (it->second >= cycle) QXDK_INTERNAL_ERROR("Invalid feature end cycle.");
    it->second = cycle;
  }
}

void CloseRunInfoAsOneBlock(LayerGroupRunInfo& run_info, uint64_t cycles, uint64_t ddr_bytes,
                            const std::vector<std::shared_ptr<Inst>>& insts) {
  // The old end has to be read before the next line overwrites it. With an end of 500 and 120
  // cycles, the block runs from 500 to 620.
  run_info.start_cycle = run_info.end_cycle;
  run_info.end_cycle = run_info.start_cycle + cycles;
  run_info.ddr_bytes += ddr_bytes;
  run_info.flag = 0;
  for (const std::shared_ptr<Inst>& inst : insts) {
    for (const auto* operands : {&inst->inputs, &inst->outputs}) {
      for (const std::shared_ptr<Tensor>& tensor : *operands) {
        // The cycle is assigned without the growth check of MergeFeatureEndCycles, so a feature
        // that appears in several instructions simply gets the same value again.
        if (tensor->IsFeature() && tensor->IsSramNeeded())
          run_info.feature_end_cycles[tensor.get()] = run_info.end_cycle;
      }
    }
  }
  for (ResourceUnitInfo& entry : run_info.resource_infos) {
    entry = {kGroupEntryKind, static_cast<int64_t>(run_info.start_cycle), static_cast<int64_t>(run_info.end_cycle)};
  }
}

}  // namespace qxdk
