// Stencil2DInst, the window mix-in of the convolution and pooling instructions, and WindowParams.
#pragma once

#include <array>
#include <cstdint>

namespace qxdk {

class Tensor;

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
/// Every pair is height then width.
class Stencil2DInst {
 public:
  Stencil2DInst() = default;
  Stencil2DInst(const std::array<uint32_t, 2>& kernel_hw, const std::array<int32_t, 2>& padding_hw,
                const std::array<uint32_t, 2>& stride_hw)
      : kernel(kernel_hw), padding(padding_hw), stride(stride_hw) {}
  virtual ~Stencil2DInst() = default;
  virtual void GetWindowParams(WindowParams& params) const = 0;

  std::array<uint32_t, 2> kernel{0, 0};
  std::array<int32_t, 2> padding{0, 0};  ///< before the first row and before the first column
  std::array<uint32_t, 2> stride{0, 0};

 protected:
  Stencil2DInst(const Stencil2DInst&) = default;
  /// The window over `in` giving `out` (both need their dimension mappers): the bottom and right
  /// paddings are what the window needs beyond the stored ones, and may be negative.
  void FillWindowParams(const Tensor& in, const Tensor& out, WindowParams& params) const;
  Stencil2DInst& operator=(const Stencil2DInst&) = default;
};

}  // namespace qxdk
