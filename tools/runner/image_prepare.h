// The model runners' image inputs: choosing the row stride, making random images, and reading an
// image file into device memory (or taking it from the camera pyramid).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "runtime/model/qxm_load.h"

namespace qxdk {

/// Byte size of the camera library's pyramid result that the caller zero-fills.
inline constexpr size_t kCamioPyramidResultSize = 1520;

/// What the run loop passes for one image input (resizer or pyramid source).
struct imageInputRequest {
  qxrt_feature_handle_t feature = 0;
  std::string path;             ///< this input's --input-binary name; empty with --random-input
  bool randomInput = false;     ///< --random-input
  std::string outputDir;        ///< --output-path: the random file and the camera's layer dump
  uint32_t height = 0;          ///< H of the --yuv-img-size pair
  uint32_t width = 0;           ///< W of the pair
  uint32_t commandStride = 0;   ///< the --yuv-stride entry (the width without one)
  bool withStride = false;      ///< --yuv-stride was given: file rows are commandStride long
  bool camera = false;          ///< --camio-config given
  int32_t pyramidDsFactor = 0;  ///< --pyramid-ds-factor
  bool nv12 = false;            ///< valid channel count above 1
};

/// The image's place in device memory and the geometry actually used.
struct imageInputResult {
  uint64_t yAddress = 0;
  uint64_t uvAddress = 0;  ///< 0 for a gray image
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t stride = 0;
};

/// Reads (or, with --random-input, makes) one image and places it in device memory with the row
/// stride the model expects: a pyramid input takes the larger of the command stride and its
/// compiled stride (warning when the compiled one is larger), a resizer input the command stride.
/// With a camera the image comes from prepareCameraImageInput. A failed query or read is the
/// runner's fatal check (status name, source tag and line on the runtime error stream; abort).
/// `pyramid_result` is the caller's zero-filled kCamioPyramidResultSize-byte record, written only
/// on the camera path.
imageInputResult prepareImageInput(const imageInputRequest& request, void* pyramid_result);

/// The camera path of an image input: the image of layer `request.pyramidDsFactor` of the camera
/// pyramid, with stride `stride`; fills `pyramid_result`. Its own source file (camera_input.cpp).
imageInputResult prepareCameraImageInput(const imageInputRequest& request, uint32_t stride, void* pyramid_result);

/// even(x): x rounded up to an even number.
inline uint32_t evenUp(uint32_t x) { return (x + 1) & ~1u; }
/// ceil(h / 2).
inline uint32_t halfUp(uint32_t h) { return (h + 1) / 2; }

}  // namespace qxdk
