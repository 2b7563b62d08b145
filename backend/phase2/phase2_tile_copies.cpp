// Copies of a phase-2 trial's tile instructions and of their dependences by position.
#include "backend/phase2/phase2_tile_copies.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// Copies a list of tile instructions, compares two such lists and stores their dependences without
// pointers. A tensor belongs to the tiles when its id is at or above the caller's first_tensor_id;
// those are cloned with the list, while tensors below it stay shared. TileInstsCopyable tells
// whether a list is fit for CopyTileInsts. DescribeTileInstsDifference pairs the tile tensors of
// two lists by creation order, and the two position functions turn a dependence map into list
// indices and back, so that it can be applied to a copy with the same order.
bool MadeForTiles(const Tensor& tensor, uint32_t first_tensor_id) { return tensor.id >= first_tensor_id; }

// The positions of `insts` in the order of their ids.
std::vector<uint32_t> CreationOrder(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<uint32_t> order(insts.size());
  std::iota(order.begin(), order.end(), 0u);
  // Ids 7, 3 and 5 give the positions 1, 2, 0.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return insts[a]->id < insts[b]->id; });
  return order;
}

// The tensors of `insts` made for the tiles, each once, in the order they were made.
std::vector<Tensor*> TilesTensors(const std::vector<std::shared_ptr<Inst>>& insts, uint32_t first_tensor_id) {
  std::vector<Tensor*> made;
  for (const std::shared_ptr<Inst>& inst : insts) {
    for (const auto* list : {&inst->inputs, &inst->outputs}) {
      for (const std::shared_ptr<Tensor>& tensor : *list) {
        if (MadeForTiles(*tensor, first_tensor_id)) made.push_back(tensor.get());
      }
    }
  }
  // A tensor written by one instruction and read by another was collected twice. Sorting by id
  // brings the repeats together for std::unique, and gives an order that does not depend on
  // addresses, so that two lists can be paired index by index.
  std::sort(made.begin(), made.end(), [](const Tensor* a, const Tensor* b) { return a->id < b->id; });
  made.erase(std::unique(made.begin(), made.end()), made.end());
  return made;
}

// The id is left out, because counterparts in two lists are different objects with ids of their
// own.
bool SameTensorFields(const Tensor& a, const Tensor& b) {
  return a.parent_tensor == b.parent_tensor && a.attributes == b.attributes && a.name == b.name &&
         a.real_dim == b.real_dim && a.root_offset == b.root_offset && a.alignment_override == b.alignment_override &&
         a.extra_alignment == b.extra_alignment && a.sram_step == b.sram_step && a.sram_range == b.sram_range &&
         a.sram_position == b.sram_position;
}

// Compares only the number of inputs and outputs; the tensors themselves are left to
// DescribeTileInstsDifference. Instructions with inner instructions never count as the same, even
// when they are alike.
bool SameInstFields(const Inst& a, const Inst& b) {
  return a.GetType() == b.GetType() && a.IsEqual(b) && a.name == b.name && a.layer_name == b.layer_name &&
         a.inputs.size() == b.inputs.size() && a.outputs.size() == b.outputs.size() && a.pe_number == b.pe_number &&
         a.is_batched == b.is_batched && a.core_id == b.core_id && a.segment_id == b.segment_id &&
         a.layer_group_id == b.layer_group_id && a.reserved_a == b.reserved_a && a.reserved_b == b.reserved_b &&
         a.written_roi == b.written_roi && a.written_margin_begin == b.written_margin_begin &&
         a.written_margin_end == b.written_margin_end && a.original_inst == b.original_inst &&
         a.split_count == b.split_count && a.split_index == b.split_index && a.dynamic_n_index == b.dynamic_n_index &&
         a.n_start == b.n_start && a.n_offset == b.n_offset && a.inner_insts.empty() && b.inner_insts.empty();
}

}  // namespace

bool TileInstsCopyable(const std::vector<std::shared_ptr<Inst>>& insts, uint32_t first_tensor_id) {
  for (const std::shared_ptr<Inst>& inst : insts) {
    // Their tables and trailing tensors are fields of their own, which a copy would share.
    if (!inst->inner_insts.empty() || dynamic_cast<const DetectionPostProcessInst*>(inst.get()) != nullptr ||
        dynamic_cast<const CorrelationInst*>(inst.get()) != nullptr) {
      return false;
    }
    for (const auto* list : {&inst->inputs, &inst->outputs}) {
      for (const std::shared_ptr<Tensor>& tensor : *list) {
        // A null operand is refused because the functions here dereference operands unchecked. A
        // tensor made for the tiles must also have a parent; a root is accepted only if it is
        // older than the tiles.
        if (tensor == nullptr || (MadeForTiles(*tensor, first_tensor_id) && tensor->IsRoot())) return false;
      }
    }
  }
  return true;
}

