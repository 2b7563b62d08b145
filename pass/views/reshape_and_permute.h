// Whether a chain of transposes and change views moves the elements of its input as one reshape
// would: every dimension of the current tensor is followed as pieces of the input's axes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/inst.h"

namespace qxdk::pass {

/// One piece of one axis of the chain's input: `size` elements, `stride` elements of that axis
/// apart. Input axes are numbered i - n (outermost -n, innermost -1); axes made by a reshape that
/// mixes pieces count down from the largest signed 32-bit value.
struct ShapeFactor {
  int32_t size = 0;
  int32_t axis = 0;
  int32_t stride = 0;

  bool operator==(const ShapeFactor&) const = default;
};

/// The analysis of one chain of consecutive TransposeInst and ChangeViewInst instructions; it
/// lives only while that chain is examined. Every broken check is an internal error.
class ReshapeAndPermute {
 public:
  explicit ReshapeAndPermute(std::vector<std::shared_ptr<Inst>> chain);

  /// True when the final pieces, outermost to innermost, are the input's element order. A fresh
  /// axis hides the order of the pieces it merges, so the answer also needs the element order
  /// followed exactly (below): a chain that permutes is never taken for a reshape.
  bool IsAReshape() const;

  /// The pieces of the last output, outermost first.
  const std::vector<ShapeFactor>& status() const { return status_; }

 private:
  std::vector<std::shared_ptr<Inst>> chain_;
  std::vector<ShapeFactor> status_;
  // The same chain followed without fresh axes: each piece is `size` elements `stride` input
  // elements apart. Pieces that a reshape would have to merge while they are not adjacent in the
  // input cannot be followed; then the chain is not taken for a reshape.
  struct Run {
    uint64_t size;
    uint64_t stride;
  };
  std::vector<Run> runs_;
  bool runs_followed_ = true;
};

}  // namespace qxdk::pass
