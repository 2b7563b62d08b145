// GetMarchFromName: the march code of a march name as users write it, and back.
#pragma once

#include <cstdint>

namespace qxdk {

/// The march code of `name`: "velna", "velna2", "doraq", "doraq-e" and "doraq-k317-03" give
/// "Q7 ", "Q7A", "V31", "V3E" and "V3S". The name is compared in lower case and only its first
/// 15 characters count. A null pointer or any other name gives kMarchUnset ("???").
uint32_t GetMarchFromName(const char* name);

/// The name users write for march code `march` ("velna" .. "doraq-k317-03"), or "unknown march".
const char* GetMarchName(uint32_t march);

}  // namespace qxdk
