// Builders that several first-generation lowerings share: the ROI resize that copies by picking
// every n-th element of a source view, the region views, fills and copies over NHCW_8W4C
// storage that the padding lowerings are made of, and the SRAM views and feature-as-weight
// transfer of the element-wise multiplies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/sram_range.h"
#include "common/t4.h"
#include "inst/inst.h"

namespace qxdk {

class MarchConfig;
class RoiResizeInst;
class SliceFillInst;
class Tensor;

/// A ROI resize named `name` from `input` to `output` that reads the region of `size` (h, w)
/// from `start` (h, w) with `step` (h, w), starts and steps fixed point with `fraction_bits`
/// (h, w) fraction bits: no ratio, no align mode, bilinear, no calibration, the default
/// interpolation weights and padding values, signed data; it rounds exactly when
/// `intermediate_result_type` is 2.
/// Sets the four alignment records of a root (both minimum alignments, the in-place alignment and
/// the layout block record) to `block`; a tensor with a parent is an internal error.
void SetBlockAlignments(Tensor& root, const T4<uint32_t>& block);

/// Fixes `layout` on a root and sets its four alignment records to `block`.
void SetBlockLayout(Tensor& root, uint32_t layout, const T4<uint32_t>& block);

std::shared_ptr<RoiResizeInst> MakeRoiResizeInstFromParams(std::string name, std::shared_ptr<Tensor> input,
                                                           std::shared_ptr<Tensor> output, const HwPair<int32_t>& start,
                                                           const HwPair<int32_t>& size, const HwPair<int32_t>& step,
                                                           const HwPair<int32_t>& fraction_bits, int32_t pad_mode,
                                                           int32_t intermediate_result_type);

/// A new root named `name` whose real extent is `region` (root coordinates of `source`) and whose
/// aligned extent, SRAM range and strides are those of `source`, placed at the SRAM position of
/// the region's start: it addresses exactly that region of the source's storage. A feature (kind
/// 0) of no model role with shift 0; the attributes are a copy of the source root's.
std::shared_ptr<Tensor> MakeRegionViewTensor(const MarchConfig& march, const std::string& name, const Roi& region,
                                             const std::shared_ptr<Tensor>& source);

/// ROI resizes named `name`, one per batch item of `region` (root coordinates of `target`, at most
/// one 8-column block wide, starting on a block), that write the one value of `literal` into every
/// 8 x 4 block the region covers. The target must be NHCW_8W4C and two blocks wide per row, so
/// that the blocks of one batch item follow each other two apart. `region` is rewritten: it is
/// left with n size 1 at the last batch item.
std::vector<std::shared_ptr<Inst>> FillRegionFromLiteral(const MarchConfig& march,
                                                         const std::shared_ptr<Tensor>& literal,
                                                         const std::string& name, const std::shared_ptr<Tensor>& target,
                                                         Roi& region);

/// The zero fill of an NHCW_8W4C scratch: "GEN_ZERO_of_" + `name` fetches the four bytes at
/// `scratch_coord` of `scratch` (root coordinates) to `out_coord` of `out`, and "FILL_Z_of_" +
/// `name` resizes from that block with w start `start_w` (with `march`'s fraction bits) over
/// `fill_dims` from the scratch's own position. Both are appended to `result`.
void AppendScratchZeroFill(const MarchConfig& march, const std::string& name, const std::shared_ptr<Tensor>& scratch,
                           const T4<int32_t>& scratch_coord, const T4<uint32_t>& fill_dims,
                           const std::shared_ptr<Tensor>& out, const T4<int32_t>& out_coord, int32_t start_w,
                           std::vector<std::shared_ptr<Inst>>& result);

/// One ROI resize named `name` by exactly 1.0 that copies `source_region` of `source` into
/// `dest_region` of `dest` (each in its tensor's root coordinates), repeating the edge values of
/// the source region where the destination is larger. The source region may start inside a
/// block column, never inside a batch item or channel block ("cannot adjust n/c coord").
std::shared_ptr<RoiResizeInst> CopyRegionByRoiResize(const MarchConfig& march, const std::string& name,
                                                     const std::shared_ptr<Tensor>& source,
                                                     const std::shared_ptr<Tensor>& dest, const Roi& source_region,
                                                     const Roi& dest_region);

/// One slice fill named `name` (copy mode 3) that copies `source_region` of `source` into
/// `dest_region` of `dest` exactly; the source region may start anywhere inside a block.
std::shared_ptr<SliceFillInst> CopyRegionBySliceFill(const MarchConfig& march, const std::string& name,
                                                     const std::shared_ptr<Tensor>& source,
                                                     const std::shared_ptr<Tensor>& dest, const Roi& source_region,
                                                     const Roi& dest_region);

/// A slice fill that copies its first input from `start` to the input's end onto its first output
/// from the origin to the output's end, with unit steps; its work mode is 0.
std::shared_ptr<SliceFillInst> MakeCopySliceFill(const std::string& name, std::vector<std::shared_ptr<Tensor>> inputs,
                                                 std::vector<std::shared_ptr<Tensor>> outputs,
                                                 const T4<uint32_t>& start);

// ---- SRAM views and the transfer of a feature into the weight arrangement ----
// The element-wise multiplies run features through convolutions as weights. These views re-read
// SRAM that other tensors already hold (no SRAM is asked for), and the transfer copies a feature
// from its 8-slice groups into the 4-slice groups that weights are read from.

/// A new root int8 feature named `name` of `dims`, aligned to `alignment` (its aligned and DDR
/// dims, all four alignment records), in `layout` with the layout fixed, placed at `position`
/// inside `range`.
std::shared_ptr<Tensor> MakeSramFeatureTensor(std::string name, const T4<uint32_t>& dims, const SramPosition& position,
                                              const SramRange& range, const T4<uint32_t>& alignment, uint32_t layout);

/// A root copy of `source`'s root named "Clone_" + `text` + "_" + the region's text, for
/// `region` (root coordinates): the region's dims over `source`'s aligned dims (also its DDR
/// dims), in `source`'s SRAM range at the region's start. A source that is not a feature gives
/// an SRAM buffer without data.
std::shared_ptr<Tensor> MakeRegionClone(const MarchConfig& march, const std::string& text, const Roi& region,
                                        const std::shared_ptr<Tensor>& source);

/// A root copy of `source` named "CURRENT_" + its name for `region` (root coordinates): the
/// region's dims over `source`'s aligned dims, in `source`'s SRAM range at the region's start.
std::shared_ptr<Tensor> MakeCurrentView(const MarchConfig& march, const std::shared_ptr<Tensor>& source,
                                        const Roi& region);

/// The int8 weight "WEIGHT" of `dims` in NCHW_16N, read from the slices of `source` (a feature in
/// 8-slice groups) as 4-slice groups, from the second one on: the weight's units are the first
/// four slices of the feature's groups. When the feature spans more than one group, the
/// store/load pairs that bring those together are appended to `result`: group 0's rows from the
/// feature's row to the end of the group, then the first rows of groups 2, 3, ..., until the
/// weight's 16-byte units are used up or the groups run out. Group 1's four slices already lie
/// where the weight reads them; the units they hold are not counted off.
std::shared_ptr<Tensor> MoveFeatureToWeight(const MarchConfig& march, const std::shared_ptr<Tensor>& source,
                                            const T4<uint32_t>& dims, std::vector<std::shared_ptr<Inst>>* result);

/// The store and the load "for_feature_as_weight" that move `count` 16-byte units of `weight`'s
/// slices from `from` to `to` through DDR: a store of a root copy of `weight` of {16 count, 1, 1,
/// 1} at `from`, then a load of a view of that copy placed at `to`.
std::vector<std::shared_ptr<Inst>> MakeFeatureAsWeightCopy(const std::shared_ptr<Tensor>& weight,
                                                           const SramPosition& from, const SramPosition& to,
                                                           uint32_t count);

}  // namespace qxdk
