// The pieces the first generation's border interpolation is made of: region views over the data,
// the output and the two buffers of the border unit, the copies and stagings between them, and the
// 1 x 1 convolutions that rearrange a staged block column into mirrored pixel order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/inst.h"

namespace qxdk {

class MarchConfig;
class RoiResizeInst;
class SliceFillInst;
class Tensor;

/// The tensors of one BorderInterpolateInst, by their roles.
struct BorderInterpolateTensors {
  std::shared_ptr<Tensor> x;             ///< input 0, the data
  std::shared_ptr<Tensor> left_weight;   ///< input 1, the channel selection of the left border
  std::shared_ptr<Tensor> bias;          ///< input 2
  std::shared_ptr<Tensor> right_weight;  ///< input 3, the channel selection of the right border
  std::shared_ptr<Tensor> b1;            ///< input 4, the staging buffer, one block column wide
  std::shared_ptr<Tensor> b2;            ///< input 5, the conversion buffer, two block columns wide
  std::shared_ptr<Tensor> y;             ///< output 0
};

/// The six inputs and the output of `inst`; a missing one is std::out_of_range.
BorderInterpolateTensors GetBorderInterpolateTensors(const Inst& inst);

/// A new root named `name` over `region` (root coordinates of `source`): a detached child of the
/// source's root with the region's extent, the source's aligned extent as aligned and DDR extent,
/// the source's SRAM range and the SRAM position of the region's start; a feature of no model role
/// and no reduced alignment, whose shifts stay the source's. The region must cover every channel
/// of the source (an internal error otherwise).
std::shared_ptr<Tensor> MakeBorderRegionView(const MarchConfig& march, const std::string& name, const Roi& region,
                                             const std::shared_ptr<Tensor>& source);

/// A slice fill (copy mode 3) named `name` from `source` of X to `dest` of Y: the destination's
/// extent read from the start of the source region. Both regions must be non-empty.
std::shared_ptr<SliceFillInst> CopyBorderRegionBySliceFill(const MarchConfig& march,
                                                           const BorderInterpolateTensors& tensors,
                                                           const std::string& name, const Roi& source, const Roi& dest);

/// As CopyBorderRegionBySliceFill from X into B2, for a source region that may start inside a
/// block column: the view over X starts on the block column and the copy reads from inside it.
std::shared_ptr<SliceFillInst> CopyAlignedBorderRegionBySliceFill(const MarchConfig& march,
                                                                  const BorderInterpolateTensors& tensors,
                                                                  const std::string& name, const Roi& source,
                                                                  const Roi& dest);

/// A ROI resize by exactly 1.0, named "roiresize_for_" + `name`, that stages `source` of X into
/// `dest` of B1, repeating the source's last row and column where the destination is larger.
std::shared_ptr<RoiResizeInst> StageBorderRegionByRoiResize(const MarchConfig& march,
                                                            const BorderInterpolateTensors& tensors,
                                                            const std::string& name, const Roi& source,
                                                            const Roi& dest);

/// The conversion of one staged block column: for every 4 rows of `output` (from its first row),
/// a 1 x 1 convolution named `name` that rearranges the 16 folded channels of `buffer` (in B1,
/// exactly one block column wide) into B2 columns 8 to 15 with the left (`left`) or the right
/// weight; then the slice fill "Border_fill_" + `name` that writes the whole block column of Y
/// holding `output` from B2, taking the columns in front of column 8 for the part of the block
/// column before `output`. `output` is widened in place to that block column.
std::vector<std::shared_ptr<Inst>> ConvertBorderChannels(const MarchConfig& march,
                                                         const BorderInterpolateTensors& tensors,
                                                         const std::string& name, const Roi& buffer, Roi& output,
                                                         bool left);

}  // namespace qxdk
