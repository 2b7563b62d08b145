// The builders of group code generation (transfers, fetches, broadcasts, the whole-tensor children
// of tensors kept in SRAM and the pre-free stores) and the per-core SRAM bookkeeping.
#include "backend/layer_group/layer_group_codegen.h"

#include <algorithm>

#include "backend/layer_group/layer_group_report.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

Roi WholeTensor(const Tensor& tensor) { return Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()); }

// Whether the rows of `next` overlap or touch those of `held` along H, so that the two together
// are one band of rows. An empty held region continues into anything.
bool ContinuesAlongH(const Roi& held, const Roi& next) {
  if (held.Empty()) return true;
  const int64_t held_begin = held.coord.h;
  const int64_t held_end = held_begin + held.size.h;
  const int64_t next_begin = next.coord.h;
  const int64_t next_end = next_begin + next.size.h;
  return next_begin <= held_end && held_begin <= next_end;
}

// The child of `tensor` over the whole of it, named with `suffix`.
std::shared_ptr<Tensor> WholeChild(const Tensor* tensor, const std::string& suffix) {
  // The group's tensors belong to the model's instructions; a child is a new view of the root.
  std::shared_ptr<Tensor> child = const_cast<Tensor*>(tensor)->CreateChild(WholeTensor(*tensor));
  child->name = tensor->name + suffix;
  return child;
}

// Gives `child` the one range and position of `allocation`.
void PlaceSingleCopy(Tensor& child, const TensorSramAllocation& allocation) {
  if (allocation.sram_ranges.size() != 1 || allocation.sram_positions.size() != 1) {
    QXDK_INTERNAL_ERROR("kept-in-sram feature should not be ping-pong");
  }
  child.sram_range = allocation.sram_ranges[0];
  child.sram_position = allocation.sram_positions[0];
}

}  // namespace

// ---- SRAM ROI bookkeeping ----

void LayerGroup::RecordSramRoi(const TryAllocationResult& result, const Tensor* tensor, Roi& roi, const std::string&,
                               LgRoiMap& sram_rois) const {
  if (roi.Empty()) QXDK_INTERNAL_ERROR("add an empty ROI to ", tensor->name, "'s usable ROI");
  if (no_sram_tensors_.count(tensor) != 0) return;
  if ((flags_ & kLgFlagChangesView) != 0) {
    // A view change covers what was held: the new rows replace it.
    sram_rois[tensor] = roi;
    return;
  }
  const auto held = sram_rois.find(tensor);
  // Whether the new rows come before the held ones: a tile along H reads its input's first rows
  // again after its last, and what a rolling buffer then keeps are the new rows and those after.
  bool backward = false;
  if (held != sram_rois.end()) {
    if (ContinuesAlongH(held->second, roi)) {
      backward = !held->second.Empty() && roi.coord.h < held->second.coord.h;
      roi = held->second.Union(roi);
    }
    // Rows apart from the held ones replace them: no row between the two was written, and a
    // buffer that rolls has overwritten the held rows where the new ones went.
  }
  sram_rois[tensor] = roi;
  const T4<uint32_t>& peak = result.peak_requirements.at(tensor);
  if (roi.size.h > peak.h) {
    // The buffer has wrapped around: only the rows written last are still there.
    const uint32_t excess = roi.size.h - peak.h;
    if (!backward) roi.coord.h += static_cast<int32_t>(excess);
    roi.size.h = peak.h;
    if (roi.Empty()) QXDK_INTERNAL_ERROR("completely overwritten because of circular addressing?");
    sram_rois[tensor] = roi;
  }
  if (!(roi.size <= peak)) {
    QXDK_INTERNAL_ERROR(LayerGroupName(*this), ", ", tensor->GetDescription(), ", new ROI ",
                        roi.ToString(tensor->GetRealDim()), " is larger than peak dim ", peak.ToString(false));
  }
  const LgTensorList* in_place = FindInPlaceTensorGroup(tensor, in_place_groups_);
  if (in_place == nullptr) return;
  for (const Tensor* partner : *in_place) {
    if (partner == tensor) continue;
    if (!(partner->sram_range == tensor->sram_range)) QXDK_INTERNAL_ERROR();
    if (!(partner->sram_position == tensor->sram_position)) QXDK_INTERNAL_ERROR();
    const T4<uint32_t> a = tensor->GetAlignedDim();
    const T4<uint32_t> b = partner->GetAlignedDim();
    bool outer_split = false;
    for (uint32_t d = 0; d < 4; ++d) {
      const bool both_unit = a.dim(d) <= 1 && b.dim(d) <= 1;
      if (outer_split && both_unit && a.dim(d) != b.dim(d)) QXDK_INTERNAL_ERROR();
      outer_split = outer_split || a.dim(d) > 1 || b.dim(d) > 1;
    }
    const auto entry = sram_rois.find(partner);
    if (entry == sram_rois.end() || entry->second.Empty() || entry->second.Intersect(roi).Empty()) continue;
    Roi band = entry->second;
    band.coord.h = roi.coord.h;
    band.size.h = roi.size.h;
    const Roi remainder = SubtractRoi(entry->second, band, false);
    if (remainder.Empty()) {
      sram_rois.erase(entry);
    } else {
      entry->second = remainder;
    }
  }
}

void RemoveTensorSramRoi(const Tensor* tensor, const std::string&, LgRoiMap& sram_rois) {
  const auto entry = sram_rois.find(tensor);
  if (entry == sram_rois.end()) {
    QXDK_INTERNAL_ERROR("remove ", tensor->name, "'s ROI that does not exist in SRAM");
  }
  sram_rois.erase(entry);
}

// ---- Children of tensors kept in SRAM and the pre-free stores ----

