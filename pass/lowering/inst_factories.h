// The instruction factories of the rewriting passes: one call makes a shared instruction of a
// given class from its constructor's arguments, in one allocation with its reference counts and
// with its self reference linked. The classes that have a maker beside their declaration in
// inst/ use it (MakeTransposeInst, MakeElementwiseInst, MakeConcatSplitInst, MakeConvInst,
// MakePadInst, MakeRoiResizeInst); the others are made here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"

namespace qxdk {

/// A view of `in` as `out` in view mode `mode` (0 to 9); a DDR layer from the start.
inline std::shared_ptr<ChangeViewInst> MakeChangeViewInst(std::string name, std::shared_ptr<Tensor> in,
                                                          std::shared_ptr<Tensor> out, int32_t mode) {
  return MakeInst<ChangeViewInst>(std::move(name), std::move(in), std::move(out), mode);
}

inline std::shared_ptr<ConvertBetweenInt8AndUint8> MakeConvertBetweenInt8AndUint8(
    std::string name, std::vector<std::shared_ptr<Tensor>> ins, std::vector<std::shared_ptr<Tensor>> outs) {
  return MakeInst<ConvertBetweenInt8AndUint8>(std::move(name), std::move(ins), std::move(outs));
}

inline std::shared_ptr<CompositeInst> MakeCompositeInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                        std::shared_ptr<Tensor> out) {
  return MakeInst<CompositeInst>(std::move(name), std::move(ins), std::move(out));
}

}  // namespace qxdk
