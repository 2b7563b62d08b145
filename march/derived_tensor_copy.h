// The tensor copies that the march's rewrites make: a clone with attributes of its own, a new
// name and its role reset, optionally with new real dims.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/t4.h"

namespace qxdk {

class Tensor;

/// A copy of `source` that owns its attributes, named `name`, its feature role reset.
std::shared_ptr<Tensor> MakeDerivedCopy(Tensor& source, const std::string& name);
/// The same with the identity dim-vector mapper and real dims `dims`.
std::shared_ptr<Tensor> MakeDerivedCopy(Tensor& source, const std::string& name, const T4<uint32_t>& dims);

/// The name of an element type; a code outside the table ends the process with the runtime's
/// fatal report.
std::string ElementTypeNameOf(uint32_t element_type);

/// The two ends of an element-type cast of `tensor`: a copy of it, named after its new type, in
/// whichever of the two types `tensor` is not in. Gives (read, written): the tensor and the copy
/// when `tensor` holds `from_type`, the copy and the tensor when it holds `to_type`.
std::pair<std::shared_ptr<Tensor>, std::shared_ptr<Tensor>> MakeCastEnds(uint32_t from_type, uint32_t to_type,
                                                                         const std::shared_ptr<Tensor>& tensor);

/// Sets the element type of a root tensor ("attributes must be set from root tensors" else).
void SetRootElementType(Tensor& tensor, uint32_t element_type);

}  // namespace qxdk
