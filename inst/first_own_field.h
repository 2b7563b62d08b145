// The first member an instruction class declares itself, read as the integer that some queries of
// the march configuration select on.
#pragma once

#include <cstdint>
#include <optional>

namespace qxdk {

class Inst;

/// The value of the first member that `inst`'s own class declares (not a base's), as a signed
/// 32-bit value, when that member is an integer, a byte or a flag; none when the class declares no
/// member or its first is no integer (a float, a sequence, a record).
std::optional<int32_t> FirstOwnField(const Inst& inst);

}  // namespace qxdk
