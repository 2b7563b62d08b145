// The real second-generation configurations for the lowering tests, by march code or name, and
// root features placed in their SRAM as the layout choice and the SRAM allocation leave them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/t4.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"

namespace qxdk::march_test {

struct V31March {
  const char* name;
  uint32_t code;
};

/// "V31", "V3E" and "V3S": the marches every second-generation lowering case runs on.
inline constexpr V31March kV31Marches[] = {{"V31", kMarchV31}, {"V3E", kMarchV3E}, {"V3S", kMarchV3S}};

/// The configuration of one of kV31Marches, made on first use and kept for the test program.
const V31Config& GetV31Config(uint32_t march_code);

/// The regular expression of an internal-error report with an empty message.
inline constexpr const char* kEmptyInternalError = "in <>, internal error: \nPlease contact QXDK team";

/// The configuration of "V31", "V3E" or "V3S" (made once, through MakeMarchConfig).
const V31Config& RealV31Config(const std::string& march);

/// A root feature of `dims` in `layout` as the SRAM model makes it (testing::MakeSramTensor),
/// placed from the first row of the `group`-th slice group as wide as one of its blocks, over
/// one group's rows.
std::shared_ptr<Tensor> MakePlacedFeature(const V31Config& config, const std::string& name, const T4<uint32_t>& dims,
                                          uint32_t layout, uint32_t group = 0,
                                          uint32_t element_type = ELEMENT_TYPE_INT8);

}  // namespace qxdk::march_test
