// Fuzz target: random resize requests (sizes, source, ROI around or inside the source, kind, pad
// mode and values, keep ratio, output offset) for the second generation's image ROI resize on each
// of its marches. Every request must end with one of the generator's statuses; a refused check
// appends nothing, and every appended word names a unit the generator uses. Anything else is a
// finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/code_buffer_fuzz_support.h"
#include "runtime/base/current_march.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/status.h"
#include "runtime/resize/image_roi_resize_v31.h"

using Reader = qxdk::fuzz::ByteReader;
using qxdk::fuzz::Finding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qxdk;
  Reader in{data, size};
  static const uint32_t kMarches[] = {QXRT_MARCH_V31, QXRT_MARCH_V3E, QXRT_MARCH_V3S};
  qxrtInternalSetMarchMayCheck(kMarches[in.Byte() % 3], 0);
  const uint32_t dest_h = in.Half() % 9000;
  const uint32_t dest_w = in.Half() % 9000;
  const uint32_t pitch = dest_w + in.Byte();
  const uint32_t source_h = in.Half() % 5000;
  const uint32_t source_w = in.Half() % 5000;
  const uint32_t stride = (source_w + 15) / 16 * 16 + 16 * (in.Byte() % 4);
  qxrt_roi_t roi{};
  roi.coord[1] = static_cast<int16_t>(in.Half());
  roi.coord[2] = static_cast<int16_t>(in.Half());
  roi.dim[1] = in.Half() % 4200;
  roi.dim[2] = in.Half() % 4200;
  const uint8_t flags = in.Byte();
  const uint32_t kind = flags & 1;
  const uint32_t three_channel = (flags >> 1) & 1;
  const uint32_t pad_mode = ((flags >> 2) & 3) % 3;
  const uint32_t keep_ratio = (flags >> 4) & 1;
  const uint32_t bit32 = (flags >> 5) & 1;
  const uint32_t uv_register = in.Byte() % 16;
  const uint32_t pad_y = in.Byte();
  const uint32_t pad_u = in.Byte();
  const uint64_t output_offset = uint64_t{in.Half()} << (in.Byte() % 24);

  qxrt_vector_t buffer{};
  if (qxrtInternalVectorInit(&buffer, 8, 0) != qxrtSuccess) return 0;
  uint64_t cycles = 1;
  const int32_t status = qxrt_process_genImageRoiresizeInstV31(
      &buffer, &cycles, dest_h, dest_w, pitch, source_h, roi, source_w, stride, kind, uv_register, output_offset,
      pad_mode, three_channel, pad_y, pad_u, bit32, keep_ratio);
  switch (status) {
    case qxrtSuccess:
    case qxrtErrorMemoryAllocationFail:
    case qxrtErrorNumericOverflow:
    case qxrtErrorForDeveloper:
      break;
    case qxrtErrorInvalidResizerParam:
    case qxrtErrorInvalidRoi:
      if (buffer.count != 0 || cycles != 0) Finding("a refused request appended words", status, buffer.count);
      break;
    default:
      Finding("an unexpected status", status, buffer.count);
  }
  const auto* words = static_cast<const uint64_t*>(buffer.data);
  for (uint32_t i = 0; i < buffer.count; ++i) {
    // The check, transform, DSU, load and store units.
    const uint64_t module = words[i] & 0xF;
    if (module != 0 && (module < 3 || module > 6)) Finding("a word of another unit", status, buffer.count);
  }
  qxrtInternalArrayRelease(&buffer);
  return 0;
}
