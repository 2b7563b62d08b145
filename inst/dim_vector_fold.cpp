// Folding real-axis vectors into four axes, and the slice-fill parameters rebuilt from them.
#include "inst/dim_vector_fold.h"

#include "common/report.h"
#include "inst/shape_insts.h"

namespace qxdk {

namespace {

T4<int32_t> Fold(const std::vector<int32_t>& mapper, const std::vector<uint32_t>& values, int32_t start) {
  if (mapper.size() != values.size()) QXDK_INTERNAL_ERROR("different dim vector and mapper size");
  T4<int32_t> result{start, start, start, start};
  for (size_t i = 0; i < mapper.size(); ++i) {
    const int32_t axis = mapper[i];
    if (axis < 0 || axis > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", axis);
    const int32_t value = static_cast<int32_t>(values[i]);
    int32_t& slot = result.dim(static_cast<uint32_t>(axis));
    slot = (start == 0 && slot == 0) ? value : slot * value;
  }
  return result;
}

}  // namespace

T4<int32_t> FoldByMapper(const std::vector<int32_t>& mapper, const std::vector<uint32_t>& values) {
  return Fold(mapper, values, 1);
}

T4<int32_t> FoldByMapperZeroDefault(const std::vector<int32_t>& mapper, const std::vector<uint32_t>& values) {
  return Fold(mapper, values, 0);
}

void SliceFillInst::DeriveFourAxisParams() {
  const std::vector<int32_t>& mapper = InputAt(0)->attributes->real_dim_mapper;
  // Starts fold to the product of their entries like the extents do, but an axis that no entry
  // reaches must start at 0, not 1.
  begin_ = FoldByMapperZeroDefault(mapper, slice_vectors_[0]);
  end_ = FoldByMapperZeroDefault(mapper, slice_vectors_[1]);
  step_ = FoldByMapper(mapper, slice_vectors_[2]);
  output_begin_ = FoldByMapperZeroDefault(mapper, slice_vectors_[3]);
  output_end_ = FoldByMapper(mapper, slice_vectors_[4]);
  output_step_ = FoldByMapper(mapper, slice_vectors_[5]);
}

}  // namespace qxdk
