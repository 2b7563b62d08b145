// Five-entry conv3d tensors: padding tests, fixed-layout copies and shape lists.
#include "pass/lowering/conv3d_tensors.h"

#include "common/layout_helpers.h"
#include "common/report.h"
#include "runtime/base/element_type.h"

namespace qxdk::pass {
namespace {

bool IsPaddedConv3d(const Tensor& t) {
  if (!t.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  if (t.attributes->real_dim_vector.size() != 5 || t.attributes->real_dim_mapper != kConv3dMapper) return false;
  return t.HasChannelPadding();
}

std::shared_ptr<Tensor> CloneWithLayout(const std::vector<uint32_t>* stride, Tensor& source, uint32_t layout,
                                        const T4<uint32_t>& dims, const std::string& name) {
  std::shared_ptr<Tensor> clone = source.Clone();
  clone->DetachFromParent();
  clone->name = name;
  if (!clone->IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  const Tensor& from = *source.GetParentOrSelf();
  clone->SetDimVectorMapper(from.attributes->real_dim_mapper);
  clone->SetRealDimVector(from.attributes->real_dim_vector);
  if (stride != nullptr) clone->SetDimVectorStride(*stride);
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  TensorAttributes& a = *clone->attributes;
  a.min_loadstore_alignment = block;
  a.min_sram_layout_alignment = block;
  a.stage_dim_a = block;
  if (stride != nullptr) {
    clone->SetRealDim(dims);
  } else {
    // Keeps the five-entry vector when the mapper folds two entries into one direction.
    clone->ResetRealDim(dims);
  }
  clone->SetAlignedDim(dims.AlignCeil(block));
  clone->SetDdrDim(dims.AlignCeil(block));
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
  clone->ResetFeatureType();
  return clone;
}

}  // namespace

bool IsChannelPaddedConv3dTensor(const std::shared_ptr<Tensor>& tensor) { return IsPaddedConv3d(*tensor); }

bool IsChannelPaddedInt8Conv3dTensor(const std::shared_ptr<Tensor>& tensor) {
  if (tensor->GetElementType() != ELEMENT_TYPE_INT8) return false;
  return IsPaddedConv3d(*tensor);
}

std::string FormatUintList(const std::vector<uint32_t>& values) {
  if (values.empty()) QXDK_INTERNAL_ERROR();
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

std::shared_ptr<Tensor> CloneTensorWithLayout(Tensor& source, uint32_t layout, const T4<uint32_t>& dims,
                                              const std::string& name) {
  return CloneWithLayout(nullptr, source, layout, dims, name);
}

std::shared_ptr<Tensor> CloneTensorWithLayoutAndStride(const std::vector<uint32_t>& stride, Tensor& source,
                                                       uint32_t layout, const T4<uint32_t>& dims,
                                                       const std::string& name) {
  return CloneWithLayout(&stride, source, layout, dims, name);
}

}  // namespace qxdk::pass
