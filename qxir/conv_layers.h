// Convolution, deconvolution and correlation layer kinds of the layer IR: one class per kind, holding its attribute
// record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qxir/attr_types.h"
#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

// The kernel size and the group number of the 2-D kinds are not attributes: they follow from
// the weight tensor (height, width, channels) and the feature's channel count.

/// Kind 2, "Convolution". Inputs: feature, weight, bias, sum-in (bias and sum-in may be empty).
class ConvolutionLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ConvolutionLayer);
  using Layer::Layer;
  ConvolutionLayer() = default;
  /// The front ends' constructor: dilation (1, 1), both flags false, annotation empty.
  ConvolutionLayer(std::string name, std::vector<std::shared_ptr<Tensor>> input_tensors,
                   std::vector<std::shared_ptr<Tensor>> output_tensors, SpatialPair stride, SpatialPair padding)
      : Layer(std::move(name), std::move(input_tensors), std::move(output_tensors)), stride(stride), padding(padding) {}

  SpatialPair stride{0, 0};
  SpatialPair padding{0, 0};  ///< added on each side
  SpatialPair dilation{1, 1};
  /// Marks the output tensor so that its shift is aligned as in training.
  bool align_output_shift = false;
  bool enable_rounding = false;
};

/// Kind 33, "SConvolution": the convolution with its own requantisation vectors.
class SConvolutionLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SConvolutionLayer);
  using Layer::Layer;
  SConvolutionLayer() = default;

  SpatialPair stride{0, 0};
  SpatialPair padding{0, 0};
  SpatialPair dilation{1, 1};
  ShiftVector bias_left_shift;
  ScaleVector output_scale;
  ShiftVector accu_right_shift;
  ShiftVector output_right_shift;
  ShiftVector sumin_left_shift;
  ScaleVector sumin_scale;
  bool enable_rounding = false;
};

/// Kind 30, "Deconvolution" (transposed convolution). Inputs as for the convolution.
class DeconvolutionLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(DeconvolutionLayer);
  using Layer::Layer;
  DeconvolutionLayer() = default;
  /// The front ends' constructor: "enable_rounding" false, dilation (1, 1), annotation empty.
  DeconvolutionLayer(std::string name, std::vector<std::shared_ptr<Tensor>> input_tensors,
                     std::vector<std::shared_ptr<Tensor>> output_tensors, SpatialPair stride, SpatialPair padding,
                     SpatialPair output_padding)
      : Layer(std::move(name), std::move(input_tensors), std::move(output_tensors)),
        stride(stride),
        padding(padding),
        output_padding(output_padding) {}

  SpatialPair stride{0, 0};  ///< upsampling stride
  SpatialPair padding{0, 0};
  SpatialPair output_padding{0, 0};  ///< extra rows and columns of the output
  bool enable_rounding = false;
  SpatialPair dilation{1, 1};
};

/// Kind 40, "SDeconvolution": the deconvolution with its own requantisation vectors.
class SDeconvolutionLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SDeconvolutionLayer);
  using Layer::Layer;
  SDeconvolutionLayer() = default;

  SpatialPair stride{0, 0};
  SpatialPair padding{0, 0};
  SpatialPair output_padding{0, 0};
  ShiftVector bias_left_shift;
  ScaleVector output_scale;
  ShiftVector accu_right_shift;
  ShiftVector output_right_shift;
  ShiftVector sumin_left_shift;
  ScaleVector sumin_scale;
  bool enable_rounding = false;
  SpatialPair dilation{1, 1};
};

/// Kind 45, "CORRELATION": correlation of two feature maps over a displacement window.
class Correlation : public Layer {
  QXIR_LAYER_KIND_MEMBERS(Correlation);
  using Layer::Layer;
  Correlation() = default;

  std::uint32_t kernel_size = 1;  ///< size of the compared patch
  std::uint32_t max_displacement = 1;
  std::uint32_t stride1 = 1;  ///< stride over the first input
  std::uint32_t stride2 = 1;  ///< stride of the displacements
  std::uint32_t pad_size = 0;
  bool is_multiply = true;  ///< patches are compared by multiplication
};

/// Kind 46, "SCORRELATION": the correlation with its own requantisation.
class SCorrelation : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SCorrelation);
  using Layer::Layer;
  SCorrelation() = default;

  std::uint32_t kernel_size = 1;
  std::uint32_t max_displacement = 1;
  std::uint32_t stride1 = 1;
  std::uint32_t stride2 = 1;
  std::uint32_t pad_size = 0;
  bool is_multiply = true;
  std::uint32_t inter_right_shift = 0;  ///< right shift of the intermediate products
  ShiftVector accu_right_shift;
  ScaleVector output_scale;
  ShiftVector output_right_shift;
};

/// Kind 83, "Conv3D": quantised convolution over three spatial axes of 5-dimensional tensors.
/// Inputs: feature, weight, then bias and sum-in.
class Conv3dLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(Conv3dLayer);
  using Layer::Layer;
  Conv3dLayer() = default;

  // One entry per spatial axis; the model checkers judge the counts, the archive takes any.
  std::vector<std::uint32_t> kernel_;
  std::vector<std::int32_t> padding_;
  std::vector<std::uint32_t> stride_;
  std::vector<std::uint32_t> dilation_;
  std::uint32_t group_number_ = 1;
  bool enable_rounding = false;
  ShiftVector bias_left_shift_;
  ScaleVector output_scale_;
  ShiftVector accu_right_shift_;
  ShiftVector output_right_shift_;
  ShiftVector sumin_left_shift_;
  ScaleVector sumin_scale_;
};

}  // namespace qxdk::qxir
