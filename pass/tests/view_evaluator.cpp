// The data-move evaluator of the view and transpose tests.
#include "pass/tests/view_evaluator.h"

#include <gtest/gtest.h>

#include "inst/shape_insts.h"
#include "inst/view_insts.h"

namespace qxdk::testing {

namespace {

// The product is kept in 64 bits, since the dims are 32-bit values. An empty dim vector counts as
// one element and a zero dim gives zero.
uint64_t ElementCount(const Tensor& tensor) {
  uint64_t count = 1;
  for (const uint32_t d : tensor.GetParentOrSelf()->attributes->real_dim_vector) count *= d;
  return count;
}

// Output axis i is input axis perm[i]. For dims {2, 3} and perm {1, 0} the input strides are {3,
// 1} and the output dims {3, 2}, so the output takes source elements 0, 3, 1, 4, 2, 5.
ElementOrder Transpose(const ElementOrder& in, const std::vector<uint32_t>& dims, const std::vector<uint32_t>& perm) {
  const size_t rank = dims.size();
  std::vector<uint64_t> in_strides(rank, 1);
  for (size_t i = rank; i-- > 1;) in_strides[i - 1] = in_strides[i] * dims[i];
  std::vector<uint32_t> out_dims;
  for (const uint32_t p : perm) out_dims.push_back(dims.at(p));
  ElementOrder out;
  out.reserve(in.size());
  std::vector<uint32_t> index(rank, 0);
  for (size_t n = 0; n < in.size(); ++n) {
    uint64_t source = 0;
    for (size_t i = 0; i < rank; ++i) source += index[i] * in_strides[perm[i]];
    out.push_back(in.at(source));
    // Counts like an odometer: the last axis moves fastest, and an axis that reaches its end
    // returns to zero and carries into the one before it.
    for (size_t i = rank; i-- > 0;) {
      if (++index[i] < out_dims[i]) break;
      index[i] = 0;
    }
  }
  return out;
}

}  // namespace

ElementOrder DistinctValues(const Tensor& tensor, int64_t first) {
  ElementOrder values(ElementCount(tensor));
  for (size_t i = 0; i < values.size(); ++i) values[i] = first + static_cast<int64_t>(i);
  return values;
}

TensorValues EvaluateDataMoves(const std::vector<std::shared_ptr<Inst>>& insts, TensorValues values) {
  for (const auto& inst : insts) {
    const Tensor* in = inst->inputs.at(0).get();
    const Tensor* out = inst->outputs.at(0).get();
    auto found = values.find(in);
    if (found == values.end()) {
      ADD_FAILURE() << inst->name << " reads " << in->name << " before anything wrote it";
      return values;
    }
    // This refers into the map, so the result is built separately and stored only after the source
    // has been read.
    const ElementOrder& source = found->second;
    ElementOrder result;
    switch (inst->GetType()) {
      case TRANSPOSE: {
        const auto& t = static_cast<const TransposeInst&>(*inst);
        result = Transpose(source, in->attributes->real_dim_vector, t.perm_vector_);
        break;
      }
      case CHANGE_VIEW:
        if (static_cast<const ChangeViewInst&>(*inst).change_kind != 7) ADD_FAILURE() << inst->name << ": mode";
        result = source;
        break;
      case MOVE_TENSOR:
      case SLICE_FILL:
        result = source;
        break;
      default:
        ADD_FAILURE() << inst->name << " is not a data move";
        return values;
    }
    // A wrong count is reported but the result is still stored, so later instructions are
    // evaluated too.
    if (result.size() != ElementCount(*out)) ADD_FAILURE() << inst->name << " changes the element count";
    values[out] = std::move(result);
  }
  return values;
}

}  // namespace qxdk::testing
