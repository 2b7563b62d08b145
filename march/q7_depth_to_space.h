// The first generation's depth-to-space by SRAM fetches: the builders that fill an NHCW_8W4C_S2D
// tensor, 2 x 2 or 1 x 2 output neighbourhoods at a time, by FetchRoi moves of NHCW_8W4C source
// regions into its successive SRAM rows, the channel-slice views they read, and the two reshape
// modes that lower to them.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Inst;
class Q7Q7AConfig;
class ReshapeInst;
class Tensor;

/// The moves that fill `output_region` (root coordinates) of the NHCW_8W4C_S2D tensor `output`
/// from the NHCW_8W4C sources: output row 2y + dy, column 2x + dx takes source 2 dy + dx at row y,
/// column x, with the channels of that source's region. Each move writes a chunk of at most 16
/// output columns of one row parity into the next SRAM row of that parity. When the aligned H of
/// `output` is odd, the batches are unfolded one at a time and the N size of `output_region`
/// becomes 1.
std::vector<std::shared_ptr<Inst>> UnfoldByFetches2x2(const Q7Q7AConfig& config, const std::shared_ptr<Tensor>& output,
                                                      const std::array<std::shared_ptr<Tensor>, 4>& sources,
                                                      Roi& output_region, const std::array<Roi, 4>& source_regions);

/// As UnfoldByFetches2x2 with two sources: output column 2x + dx takes source dx at column x; all
/// batches and rows of a chunk go in one move.
std::vector<std::shared_ptr<Inst>> UnfoldByFetches1x2(const Q7Q7AConfig& config, const std::shared_ptr<Tensor>& output,
                                                      const std::array<std::shared_ptr<Tensor>, 2>& sources,
                                                      Roi& output_region, const std::array<Roi, 2>& source_regions);

/// A child of `in` for `region` (in the coordinates of `in`) with the aligned extent of `in`,
/// named after `in` and the region's first channel ("_C" + channel), placed where `in` keeps it.
std::shared_ptr<Tensor> MakeChannelSliceView(const Q7Q7AConfig& config, const std::shared_ptr<Tensor>& in,
                                             const Roi& region);
/// MakeChannelSliceView for a region in the coordinates of the root of `in`.
std::shared_ptr<Tensor> MakeChannelSliceViewFromRoot(const Q7Q7AConfig& config, const std::shared_ptr<Tensor>& in,
                                                     const Roi& region);

/// Reshape FROM_1x1x4C_TO_2x2xC_CONSECUTIVE: the four channel quarters of the input unfolded
/// into 2 x 2 output neighbourhoods.
std::vector<std::shared_ptr<Inst>> LowerReshapeDepthToSpace2x2(const Q7Q7AConfig& config, const ReshapeInst& reshape);
/// Reshape FROM_1x1x2C_TO_1x2xC_CONSECUTIVE: the two channel halves of the input unfolded into
/// output column pairs.
std::vector<std::shared_ptr<Inst>> LowerReshapeDepthToSpace1x2(const Q7Q7AConfig& config, const ReshapeInst& reshape);

}  // namespace qxdk
