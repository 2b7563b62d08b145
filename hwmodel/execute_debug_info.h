// The debugging and measurement options of one batch of function calls on the simulator, with the
// batch's statistics coming back, and the caller-supplied memory regions they may carry.
#pragma once

#include <cstdint>

#include "hwmodel/memory_region.h"

namespace qxdk {

/// One caller-supplied memory region; it becomes a MemoryRegion that is not temporary.
struct RegionDescriptor {
  uint8_t dump;
  uint8_t compare;
  int32_t permission;
  int32_t kind;
  const char* name;       ///< must be given
  const char* file_name;  ///< must be given; may be empty
  uint32_t base;          ///< device address
  uint32_t size;
};

/// The MemoryRegion of a descriptor; a null name or file name is an internal error.
MemoryRegion RegionFromDescriptor(const RegionDescriptor& descriptor);

/// Words of the statistics block that the function-call runner writes after a batch.
enum ExecuteStatistic : uint32_t {
  kStatReadLogicalBytes = 0,
  kStatReadDdrBytes = 1,
  kStatReadPlainBytes = 2,
  kStatWriteLogicalBytes = 3,
  kStatWriteDdrBytes = 4,
  kStatWritePlainBytes = 5,
  kStatSecondBaseSum = 6,
  kStatCycles = 7,
  kStatFlag4Sum = 8,
  kStatMicroseconds = 9,
  kStatTotalCycles = 10,
  kStatTotalMicroseconds = 11,
  kStatExtraCycles = 12,
  kStatExtraMicroseconds = 13,
  kStatDouble = 14,
  kStatisticCount = 15,
};

/// The per-batch record of debugging options and statistics. Texts are zero-terminated and stay
/// valid during the call; a null text means the option is not given. Plain data: the simulator
/// never allocates or frees it or what its pointers refer to.
struct qxrt_tnx_execute_debug_info_t {
  const char* output_dir;          ///< directory of the region and SRAM image files
  const char* log_file;            ///< opened for appending
  const char* sram_record_folder;  ///< needed when SRAM is dumped or compared
  const char* second_dump_folder;
  const char* reference_file;
  /// Per-call device offsets (one per function call), or null; the driver fills them.
  const uint32_t* first_call_addresses;
  const uint32_t* second_call_addresses;
  const void* context_pointer;  ///< only whether it is null matters
  uint8_t snapshot;
  int32_t snapshot_export_call;  ///< -1: none
  int32_t snapshot_export_inst;  ///< -1: none
  uint32_t snapshot_start_call;
  uint32_t snapshot_start_inst;
  uint32_t sram_dump_call;
  uint32_t sram_dump_inst;
  uint8_t export_every_call;
  uint8_t second_debug_flag;
  uint8_t dump_sram;
  uint8_t compare_sram;      ///< dumping and comparing SRAM together is an internal error
  uint64_t sram_fill_value;  ///< the fill word; with random fill, the seed (low 32 bits)
  uint8_t random_fill;
  const void* reference_model;
  const void* run_instance;  ///< the runtime's run-instance record of the batch, or null
  uint32_t run_instance_index;
  uint8_t check_reads;  ///< both become 1 when the regions are derived from the run instance
  uint8_t check_writes;
  const RegionDescriptor* regions;  ///< when set, these replace the derived regions
  uint32_t region_count;
  const uint8_t* first_call_bytes;  ///< one byte per function call, or null
  uint64_t statistics[kStatisticCount];
  const char* sram_image_file;
  uint32_t count;
  uint64_t context_value3;
  int32_t context_value4;
  const uint8_t* second_call_bytes;  ///< the call attribute byte of each record, or null
  const char* context_text;
  uint32_t context_value5;
  uint32_t stage_index;   ///< non-zero: "_stage<index>" joins every file and directory name
  uint8_t context_flag1;  ///< the simulator program: a record of the segment is an initialisation call
  uint8_t context_flag2;
};

/// The record that stands for a missing one: every field 0 except the two snapshot-export
/// indexes, which are -1.
qxrt_tnx_execute_debug_info_t MakeDefaultExecuteDebugInfo();

}  // namespace qxdk
