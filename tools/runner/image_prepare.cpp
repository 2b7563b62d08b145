// The model runners' image inputs: stride choice, random images and the call of the file reader.
#include "tools/runner/image_prepare.h"

#include <iostream>
#include <optional>

#include "tools/common/image_input.h"
#include "tools/runner/runner_check.h"
#include "tools/runner/runner_files.h"

namespace qxdk {

// The input source is queried before anything is read because it decides the stride, which the
// camera path and the file path both need.
imageInputResult prepareImageInput(const imageInputRequest& request, void* pyramid_result) {
  uint32_t aligned[4] = {0, 0, 0, 0};
  int32_t status = qxrtGetFeatureAlignedDimension(aligned, request.feature);
  QXDK_RUNNER_CHECK(status);
  const uint32_t batch = aligned[0];
  int32_t source = 0;
  status = qxrtGetInputFeatureSource(&source, request.feature);
  QXDK_RUNNER_CHECK(status);

  uint32_t stride = request.commandStride;
  if (source == 2) {
    uint32_t model_stride = 0;
    status = qxrtGetInputPyramidStride(&model_stride, request.feature);
    QXDK_RUNNER_CHECK(status);
    // Command stride 100 with compiled stride 128 gives 128 and the warning; command stride 128
    // with compiled stride 100 keeps 128 silently.
    if (model_stride > request.commandStride) {
      std::cerr << "warning: yuv stride from cmd or image width (" << request.commandStride
                << ") is different from stride specified when compiling QXM (" << model_stride
                << "). Input data will be stride-loaded.\n";
      stride = model_stride;
    }
  }
  if (request.camera) return prepareCameraImageInput(request, stride, pyramid_result);

  std::string path = request.path;
  bool with_stride = request.withStride;
  std::optional<RandomTempFile> random;
  if (request.randomInput) {
    const uint64_t n = batch;
    const uint64_t h = request.height;
    const uint64_t w = request.width;
    // Sized in 64 bits and without row padding: an NV12 image of 3 rows by 5 columns takes 15
    // bytes of Y and 6 * 2 = 12 of UV, 27 per batch element.
    const uint64_t size = request.nv12 ? n * (h * w + ((w + 1) & ~uint64_t{1}) * ((h + 1) / 2)) : n * h * w;
    random.emplace(request.outputDir, size);
    path = random->path;
    // The generated rows are `width` bytes long, so the file must not be read as rows of the
    // command stride.
    with_stride = false;
  }
  imageInputResult result;
  status =
      qxrtToolReadGrayOrNV12ToTnx(path.c_str(), batch, request.height, request.width, stride, with_stride ? 1 : 0, 0,
                                  request.nv12 ? 1 : 0, &result.yAddress, request.nv12 ? &result.uvAddress : nullptr);
  QXDK_RUNNER_CHECK(status);
  result.height = request.height;
  result.width = request.width;
  result.stride = stride;
  return result;
}

}  // namespace qxdk
