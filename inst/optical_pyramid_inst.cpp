// Construction of the optical pyramid: its checks, the shape of every level and the numbering of
// its outputs.
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/roi_insts.h"

namespace qxdk {

OpticalPyramidInst::OpticalPyramidInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                       std::vector<std::shared_ptr<Tensor>> outs,
                                       const std::vector<int32_t>& scalar_outputs,
                                       const std::vector<int32_t>& grad_outputs, int32_t level, int32_t padding,
                                       int32_t border, std::string scalar_element_type,
                                       std::string gradient_element_type)
    : Inst(std::move(name), std::move(ins), std::move(outs)),
      pyramid_level(level),
      padding_pixel(padding),
      border_mode(border),
      scalar_type(std::move(scalar_element_type)),
      grad_type(std::move(gradient_element_type)) {
  if (inputs.size() != 1) QXDK_INTERNAL_ERROR("Optical pyramid should have 1 input, it is a original grey image");
  if (scalar_type != "uint8" && scalar_type != "int8") {
    QXDK_INTERNAL_ERROR("Optical Pyramid scalar output type should be 'int8' or 'uint8'");
  }
  if (grad_type != "int8" && grad_type != "int16") {
    QXDK_INTERNAL_ERROR("Optical Pyramid gradient output type should be 'int8' or 'int16'");
  }
  QXDK_INFO("For optical pyramid the width of the gray image of every layer must be 4-aligned.");
  scalar_output_levels.insert(scalar_outputs.begin(), scalar_outputs.end());
  grad_output_levels.insert(grad_outputs.begin(), grad_outputs.end());
  for (int32_t l : scalar_output_levels) {
    if (l == 0) {
      QXDK_WARN(
          "The \"scalar_outputs\" should not include 0, the layer0's scalar is the optical pyramid input, should not "
          "be as op output");
      continue;
    }
    if (l > pyramid_level) QXDK_INTERNAL_ERROR("The scalar output layer index should not exceed the pyramid level");
  }
  for (int32_t l : grad_output_levels) {
    if (l > pyramid_level) QXDK_INTERNAL_ERROR("The gradient output layer index should not exceed the pyramid level");
  }
  const T4<uint32_t> input = inputs.front()->GetRealDim();
  if (pyramid_level >= 0) {
    // The size check before a level sees the shape two levels down (the input before levels 0 to 2).
    T4<uint32_t> r = input;
    int32_t scalars_numbered = 0;
    int32_t grads_numbered = 0;
    for (int32_t l = 0; l <= pyramid_level; ++l) {
      if (r.h <= 2 || r.w <= 2) {
        QXDK_INTERNAL_ERROR(this->name, ": scalar is too small to down sample, should greater than 2, but the ",
                            "scalar_h/_w is ", r.h, "/", r.w);
      }
      if (l == 0) {
        if (input.c != 1 && input.c != 4) QXDK_INTERNAL_ERROR();
        level_dims.push_back(input);
      } else {
        r = level_dims.back();
        level_dims.emplace_back(r.n, (r.h + 1) / 2, (r.w + 1) / 2, r.c);
        if (scalar_output_levels.count(l) != 0 && r.w % 2 != 0) {
          QXDK_INTERNAL_ERROR(
              "The width of the gray image of every layer must be 4-aligned, but after fold the shape is ",
              r.ToShapeString());
        }
      }
      if (scalar_output_levels.count(l) != 0) scalar_output_index[l] = scalars_numbered++;
      if (grad_output_levels.count(l) != 0) {
        grad_output_index[l] = static_cast<int32_t>(scalar_output_levels.size()) + grads_numbered++;
      }
    }
  }
  scalar_unsigned = scalar_type == "uint8" ? 1 : 0;
}

}  // namespace qxdk
