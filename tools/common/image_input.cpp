// The reader of gray and NV12 image files into device memory, shared by the model runners and
// qxdk-sim.
#include "tools/common/image_input.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/base/tnx_driver.h"
#include "sim/emulated_driver.h"

// The reader calls only the runtime's and the driver's exported C functions: the runners link it
// against the host library or the device libraries, which export nothing else. So it carries its
// own copy of the runtime's log line and status trace.
namespace {

constexpr const char kFunction[] = "qxrtToolReadGrayOrNV12ToTnx";

uint64_t EvenUp(uint64_t x) { return (x + 1) & ~uint64_t{1}; }
uint64_t HalfUp(uint64_t h) { return (h + 1) / 2; }

FILE* ErrorStream() { return qxrt_stderr_detail != nullptr ? qxrt_stderr_detail : stderr; }

// The runtime's log line, whatever the log level: its prefix (time stamp at eight hours from UTC,
// process and thread ids, runtime version, line, function, source tag) and the message.
__attribute__((format(printf, 2, 3))) void LogLine(int line, const char* format, ...) {
  FILE* stream = ErrorStream();
  timeval now{};
  gettimeofday(&now, nullptr);
  const long seconds = now.tv_sec;
  const long micros = now.tv_usec;
  int failed_errno = 0;
  errno = 0;
  if (std::fprintf(stream, "[%02d:%02d:%02d:%03d:%03d] pid=%d tid=%d [QXRT %u.%u.%u.%u] (line %d in %s from %s) ",
                   static_cast<int>((seconds / 3600 + 8) % 24), static_cast<int>((seconds / 60) % 60),
                   static_cast<int>(seconds % 60), static_cast<int>(micros / 1000), static_cast<int>(micros % 1000),
                   static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)), qxdk::kQxrtVersionMajor,
                   qxdk::kQxrtVersionMinor, qxdk::kQxrtVersionPatch, qxdk::kQxrtVersionBuild, line, kFunction,
                   QXRT_SOURCE_TAG) < 0) {
    failed_errno = errno;
  }
  va_list args;
  va_start(args, format);
  errno = 0;
  if (std::vfprintf(stream, format, args) < 0) failed_errno = errno;
  va_end(args);
  if (failed_errno != 0) std::fprintf(stream, "fail to print to the log file: %s", std::strerror(failed_errno));
}

// The failure's three-line trace (status name, source tag, line) on the runtime error stream,
// each line flushed; returns the status.
int32_t Fail(int32_t status, int line) {
  FILE* stream = ErrorStream();
  std::fprintf(stream, "%s\n", qxrtGetErrorName(static_cast<uint32_t>(status)));
  std::fflush(stream);
  std::fprintf(stream, "%s\n", QXRT_SOURCE_TAG);
  std::fflush(stream);
  std::fprintf(stream, "%d\n", line);
  std::fflush(stream);
  return status;
}

#define IMAGE_LOG(...) LogLine(__LINE__, __VA_ARGS__)

uint8_t* Bytes(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

}  // namespace

