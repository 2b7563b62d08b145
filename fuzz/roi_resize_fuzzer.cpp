// Fuzz target: the ROI-resize functions of the first generation ("Q7 " and "Q7A") under random
// requests: image or feature map, shapes, strides, regions (which may leave the image), sizes,
// layouts, pad modes and values, keep ratio. Every request must end with a runtime status; a
// success must return one record whose stream ends with a Return on an even word count and holds
// only known instruction kinds. Anything else is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/base/current_march.h"
#include "runtime/base/status.h"
#include "runtime/resize/q7_runtime_insts.h"
#include "runtime/resize/roi_resize.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"

namespace {

using Reader = qxdk::fuzz::ByteReader;

// A value from -span to span.
int32_t Signed(Reader& in, int32_t span) { return static_cast<int32_t>(in.Half() % (2 * span + 1)) - span; }

// The run instance id every request here asks for. It must be free again before the next input,
// which is why the entry point destroys it at the end.
constexpr int32_t kRi = 7;

// Aborting is what makes the fuzzer keep the input as a finding. The number printed is a runtime
// status, a word count or an opcode, depending on the check that failed.
void Fail(const char* what, int32_t status) {
  std::fprintf(stderr, "%s (status %d)\n", what, status);
  std::abort();
}

// Reads the instruction stream in place through the address stored in the record, so it has to run
// before the run instance is destroyed.
void CheckRecord(const qxrt_funccall_t* record, uint32_t count) {
  if (record == nullptr || count != 1) Fail("success without one record", 0);
  const uint32_t words = record->instruction_length;
  // Zero is refused here because the next check reads word words - 1, which would wrap for an
  // empty stream.
  if (words == 0 || words % 2 != 0) Fail("stream not on an even word count", static_cast<int32_t>(words));
  const auto* code = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(record->instruction_address));
  if ((code[words - 1] >> 58) != qxdk::kQ7ReturnOpcode) Fail("stream without its Return", 0);
  // The kind sits in the top six bits of a word, so the shift leaves a value from 0 to 63. The
  // first 20 words are not tested for their kind, and a stream of 20 words or fewer skips the
  // loop.
  for (uint32_t i = 20; i < words; ++i) {
    const uint32_t opcode = static_cast<uint32_t>(code[i] >> 58);
    bool known = opcode == qxdk::kQ7NopOpcode || opcode == qxdk::kQ7ReturnOpcode;
    for (uint32_t kind = 0; kind < qxdk::kQ7KindCount; ++kind) known = known || qxdk::Q7KindOpcode(kind) == opcode;
    if (!known) Fail("unknown instruction kind", static_cast<int32_t>(opcode));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const uint32_t march = (in.Byte() & 1) != 0 ? QXRT_MARCH_Q7A : QXRT_MARCH_Q7;
  const bool image = (in.Byte() & 1) != 0;
  // From 0 to 3, which matches the three entries of rois. All three are filled from the input even
  // when fewer are passed on.
  const uint32_t roi_num = in.Byte() % 4;
  qxdk::qxrt_roi_t rois[3] = {};
  for (auto& roi : rois) {
    // Both the corner and the size may be negative or zero, so empty and inverted regions reach
    // the functions too.
    roi.coord[1] = Signed(in, 300);
    roi.coord[2] = Signed(in, 600);
    roi.dim[1] = Signed(in, 400);
    roi.dim[2] = Signed(in, 800);
  }
  // Half of the inputs stay at 1 to 300 wide, the others go up to 4300, so that both ordinary and
  // very wide outputs are tried often.
  const uint32_t dest_w = in.Byte() % 2 == 0 ? 1 + in.Half() % 300 : 1 + in.Half() % 4300;
  const uint32_t dest_h = 1 + in.Byte() % 80;
  const uint32_t out_layout = (in.Byte() & 3) == 3 ? 195 : 14 + (in.Byte() & 1);
  const bool keep_ratio = (in.Byte() & 3) == 0;
  // Room for every region's slot: the keep-ratio calls zero them.
  std::vector<uint8_t> output(uint64_t{roi_num == 0 ? 1 : roi_num} * dest_h * ((dest_w + 15) / 16 * 16) * 4 + 64);
  const uint64_t output_address = reinterpret_cast<uintptr_t>(output.data());
  qxrt_funccall_t* records = nullptr;
  uint32_t count = 0;
  int32_t status = 0;
  if (image) {
    const uint32_t image_h = 1 + in.Half() % 512;
    const uint32_t image_w = 1 + in.Half() % 2100;
    // One input in eight takes a stride of the width plus 0 to 255, whatever its alignment. The
    // others round up to 16 and add up to three steps: a width of 100 gives 112, 128, 144 or 160.
    const uint32_t stride =
        (in.Byte() & 7) == 0 ? image_w + in.Byte() : (image_w + 15) / 16 * 16 + 16 * (in.Byte() % 4);
    const uint32_t pad_mode = in.Byte() % 4;
    const uint32_t pad_y_low = in.Byte();
    // One input in sixteen lands in 256 to 511, a pad value that no longer fits a byte.
    const uint32_t pad_y = pad_y_low + ((in.Byte() & 15) == 0 ? 256 : 0);
    const uint32_t pad_u = in.Byte();
    const uint32_t pad_v = in.Byte();
    // Only the address of these bytes matters. The shapes describe far larger images, so this
    // target relies on the call building instructions without reading pixels.
    static uint8_t planes[16];
    status = qxrtBilinearRoiResizeImageExt(&records, &count, reinterpret_cast<uintptr_t>(planes),
                                           reinterpret_cast<uintptr_t>(planes) + 8, image_h, image_w, stride,
                                           (in.Byte() & 1) != 0, pad_mode, rois, roi_num, dest_w, dest_h, out_layout,
                                           output_address, kRi, march, 1 + in.Byte(), keep_ratio, pad_y, pad_u, pad_v);
  } else {
    // Unlike the image's sizes, height and width may be zero here.
    const qxrt_nhwc_t valid{1, static_cast<int32_t>(in.Half() % 400), static_cast<int32_t>(in.Half() % 700),
                            (in.Byte() & 7) == 0 ? 4 : 3};
    // The width is rounded up to 8 and may gain 8 more: 13 becomes 16 or 24. The channel counts
    // are drawn separately, so four valid channels may meet three aligned ones.
    const qxrt_nhwc_t aligned{1, valid.h + in.Byte() % 4, (valid.w + 7) / 8 * 8 + 8 * (in.Byte() % 2),
                              (in.Byte() & 7) == 0 ? 3 : 4};
    static uint8_t feature[16];
    status = qxrtBilinearRoiResizeFeatureMap(&records, &count, reinterpret_cast<uintptr_t>(feature), valid, aligned,
                                             (in.Byte() & 7) == 0 ? 0 : 14, rois, roi_num, dest_w, dest_h, out_layout,
                                             output_address, kRi, march, 1 + in.Byte(), keep_ratio);
  }
  if (status < 0 || status > 66) Fail("status outside the runtime's codes", status);
  // With no regions a success is accepted without looking at the records.
  if (status == qxrtSuccess && roi_num != 0) CheckRecord(records, count);
  // A refused request may or may not have left the instance in use, so the flag decides. One left
  // behind would change how the next input behaves.
  if (qxdk::g_qxrt_run_instances[kRi].in_use != 0 && qxrtRiDestroy(kRi) != qxrtSuccess) Fail("destroy failed", 0);
  return 0;
}
