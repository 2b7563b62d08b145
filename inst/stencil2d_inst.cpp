// The window record of the stencil instructions.
#include "inst/stencil2d_inst.h"

#include "inst/tensor.h"

namespace qxdk {

void Stencil2DInst::FillWindowParams(const Tensor& in, const Tensor& out, WindowParams& params) const {
  const T4<uint32_t>& in_dims = in.GetRealDim();
  const T4<uint32_t>& out_dims = out.GetRealDim();
  params.input_h = static_cast<int32_t>(in_dims.h);
  params.input_w = static_cast<int32_t>(in_dims.w);
  params.output_h = static_cast<int32_t>(out_dims.h);
  params.output_w = static_cast<int32_t>(out_dims.w);
  params.kernel_h = static_cast<int32_t>(kernel[0]);
  params.kernel_w = static_cast<int32_t>(kernel[1]);
  params.stride_h = static_cast<int32_t>(stride[0]);
  params.stride_w = static_cast<int32_t>(stride[1]);
  params.pad_top = padding[0];
  params.pad_left = padding[1];
  // The dilation does not enter: the hardware window is the stored kernel.
  params.pad_bottom = params.kernel_h + params.stride_h * (params.output_h - 1) - params.input_h - params.pad_top;
  params.pad_right = params.kernel_w + params.stride_w * (params.output_w - 1) - params.input_w - params.pad_left;
}

}  // namespace qxdk
