// Fuzz target: random ROIs of a RoiAlign level with random level and output shapes, layouts,
// strides, stage counts and padding modes, through the second generation's FPN resize and RoiAlign
// of one ROI on "V31", "V3E" and "V3S". Every ROI must end with one of their statuses; a ROI sent
// to the CPU (42) or refused for its layout (25) leaves the buffer exactly as it was, and a
// generated ROI appends words. Anything else is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/code_buffer_fuzz_support.h"
#include "runtime/base/current_march.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"
#include "runtime/resize/fpn_resize_v31.h"
#include "runtime/resize/roi_align.h"
#include "runtime/resize/roi_align_levels.h"

using Reader = qxdk::fuzz::ByteReader;
using qxdk::fuzz::CheckOneRoiCall;
using qxdk::fuzz::Extent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qxdk;
  Reader in{data, size};
  const uint8_t flags = in.Byte();
  static const uint32_t kMarches[] = {QXRT_MARCH_V31, QXRT_MARCH_V3E, QXRT_MARCH_V3S};
  const uint32_t march = kMarches[(flags & 3) % 3];
  const bool fpn = (flags & 4) != 0;
  const int32_t padding_mode = (flags >> 3) & 3;
  static const uint32_t kLayouts[] = {LAYOUT_NHWC_NATIVE,  LAYOUT_NHCW_2H2W64C, LAYOUT_NHCW_2H32W4C,
                                      LAYOUT_NHCW_2H16W4C, LAYOUT_NHCW_2H16W8C, 531};
  QxrtLevelFeature level, output;
  level.layout = kLayouts[(flags >> 5) % 6];
  const int32_t channels = 64 * Extent(in, 4);
  level.valid = {1, Extent(in, 96), Extent(in, 96), channels};
  level.aligned = {1, level.valid.h, (level.valid.w + 31) / 32 * 32, channels};
  level.offset = uint64_t{in.Half()} << 4;
  const int32_t out_channels = 8 * Extent(in, 16);
  output.valid = {1, Extent(in, 32), Extent(in, 32), out_channels};
  output.aligned = {1, (output.valid.h + 1) / 2 * 2, (output.valid.w + 31) / 32 * 32, (out_channels + 63) / 64 * 64};
  const int32_t a = in.Signed() % (1 << 24);
  const int32_t b = in.Signed() % (1 << 24);
  const int32_t c = in.Signed() % (1 << 26);
  const int32_t d = in.Signed() % (1 << 26);
  uint8_t params[roi_align_param::kSize] = {};
  auto set = [&params](uint32_t at, int32_t v) { std::memcpy(params + at, &v, 4); };
  set(roi_align_param::kFeatureStrideH, 1 << (in.Byte() % 7));
  set(roi_align_param::kFeatureStrideW, 1 << (in.Byte() % 7));
  set(roi_align_param::kNumPooling, static_cast<int32_t>(in.Byte() % 7) - 1);
  set(roi_align_param::kMaxNumPooling, in.Byte() % 5);
  set(roi_align_param::kPoolMethod, in.Byte() % 2);
  set(roi_align_param::kPaddingMode, padding_mode);
  const uint64_t slot_offset = uint64_t{in.Half()} << 4;

  qxrt_vector_t buffer{};
  if (qxrtInternalVectorInit(&buffer, 8, 0) != qxrtSuccess) return 0;
  // An earlier ROI's words, which every refused ROI must leave as they are.
  const uint64_t earlier[3] = {0x1111, 0x2222, 0x3333};
  for (const uint64_t w : earlier) {
    if (qxrtInternalArrayAppend(&buffer, &w) != qxrtSuccess) return 0;
  }
  uint64_t cycles = 0;
  int32_t status = 0;
  if (fpn) {
    status = qxrt_internal_genFPNResizeInstForOneRoiV31(&buffer, a, b, c, d, level, 3, output, 1, slot_offset,
                                                        padding_mode, &cycles, march);
  } else {
    const qxrt_decorated_roi_t roi{a, b, a + c / 4, b + d / 4, 0, 0, 0};
    status =
        qxrtInternalGenRoiAlignOneRoiV31(&buffer, roi, params, 0, level, 3, output, 1, slot_offset, march, &cycles);
  }
  // Reported: a field out of range, no room for the words.
  CheckOneRoiCall(buffer, earlier, status, {qxrtErrorForDeveloper, qxrtErrorMemoryAllocationFail});
  qxrtInternalArrayRelease(&buffer);
  return 0;
}
