// Staged prefetching for walks over many Insts. Such a walk misses the cache on each Inst and then
// on its operand lists, one after the other. Fetching the Inst several places ahead and its lists
// fewer places ahead, the second stage reading only pointers the first has brought in, lets those
// misses overlap.
#pragma once

#include <cstddef>

#include "common/prefetch.h"
#include "inst/inst.h"

namespace qxdk {

/// How far ahead a walk fetches an Inst; its operand lists follow at half the distance.
inline constexpr size_t kInstWalkPrefetchDistance = 16;

/// Starts fetching the Inst's lines, one every 64 bytes over its first `bytes`.
inline void PrefetchInstBytes(const Inst& inst, size_t bytes) {
  constexpr size_t kLine = 64;
  const char* start = reinterpret_cast<const char*>(&inst);
  for (size_t at = 0; at < bytes; at += kLine) PrefetchLine(start + at);
}

/// Starts fetching the blocks that hold an Inst's operand pointers.
inline void PrefetchOperandLists(const Inst& inst) {
  PrefetchLine(inst.inputs.data());
  PrefetchLine(inst.outputs.data());
}

/// Called at each `position` of a walk over `count` Insts, `at(k)` giving the k-th: fetches the
/// stages ahead of it. `inst_bytes` is how much of each Inst the walk reads.
template <typename At>
inline void PrefetchInstWalk(size_t position, size_t count, At&& at, size_t inst_bytes) {
  constexpr size_t kDistance = kInstWalkPrefetchDistance;
  if (position + kDistance < count) PrefetchInstBytes(*at(position + kDistance), inst_bytes);
  if (position + kDistance / 2 < count) PrefetchOperandLists(*at(position + kDistance / 2));
}

}  // namespace qxdk
