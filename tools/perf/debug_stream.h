// A packed model's instruction debug stream: the per-instruction records of a model's debug
// region attached to its decoded instructions.
#pragma once

#include <cstdint>

#include "isa/binst.h"

namespace qxdk {

/// The decoded instructions, and whether the debug stream's records are attached to them.
struct DecodedInstructions {
  BInstList insts;
  bool has_debug_info = false;
};

/// Decodes `inst_size` bytes of instructions of `march` and attaches one record of the debug stream
/// (`debug_size` bytes; none when 0) to each. The records use 16-bit flags and name indices in a
/// public build, 32-bit ones in a development build. A stream that does not fit the instructions
/// exactly is dropped as a whole with one warning ("Invalid debug data size, we will not use debug
/// data."), every instruction keeping its default record. A layer name "QXDK&Layer<n>&<name>"
/// gives layer index n and the name after the second '&'.
DecodedInstructions DecodeWithDebugInfo(uint32_t march, const uint8_t* inst, uint64_t inst_size, const uint8_t* debug,
                                        uint64_t debug_size, bool public_build);

}  // namespace qxdk
