// The state of the second-generation layout search: the layered per-tensor layout histories
// (GroveMap), the statuses that carry them from step to step and the search's working record.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "march/layout_conversion.h"

namespace qxdk {

/// Orders tensors by id, so that every walk over the search's maps is the same in every run.
struct Comp {
  bool operator()(const Tensor* lhs, const Tensor* rhs) const { return lhs->id < rhs->id; }
};

/// Orders Insts by id (creation order).
struct InstIdComp {
  bool operator()(const Inst* lhs, const Inst* rhs) const { return lhs->id < rhs->id; }
};

/// What one status knows of one tensor: the layout its definer writes, the further layouts its
/// readers need and the cheapest reorder tree between them.
struct TensorLayoutHistorySharedData {
  const MarchConfig* march = nullptr;
  Tensor* tensor = nullptr;
  uint32_t definedLayout = 0;
  std::set<uint32_t> usedLayouts;
  /// Layouts of tree nodes that are neither defined nor used.
  std::set<uint32_t> intermediateLayouts;
  /// Cycles of the cheapest reorder tree; 0 while no layout is used.
  int64_t total = 0;
  /// Not a feature: never reordered, every reader must use definedLayout.
  bool fixed = false;

  /// Refreshes intermediateLayouts and total from the tree that reaches every used layout.
  void analyze();
};

/// Shared between statuses; copied on write by a slot that does not own it alone.
using TensorLayoutHistory = std::shared_ptr<TensorLayoutHistorySharedData>;

/// A persistent map whose versions share unchanged entries: each version is a node of local
/// entries over an older node. A node that has a child is never changed again.
template <typename K, typename V, typename C>
class BasicGroveMap {
 public:
  struct Node {
    std::map<K, V, C> local;
    std::shared_ptr<Node> parent;
  };

  /// A child copies up to this many local entries of its source instead of adding a level.
  static constexpr size_t kCopyLimit = 256;

  BasicGroveMap() : node(std::make_shared<Node>()) {}
  explicit BasicGroveMap(std::shared_ptr<Node> n) : node(std::move(n)) {}

  /// The newest entry of `key`; std::out_of_range ("map::at") when no version holds it.
  const V& at(const K& key) const {
    for (const Node* n = node.get(); n != nullptr; n = n->parent.get()) {
      auto it = n->local.find(key);
      if (it != n->local.end()) return it->second;
    }
    throw std::out_of_range("map::at");
  }

  bool contains(const K& key) const {
    for (const Node* n = node.get(); n != nullptr; n = n->parent.get()) {
      if (n->local.count(key) != 0) return true;
    }
    return false;
  }

  /// The local slot of `key`, filled with the newest older entry (the shared value, not a copy
  /// of what it points at) or empty when none holds it.
  V& edit(const K& key) {
    auto it = node->local.find(key);
    if (it != node->local.end()) return it->second;
    V value{};
    for (const Node* n = node->parent.get(); n != nullptr; n = n->parent.get()) {
      auto found = n->local.find(key);
      if (found != n->local.end()) {
        value = found->second;
        break;
      }
    }
    return node->local.emplace(key, std::move(value)).first->second;
  }

  /// The grove of a child status of `source`.
  static BasicGroveMap fork(const BasicGroveMap& source) {
    auto fresh = std::make_shared<Node>();
    if (source.node->local.size() < kCopyLimit) {
      fresh->local = source.node->local;
      fresh->parent = source.node->parent;
    } else {
      fresh->parent = source.node;
    }
    return BasicGroveMap(std::move(fresh));
  }

  std::shared_ptr<Node> node;
};

using GroveMap = BasicGroveMap<Tensor*, TensorLayoutHistory, Comp>;

/// One alternative of the search.
struct LayoutSearchStatus {
  GroveMap grove;
  /// Cycles of the Insts searched so far plus the reorder totals of the histories.
  int64_t cycles = 0;
  int64_t weightCycles = 0;

  int64_t RankingCost() const { return cycles + weightCycles; }
};

/// The search's working record, shared by every step.
struct LayoutSearchProgress {
  const MarchConfig* march = nullptr;
  std::vector<std::shared_ptr<Inst>>* insts = nullptr;
  /// Tensors none of whose layout-relevant readers is still to be searched.
  std::set<Tensor*, Comp> finishedTensors;
  /// Tensors whose history still matters to an Inst not yet searched; their defined layouts, in
  /// this order, form the deduplication key of a status.
  std::set<Tensor*, Comp> liveTensors;
  std::vector<LayoutSearchStatus> statuses;
  /// Every reader of a tensor, in program order, one entry per input slot.
  std::unordered_map<Tensor*, std::vector<Inst*>> tensorConsumers;
  /// The last writer of a tensor in program order.
  std::unordered_map<Tensor*, Inst*> tensorDefiner;
};

/// The deduplication key of a status: the hash of the live tensors' defined layouts (in tensor-id
/// order) and those layouts themselves, so that two statuses whose hashes collide are not merged.
struct LiveLayoutKey {
  uint64_t hash = 0;
  std::vector<uint32_t> layouts;
  auto operator<=>(const LiveLayoutKey&) const = default;
};

/// The statuses of one step by live-layout key, in ascending key order.
class StatusDedupMap {
 public:
  using Map = std::map<LiveLayoutKey, LayoutSearchStatus>;
  /// A missing key gets a default status (new root node, zero costs).
  LayoutSearchStatus& operator[](const LiveLayoutKey& key) { return map_[key]; }
  Map::iterator find(const LiveLayoutKey& key) { return map_.find(key); }
  Map::iterator begin() { return map_.begin(); }
  Map::iterator end() { return map_.end(); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

 private:
  Map map_;
};

/// Layouts a tensor's history must list as used from its creation on.
using RequiredLayoutMap = std::map<Tensor*, std::set<uint32_t>, Comp>;
/// Layouts set on tensors before the search.
using PresetLayoutMap = std::map<Tensor*, uint32_t, Comp>;
/// Tensor -> (layout -> the tensor holding its data in that layout).
using TensorLayoutValueMap = std::map<Tensor*, std::map<uint32_t, std::shared_ptr<Tensor>>, Comp>;

/// True when the tensor's layout is decided (the layout-set stage flag).
bool IsLayoutSet(const Tensor& tensor);
/// Sets a root tensor's layout with the layout-set flag; a child is an internal error.
void SetLayoutOfRoot(Tensor& tensor, uint32_t layout);
/// Clears the layout-set flag and the layout of a root tensor.
void ClearLayoutOfRoot(Tensor& tensor);
/// The internal error of a tensor whose dimension mapper is not set.
void RequireDimVector(const Tensor& tensor);
/// The tensors of the Insts (inputs then outputs of each), each once, in first-seen order: the
/// list of CollectUniqueTensors.
std::vector<Tensor*> UniqueTensors(const std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
