// The second generation's image ROI resize of one region, until its stream groups are built.
#include <cstdint>

#include "runtime/growable_array.h"
#include "runtime/image_roi_resize_v31.h"
#include "runtime/internal_report.h"

namespace qxdk {

int32_t qxrt_process_genImageRoiresizeInstV31(qxrt_vector_t*, uint64_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                                              qxrt_roi_t, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t,
                                              uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  QXRT_NOT_IMPLEMENTED("qxrt_process_genImageRoiresizeInstV31");
}

}  // namespace qxdk
