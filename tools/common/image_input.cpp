// The model runners' image reader: not built yet.
#include "tools/common/image_input.h"

#include "common/report.h"

extern "C" int32_t qxrtToolReadGrayOrNV12ToTnx(const char* path, uint32_t frames, uint32_t height, uint32_t width,
                                               uint32_t stride, uint8_t stride_given, uint8_t longer_allowed,
                                               uint8_t want_uv, uint64_t* y_address, uint64_t* uv_address) {
  (void)path;
  (void)frames;
  (void)height;
  (void)width;
  (void)stride;
  (void)stride_given;
  (void)longer_allowed;
  (void)want_uv;
  (void)y_address;
  (void)uv_address;
  QXDK_NOT_IMPLEMENTED("qxrtToolReadGrayOrNV12ToTnx");
}
