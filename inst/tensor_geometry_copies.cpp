// Root copies of a tensor with new geometry: the independent root, the move and pseudo operands of
// the second generation's rewrites, and the double-width copy.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

namespace {

// The writable attributes of a copy that must be a root by now.
TensorAttributes& RootOnly(Tensor& tensor, const char* message) {
  // Every writer below calls DetachFromParent on its copy before coming here; a copy that is still
  // a child is an internal error, so no attribute is written through a child.
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR(message);
  return *tensor.attributes;
}

constexpr const char* kRootAttributes = "attributes must be set from root tensors";

// Element-wise product; an element that does not fit 32 bits is an internal error rather than a
// wrapped extent.
T4<uint32_t> Product(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  // Each factor is widened before the multiplication. For example 65536 * 65536 is 4294967296,
  // which 32-bit arithmetic would wrap to 0 before FromUint64 could see it.
  return T4<uint32_t>::FromUint64(uint64_t{a.n} * b.n, uint64_t{a.h} * b.h, uint64_t{a.w} * b.w, uint64_t{a.c} * b.c);
}

// (n, h, w, c) -> (n, h, 2w, c / 2); a doubled width that does not fit 32 bits is an internal error.
T4<uint32_t> DoubleWidth(const T4<uint32_t>& dims) {
  // For example (1, 4, 8, 32) becomes (1, 4, 16, 16). Both hold 1024 elements, and the count is
  // kept whenever c is even.
  return T4<uint32_t>::FromUint64(dims.n, dims.h, uint64_t{dims.w} * 2, dims.c / 2);
}

}  // namespace

// Clones the source, cuts the copy loose and replaces its name, real dims, mapper and model role.
// The layout, aligned dims and alignment records are not set here, unlike in the other copies
// below.
std::shared_ptr<Tensor> Tensor::CloneAsRoot(const std::shared_ptr<Tensor>& source, std::string name,
                                            const T4<int32_t>& dims) {
  std::shared_ptr<Tensor> copy = source->Clone();
  copy->DetachFromParent();
  copy->name = std::move(name);
  // The cloned geometry is dropped before the default mapper and the new dims go in, so nothing of
  // the source's shape is mixed with dims.
  copy->ResetRealDimAndVectorAndMapper();
  copy->SetDefaultDimVectorMapper(false);
  copy->SetRealDim(dims.ToUnsigned());
  copy->ResetFeatureType();
  return copy;
}

// Both shapes are multiples of unit. With unit (1, 4, 8, 32), real_factor (1, 2, 3, 1) and
// aligned_factor (1, 2, 4, 1), the real dims are (1, 8, 24, 32) and the aligned dims (1, 8, 32,
// 32).
std::shared_ptr<Tensor> Tensor::CloneAsMvTensor(const std::shared_ptr<Tensor>& source, uint32_t layout,
                                                const T4<uint32_t>& unit, const T4<uint32_t>& real_factor,
                                                const T4<uint32_t>& aligned_factor) {
  std::shared_ptr<Tensor> copy = source->Clone();
  copy->DetachFromParent();
  copy->ResetFeatureType();
  TensorAttributes& a = RootOnly(*copy, kRootAttributes);
  a.layout = layout;
  a.derived = 1;
  copy->name = "MV_" + source->name;
  copy->ResetRealDim(Product(unit, real_factor));
  copy->SetAlignedDim(Product(unit, aligned_factor));
  // The records are written after the dim setters, so unit is the value that stays in all four.
  TensorAttributes& records = RootOnly(*copy, kRootAttributes);
  records.min_loadstore_alignment = unit;
  records.min_sram_layout_alignment = unit;
  records.stage_dim_a = unit;
  records.inplace_alignment = unit;
  // Only these three kinds of source are supported; the check comes last, once the copy is fully
  // built.
  const int32_t kind = source->GetTensorType();
  if (kind != kTensorFeature && kind != kTensorLiteralFeature && kind != kTensorSramBuffer) {
    QXDK_NOT_IMPLEMENTED("maybe need pad data");
  }
  return copy;
}

// The caller gives real dims, aligned dims and SRAM placement separately, and nothing here checks
// them against each other. min_alignment goes into two records only; stage_dim_a and
// inplace_alignment are not set here.
std::shared_ptr<Tensor> Tensor::CloneAsPseudoTensor(const std::shared_ptr<Tensor>& source, const T4<int32_t>& real,
                                                    const T4<uint32_t>& min_alignment, const T4<uint32_t>& aligned,
                                                    const SramRange& range, const SramPosition& position,
                                                    const std::string& name) {
  std::shared_ptr<Tensor> copy = source->Clone();
  copy->DetachFromParent();
  copy->name = "pseudo_" + name;
  copy->ResetRealDimAndVectorAndMapper();
  copy->SetDefaultDimVectorMapper(false);
  copy->SetRealDim(real.ToUnsigned());
  copy->SetAlignedDim(aligned);
  copy->sram_range = range;
  TensorAttributes& records = RootOnly(*copy, kRootAttributes);
  records.min_loadstore_alignment = min_alignment;
  records.min_sram_layout_alignment = min_alignment;
  copy->sram_position = position;
  copy->ResetFeatureType();
  // The copy becomes a feature whatever type the source has, while its layout is taken from the
  // source.
  copy->SetTensorType(kTensorFeature);
  copy->attributes->derived = 1;
  copy->attributes->layout = source->GetLayout();
  return copy;
}

std::shared_ptr<Tensor> Tensor::CloneAsDoubleWidth(const std::shared_ptr<Tensor>& source, uint32_t layout) {
  std::shared_ptr<Tensor> copy = source->Clone();
  // The source must already have a dimension mapper, because its aligned dims are read next.
  if (source->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const T4<uint32_t> aligned = source->GetAlignedDim();
  copy->name = "new_" + source->name;
  copy->DetachFromParent();
  TensorAttributes& a = RootOnly(*copy, kRootAttributes);
  a.layout = layout;
  a.derived = 1;
  copy->ResetRealDim(DoubleWidth(source->real_dim));
  copy->SetAlignedDim(DoubleWidth(aligned));
  // The alignments and DDR dims are derived from the source's attributes and not from the copy's,
  // so what the dim setters above stored in the copy has no influence on them.
  const TensorAttributes& from = *source->attributes;
  RootOnly(*copy, kRootAttributes).min_loadstore_alignment = DoubleWidth(from.min_loadstore_alignment);
  RootOnly(*copy, kRootAttributes).min_sram_layout_alignment = DoubleWidth(from.min_sram_layout_alignment);
  RootOnly(*copy, kRootAttributes).stage_dim_a = DoubleWidth(from.stage_dim_a);
  RootOnly(*copy, kRootAttributes).inplace_alignment = DoubleWidth(from.inplace_alignment);
  copy->SetDdrDim(DoubleWidth(from.ddr_dim));
  return copy;
}

}  // namespace qxdk
