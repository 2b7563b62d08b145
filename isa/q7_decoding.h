// The first generation's decoders: one 8-byte instruction word back to the instruction it encodes,
// for the first chip (DecodeQ7Inst) and its second revision (DecodeQ7AInst).
#pragma once

#include <cstdint>
#include <memory>

#include "isa/q7_instructions.h"

namespace qxdk::isa {

/// The first chip's instruction that the 8-byte little-endian word at `word` encodes.
std::unique_ptr<Q7BInst> DecodeQ7Inst(const uint8_t* word);

/// The second revision's instruction that the 8-byte little-endian word at `word` encodes.
std::unique_ptr<Q7BInst> DecodeQ7AInst(const uint8_t* word);

}  // namespace qxdk::isa
