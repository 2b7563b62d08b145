// What the packed-model writer computes for each feature it describes: the DDR axis order, the
// quantisation values and the step counts of a resizer-fed model input.
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"

namespace qxdk {

struct CodegenState;
struct FeatureInfo;
struct QxDesc;
class Tensor;

/// The axes (0 n, 1 h, 2 w, 3 c) along which data of a DDR layout of `order_type` runs, innermost
/// first: the axes inside a block (c, w, h, n) whose block dim is above 1, then the axes of the
/// block grid in the order type's order whose block count is above 1. An axis never follows
/// itself, so a grid axis right after the same block axis is dropped.
std::vector<uint32_t> GetLayoutAxisSequence(int32_t order_type, const T4<uint32_t>& block_counts,
                                            const T4<uint32_t>& block_dims);

/// Appends `tensor`'s quantisation values (float32 scales when it uses scales, then `info` gets
/// kFeatureQuantByScale; else one shift byte per channel) to `desc` as the next run of zone 8 and
/// points `info.values_offset` at it through a new reference. A feature whose values run along
/// another axis than C (a view that exchanges C with it) gets one value per channel, its first.
void WriteFeatureQuantiValues(FeatureInfo& info, QxDesc& desc, const Tensor& tensor);

/// For a model input fed by the resizer: how many units of the largest size that divides both the
/// input's extent (granularity x real dim) and every resizer step of the segments' function calls
/// on that input the extent spans, in h (low 32 bits) and w (high 32 bits). A granularity of 0
/// gives a count of 1.
uint64_t GetResizerInputStepCounts(const Tensor& tensor, const std::vector<CodegenState>& segments,
                                   uint32_t granularity_h, uint32_t granularity_w);

}  // namespace qxdk
