// The detection post-process routines of the lowering passes: the result feature, the channel
// padding of tensors and quantisation records, and the split factory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/squanti_inst.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

/// A new root feature for a detection post-process result of `n` batch entries: the march's
/// result element type, dims (n, 1, W, C) with W·C elements filling the march's result bytes,
/// default mapper, shift 0.
std::shared_ptr<Tensor> CreateDppResultFeature(const MarchConfig& march, const std::string& name, uint32_t n);

/// `values` padded in `segments` equal segments to `padded` entries, each segment's old values
/// first and `fill` after them. An empty list stays empty.
template <typename T>
std::vector<T> PadSegmented(const std::vector<T>& values, uint32_t padded, uint32_t segments, T fill);

/// PadSegmented of a byte list with fill 0.
std::vector<int8_t> PadSegmentedBytes(const std::vector<int8_t>& values, uint32_t padded, uint32_t segments);

/// The channel padding of the convolutions feeding a detection post-process: every per-channel
/// list grows to `padded` entries in `segments` equal segments.
struct DppPaddingContext {
  uint32_t padded = 0;    ///< P
  uint32_t segments = 1;  ///< S

  /// Gives `x` its own attributes, renames it "dpp_padded" + name and pads its shifts, scales,
  /// and (weight or bias) its N extent and data with 127, or (feature) its C extent.
  void PadTensor(Tensor& x) const;
  /// Pads the record's six per-channel lists with 0; a null record is left alone.
  void PadSQuantiParam(kernel::SQuantiParam* record) const;
};

/// A split of `in` along `mode` into one new output per entry of `sizes`.
std::shared_ptr<ConcatSplitInst> MakeSplitInst(std::string name, int32_t mode, std::shared_ptr<Tensor> in,
                                               const std::vector<int32_t>& sizes);

}  // namespace qxdk::pass
