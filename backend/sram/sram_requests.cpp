// The SRAM requests of one trial of a layer group and their checks.
#include "backend/sram/sram_requests.h"

#include <algorithm>
#include <span>
#include <tuple>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/sram/sram_layer_group_fields.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// Tensors below this many bytes gain too little from two buffers to be given them.
constexpr uint64_t kMinPingPongBytes = 0x4fff;

// Widening the first factor makes the whole product 64 bits wide, since it is evaluated left to
// right: 1 x 1 x 65536 x 65536 gives 2^32, where a 32-bit product would wrap to 0.
uint64_t ElementCount(const T4<uint32_t>& dim) { return uint64_t{dim.n} * dim.h * dim.w * dim.c; }

// What every request of a tensor holds whatever its kind: the group's tables and the trial's extent.
TensorSramInfo MakeBaseInfo(const LayerGroup& group, const Tensor* tensor, const MinAllocatedDimMap& min_dims,
                            const LgTensorSet& kept_members) {
  TensorSramInfo info;
  info.tensor = tensor;
  // A tensor absent from the conflict table keeps the empty set of a fresh record; a missing
  // extent on the next line throws instead.
  if (const auto it = group.conflicts_.find(tensor); it != group.conflicts_.end()) info.conflicts = it->second;
  info.allocated_dim = min_dims.at(tensor);
  std::tie(info.reserved_slice_begin, info.reserved_slice_count) = ReservedSlices(group, tensor);
  info.extra_rows = ExtraRows(group, tensor);
  info.keeps_size = kept_members.count(tensor) != 0;
  return info;
}

// The kept-together set that holds `tensor`: the first of the group's list, or none.
const LgTensorSet* FindKeptTogetherSet(const LayerGroup& group, const Tensor* tensor) {
  for (const LgTensorSet& set : group.linked_tensor_sets_) {
    if (set.count(tensor) != 0) return &set;
  }
  return nullptr;
}

}  // namespace

// Counts bits before dividing, so elements narrower than a byte work: 6 elements of 4 bits are 24
// bits, or 3 bytes, while 3 of them are 12 bits and end in the error.
uint64_t SramRequestBytes(const Tensor& tensor, const T4<uint32_t>& dim) {
  return DivExactlyBy8(ElementCount(dim) * tensor.GetElementBitSize());
}

