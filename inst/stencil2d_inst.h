// Stencil2DInst, the window mix-in of the convolution and pooling instructions, and WindowParams.
#pragma once

#include <cstdint>

namespace qxdk {

/// The two-dimensional window of a stencil instruction.
struct WindowParams {
  int32_t input_h = 0;
  int32_t input_w = 0;
  int32_t output_h = 0;
  int32_t output_w = 0;
  int32_t kernel_h = 0;
  int32_t kernel_w = 0;
  int32_t stride_h = 0;
  int32_t stride_w = 0;
  int32_t pad_top = 0;
  int32_t pad_left = 0;
  int32_t pad_bottom = 0;
  int32_t pad_right = 0;
};

/// Mix-in (third base of ConvInst and PoolingInst) with one operation: the window of the Inst.
class Stencil2DInst {
 public:
  virtual ~Stencil2DInst() = default;
  virtual void GetWindowParams(WindowParams& params) const = 0;
};

}  // namespace qxdk
