// Views that the second-generation lowering lays over the SRAM of existing tensors: the batch-sum
// view in which n becomes c, and the doubled-width view of the two-channel layouts.
#pragma once

#include <cstdint>
#include <memory>

#include "common/t4.h"

namespace qxdk {

class Tensor;
class V31Config;

/// A new root "pseudo_" + name over the bytes of `roi` of `tensor` (an NHWC-order tensor), in
/// the CNHW variant of the all-W layout: its n, h, w and c are the block counts of `tensor`'s h,
/// w, c and n times the all-W block.
std::shared_ptr<Tensor> MakeSumNPseudoTensor(const V31Config& config, Tensor& tensor, const Roi& roi);

/// A new root "new_" + name over the bytes of `tensor` in `layout`: every two channels side by
/// side along w, so that the extents, the aligned extents and the alignments become
/// (n, h, 2 w, c / 2).
std::shared_ptr<Tensor> MakeDoubledWidthView(Tensor& tensor, uint32_t layout);

}  // namespace qxdk
