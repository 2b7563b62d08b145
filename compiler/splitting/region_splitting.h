// Value-level cuts of regions into pieces: at a grid, along the batch direction and within a byte
// budget. They touch no instruction; the splitting steps turn each piece into an instruction copy.
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"
#include "compiler/splitting/tensor_split_info.h"

namespace qxdk {

/// Cuts `region` at every multiple of `step` along each of `directions` (taken from the last to the
/// first). Pieces keep the region's order, increasing along each cut direction. `verbose` only
/// builds diagnostic text.
std::vector<Roi> SplitRoiAtGrid(const Roi& region, const T4<uint32_t>& step, const std::vector<int32_t>& directions,
                                bool verbose);

/// Cuts every region whose size along n, aligned outward to `alignment`, exceeds `maximum.n` into
/// pieces of at most `maximum.n` rows; the other elements of `maximum` are not used.
std::vector<Roi> SplitRoisAlongN(const std::vector<Roi>& regions, const T4<uint32_t>& alignment,
                                 const T4<uint32_t>& maximum);

/// Cuts every region so that each piece holds at most `access_bytes` x `access_count` bytes of the
/// record's tensor, reducing the outermost directions of the record's order first.
std::vector<Roi> SplitRoisByByteBudget(const std::vector<Roi>& regions, uint32_t access_bytes, uint32_t access_count,
                                       const T4<uint32_t>& alignment, const TensorSplitInfo& record);

}  // namespace qxdk
