// The SRAM region of a transfer between DDR and SRAM, grown to the granules SRAM is laid out and
// moved in.
#pragma once

#include <array>
#include <cstdint>

#include "common/t4.h"

namespace qxdk {

class MarchConfig;
class Tensor;

/// The SRAM region, in root coordinates, that a load (`is_load`) or store of `tensor` moves for
/// `root_region`: the region aligned outward to the tensor's load/store alignment. On the first
/// generation a transfer that starts at the tensor's first position along its layout's innermost
/// axis may grow along that axis to the whole aligned extent, by at most three alignment units.
/// `end_flags` (n, h, w, c) mark the axes along which a store writes up to the tensor's end. A
/// null march is none of the generations.
Roi ComputeSramRoi(bool is_load, const std::array<uint8_t, 4>& end_flags, const Tensor& tensor, const Roi& root_region,
                   const MarchConfig* march);

}  // namespace qxdk
