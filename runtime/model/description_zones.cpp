// Placing description zones and resolving references between their records.
#include "runtime/model/description_zones.h"

#include <limits>

#include "runtime/base/internal_report.h"

namespace qxdk {

namespace {
constexpr int64_t kZoneAlignment = 16;
constexpr int64_t kOffsetLimit = std::numeric_limits<int32_t>::max();

// Rounds up in 64 bits, so a value near the 2 GiB limit cannot wrap; a negative value stays
// negative for the caller's assertion.
int64_t AlignZoneOffset(int64_t value) {
  if (value < 0) return -(-value / kZoneAlignment * kZoneAlignment);
  return (value + kZoneAlignment - 1) / kZoneAlignment * kZoneAlignment;
}
}  // namespace

void DescriptionZones::AddZone(int32_t size) {
  const int64_t r = AlignZoneOffset(cursor);
  QXRT_ASSERT(r >= 0);
  if (r > kOffsetLimit) QXRT_INTERNAL_ERROR("too large offset, limit: 2GB");
  zone_starts.push_back(static_cast<uint32_t>(r));
  if (size < 0) QXRT_INTERNAL_ERROR("too large zone, limit: 2GB");
  const int64_t end = AlignZoneOffset(r + size);
  if (end > kOffsetLimit) QXRT_INTERNAL_ERROR("too large offset, limit: 2GB");
  cursor = static_cast<int32_t>(end);
}

void DescriptionZones::ResolveReference(int32_t base, int32_t* field) const {
  const int32_t v = *field;
  QXRT_ASSERT(v >= 0);
  const DescriptionReference& reference = references.at(static_cast<size_t>(v));
  const int64_t start = zone_starts.at(reference.zone);
  const int32_t r = reference.offset;
  QXRT_ASSERT(r >= 0);
  // Zone starts and offsets are each below 2 GiB, but their sum need not be.
  const int64_t resolved = start + r - base;
  if (resolved > kOffsetLimit || resolved < std::numeric_limits<int32_t>::min()) {
    QXRT_INTERNAL_ERROR("too large offset, limit: 2GB");
  }
  *field = static_cast<int32_t>(resolved);
}

}  // namespace qxdk
