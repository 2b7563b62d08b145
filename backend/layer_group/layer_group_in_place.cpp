// In-place tensor groups: tensors that share one SRAM buffer, and the extents that make them agree.
#include <algorithm>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "common/report.h"
#include "inst/inst.h"
#include "march/interface/march_config.h"
#include "march/march_config_common.h"

namespace qxdk {

namespace {

// The position in `groups` of the list that holds `tensor`, or groups.size(). The whole vector is
// searched so that a tensor in two lists is caught wherever it is asked for.
size_t FindGroupIndex(const Tensor* tensor, const std::vector<LgTensorList>& groups) {
  size_t found = groups.size();
  for (size_t g = 0; g < groups.size(); ++g) {
    if (std::find(groups[g].begin(), groups[g].end(), tensor) == groups[g].end()) continue;
    if (found != groups.size()) QXDK_INTERNAL_ERROR(tensor->name, " appears in multiple in-place-tensors");
    found = g;
  }
  return found;
}

T4<uint32_t> Max(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return {std::max(a.n, b.n), std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c)};
}

// The entry of `tensor`, made zero when it has none.
T4<uint32_t>& EntryOf(const Tensor* tensor, LgPeakMap& peak) { return peak.try_emplace(tensor).first->second; }

// Walks the tensors of `peak` in its order while the walk makes entries for the members of their
// groups, which move the entries after them: an entry made after the current tensor is met in the
// same pass, as a walk of a tree would meet it.
class PeakWalk {
 public:
  explicit PeakWalk(const LgPeakMap& peak) : peak_(peak) { Mark(); }
  bool More() const { return at_ < peak_.size(); }
  const Tensor* tensor() const { return tensor_; }
  void Next() {
    at_ = peak_.size() == entries_ ? at_ + 1 : static_cast<size_t>(peak_.upper_bound(tensor_) - peak_.begin());
    Mark();
  }

 private:
  void Mark() {
    entries_ = peak_.size();
    if (More()) tensor_ = peak_.begin()[at_].first;
  }

  const LgPeakMap& peak_;
  size_t at_ = 0;
  size_t entries_ = 0;
  const Tensor* tensor_ = nullptr;
};

// Raises the entry of `tensor` and the entries of the other members of its in-place group to
// their element-wise maximum. True when an entry changed.
bool UnifyInPlaceMembers(const Tensor* tensor, const std::vector<LgTensorList>& groups, LgPeakMap& peak) {
  const LgTensorList* group = FindInPlaceTensorGroup(tensor, groups);
  if (group == nullptr) return false;
  bool changed = false;
  for (const Tensor* member : *group) {
    T4<uint32_t>& other = EntryOf(member, peak);
    T4<uint32_t>& dims = peak.at(tensor);  // after the insert, which moves the entries
    if (other == dims) continue;
    const T4<uint32_t> unified = Max(other, dims);
    other = unified;
    dims = unified;
    changed = true;
  }
  return changed;
}

// Each linked set's members by id, the largest first, so that the passes walk them the same way
// in every run.
std::vector<std::vector<const Tensor*>> SortedLinkedSets(const std::vector<LgTensorSet>& sets) {
  std::vector<std::vector<const Tensor*>> sorted;
  sorted.reserve(sets.size());
  for (const LgTensorSet& set : sets) {
    sorted.emplace_back(set.begin(), set.end());
    std::sort(sorted.back().begin(), sorted.back().end(), TensorIdGreater());
  }
  return sorted;
}

// The members of the first linked set that holds `tensor`, or null.
const std::vector<const Tensor*>* FindLinkedSet(const Tensor* tensor, const std::vector<LgTensorSet>& sets,
                                                const std::vector<std::vector<const Tensor*>>& sorted) {
  for (size_t s = 0; s < sets.size(); ++s) {
    if (sets[s].count(tensor) != 0) return &sorted[s];
  }
  return nullptr;
}

void CheckInPlaceMembers(const Tensor* tensor, const T4<uint32_t>& dims, const std::vector<LgTensorList>& groups,
                         const LgPeakMap& peak) {
  const LgTensorList* group = FindInPlaceTensorGroup(tensor, groups);
  if (group == nullptr) return;
  for (const Tensor* member : *group) {
    const auto it = peak.find(member);
    if (it == peak.end()) QXDK_INTERNAL_ERROR();
    if (it->second != dims) QXDK_INTERNAL_ERROR();
  }
}

}  // namespace

const LgTensorList* FindInPlaceTensorGroup(const Tensor* tensor, const std::vector<LgTensorList>& groups) {
  const size_t g = FindGroupIndex(tensor, groups);
  return g == groups.size() ? nullptr : &groups[g];
}

LgTensorList GetInPlaceGroupOrSelf(const Tensor* tensor, const std::vector<LgTensorList>& groups) {
  if (const LgTensorList* group = FindInPlaceTensorGroup(tensor, groups)) return *group;
  return {tensor};
}

