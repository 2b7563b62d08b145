// The run record that one second-generation layer group hands to the next: where the current
// group started, up to which cycle anything is claimed, until when each feature tensor is used,
// and which accelerator module holds each group of SRAM slices during which cycles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "backend/occupancy_snapshot.h"
#include "inst/layer_group_sram_views.h"
#include "march/interface/march_types.h"

namespace qxdk {

class Inst;
class MarchConfig;
class Tensor;

/// Per feature tensor, by id from the smallest (TensorIdLess: two tensors of one id are one
/// entry), the cycle up to which the groups so far use it. Kept in one sorted array: every trial
/// copies its group's record, which in a long network names hundreds of features, and a copy of
/// the array takes one allocation where a tree took one per feature.
class FeatureEndCycles {
 public:
  using value_type = std::pair<const Tensor*, uint64_t>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  FeatureEndCycles() = default;
  /// The entries of `ends`, in their order.
  explicit FeatureEndCycles(const std::map<const Tensor*, uint64_t, TensorIdLess>& ends);

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  /// The entry of `tensor`, or end().
  iterator find(const Tensor* tensor);
  const_iterator find(const Tensor* tensor) const;
  size_t count(const Tensor* tensor) const { return find(tensor) != end() ? 1 : 0; }
  /// The cycle of `tensor`; an internal error without an entry.
  uint64_t at(const Tensor* tensor) const;
  /// The cycle of `tensor`, made 0 when it had no entry.
  uint64_t& operator[](const Tensor* tensor) { return emplace(tensor, 0).first->second; }
  /// Adds `tensor` with `cycle` unless it has an entry; that entry, and whether it was added.
  std::pair<iterator, bool> emplace(const Tensor* tensor, uint64_t cycle);

  bool operator==(const FeatureEndCycles& other) const = default;

 private:
  std::vector<value_type> entries_;
};

/// Copied whole (a new shared record) by every trial that changes it.
struct LayerGroupRunInfo {
  uint64_t start_cycle = 0;  ///< launch cycle of the current group's first instruction
  uint64_t end_cycle = 0;    ///< the largest end cycle of any claim so far; never decreases
  uint64_t ddr_bytes = 0;    ///< DDR bytes the groups so far transfer
  uint8_t flag = 0;
  /// Per feature tensor, by id from the smallest: the cycle up to which earlier groups use it.
  FeatureEndCycles feature_end_cycles;
  /// Entry i: slices i*K to (i+1)*K-1, K the march's `min_slice_group_width`. The first field of
  /// an entry holds the module that owns it.
  ResourceInfoTable resource_infos{};
};

/// Records that an instruction running on module `owner` from `start` to `end` holds the slices
/// of `slice_sets` (one set per operand).
void ClaimResourceInfos(const MarchConfig& march, LayerGroupRunInfo& run_info, int32_t owner, uint64_t start,
                        uint64_t end, const TouchedSliceSets& slice_sets);

/// Stores a finished group's feature end cycles; a cycle that does not grow is an internal error.
void MergeFeatureEndCycles(LayerGroupRunInfo& run_info, const std::map<const Tensor*, uint64_t, TensorIdLess>& ends);

/// Closes the record of a group that runs as one block after everything claimed before it: it
/// starts at the previous end, ends `cycles` later, adds `ddr_bytes`, clears the flag, holds
/// every slice group for its whole run, and uses every SRAM feature of `insts` until its end.
void CloseRunInfoAsOneBlock(LayerGroupRunInfo& run_info, uint64_t cycles, uint64_t ddr_bytes,
                            const std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
