// The first generation's decoders: one 8-byte instruction word back to the instruction it encodes,
// for the first chip (DecodeQ7Inst) and its second revision (DecodeQ7AInst).
#pragma once

#include <cstdint>
#include <memory>

#include "isa/q7/q7_instructions.h"

namespace qxdk::isa {

/// The first chip's instruction that the 8-byte little-endian word at `word` encodes: every field
/// holds the word's bits and is marked set; bits outside the fields are ignored. An opcode without
/// a kind ends the run with "ERROR: unrecognized q7 opcode <n>", status 2.
std::unique_ptr<Q7BInst> DecodeQ7Inst(const uint8_t* word);

/// The same for the second revision's classes; the report says "unrecognized q7a opcode".
std::unique_ptr<Q7ABInst> DecodeQ7AInst(const uint8_t* word);

}  // namespace qxdk::isa
