// MinMaxInst: construction and whether its dim-vector mappers are already legal.
#include "common/report.h"
#include "inst/elementwise_insts.h"

namespace qxdk {
namespace {

// Builds the min/max instruction and decides whether the dim-vector mappers of its operands
// already fit together. Marks are first made for each input dimension that differs from the
// output; the consistency check then walks neighbouring output dimensions and compares marks and
// mappers. Dim vectors are read from root tensors only, and anything else is an internal error.
const std::vector<uint32_t>& RootDims(const Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  return tensor.attributes->real_dim_vector;
}

}  // namespace

MinMaxInst::MinMaxInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                       std::vector<std::shared_ptr<Tensor>> outs, int32_t is_max)
    : Inst(std::move(name), std::move(ins), std::move(outs)), min_max_mode_(is_max) {
  if (inputs.size() < 2) QXDK_INTERNAL_ERROR("at lest 2 inputs");
}

std::vector<std::vector<bool>> MinMaxInst::GetMismatchMarks() const {
  if (outputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::vector<uint32_t>& out = RootDims(*outputs.front());
  // A true mark means the input differs from the output at that index. Output dimensions of 1 are
  // skipped and stay false.
  std::vector<std::vector<bool>> marks(inputs.size(), std::vector<bool>(out.size(), false));
  for (size_t d = out.size(); d-- > 0;) {
    if (out[d] == 1) continue;
    for (size_t i = 0; i < inputs.size(); ++i) {
      // Compared at the same index as the output, not aligned from the right.
      const std::vector<uint32_t>& in = RootDims(*inputs[i]);
      // For an output {2, 3, 4} and an input {3, 4}, all three are marked: 3 differs from 2, 4
      // differs from 3, and the last index is missing.
      marks[i][d] = in.size() <= d || in[d] != out[d];
    }
  }
  return marks;
}

bool MinMaxInst::CheckDimConsistency() const {
  const std::vector<std::vector<bool>> marks = GetMismatchMarks();
  const Tensor& out = *outputs.front();
  const std::vector<uint32_t>& dims = RootDims(out);
  size_t lead = 0;
  while (lead < dims.size() && dims[lead] == 1) ++lead;
  // Leading ones of the output are left out: {1, 1, 8, 16} gives 2. If every dimension is 1, the
  // full count is kept.
  const size_t m = lead == dims.size() ? dims.size() : dims.size() - lead;
  // With one dimension at most there is no neighbouring pair to compare, and m - 1 below can't
  // wrap.
  if (m <= 1) return true;
  const std::vector<int32_t>& mapper = out.attributes->real_dim_mapper;
  if (mapper.size() < dims.size()) QXDK_INTERNAL_ERROR();
  // k is a distance from the right end, so the pairs are visited from left to right. For m = 3 it
  // takes 2, then 1.
  for (size_t k = m - 1; k >= 1; --k) {
    const size_t a = mapper.size() - k;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Tensor& in = *inputs[i];
      const std::vector<uint32_t>& in_dims = RootDims(in);
      // An input too short to reach this position puts no constraint on it.
      if (in_dims.size() < k) continue;
      const size_t p = in_dims.size() - k;
      if (a >= marks[i].size()) QXDK_INTERNAL_ERROR();
      // Two dimensions that fold into one real dimension must match the output in both or neither.
      if (marks[i][a - 1] != marks[i][a] && mapper[a - 1] == mapper[a]) return false;
      const std::vector<int32_t>& in_mapper = in.attributes->real_dim_mapper;
      if (p >= in_mapper.size()) QXDK_INTERNAL_ERROR();
      // Counted from the right, the input's dimension must map to the same real dimension as the
      // output's.
      if (in_mapper[p] != mapper[a]) return false;
    }
  }
  return true;
}

}  // namespace qxdk
