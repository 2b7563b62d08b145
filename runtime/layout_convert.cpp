// Layout conversion of tensor regions (not built yet).
#include "runtime/layout_convert.h"

#include "runtime/internal_report.h"

extern "C" {

int32_t qxrtConvertLayoutRoi(void*, uint32_t, const void*, uint32_t, uint32_t, uint8_t, const uint32_t*,
                             const uint32_t*, const uint32_t*) {
  QXRT_NOT_IMPLEMENTED("qxrtConvertLayoutRoi");
}

}  // extern "C"
