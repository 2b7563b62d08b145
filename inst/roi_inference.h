// The free operations of ROI inference: enlarging an instruction's aligned ROIs to the tensors'
// w alignment, the whole-tensor ROI, the march tests the per-class rules share, and the message
// body of a child ROI that is not aligned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/roi_infer_options.h"

namespace qxdk {

class Inst;
class MarchConfig;
class Tensor;

/// The aligned ROIs of `inst` (inputs, then outputs) for `output_rois`. With
/// `options.bloat_to_alignment` set, the single output's region is widened to the left, one
/// output alignment unit at a time, until every region starts on its tensor's w alignment. A
/// zero w alignment counts as no constraint. An empty list means the regions cannot be aligned
/// (CORRELATION, TRANSPOSE and SLICE_FILL only; other kinds are an internal error).
std::vector<Roi> BloatRoisToAlignment(const Inst& inst, const std::vector<Roi>& output_rois,
                                      const RoiInferOptions& options);

/// Coordinate 0 and the tensor's real dims.
Roi WholeTensorRoi(const Tensor& tensor);
/// WholeTensorRoi of the tensor's root (the tensor itself for a root).
Roi WholeRootRoi(const Tensor& tensor);

/// March tests of the ROI rules: a null march is none of the marches, so only the
/// march-independent steps of a rule run without one.
bool IsFirstGenerationMarch(const MarchConfig* march);
bool IsSecondGenerationMarch(const MarchConfig* march);

/// Writes "<name> child ROI coord <coord> is not aligned to <alignment>" (shape texts) to standard
/// error: the body of an internal-error report that the caller opens and closes.
void PrintChildRoiNotAligned(const std::string& tensor_name, const T4<int32_t>& coord, const T4<uint32_t>& alignment);

}  // namespace qxdk
