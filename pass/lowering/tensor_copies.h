// Standalone copies of tensors for rewrites: the same element type, shifts, layout and data as a
// source, but their own attributes, name and often other dims.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/t4.h"
#include "inst/tensor.h"

namespace qxdk::pass {

/// An int16 root copy of `source` named `prefix` + "_" + its name, with real dims `dims`, the
/// broadcast marks cleared and no model role.
std::shared_ptr<Tensor> CopySumTensor(Tensor& source, const std::string& prefix, const T4<uint32_t>& dims);
/// CopySumTensor keeping the source's element type.
std::shared_ptr<Tensor> CopySumTensorKeepType(Tensor& source, const std::string& prefix, const T4<uint32_t>& dims);
/// An int32 root copy of `source` named `name`, with the single shift 0 and no model role.
std::shared_ptr<Tensor> CopyAsInt32Tensor(const std::string& name, Tensor& source);
/// A root copy of `source` named `prefix` + "_" + its name, with real dims `dims`, no model role
/// and the encoded mark cleared (its data is plain again).
std::shared_ptr<Tensor> CopyWithRealDim(Tensor& source, const std::string& prefix, const T4<uint32_t>& dims);

}  // namespace qxdk::pass
