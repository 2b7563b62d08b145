// Staged prefetching for walks over many Insts. Such a walk misses the cache on each Inst, then on
// its operand lists, then on their tensors and then on the tensors' attributes, one after the
// other. Fetching the Inst several places ahead, its lists fewer places ahead and so on, each
// stage reading only pointers the stage before has brought in, lets those misses overlap.
#pragma once

#include <cstddef>
#include <memory>

#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {

/// How far ahead a walk fetches an Inst; its lists, tensors and attributes follow at a half, a
/// quarter and an eighth of it.
inline constexpr size_t kInstWalkPrefetchDistance = 16;

/// Starts fetching the Inst's lines, one every 64 bytes over its first `bytes`.
inline void PrefetchInstBytes(const Inst& inst, size_t bytes) {
  constexpr size_t kLine = 64;
  const char* start = reinterpret_cast<const char*>(&inst);
  for (size_t at = 0; at < bytes; at += kLine) __builtin_prefetch(start + at);
}

/// Starts fetching the blocks that hold an Inst's operand pointers.
inline void PrefetchOperandLists(const Inst& inst) {
  __builtin_prefetch(inst.inputs.data());
  __builtin_prefetch(inst.outputs.data());
}

/// Starts fetching an Inst's operands (`attributes` false) or their attributes' first lines.
inline void PrefetchOperands(const Inst& inst, bool attributes) {
  for (const auto* list : {&inst.inputs, &inst.outputs}) {
    for (const std::shared_ptr<Tensor>& tensor : *list) {
      if (tensor == nullptr) continue;
      __builtin_prefetch(attributes ? static_cast<const void*>(tensor->attributes.get()) : tensor.get());
    }
  }
}

/// Called at each `position` of a walk over `count` Insts, `at(k)` giving the k-th: fetches the
/// stages ahead of it. `inst_bytes` is how much of each Inst the walk reads; the default covers
/// the base record up to the segment and core.
template <typename At>
inline void PrefetchInstWalk(size_t position, size_t count, At&& at, size_t inst_bytes = 128) {
  constexpr size_t kDistance = kInstWalkPrefetchDistance;
  if (position + kDistance < count) PrefetchInstBytes(*at(position + kDistance), inst_bytes);
  if (position + kDistance / 2 < count) PrefetchOperandLists(*at(position + kDistance / 2));
  if (position + kDistance / 4 < count) PrefetchOperands(*at(position + kDistance / 4), false);
  if (position + kDistance / 8 < count) PrefetchOperands(*at(position + kDistance / 8), true);
}

}  // namespace qxdk
