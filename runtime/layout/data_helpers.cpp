// Host temporaries of the data conversions.
#include "runtime/layout/data_helpers.h"

#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {

HostTemporary::HostTemporary(size_t bytes) {
  // A zero-byte request still asks for one byte, so that null means only that the hooks failed.
  data_ = static_cast<uint8_t*>(g_qxrt_memory_hook.malloc_hook(bytes != 0 ? bytes : 1));
}

HostTemporary::~HostTemporary() {
  if (data_ != nullptr) g_qxrt_memory_hook.free_hook(data_);
}

}  // namespace qxdk
