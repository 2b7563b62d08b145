// The out-of-line destructor of BInst, so that its virtual table lives in one object file.
#include "isa/binst.h"

namespace qxdk {

BInst::~BInst() = default;

}  // namespace qxdk
