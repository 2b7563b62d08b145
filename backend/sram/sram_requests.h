// The SRAM requests of one trial of a layer group: one TensorSramInfo per tensor to place (and
// per member of its in-place group), built and checked before any slice is searched, and the
// removal of the buffer placeholders from the list of tensors to place.
#pragma once

#include <cstdint>

#include "backend/sram_allocator.h"
#include "common/t4.h"

namespace qxdk {

class LayerGroup;
class Tensor;
struct layer_group_choices_t;

/// Bytes of `tensor`'s elements over the extent `dim`, counted in 64 bits; a bit count that is
/// no multiple of 8 is the internal error "<bits> cannot be divisible by 8".
uint64_t SramRequestBytes(const Tensor& tensor, const T4<uint32_t>& dim);

/// Fills `infos` with the request of every tensor of `tensors` (list order) and of every member
/// of its in-place group, and checks the trial: false when a tensor or the whole list exceeds the
/// SRAM, a kept-together member without a request differs in W or C, a ping-pong choice gives no
/// tensor two buffers, or the load/store-buffer choice finds nothing buffered. `infos` may be
/// left partly filled on false. Every tensor handled needs an entry in `min_dims`, every feature
/// one in `speeds` (else std::out_of_range); disagreeing in-place members are internal errors.
bool BuildTensorSramInfos(TensorSramInfoMap& infos, const LayerGroup& group, const SramTensorList& tensors,
                          const layer_group_choices_t& choices, const MinAllocatedDimMap& min_dims,
                          const RoiHSpeedMap& speeds);

/// The tensors that share `info`'s buffer: its in-place group, or its tensor alone.
SramTensorList ToVectorOrSingle(const TensorSramInfo& info);

/// Removes the first occurrence of the group's load-buffer placeholder, then that of its
/// store-buffer placeholder, from `tensors` (each only when the group has one).
void DropBufferPlaceholders(SramTensorList& tensors, const LayerGroup& group);

}  // namespace qxdk
