// The conversion of a staged tensor: bias, conversion into the native layout, zero padding,
// cropping and conversion into the destination layout, each by the runtime's own functions, then
// the destination file.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/report.h"
#include "common/startup.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/layout/padding.h"
#include "tools/layout_convert/layout_convert.h"

namespace qxdk {

namespace {

// Takes a staged tensor to its destination file. ConvertLayoutData adds the bias in place, then
// converts to native, pads, crops and converts to the destination layout, and each of these steps
// writes a new buffer that replaces the one before. A step with nothing to change is skipped.
// ConvertLayoutJob opens the destination only once the whole conversion has succeeded, so a failed
// one leaves an existing file as it was.
constexpr uint32_t kNative = LAYOUT_NHWC_NATIVE;

qxrt_nhwc_t Nhwc(const T4<uint32_t>& d) {
  return {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)};
}

// A runtime call that fails has reported its cause; the run ends without a destination file.
void Check(int32_t status) {
  if (status != 0) throw ToolExit{2};
}

template <typename T>
void AddBias(ByteBuffer& data, int64_t bias) {
  // A negative bias keeps its low bits: -1 becomes 0xFF for one-byte elements, and 0 + 0xFF gives
  // 255.
  const T add = static_cast<T>(static_cast<uint64_t>(bias));
  for (size_t at = 0; at + sizeof(T) <= data.size(); at += sizeof(T)) {
    T value;
    std::memcpy(&value, data.data() + at, sizeof value);
    // Narrow operands are promoted to int, so the cast brings the sum back to the element's width.
    value = static_cast<T>(value + add);
    std::memcpy(data.data() + at, &value, sizeof value);
  }
}

}  // namespace

ByteBuffer ConvertLayoutData(LayoutConvertJob& job) {
  const uint64_t eb = job.element_bytes;
  if (job.bias != 0) {
    if (job.data.size() % eb != 0) {
      QXDK_INTERNAL_ERROR("Input byte size is not divisible by the element type size: ", job.element_bytes);
    }
    // Unsigned arithmetic of the element's width: the sum wraps as two's complement does.
    switch (eb) {
      case 1:
        AddBias<uint8_t>(job.data, job.bias);
        break;
      case 2:
        AddBias<uint16_t>(job.data, job.bias);
        break;
      case 4:
        AddBias<uint32_t>(job.data, job.bias);
        break;
      default:
        AddBias<uint64_t>(job.data, job.bias);
    }
  }
  // The larger extent in each dimension holds both shapes, so one padding and one crop are enough:
  // 1x2x8x3 to 1x4x4x3 pads to 1x4x8x3, then crops W to 4.
  const T4<uint32_t> p(std::max(job.src_dims.n, job.dst_dims.n), std::max(job.src_dims.h, job.dst_dims.h),
                       std::max(job.src_dims.w, job.dst_dims.w), std::max(job.src_dims.c, job.dst_dims.c));
  const uint64_t bytes = uint64_t{p.reduceMultiply()} * eb;
  ByteBuffer current = std::move(job.data);
  if (job.src_layout != kNative) {
    ByteBuffer next(bytes);
    // The byte swap is requested in this call alone, so a native source keeps its byte order.
    Check(qxrtConvertLayout(next.data(), kNative, current.data(), job.src_layout, job.element_type,
                            job.convert_endian ? 1 : 0, Nhwc(job.src_dims)));
    current = std::move(next);
  }
  if (p != job.src_dims) {
    ByteBuffer next(bytes);
    Check(qxrtAddPadding(next.data(), Nhwc(p), current.data(), Nhwc(job.src_dims), job.element_type));
    current = std::move(next);
  }
  if (p != job.dst_dims) {
    ByteBuffer next(bytes);
    Check(qxrtRemovePadding(next.data(), Nhwc(job.dst_dims), current.data(), Nhwc(p), job.element_type));
    current = std::move(next);
  }
  if (job.dst_layout != kNative) {
    ByteBuffer next(bytes);
    Check(qxrtConvertLayout(next.data(), job.dst_layout, current.data(), kNative, job.element_type, 0,
                            Nhwc(job.dst_dims)));
    current = std::move(next);
  }
  // The buffers were sized for the padded shape; this cuts off what a smaller destination leaves
  // unused.
  current.resize(uint64_t{job.dst_dims.reduceMultiply()} * eb);
  return current;
}

void ConvertLayoutJob(LayoutConvertJob& job) {
  const ByteBuffer result = ConvertLayoutData(job);
  if (result.size() > 2147483647u) QXDK_INTERNAL_ERROR("current.data().size() causes overflow for data range uint32_t");
  std::ofstream out(job.dst_path, std::ios::binary | std::ios::trunc);
  if (!out) ReportErrorAndExit("cannot open file (for writing): ", job.dst_path, " ", StreamErrorText(out, errno));
  errno = 0;
  out.write(reinterpret_cast<const char*>(result.data()), static_cast<std::streamsize>(result.size()));
  // Flushing first lets the check below see an error that buffered bytes would otherwise meet only
  // on close.
  out.flush();
  if (!out) ReportErrorAndExit("Fail to write ", job.dst_path, " ", StreamErrorText(out, errno));
}

}  // namespace qxdk
