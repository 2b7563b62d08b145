// What the second-generation load and store units share about a transfer: the SRAM access plan
// of their size, stride and range registers and the walk of its DDR chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "hwmodel/sram_access.h"

namespace qxdk {

class MarchConfig;
class V31LoadStoreModule;

/// The fixed cycles of every load and store instruction.
inline constexpr uint64_t kTransferOverheadCycles = 260;

/// The march's DDR bytes per cycle; a configuration without a rate is an internal error.
uint32_t DdrBytesPerCycle(const MarchConfig& config);
/// The cost of a transfer that moved `ddr_bytes` bytes of DDR: 260 + bytes / rate.
inline uint64_t TransferCost(const MarchConfig& config, uint64_t ddr_bytes) {
  return kTransferOverheadCycles + ddr_bytes / DdrBytesPerCycle(config);
}

/// The cost of one pyramid load of a `width` x `height` image of `channels` planes (luma and half
/// the chroma when `with_chroma`): its rows padded to 64 bytes at the DDR rate, halved for rows
/// narrower than 320 bytes, plus 260. The hardware model and the estimate both price it so.
uint64_t PyramidLoadCost(const MarchConfig& config, uint32_t width, uint32_t height, uint32_t channels,
                         bool with_chroma);

/// The SRAM plan of the unit's current transfer: a circular range (wrapping once, or without
/// limit for a power-of-two size) when the tensor range has a range size, else a plain range from
/// the start slice and row; `slice_width` + 1 slices per row; the three SRAM extents with their
/// strides, then the repeats with the repeat stride. A range start not below the range size (or
/// not 0 without a range) is the instruction error; `repeat` 0 is the internal error "repeat 0
/// times".
SramAccessSegment BuildLoadStoreSramAccess(const V31LoadStoreModule& module, uint32_t repeat);

/// Calls `visit` with the DDR byte address of each chunk of the transfer at `base`, in the order
/// r (repeats), j (second count), i (first count):
/// base + 16 x (i x stride1 + j x stride2 + r x repeat stride). An address beyond 32 bits is the
/// instruction error.
void ForEachTransferChunk(const V31LoadStoreModule& module, uint32_t base, uint32_t repeat,
                          const std::function<void(uint32_t address)>& visit);

/// The run-length pairs of `bytes` bytes of `element_bytes`-byte elements (1 or 2): each run of
/// equal elements as (value, count) pairs of two elements, little-endian, a run longer than the
/// largest count split into pairs of that count and the rest. `pairs` receives the pair count.
std::vector<uint8_t> EncodeRunLengthPairs(const uint8_t* bytes, uint32_t size, uint32_t element_bytes, uint32_t* pairs);

/// The chunk length of the transfer in bytes: 16 x (chunk units + 1).
uint32_t TransferChunkBytes(const V31LoadStoreModule& module);

}  // namespace qxdk