// Works in three passes: build the requests and compare in-place members, sum the listed sizes,
// then compare kept-together extents and test the buffer choices. The last pass looks up requests
// of tensors later in the list, so it needs the first one finished.
bool BuildTensorSramInfos(TensorSramInfoMap& infos, const LayerGroup& group, const SramTensorList& tensors,
                          const layer_group_choices_t& choices, const MinAllocatedDimMap& min_dims,
                          const RoiHSpeedMap& speeds) {
  // In 64 bits: the product of the four geometry values overflows 32 bits on a large SRAM.
  const uint64_t capacity = group.march_config_->GetSramByteSize();
  const LgTensorSet inputs(group.input_tensors_.begin(), group.input_tensors_.end());
  const LgTensorSet outputs(group.output_tensors_.begin(), group.output_tensors_.end());
  LgTensorSet kept_members;
  for (const LgTensorSet& set : group.linked_tensor_sets_) kept_members.insert(set.begin(), set.end());
  const T4<uint32_t>& sn = choices.sn;
  // The request of every listed tensor, in list order; map nodes stay where they are.
  std::vector<TensorSramInfo*> listed;
  // One entry is added per listed tensor, so listed[i] is the request of tensors[i] in the later
  // passes.
  listed.reserve(tensors.size());

  for (const Tensor* tensor : tensors) {
    const T4<uint32_t>& dim = min_dims.at(tensor);
    const LgTensorList* in_place = FindInPlaceTensorGroup(tensor, group.in_place_groups_);
    // Without an in-place group the span covers the loop variable itself, so it is valid for this
    // iteration only.
    const std::span<const Tensor* const> members =
        in_place != nullptr ? std::span<const Tensor* const>(*in_place) : std::span<const Tensor* const>(&tensor, 1);
    if (!tensor->IsFeature()) {
      if (in_place != nullptr) QXDK_INTERNAL_ERROR();
      // The group's own candidate test comes last: the cheap tests settle most tensors.
      const bool ping_pong = sn.c > 1 && dim != tensor->GetAlignedDim() &&
                             SramRequestBytes(*tensor, dim) > kMinPingPongBytes && group.UsePingPong(tensor, choices);
      TensorSramInfo info = MakeBaseInfo(group, tensor, min_dims, kept_members);
      // A non-feature tensor needs no entry in `speeds`; it stands alone, so it is its own
      // representative.
      info.roi_h_speed = 0;
      info.is_repr = true;
      info.ping_pong = ping_pong;
      infos.insert_or_assign(tensor, std::move(info));
    } else {
      // Decided once from the listed tensor and copied to its members. With 1000 aligned elements,
      // an extent of 500 is under the 0.6 limit and one of 700 is not; the size must also reach
      // 20480 bytes.
      const bool ping_pong =
          (sn.n > 1 || sn.h > 1) &&
          static_cast<double>(ElementCount(dim)) < 0.6 * static_cast<double>(ElementCount(tensor->GetAlignedDim())) &&
          SramRequestBytes(*tensor, dim) > kMinPingPongBytes && group.UsePingPong(tensor, choices);
      bool group_tensor = false;
      for (const Tensor* member : members) {
        // Once one member is a group tensor, the members after it inherit the flag without being
        // asked. Earlier members already have their requests, so they are corrected after the
        // checks below.
        if (!group_tensor) group_tensor = group.IsGroupTensor(member, choices);
        TensorSramInfo info = MakeBaseInfo(group, member, min_dims, kept_members);
        // Other members are looked up afresh, which gives the agreement check below something real
        // to compare.
        info.in_place_group = member == tensor ? in_place : FindInPlaceTensorGroup(member, group.in_place_groups_);
        info.roi_h_speed = speeds.at(member);
        info.is_repr = member == tensor;
        info.is_group_tensor = group_tensor;
        info.is_contained = group.ContainsTensor(member);
        info.is_group_input = inputs.count(member) != 0;
        info.is_group_output = outputs.count(member) != 0;
        info.ping_pong = ping_pong;
        // Compared by address; an absent placeholder is null and equals no member.
        info.is_load_buffer = member == group.load_buffer_tensor_.get();
        info.is_store_buffer = member == group.store_buffer_tensor_.get();
        info.power_of_two_rows = RoundsRowsToPowerOfTwo(group, member);
        infos.insert_or_assign(member, std::move(info));
      }
    }

    // The members of an in-place group share one buffer, so their requests must agree.
    TensorSramInfo& repr = infos.at(tensor);
    listed.push_back(&repr);
    if (in_place == nullptr) {
      if (SramRequestBytes(*tensor, repr.allocated_dim) > capacity) return false;
      continue;
    }
    for (const Tensor* member : members) {
      const TensorSramInfo& info = infos.at(member);
      if (info.in_place_group != repr.in_place_group) QXDK_INTERNAL_ERROR();
      if (info.conflicts.size() != repr.conflicts.size()) QXDK_INTERNAL_ERROR();
      // Equal sizes plus this one-way test prove the sets equal: {a, b} against {a, c} passes the
      // size test but fails on b.
      for (const Tensor* conflict : info.conflicts) {
        if (repr.conflicts.count(conflict) == 0) QXDK_INTERNAL_ERROR();
      }
      if (info.allocated_dim != repr.allocated_dim) QXDK_INTERNAL_ERROR();
      if (info.roi_h_speed != repr.roi_h_speed) QXDK_INTERNAL_ERROR();
      // The extents agree by now, but element sizes may differ, so each member's bytes are tested.
      if (SramRequestBytes(*member, info.allocated_dim) > capacity) return false;
    }
    if (repr.is_group_tensor) {
      for (const Tensor* member : *in_place) infos[member].is_group_tensor = true;
    }
  }

  // Each listed tensor counts once, even if it is to get two buffers, so passing this test does
  // not prove that a placement exists.
  uint64_t total = 0;
  for (size_t i = 0; i < tensors.size(); ++i) total += SramRequestBytes(*tensors[i], listed[i]->allocated_dim);
  if (total > capacity) return false;

  bool any_ping_pong = false;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const Tensor* tensor = tensors[i];
    const TensorSramInfo& info = *listed[i];
    if (const LgTensorSet* set = kept_members.count(tensor) != 0 ? FindKeptTogetherSet(group, tensor) : nullptr) {
      std::vector<const Tensor*> kept(set->begin(), set->end());
      // The first mismatch decides between returning false and an internal error, so the members
      // are visited in a fixed order by id.
      std::sort(kept.begin(), kept.end(), TensorIdGreater());
      for (const Tensor* member : kept) {
        const auto it = infos.find(member);
        // A member without a request is measured at its full aligned extent. Only W and C are
        // compared; N and H may differ.
        const T4<uint32_t> extent = it != infos.end() ? it->second.allocated_dim : member->GetAlignedDim();
        if (extent.w == info.allocated_dim.w && extent.c == info.allocated_dim.c) continue;
        if (it == infos.end()) return false;
        QXDK_INTERNAL_ERROR("t must have been kept in SRAM, so cannot have larger aligned dim as repr_tensor");
      }
    }
    any_ping_pong = any_ping_pong || info.ping_pong;
  }

  if ((choices.pp_weight != 0 || choices.pp_input != 0 || choices.pp_output != 0) && !any_ping_pong) return false;
  if (choices.load_store_buffer == 0) return true;
  return !group.load_buffer_list_.empty() || !group.store_buffer_list_.empty();
}

// Returns a list of its own, which the caller can change without touching the group's.
SramTensorList ToVectorOrSingle(const TensorSramInfo& info) {
  if (info.in_place_group != nullptr) return *info.in_place_group;
  return {info.tensor};
}

void DropBufferPlaceholders(SramTensorList& tensors, const LayerGroup& group) {
  for (const Tensor* placeholder : {group.load_buffer_tensor_.get(), group.store_buffer_tensor_.get()}) {
    if (placeholder == nullptr) continue;
    const auto it = std::find(tensors.begin(), tensors.end(), placeholder);
    if (it != tensors.end()) tensors.erase(it);
  }
}

}  // namespace qxdk
