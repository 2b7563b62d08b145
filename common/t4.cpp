// The failure reports of T4 and Roi, and their text forms that are not on a hot path.
#include "common/t4.h"

#include <string_view>

namespace qxdk {

namespace detail {

void FailT4ZeroDivisor(const char* operation_text, const T4<uint32_t>& rhs) {
  QXDK_INTERNAL_ERROR(operation_text, rhs.ToShapeString());
}

namespace {
[[noreturn]] void FailNarrowingText(const std::string& stored, bool source_is_signed) {
  if (source_is_signed) {
    QXDK_INTERNAL_ERROR(stored, " causes overflow for data range ", std::numeric_limits<int64_t>::min(), "~",
                        std::numeric_limits<int64_t>::max());
  }
  QXDK_INTERNAL_ERROR(stored, " causes overflow for data range ", std::numeric_limits<uint64_t>::min(), "~",
                      std::numeric_limits<uint64_t>::max());
}
}  // namespace

void FailT4Narrowing(int32_t stored, bool source_is_signed) {
  FailNarrowingText(std::to_string(stored), source_is_signed);
}

void FailT4Narrowing(uint32_t stored, bool source_is_signed) {
  FailNarrowingText(std::to_string(stored), source_is_signed);
}

void FailT4NotExactlyDivided(const std::string& lhs_shape, const T4<uint32_t>& rhs) {
  QXDK_INTERNAL_ERROR("lhs ", lhs_shape, " can not be exactly divided by rhs ", rhs.ToShapeString());
}

void FailT4NegativeToUnsigned(const T4<int32_t>& value) {
  QXDK_INTERNAL_ERROR(value.ToShapeString(), " can not be cast to unsigned T4");
}

void FailT4Direction(uint32_t direction) { QXDK_INTERNAL_ERROR("invalid index for direction ", direction); }

void FailT4RangeOverflow(const std::string& shape, bool element_is_signed) {
  if (element_is_signed) {
    QXDK_INTERNAL_ERROR(shape, " causes overflow for data range ", std::numeric_limits<int32_t>::min(), "~",
                        std::numeric_limits<int32_t>::max());
  }
  QXDK_INTERNAL_ERROR(shape, " causes overflow for data range ", std::numeric_limits<uint32_t>::min(), "~",
                      std::numeric_limits<uint32_t>::max());
}

void FailT4CoordOutsideExtent(const T4<uint32_t>& coord, const T4<uint32_t>& extent) {
  QXDK_INTERNAL_ERROR("can not get dim index from coord ", coord.ToShapeString(), " in T4 ", extent.ToShapeString());
}

void FailT4IndexOutsideExtent(uint32_t index, const T4<uint32_t>& extent) {
  QXDK_INTERNAL_ERROR("can not get dim index from ", index, " element of T4 ", extent.ToShapeString());
}

void FailT4ZeroExtent(const T4<uint32_t>& extent) {
  QXDK_INTERNAL_ERROR("can not get dim index from T4 with 0 element ", extent.ToShapeString());
}

}  // namespace detail

std::string DirectionLetter(uint32_t direction) {
  static const std::string kLetters = "NHWC";
  return std::string(1, kLetters.at(direction));
}

std::string Roi::ToString(const T4<uint32_t>& extent) const {
  if (Empty()) return "EmptyROI";
  if (coord == T4<int32_t>() && size == extent) return "CompleteROI";
  return size.ToShapeString() + "@[" + coord.ToString(true) + "]";
}

}  // namespace qxdk
