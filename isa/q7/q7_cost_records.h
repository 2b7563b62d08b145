// The cost records of first-generation instructions: the cycles of a convolution, reorder, image
// fetch, region fetch, pooling, region resize and detection post-process from the fields of the
// instruction and of the setting instructions that configure it. Each builder takes the march
// configuration first and reads the chip's classes by its march code ("Q7A": the second
// revision's, any other code the first chip's).
#pragma once

#include <cstdint>

#include "common/tqf_base.h"
#include "isa/binst.h"

namespace qxdk {

class MarchConfig;

/// Cycles (`cost`) and operations (`first_quantity`) of one convolution from its own fields and
/// those of its feature and output setting instructions.
TQFBase GetConvBInstPerformance(const MarchConfig& march, const BInst& conv, const BInst& feature, const BInst& output);

/// 2 x param2 + 2.
TQFBase MakeQ7ReorderTqf(const MarchConfig& march, const BInst& reorder);
/// (param2 + 1) x ceil((param3 + 1) / 8).
TQFBase MakeQ7FetchResizedImageTqf(const MarchConfig& march, const BInst& fetch);
/// The lines of the region (SetFetchRoi param0 + 1 by param4 + 1) times their 8-byte units (16-byte
/// units, 8 cycles each, when the fetch's param1 is set), plus 23.
TQFBase MakeQ7FetchRoiTqf(const MarchConfig& march, const BInst& set_fetch_roi, const BInst& fetch_roi);
/// Channel groups x output rows (half the input height, one more with the top padding) x column
/// groups of 8, plus 10.
TQFBase MakeQ7PoolingTqf(const MarchConfig& march, const BInst& pooling, const BInst& set_feature);
/// ceil(3 g / 2) with g = 2 f + 15, or f x ratio + 15 when the input is more than twice as wide as
/// the output, f being the channel groups x output rows x output column groups of 4. A rounding
/// that wraps fails the "math overflow detected" assertion.
TQFBase MakeQ7RoiResizeTqf(const MarchConfig& march, const BInst& set_feature, const BInst& set_output);
/// 3 x the block's rows x columns x the parameters' classes, plus, on the last block of a detection
/// post-process, a set-up term: 40000 (`cost`) and 4386294 (`second_cost`) when neither size `a`
/// nor `b` is given (0xFFFFFFFF), else the fitted term of both sizes on both.
TQFBase MakeQ7PostProcessTqf(const MarchConfig& march, const BInst& block, const BInst& params,
                             const BInst& post_process, uint32_t a = 0xFFFFFFFFu, uint32_t b = 0xFFFFFFFFu);

}  // namespace qxdk