void LayerGroup::BuildInPlaceGroups() {
  for (const auto& inst : insts_) {
    const int32_t index = inst->GetMustInPlaceInputIndex(*march_config_);
    if (index == -1) continue;
    must_in_place_index_[inst.get()] = index;
    const Tensor* input = inst->GetInput(static_cast<uint32_t>(index));
    const Tensor* output = inst->OutputAt();
    if (FindInPlaceTensorGroup(output, in_place_groups_) != nullptr) {
      QXDK_INTERNAL_ERROR("tensor shall not set inplace before being set inplace");
    }
    const size_t g = FindGroupIndex(input, in_place_groups_);
    if (g == in_place_groups_.size()) {
      in_place_groups_.push_back({input, output});
    } else {
      in_place_groups_[g].push_back(output);
    }
  }
}

void LayerGroup::UpdateInPlaceTensors(LgPeakMap& peak) const {
  const TensorAlignmentMap collected = CollectExtraTensorAlignments(*march_config_, insts_);
  // Every change only raises an element, and an extent that is a multiple of every alignment and
  // not below any entry is a fixed point, so the passes end.
  bool changed = true;
  while (changed) {
    changed = false;
    for (PeakWalk walk(peak); walk.More(); walk.Next()) {
      const Tensor* tensor = walk.tensor();
      changed = UnifyInPlaceMembers(tensor, in_place_groups_, peak) || changed;
      T4<uint32_t>& dims = peak.at(tensor);
      T4<uint32_t> alignment{1, 1, 1, 1};
      if (contained_tensors_.count(tensor) != 0) {
        const T4<uint32_t>& stored = tensor->attributes->inplace_alignment;
        alignment = {std::max(stored.n, 1u), std::max(stored.h, 1u), std::max(stored.w, 1u), std::max(stored.c, 1u)};
      } else if (const auto it = collected.find(tensor); it != collected.end()) {
        alignment = it->second;
      }
      if (const auto it = extra_alignments_.find(tensor); it != extra_alignments_.end()) {
        alignment = Max(alignment, it->second);
      }
      if (alignment.n == 0 || alignment.h == 0 || alignment.w == 0 || alignment.c == 0) {
        QXDK_INTERNAL_ERROR("rhs of T4 AlignCeil operation has 0 element. ", alignment.ToShapeString());
      }
      // Rounded in 64 bits; an extent past 32 bits is the T4 overflow report.
      const T4<uint32_t> aligned = dims.AlignCeil(alignment);
      if (aligned != dims) {
        dims = aligned;
        changed = true;
      }
    }
  }
}

void LayerGroup::CheckInPlaceTensors(const LgPeakMap& peak) const {
  for (const auto& [tensor, dims] : peak) CheckInPlaceMembers(tensor, dims, in_place_groups_, peak);
}

void Q7LayerGroup::UpdateInPlaceTensors(LgPeakMap& peak) const {
  const std::vector<std::vector<const Tensor*>> linked = SortedLinkedSets(linked_tensor_sets_);
  bool changed = true;
  while (changed) {
    changed = false;
    for (PeakWalk walk(peak); walk.More(); walk.Next()) {
      const Tensor* tensor = walk.tensor();
      changed = UnifyInPlaceMembers(tensor, in_place_groups_, peak) || changed;
      const std::vector<const Tensor*>* set = FindLinkedSet(tensor, linked_tensor_sets_, linked);
      if (set == nullptr) continue;
      // Linked tensors agree in W and C only; N and H stay their own.
      for (const Tensor* member : *set) {
        T4<uint32_t>& other = EntryOf(member, peak);
        T4<uint32_t>& dims = peak.at(tensor);  // after the insert
        if (other.w != dims.w) {
          other.w = dims.w = std::max(other.w, dims.w);
          changed = true;
        }
        if (other.c != dims.c) {
          other.c = dims.c = std::max(other.c, dims.c);
          changed = true;
        }
      }
    }
  }
}

void Q7LayerGroup::CheckInPlaceTensors(const LgPeakMap& peak) const {
  const std::vector<std::vector<const Tensor*>> linked = SortedLinkedSets(linked_tensor_sets_);
  for (const auto& [tensor, dims] : peak) {
    CheckInPlaceMembers(tensor, dims, in_place_groups_, peak);
    const std::vector<const Tensor*>* set = FindLinkedSet(tensor, linked_tensor_sets_, linked);
    if (set == nullptr) continue;
    for (const Tensor* member : *set) {
      const auto it = peak.find(member);
      if (it == peak.end()) QXDK_INTERNAL_ERROR();
      if (it->second.w != dims.w) QXDK_INTERNAL_ERROR();
      if (it->second.c != dims.c) QXDK_INTERNAL_ERROR();
    }
  }
}

}  // namespace qxdk
