// The camera path of the model runners: the camera library's set-up for a model, one image input
// taken from a layer of the camera pyramid, and the release of the kept pyramid results.
#include "tools/runner/camera_input.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/runner/camio_driver.h"
#include "tools/runner/image_prepare.h"
#include "tools/runner/runner_build.h"
#include "tools/runner/runner_check.h"
#include "tools/runner/runner_files.h"
#include "tools/runner/runner_log.h"
#include "tools/runner/runner_options.h"
#include "tools/runner/runner_out.h"

namespace qxdk {

// The march is checked before the camera library is touched, so a model of another march is
// refused without starting anything. Init has to succeed before start is called, and each failure
// ends the run with its own status.
void setUpCamera(const char* config_path, qxrt_model_handle_t model) {
  uint32_t march = marchCode("???");
  // A failed query leaves "???", which is refused below like every march but "Q7 ".
  qxrtGetModelMarch(&march, model);
  // The code is compared as three characters, so the trailing blank belongs to it.
  if (march != marchCode("Q7 ")) {
    std::cerr << "using camio in model verifier is only supported on velna march, please dump data from camio to "
                 "feed in model verifier."
              << std::endl;
    runnerExit(1);
  }
  RunnerOut() << "Initializing camio ..." << std::endl;
  if (qx_camio_init(config_path) != 0) {
    std::cerr << "camio init failed!" << std::endl;
    runnerExit(4);
  }
  if (qx_camio_start() != 0) {
    std::cerr << "camio start failed!" << std::endl;
    runnerExit(5);
  }
  RunnerOut() << "Initialize camio done ..." << std::endl;
}

// Layer and factor advance together, 0/1, 4/2, 8/4, 12/8, 16/16 and 20/32, so factor 8 gives layer
// 12, while 0, 3 or 64 match nothing. The highest index 20 stays inside the table of 24 layers,
// which callers rely on when they compute an entry's offset.
int32_t pyramidLayerIndex(int32_t factor) {
  for (int32_t layer = 0, value = 1; layer <= 20; layer += 4, value *= 2) {
    if (factor == value) return layer;
  }
  return -1;
}

void releaseCameraResults(const std::vector<std::vector<uint8_t>>& results) {
  for (const std::vector<uint8_t>& result : results) {
    // qx_camio_free takes a pointer to writable memory while the kept results are const, so it
    // gets a copy that lives for this one call.
    std::vector<uint8_t> copy = result;
    qx_camio_free(copy.data());
  }
}

namespace {

// Copies the bytes instead of casting the pointer, because a byte record does not promise the
// alignment of T. The caller must choose T by the field's width and keep offset + sizeof(T) inside
// the record.
template <typename T>
T readField(const uint8_t* record, size_t offset) {
  T value{};
  std::memcpy(&value, record + offset, sizeof(value));
  return value;
}

uint8_t* hostPointer(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// "<a>, <b>, <c>": the first three bytes at `address`.
std::string firstThreeBytes(uint64_t address) {
  // Needs a non-zero address with at least three readable bytes behind it; the callers that read a
  // layer check for zero first.
  const uint8_t* bytes = hostPointer(address);
  return std::to_string(bytes[0]) + ", " + std::to_string(bytes[1]) + ", " + std::to_string(bytes[2]);
}

// The path follows the text directly, so the text has to end with a blank.
[[noreturn]] void fileFailure(const char* what, const std::string& path, const std::ios& stream) {
  std::cerr << "ERROR: " << what << path << " " << readFailureText(stream) << std::endl;
  runnerExit(2);
}

}  // namespace

// The camera's source record sets the image size, and the file must fit it. The planes are copied
// to the record's write addresses, the pyramid is run, and the layer for the requested factor is
// looked up in the result, dumped to a file and returned by address. pyramid_result must have room
// for the 1520-byte record, and the caller keeps it for releaseCameraResults.
imageInputResult prepareCameraImageInput(const imageInputRequest& request, uint32_t stride, void* pyramid_result) {
  int32_t source_kind = 0;
  QXDK_RUNNER_CHECK(qxrtGetInputFeatureSource(&source_kind, request.feature));
  RunnerOut() << "camio pyramid processing..." << std::endl;
  uint8_t source[kCamioSourceInfoSize] = {};
  if (const int got = qx_camio_get_info(8, source); got != 0) {
    std::cerr << "camio get pyramid src info failed!, err = " << got << std::endl;
    runnerExit(29);
  }
  const uint32_t width = readField<uint16_t>(source, kCamioSourceWidth);
  const uint32_t height = readField<uint16_t>(source, kCamioSourceHeight);
  const uint64_t y_size = uint64_t{width} * height;
  // For 1920x1080 this is 2073600 + 1920 * 540 = 3110400 bytes. The products are formed in 64
  // bits.
  const uint64_t nv12_size = y_size + uint64_t{evenUp(width)} * halfUp(height);

  // Opened at the end so that tellg gives the file size; the seek below goes back to the start
  // before reading.
  std::ifstream file(request.path, std::ios::binary | std::ios::ate);
  if (!file) fileFailure("Fail to open file (for reading): ", request.path, file);
  const std::streamoff size = file.tellg();
  // tellg reports failure as -1, which has to be caught before the casts to unsigned below.
  if (size < 0) fileFailure("Fail to get file size of ", request.path, file);
  file.seekg(0);
  const bool gray = static_cast<uint64_t>(size) == y_size;
  if (!gray && static_cast<uint64_t>(size) != nv12_size) {
    // The stride option only changes the wording here; the expected sizes come from the camera
    // record in both cases.
    std::cerr << "ERROR: "
              << (request.withStride ? "Expect the file size of the image with stride to be "
                                     : "Expect the file size of the image without stride to be ")
              << y_size << " for gray image, or " << nv12_size << " for NV12 image, but " << size << std::endl;
    runnerExit(2);
  }
  // Both planes are read completely into host buffers first, so a failed read ends the run before
  // any camera memory is written.
  std::vector<char> y_data(y_size);
  std::vector<char> uv_data(gray ? 0 : nv12_size - y_size);
  file.read(y_data.data(), static_cast<std::streamsize>(y_data.size()));
  if (!gray && file) file.read(uv_data.data(), static_cast<std::streamsize>(uv_data.size()));
  if (!file) fileFailure("Fail to read from ", request.path, file);

  const uint64_t y_write = readField<uint64_t>(source, kCamioSourceYWrite);
  std::memcpy(hostPointer(y_write), y_data.data(), y_data.size());
  RunnerOut() << "y_data: " << firstThreeBytes(y_write) << " ..." << std::endl;
  if (gray) {
    RunnerOut() << "uv_data: null" << std::endl;
  } else {
    const uint64_t uv_write = readField<uint64_t>(source, kCamioSourceUvWrite);
    std::memcpy(hostPointer(uv_write), uv_data.data(), uv_data.size());
    RunnerOut() << "uv_data: " << firstThreeBytes(uv_write) << " ..." << std::endl;
  }

  auto* result = static_cast<uint8_t*>(pyramid_result);
  // The measured span covers the pyramid run, the release of the source and the fetching of the
  // result. A failure of any of the three is printed and the sequence goes on.
  const timeStamp start = readThreadCpuClock();
  if (const int processed = qx_camio_pym_process(source); processed != 0) {
    std::cerr << "camio pyramid process failed! err = " << processed << std::endl;
  }
  // The source is given back only after the pyramid run, which takes its input from it.
  if (const int freed = qx_camio_src_free(source); freed != 0) {
    std::cerr << "camio src free failed! err = " << freed << std::endl;
  }
  if (const int got = qx_camio_get_info(2, result); got != 0) {
    std::cerr << "camio get pyramid result failed! err = " << got << std::endl;
  }
  const timeStamp end = readThreadCpuClock();
  RunnerOut() << "[TIME] CAMIO pyramid processing consume: " << durationMs(start, end) << "ms" << std::endl;
  RunnerOut() << "camio pyramid process done." << std::endl;

  const int32_t layer = pyramidLayerIndex(request.pyramidDsFactor);
  if (layer < 0) {
    std::cerr << request.pyramidDsFactor << std::endl
              << "Only support pyramid down scale factor 1,2,4,8,16,32 in this tool." << std::endl;
    runnerExit(255);
  }
  // Factor 4, for example, gives layer 8, whose entry starts at byte 72 + 8 * 40 = 392.
  const uint8_t* entry = result + kCamioLayerTable + static_cast<size_t>(layer) * kCamioLayerSize;
  const uint32_t layer_width = readField<uint16_t>(entry, kCamioLayerWidth);
  const uint32_t layer_height = readField<uint16_t>(entry, kCamioLayerHeight);
  const uint32_t layer_stride = readField<uint16_t>(entry, kCamioLayerStride);
  // An entry holds two pairs of addresses: this pair is for reading on the host, and the device
  // pair is handed to the model at the end.
  const uint64_t y_read = readField<uint64_t>(entry, kCamioLayerYRead);
  const uint64_t uv_read = readField<uint64_t>(entry, kCamioLayerUvRead);
  // A failed pyramid leaves the layer without addresses: nothing to show or dump then.
  if (y_read != 0) RunnerOut() << "pyramid ds layer[" << layer << "] y data:" << firstThreeBytes(y_read) << std::endl;
  if (uv_read != 0)
    RunnerOut() << "pyramid ds layer[" << layer << "] uv data:" << firstThreeBytes(uv_read) << std::endl;
  // Only inputs of source kind 2 are held to the model's stride; for other kinds the layer's
  // stride is passed on as it is.
  if (source_kind == 2 && layer_stride != stride) {
    std::cerr << "pyramid stride returned from CAMIO interface (" << layer_stride << ") is not same as stride in qxm ("
              << stride << ")" << std::endl;
    runnerExit(31);
  }

  const std::string dump = request.outputDir + "/pyramid_output_layer" + std::to_string(layer) + "_H" +
                           std::to_string(layer_height) + "_W" + std::to_string(layer_width) + ".yuv";
  // An earlier dump of the same layer and size is replaced. If both read addresses are zero, the
  // file is still created but stays empty.
  std::ofstream out(dump, std::ios::binary | std::ios::trunc);
  const uint64_t plane = uint64_t{layer_height} * layer_width;
  if (y_read != 0) out.write(reinterpret_cast<const char*>(hostPointer(y_read)), static_cast<std::streamsize>(plane));
  if (uv_read != 0) {
    // The UV plane of NV12 has half as many bytes as the Y plane: a 960x540 layer gives 518400 and
    // 259200.
    out.write(reinterpret_cast<const char*>(hostPointer(uv_read)), static_cast<std::streamsize>(plane / 2));
  }
  // A failed open is caught here too, because the stream stays in its failed state through the
  // writes.
  if (!out) {
    std::cerr << "Fail to write data to " << dump << " " << readFailureText(out) << std::endl;
    runnerExit(32);
  }

  // No pixels are copied: the result refers to the layer by its device addresses, so the pyramid
  // result must not be released while the model still uses them.
  imageInputResult image;
  image.yAddress = readField<uint64_t>(entry, kCamioLayerYDevice);
  image.uvAddress = readField<uint64_t>(entry, kCamioLayerUvDevice);
  image.height = layer_height;
  image.width = layer_width;
  image.stride = layer_stride;
  return image;
}

}  // namespace qxdk
