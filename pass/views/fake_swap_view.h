// Transposes that exchange exactly two of a tensor's four axes, expressed as one view change:
// no data moves, the output describes the same memory with the two axes exchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/view_insts.h"

namespace qxdk::pass {

/// The view modes of a ChangeViewInst that exchange two axes.
enum FakeSwapViewMode : int32_t {
  FAKE_SWAP_EXCEPT_W = 1,         ///< H and C
  FAKE_SWAP_EXCEPT_C = 2,         ///< H and W
  FAKE_SWAP_BETWEEN_W_AND_C = 3,  ///< W and C
  FAKE_SWAP_BETWEEN_N_AND_H = 4,  ///< N and H
  FAKE_SWAP_BETWEEN_N_AND_W = 5,  ///< N and W
  FAKE_SWAP_BETWEEN_N_AND_C = 6,  ///< N and C
};

/// A view of `tensor` with the axes exchanged as `perm` says (entry i: the input axis that becomes
/// output axis i), writing a new tensor "ChangeView_" + the input's name. Only the six exchanges
/// of two axes are accepted; any other permutation is a user error. Not inserted anywhere.
std::shared_ptr<ChangeViewInst> MakeFakeSwapView(const std::shared_ptr<Tensor>& tensor,
                                                 const std::vector<uint32_t>& perm);

/// The same view from `input` to the caller's `output`, which is left as it is.
std::shared_ptr<ChangeViewInst> MakeFakeSwapViewInst(const std::shared_ptr<Tensor>& input,
                                                     const std::shared_ptr<Tensor>& output,
                                                     const std::vector<uint32_t>& perm);

}  // namespace qxdk::pass
