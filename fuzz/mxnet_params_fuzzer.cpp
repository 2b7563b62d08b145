// Fuzz target: the MXNet parameter file reader.
#include <cstring>
#include <string>
#include <vector>

#include "common/report.h"
#include "frontend/mxnet/mxnet_params.h"
#include "fuzz/fuzz_support.h"

namespace {

// Copies with memcpy because a field can start at any byte offset. The caller keeps at <= size, so
// the subtraction cannot wrap; when too few bytes remain, at and value stay as they were.
template <typename T>
bool Take(const std::uint8_t* data, std::size_t size, std::size_t& at, T& value) {
  if (size - at < sizeof(T)) return false;
  std::memcpy(&value, data + at, sizeof(T));
  at += sizeof(T);
  return true;
}

// An element type that no reader is built for ends in a not-implemented report by design: an
// input whose records reach one, in the reader's order of checks, is left out.
bool ReachesPendingElementType(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  std::uint64_t list_magic = 0;
  std::uint64_t reserved = 0;
  std::uint64_t count = 0;
  // False only means the scan met no pending type before it stopped, so damaged input still goes
  // to the reader.
  if (!Take(data, size, at, list_magic) || !Take(data, size, at, reserved) || list_magic != qxdk::kMxnetListMagic ||
      !Take(data, size, at, count)) {
    return false;
  }
  // count comes straight from the input, but a huge value cannot run long: every full record takes
  // at least 20 header bytes, and Take fails once they run out.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t magic = 0;
    std::uint32_t ndim = 0;
    if (!Take(data, size, at, magic) || !Take(data, size, at, ndim)) return false;
    if (magic != qxdk::kMxnetArrayMagic || ndim > 4) return false;
    std::uint64_t elements = 1;
    for (std::uint32_t j = 0; j < ndim; ++j) {
      std::uint64_t dim = 0;
      if (!Take(data, size, at, dim) || dim == 0 || dim > qxdk::kMxnetMaxParamDim) return false;
      if (__builtin_mul_overflow(elements, dim, &elements)) return false;
    }
    std::uint32_t dev_type = 0;
    std::uint32_t dev_id = 0;
    std::int32_t type_flag = 0;
    if (!Take(data, size, at, dev_type) || !Take(data, size, at, dev_id) || !Take(data, size, at, type_flag)) {
      return false;
    }
    if (dev_type != 1 || dev_id != 0) return false;
    std::uint64_t width = 0;
    switch (type_flag) {
      case 0:
      case 4:
        width = 4;
        break;
      case 3:
      case 5:
        width = 1;
        break;
      default:
        return true;
    }
    // Skips the array's data: dims 2 and 3 with type 0 give 6 elements of 4 bytes, so at moves on
    // by 24. Comparing with size - at first keeps at within size, as Take needs.
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(elements, width, &bytes) || bytes > size - at) return false;
    at += static_cast<std::size_t>(bytes);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (ReachesPendingElementType(data, size)) return 0;
  const std::string path = qxdk::fuzz::WriteScratchFile("model.params", data, size);
  std::vector<std::string> names;
  std::vector<qxdk::MxnetParamArray> arrays;
  // Only UserError is caught; another exception type escapes and counts as a finding.
  try {
    qxdk::ReadMxnetParams(path, names, arrays);
  } catch (const qxdk::UserError&) {
    // A short or malformed file: its error line.
  }
  return 0;
}
