// The host library's direct entries to the simulator and the print of a first-generation
// function-call descriptor.
#include "sim/host_entry_points.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/report.h"
#include "hwmodel/simulator.h"
#include "march/interface/march_code.h"
#include "runtime/base/status.h"
#include "sim/simulate_funccalls.h"

namespace qxdk {
namespace {

// Runs device function calls and the resizer on the simulator straight from host pointers.
// qxrtSimTnx forwards to qxrtSimTnxExt with core 0, which filters the march, the address and the
// core, prints a first-generation descriptor and then hands its address to SimulateFunccalls.
// qxrtSimResizeYUV420 takes another path: it copies the planes into one staging buffer, creates a
// simulator over it, fills a resizer request and copies the resulting planes to the caller. Both
// paths report bad input through status codes.
constexpr uint32_t kUnknownMarch = 0x3F3F3F;

// Copies the bytes out, so the offset needs no alignment for T. Nothing bounds the offset: the
// caller must keep offset + sizeof(T) inside the descriptor.
template <typename T>
T FieldAt(const uint8_t* descriptor, size_t offset) {
  T value;
  std::memcpy(&value, descriptor + offset, sizeof(T));
  return value;
}

bool IsFirstGeneration(uint32_t march) { return march == kMarchQ7 || march == kMarchQ7A; }

}  // namespace

// Reads up to byte 63 (the word at 60), so the descriptor must hold 64 readable bytes. There is no
// null check here; qxrtSimTnxExt makes it before calling.
void PrintFunccallDescriptor(const uint8_t* descriptor) {
  const auto u32 = [&](size_t offset) { return FieldAt<uint32_t>(descriptor, offset); };
  // Widened to 32 bits to match %u and to leave room for the + 1 below: a stored 65535 prints as
  // 65536. s16 keeps the sign instead, so 0xFFFF prints as -1.
  const auto u16 = [&](size_t offset) { return uint32_t{FieldAt<uint16_t>(descriptor, offset)}; };
  const auto s16 = [&](size_t offset) { return int32_t{FieldAt<int16_t>(descriptor, offset)}; };
  const char* p = "[TNX SIM DEBUG] ";
  std::printf("%s================ QXDK FUNCCALL ================\n", p);
  std::printf("%sinstruction addr    : 0x%x\n", p, u32(60));
  std::printf("%sinstruction num     : %u\n", p, u32(40));
  std::printf("%sinterrupt num       : %u\n", p, u16(30));
  // The position in this table is the printed index, and the offsets run downward: base 0 is at
  // byte 56, base 3 at 44, then bases 4 and 5 at bytes 4 and 0.
  static constexpr size_t kBases[] = {56, 52, 48, 44, 4, 0};
  for (size_t i = 0; i < std::size(kBases); ++i) std::printf("%sdyn_base_addr%zu      : 0x%x\n", p, i, u32(kBases[i]));
  std::printf("%sresizer mode:\n", p);
  std::printf("%s  y_address         : 0x%x\n", p, u32(36));
  std::printf("%s  uv_address        : 0x%x\n", p, u32(32));
  std::printf("%s  y_top             : %d\n", p, s16(20));
  std::printf("%s  y_bottom          : %d\n", p, s16(16));
  std::printf("%s  y_left            : %d\n", p, s16(22));
  std::printf("%s  y_right           : %d\n", p, s16(18));
  // Sizes are stored less one: a field of 1079 prints 1080, and 0 prints 1.
  std::printf("%s  y_height          : %u\n", p, u16(26) + 1);
  std::printf("%s  y_width           : %u\n", p, u16(28) + 1);
  // The destination sizes take one byte each, so they print as 1 to 256.
  std::printf("%s  dest_y_height     : %u\n", p, uint32_t{descriptor[10]} + 1);
  std::printf("%s  dest_y_width      : %u\n", p, uint32_t{descriptor[11]} + 1);
  std::printf("%s===============================================\n", p);
  // Flushed so that the dump is out before the simulation that follows it begins.
  std::fflush(stdout);
}

}  // namespace qxdk

