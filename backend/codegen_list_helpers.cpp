// Small helpers of code generation over instruction lists and their records.
#include "backend/codegen_list_helpers.h"

#include "common/report.h"
#include "inst/inst.h"

namespace qxdk {

bool NineFieldKeyLess(const NineFieldKey& left, const NineFieldKey& right) {
  if (left.kind != right.kind) return left.kind < right.kind;
  // The first differing field decides: with equal kinds, values {1, 9, ...} sort before {2, 0,
  // ...} because 1 < 2 returns before 9 and 0 are compared.
  for (size_t i = 0; i < left.values.size(); ++i) {
    if (left.values[i] != right.values[i]) return left.values[i] < right.values[i];
  }
  // Equal keys must yield false, since ordered sets and maps need a strict weak ordering to
  // recognise duplicates.
  return false;
}

bool IsLoadOrBroadcast(const Inst& inst) {
  const int32_t type = inst.GetType();
  return type == LOAD || type == BROADCAST;
}

void FailAttributesFromRootInCodegen() { QXDK_INTERNAL_ERROR("attributes must be set from root tensors"); }

void FailRealDimNotSetInCodegen() { QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first"); }

// __LINE__ expands here, so the report carries this line rather than the caller's.
void FailCheckedNarrowing() { FailAssertion("Equal(static_cast<from_int_type>(r), v)", QXDK_SOURCE_ID, __LINE__); }

}  // namespace qxdk