// Clones the tile tensors first, each once, and then the instructions. As one map serves the whole
// list, a tensor that links a producer to its reader is replaced by the same clone in both.
std::vector<std::shared_ptr<Inst>> CopyTileInsts(const std::vector<std::shared_ptr<Inst>>& insts,
                                                 uint32_t first_tensor_id) {
  std::unordered_map<const Tensor*, std::shared_ptr<Tensor>> copied;
  for (Tensor* tensor : TilesTensors(insts, first_tensor_id)) copied.emplace(tensor, tensor->Clone());
  // A copy starts with its source's lists; only the tensors made for the tiles are put in, each
  // shared tensor left where it is. Those are the group's, often the model's, which the other
  // worker threads of the search copy at the same time: each assignment would write its count.
  const auto refill = [&copied](const std::vector<std::shared_ptr<Tensor>>& from,
                                std::vector<std::shared_ptr<Tensor>>& to) {
    to.resize(from.size());
    for (size_t i = 0; i < from.size(); ++i) {
      const auto it = copied.find(from[i].get());
      // Bound by reference, since a shared pointer held by value would itself write the count that
      // the test below avoids touching.
      const std::shared_ptr<Tensor>& tensor = it != copied.end() ? it->second : from[i];
      if (to[i] != tensor) to[i] = tensor;
    }
  };
  std::vector<std::shared_ptr<Inst>> copies(insts.size());
  // Clones in creation order but stores by list position, so the copies keep the order of the
  // source list. Where ids rise with each creation, the relative order read by CreationOrder is
  // kept too.
  for (const uint32_t position : CreationOrder(insts)) {
    const Inst& source = *insts[position];
    std::shared_ptr<Inst> copy = source.Clone();
    refill(source.inputs, copy->inputs);
    refill(source.outputs, copy->outputs);
    // Set explicitly so that the copy names the same original as its source, which SameInstFields
    // compares.
    copy->original_inst = source.original_inst;
    copies[position] = std::move(copy);
  }
  return copies;
}

// Returns an empty string when the lists match, otherwise a text for the first difference found.
// The cheap checks on counts and order come first, and the pairing by index further down relies on
// them.
std::string DescribeTileInstsDifference(const std::vector<std::shared_ptr<Inst>>& kept, uint32_t kept_first_tensor_id,
                                        const std::vector<std::shared_ptr<Inst>>& made, uint32_t made_first_tensor_id) {
  if (kept.size() != made.size()) {
    return std::to_string(kept.size()) + " instructions kept, " + std::to_string(made.size()) + " made";
  }
  if (CreationOrder(kept) != CreationOrder(made)) return "the instructions are made in another order";
  const std::vector<Tensor*> kept_tensors = TilesTensors(kept, kept_first_tensor_id);
  const std::vector<Tensor*> made_tensors = TilesTensors(made, made_first_tensor_id);
  if (kept_tensors.size() != made_tensors.size()) return "another number of tensors made for the tiles";
  // Each tensor made for the kept tiles to its counterpart, by the order of creation.
  std::unordered_map<const Tensor*, const Tensor*> counterpart;
  // If the kept tiles made tensors 100 and 103 and the other list made 200 and 207, then 100 is
  // paired with 200 and 103 with 207; only the rank counts, not the gaps.
  for (size_t k = 0; k < kept_tensors.size(); ++k) counterpart.emplace(kept_tensors[k], made_tensors[k]);
  for (size_t i = 0; i < kept.size(); ++i) {
    const Inst& a = *kept[i];
    const Inst& b = *made[i];
    const std::string where = "instruction " + std::to_string(i) + " (" + b.name + ")";
    if (!SameInstFields(a, b)) return where + " differs";
    // The input and output counts were matched just above, so j is valid for both instructions.
    for (uint32_t j = 0; j < a.GetInputOutputNumber(); ++j) {
      const Tensor& x = *a.GetInputOutput(j);
      const Tensor& y = *b.GetInputOutput(j);
      const bool x_made = MadeForTiles(x, kept_first_tensor_id);
      if (x_made != MadeForTiles(y, made_first_tensor_id)) return where + " names a tensor made elsewhere";
      // A shared tensor has to be the very same object in both lists, while one made for the tiles
      // has to be the paired counterpart with equal fields.
      if (!x_made && &x != &y) return where + " names another tensor";
      if (x_made && (counterpart.at(&x) != &y || !SameTensorFields(x, y))) {
        return where + " names another tensor " + y.name;
      }
    }
  }
  return "";
}

// Writes each entry as the index of its source with the indices of its dependents, in the order of
// the map. If the instructions at 4 and 6 depend on the one at 2, the entry is 2 with 4 and 6.
PositionDependences DependencesByPosition(const std::vector<std::shared_ptr<Inst>>& insts,
                                          const InstDependenceMap& relation) {
  std::unordered_map<const Inst*, uint32_t> position;
  position.reserve(insts.size());
  for (uint32_t i = 0; i < insts.size(); ++i) position.emplace(insts[i].get(), i);
  const auto at = [&](const std::shared_ptr<Inst>& inst) {
    const auto it = position.find(inst.get());
    // Such an instruction has no index in the list, so the dependence could not be expressed.
    if (it == position.end()) QXDK_INTERNAL_ERROR("a dependence of an instruction outside the tiles");
    return it->second;
  };
  PositionDependences positions;
  positions.reserve(relation.size());
  for (const auto& [source, dependents] : relation) {
    std::vector<uint32_t> targets;
    targets.reserve(dependents.size());
    for (const std::shared_ptr<Inst>& dependent : dependents) targets.push_back(at(dependent));
    positions.emplace_back(at(source), std::move(targets));
  }
  return positions;
}

// The reverse of DependencesByPosition, for any list with the same instruction order. An index
// beyond the list makes at() throw.
InstDependenceMap DependencesOfPositions(const std::vector<std::shared_ptr<Inst>>& insts,
                                         const PositionDependences& positions) {
  InstDependenceMap relation;
  for (const auto& [source, targets] : positions) {
    // Looking up the source creates its entry at once, so a source without dependents is kept with
    // an empty set.
    InstDependenceSet& dependents = relation[insts.at(source)];
    for (const uint32_t target : targets) dependents.insert(dependents.end(), insts.at(target));
  }
  return relation;
}

}  // namespace qxdk
