// Tensor keys of the layer-group search and the report line of an unordered tensor set.
#include "backend/layer_group/layer_group_helpers.h"

#include <algorithm>

#include "common/report.h"

namespace qxdk {

// Builds tensor keys from content hashes and recorded numbers, and prints unordered tensor sets in
// a fixed order. Both key lookups match a tensor by address but put only its hash and a number
// into the key.
uint64_t CombineTensorKey(uint64_t hash, uint64_t value) {
  const uint64_t seed = (hash + 242687845684ull) ^ 0xDEADBEEFull;
  return seed ^ (value + 0x9E3779B9ull + (seed << 6) + (seed >> 2));
}

uint64_t TouchedTensorKey(const Tensor& tensor, const std::map<const Tensor*, uint64_t>& touched) {
  const auto it = touched.find(&tensor);
  if (it == touched.end()) QXDK_UNREACHABLE("tensor not found in touched tensor!");
  return CombineTensorKey(tensor.Hash(), it->second);
}

uint64_t BeginningSramTensorKey(const Tensor& tensor, const std::vector<std::vector<const Tensor*>>& beginning_sram) {
  uint64_t position = 0;
  for (const auto& list : beginning_sram) {
    for (const Tensor* entry : list) {
      if (entry == &tensor) return CombineTensorKey(tensor.Hash(), position);
      // The count runs on across lists: with {a, b} and {c}, c has position 2. A repeated tensor
      // keeps its first position.
      ++position;
    }
  }
  QXDK_UNREACHABLE("tensor not found in beginning sram!");
}

void PrintUnorderedTensorSet(LayerGroupReportWriter& writer, const TensorSet& tensors, const std::string& label) {
  if (tensors.empty()) return;
  std::vector<const Tensor*> sorted;
  sorted.reserve(tensors.size());
  for (const auto& tensor : tensors) sorted.push_back(tensor.get());
  // The set's own order can differ between runs, so sorting by id keeps the report line stable.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Tensor* a, const Tensor* b) { return a->id < b->id; });
  PrintTensorResidency(writer, sorted, label + "(unordered)", false);
}

}  // namespace qxdk
