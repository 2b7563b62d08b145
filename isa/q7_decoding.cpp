// The first generation's decoders. The instruction classes they build are not complete yet, so
// both report not implemented.
#include "isa/q7_decoding.h"

#include "common/report.h"

namespace qxdk::isa {

std::unique_ptr<Q7BInst> DecodeQ7Inst(const uint8_t*) { QXDK_NOT_IMPLEMENTED("DecodeQ7Inst"); }

std::unique_ptr<Q7BInst> DecodeQ7AInst(const uint8_t*) { QXDK_NOT_IMPLEMENTED("DecodeQ7AInst"); }

}  // namespace qxdk::isa
