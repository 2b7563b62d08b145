// The allocation records of a phase-2 trial, the partial-sum tensors of a split global pooling and
// the least SRAM a trial's tiles need at once.
#include "backend/phase2/phase2_alloc.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/report.h"
#include "common/sram_range.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

const Tensor* RootOf(const Tensor& tensor) { return tensor.GetParentOrSelf(); }

// The last member of the in-place group that holds `tensor`, or `tensor` itself.
const Tensor* Representative(const LayerGroup& group, const Tensor* tensor) {
  const LgTensorList* members = FindInPlaceTensorGroup(tensor, group.in_place_groups_);
  return members != nullptr ? members->back() : tensor;
}

// Per tensor the number of the group's convolutions that cannot split one of their SRAM-resident
// inputs between the two units; by address, looked up only.
std::unordered_map<const Tensor*, int32_t> CountBlockedConvolutions(const LayerGroup& group,
                                                                    const LayerGroup::TryAllocationResult& trial) {
  std::unordered_map<const Tensor*, int32_t> blocked;
  const TensorSramAllocationMap allocated = trial.allocator->ComputeAllocatedDims();
  for (const std::shared_ptr<Inst>& inst : group.insts_) {
    if (inst->GetType() != CONV) continue;
    const auto* conv = dynamic_cast<const ConvInst*>(inst.get());
    const size_t start = conv != nullptr && conv->GetGroupNumber() == 1 ? 1 : 0;
    // A convolution that clips by its fast table runs on one module: both modules would read the
    // one table from the same slices. None of its operands is placed in halves for it.
    if (conv != nullptr && conv->lut_attr != nullptr) {
      for (size_t k = start; k < inst->GetInputOutputNumber(); ++k) {
        blocked[inst->GetInputOutput(k)] = std::numeric_limits<int32_t>::max();
      }
      continue;
    }
    for (size_t i = start; i < inst->inputs.size(); ++i) {
      const auto it = allocated.find(inst->inputs[i].get());
      if (it == allocated.end()) continue;
      if (inst->inputs[i]->GetTensorType() != kTensorFeature)
        QXDK_INTERNAL_ERROR("keep_in_sram tensor must be feature");
      if (it->second.sram_ranges.size() != 1) QXDK_INTERNAL_ERROR("keep_in_sram tensor must has one address/range");
      if (!CanHalveSramRange(it->second.sram_ranges[0], group.march_config_->slice_height)) {
        for (size_t k = start; k < inst->inputs.size(); ++k) ++blocked[inst->inputs[k].get()];
        break;
      }
    }
  }
  return blocked;
}

}  // namespace

void Phase2TensorsToPlace(const LayerGroup& group, const Inst& inst, bool w_reversed, bool representatives,
                          SramTensorList& tensors) {
  tensors.clear();
  if (inst.IsLargeGlobalPooling()) {
    tensors = CollectPartialSumTensors(inst, inst.split_count, inst.split_index, {0, 0, w_reversed ? 1u : 0u, 0});
    return;
  }
  const auto add = [&](const Tensor* t) {
    if (std::find(tensors.begin(), tensors.end(), t) == tensors.end()) tensors.push_back(t);
  };
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
    const Tensor* root = RootOf(*inst.GetInputOutput(i));
    if (representatives) {
      add(Representative(group, root));
      continue;
    }
    const LgTensorList* members = FindInPlaceTensorGroup(root, group.in_place_groups_);
    if (members == nullptr) {
      add(root);
      continue;
    }
    for (const Tensor* member : *members) add(member);
  }
}

SramTensorList Phase2TensorsToPlace(const LayerGroup& group, const Inst& inst, bool w_reversed, bool representatives) {
  SramTensorList tensors;
  Phase2TensorsToPlace(group, inst, w_reversed, representatives, tensors);
  return tensors;
}

