// The detached tensor copy of the dilation lowering: a new name, new real dims, one shift.
#pragma once

#include <memory>
#include <string>

#include "common/t4.h"
#include "inst/tensor.h"

namespace qxdk::pass {

/// A root copy of `source` with attributes of its own, named `name`, real dims `dims`, its feature
/// role reset and the single shift source.shift[0] (a source without shifts throws
/// std::out_of_range).
std::shared_ptr<Tensor> CloneTensorWithDims(const std::string& name, Tensor& source, const T4<uint32_t>& dims);

}  // namespace qxdk::pass
