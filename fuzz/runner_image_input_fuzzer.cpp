// Fuzz target: the image reader (qxrtToolReadGrayOrNV12ToTnx) on random files. The first bytes
// choose the batch, height, width and stride (small, so that a run stays fast; now and then any
// byte's value), whether the stride was given, whether a longer file is allowed and gray or NV12;
// the rest is the file. Every status is acceptable; a read or write outside the file's buffer or
// the device buffers is a finding (AddressSanitizer), and so is a buffer left allocated.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/base/tnx_driver.h"
#include "tools/common/image_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  qxdk::fuzz::ByteReader in{data, size};
  const uint32_t frames = in.Bend(in.Byte() % 4);
  const uint32_t height = in.Bend(in.Byte() % 16);
  const uint32_t width = in.Bend(in.Byte() % 16);
  const uint32_t stride = width + in.Bend(in.Byte() % 8) - 2;
  const uint8_t flags = in.Byte();
  const std::size_t used = in.at < size ? in.at : size;
  const std::string path = qxdk::fuzz::WriteScratchFile("image.bin", data + used, size - used);
  uint64_t y = 0;
  uint64_t uv = 0;
  const int32_t status = qxrtToolReadGrayOrNV12ToTnx(path.c_str(), frames, height, width, stride, flags & 1,
                                                     (flags >> 1) & 1, (flags >> 2) & 1, &y, &uv);
  if (status == 0) {
    tnx_mem_free(y);
    if (uv != 0) tnx_mem_free(uv);
  } else if (y != 0 || uv != 0) {
    __builtin_trap();  // a failed read hands back no buffer
  }
  return 0;
}
