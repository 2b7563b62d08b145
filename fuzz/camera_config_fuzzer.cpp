// Fuzz target: the emulated camera's configuration file over files it did not write. The input is
// the file's text. A configuration that is read, and whose source is at most 256 x 256, then runs
// the whole road once: the source buffer, an image made of the file's bytes, the pyramid, the
// report and the releases; the emulated memory must hold no more than before.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/camera_input.h"
#include "sim/emulated_driver.h"

namespace {

void RunSource(const uint8_t* data, size_t size) {
  const uint64_t usage = tnx_get_cur_memory_usage();
  CamioSourceInfo source;
  if (qx_camio_get_info(QX_CAMIO_INFO_SOURCE, &source) != 0) return;
  const size_t bytes = static_cast<size_t>(source.width) * source.height * 3 / 2;
  auto* image = reinterpret_cast<uint8_t*>(source.y_cpu_address);
  for (size_t i = 0; i < bytes; ++i) image[i] = data[i % size];
  if (qx_camio_pym_process(&source) != 0) std::abort();
  qx_camio_src_free(&source);
  CamioPyramidResult result;
  if (qx_camio_get_info(QX_CAMIO_INFO_PYRAMID_RESULT, &result) != 0) std::abort();
  qx_camio_free(&result);
  if (tnx_get_cur_memory_usage() != usage) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char name[] = "/tmp/camera_config_fuzz_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written && qx_camio_init(name) == 0 && size > 0) {
    const qxdk::CameraConfiguration c = qxdk::CurrentCameraConfiguration();
    if (c.src_w <= 256 && c.src_h <= 256) RunSource(data, size);
  }
  std::remove(name);
  return 0;
}
