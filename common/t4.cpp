// The failure reports of T4 and Roi, and their text forms that are not on a hot path.
#include "common/t4.h"

#include <sstream>
#include <string_view>

namespace qxdk {

namespace detail {

// The whole divisor is printed, so the position of the zero shows, as in 1x0x4x4. The operation
// text brings its own trailing blank.
void FailT4ZeroDivisor(const char* source_id, int line, const char* operation_text, const T4<uint32_t>& rhs) {
  ReportInternalError(source_id, line, operation_text, rhs.ToShapeString());
}

namespace {
// The printed range follows the signedness of the 64-bit source, not the element type, and
// `stored` is the value after narrowing.
[[noreturn]] void FailNarrowingText(const char* source_id, int line, const std::string& stored, bool source_is_signed) {
  // No else is needed because ReportInternalError does not return.
  if (source_is_signed) {
    ReportInternalError(source_id, line, stored, " causes overflow for data range ",
                        std::numeric_limits<int64_t>::min(), "~", std::numeric_limits<int64_t>::max());
  }
  ReportInternalError(source_id, line, stored, " causes overflow for data range ", std::numeric_limits<uint64_t>::min(),
                      "~", std::numeric_limits<uint64_t>::max());
}
}  // namespace

// Chosen when the element type is int32_t: 2147483648 given to FromInt64 arrives here as
// -2147483648.
void FailT4Narrowing(const char* source_id, int line, int32_t stored, bool source_is_signed) {
  FailNarrowingText(source_id, line, std::to_string(stored), source_is_signed);
}

void FailT4Narrowing(const char* source_id, int line, uint32_t stored, bool source_is_signed) {
  // A signed source can be negative: -1 narrowed to uint32_t arrives as 4294967295.
  if (source_is_signed) {
    std::ostringstream text;
    PrintOverflowForDataRange(text, stored, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    ReportInternalError(source_id, line, text.str());
  }
  FailNarrowingText(source_id, line, std::to_string(stored), source_is_signed);
}

// The left side comes as text because DivExactly serves both signed and unsigned elements.
void FailT4NotExactlyDivided(const char* source_id, int line, const std::string& lhs_shape, const T4<uint32_t>& rhs) {
  ReportInternalError(source_id, line, "lhs ", lhs_shape, " can not be exactly divided by rhs ", rhs.ToShapeString());
}

// Replace passes a copy that already holds the rejected value: -1 put at h of 1x2x3x4 shows as
// 1x-1x3x4.
void FailT4NegativeToUnsigned(const char* source_id, int line, const T4<int32_t>& value) {
  ReportInternalError(source_id, line, value.ToShapeString(), " can not be cast to unsigned T4");
}

void FailT4Direction(const char* source_id, int line, uint32_t direction) {
  ReportInternalError(source_id, line, "invalid index for direction ", direction);
}

// The shape is text because a 64-bit w count may not fit a T4. The range here is that of the
// element type.
void FailT4RangeOverflow(const char* source_id, int line, const std::string& shape, bool element_is_signed) {
  if (element_is_signed) {
    ReportInternalError(source_id, line, shape, " causes overflow for data range ", std::numeric_limits<int32_t>::min(),
                        "~", std::numeric_limits<int32_t>::max());
  }
  ReportInternalError(source_id, line, shape, " causes overflow for data range ", std::numeric_limits<uint32_t>::min(),
                      "~", std::numeric_limits<uint32_t>::max());
}

void FailT4CoordOutsideExtent(const char* source_id, int line, const T4<uint32_t>& coord, const T4<uint32_t>& extent) {
  ReportInternalError(source_id, line, "can not get dim index from coord ", coord.ToShapeString(), " in T4 ",
                      extent.ToShapeString());
}

// An index equal to the element count is already outside: 12 for 1x2x2x3.
void FailT4IndexOutsideExtent(const char* source_id, int line, uint32_t index, const T4<uint32_t>& extent) {
  ReportInternalError(source_id, line, "can not get dim index from ", index, " element of T4 ", extent.ToShapeString());
}

// GetCoordFromIndex tests this first; with a product of 0 its index check would reject every index
// with the other message.
void FailT4ZeroExtent(const char* source_id, int line, const T4<uint32_t>& extent) {
  ReportInternalError(source_id, line, "can not get dim index from T4 with 0 element ", extent.ToShapeString());
}

}  // namespace detail

std::string DirectionLetter(uint32_t direction) {
  static const std::string kLetters = "NHWC";
  // at() does the range check; operator[] would give a null character for 4.
  return std::string(1, kLetters.at(direction));
}

std::string Roi::ToString(const T4<uint32_t>& extent) const {
  // Tested first, so an empty region that equals an empty extent is not called complete.
  if (Empty()) return "EmptyROI";
  if (coord == T4<int32_t>() && size == extent) return "CompleteROI";
  return size.ToShapeString() + "@[" + coord.ToString(true) + "]";
}

}  // namespace qxdk
