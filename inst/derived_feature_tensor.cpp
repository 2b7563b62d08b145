// Feature tensors derived from another one for a layout change or an exchange of two axes.
#include "inst/derived_feature_tensor.h"

#include <utility>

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
  }
  if (relayout) {
    t->attributes->layout = layout;
    t->attributes->stage_flags[kLayoutDetermined] = true;
  }
  if (swap || relayout) {
    const T4<uint32_t> aligned = t->GetRealDim().AlignCeil(t->GetAlignmentDim());
    t->SetAlignedDim(aligned);
    t->SetDdrDim(aligned);
  }
  return t;
}

}  // namespace qxdk
