// The per-plane expansion of a warping that reads a pyramid-fed YUV model input, and the suffixed
// tensor copy it makes its planes with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk::pass {

/// A root copy of `tensor` (new id, attributes of its own) named tensor's name + `suffix`, with
/// real dims `dims`.
std::shared_ptr<Tensor> CloneTensorWithSuffix(Tensor& tensor, const std::string& suffix, const T4<uint32_t>& dims);

/// The instructions that replace `warping`, whose input 0 is a pyramid-fed model input of 1 or 3
/// channels: the plane splits of the input, one copy of the warping per plane, and the join of the
/// warped planes into the warping's output. For three channels: SplitY, SplitUV, the Y warping,
/// the UV warping, ConcatYUV. Every failure is an internal error.
std::vector<std::shared_ptr<Inst>> SplitWarpingIntoYuvPlanes(const std::shared_ptr<Inst>& warping);

}  // namespace qxdk::pass
