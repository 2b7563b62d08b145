// The direction check and the overflow text shared by the T4 reports.
#include <iostream>
#include <ostream>

#include "common/report.h"
#include "common/t4.h"

namespace qxdk {

void FailInvalidDirection(int32_t direction) { QXDK_INTERNAL_ERROR("invalid index for direction ", direction); }

void PrintOverflowForDataRange(std::ostream& out, uint32_t value, int64_t lower, int64_t upper) {
  out << value << " causes overflow for data range " << lower << "~" << upper;
}

void PrintOverflowForDataRange(uint32_t value, int64_t lower, int64_t upper) {
  PrintOverflowForDataRange(std::cerr, value, lower, upper);
}

}  // namespace qxdk
