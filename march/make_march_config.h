// The factory that makes the configuration of an accelerator march from its march code.
#pragma once

#include <cstdint>
#include <memory>

#include "march/interface/march_config.h"

namespace qxdk {

/// Makes the configuration of a march code and checks it against the runtime's facts. An
/// unsupported code ends the process with "ERROR: this compiler does not support march ...".
std::unique_ptr<MarchConfig> MakeMarchConfig(uint32_t march_code);

}  // namespace qxdk