Phase2PlacementNeed LeastPlacementNeed(const LayerGroup& group, const SramAllocator& allocator,
                                       const TensorAllocInfoMap& infos, const std::vector<std::shared_ptr<Inst>>& insts,
                                       bool w_reversed, bool representatives) {
  const MarchConfig& march = *group.march_config_;
  // Per in-place group (by its last member) or tensor, the least any of its tensors asked for
  // takes: the first of them placed places the whole group, and its members are of one width.
  struct Least {
    const Tensor* key;
    uint64_t row_blocks;
    uint64_t slices;
    uint32_t width;
  };
  // Both by address, looked up only (the sums below do not depend on their order); sorted
  // vectors, as a trial's tensors are a few dozen and a node per tensor cost more than the rest.
  std::vector<Least> least;
  // The tiles of a trial name the same tensors again and again: each is looked at once.
  std::vector<const Tensor*> seen;
  SramTensorList tensors;
  for (const std::shared_ptr<Inst>& inst : insts) {
    Phase2TensorsToPlace(group, *inst, w_reversed, representatives, tensors);
    for (const Tensor* t : tensors) {
      const auto at = std::lower_bound(seen.begin(), seen.end(), t);
      if (at != seen.end() && *at == t) continue;
      seen.insert(at, t);
      const auto info = infos.find(t);
      if (info == infos.end() || !t->IsSramNeeded() || allocator.IsPlaced(t)) continue;
      const SramAllocator::CodegenNeed codegen = allocator.LeastCodegenNeed(t, info->second);
      const Tensor* key = Representative(group, t);
      const Least need{key, codegen.row_blocks, codegen.slices, TensorBlockUnits(*t, march)};
      const auto entry =
          std::lower_bound(least.begin(), least.end(), key, [](const Least& a, const Tensor* b) { return a.key < b; });
      if (entry == least.end() || entry->key != key) {
        least.insert(entry, need);
      } else if (need.row_blocks < entry->row_blocks) {
        *entry = need;
      }
    }
  }
  Phase2PlacementNeed total;
  for (const Least& need : least) {
    total.row_blocks += need.row_blocks;
    total.slices += need.slices;
    if (need.slices == 0) continue;
    auto& widths = total.slices_by_width;
    const auto at = std::lower_bound(widths.begin(), widths.end(), need.width,
                                     [](const auto& entry, uint32_t width) { return entry.first < width; });
    if (at != widths.end() && at->first == need.width) {
      at->second += need.slices;
    } else {
      widths.insert(at, {need.width, need.slices});
    }
  }
  return total;
}

Phase2PlacementNeed FreePlacementRoom(const SramAllocator& allocator, const Phase2PlacementNeed& need) {
  Phase2PlacementNeed room;
  const size_t slices = allocator.slice_tenants.size();
  // Whether each slice is free, asked once: a slice's tenants are a set of 256 bits.
  std::vector<char> free(slices, 0);
  for (uint32_t slice = 0; slice < slices; ++slice) {
    const uint64_t taken = allocator.slice_row_blocks[slice];
    free[slice] = allocator.IsSliceFree(slice) ? 1 : 0;
    if (free[slice] != 0) {
      ++room.slices;
      // Most free slices hold no block at all (and a count of the bits is a call here).
      room.row_blocks +=
          taken == 0 ? kRowBlocksPerSlice : kRowBlocksPerSlice - static_cast<uint64_t>(std::popcount(taken));
    } else {
      // Only the blocks above the highest one taken: a place that shares the slices of a group
      // starts above the highest block of any of them (a reserved slice among them included).
      room.row_blocks += static_cast<uint64_t>(std::countl_zero(taken));
    }
  }
  for (const auto& [width, taken] : need.slices_by_width) {
    (void)taken;
    uint64_t held = 0;
    for (size_t first = 0; width != 0 && first + width <= slices; first += width) {
      const auto group = free.begin() + static_cast<std::ptrdiff_t>(first);
      if (std::all_of(group, group + width, [](char f) { return f != 0; })) held += width;
    }
    room.slices_by_width.emplace_back(width, held);
  }
  return room;
}

