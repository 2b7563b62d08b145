// The lowering of layer normalisation into the channel means, element-wise steps and the
// square-root table that the second-generation accelerator runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"

namespace qxdk::pass {

/// A root copy of `source` with attributes of its own, named `prefix` + the source's name, of
/// real dims `dims`, neither model input nor output, element type int16; layout and
/// quantisation stay the source's.
std::shared_ptr<Tensor> MakeLayerNormTensor(Tensor& source, const std::string& prefix, const T4<uint32_t>& dims);

/// The mean over C of `in` into `out`, named `prefix` + the output's name.
std::shared_ptr<MeanInst> MakeLayerNormMeanInst(const std::string& prefix, std::shared_ptr<Tensor> in,
                                                std::shared_ptr<Tensor> out);

/// An element-wise step of `mode` named "Elementwise_" + `prefix` + the output's name, rounding
/// its result (round mode 1).
std::shared_ptr<ElementwiseInst> MakeLayerNormElementwiseInst(const std::string& prefix,
                                                              std::vector<std::shared_ptr<Tensor>> ins,
                                                              std::shared_ptr<Tensor> out, int32_t mode);

}  // namespace qxdk::pass