std::shared_ptr<Tensor> LayerGroup::CreateKeptInSramTensor(const Tensor* tensor, const std::string& suffix) const {
  const TensorSramAllocationMap allocations = begin_allocation_->ComputeAllocatedDimsOf(tensor);
  const TensorSramAllocation& allocation = allocations.at(tensor);
  std::shared_ptr<Tensor> child = WholeChild(tensor, suffix);
  const T4<uint32_t>& dims = allocation.allocated_dim;
  if (dims.n == 0 || dims.h == 0 || dims.w == 0 || dims.c == 0) {
    QXDK_INTERNAL_ERROR("keep in sram tensor allocated dim should be record when allocate sram");
  }
  if (!(child->GetAlignedDim() <= dims)) QXDK_INTERNAL_ERROR("invalid aligned dimension for kept in sram tensor");
  child->SetAlignedDim(dims);
  PlaceSingleCopy(*child, allocation);
  return child;
}

std::vector<std::shared_ptr<Inst>> LayerGroup::CreatePrefreeStores() const {
  std::vector<std::shared_ptr<Inst>> stores;
  if (begin_allocation_ == nullptr) return stores;
  for (const auto& [tensor, allocation] : begin_allocation_->ComputeAllocatedDims()) {
    std::string suffix;
    if (std::find(prefree_tensors_.begin(), prefree_tensors_.end(), tensor) != prefree_tensors_.end()) {
      suffix = "_prefreed";
    } else if (live_out_inputs_.count(tensor) == 0 && tensor->GetFeatureType() == kFeatureModelOutput) {
      suffix = "_for_output";
    } else if (live_out_inputs_.count(tensor) == 0 && tensor->GetFeatureType() == kFeatureIntermediate) {
      suffix = "_for_intermediate";
    } else {
      continue;
    }
    std::shared_ptr<Tensor> child = WholeChild(tensor, suffix);
    if (allocation.sram_ranges.size() != 1 || allocation.sram_positions.size() != 1) {
      QXDK_INTERNAL_ERROR("kept-in-sram feature should not be ping-pong");
    }
    child->SetAlignedDim(allocation.allocated_dim);
    PlaceSingleCopy(*child, allocation);
    std::shared_ptr<StoreInst> store = MakeStoreInst("prefree_" + child->name, child);
    store->SetOutputWrittenRoi(WholeTensor(*tensor));
    stores.push_back(std::move(store));
  }
  return stores;
}

// ---- Transfer and broadcast builders ----

std::shared_ptr<StoreInst> MakeStoreInst(std::string name, std::shared_ptr<Tensor> tensor) {
  return std::make_shared<StoreInst>(std::move(name), std::move(tensor));
}

std::shared_ptr<FetchRoiInst> MakeClipFetchRoi(const std::shared_ptr<Tensor>& source,
                                               const std::shared_ptr<Tensor>& destination, const Roi& roi) {
  const Roi local = source->RoiFromParent(roi);
  const T4<uint32_t> block = source->GetAlignmentDim();
  if (static_cast<uint32_t>(local.coord.n) % block.n != 0 || static_cast<uint32_t>(local.coord.h) % block.h != 0) {
    QXDK_INTERNAL_ERROR();
  }
  if (local.coord == T4<int32_t>(0, 0, 0, 0)) return nullptr;
  std::string name = "clip_";
  static constexpr char kAxes[4] = {'N', 'H', 'W', 'C'};
  for (uint32_t d = 0; d < 4; ++d) {
    if (local.coord.dim(d) != 0) name += std::to_string(local.coord.dim(d)) + kAxes[d];
  }
  name += source->name;
  std::shared_ptr<FetchRoiInst> fetch = MakeFetchRoiInst(std::move(name), source, destination);
  fetch->SetOutputWrittenRoi(roi);
  return fetch;
}

std::shared_ptr<BroadcastInst> MakeBroadcastInst(std::string name, std::shared_ptr<Tensor> input,
                                                 std::shared_ptr<Tensor> output) {
  if (input == output) QXDK_INTERNAL_ERROR();
  if (input->GetParentOrSelf() != output->GetParentOrSelf()) QXDK_INTERNAL_ERROR();
  std::vector<std::shared_ptr<Tensor>> inputs{std::move(input)};
  std::vector<std::shared_ptr<Tensor>> outputs{std::move(output)};
  return MakeInst<BroadcastInst>(std::move(name), std::move(inputs), std::move(outputs));
}

std::array<uint8_t, 4> ToAxisMask(const T4<uint32_t>& axes) {
  std::array<uint8_t, 4> mask{};
  for (uint32_t d = 0; d < 4; ++d) {
    const uint32_t value = axes.dim(d);
    // The flag is a boolean: it must come back as the value it was made from.
    if (value > 1) QXDK_INTERNAL_ERROR(1, " causes overflow for data range 0~4294967295");
    mask[d] = static_cast<uint8_t>(value);
  }
  return mask;
}

std::vector<std::shared_ptr<Inst>> CollectTensorUsers(std::vector<std::shared_ptr<Inst>>::const_iterator first,
                                                      std::vector<std::shared_ptr<Inst>>::const_iterator last,
                                                      const Tensor* tensor) {
  std::vector<std::shared_ptr<Inst>> users;
  for (; first != last; ++first) {
    if (*first == nullptr) continue;
    const auto& inputs = (*first)->inputs;
    if (std::any_of(inputs.begin(), inputs.end(), [&](const auto& input) { return input.get() == tensor; })) {
      users.push_back(*first);
    }
  }
  return users;
}

uint64_t LoadStoreBufferBytes(const MarchConfig& march) {
  return uint64_t{march.aux_limit} * march.slice_height * march.slice_word;
}

}  // namespace qxdk
