// Five-entry conv3d tensors (N, H, W, D, C folded as N, H, W, D x C): the channel-padding tests,
// the copies with a fixed layout, and the list text of their shapes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/tensor.h"

namespace qxdk::pass {

/// The mapper of a five-entry conv3d tensor: depth and channels both fold into C.
inline const std::vector<int32_t> kConv3dMapper = {0, 1, 2, 3, 3};

/// A root five-entry tensor with the conv3d mapper whose depth slices carry channel padding.
bool IsChannelPaddedConv3dTensor(const std::shared_ptr<Tensor>& tensor);
/// The same, for int8 tensors only.
bool IsChannelPaddedInt8Conv3dTensor(const std::shared_ptr<Tensor>& tensor);

/// Lays the per-channel shifts and scales of a five-entry conv3d tensor onto its four-axis C, one
/// depth slice after the other at the per-depth channel stride: a slice's channel c, and the
/// padding channel c after its real channels, take the value of channel c modulo the real count.
/// A single value, or one per four-axis channel already, stays as it is.
void RelayConv3dChannelValues(Tensor& tensor);

/// "[v0,v1,...]": decimal values separated by commas, no blanks; `values` holds at least one.
std::string FormatUintList(const std::vector<uint32_t>& values);

/// A new root copy of `source` named `name` with layout `layout` (fixed), the real dims `dims`
/// (the five-entry dimension vector is kept), aligned and DDR dims rounded to the layout's block,
/// and no model role.
std::shared_ptr<Tensor> CloneTensorWithLayout(Tensor& source, uint32_t layout, const T4<uint32_t>& dims,
                                              const std::string& name);
/// CloneTensorWithLayout that also gives the copy the dimension-vector stride `stride`.
std::shared_ptr<Tensor> CloneTensorWithLayoutAndStride(const std::vector<uint32_t>& stride, Tensor& source,
                                                       uint32_t layout, const T4<uint32_t>& dims,
                                                       const std::string& name);

}  // namespace qxdk::pass
