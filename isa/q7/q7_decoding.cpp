// The first generation's decoders, one switch over the kind table per family.
#include "isa/q7/q7_decoding.h"

#include "common/report.h"

namespace qxdk::isa {

namespace {

// Default-initialised rather than value-initialised: every member has its initialiser, and the
// object is not zeroed first (a decoder runs once per word of a stream).
template <typename T>
std::unique_ptr<T> Decoded(uint64_t word) {
  std::unique_ptr<T> inst(new T);
  inst->DecodeWord(word);
  return inst;
}

}  // namespace

std::unique_ptr<Q7BInst> DecodeQ7Inst(const uint8_t* word) {
  const uint64_t value = q7_detail::LoadWord(word);
  const uint32_t opcode = static_cast<uint32_t>(value >> kQ7OpcodeShift);
  switch (opcode) {
#define QXDK_Q7_KIND(kind, opcode, name, unit) \
  case opcode:                                 \
    return Decoded<Q7##kind>(value);
#include "isa/q7/q7_kinds.def"
  }
  ReportErrorAndExit("unrecognized q7 opcode ", opcode);
}

std::unique_ptr<Q7ABInst> DecodeQ7AInst(const uint8_t* word) {
  const uint64_t value = q7_detail::LoadWord(word);
  const uint32_t opcode = static_cast<uint32_t>(value >> kQ7OpcodeShift);
  switch (opcode) {
#define QXDK_Q7_KIND(kind, opcode, name, unit) \
  case opcode:                                 \
    return Decoded<Q7A##kind>(value);
#include "isa/q7/q7_kinds.def"
  }
  ReportErrorAndExit("unrecognized q7a opcode ", opcode);
}

}  // namespace qxdk::isa
