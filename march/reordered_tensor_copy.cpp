// MakeReorderedTensorCopy: a detached feature copy with exchanged directions and a series layout.
#include "march/reordered_tensor_copy.h"

#include <utility>

#include "common/layout_helpers.h"
#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk {

std::shared_ptr<Tensor> MakeReorderedTensorCopy(const V31Config& config, Tensor& source, const std::string& suffix,
                                                uint32_t a, uint32_t b, uint32_t series) {
  std::shared_ptr<Tensor> copy = source.Clone();
  copy->DetachFromParent();
  copy->name = source.name + suffix;
  copy->SetTensorType(kTensorFeature);
  copy->ResetFeatureType();
  copy->ResetReducedAlignment();
  // The aligned and DDR extents derive from the real extent, so they are computed again after the
  // exchange. Equal directions leave all three as cloned.
  if (a != b) {
    T4<uint32_t> dims = copy->GetRealDim();
    std::swap(dims.dim(a), dims.dim(b));
    copy->ResetRealDim(dims);
    copy->SetAlignedDim(copy->GetRealDim().AlignCeil(copy->GetAlignmentDim()));
    copy->SetDdrDim(copy->GetAlignedDim());
  }
  // This comes after the exchange because the block must round up the exchanged extent, replacing
  // the alignment set above. With a block of 1x2x32x4, an extent of 1x30x50x7 would align to
  // 1x30x64x8. The four alignment attributes take the same block, so none keeps a value from the
  // source's layout.
  if (series != kKeepLayoutSeries) {
    const uint32_t layout = config.GetLayoutBySeries(series, source.GetElementBitSize());
    const T4<uint32_t> block = GetLayoutBlockShape(layout);
    TensorAttributes& attributes = *copy->attributes;
    attributes.layout = layout;
    attributes.stage_flags[kLayoutDetermined] = true;
    copy->SetAlignedDim(copy->GetRealDim().AlignCeil(block));
    copy->SetDdrDim(copy->GetAlignedDim());
    attributes.min_loadstore_alignment = block;
    attributes.min_sram_layout_alignment = block;
    attributes.stage_dim_a = block;
    attributes.inplace_alignment = block;
  }
  return copy;
}

}  // namespace qxdk
