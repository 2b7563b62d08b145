// The dependence index against the pairwise test, as the precise window links its entries: the
// index may leave out dependences that another one it finds implies, so the two are compared
// through the links and ancestors that the ancestor sets keep of what each found.
#pragma once

#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/slot_tracker/ancestor_sets.h"
#include "backend/slot_tracker/dependence_index.h"
#include "backend/slot_tracker/dependency_analysis.h"
#include "backend/slot_tracker/slot_tracker_entry.h"

namespace qxdk::slot_test {

/// What one comparison saw: per entry looked up, in list order, the list positions of the entries
/// it is linked to; over all of them, the dependences of the pairwise test and the index's answers.
struct LinkedEntries {
  std::vector<std::vector<uint32_t>> links;
  size_t dependences = 0;
  size_t found = 0;
};

/// Runs the index as the window does after a slide (or, with `first_new` = `begin`, at the start).
/// The entries of [begin, first_new) are linked by the pairwise test as they were when they came
/// in, before any of them completed; those that have not completed are added. Each entry of
/// [first_new, end) is then looked up, linked and added. Expects of each that the index found
/// only entries the pairwise test finds, and that linking them keeps the same links and the same
/// ancestors as linking every dependence. `reused`, when given, is the index, cleared here first.
template <uint32_t N>
LinkedEntries CompareIndexWithWalk(const MarchConfig& march, uint32_t slice_unit,
                                   const std::vector<SlotTrackerEntry<N, PreciseTracking::kWindow>>& window,
                                   uint32_t begin, uint32_t first_new, uint32_t end, const std::string& name,
                                   DependenceIndex<N, PreciseTracking::kWindow>* reused = nullptr) {
  constexpr uint32_t kWindow = PreciseTracking::kWindow;
  using Positions = std::bitset<kWindow>;
  const auto walk = [&](uint32_t later, bool skip_completed) {
    Positions found;
    const auto& y = window[later % kWindow];
    for (uint32_t g = begin; g < later; ++g) {
      const auto& x = window[g % kWindow];
      if (skip_completed && x.completed) continue;
      if (AnalyzeDependency(march, x, y, false, slice_unit)) found.set(g % kWindow);
    }
    return found;
  };
  auto walked_sets = std::make_unique<AncestorSets<kWindow>>(kWindow);
  auto indexed_sets = std::make_unique<AncestorSets<kWindow>>(kWindow);
  for (uint32_t g = begin; g < first_new; ++g) {
    const Positions found = walk(g, false);
    walked_sets->Link(g % kWindow, found);
    indexed_sets->Link(g % kWindow, found);
  }
  DependenceIndex<N, kWindow> own(march, slice_unit, window);
  DependenceIndex<N, kWindow>& index = reused != nullptr ? *reused : own;
  index.Clear();
  for (uint32_t g = begin; g < first_new; ++g) {
    if (!window[g % kWindow].completed) index.Add(g % kWindow);
  }
  LinkedEntries seen;
  for (uint32_t j = first_new; j < end; ++j) {
    const uint32_t position = j % kWindow;
    const Positions indexed = index.DependencesOf(position);
    const Positions walked = walk(j, true);
    seen.dependences += walked.count();
    seen.found += indexed.count();
    EXPECT_TRUE((indexed & ~walked).none()) << name << ": entry " << j << " does not depend on "
                                            << (indexed & ~walked).count() << " entries the index finds";
    const Positions kept = indexed_sets->Link(position, indexed);
    const Positions want = walked_sets->Link(position, walked);
    EXPECT_EQ(kept, want) << name << ": entry " << j << " is linked to " << want.count()
                          << " entries, through the index to " << kept.count() << ", " << (kept & ~want).count()
                          << " of them wrongly";
    EXPECT_EQ(indexed_sets->Of(position), walked_sets->Of(position)) << name << ": the ancestors of entry " << j;
    seen.links.emplace_back();
    for (uint32_t g = begin; g < j; ++g) {
      if (kept.test(g % kWindow)) seen.links.back().push_back(g);
    }
    index.Add(position);
  }
  return seen;
}

}  // namespace qxdk::slot_test
