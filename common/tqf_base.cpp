// The base operations of TQFBase: each one is a missing override.
#include "common/tqf_base.h"

#include "common/report.h"

namespace qxdk {

// Gives the operations of TQFBase one shared body that reports a call no derived class has
// overridden. Because they are defined rather than pure virtual, a plain TQFBase can still be
// created and used for its data fields alone. A new virtual operation needs a body here too, or
// the class fails to link.
#define QXDK_TQF_CHILD_ONLY() QXDK_UNREACHABLE("this function should be implemented in child class")

// The value-returning bodies have no return statement, so they rely on QXDK_UNREACHABLE not coming
// back.
uint64_t TQFBase::GetFirstOffset() { QXDK_TQF_CHILD_ONLY(); }
uint64_t TQFBase::GetSecondOffset() { QXDK_TQF_CHILD_ONLY(); }
uint64_t TQFBase::GetInitialAddress() { QXDK_TQF_CHILD_ONLY(); }
uint64_t TQFBase::GetFirstAddress() { QXDK_TQF_CHILD_ONLY(); }
uint64_t TQFBase::GetSecondAddress() { QXDK_TQF_CHILD_ONLY(); }
int32_t TQFBase::GetMark() { QXDK_TQF_CHILD_ONLY(); }
TQFResourceMap TQFBase::GetResourceMap() { QXDK_TQF_CHILD_ONLY(); }
const BInst* TQFBase::GetInstInfo() { QXDK_TQF_CHILD_ONLY(); }
int32_t TQFBase::GetSimValue() { QXDK_TQF_CHILD_ONLY(); }
uint64_t TQFBase::GetSecondTotal() { QXDK_TQF_CHILD_ONLY(); }
uint64_t TQFBase::GetFirstTotal() { QXDK_TQF_CHILD_ONLY(); }
bool TQFBase::IsKindOne() { QXDK_TQF_CHILD_ONLY(); }
bool TQFBase::GetFlag0() { QXDK_TQF_CHILD_ONLY(); }
bool TQFBase::GetFlag1() { QXDK_TQF_CHILD_ONLY(); }
bool TQFBase::GetFlag2() { QXDK_TQF_CHILD_ONLY(); }
bool TQFBase::GetFlag3() { QXDK_TQF_CHILD_ONLY(); }
bool TQFBase::GetFlag4() { QXDK_TQF_CHILD_ONLY(); }
// The setters store nothing in the base, and their parameters are unnamed because the body ignores
// them.
void TQFBase::SetFlag4() { QXDK_TQF_CHILD_ONLY(); }
void TQFBase::SetSimValue(int32_t) { QXDK_TQF_CHILD_ONLY(); }
void TQFBase::SetMark(int32_t) { QXDK_TQF_CHILD_ONLY(); }
void TQFBase::SetFirstOffset(uint64_t) { QXDK_TQF_CHILD_ONLY(); }
void TQFBase::SetSecondOffset(uint64_t) { QXDK_TQF_CHILD_ONLY(); }
void TQFBase::SetInitialAddress(uint64_t) { QXDK_TQF_CHILD_ONLY(); }
void TQFBase::SetResourceMap(TQFResourceMap&&) { QXDK_TQF_CHILD_ONLY(); }
void TQFBase::SetOffsetsAndBase(uint64_t, uint64_t, uint64_t) { QXDK_TQF_CHILD_ONLY(); }
void TQFBase::AddAccess(uint64_t, uint64_t, bool, bool, bool) { QXDK_TQF_CHILD_ONLY(); }
void TQFBase::SetBases(uint64_t, uint64_t) { QXDK_TQF_CHILD_ONLY(); }

#undef QXDK_TQF_CHILD_ONLY

}  // namespace qxdk
