// Appending a pointer to a list that holds each pointer once.
#pragma once

#include <algorithm>
#include <vector>

namespace qxdk {

/// Appends `item` to `list` unless the list already holds that pointer, so the list keeps the
/// order of first insertion.
template <typename T>
void VectorAppendUnique(std::vector<T*>& list, T* item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace qxdk
