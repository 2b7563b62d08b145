// Convolution, deconvolution and correlation layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 2, "Convolution".
class ConvolutionLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ConvolutionLayer);
  using Layer::Layer;
};

/// Kind 30, "Deconvolution".
class DeconvolutionLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(DeconvolutionLayer);
  using Layer::Layer;
};

/// Kind 33, "SConvolution".
class SConvolutionLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SConvolutionLayer);
  using Layer::Layer;
};

/// Kind 40, "SDeconvolution".
class SDeconvolutionLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SDeconvolutionLayer);
  using Layer::Layer;
};

/// Kind 45, "CORRELATION".
class Correlation : public Layer {
  QXIR_LAYER_KIND_MEMBERS(Correlation);
  using Layer::Layer;
};

/// Kind 46, "SCORRELATION".
class SCorrelation : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SCorrelation);
  using Layer::Layer;
};

/// Kind 83, "Conv3D".
class Conv3dLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(Conv3dLayer);
  using Layer::Layer;
};

}  // namespace qxdk::qxir
