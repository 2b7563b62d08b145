// Zone offsets and symbolic references of a binary model description: zones start on 16-byte
// boundaries, and reference fields hold an index into the reference table until resolved.
#pragma once

#include <cstdint>
#include <vector>

namespace qxdk {

/// One reference of the description: a byte offset inside one zone.
struct DescriptionReference {
  uint32_t zone = 0;   ///< index into DescriptionZones::zone_starts
  int32_t offset = 0;  ///< byte offset inside that zone
};

/// The zone cursor and the zone and reference tables of one description being laid out.
/// Every zone start and the end of the last zone lie below 2^31 bytes.
struct DescriptionZones {
  /// The running byte offset: the end of the last zone, rounded up to 16.
  int32_t cursor = 0;
  /// One start offset per zone, in the order the zones were added.
  std::vector<uint32_t> zone_starts;
  /// The references; an unresolved reference field holds its index here.
  std::vector<DescriptionReference> references;

  /// Appends a zone of `size` bytes at the next 16-byte boundary and moves the cursor past it.
  /// A negative size or an end beyond 2 GiB is an internal error.
  void AddZone(int32_t size);

  /// Rewrites `*field` from a reference index into the byte offset of that reference relative
  /// to `base`. A bad index throws std::out_of_range.
  void ResolveReference(int32_t base, int32_t* field) const;
};

}  // namespace qxdk
