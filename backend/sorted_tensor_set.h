// A set of tensors by address held in one sorted vector, for the few conflicts of each tensor a
// trial places: one allocation for all its members, where a hash set took one per member.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <vector>

namespace qxdk {

class Tensor;

/// Membership and a walk in address order, which only a walk whose outcome does not depend on
/// its order may take.
class SortedTensorSet {
 public:
  using const_iterator = std::vector<const Tensor*>::const_iterator;

  SortedTensorSet() = default;
  SortedTensorSet(std::initializer_list<const Tensor*> tensors) {
    for (const Tensor* tensor : tensors) insert(tensor);
  }

  /// Adds `tensor`; false when it was a member already.
  bool insert(const Tensor* tensor) {
    const auto at = std::lower_bound(tensors_.begin(), tensors_.end(), tensor, std::less<const Tensor*>());
    if (at != tensors_.end() && *at == tensor) return false;
    tensors_.insert(at, tensor);
    return true;
  }
  size_t count(const Tensor* tensor) const {
    return std::binary_search(tensors_.begin(), tensors_.end(), tensor, std::less<const Tensor*>()) ? 1 : 0;
  }
  size_t size() const { return tensors_.size(); }
  bool empty() const { return tensors_.empty(); }
  void reserve(size_t count) { tensors_.reserve(count); }
  void clear() { tensors_.clear(); }
  const_iterator begin() const { return tensors_.begin(); }
  const_iterator end() const { return tensors_.end(); }
  bool operator==(const SortedTensorSet&) const = default;

 private:
  std::vector<const Tensor*> tensors_;
};

}  // namespace qxdk
