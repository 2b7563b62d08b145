// The computation-graph hash of a layer group, the key by which the search caches its results.
#pragma once

#include <cstdint>

namespace qxdk {

class LayerGroup;

/// Folds the hashes of the group's instructions into one value while walking their data
/// dependence graph (an edge from the writer of an SRAM tensor to every later reader in the group)
/// depth-first from its root: groups whose instructions hash alike and depend on each other alike
/// hash alike. An empty group gives 0xdeadbeef.
uint64_t ComputeGraphHash(const LayerGroup& group);

}  // namespace qxdk
