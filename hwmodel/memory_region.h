// The named ranges of simulated device memory that a simulator's function calls may touch, their
// kinds and the rules of a region list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxdk {

/// What a region of simulated memory holds. Kind 0 makes every checked access fail; the access
/// checks treat kinds above 12 as an internal error.
enum RegionKind : int32_t {
  kEmptyRegion = 0,
  kInputRegion = 1,
  kOutputRegion = 2,
  kIntermediateRegion = 3,
  kHeapRegion = 4,
  kRamRegion = 5,
  kParamRegion = 6,
  kUnnamedRegion = 7,
  kPmuRegion = 8,
  kContextRegion = 9,
  kCheckDoneRegion = 10,
  kFunccallRegion = 11,
  kInstRegion = 12,
};
inline constexpr int32_t kLargestRegionKind = kInstRegion;

/// The kind's name in the system's kind-name table ("input_regions", ..., "" for 7); "" outside
/// 0 to 12.
const char* RegionKindName(int32_t kind);

/// Permission bits of a region; valid permissions are 1 to 7.
inline constexpr int32_t kRegionExecute = 1;
inline constexpr int32_t kRegionWrite = 2;
inline constexpr int32_t kRegionRead = 4;

/// One entry of a simulator's region list.
struct MemoryRegion {
  uint8_t dump = 0;       ///< the region's bytes are marked for writing to `file_name`
  uint8_t compare = 0;    ///< the region's bytes are marked for comparison with `file_name`
  uint8_t temporary = 0;  ///< made by RunFunccalls; removed at the start of the next one
  int32_t permission = 0;
  int32_t kind = kEmptyRegion;
  std::string name;  ///< unique among a simulator's regions
  std::string file_name;
  uint32_t base = 0;  ///< first byte, as an offset from the simulator's memory base
  uint32_t size = 0;  ///< not 0
};

/// Checks a region list against the memory size: permissions 1 to 7, no writable region both
/// dumped and compared, a file name wherever one is dumped or compared, no empty region, none
/// past `memory_size`, unique names and no two regions overlapping. A broken rule is an internal
/// error naming it.
void CheckMemoryRegionList(const std::vector<MemoryRegion>& regions, uint32_t memory_size);

}  // namespace qxdk
