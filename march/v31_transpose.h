// The views and copies the second generation's transpose lowering is built from: layouts with
// two directions exchanged in their order, int8 re-readings of a tensor's SRAM in the 2h16w8c
// block, the staging tensors of an N/H exchange, block-aligned children and the slice fills
// between them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Inst;
class Tensor;
class V31Config;

/// The layout with the blocks of `layout` whose order is the layout's order with its directions
/// renamed through `permutation`; LAYOUT_NUM when no layout with that block has that order.
uint32_t PermuteLayoutOrder(uint32_t layout, const std::vector<uint32_t>& permutation);

/// The int8 view, in the 2h16w8c series, of the blocks of `tensor` that `roi` (in the tensor's
/// coordinates) touches: a child of a new root placed at the block holding the region's start,
/// starting at the byte of that start inside the block.
std::shared_ptr<Tensor> Make2h16w8cView(const V31Config& config, const std::shared_ptr<Tensor>& tensor, const Roi& roi);

/// A new int8 root of `dims` in `layout` re-reading the SRAM of `source` from its position.
std::shared_ptr<Tensor> MakeStagingTensor(const V31Config& config, const std::shared_ptr<Tensor>& source,
                                          const std::string& name, const T4<uint32_t>& dims, uint32_t layout);

/// The region `dims` at `coord` (in the coordinates of `tensor`) as a child of the tensor's root
/// placed at the 2h16w8c block holding the region's start: its offset is that start inside the
/// block, its real dims the region's end counted from the block, its SRAM steps `step`. Null when
/// `coord` lies outside the tensor in some direction.
std::shared_ptr<Tensor> MakeBlockAlignedChild(const V31Config& config, const std::shared_ptr<Tensor>& tensor,
                                              const T4<int32_t>& coord, const T4<uint32_t>& dims,
                                              const T4<uint32_t>& step);

/// Appends to `result` the work-mode-6 slice fill `name` copying `inputs[0]` into `output`, from
/// each one's offset to its real dims, every second row of the staging side read or written:
/// `direction` 1 into the staging tensor, 0 out of it. The tensors are made roots. Nothing is
/// appended when the first input or the output is null.
void AppendStagingSliceFill(std::vector<std::shared_ptr<Inst>>* result, const std::string& name,
                            const std::vector<std::shared_ptr<Tensor>>& inputs, const std::shared_ptr<Tensor>& output,
                            uint32_t direction);

/// A root re-reading `roi` (in root coordinates) of `tensor` as int8 elements in the 8-bit layout
/// of the tensor's series and order, placed at the region's start.
std::shared_ptr<Tensor> MakeInt8WarpView(const V31Config& config, const std::shared_ptr<Tensor>& tensor,
                                         const Roi& roi);

}  // namespace qxdk
