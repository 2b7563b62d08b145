// Input, pyramid and warping layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 1, "QuantiInput".
class QuantiInputLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(QuantiInputLayer);
  using Layer::Layer;
};

/// Kind 16, "Warping".
class WarpingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(WarpingLayer);
  using Layer::Layer;
};

/// Kind 42, "SQuantiInput".
class SQuantiInputLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SQuantiInputLayer);
  using Layer::Layer;
};

/// Kind 43, "OpticalPyramid".
class OpticalPyramidLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(OpticalPyramidLayer);
  using Layer::Layer;
};

}  // namespace qxdk::qxir
