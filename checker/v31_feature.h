// The feature-tensor check that nearly every second-generation checker runs on its inputs and
// outputs: element type, rank, dimension limits and byte size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "checker/checker_manager.h"

namespace qxdk::checker {

/// The default maximum shape of a second-generation feature (N, H, W, C).
inline const std::vector<uint32_t> kV31MaxShapeNhwc = {4096, 65536, 65536, 65536};

/// The maximum shape that follows a tensor's rank: one entry per dimension of `tensor`, 4096 for
/// the outermost and 65536 for every other.
std::vector<uint32_t> RankSizedMaxShape(const qxir::Tensor& tensor);

/// True when `tensor` passes; otherwise records one message under the layer's name and returns
/// false. In order: the element type is one of `allowed_types` (when `check_type`); the rank and
/// the length of `max_shape` lie within [lowest_rank, highest_rank]; a `max_shape` shorter than
/// the rank (a tensor of higher rank than the one the maximum shape was built for) fails that
/// range test too; from the innermost dimension out, no dimension is 0 or above its maximum;
/// the byte size is within the largest feature size.
bool CheckV31Feature(const qxir::Tensor& tensor, const qxir::Layer& layer, CheckerManager& manager,
                     const std::vector<qxir::Tensor::element_type_t>& allowed_types,
                     const std::vector<uint32_t>& max_shape, bool check_type, uint32_t lowest_rank,
                     uint32_t highest_rank);

/// CheckV31Feature of a tensor entry that may be empty: a null entry records the null-tensor
/// message naming `role` ("input 0") instead and fails.
bool CheckV31FeatureEntry(const std::shared_ptr<qxir::Tensor>& tensor, const std::string& role,
                          const qxir::Layer& layer, CheckerManager& manager,
                          const std::vector<qxir::Tensor::element_type_t>& allowed_types,
                          const std::vector<uint32_t>& max_shape, bool check_type, uint32_t lowest_rank,
                          uint32_t highest_rank);

}  // namespace qxdk::checker
