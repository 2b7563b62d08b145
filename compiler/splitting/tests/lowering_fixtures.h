// Tensors built by hand for the tests of compiler/splitting/ and compiler/memory/.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/tensor.h"
#include "runtime/base/element_type.h"

namespace qxdk::lowering_testing {

/// A root of `kind` with the default mapper and the real extent `dims`.
inline std::shared_ptr<Tensor> MakeTensor(const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                                          uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim(dims);
  return t;
}

inline std::shared_ptr<Tensor> MakeFeatureTensor(const std::string& name, const T4<uint32_t>& dims,
                                                 uint32_t element_type = ELEMENT_TYPE_INT8) {
  return MakeTensor(name, kTensorFeature, dims, element_type);
}

}  // namespace qxdk::lowering_testing