extern "C" int32_t qxrtToolReadGrayOrNV12ToTnx(const char* path, uint32_t frames, uint32_t height, uint32_t width,
                                               uint32_t stride, uint8_t stride_given, uint8_t longer_allowed,
                                               uint8_t want_uv, uint64_t* y_address, uint64_t* uv_address) {
  const bool nv12 = want_uv != 0;
  if (stride < width) {
    IMAGE_LOG("Image width should be less or equal to stride, but %u and %u\n", width, stride);
    return Fail(qxrtErrorInvalidConfig, __LINE__);
  }
  if (height == 0) {
    IMAGE_LOG("Image height should be positive, but %u\n", height);
    return Fail(qxrtErrorInvalidConfig, __LINE__);
  }
  if (width == 0) {
    IMAGE_LOG("Image width should be positive, but %u\n", width);
    return Fail(qxrtErrorInvalidConfig, __LINE__);
  }
  if (frames == 0) {
    IMAGE_LOG("Image batch size should be positive, but %u\n", frames);
    return Fail(qxrtErrorInvalidConfig, __LINE__);
  }
  const uint64_t n = frames;
  const uint64_t row = stride_given != 0 ? stride : width;
  const uint64_t y_size = n * height * row;
  const uint64_t nv12_size = n * (uint64_t{height} * row + EvenUp(row) * HalfUp(height));
  const uint64_t device_y_size = uint64_t{stride} * n * height;
  const uint64_t device_uv_size = n * HalfUp(height) * EvenUp(stride);
  // Device buffers take 32-bit sizes: an image past them is refused rather than wrapped to a
  // small buffer that the copies would overrun.
  if (nv12_size > UINT32_MAX || device_y_size > UINT32_MAX || device_uv_size > UINT32_MAX) {
    IMAGE_LOG("Image of %u x %u with stride %u and batch size %u does not fit in device memory\n", height, width,
              stride, frames);
    return Fail(qxrtErrorInvalidConfig, __LINE__);
  }

  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return Fail(qxrtErrorCannotOpenFile, __LINE__);
  std::fseek(file, 0, SEEK_END);
  const long end = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  const size_t size = end < 0 ? 0 : static_cast<size_t>(end);
  const bool longer_accepted = longer_allowed != 0 && size > nv12_size;
  const char* with = stride_given != 0 ? "with" : "without";
  if (!nv12 && size != y_size && !longer_accepted) {
    IMAGE_LOG("Expect the file size of the image %s stride to be %u for gray image, but %zu\n", with,
              static_cast<uint32_t>(y_size), size);
    std::fclose(file);
    return Fail(qxrtErrorInvalidConfig, __LINE__);
  }
  if (nv12 && size != nv12_size && !longer_accepted) {
    IMAGE_LOG("Expect the file size of the image %s stride to be %u for NV12 image, but %zu\n", with,
              static_cast<uint32_t>(nv12_size), size);
    std::fclose(file);
    return Fail(qxrtErrorInvalidConfig, __LINE__);
  }
  if (uv_address != nullptr) *uv_address = 0;

  std::vector<uint8_t> host(size);
  const size_t read = size == 0 ? 0 : std::fread(host.data(), 1, size, file);
  std::fclose(file);
  if (read != size) return Fail(qxrtErrorCannotOpenFile, __LINE__);

  uint64_t y = 0;
  uint64_t uv = 0;
  const auto fail_allocation = [&](int line) {
    if (y != 0) tnx_mem_free(y);
    if (uv != 0) tnx_mem_free(uv);
    if (uv_address != nullptr) *uv_address = 0;
    return Fail(qxrtErrorMemoryAllocationFail, line);
  };
  const uint64_t frame_in_file = size / n;
  const uint64_t y_frame = y_size / n;
  y = tnx_mem_alloc(static_cast<uint32_t>(device_y_size), 1);
  if (y == 0) return fail_allocation(__LINE__);
  for (uint64_t b = 0; b < n; ++b) std::memcpy(Bytes(y + b * y_frame), host.data() + b * frame_in_file, y_frame);
  tnx_mem_cache_flush(y, static_cast<uint32_t>(device_y_size));
  if (nv12) {
    uv = tnx_mem_alloc(static_cast<uint32_t>(device_uv_size), 1);
    if (uv == 0) return fail_allocation(__LINE__);
    // One frame's UV plane as the file lays it out; a longer file's extra bytes stay behind, so
    // they never run past the device buffer.
    const uint64_t uv_frame = EvenUp(row) * HalfUp(height);
    for (uint64_t b = 0; b < n; ++b) {
      std::memcpy(Bytes(uv + b * uv_frame), host.data() + y_frame + b * frame_in_file, uv_frame);
    }
    tnx_mem_cache_flush(uv, static_cast<uint32_t>(device_uv_size));
  }
  if (width != stride && stride_given == 0) {
    const uint64_t y2 = tnx_mem_alloc(static_cast<uint32_t>(device_y_size), 1);
    if (y2 == 0) return fail_allocation(__LINE__);
    for (uint64_t r = 0; r < n * height; ++r) std::memcpy(Bytes(y2 + r * stride), Bytes(y + r * width), width);
    tnx_mem_cache_flush(y2, static_cast<uint32_t>(device_y_size));
    tnx_mem_free(y);
    y = y2;
    if (nv12) {
      const uint64_t uv2 = tnx_mem_alloc(static_cast<uint32_t>(device_uv_size), 1);
      if (uv2 == 0) return fail_allocation(__LINE__);
      const uint64_t from = EvenUp(width);
      const uint64_t to = EvenUp(stride);
      for (uint64_t r = 0; r < n * HalfUp(height); ++r) std::memcpy(Bytes(uv2 + r * to), Bytes(uv + r * from), from);
      tnx_mem_cache_flush(uv2, static_cast<uint32_t>(device_uv_size));
      tnx_mem_free(uv);
      uv = uv2;
    }
  }
  *y_address = y;
  if (uv_address != nullptr) *uv_address = uv;
  return qxrtSuccess;
}
