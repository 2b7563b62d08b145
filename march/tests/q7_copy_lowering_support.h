// What the tests of the first generation's shuffle, ROI resize block and int32 slice fill
// lowerings share: the real configurations by march name and root tensors placed in their SRAM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/t4.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"

namespace qxdk::march_test {

/// The configuration of "Q7 " or "Q7A" (made once, through MakeMarchConfig).
const Q7Q7AConfig& RealQ7Config(const std::string& march);

/// The march names of the first generation, for parameterised tests.
inline const char* const kQ7Marches[] = {"Q7 ", "Q7A"};

/// A root feature of `dims` in `layout` as the layout choice leaves it (testing::MakeSramTensor),
/// placed from the first row of the `group`-th slice group as wide as one of its blocks, over one
/// group's rows.
std::shared_ptr<Tensor> MakePlacedQ7Feature(const Q7Q7AConfig& config, const std::string& name,
                                            const T4<uint32_t>& dims, uint32_t layout, uint32_t group,
                                            uint32_t element_type = ELEMENT_TYPE_INT8);

}  // namespace qxdk::march_test
