// The model runners' image inputs: stride choice, random images and the call of the file reader.
#include "tools/runner/image_prepare.h"

#include "common/report.h"

namespace qxdk {

imageInputResult prepareImageInput(const imageInputRequest& request, void* pyramid_result) {
  (void)request;
  (void)pyramid_result;
  QXDK_NOT_IMPLEMENTED("prepareImageInput");
}

}  // namespace qxdk