bool Phase2TilesCannotFit(const LayerGroup& group, const SramAllocator& allocator, const TensorAllocInfoMap& infos,
                          const std::vector<std::shared_ptr<Inst>>& insts, bool w_reversed, bool representatives,
                          bool share_slices) {
  const Phase2PlacementNeed need = LeastPlacementNeed(group, allocator, infos, insts, w_reversed, representatives);
  const Phase2PlacementNeed room = FreePlacementRoom(allocator, share_slices ? Phase2PlacementNeed{} : need);
  if (need.row_blocks > room.row_blocks) return true;
  if (share_slices) return false;
  if (need.slices > room.slices) return true;
  // The widths are the widest one halved again and again, so every wider tensor's groups are made
  // of whole groups of a narrower width: from the widest down, the slices of all tensors at least
  // as wide must lie in free groups of the narrower width.
  uint64_t wider = 0;
  for (size_t i = need.slices_by_width.size(); i-- > 0;) {
    wider += need.slices_by_width[i].second;
    if (room.slices_by_width[i].first != need.slices_by_width[i].first) QXDK_INTERNAL_ERROR();
    if (wider > room.slices_by_width[i].second) return true;
  }
  return false;
}

bool CanHalveSramRange(const SramRange& range, uint32_t slice_height) {
  if (!range.IsValid() || range.size % 2 != 0 || slice_height == 0) return false;
  const uint32_t covered = (range.size + range.slice_offset + slice_height - 1) / slice_height;
  return covered % 2 == 0 && (range.slice_offset + range.size / 2) % slice_height == 0;
}

void BuildTensorAllocInfos(const LayerGroup& group, TensorAllocInfoMap& infos,
                           const LayerGroup::TryAllocationResult& trial) {
  LgTensorList candidates = group.repr_tensors_;
  for (const std::shared_ptr<Inst>& inst : group.insts_) {
    if (!inst->IsGlobalPooling()) continue;
    if (inst->outputs.size() != 1) QXDK_INTERNAL_ERROR("Expected one output");
    const Tensor* root = inst->outputs[0]->attributes->temp_tensor.get();
    if (root == nullptr) QXDK_INTERNAL_ERROR("temporary partial sum root tensor should be initialized firstly");
    if (trial.peak_requirements.count(root) != 0) continue;
    const auto it = std::find(candidates.begin(), candidates.end(), root);
    if (it == candidates.end()) {
      QXDK_INTERNAL_ERROR("temporary partial sum root tensor is not repr tensor to be allocated?");
    }
    candidates.erase(it);
  }

  const bool shared = trial.choices.share_conv_fin != 0;
  const std::unordered_map<const Tensor*, int32_t> blocked =
      shared ? CountBlockedConvolutions(group, trial) : std::unordered_map<const Tensor*, int32_t>{};

  // Each tensor with a peak requirement gets one record at most.
  infos.reserve(infos.size() + trial.peak_requirements.size());
  for (const Tensor* repr : candidates) {
    const LgTensorList* in_place = FindInPlaceTensorGroup(repr, group.in_place_groups_);
    const Tensor* const* first = in_place != nullptr ? in_place->data() : &repr;
    const size_t count = in_place != nullptr ? in_place->size() : 1;
    const std::span<const Tensor* const> members(first, count);
    bool any = false;
    for (const Tensor* member : members) {
      const auto peak = trial.peak_requirements.find(member);
      if (peak == trial.peak_requirements.end()) continue;
      any = true;
      TensorAllocInfo info;
      info.tensor = member;
      info.inplace_group = FindInPlaceTensorGroup(member, group.in_place_groups_);
      const auto conflicts = group.conflicts_.find(member);
      if (conflicts != group.conflicts_.end()) {
        info.conflicts.reserve(conflicts->second.size());
        for (const Tensor* other : conflicts->second) info.conflicts.insert(Representative(group, other));
      }
      info.peak_dim = peak->second;
      info.is_repr = member == repr;
      info.is_group_tensor = group.IsGroupTensor(member, trial.choices);
      info.is_large_kernel_input = group.large_kernel_conv_inputs_.count(member) != 0;
      infos[member] = std::move(info);
    }
    if (any) {
      const TensorAllocInfo& own = infos.at(repr);
      for (const Tensor* member : members) {
        if (trial.peak_requirements.count(member) == 0) continue;
        const TensorAllocInfo& other = infos.at(member);
        if (other.conflicts.size() != own.conflicts.size()) QXDK_INTERNAL_ERROR();
        for (const Tensor* t : other.conflicts) {
          if (own.conflicts.count(t) == 0) QXDK_INTERNAL_ERROR();
        }
        if (!(other.peak_dim == own.peak_dim)) QXDK_INTERNAL_ERROR();
      }
    }
    if (!shared) continue;
    const auto uses = group.conv_use_counts_.find(repr);
    const auto record = infos.find(repr);
    if (uses == group.conv_use_counts_.end() || record == infos.end()) continue;
    const auto blocks = blocked.find(repr);
    if (blocks != blocked.end() && blocks->second >= uses->second) continue;
    if (record->second.inplace_group != nullptr || trial.choices.sn.c != 1) continue;
    record->second.shared_conv_candidate = true;
  }
}

