// Building blocks of the second generation's correlation lowering: region copies, reorders and
// views of the second image that live in the correlation's first buffer.
#pragma once

#include <memory>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class CorrelationInst;
class Inst;
class Tensor;
class V31Config;

/// Appends the SLICE_FILL "SLICE_FROM_<source>_TO_<destination>" (work mode 5) that copies the box
/// of `dims` at `source_begin` of `source` to `destination_begin` of `destination`, with unit
/// steps; it writes the destination box.
void AppendSliceCopy(std::vector<std::shared_ptr<Inst>>* result, const std::shared_ptr<Tensor>& source,
                     const std::shared_ptr<Tensor>& destination, const T4<int32_t>& source_begin,
                     const T4<int32_t>& destination_begin, const T4<uint32_t>& dims);

/// Appends the REORDER "REORDER_<source>(from)<destination>(to)" that writes the whole real extent
/// of `destination` (which must have real dims) from `source`.
void AppendReorder(std::vector<std::shared_ptr<Inst>>* result, const std::shared_ptr<Tensor>& source,
                   const std::shared_ptr<Tensor>& destination);

/// A child of `tensor` for `region` (in `tensor`'s own coordinates) placed where the correlation's
/// first buffer lies in SRAM; a correlation without that buffer is std::out_of_range.
std::shared_ptr<Tensor> MakeBufferChild(const V31Config& config, const CorrelationInst& correlation, Tensor& tensor,
                                        const Roi& region);

}  // namespace qxdk
