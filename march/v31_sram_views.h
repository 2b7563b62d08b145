// Root tensors that re-read the SRAM of an existing tensor, made by the second generation's move
// and change-view lowerings: a tensor re-blocked into another layout, and one region of a tensor.
#pragma once

#include <cstdint>
#include <memory>

#include "common/t4.h"

namespace qxdk {

class Tensor;
class V31Config;

/// A root copy of `tensor` named "MV_" + its name that reads the same SRAM (range and position
/// kept) as `counts` blocks of shape `block` in `layout`: real dims block x counts, aligned dims
/// block x aligned_counts, all four alignments `block`, the layout fixed and the feature type
/// reset. A layer group's alignment override of `tensor` becomes the same number of `block`s.
/// Only features and SRAM buffers can be re-read so (kinds 0, 5 and 6); any other kind
/// is the not-implemented report "maybe need pad data".
std::shared_ptr<Tensor> MakeMoveView(const std::shared_ptr<Tensor>& tensor, uint32_t layout, const T4<uint32_t>& block,
                                     const T4<uint32_t>& counts, const T4<uint32_t>& aligned_counts);

/// A root tensor for `region` (in `tensor`'s own coordinates) of `tensor`: the region's real
/// dims with `tensor`'s aligned dims, so that it keeps `tensor`'s SRAM strides, placed at the
/// region's start inside `tensor`'s SRAM range; its feature type is reset.
std::shared_ptr<Tensor> MakeSramRegionRoot(const V31Config& config, const std::shared_ptr<Tensor>& tensor,
                                           const Roi& region);

}  // namespace qxdk
