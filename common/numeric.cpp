// The out-of-line failure reports of the numeric helpers.
#include "common/numeric.h"

namespace qxdk::detail {

void ReportNotDivisible(int64_t v, uint64_t a) { QXDK_INTERNAL_ERROR(v, " cannot be divisible by ", a); }

void ReportNotDivisible(uint64_t v, uint64_t a) { QXDK_INTERNAL_ERROR(v, " cannot be divisible by ", a); }

void ReportDivisorOverflow() { QXDK_INTERNAL_ERROR("overflow detected"); }

void ReportZeroFillOutOfBuffer(uint64_t offset, uint64_t count, size_t buffer_size) {
  QXDK_INTERNAL_ERROR("zero fill of ", count, " bytes at offset ", offset, " runs past the end of a buffer of ",
                      buffer_size, " bytes");
}

}  // namespace qxdk::detail
