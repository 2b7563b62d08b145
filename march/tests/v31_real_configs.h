// The real second-generation configurations for the lowering tests, by march name, and root
// features placed in their SRAM as the layout choice and the SRAM allocation leave them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/t4.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "runtime/element_type.h"

namespace qxdk::march_test {

/// The configuration of "V31", "V3E" or "V3S" (made once, through MakeMarchConfig).
const V31Config& RealV31Config(const std::string& march);

/// A root feature of `dims` in `layout` as the SRAM model makes it (testing::MakeSramTensor),
/// placed from the first row of the `group`-th slice group as wide as one of its blocks, over
/// one group's rows.
std::shared_ptr<Tensor> MakePlacedFeature(const V31Config& config, const std::string& name, const T4<uint32_t>& dims,
                                          uint32_t layout, uint32_t group = 0,
                                          uint32_t element_type = ELEMENT_TYPE_INT8);

}  // namespace qxdk::march_test
