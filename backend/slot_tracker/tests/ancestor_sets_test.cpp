// The ancestor sets of a sliding window: the edges an entry keeps reach every entry it depends on,
// none of them reaches another, and each entry's set is what the whole graph of the window reaches.
#include "backend/slot_tracker/ancestor_sets.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace qxdk {
namespace {

struct Case {
  const char* name;
  uint32_t seed;
  size_t entries;
  double density;  ///< chance that an entry depends on each earlier one of the window
  bool chain;      ///< every entry also depends on the one just before it
};

const Case kCases[] = {
    {"no dependences", 1, 200, 0.0, false},
    {"a chain", 2, 200, 0.0, true},
    {"sparse", 3, 400, 0.03, false},
    {"sparse with a chain", 4, 400, 0.03, true},
    {"dense", 5, 300, 0.5, false},
    {"every earlier entry", 6, 300, 1.0, false},
    {"shorter than half a window", 7, 20, 0.2, false},
    {"one half and a bit", 8, 40, 0.2, false},
};

// Drives the sets of a window of kWindow entries sliding by half of it, as the tracker's does: the
// first window's entries, then per slide the older half forgotten and the next half linked, each
// entry to earlier entries of the window drawn at random. Checks every entry's kept edges and set
// against the plain graph of all its dependences.
template <uint32_t kWindow>
void ExpectTheWholeGraphsReach() {
  constexpr uint32_t kHalf = kWindow / 2;
  using Positions = typename AncestorSets<kWindow>::Positions;
  const auto PositionOf = [](size_t g) { return static_cast<uint32_t>(g % kWindow); };
  for (const Case& c : kCases) {
    std::mt19937 random(c.seed);
    std::bernoulli_distribution depends(c.density);
    AncestorSets<kWindow> sets(c.entries < kHalf ? c.entries : kWindow);
    // Per entry of the list, every earlier entry that reaches it in the whole graph.
    std::vector<std::set<size_t>> reach(c.entries);
    size_t begin = 0;  // the window's oldest entry
    const auto link = [&](size_t g) {
      std::set<size_t> found;
      for (size_t p = begin; p < g; ++p) {
        if (depends(random) || (c.chain && p + 1 == g)) found.insert(p);
      }
      Positions found_positions;
      for (const size_t p : found) found_positions.set(PositionOf(p));
      const Positions kept = sets.Link(PositionOf(g), found_positions);
      for (const size_t p : found) {
        reach[g].insert(p);
        for (const size_t q : reach[p]) {
          if (q >= begin) reach[g].insert(q);
        }
      }
      // Kept edges: found ones that reach no other found one, and every found one is kept or
      // reaches a kept one.
      std::set<size_t> kept_entries;
      for (const size_t p : found) {
        if (kept.test(PositionOf(p))) kept_entries.insert(p);
      }
      EXPECT_EQ(kept.count(), kept_entries.size())
          << c.name << ", window " << kWindow << ": entry " << g << " kept one it did not find";
      for (const size_t p : found) {
        bool reaches_kept = false;
        for (const size_t q : kept_entries) reaches_kept = reaches_kept || (q != p && reach[q].count(p) != 0);
        EXPECT_EQ(kept_entries.count(p) != 0, !reaches_kept)
            << c.name << ", window " << kWindow << ": entry " << g << ", edge from " << p;
      }
    };
    const auto expect_sets = [&](size_t end) {
      for (size_t g = begin; g < end; ++g) {
        Positions want;
        for (const size_t p : reach[g]) {
          if (p >= begin) want.set(PositionOf(p));
        }
        EXPECT_EQ(sets.Of(PositionOf(g)), want)
            << c.name << ", window " << kWindow << ": entry " << g << " of the window from " << begin;
      }
    };
    size_t end = std::min<size_t>(c.entries, kWindow);
    for (size_t g = 0; g < end; ++g) link(g);
    expect_sets(end);
    while (end < c.entries) {
      Positions leaving;
      for (size_t g = begin; g < begin + kHalf; ++g) leaving.set(PositionOf(g));
      sets.Forget(leaving);
      begin += kHalf;
      expect_sets(end);
      const size_t new_end = std::min(c.entries, begin + kWindow);
      for (size_t g = end; g < new_end; ++g) link(g);
      end = new_end;
      expect_sets(end);
    }
  }
}

// A window of one word of positions, and one of four, whose entries link across the words (the
// entries just before one in the words below its own, the oldest in those above it).
TEST(AncestorSetsTest, KeptEdgesReachWhatTheWholeGraphReaches) {
  ExpectTheWholeGraphsReach<64>();
  ExpectTheWholeGraphsReach<256>();
}

}  // namespace
}  // namespace qxdk
