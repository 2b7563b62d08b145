// The camera path of the model runners: the camera library's set-up for a model, one image input
// taken from a layer of the camera pyramid, and the release of the kept pyramid results.
#include "tools/runner/camera_input.h"

#include <cstring>
#include <iostream>

#include "common/report.h"
#include "tools/runner/camio_driver.h"
#include "tools/runner/image_prepare.h"
#include "tools/runner/runner_build.h"
#include "tools/runner/runner_options.h"

namespace qxdk {

void setUpCamera(const char* config_path, qxrt_model_handle_t model) {
  uint32_t march = marchCode("???");
  // A failed query leaves "???", which is refused below like every march but "Q7 ".
  qxrtGetModelMarch(&march, model);
  if (march != marchCode("Q7 ")) {
    std::cerr << "using camio in model verifier is only supported on velna march, please dump data from camio to "
                 "feed in model verifier."
              << std::endl;
    runnerExit(1);
  }
  std::cout << "Initializing camio ..." << std::endl;
  if (qx_camio_init(config_path) != 0) {
    std::cerr << "camio init failed!" << std::endl;
    runnerExit(4);
  }
  if (qx_camio_start() != 0) {
    std::cerr << "camio start failed!" << std::endl;
    runnerExit(5);
  }
  std::cout << "Initialize camio done ..." << std::endl;
}

int32_t pyramidLayerIndex(int32_t factor) {
  for (int32_t layer = 0, value = 1; layer <= 20; layer += 4, value *= 2) {
    if (factor == value) return layer;
  }
  return -1;
}

void releaseCameraResults(const std::vector<std::vector<uint8_t>>& results) {
  for (const std::vector<uint8_t>& result : results) {
    std::vector<uint8_t> copy = result;
    qx_camio_free(copy.data());
  }
}

imageInputResult prepareCameraImageInput(const imageInputRequest& request, uint32_t stride, void* pyramid_result) {
  (void)request;
  (void)stride;
  (void)pyramid_result;
  QXDK_NOT_IMPLEMENTED("prepareCameraImageInput");
}

}  // namespace qxdk
