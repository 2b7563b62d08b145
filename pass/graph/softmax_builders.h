// The tensor and instruction builders the softmax lowerings and the channel-maximum
// preprocessing share. None of them inserts anything into an instruction list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/detection_insts.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"

namespace qxdk::pass {

/// A new root tensor named `prefix` + `from`'s name, with `from`'s attributes (layout, kind,
/// scales, model marks), extent `dims`, the normal feature type and no right shifts.
std::shared_ptr<Tensor> MakeTensorFrom(Tensor& from, const std::string& prefix, const T4<uint32_t>& dims);
/// As MakeTensorFrom, of element type int8.
std::shared_ptr<Tensor> MakeInt8TensorFrom(Tensor& from, const std::string& prefix, const T4<uint32_t>& dims);
/// As MakeInt8TensorFrom, with `from`'s first right shift as its one shift (std::out_of_range
/// when `from` has none).
std::shared_ptr<Tensor> MakeInt8TensorWithShiftFrom(Tensor& from, const std::string& prefix, const T4<uint32_t>& dims);

/// "MAX_" + out's name: index and value of the maximum over all of `in`'s channels.
std::shared_ptr<ChannelMaxInst> MakeChannelMaxInst(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
/// "FoldW_" + out's name: folds column pairs of a two-channel channel-maximum result into channels.
std::shared_ptr<FoldArgmaxResultInst> MakeFoldArgmaxResultInst(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
/// "2Cto2W_" + out's name: the reshape that unfolds channel pairs back into two columns.
std::shared_ptr<ReshapeInst> MakeUnfoldWidthReshapeInst(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out);
/// "DIV_" + out's name: `numerator` divided by `sum`, on the CPU; out's root gets output kind 1.
std::shared_ptr<SoftmaxDivSumInst> MakeSoftmaxDivSumInst(std::shared_ptr<Tensor> numerator, std::shared_ptr<Tensor> sum,
                                                         std::shared_ptr<Tensor> out, bool max_value_only);
/// "LUT_" + out's name: a stepwise fit in table form over `table`; an input other than int8 or
/// int32, or an output other than int8, is a user error.
std::shared_ptr<StepwiseFitInst> MakeLutStepwiseFitInst(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                                        std::vector<int8_t> table);

}  // namespace qxdk::pass
