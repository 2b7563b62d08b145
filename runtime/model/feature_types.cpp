// Names of the input sources and the operator types.
#include "runtime/model/feature_types.h"

#include <iterator>

#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace {

// Turns enumeration values into printable names by using the value itself as the table index. The
// operator names and codes are generated from one list, and compile-time checks tie the source
// table's length and the operator codes' order to that indexing.
constexpr const char* kInputSourceNames[] = {"DDR", "resizer", "pyramid"};
static_assert(std::size(kInputSourceNames) == INPUT_SOURCE_NUM);

constexpr const char* kOperatorTypeNames[] = {
#define QXRT_OPERATOR_TYPE(code, name) #name,
#include "runtime/model/operator_types.def"
};

constexpr int32_t kOperatorTypeCodes[] = {
#define QXRT_OPERATOR_TYPE(code, name) code,
#include "runtime/model/operator_types.def"
};

// The name table is indexed by code.
constexpr bool OperatorCodesAreConsecutive() {
  for (size_t i = 0; i < std::size(kOperatorTypeCodes); ++i) {
    // A list with codes 0, 1, 3 stops the build at i = 2, because the lookup by code would
    // otherwise return the wrong name from there on.
    if (kOperatorTypeCodes[i] != static_cast<int32_t>(i)) return false;
  }
  return true;
}
static_assert(OperatorCodesAreConsecutive());

}  // namespace

extern "C" {

int32_t qxrtGetInputSourceName(const char** name, uint32_t input_source) {
  if (name == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  // An illegal source is returned without an error trace, unlike the null slot above.
  if (input_source >= INPUT_SOURCE_NUM) return qxrtErrorIllegalInputSourceType;
  *name = kInputSourceNames[input_source];
  return qxrtSuccess;
}

const char* qxrtInternalGetOperatorTypeName(int32_t operator_type) {
  if (operator_type < 0 || static_cast<size_t>(operator_type) >= std::size(kOperatorTypeNames)) {
    return kOperatorTypeNames[OUTPUT_BY_UNKNOWN];
  }
  return kOperatorTypeNames[operator_type];
}

}  // extern "C"