extern "C" int32_t qxrtSimTnxExt(uint32_t* out, const void* descriptor, uint32_t core, uint32_t march) {
  using namespace qxdk;
  // Tested first, so this march gives its own code even with a null descriptor or a wrong core.
  if (march == kUnknownMarch) return qxrtErrorFunctionNotImplemented;
  // All 64 bytes must end within the 32-bit range: 0xFFFFFFBF + 64 is 0xFFFFFFFF and passes,
  // 0xFFFFFFC0 is refused.
  const auto address = reinterpret_cast<uintptr_t>(descriptor);
  // The simulator sees host memory through 32-bit addresses from 0.
  if (descriptor == nullptr || uint64_t{address} + 64 > 0xFFFFFFFFull || core > 1) return qxrtErrorSimExecutorFail;
  const auto* bytes = static_cast<const uint8_t*>(descriptor);
  if (IsFirstGeneration(march)) {
    PrintFunccallDescriptor(bytes);
    // Written before the simulation, so the interrupt number is there even when the run fails. For
    // other marches `out` is left untouched.
    if (out != nullptr) *out = FieldAt<uint16_t>(bytes, 30);
  }
  // The range check above is what makes the cast of the address to 32 bits lossless.
  const int32_t result =
      SimulateFunccalls(march, nullptr, 0xFFFFFFFFu, static_cast<uint32_t>(address), 1, nullptr, core);
  return result != 0 ? qxrtErrorSimExecutorFail : qxrtSuccess;
}

extern "C" int32_t qxrtSimTnx(uint32_t* out, const void* descriptor, uint32_t march) {
  return qxrtSimTnxExt(out, descriptor, 0, march);
}

