// The out-of-line destructor of BInst, so that its virtual table lives in one object file, and the
// defaults of an instruction without a debug record.
#include "isa/binst.h"

namespace qxdk {

BInst::~BInst() = default;

const BInstDebugInfo& BInst::DebugSlot::Get() const {
  static const BInstDebugInfo kNone;
  return info_ == nullptr ? kNone : *info_;
}

}  // namespace qxdk
