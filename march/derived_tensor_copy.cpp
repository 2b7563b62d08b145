// Tensor copies made by the march's rewrites.
#include "march/derived_tensor_copy.h"

#include "common/report.h"
#include "inst/tensor.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {

// Makes renamed clones of tensors that can be changed without touching the source's attributes.
// The second overload builds on the first and replaces the shape, and the cast helper pairs a
// clone in the other element type with the original tensor, ordered by which of them is read.
std::shared_ptr<Tensor> MakeDerivedCopy(Tensor& source, const std::string& name) {
  std::shared_ptr<Tensor> copy = source.Clone();
  copy->DetachFromParent();
  copy->ResetFeatureType();
  copy->name = name;
  return copy;
}

std::shared_ptr<Tensor> MakeDerivedCopy(Tensor& source, const std::string& name, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> copy = MakeDerivedCopy(source, name);
  // The cloned shape state is dropped before the new mapper and dims are set. The alignment is
  // cleared too, since it was carried over from the source's shape.
  copy->ResetRealDimAndVectorAndMapper();
  copy->SetDefaultDimVectorMapper(false);
  copy->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  copy->extra_alignment = T4<uint32_t>(0, 0, 0, 0);
  return copy;
}

std::string ElementTypeNameOf(uint32_t element_type) {
  const char* name = nullptr;
  const int32_t status = qxrtGetElementTypeName(&name, element_type);
  // This check has to precede the return, because building a std::string from a null pointer is
  // undefined.
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return name;
}

void SetRootElementType(Tensor& tensor, uint32_t element_type) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  tensor.attributes->element_type = element_type;
}

std::pair<std::shared_ptr<Tensor>, std::shared_ptr<Tensor>> MakeCastEnds(uint32_t from_type, uint32_t to_type,
                                                                         const std::shared_ptr<Tensor>& tensor) {
  std::shared_ptr<Tensor> copy = MakeDerivedCopy(*tensor, tensor->name);
  std::pair<std::shared_ptr<Tensor>, std::shared_ptr<Tensor>> ends;
  if (tensor->GetElementType() == from_type) {
    ends = {tensor, copy};
    SetRootElementType(*copy, to_type);
  } else if (tensor->GetElementType() == to_type) {
    ends = {copy, tensor};
    SetRootElementType(*copy, from_type);
  } else {
    QXDK_INTERNAL_ERROR("tensor ", tensor->name, " element type should be one of from/to element types");
  }
  // The suffix is read back from the copy, so the element type must already have been set above.
  copy->name = copy->name + "_" + ElementTypeNameOf(copy->GetElementType());
  return ends;
}

}  // namespace qxdk
