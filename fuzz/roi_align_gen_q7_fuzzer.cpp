// Fuzz target: random ROIs of a RoiAlign level (the boxes come from a model's ROI tensor) with
// random level and output shapes, layouts, strides, pass counts and align modes, through the first
// generation's FPN resize and RoiAlign generators on "Q7 " and "Q7A". Every ROI must end with one
// of their statuses; a ROI sent to the CPU (42) or refused for its layout (25) leaves the buffer's
// earlier words exactly as they were, and every appended word is a kind the generators write.
// Anything else is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/code_buffer_fuzz_support.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/status.h"
#include "runtime/resize/q7_runtime_insts.h"
#include "runtime/resize/roi_align_gen_q7.h"

using Reader = qxdk::fuzz::ByteReader;
using qxdk::fuzz::CheckOneRoiCall;
using qxdk::fuzz::Extent;
using qxdk::fuzz::Finding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qxdk;
  Reader in{data, size};
  const uint8_t flags = in.Byte();
  const bool q7a = (flags & 1) != 0;
  const bool fpn = (flags & 2) != 0;
  const int32_t align_mode = (flags >> 2) & 3;
  static const uint32_t kLayouts[] = {14, 16, 0, 15, 531};
  const uint32_t out_layout = kLayouts[((flags >> 4) & 7) % 5];
  const int32_t channels = 4 * Extent(in, 16);
  const qxrt_nhwc_t in_valid{1, Extent(in, 96), Extent(in, 96), channels};
  const qxrt_nhwc_t in_aligned{1, in_valid.h, (in_valid.w + 7) / 8 * 8, channels};
  const int32_t out_channels = out_layout == 16 ? 16 * Extent(in, 4) : 4 * Extent(in, 16);
  const qxrt_nhwc_t out_valid{1, Extent(in, 64), Extent(in, 64), out_channels};
  const qxrt_nhwc_t out_aligned{1, out_valid.h, (out_valid.w + 15) / 16 * 16, out_channels};
  const int32_t a = in.Signed() % (1 << 20);
  const int32_t b = in.Signed() % (1 << 20);
  const int32_t c = in.Signed() % (1 << 22);
  const int32_t d = in.Signed() % (1 << 22);
  const int32_t stride = 1 << (in.Byte() % 7);
  const int32_t num_pooling = static_cast<int32_t>(in.Byte() % 7) - 1;
  const int32_t max_num_pooling = in.Byte() % 5;
  const int32_t pool_method = in.Byte() % 2;
  const uint32_t offset = uint32_t{in.Half()} << 4;

  qxrt_vector_t buffer{};
  if (qxrtInternalVectorInit(&buffer, 8, 0) != qxrtSuccess) return 0;
  // An earlier ROI's words, which every refused ROI must leave as they are.
  const uint64_t earlier[3] = {0x1111, 0x2222, 0x3333};
  for (const uint64_t w : earlier) {
    if (qxrtInternalArrayAppend(&buffer, &w) != qxrtSuccess) return 0;
  }
  uint64_t cycles = 1;
  const int32_t status =
      fpn ? qxrt_internal_genFPNRoiResizeForOneRoiQ7Q7A(&buffer, a, b, c, d, 0, 3, offset, in_valid, in_aligned, 14, 1,
                                                        offset, out_valid, out_aligned, out_layout, q7a, &cycles,
                                                        align_mode)
          : qxrt_internal_genRoiAlignInstForOneRoiQ7Q7A(
                &buffer, a, b, a + c, b + d, max_num_pooling, num_pooling, pool_method, stride, stride, align_mode, 0,
                3, offset, in_valid, in_aligned, 14, 1, offset, out_valid, out_aligned, out_layout, q7a, &cycles);
  // Reported: a field out of range, over the SRAM budget, no room for the words.
  CheckOneRoiCall(buffer, earlier, status,
                  {qxrtErrorForDeveloper, qxrtErrorIllegalCPUOperator, qxrtErrorMemoryAllocationFail});
  const auto* words = static_cast<const uint64_t*>(buffer.data);
  for (uint32_t i = 3; i < buffer.count; ++i) {
    const uint32_t opcode = static_cast<uint32_t>(words[i] >> 58);
    bool known = false;
    for (const uint32_t kind : {kQ7SetDdrAddr, kQ7SetFeatureAddr, kQ7SetFeature, kQ7SetOutput, kQ7SetFetchRoi, kQ7Check,
                                kQ7Load, kQ7Store, kQ7FetchRoi, kQ7Pooling, kQ7RoiResize}) {
      known = known || Q7KindOpcode(kind) == opcode;
    }
    if (!known) Finding("a word of a kind the generators do not write", status, buffer.count);
  }
  qxrtInternalArrayRelease(&buffer);
  return 0;
}
