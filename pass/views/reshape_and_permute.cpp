// The piece-by-piece status of a chain of transposes and change views, and the reshape test.
#include "pass/views/reshape_and_permute.h"

#include <limits>
#include <numeric>

#include "common/report.h"
#include "inst/shape_insts.h"

namespace qxdk::pass {

namespace {

using Status = std::vector<ShapeFactor>;

bool IsChainKind(const Inst& inst) { return inst.GetType() == TRANSPOSE || inst.GetType() == CHANGE_VIEW; }

const Tensor& OnlyInput(const Inst& inst) {
  if (inst.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  return *inst.inputs[0];
}

// Products of 32-bit sizes, wrapping as 32-bit values do.
uint32_t SizeProduct(const Status& status) {
  uint32_t product = 1;
  for (const ShapeFactor& f : status) product *= static_cast<uint32_t>(f.size);
  return product;
}

uint32_t DimProduct(const std::vector<uint32_t>& dims) {
  uint32_t product = 1;
  for (uint32_t d : dims) product *= d;
  return product;
}

// Both products wrap at 32 bits, so the counts are compared modulo 2^32.
void RequireSameCount(const Status& status, const std::vector<uint32_t>& dims) {
  if (SizeProduct(status) != DimProduct(dims)) {
    QXDK_INTERNAL_ERROR(
        "Invalid previous status, which the accumulate of size should equal the accumulate of output size of this "
        "instruction.");
  }
}

// Cuts the status from the front into one run of pieces per dimension; a dimension of size 1 owns
// an empty run. Running past the end of the status is the bounds-checked access's error.
std::vector<Status> CutIntoGroups(const Status& status, const std::vector<uint32_t>& dims, const char* message) {
  // Sizes {2, 3, 4} cut by dims {6, 1, 4} give the groups {2, 3}, {} and {4}.
  std::vector<Status> groups;
  groups.reserve(dims.size());
  size_t next = 0;
  for (uint32_t v : dims) {
    Status group;
    if (v == 0) QXDK_INTERNAL_ERROR(message);
    // The product is kept in 64 bits, so one 32-bit factor beyond a 32-bit dimension cannot wrap
    // and pass for a match.
    uint64_t product = 1;
    while (product < v) {
      const ShapeFactor& f = status.at(next++);
      product *= static_cast<uint64_t>(static_cast<uint32_t>(f.size));
      group.push_back(f);
    }
    // A piece that crosses a dimension border overshoots: size 4 against dims {2, 2} gives 4 != 2
    // and is an error, as pieces are not split here.
    if (product != v) QXDK_INTERNAL_ERROR(message);
    groups.push_back(std::move(group));
  }
  return groups;
}

// Moves whole groups and leaves each piece's axis and stride as they are, since those describe
// where the elements come from. Dims {2, 3, 4} with permutation {0, 2, 1} give pieces of sizes 2,
// 4, 3.
Status Permute(const Status& status, const TransposeInst& transpose) {
  constexpr const char* kMessage = "Invalid previous status, please check it.";
  const std::vector<Status> groups = CutIntoGroups(status, OnlyInput(transpose).GetRealDimVector(), kMessage);
  Status permuted;
  for (uint32_t axis : transpose.GetPermVector()) {
    // A permutation entry naming no input dimension cannot describe the status.
    if (axis >= groups.size()) QXDK_INTERNAL_ERROR(kMessage);
    permuted.insert(permuted.end(), groups[axis].begin(), groups[axis].end());
  }
  return permuted;
}

ShapeFactor& LastPiece(Status& status) {
  if (status.empty()) QXDK_INTERNAL_ERROR("The previous status vector should not be empty.");
  return status.back();
}

// Takes `size` elements off the innermost piece of the status.
void ConsumeInner(Status& status, uint32_t size) {
  // `size` must divide the piece, which holds because the callers pass a gcd. Taking 4 off a piece
  // of size 12 and stride 1 leaves size 3 and stride 4.
  ShapeFactor& f = status.back();
  if (static_cast<uint32_t>(f.size) == size) {
    status.pop_back();
  } else {
    f.size = static_cast<int32_t>(static_cast<uint32_t>(f.size) / size);
    f.stride = static_cast<int32_t>(static_cast<uint32_t>(f.stride) * size);
  }
}

// Regroups the pieces into the dimensions `dims`, innermost first. Where a dimension and the
// innermost piece share no factor, the piece mixes with pieces outside it into a fresh axis.
Status Reshape(Status status, const std::vector<uint32_t>& dims) {
  Status inner_first;
  // Fresh axes count down from the top of the range, so they stay apart from the negative axes
  // that the constructor gives to input dimensions.
  int32_t fresh_axis = std::numeric_limits<int32_t>::max();
  int64_t j = static_cast<int64_t>(dims.size()) - 1;
  while (j >= 0) {
    uint32_t d = dims[static_cast<size_t>(j)];
    while (d != 1) {
      ShapeFactor& f = LastPiece(status);
      const uint32_t f_size = static_cast<uint32_t>(f.size);
      const uint32_t g = std::gcd(d, f_size);
      // A shared factor is split off without mixing: one piece of size 12 and stride 1 regrouped
      // into {3, 4} yields size 4 at stride 1, then size 3 at stride 4, both on the old axis.
      if (g != 1) {
        inner_first.push_back({static_cast<int32_t>(g), f.axis, f.stride});
        d /= g;
        ConsumeInner(status, g);
        continue;
      }
      // For pieces {2, 3} and dims {3, 2}, the inner 3 shares nothing with 2. It waits in
      // `unplaced` while the outer 2 fills the dimension as {2, fresh, 1}; then the 3 goes into
      // the next dimension as {3, fresh, 2}.
      uint32_t unplaced = f_size;
      status.pop_back();
      uint32_t stride = 1;
      while (unplaced != 1) {
        // The mix may span several dimensions, so `j` moves outwards here as well as in the outer
        // loop. Running out of dimensions makes the bounds-checked access fail.
        while (d == 1) {
          --j;
          d = dims.at(static_cast<size_t>(j));
        }
        const uint32_t common = std::gcd(unplaced, d);
        if (common != 1) {
          inner_first.push_back({static_cast<int32_t>(common), fresh_axis, static_cast<int32_t>(stride)});
          unplaced /= common;
          d /= common;
          stride *= common;
        }
        if (status.empty() && d == 0) QXDK_INTERNAL_ERROR("The previous status vector should not be empty.");
        const uint32_t t = status.empty() ? 1 : static_cast<uint32_t>(status.back().size);
        const uint32_t h = std::gcd(t, d);
        // Neither the waiting elements nor the next piece can fill `d`, so that piece joins the
        // mix whole: 3 waiting and a next piece of 5 become 15.
        if (h == 1 && d != 1) {
          unplaced *= static_cast<uint32_t>(LastPiece(status).size);
          status.pop_back();
        } else if (h != 1) {
          inner_first.push_back({static_cast<int32_t>(h), fresh_axis, static_cast<int32_t>(stride)});
          d /= h;
          stride *= h;
          ConsumeInner(status, h);
        }
      }
      // Each mix gets its own axis, and one further out gets a smaller number, which keeps the
      // outer-to-inner axis order that IsAReshape tests.
      --fresh_axis;
    }
    --j;
  }
  return Status(inner_first.rbegin(), inner_first.rend());
}

// ---- The exact element order, without fresh axes ----

template <typename Piece>
bool CutRuns(const std::vector<Piece>& runs, const std::vector<uint32_t>& dims,
             std::vector<std::vector<Piece>>& groups) {
  // Unlike CutIntoGroups, a bad cut or leftover runs give false instead of an error; the caller
  // then stops following the runs.
  size_t next = 0;
  for (uint32_t v : dims) {
    std::vector<Piece> group;
    uint64_t product = 1;
    while (product < v && next < runs.size()) {
      product *= runs[next].size;
      group.push_back(runs[next++]);
    }
    if (product != v) return false;
    groups.push_back(std::move(group));
  }
  return next == runs.size();
}

// Regroups `runs` into `dims`, innermost first; false when a dimension would take part of a run
// together with a run it is not adjacent to.
template <typename Piece>
bool ReshapeRuns(std::vector<Piece>& runs, const std::vector<uint32_t>& dims) {
  std::vector<Piece> inner_first;
  for (size_t j = dims.size(); j-- > 0;) {
    uint64_t d = dims[j];
    while (d != 1) {
      if (runs.empty()) return false;
      Piece& p = runs.back();
      const uint64_t g = std::gcd(d, p.size);
      if (g == p.size) {
        inner_first.push_back(p);
        runs.pop_back();
        d /= g;
      } else if (g != 1) {
        inner_first.push_back({g, p.stride});
        p.size /= g;
        p.stride *= g;
        d /= g;
      } else {
        // The dimension ends inside this run and continues in the one outside it: only adjacent
        // runs merge into one.
        if (runs.size() < 2) return false;
        Piece& outer = runs[runs.size() - 2];
        // Adjacent means that the outer run steps by exactly the inner run's extent. Runs {2,
        // stride 3} and {3, stride 1} merge into {6, stride 1}; in the swapped order the test
        // compares 1 with 6 and fails.
        if (outer.stride != p.stride * p.size) return false;
        outer = {outer.size * p.size, p.stride};
        runs.pop_back();
      }
    }
  }
  // On false, `runs` may be partly consumed, so its contents must not be used afterwards.
  if (!runs.empty()) return false;
  runs.assign(inner_first.rbegin(), inner_first.rend());
  return true;
}

}  // namespace

ReshapeAndPermute::ReshapeAndPermute(std::vector<std::shared_ptr<Inst>> chain) : chain_(std::move(chain)) {
  if (chain_.empty()) QXDK_INTERNAL_ERROR();
  for (const auto& inst : chain_) {
    if (!IsChainKind(*inst)) {
      QXDK_INTERNAL_ERROR("This function input instructions should be TransposeInst or ChangeViewInst.");
    }
  }
  for (const auto& inst : chain_) {
    if (inst->GetInputNumber() != 1 || inst->GetOutputNumber() != 1) {
      QXDK_INTERNAL_ERROR(
          "The TransposeInst or ChangeViewInst input number should be 1 and output number also should be 1");
    }
  }
  // Links are compared by tensor identity: each instruction must read the very tensor object that
  // the previous one writes, not merely one of equal dims.
  for (size_t i = 1; i < chain_.size(); ++i) {
    if (&OnlyInput(*chain_[i]) != chain_[i - 1]->OutputAt()) {
      QXDK_INTERNAL_ERROR("The instructions, input of ReshapeAndPermute, should be continuous reshape and permute");
    }
  }

  const std::vector<uint32_t>& input_dims = OnlyInput(*chain_.front()).GetRealDimVector();
  // Axes are numbered from the end, and dimensions of size 1 get no piece: dims {2, 1, 3} give
  // axes -3 and -1. A status stride counts within its own axis, so each starts at 1.
  const int32_t n = static_cast<int32_t>(input_dims.size());
  for (int32_t i = 0; i < n; ++i) {
    if (input_dims[static_cast<size_t>(i)] != 1) {
      status_.push_back({static_cast<int32_t>(input_dims[static_cast<size_t>(i)]), i - n, 1});
    }
  }
  for (const ShapeFactor& f : status_) {
    if (f.size == 1) QXDK_INTERNAL_ERROR("Invalid ShapeFactor, which size should not be 1");
  }
  // A run's stride counts elements of the whole chain input instead: dims {2, 1, 3} give runs {2,
  // stride 3} and {3, stride 1}.
  uint64_t stride = 1;
  for (size_t i = input_dims.size(); i-- > 0;) {
    if (input_dims[i] != 1) runs_.insert(runs_.begin(), Run{input_dims[i], stride});
    stride *= input_dims[i];
  }

  for (const auto& inst : chain_) {
    const std::vector<uint32_t>& out_dims = inst->OutputAt()->GetRealDimVector();
    RequireSameCount(status_, out_dims);
    if (inst->GetType() == TRANSPOSE) {
      const auto& transpose = static_cast<const TransposeInst&>(*inst);
      status_ = Permute(status_, transpose);
      std::vector<std::vector<Run>> groups;
      // The runs are followed beside the status. Once a step cannot be expressed in them,
      // `runs_followed_` stays false for the rest of the chain and `runs_` is not read again.
      if (runs_followed_ && CutRuns(runs_, OnlyInput(transpose).GetRealDimVector(), groups)) {
        runs_.clear();
        for (uint32_t axis : transpose.GetPermVector())
          runs_.insert(runs_.end(), groups[axis].begin(), groups[axis].end());
      } else {
        runs_followed_ = false;
      }
    } else {
      status_ = Reshape(std::move(status_), out_dims);
      runs_followed_ = runs_followed_ && ReshapeRuns(runs_, out_dims);
    }
  }

  // The groups of this last cut are discarded; it is made for its errors, so that a finished
  // status is known to split at the borders of the final dims.
  const std::vector<uint32_t>& last_dims = chain_.back()->OutputAt()->GetRealDimVector();
  RequireSameCount(status_, last_dims);
  (void)CutIntoGroups(status_, last_dims, "Invalid status vector, please check it");
}

bool ReshapeAndPermute::IsAReshape() const {
  if (!runs_followed_) return false;
  // The elements keep their input order when each run steps by the full extent of the run inside
  // it and the innermost steps by 1. Dims {2, 3} transposed give {3, stride 1}, {2, stride 3},
  // whose innermost stride is 3, so the answer is false.
  for (size_t i = 0; i < runs_.size(); ++i) {
    const uint64_t inner_end = i + 1 < runs_.size() ? runs_[i + 1].stride * runs_[i + 1].size : 1;
    if (runs_[i].stride != inner_end) return false;
  }
  // No pieces are left when the chain's dims are all 1, and a single element has only one order.
  if (status_.empty()) return true;
  const ShapeFactor* current = &status_.back();
  if (current->stride != 1) return false;
  int64_t expected = static_cast<int64_t>(current->size) * current->stride;
  // The status must agree as well. Going outwards, the axis may not grow; within an axis each
  // stride must equal the extent of the piece inside it, as 4 follows {size 4, stride 1}; and a
  // new axis must begin at stride 1.
  for (size_t i = status_.size() - 1; i-- > 0;) {
    const ShapeFactor& p = status_[i];
    if (p.axis > current->axis) return false;
    if (p.axis == current->axis && p.stride != expected) return false;
    if (p.axis < current->axis && p.stride != 1) return false;
    expected = static_cast<int64_t>(p.size) * p.stride;
    current = &p;
  }
  return true;
}

}  // namespace qxdk::pass
