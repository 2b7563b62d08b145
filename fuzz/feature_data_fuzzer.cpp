// Fuzz target: random device bytes under a random feature description (dimensions, element type,
// layout, byte order, run-length flags, operator type, header size, batch count, data work),
// converted by the runtime's feature-data conversion. Every input must end with one of the
// conversion's statuses; a success must hand out a buffer. Anything else is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/base/global_config.h"
#include "runtime/base/status.h"
#include "runtime/layout/feature_data.h"
#include "runtime/layout/feature_data_convert.h"

namespace {

// The input's bytes read from the front, zeros once they are used up.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
};

// The meaningful size of a work-2 result under a random operator type stays inside the result.
void CheckValidSize(const void* result, const qxdk::FeatureDataShape& s, uint32_t batch_count, uint32_t element_size,
                    uint8_t choice) {
  const uint32_t header = s.operator_type == qxdk::kFilterOperatorType ? s.header_size : 0;
  const uint64_t bytes =
      uint64_t{batch_count} * s.valid[0] * (uint64_t{s.valid[1]} * s.valid[2] * s.valid[3] * element_size + header);
  uint64_t size = 0;
  const int32_t status = qxrtInternalFindOutputValidByteSize(&size, result, bytes, choice % 16, s.element_type, s.valid,
                                                             element_size, static_cast<int8_t>(choice) / 16);
  if ((status != qxrtSuccess && (status != qxrtErrorInvalidOutputData || size != 0)) || size > bytes) {
    std::fprintf(stderr, "valid size %llu of %llu bytes, status %d\n", static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(bytes), status);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  qxdk::FeatureDataShape s;
  for (int i = 0; i < 4; ++i) {
    s.aligned[i] = 1 + in.Byte() % 8;
    s.valid[i] = 1 + in.Byte() % 9;  // one past the aligned value now and then
  }
  static const uint32_t kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 17};
  s.element_type = kTypes[in.Byte() % (sizeof(kTypes) / sizeof(kTypes[0]))];
  // Native orders, blocked layouts with their units, a space-to-depth layout and an id beyond the table.
  static const uint32_t kLayouts[] = {0, 1, 2, 14, 15, 3, 4, 7, 531};
  s.layout = kLayouts[in.Byte() % (sizeof(kLayouts) / sizeof(kLayouts[0]))];
  s.flags = in.Byte() & 0x71;
  s.flags_2 = in.Byte() & 0x01;
  s.operator_type = (in.Byte() & 1) != 0 ? qxdk::kFilterOperatorType : 0;
  static const uint32_t kHeaders[] = {0, 4, 6, 16, 32};
  s.header_size = kHeaders[in.Byte() % 5];
  const uint32_t batch_count = 1 + in.Byte() % 2;
  const int32_t work = static_cast<int32_t>(in.Byte() % 6);
  // The batch size: mostly the laid-out size (doubled for encoded outputs), sometimes a random one.
  uint32_t element_size = 1 + (s.element_type == 2 || s.element_type == 8 ? 1 : 0) +
                          (s.element_type == 3 || s.element_type == 5 || s.element_type == 9 ? 3 : 0) +
                          (s.element_type == 4 || s.element_type == 6 || s.element_type == 10 ? 7 : 0);
  uint64_t a = (uint64_t{s.aligned[1]} * s.aligned[2] * s.aligned[3] * element_size * ((s.flags & 0x60) != 0 ? 2 : 1) +
                s.header_size) *
               s.aligned[0];
  const uint8_t size_choice = in.Byte();
  if (size_choice % 4 == 0) a = (a + 15) / 16 * 16;
  if (size_choice % 4 == 1) a = in.Byte() * 16u;
  s.batch_bytes = static_cast<uint32_t>(a);
  uint8_t shifts[16];
  float scales[16];
  for (int i = 0; i < 16; ++i) {
    shifts[i] = in.Byte() % 40;
    scales[i] = static_cast<float>(in.Byte()) / 16.0f;
  }
  s.shifts = shifts;
  s.scales = scales;
  s.value_count = in.Byte() % 17;
  // The rest of the input is the device bytes of all batches, zero-filled to their size.
  std::vector<uint8_t> device(uint64_t{batch_count} * s.batch_bytes + 1, 0);
  if (in.at < size) std::memcpy(device.data(), data + in.at, std::min(size - in.at, device.size()));
  void* result = nullptr;
  const int32_t status = qxdk::ConvertFeatureData(&result, batch_count, device.data(), s, work);
  switch (status) {
    case qxrtSuccess:
      if (result == nullptr) {
        std::fprintf(stderr, "success without a buffer\n");
        std::abort();
      }
      if (work == WORK_MALLOC_NATIVE_NOPADDING) CheckValidSize(result, s, batch_count, element_size, in.Byte());
      qxdk::g_qxrt_memory_hook.free_hook(result);
      break;
    case qxrtErrorMemoryAllocationFail:
    case qxrtErrorIllegalElementType:
    case qxrtErrorIllegalLayout:
    case qxrtErrorInvalidDataWork:
    case qxrtErrorInvalidRle:
    case qxrtErrorInvalidRoi:
    case qxrtErrorInvalidOutputData:
    case qxrtErrorInvalidDimensionNum:
    case qxrtErrorNumericOverflow:
    case qxrtErrorFunctionNotImplemented:
      if (result != nullptr) {
        std::fprintf(stderr, "status %d with a buffer\n", status);
        std::abort();
      }
      break;
    default:
      std::fprintf(stderr, "unexpected status %d\n", status);
      std::abort();
  }
  return 0;
}
