// The default debug record and the regions of caller-supplied region descriptors.
#include "hwmodel/execute_debug_info.h"

#include "common/report.h"

namespace qxdk {

// Turns a caller's region descriptor into a MemoryRegion with its temporary mark cleared, and
// builds the debug record that asks for no snapshot export.
MemoryRegion RegionFromDescriptor(const RegionDescriptor& descriptor) {
  QXDK_CHECK(descriptor.name != nullptr && descriptor.file_name != nullptr, "");
  MemoryRegion region;
  region.dump = descriptor.dump;
  region.compare = descriptor.compare;
  region.temporary = 0;
  region.permission = descriptor.permission;
  region.kind = descriptor.kind;
  region.name = descriptor.name;
  region.file_name = descriptor.file_name;
  region.base = descriptor.base;
  region.size = descriptor.size;
  return region;
}

qxrt_tnx_execute_debug_info_t MakeDefaultExecuteDebugInfo() {
  qxrt_tnx_execute_debug_info_t info{};
  // The braces above zero every field; -1, not 0, means none for these two indexes.
  info.snapshot_export_call = -1;
  info.snapshot_export_inst = -1;
  return info;
}

}  // namespace qxdk
