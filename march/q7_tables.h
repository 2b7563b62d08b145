// Constant data of the first generation: the SRAM initialisation loads and the helpers of the
// encoded detection post-process table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qxdk {

class Inst;
class Q7Q7AConfig;

/// Appends the LOADs that fill each SRAM part (4 on "Q7A", 2 on "Q7 ") with `pattern` repeated,
/// named "load_" + `prefix` + the part's index. `pe_count` (the initialisation's) and the
/// configuration's PE count must be 1.
void AppendSramFillLoads(const Q7Q7AConfig& march, const std::string& prefix, const std::vector<uint8_t>& pattern,
                         int32_t pe_count, std::vector<std::shared_ptr<Inst>>* result);

/// `value` as 16 bits; it must lie in [0, 65536).
uint16_t CheckedCastToU16(int32_t value);

}  // namespace qxdk
