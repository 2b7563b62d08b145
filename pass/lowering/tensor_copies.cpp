// Standalone copies of tensors for rewrites.
#include "pass/lowering/tensor_copies.h"

#include "runtime/base/element_type.h"

namespace qxdk::pass {
namespace {

// A clone made a root of its own: detaching gives it its own attributes (and the data of the
// region it covered), so that what the caller changes next leaves the source alone.
std::shared_ptr<Tensor> DetachedCopy(Tensor& source, std::string name) {
  std::shared_ptr<Tensor> copy = source.Clone();
  copy->DetachFromParent();
  copy->name = std::move(name);
  return copy;
}

std::shared_ptr<Tensor> CopySum(Tensor& source, const std::string& prefix, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> copy = DetachedCopy(source, prefix + "_" + source.name);
  copy->attributes->broadcast_flags = T4<uint32_t>(0, 0, 0, 0);
  copy->ResetFeatureType();
  copy->ResetRealDim(dims);
  return copy;
}

}  // namespace

std::shared_ptr<Tensor> CopySumTensor(Tensor& source, const std::string& prefix, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> copy = CopySum(source, prefix, dims);
  copy->attributes->element_type = ELEMENT_TYPE_INT16;
  return copy;
}

std::shared_ptr<Tensor> CopySumTensorKeepType(Tensor& source, const std::string& prefix, const T4<uint32_t>& dims) {
  return CopySum(source, prefix, dims);
}

std::shared_ptr<Tensor> CopyAsInt32Tensor(const std::string& name, Tensor& source) {
  std::shared_ptr<Tensor> copy = DetachedCopy(source, name);
  copy->SetShift(0);
  copy->attributes->element_type = ELEMENT_TYPE_INT32;
  copy->ResetFeatureType();
  return copy;
}

std::shared_ptr<Tensor> CopyWithRealDim(Tensor& source, const std::string& prefix, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> copy = DetachedCopy(source, prefix + "_" + source.name);
  copy->SetRealDim(dims);
  copy->ResetFeatureType();
  copy->attributes->stage_flags[kEncoded] = false;
  return copy;
}

}  // namespace qxdk::pass
