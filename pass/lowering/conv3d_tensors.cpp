// Five-entry conv3d tensors: padding tests, fixed-layout copies and shape lists.
#include "pass/lowering/conv3d_tensors.h"

#include "common/layout_helpers.h"
#include "common/report.h"
#include "runtime/base/element_type.h"

namespace qxdk::pass {
namespace {

// Both padding tests rest on one check, and both copy functions on one worker that differs only in
// whether a dimension-vector stride is handed over. A copy is detached first, since the dimension
// vector belongs to root tensors, then takes its vector, alignment and dims, and has its
// per-channel shifts and scales laid out last. That last step derives the channel stride from the
// real C, so it has to follow every change of the dims and the vector.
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
  // `source` may itself be a view, so the five-entry vector is read from its root while the other
  // properties come from the clone.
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
  // Only the aligned and DDR dims are rounded: with a block of 16 channels, a real C of 40 stays
  // 40 and both of these get 48.
  clone->SetAlignedDim(dims.AlignCeil(block));
  clone->SetDdrDim(dims.AlignCeil(block));
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
  clone->ResetFeatureType();
  RelayConv3dChannelValues(*clone);
  return clone;
}

// Depth 2, 3 channels and stride 4 turn a,b,c into a,b,c,a,a,b,c,a. Just the first `channels`
// entries are read, so a list laid out at another stride can be laid out again.
template <typename T>
void Relay(std::vector<T>& values, uint32_t depth, uint32_t channels, uint32_t stride) {
  if (values.size() <= 1 || values.size() == uint64_t{depth} * stride) return;
  if (values.size() < channels) QXDK_INTERNAL_ERROR();
  std::vector<T> laid;
  laid.reserve(uint64_t{depth} * stride);
  for (uint32_t d = 0; d < depth; ++d) {
    for (uint32_t s = 0; s < stride; ++s) laid.push_back(values[s % channels]);
  }
  values = std::move(laid);
}

}  // namespace

void RelayConv3dChannelValues(Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  TensorAttributes& a = *tensor.attributes;
  if (a.real_dim_vector.size() != 5 || a.real_dim_mapper != kConv3dMapper) return;
  const uint32_t c = tensor.GetRealDim().c;
  const uint32_t channels = a.real_dim_vector[4];
  // Depth is the divisor just below and the channel count is the modulus in Relay, so neither may
  // be zero.
  if (a.real_dim_vector[3] == 0 || channels == 0) QXDK_INTERNAL_ERROR();
  // A copy of one depth slice keeps the whole tensor's vector: its C is that slice's.
  const bool whole = c % a.real_dim_vector[3] == 0;
  // With depth 3, a C of 48 gives three slices of stride 16, while a C of 16 is taken as one slice
  // of stride 16.
  const uint32_t depth = whole ? a.real_dim_vector[3] : 1;
  const uint32_t stride = c / depth;
  Relay(a.shifts, depth, channels, stride);
  Relay(a.scales, depth, channels, stride);
}

bool IsChannelPaddedConv3dTensor(const std::shared_ptr<Tensor>& tensor) { return IsPaddedConv3d(*tensor); }

bool IsChannelPaddedInt8Conv3dTensor(const std::shared_ptr<Tensor>& tensor) {
  // The type is tested first, so a non-int8 tensor gives false even if it is not a root, instead
  // of raising the root error.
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
