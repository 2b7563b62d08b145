// Pre-free and keep-in-SRAM tensors of a layer group, and which tensors are double-buffered.
#include <algorithm>

#include "backend/layer_group/layer_group.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

using ResidentSet = std::set<const Tensor*, TensorIdGreater>;

// Above this many bits a tensor is large enough to be worth a second buffer.
constexpr uint64_t kPingPongMinBits = 0x27fff;

// Whether `tensor` belongs to no in-place group or is the last member of its group.
bool IsRepresentativeOrAlone(const Tensor* tensor, const std::vector<LgTensorList>& groups) {
  const LgTensorList* group = FindInPlaceTensorGroup(tensor, groups);
  return group == nullptr || group->back() == tensor;
}

// The tensors resident when the group begins; a group without an allocator begins with none.
ResidentSet ResidentTensors(const std::shared_ptr<SramAllocator>& allocator) {
  return allocator == nullptr ? ResidentSet{} : GetAlreadyAllocatedTensors(*allocator);
}

bool InList(const LgTensorList& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

bool SameIdInList(const LgTensorList& list, const Tensor* tensor) {
  return std::any_of(list.begin(), list.end(), [&](const Tensor* t) { return t->id == tensor->id; });
}

// The product of the four values times `bits`, saturating instead of wrapping.
uint64_t BitCount(const T4<uint32_t>& dims, uint32_t bits) {
  uint64_t product = bits;
  for (uint32_t d = 0; d < 4; ++d) {
    if (__builtin_mul_overflow(product, uint64_t{dims.dim(d)}, &product)) return ~uint64_t{0};
  }
  return product;
}

}  // namespace

std::set<const Tensor*, TensorIdGreater> GetAlreadyAllocatedTensors(const SramAllocator& allocator) {
  std::set<const Tensor*, TensorIdGreater> resident;
  for (const SramGroupPlacement& placement : allocator.placements) {
    if (!placement.tensors.empty()) resident.insert(placement.tensors.back());
  }
  return resident;
}

void LayerGroup::SetPrefreeTensor(const Tensor* tensor) {
  const ResidentSet resident = ResidentTensors(begin_allocation_);
  if (tensor != nullptr) {
    if (resident.count(tensor) == 0) {
      QXDK_INTERNAL_ERROR(
          "a new to be prefreed tensor does not exist in the begin allocation result of the layer group");
    }
    if (!InList(prefree_tensors_, tensor)) prefree_tensors_.push_back(tensor);
  }
  nonresident_tensors_.clear();
  repr_tensors_.clear();

  // What needs no allocation of its own: the resident tensors that stay, with everything that
  // shares a buffer with one of them, and the tensors that need no SRAM.
  ResidentSet kept = resident;
  for (const Tensor* freed : prefree_tensors_) kept.erase(freed);
  const LgTensorList staying(kept.begin(), kept.end());
  for (const Tensor* t : staying) {
    if (const LgTensorList* group = FindInPlaceTensorGroup(t, in_place_groups_))
      kept.insert(group->begin(), group->end());
  }
  kept.insert(no_sram_tensors_.begin(), no_sram_tensors_.end());

  for (const Tensor* t : tensors_) {
    if (kept.count(t) != 0) continue;
    nonresident_tensors_.push_back(t);
    if (IsRepresentativeOrAlone(t, in_place_groups_)) repr_tensors_.push_back(t);
  }
}

void LayerGroup::SetKeepInSramTensor(const Tensor* tensor) {
  if (tensor != nullptr && !InList(output_tensors_, tensor)) QXDK_INTERNAL_ERROR();

  // Small constants are loaded whole once instead of tile by tile.
  const uint64_t constant_bytes_limit = uint64_t{32} * march_config_->slice_height;
  for (const Tensor* q : nonresident_tensors_) {
    const int32_t kind = q->GetTensorType();
    if ((kind == kTensorBias || kind == kTensorLiteral) && q->GetBypeSizeInSram() <= constant_bytes_limit) {
      complete_in_sram_.insert(q);
    }
  }

  if (tensor != nullptr) {
    if (!InList(repr_tensors_, tensor)) QXDK_INTERNAL_ERROR();
    if (contained_tensors_.count(tensor) != 0) {
      if (complete_in_sram_.count(tensor) == 0) QXDK_INTERNAL_ERROR();
    } else {
      if (complete_in_sram_.count(tensor) != 0) QXDK_INTERNAL_ERROR();
      contained_tensors_.insert(tensor);
      complete_in_sram_.insert(tensor);
      if (const LgTensorList* group = FindInPlaceTensorGroup(tensor, in_place_groups_))
        complete_in_sram_.insert(group->begin(), group->end());
    }
  }

  transient_tensors_.clear();
  transient_candidates_.clear();
  transient_candidates_.insert(tensors_.begin(), tensors_.end());
  // Outputs that stay complete in SRAM outlive the group, with their whole buffer.
  for (const Tensor* d : output_tensors_) {
    if (complete_in_sram_.count(d) == 0) continue;
    const LgTensorList* group = FindInPlaceTensorGroup(d, in_place_groups_);
    if (group != nullptr && group->back() != d)
      QXDK_INTERNAL_ERROR("non-repr output tensor cannot be complete in SRAM");
    transient_candidates_.erase(d);
    if (group != nullptr) {
      for (const Tensor* member : *group) transient_candidates_.erase(member);
    }
  }
  // A resident input that later groups read again stays where it is.
  for (const Tensor* g : ResidentTensors(begin_allocation_)) {
    if (SameIdInList(prefree_tensors_, g) || live_out_inputs_.count(g) == 0) continue;
    if (FindInPlaceTensorGroup(g, in_place_groups_) != nullptr) QXDK_INTERNAL_ERROR();
    transient_candidates_.erase(g);
  }
  for (const Tensor* t : no_sram_tensors_) transient_candidates_.erase(t);
  for (const Tensor* e : transient_candidates_) {
    if (IsRepresentativeOrAlone(e, in_place_groups_)) transient_tensors_.insert(e);
  }
}

void LayerGroup::ResetKeepInSram() {
  contained_tensors_.clear();
  complete_in_sram_.clear();
  SetKeepInSramTensor(nullptr);
}

bool LayerGroup::UsePingPong(const Tensor* tensor, const layer_group_choices_t& choices) const {
  if (FindInPlaceTensorGroup(tensor, in_place_groups_) != nullptr) return false;
  if (!InList(repr_tensors_, tensor)) return false;
  if (complete_in_sram_.count(tensor) != 0) return false;
  if (!tensor->IsSramNeeded()) return false;
  const auto scratch = scratch_buffers_.find(tensor);
  if (scratch != scratch_buffers_.end() && scratch->second.second != 0) return false;
  // A block must leave room for two buffers of it.
  if (TensorBlockUnits(*tensor, *march_config_) >= march_config_->slice_num / 2) return false;
  if (BitCount(tensor->GetAlignedDim(), tensor->GetElementBitSize()) <= kPingPongMinBits) return false;
  switch (tensor->GetTensorType()) {
    case kTensorFeature:
    case kTensorLiteralFeature:
      if (choices.pp_input != 0 && InList(input_tensors_, tensor)) return true;
      return choices.pp_output != 0 && InList(output_tensors_, tensor) && contained_tensors_.count(tensor) == 0;
    case kTensorWeight:
      return choices.pp_weight != 0;
    default:
      return false;
  }
}

}  // namespace qxdk