extern "C" int32_t qxrtSimResizeYUV420(uint8_t* output, const uint8_t* y, const uint8_t* uv, uint32_t height,
                                       uint32_t width, uint32_t stride, uint32_t left, uint32_t top,
                                       uint32_t region_width, uint32_t region_height, uint32_t dst_width,
                                       uint32_t dst_height, uint32_t march, uint8_t y_only, uint8_t nearest_padding) {
  using namespace qxdk;
  // Any y_only value other than 1 asks for chroma, so 0 and 2 both need a non-null uv.
  if (height == 0 || width == 0 || stride == 0 || dst_width == 0 || dst_height == 0 || y == nullptr ||
      (y_only != 1 && uv == nullptr)) {
    return qxrtErrorInvalidResizerParam;
  }
  // The product is taken in 64 bits so it can't wrap. Whole strides are copied, so y must be
  // readable for height * stride bytes, the last row's padding included.
  std::vector<uint8_t> staging(uint64_t{height} * stride);
  std::memcpy(staging.data(), y, staging.size());
  // Kept as an offset, not a pointer, because the resize below may move the buffer.
  const size_t chroma_offset = staging.size();
  if (y_only != 1) {
    const uint64_t chroma_bytes = uint64_t{(height + 1) / 2 * 2} * ((uint64_t{stride} + 1) / 2);
    staging.resize(chroma_offset + chroma_bytes);
    std::memcpy(staging.data() + chroma_offset, uv, chroma_bytes);
  }
  // Null and zero arguments are refused before this test, whatever the march; alignment, size and
  // ratio are judged after it.
  if (!IsFirstGeneration(march)) return qxrtErrorIllegalMARCH;
  const uint64_t pixels = uint64_t{dst_width} * dst_height;
  // The scale must lie above one half and at most 8: a region of 100 may become 52 or 800, but not
  // 50. The zero test keeps the division defined.
  const auto ratio_ok = [](uint32_t dst, uint32_t region) {
    if (region == 0) return false;
    const float ratio = static_cast<float>(dst) / static_cast<float>(region);
    return ratio > 0.5f && ratio <= 8.0f;
  };
  if (height % 2 != 0 || width % 2 != 0 || stride % 16 != 0 || region_width % 2 != 0 || region_height % 2 != 0 ||
      pixels < 32 || pixels > 18432 || !ratio_ok(dst_height, region_height) || !ratio_ok(dst_width, region_width)) {
    return qxrtErrorInvalidResizerParam;
  }
  // The simulator is given the size as 32 bits, so a larger buffer would be cut by the cast below.
  if (staging.size() > 0xFFFFFFFFu) return qxrtErrorInvalidResizerParam;

  const std::shared_ptr<Simulator> simulator =
      CreateSimulator(march, 0, staging.data(), static_cast<uint32_t>(staging.size()), 0, 0, {}, 0, nullptr);
  ResizerFillRequest request;
  // The request holds raw pointers into staging, which must not be resized from here on.
  request.image = staging.data();
  request.chroma = y_only == 1 ? nullptr : staging.data() + chroma_offset;
  request.mode = 1;
  request.height = height;
  request.width = width;
  request.stride = stride;
  // Starts are scaled by 256 while ends are whole, inclusive positions: top 10 with 100 rows gives
  // start 2560 and end 109.
  request.start_y = static_cast<int32_t>(top * 256);
  request.start_x = static_cast<int32_t>(left * 256);
  request.end_y = static_cast<int32_t>(top + region_height - 1);
  request.end_x = static_cast<int32_t>(left + region_width - 1);
  // Dividing by dst - 1: a destination of one row or column steps by the whole region.
  request.step_h = dst_height > 1 ? ((region_height - 1) * 256 + (dst_height - 1) / 2) / (dst_height - 1) : 0;
  // Rounded to the nearest 1/256: a region of 64 columns to 128 gives (63 * 256 + 63) / 127 = 127.
  // The test for one column avoids a division by zero.
  request.step_w = dst_width > 1 ? ((region_width - 1) * 256 + (dst_width - 1) / 2) / (dst_width - 1) : 0;
  request.dst_height = dst_height;
  request.dst_width = dst_width;
  request.nearest_padding = (nearest_padding & 0xFFu) != 0;
  request.reserved = 0;
  request.padding_value = 128;
  simulator->FillResizerBuffer(request);

  // The sizes are compared before anything is copied, since `output` comes without a length and
  // the caller sizes it from the destination.
  if (simulator->resizer_y.size() != pixels) QXDK_INTERNAL_ERROR("resizer buffer Y does not match size");
  const bool has_u = !simulator->resizer_u.empty();
  const bool has_v = !simulator->resizer_v.empty();
  if (has_u != has_v) QXDK_INTERNAL_ERROR("UV in resizer buffer is not loaded");
  // Equals (dst_height / 2) * (dst_width / 2), odd sizes rounded down: 33 x 47 gives 16 * 46 / 2 =
  // 368 bytes per plane.
  const size_t chroma = size_t{dst_height / 2 * 2} / 2 * (dst_width / 2 * 2) / 2;
  if (has_u && simulator->resizer_u.size() != chroma) QXDK_INTERNAL_ERROR("resizer buffer U does not match size");
  if (has_v && simulator->resizer_v.size() != chroma) QXDK_INTERNAL_ERROR("resizer buffer V does not match size");
  std::memcpy(output, simulator->resizer_y.data(), simulator->resizer_y.size());
  // Chroma is written when the simulator filled its planes; y_only is not consulted again here.
  if (has_u) {
    uint8_t* interleaved = output + simulator->resizer_y.size();
    for (size_t i = 0; i < chroma; ++i) {
      interleaved[2 * i] = simulator->resizer_u[i];
      interleaved[2 * i + 1] = simulator->resizer_v[i];
    }
  }
  return qxrtSuccess;
}
