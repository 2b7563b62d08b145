// The model runners' submission of one device segment's function-call records to the driver.
#pragma once

#include <cstdint>

#include "runtime/base/funccall.h"

namespace qxdk {

/// Queues the `count` records on the cores of `core_mask` ("set fc using wrapper" on the runtime's
/// log at level 1); a failure prints "cnn set fc failed. return val = <value>" and returns the
/// driver's value, else 0.
int32_t SubmitFunccalls(const qxrt_funccall_t* records, uint32_t count, uint32_t core_mask);

}  // namespace qxdk
