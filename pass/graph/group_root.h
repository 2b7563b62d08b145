// The representative of a tensor in a parent table, shared by the passes that group tensors.
#pragma once

#include <map>
#include <vector>

#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Maps a tensor to its parent in a grouping; a tensor that is its own parent represents its group.
using TensorParentTable = std::map<Tensor*, Tensor*, TensorIdLess>;

/// Follows the parent links from `tensor` to the tensor that is its own parent. A tensor on the
/// way without a parent gives null, and is left in the table with an empty entry. Links are not
/// shortened.
Tensor* FindGroupRoot(TensorParentTable& parents, Tensor* tensor);

// ---- Ordering by group ----
/// Stable sort of `tensors` by their groups' representatives: model inputs first, by input index,
/// then the others by tensor id. A tensor whose links reach no representative is an internal error.
void SortTensorsByGroupRoot(std::vector<Tensor*>& tensors, TensorParentTable& parents);

}  // namespace qxdk::pass
