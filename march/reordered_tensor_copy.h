// The independent feature copy of a tensor that a reorder step writes, optionally with two
// directions exchanged and in the layout of a layout series.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qxdk {

class Tensor;
class V31Config;

/// The layout series value that keeps the copy's layout.
inline constexpr uint32_t kKeepLayoutSeries = 14;

/// A new root feature copy of `source` named source name + `suffix`, with the data of the source's
/// region. Directions `a` and `b` (0 n, 1 h, 2 w, 3 c) are exchanged in its extent when they
/// differ; unless `series` is kKeepLayoutSeries, it takes that series' layout for its element width
/// and every alignment of the copy becomes that layout's block.
std::shared_ptr<Tensor> MakeReorderedTensorCopy(const V31Config& config, Tensor& source, const std::string& suffix,
                                                uint32_t a, uint32_t b, uint32_t series);

}  // namespace qxdk
