// The first generation's run-time instructions for one ROI of a RoiAlign level.
#include "runtime/roi_align_gen_q7.h"

#include "runtime/internal_report.h"

namespace qxdk {

// Both entry points are bare stubs. Their parameters are left unnamed because nothing reads them,
// so no instruction word is appended to the vector and the output pointer is not written here.
// Each body consists of the QXRT_NOT_IMPLEMENTED macro given the function's own name as text, and
// as no return statement follows, the int32_t result has to come from that macro.
int32_t qxrt_internal_genFPNRoiResizeForOneRoiQ7Q7A(qxrt_vector_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                    uint32_t, uint32_t, qxrt_nhwc_t, qxrt_nhwc_t, uint32_t, uint32_t,
                                                    uint32_t, qxrt_nhwc_t, qxrt_nhwc_t, uint32_t, bool, uint64_t*,
                                                    int32_t) {
  QXRT_NOT_IMPLEMENTED("qxrt_internal_genFPNRoiResizeForOneRoiQ7Q7A");
}

int32_t qxrt_internal_genRoiAlignInstForOneRoiQ7Q7A(qxrt_vector_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                    int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t,
                                                    uint32_t, qxrt_nhwc_t, qxrt_nhwc_t, uint32_t, uint32_t, uint32_t,
                                                    qxrt_nhwc_t, qxrt_nhwc_t, uint32_t, bool, uint64_t*) {
  QXRT_NOT_IMPLEMENTED("qxrt_internal_genRoiAlignInstForOneRoiQ7Q7A");
}

}  // namespace qxdk
