// The out-of-line failure reports of the numeric helpers.
#include "common/numeric.h"

namespace qxdk::detail {

// Ends the process through ReportInternalError with the source identifier and line handed in by
// the failed check, so the report names that place. The signed overload keeps a minus sign in the
// printed value.
void ReportNotDivisible(const char* source_id, int line, int64_t v, uint64_t a) {
  ReportInternalError(source_id, line, v, " cannot be divisible by ", a);
}

void ReportNotDivisible(const char* source_id, int line, uint64_t v, uint64_t a) {
  ReportInternalError(source_id, line, v, " cannot be divisible by ", a);
}

void ReportDivisorOverflow(const char* source_id, int line) {
  ReportInternalError(source_id, line, "overflow detected");
}

// The text puts count before offset: offset 20, count 12 and size 24 give "zero fill of 12 bytes
// at offset 20".
void ReportZeroFillOutOfBuffer(const char* source_id, int line, uint64_t offset, uint64_t count, size_t buffer_size) {
  ReportInternalError(source_id, line, "zero fill of ", count, " bytes at offset ", offset,
                      " runs past the end of a buffer of ", buffer_size, " bytes");
}

}  // namespace qxdk::detail
