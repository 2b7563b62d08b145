// Root tensors of any kind placed in a first-generation configuration's SRAM at a chosen slice, as
// the layout choice and the SRAM allocation leave them, for the stepwise fit and reorder tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/t4.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"

namespace qxdk::march_test {

/// A root tensor of `kind` and `dims` in `layout` as the SRAM model makes a feature
/// (testing::MakeSramTensor), placed from row 0 of slice `first_slice` over `groups` slice groups
/// as wide as one of its blocks.
std::shared_ptr<Tensor> MakePlacedQ7Tensor(const Q7Q7AConfig& config, const std::string& name, int32_t kind,
                                           const T4<uint32_t>& dims, uint32_t layout, uint32_t first_slice,
                                           uint32_t groups = 1, uint32_t element_type = ELEMENT_TYPE_INT8);

}  // namespace qxdk::march_test