std::vector<const Tensor*> CollectPartialSumTensors(const Inst& inst, const T4<uint32_t>& split,
                                                    const T4<uint32_t>& index, const T4<uint32_t>& reverse) {
  if (!inst.IsLargeGlobalPooling()) QXDK_INTERNAL_ERROR("Expected reduction inst.");
  if (!inst.IsGlobalPooling()) return {};
  const Inst& origin = inst.original_inst ? *inst.original_inst : inst;
  const Tensor* out = RootOf(*origin.outputs.at(0));
  if (split.h == 1 && split.w == 1) {
    std::vector<const Tensor*> all;
    for (const auto& input : inst.inputs) all.push_back(RootOf(*input));
    for (const auto& output : inst.outputs) all.push_back(RootOf(*output));
    return all;
  }
  const uint32_t first_h = reverse.h != 0 ? split.h - 1 : 0;
  const uint32_t last_h = reverse.h != 0 ? 0 : split.h - 1;
  const uint32_t first_w = reverse.w != 0 ? split.w - 1 : 0;
  const uint32_t last_w = reverse.w != 0 ? 0 : split.w - 1;
  const auto distance = [](uint32_t a, uint32_t b) { return a > b ? a - b : b - a; };
  const int32_t step = static_cast<int32_t>(distance(index.h, first_h) + distance(index.w, first_w) * split.h);
  // 1 when an odd number of pieces, this one included, remains.
  const int32_t parity = (static_cast<int32_t>(split.h * split.w) - step) % 2;

  std::vector<const Tensor*> list{RootOf(*inst.inputs.at(0))};
  const Tensor* temp = out->attributes->temp_tensor.get();
  if (temp == nullptr) QXDK_INTERNAL_ERROR("Temp partial sum should be initialized early");
  if (index.h == first_h && index.w == first_w) {
    if (inst.inputs.size() != 1) QXDK_INTERNAL_ERROR("First time should only have one input");
    list.push_back(parity == 1 ? out : temp);
  } else if (index.h == last_h && index.w == last_w) {
    if (parity != 1) QXDK_INTERNAL_ERROR("GAP last time should write to output sram address");
    list.push_back(temp);
    list.push_back(out);
  } else if (parity == 1) {
    list.push_back(temp);
    list.push_back(out);
  } else {
    list.push_back(out);
    list.push_back(temp);
  }
  return list;
}

}  // namespace qxdk
