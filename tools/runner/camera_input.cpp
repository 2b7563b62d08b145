// The camera path of the model runners' image inputs: not built yet.
#include "common/report.h"
#include "tools/runner/image_prepare.h"

namespace qxdk {

imageInputResult prepareCameraImageInput(const imageInputRequest& request, uint32_t stride, void* pyramid_result) {
  (void)request;
  (void)stride;
  (void)pyramid_result;
  QXDK_NOT_IMPLEMENTED("prepareCameraImageInput");
}

}  // namespace qxdk
