// Feature tensors derived from another one for a layout change or an exchange of two axes.
#include "inst/derived_feature_tensor.h"

#include <utility>

#include "common/layout_helpers.h"

namespace qxdk {

std::shared_ptr<Tensor> MakeDerivedFeatureTensor(const std::shared_ptr<Tensor>& source, const std::string& suffix,
                                                 uint32_t i, uint32_t j, uint32_t layout) {
  std::shared_ptr<Tensor> t = source->Clone();
  t->DetachFromParent();
  t->name = source->name + suffix;
  t->SetTensorType(kTensorFeature);
  t->ResetFeatureType();
  t->ResetReducedAlignment();
  const bool swap = i != j;
  const bool relayout = layout != LAYOUT_NUM;
  if (swap) {
    if (t->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
    T4<uint32_t> dims = source->GetRealDim();
    std::swap(dims.dim(i), dims.dim(j));
    t->ResetRealDim(dims);
    // Per-channel shifts and scales follow their axis to its new place.
    for (int32_t& axis : t->attributes->shift_scale_axes) {
      if (axis == static_cast<int32_t>(i)) {
        axis = static_cast<int32_t>(j);
      } else if (axis == static_cast<int32_t>(j)) {
        axis = static_cast<int32_t>(i);
      }
    }
  }
  if (relayout) {
    t->attributes->layout = layout;
    t->attributes->stage_flags[kLayoutDetermined] = true;
    // The source's minimum alignments hold the blocks of its own layout: the new tensor starts at
    // the blocks of the new one (2H x 2W x 64C blocks are no multiple of 2H x 16W x 8C ones).
    const T4<uint32_t> block = GetLayoutBlockShape(layout);
    t->attributes->min_loadstore_alignment = block;
    t->attributes->min_sram_layout_alignment = block;
  }
  if (swap || relayout) {
    const T4<uint32_t> aligned = t->GetRealDim().AlignCeil(t->GetAlignmentDim());
    t->SetAlignedDim(aligned);
    t->SetDdrDim(aligned);
  }
  return t;
}

}  // namespace qxdk
