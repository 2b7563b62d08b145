// The order of tensors by the representatives of their groups.
#include <algorithm>
#include <cstdint>

#include "common/report.h"
#include "pass/graph/group_root.h"

namespace qxdk::pass {
namespace {

// Sorts tensors by a key taken from their group's root, looked up in the parent table at each
// comparison. Members of one group compare equal, so the stable sort keeps their incoming order.
bool RootBefore(const Tensor* a, const Tensor* b) {
  const bool a_input = a->IsModelInput();
  const bool b_input = b->IsModelInput();
  if (a_input != b_input) return a_input;
  // Compared as unsigned, so a negative index sorts behind the others: -1 becomes 4294967295.
  if (a_input) return static_cast<uint32_t>(a->GetInputIndex()) < static_cast<uint32_t>(b->GetInputIndex());
  return a->id < b->id;
}

}  // namespace

void SortTensorsByGroupRoot(std::vector<Tensor*>& tensors, TensorParentTable& parents) {
  std::stable_sort(tensors.begin(), tensors.end(), [&](Tensor* x, Tensor* y) {
    Tensor* x_root = FindGroupRoot(parents, x);
    Tensor* y_root = FindGroupRoot(parents, y);
    if (x_root == nullptr || y_root == nullptr) QXDK_INTERNAL_ERROR();
    return RootBefore(x_root, y_root);
  });
}

}  // namespace qxdk::pass
