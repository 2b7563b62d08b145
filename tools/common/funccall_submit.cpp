// The model runners' function-call submission through the driver's core interface.
#include "tools/common/funccall_submit.h"

#include <iostream>

#include "runtime/base/log.h"
#include "runtime/base/source_tag.h"
#include "sim/emulated_cores.h"

namespace qxdk {

// Hands the records and core mask to cnn_core_set_fc and returns its result unchanged. A nonzero
// result is also printed to standard output, but acting on the failure is left to the caller.
int32_t SubmitFunccalls(const qxrt_funccall_t* records, uint32_t count, uint32_t core_mask) {
  qxrtLogAtLevel(1, 1, nullptr, __LINE__, "SubmitFunccalls", QXRT_SOURCE_TAG, "set fc using wrapper\n");
  const int32_t result = cnn_core_set_fc(records, static_cast<int32_t>(count), core_mask, 0);
  if (result != 0) std::cout << "cnn set fc failed. return val = " << result << std::endl;
  return result;
}

}  // namespace qxdk
