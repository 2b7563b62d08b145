// The kind names of the memory regions and the rules of a region list.
#include "hwmodel/memory_region.h"

#include "common/report.h"

namespace qxdk {

const char* RegionKindName(int32_t kind) {
  static constexpr const char* kNames[] = {
      "empty_region", "input_regions",  "output_regions",    "intermediate_region",
      "heap_region",  "ram_region",     "param_region",      "",
      "pmu_region",   "context_region", "check_done_region", "funccall_region",
      "inst_region",
  };
  if (kind < 0 || kind > kLargestRegionKind) return "";
  return kNames[kind];
}

void CheckMemoryRegionList(const std::vector<MemoryRegion>& regions, uint32_t memory_size) {
  for (size_t i = 0; i < regions.size(); ++i) {
    const MemoryRegion& region = regions[i];
    if (region.permission < 1 || region.permission > 7) QXDK_INTERNAL_ERROR("Invalid memory region permission");
    if (region.compare != 0 && region.dump != 0 && (region.permission & kRegionWrite) != 0) {
      QXDK_INTERNAL_ERROR("Should not compare and dump memory region ", region.name,
                          " at the same time, if not read only");
    }
    if ((region.compare != 0 || region.dump != 0) && region.file_name.empty()) {
      QXDK_INTERNAL_ERROR("Should have filename for memory region ", region.name, " if compare or dump");
    }
    if (region.size == 0) QXDK_INTERNAL_ERROR("Zero size memory region");
    // In 64 bits: a region near the top of the address space must not wrap past the check.
    const uint64_t end = uint64_t{region.base} + region.size;
    if (end > memory_size) QXDK_INTERNAL_ERROR("Tnx region overflows");
    for (size_t j = i + 1; j < regions.size(); ++j) {
      const MemoryRegion& other = regions[j];
      if (region.name == other.name) QXDK_INTERNAL_ERROR("Memory region name conflict");
      if (region.base < uint64_t{other.base} + other.size && other.base < end) {
        QXDK_INTERNAL_ERROR("Memory region overlaps");
      }
    }
  }
}

}  // namespace qxdk
