// The runtime status codes that every exported runtime function returns, and their names.
#pragma once

#include <cstdint>

extern "C" {

/// Runtime status: 0 for success, 1 to 66 for failures (see runtime/base/status_codes.def).
enum enumqxrtError : int32_t {
#define QXRT_STATUS(code, name) name = code,
#include "runtime/base/status_codes.def"
};

/// The name of a status ("qxrtSuccess", "qxrtErrorCannotOpenFile", ...). The value is compared as
/// unsigned, so anything outside 0 to 66, negative values included, gives "qxrtUnknownError".
const char* qxrtGetErrorName(uint32_t status);

}  // extern "C"
