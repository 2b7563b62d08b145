// Regrouping of constant data along its first dimension.
#include "pass/lowering/regroup_rows.h"

#include "common/report.h"

namespace qxdk::pass {
namespace {

// Copies wider types unchanged; int4 takes the specialisation below, which must be declared before
// RegroupRows is instantiated for it.
template <typename T>
T CopiedValue(const T& value) {
  return value;
}

template <>
int4 CopiedValue(const int4& value) {
  // One value per byte, but only its low nibble is the value: sign-extend it.
  const int8_t low = static_cast<int8_t>(static_cast<uint8_t>(value.value) & 0x0F);
  // For example, bytes 0x0F and 0xFF both give -1, 0x08 gives -8 and 0x07 stays 7.
  return int4{static_cast<int8_t>(low >= 8 ? low - 16 : low)};
}

}  // namespace

template <typename T>
std::vector<T> RegroupRows(const std::vector<T>& data, const T4<uint32_t>& dims, uint32_t a, uint32_t b) {
  const uint32_t total = dims.reduceMultiply();
  std::vector<T> result(data.size());
  // Returns zeros of the input's size before the divisions below could divide by zero; the size
  // check is skipped here too.
  if (dims.n == 0 || a + b == 0) return result;
  if (data.size() != total) QXDK_INTERNAL_ERROR();
  const size_t row = total / dims.n;
  const uint32_t groups = dims.n / (a + b);
  auto copy_row = [&](size_t from, size_t to) {
    for (size_t k = 0; k < row; ++k) result[to * row + k] = CopiedValue(data[from * row + k]);
  };
  for (uint32_t g = 0; g < groups; ++g) {
    const size_t first = static_cast<size_t>(g) * (a + b);
    for (uint32_t r = 0; r < a; ++r) copy_row(first + r, static_cast<size_t>(g) * a + r);
    // The back block starts after all groups * a front rows. With n = 7, a = 1, b = 2, source rows
    // 0, 3, 1, 2, 4, 5 fill places 0 to 5.
    for (uint32_t r = 0; r < b; ++r) copy_row(first + a + r, static_cast<size_t>(groups) * a + g * b + r);
  }
  return result;
}

// The template body is visible only here, so callers, RegroupAnchorRows included, link against
// these instantiations; a new element type needs its own line.
template std::vector<int8_t> RegroupRows(const std::vector<int8_t>&, const T4<uint32_t>&, uint32_t, uint32_t);
template std::vector<int16_t> RegroupRows(const std::vector<int16_t>&, const T4<uint32_t>&, uint32_t, uint32_t);
template std::vector<int32_t> RegroupRows(const std::vector<int32_t>&, const T4<uint32_t>&, uint32_t, uint32_t);
template std::vector<int4> RegroupRows(const std::vector<int4>&, const T4<uint32_t>&, uint32_t, uint32_t);

}  // namespace qxdk::pass
