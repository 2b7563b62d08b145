// The groups of tensors whose batch extent N varies together.
#pragma once

#include "pass/graph/group_root.h"

namespace qxdk::pass {

/// Puts the group of `p` into the group of `q`: the representative of `p` (or `p` itself when it
/// has none) takes the representative of `q` as its parent, whatever that is (a `q` without a
/// group leaves a null link). `fixed_n` is the representative of the fixed-N group and must stay
/// its own parent; a `p` in that group is the internal error "Assigning N to tensor with fixed N?".
void UniteNGroups(TensorParentTable& parents, Tensor* fixed_n, Tensor* p, Tensor* q);

}  // namespace qxdk::pass
