// Zone placement on 16-byte boundaries, reference resolution and the 2 GiB limits.
#include "runtime/model/description_zones.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace qxdk {
namespace {

// Checks how DescriptionZones lays zones out and turns reference indices into offsets. AddZone
// starts a zone at the cursor rounded up to 16 and leaves the cursor on the next boundary;
// ResolveReference then needs those starts, so the tests add zones first. Bad indices throw, while
// values past the 32-bit limits end the process.
TEST(DescriptionZonesTest, ZonesStartOnSixteenByteBoundaries) {
  struct Case {
    const char* name;
    int32_t start_cursor;
    std::vector<int32_t> sizes;
    std::vector<uint32_t> want_starts;
    int32_t want_cursor;
  };
  // In the first case the empty zone shares start 1472 with the names, whose end 1492 rounds up to
  // 1504. Cursor 17 moves to 32, and 32 + 5 rounds up to 48.
  const Case kCases[] = {
      {"fixed part, empty zone, names", 0, {1472, 0, 20}, {0, 1472, 1472}, 1504},
      {"unaligned cursor", 17, {5}, {32}, 48},
      {"exact multiples", 0, {16, 32}, {0, 16}, 48},
      {"one byte zones", 0, {1, 1, 1}, {0, 16, 32}, 48},
      {"last zone ends at the limit",
       0,
       {std::numeric_limits<int32_t>::max() - 15},
       {0},
       std::numeric_limits<int32_t>::max() - 15},
  };
  for (const auto& c : kCases) {
    DescriptionZones zones;
    zones.cursor = c.start_cursor;
    for (int32_t size : c.sizes) zones.AddZone(size);
    EXPECT_EQ(zones.zone_starts, c.want_starts) << c.name;
    EXPECT_EQ(zones.cursor, c.want_cursor) << c.name;
  }
}

TEST(DescriptionZonesTest, ReferencesResolveRelativeToTheirRecord) {
  DescriptionZones zones;
  for (int32_t size : {1472, 0, 20}) zones.AddZone(size);
  zones.references = {{2, 8}, {0, 100}, {1, 0}};
  struct Case {
    const char* name;
    int32_t index;
    int32_t base;
    int32_t want;
  };
  const Case kCases[] = {
      {"names zone from the fixed part's end", 0, 1472, 8},
      {"back reference is negative", 1, 1472, 100 - 1472},
      {"absolute", 2, 0, 1472},
  };
  for (const auto& c : kCases) {
    // The field goes in as an index into the references and comes out as zone start + offset -
    // base: index 0 gives 1472 + 8 - 1472 = 8.
    int32_t field = c.index;
    zones.ResolveReference(c.base, &field);
    EXPECT_EQ(field, c.want) << c.name;
  }
}

TEST(DescriptionZonesTest, BadReferenceIndicesThrow) {
  DescriptionZones zones;
  zones.AddZone(16);
  // The second reference names zone 3 while just zone 0 exists, so index 1 passes the reference
  // table and fails on the zones.
  zones.references = {{0, 4}, {3, 0}};
  int32_t past_table = 2;
  EXPECT_THROW(zones.ResolveReference(0, &past_table), std::out_of_range);
  int32_t past_zones = 1;
  EXPECT_THROW(zones.ResolveReference(0, &past_zones), std::out_of_range);
}

void AddZones(int32_t cursor, std::vector<int32_t> sizes) {
  DescriptionZones zones;
  zones.cursor = cursor;
  for (int32_t size : sizes) zones.AddZone(size);
}

void Resolve(std::vector<DescriptionReference> references, int32_t field) {
  DescriptionZones zones;
  zones.AddZone(4);
  zones.references = references;
  zones.ResolveReference(0, &field);
}

TEST(DescriptionZonesDeathTest, Limits) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  EXPECT_DEATH(AddZones(0, {kMax - 100, 200}),
               "internal error: too large offset, limit: 2GB\nPlease contact QXDK team");
  // The end 2147483647 still fits in 32 bits, but rounding it up to 16 gives 2147483648.
  EXPECT_DEATH(AddZones(0, {kMax}), "internal error: too large offset, limit: 2GB");
  EXPECT_DEATH(AddZones(0, {-1}), "internal error: too large zone, limit: 2GB");
  EXPECT_DEATH(AddZones(-32, {1}), "r >= 0");
  EXPECT_DEATH(Resolve({}, -1), "v >= 0");
  // Position 0 - 4 is negative. A negative result after subtracting the base is allowed, as the
  // back reference above shows.
  EXPECT_DEATH(Resolve({{0, -4}}, 0), "r >= 0");
}

}  // namespace
}  // namespace qxdk
