// Crops become slice-fills that copy the window of the input into the output.
#include "inst/shape_insts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

void PassTransformCrop::Run(PassManager& pm) {
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CROP) {
      result.push_back(inst);
      continue;
    }
    const auto& crop = static_cast<const CropInst&>(*inst);
    const std::shared_ptr<Tensor>& x = crop.inputs.at(0);
    const std::shared_ptr<Tensor>& y = crop.outputs.at(0);
    // The window is left, top, right, bottom: entry 0 is the W offset, entry 1 the H offset.
    const int32_t ow = static_cast<int32_t>(crop.crop_params_.at(0));
    const int32_t oh = static_cast<int32_t>(crop.crop_params_.at(1));
    const T4<uint32_t>& d = y->GetRealDim();
    const T4<int32_t> extent(static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w),
                             static_cast<int32_t>(d.c));
    const T4<int32_t> ones(1, 1, 1, 1);
    auto fill = MakeSliceFillInst("slice_fill_for_" + crop.name, {x}, {y}, T4<int32_t>(0, oh, ow, 0),
                                  T4<int32_t>(extent.n, oh + extent.h, ow + extent.w, extent.c), ones,
                                  T4<int32_t>(0, 0, 0, 0), extent, ones);
    LinkToOriginalOf(*fill, *inst);
    result.push_back(std::move(fill));
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
