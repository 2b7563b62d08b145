// The one entry through which function calls reach the instruction simulator: the per-core cache
// of simulators, their creation by march and binding to a memory block, the batch's regions and
// the process-wide log file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hwmodel/execute_debug_info.h"
#include "hwmodel/memory_region.h"
#include "hwmodel/simulator.h"

namespace qxdk {

/// Runs `descriptor_count` descriptors at device address `descriptor_address` of the memory
/// block whose device address 0 is `memory_base` (`memory_size` bytes, not 0) on the cached
/// simulator of `core` (0 or 1; another index is an internal error), made for `march` when the
/// slot holds none of it. `debug_info` may be null (a record without options). 0 after the batch
/// ran; every failure ends the process.
int32_t SimulateFunccalls(uint32_t march, uint8_t* memory_base, uint32_t memory_size, uint32_t descriptor_address,
                          uint32_t descriptor_count, qxrt_tnx_execute_debug_info_t* debug_info, uint32_t core);

/// A new simulator of `march` for `core`, bound to the memory block with the flags, a copy of
/// `regions` (checked), the export-every-call flag and the run instance. An unknown march ends
/// with the not-implemented report.
std::shared_ptr<Simulator> CreateSimulator(uint32_t march, int32_t core, uint8_t* memory_base, uint32_t memory_size,
                                           uint8_t check_reads, uint8_t check_writes,
                                           const std::vector<MemoryRegion>& regions, uint8_t export_every_call,
                                           const void* run_instance);

/// Makes `simulator` the cached simulator of `core` (0 or 1): the next batch of its march on
/// that core reuses it. Null empties the slot.
void InstallCachedSimulator(uint32_t core, std::shared_ptr<Simulator> simulator);
/// The cached simulator of `core`, or null.
std::shared_ptr<Simulator> CachedSimulator(uint32_t core);

}  // namespace qxdk
