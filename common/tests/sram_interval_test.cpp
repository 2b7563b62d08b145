// SRAM interval overlap: touching ends, the PE deciding before the slice and row, unsigned
// comparison, and the list test against a plain walk.
#include "common/sram_interval.h"

#include <gtest/gtest.h>

#include <vector>

namespace qxdk {
namespace {

SramPosition P(uint8_t pe, int32_t x, int32_t y = 0, uint8_t byte = 0) {
  SramPosition p(x, y);
  p.pe_id = pe;
  p.byte_offset = byte;
  return p;
}

SramInterval I(const SramPosition& first, const SramPosition& last) { return SramInterval{first, last}; }

TEST(SramIntervalTest, Overlaps) {
  struct Case {
    const char* name;
    SramInterval a;
    SramInterval b;
    bool overlap;
  };
  const Case kCases[] = {
      {"touching in one position", I(P(0, 0), P(0, 4, 7)), I(P(0, 4, 7), P(0, 9)), true},
      {"one byte apart", I(P(0, 0), P(0, 4, 7, 1)), I(P(0, 4, 7, 2), P(0, 9)), false},
      {"contained", I(P(0, 0), P(0, 100)), I(P(0, 10), P(0, 20)), true},
      {"disjoint rows of one slice", I(P(0, 3, 0), P(0, 3, 9)), I(P(0, 3, 10), P(0, 3, 20)), false},
      {"the PE decides before x", I(P(0, 100), P(0, 200)), I(P(1, 0), P(1, 50)), false},
      {"across PEs, first", I(P(0, 0), P(1, 0)), I(P(0, 100), P(0, 200)), true},
      {"across PEs, second", I(P(0, 0), P(1, 0)), I(P(1, 0), P(1, 50)), true},
      {"slices compare unsigned", I(P(0, -1), P(0, 5)), I(P(0, 0), P(0, 2)), false},
      {"rows compare unsigned", I(P(0, 2, -5), P(0, 2, 3)), I(P(0, 2, 0), P(0, 2, 1)), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.a.Overlaps(c.b), c.overlap) << c.name;
    EXPECT_EQ(c.b.Overlaps(c.a), c.overlap) << c.name << " (the other way)";
  }
}

TEST(SramIntervalTest, OverlapsAnyAgreesWithAPlainWalk) {
  const SramInterval probe = I(P(0, 10), P(0, 12));
  EXPECT_FALSE(probe.OverlapsAny({}));
  // Every list length up to nine, with the one overlapping interval at every place (or none), so
  // that the groups of four and the remainder are both walked.
  for (size_t length = 1; length <= 9; ++length) {
    for (size_t hit = 0; hit <= length; ++hit) {
      std::vector<SramInterval> list;
      for (size_t i = 0; i < length; ++i) {
        list.push_back(i == hit ? I(P(0, 12), P(0, 13)) : I(P(1, static_cast<int32_t>(i)), P(1, 20)));
      }
      EXPECT_EQ(probe.OverlapsAny(list), hit < length) << "length " << length << ", hit at " << hit;
    }
  }
}

}  // namespace
}  // namespace qxdk
