// The second-generation feature check.
#include "checker/v31_feature.h"

#include <algorithm>

#include "checker/checker_helpers.h"
#include "common/report.h"

namespace qxdk::checker {

std::vector<uint32_t> RankSizedMaxShape(const qxir::Tensor& tensor) {
  std::vector<uint32_t> max_shape(tensor.shape.size(), 65536);
  // A tensor without dimensions yields an empty list, which has no first entry to write. For a
  // rank of 3 the result is {4096, 65536, 65536}.
  if (!max_shape.empty()) max_shape[0] = 4096;
  return max_shape;
}

// Stops at the first failure, so a tensor gets one message at most from the tests written out
// here. The order matters: the rank test makes the indexing in the dimension loop valid.
bool CheckV31Feature(const qxir::Tensor& tensor, const qxir::Layer& layer, CheckerManager& manager,
                     const std::vector<qxir::Tensor::element_type_t>& allowed_types,
                     const std::vector<uint32_t>& max_shape, bool check_type, uint32_t lowest_rank,
                     uint32_t highest_rank) {
  if (check_type && std::find(allowed_types.begin(), allowed_types.end(), tensor.element_type) == allowed_types.end()) {
    std::string expected;
    for (qxir::Tensor::element_type_t type : allowed_types) expected += std::string(qxir::ElementTypeName(type)) + " ";
    manager.AddErrorMessage(tensor.name + " data type error! expected type: [" + expected +
                                "], but you provided type : " + qxir::ElementTypeName(tensor.element_type),
                            layer.name);
    return false;
  }
  const size_t lengths = max_shape.size();
  const size_t rank = tensor.shape.size();
  // A maximum shape shorter than the rank comes from the model (a tensor of higher rank than the
  // one the maximum shape was built for), so it is reported like any other rank mismatch.
  const auto in_range = [&](size_t n) { return lowest_rank <= n && n <= highest_rank; };
  // The last condition guards max_shape[i] in the loop below: a rank of 5 against 4 limits would
  // read past the end. A longer maximum shape is accepted, and its limits are then matched from
  // the outermost dimension.
  if (!in_range(lengths) || !in_range(rank) || lengths < rank) {
    manager.AddErrorMessage(
        FormatToString(layer.name, " layer, the shape of the tensor and maxshape_nhwc should be in ", "range: [",
                       lowest_rank, ", ", highest_rank, "], but the tensor shape is ", rank,
                       ", and the maxshape_nhwc shape is ", lengths),
        layer.name);
    return false;
  }
  // The index is unsigned, so it is tested before it is decremented; a condition of i >= 0 would
  // never end. Rank 4 visits 3, 2, 1, 0.
  for (size_t i = rank; i-- > 0;) {
    const uint32_t size = tensor.shape[i];
    // For [1, 0, 70000, 8] under the default limits, axis 3 passes and axis 2 is reported. The
    // zero in axis 1 is not reached.
    if (size != 0 && size <= max_shape[i]) continue;
    manager.AddErrorMessage(FormatToString(layer.name, " layer, feature size in axis ", i, " should in range [1, ",
                                           max_shape[i], "]", ". But given size ", size),
                            layer.name);
    return false;
  }
  // Runs last, when each dimension is known to be nonzero and within its limit.
  return CheckFeatureSize(tensor, layer, manager);
}

bool CheckV31FeatureEntry(const std::shared_ptr<qxir::Tensor>& tensor, const std::string& role,
                          const qxir::Layer& layer, CheckerManager& manager,
                          const std::vector<qxir::Tensor::element_type_t>& allowed_types,
                          const std::vector<uint32_t>& max_shape, bool check_type, uint32_t lowest_rank,
                          uint32_t highest_rank) {
  // This must precede the call below, which dereferences the pointer. The role is needed only
  // here, because a null entry has no tensor name to report.
  if (tensor == nullptr) {
    manager.AddErrorMessage(MakeNullTensorMessage(role), layer.name);
    return false;
  }
  return CheckV31Feature(*tensor, layer, manager, allowed_types, max_shape, check_type, lowest_rank, highest_rank);
}

}  // namespace qxdk::checker
