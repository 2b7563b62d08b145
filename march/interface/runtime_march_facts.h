// The march folder's reader of the runtime's per-march facts.
#pragma once

#include <cstdint>

#include "runtime/base/march_facts.h"

namespace qxdk {

/// The runtime's facts for a march code; an unknown code gives the zero geometry.
RuntimeMarchFacts GetRuntimeMarchFacts(uint32_t march_code);

}  // namespace qxdk
