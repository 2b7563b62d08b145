// TransposeInst::SetPermVector: the permutation over the dim vector and the four-axis
// permutation derived from it, and the two checked accessors.
#include <set>

#include "common/report.h"
#include "inst/shape_insts.h"

namespace qxdk {

void TransposeInst::SetPermVector(const std::vector<uint32_t>& perm, bool force) {
  const std::set<uint32_t> values(perm.begin(), perm.end());
  const Tensor& out = *OutputAt();
  if (!out.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  const size_t n = perm.size();
  if (n != out.attributes->real_dim_vector.size()) QXDK_INTERNAL_ERROR();
  if (n == 0 || values.size() != n || *values.begin() != 0 || *values.rbegin() != n - 1) {
    ReportErrorAndExit("Permute order of Transpose must be a non-redundant vector of 0~", static_cast<int64_t>(n) - 1);
  }
  perm_vector_ = perm;
  if (n <= 4) {
    perm_ = {0, 1, 2, 3};
    const uint32_t lead = static_cast<uint32_t>(4 - n);
    for (size_t i = 0; i < n; ++i) perm_[lead + i] = perm[i] + lead;
    return;
  }
  // Above rank 4 the four-axis form exists only where the real axes of each hardware axis stay
  // together; it is derived once, or again when the caller says the mappers changed.
  if (perm_.empty() && !force) return;
  if (inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::vector<int32_t>& mapper = inputs.front()->attributes->real_dim_mapper;
  std::vector<uint32_t> mapped(n);
  for (size_t i = 0; i < n; ++i) {
    if (perm[i] >= mapper.size()) QXDK_INTERNAL_ERROR();
    mapped[i] = static_cast<uint32_t>(mapper[perm[i]]);
  }
  if (perm_.empty()) perm_.assign(4, 0);
  std::set<uint32_t> seen;
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {
    if (seen.count(mapped[i]) != 0) {
      if (mapped[i] == mapped[i - 1]) continue;
      QXDK_INTERNAL_ERROR("Please call SetPerm, DetermineDimVector over");
    }
    seen.insert(mapped[i]);
    if (j >= perm_.size()) QXDK_INTERNAL_ERROR();
    perm_[j++] = mapped[i];
  }
}

const std::vector<uint32_t>& TransposeInst::GetPermVector() const {
  if (perm_vector_.empty()) QXDK_INTERNAL_ERROR("SetPermVector first");
  return perm_vector_;
}

const std::vector<uint32_t>& TransposeInst::GetPerm() const {
  if (!perm_.empty()) return perm_;
  if (perm_vector_.empty()) QXDK_INTERNAL_ERROR("SetPermVector or SetPerm first");
  return perm_vector_;
}

}  // namespace qxdk
