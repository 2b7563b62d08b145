// The pieces of the second generation's matrix multiply lowering that its two source files share:
// the block shapes of a march, the view maker that re-reads a tensor's SRAM and the two halves of
// the weight preparation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/sram_range.h"
#include "common/t4.h"

namespace qxdk {

class Inst;
class Tensor;
class V31Config;

/// The fixed shapes of the matrix multiply on one march.
struct MatmulBlocks {
  uint32_t g;                 ///< W of the block of A
  T4<uint32_t> a_block;       ///< the block of A's layout
  T4<uint32_t> b_block;       ///< the block of B's layout
  uint32_t zero_fill_layout;  ///< the layout through which B's channel tail is cleared
};

/// The shapes of "V31" and "V3E"; any other march is unreachable here.
MatmulBlocks GetMatmulBlocks(const V31Config& config);

/// A new root named "pseudo_" + `name` that re-reads SRAM `source` occupies: a detached copy of
/// `source` with the given real dims, minimum alignments, aligned dims and SRAM placement, no
/// model role, kind feature, in the series-0 layout of `source`'s element size and layout order.
std::shared_ptr<Tensor> MakePseudoTensor(const V31Config& config, const std::shared_ptr<Tensor>& source,
                                         const T4<uint32_t>& real_dims, const T4<uint32_t>& min_alignment,
                                         const T4<uint32_t>& aligned_dims, const SramRange& range,
                                         const SramPosition& position, const std::string& name);

/// The SRAM position of `coord` (in root coordinates) of `tensor`.
SramPosition GetRootCoordPosition(const V31Config& config, const Tensor& tensor, const T4<int32_t>& coord);

/// First half of the weight preparation: when B's channels rounded up to 4 leave an odd number of
/// 4-channel groups, appends the fill that clears the SRAM rows behind B's last group.
void PrepareMatmulWeight(const V31Config& config, const Inst& matmul, const std::shared_ptr<Tensor>& b,
                         const Roi& b_roi, std::vector<std::shared_ptr<Inst>>* result);

/// Second half: appends the copies of B into `weight_buffer` when B cannot be read in place, and
/// returns the weight (an SRAM buffer in NCWH_32N4C) that the convolution reads.
std::shared_ptr<Tensor> PrepareMatmulWeight(const V31Config& config, const Inst& matmul,
                                            const std::shared_ptr<Tensor>& b, const Roi& b_roi,
                                            const std::shared_ptr<Tensor>& weight_buffer,
                                            std::vector<std::shared_ptr<Inst>>* result);

}  // namespace qxdk
