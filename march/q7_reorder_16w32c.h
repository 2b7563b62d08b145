// The views of the first generation's reorder to NHCW_16W32C that its tests look at: the pseudo
// tensors over the output's storage and the region the final in-place reorder writes.
#pragma once

#include <cstdint>
#include <memory>

#include "common/t4.h"

namespace qxdk {

class Tensor;

/// A root view of the aligned storage of the NHCW_16W32C tensor `tensor` as a `layout` tensor
/// (NHCW_16W16C or its space-to-depth form) of twice the width and half the channels, named
/// "pseudo_tensor_of_" + its name, on its SRAM range and position.
std::shared_ptr<Tensor> MakeReorderPseudoTensor(const std::shared_ptr<Tensor>& tensor, uint32_t layout);

/// The region of the pseudo views that the in-place reorder writes for `roi` (root coordinates of
/// `out`): W doubled and rounded up to whole 16-pixel blocks, C in halves of 32-channel blocks.
Roi PseudoReorderRegion(const Tensor& out, const Roi& roi);

}  // namespace qxdk
