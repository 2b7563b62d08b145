// The input-split step's view of the model: the regions an instruction touches, the data
// dependences between instructions, and the transfers that repair them once the segments are cut
// into pieces of one input part each.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/codegen_state.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "march/interface/march_types.h"

namespace qxdk {

class MarchConfig;

/// Per root tensor (by id), the regions (root coordinates) that one instruction touches in it.
using TouchedRois = std::map<Tensor*, std::vector<Roi>, TensorIdLess>;

/// The regions `inst` touches, per root: for an instruction with outputs, the touching regions of
/// its inputs and outputs for its written region (a bundle: of each member in bundle order); for
/// one without outputs, its written region in every input. A tensor used twice gets two regions.
TouchedRois CollectTouchedRoisByTensor(const MarchConfig& march, const Inst& inst);

/// The members of a bundle in bundle order, else the instruction itself.
std::vector<const Inst*> MembersOf(const Inst& inst);

/// A lookup table from instructions or tensors to numbers, keyed by their ids: a plain array
/// over an id range chosen in advance (ids are handed out in creation order, so the items of one
/// model lie close together), a hash table for items outside it. Lookups only; never walked.
template <typename Item>
class IdTable {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  /// Prepares for about `count` items whose ids lie in [min_id, max_id]; a range much wider than
  /// the count is left to the hash table.
  void Prepare(int64_t min_id, int64_t max_id, size_t count) {
    if (max_id < min_id || max_id - min_id + 1 > static_cast<int64_t>(4 * count + 64)) return;
    min_id_ = min_id;
    slots_.assign(static_cast<size_t>(max_id - min_id + 1), Slot{});
  }
  uint32_t Find(const Item& item) const {
    if (const Slot* slot = DenseSlot(item)) return slot->item == &item ? slot->value : kNone;
    auto found = others_.find(&item);
    return found == others_.end() ? kNone : found->second;
  }
  /// Records `value` for `item`; false when the item has a value already.
  bool Insert(const Item& item, uint32_t value) {
    if (Slot* slot = const_cast<Slot*>(DenseSlot(item))) {
      if (slot->item != nullptr) return false;
      *slot = Slot{&item, value};
      return true;
    }
    return others_.emplace(&item, value).second;
  }

 private:
  struct Slot {
    const Item* item = nullptr;
    uint32_t value = kNone;
  };
  const Slot* DenseSlot(const Item& item) const {
    const int64_t offset = static_cast<int64_t>(item.id) - min_id_;
    if (offset < 0 || offset >= static_cast<int64_t>(slots_.size())) return nullptr;
    return &slots_[static_cast<size_t>(offset)];
  }
  int64_t min_id_ = 0;
  std::vector<Slot> slots_;
  std::unordered_map<const Item*, uint32_t> others_;
};

/// What the input split knows of one root tensor.
struct RootUses {
  std::vector<uint32_t> producers;   ///< the nodes that write it, in order
  std::vector<Inst*> store_readers;  ///< the stores that read it, in order (extra stores too)
};

/// The instructions of the input split with their data dependences. Every instruction the step
/// knows is a node: the model's instructions in order (node = position), then the nop instructions
/// the step adds, which have no position and no dependences.
struct InputSplitGraph {
  static constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

  std::vector<Inst*> nodes;
  std::vector<uint32_t> positions;  ///< per node
  std::vector<std::vector<uint32_t>> successors;
  std::vector<std::vector<uint32_t>> predecessors;  ///< sorted by position
  std::vector<bool> on_cpu;                         ///< per node: it lies in a CPU segment
  std::vector<RootUses> roots;

  /// Makes the model's instructions the nodes 0, 1, ... in order.
  void AddModelInsts(const std::vector<std::shared_ptr<Inst>>& order, const std::vector<bool>& cpu);
  /// Adds `inst` as a node without position or dependences.
  void AddNop(Inst& inst);
  /// The node of `inst`; an instruction the graph does not know is an internal error.
  uint32_t NodeOf(const Inst& inst) const;
  /// IdTable<Inst>::kNone for an instruction the graph does not know.
  uint32_t FindNode(const Inst& inst) const { return node_index_.Find(inst); }
  uint32_t PositionOf(const Inst& inst) const;
  /// The uses of a root, made on first request.
  RootUses& UsesOf(const Tensor& root);
  /// The uses of a root, or null when no instruction touches it.
  const RootUses* FindUses(const Tensor& root) const;
  /// Prepares the root table for the tensor ids in [min_id, max_id].
  void PrepareRoots(int64_t min_id, int64_t max_id, size_t count) { root_index_.Prepare(min_id, max_id, count); }

 private:
  IdTable<Inst> node_index_;
  IdTable<Tensor> root_index_;
};

/// A set of instructions for the checks that none lies in two places: the graph's nodes by node,
/// the instructions made later in a hash set.
class InstMarks {
 public:
  explicit InstMarks(const InputSplitGraph& graph) : graph_(graph), by_node_(graph.nodes.size(), false) {}
  /// false when `inst` was marked already.
  bool Mark(const Inst& inst);

 private:
  const InputSplitGraph& graph_;
  std::vector<bool> by_node_;
  std::unordered_set<const Inst*> made_;
};

/// Per instruction, the piece that holds it: the graph's nodes by node, the instructions made
/// later in a table of their own.
class PieceOf {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  explicit PieceOf(const InputSplitGraph& graph) : graph_(graph), by_node_(graph.nodes.size(), kNone) {}
  uint32_t Find(const Inst& inst) const;
  /// false when the instruction has a piece already.
  bool Set(const Inst& inst, uint32_t piece);
  uint32_t OfNode(uint32_t node) const { return by_node_.at(node); }

 private:
  const InputSplitGraph& graph_;
  std::vector<uint32_t> by_node_;
  std::unordered_map<const Inst*, uint32_t> made_;
};

/// Keeps in every piece only the loads and broadcasts that serve something in it; a piece left
/// empty disappears.
void DropIdleTransfers(std::vector<CodegenState>& pieces, const InputSplitGraph& graph);

/// Fills `piece_of` and returns per piece, sorted by position, what it must receive: copies of
/// the transfers its instructions read through, and the producers whose results it must store
/// (its own) or load (an earlier piece's).
std::vector<std::vector<Inst*>> CollectPieceTransfers(const std::vector<CodegenState>& pieces,
                                                      const InputSplitGraph& graph, PieceOf& piece_of);

/// Puts the extras into the accelerator pieces (by position among their instructions) as
/// copies, loads and stores, then orders every piece by core, stably.
void InsertPieceTransfers(std::vector<CodegenState>& pieces, const std::vector<std::vector<Inst*>>& extras,
                          InputSplitGraph& graph, PieceOf& piece_of, const MarchConfig& march);

}  // namespace qxdk
