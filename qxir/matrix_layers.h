// Matrix, softmax and normalisation layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 8, "LayerNorm".
class LayerNormLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(LayerNormLayer);
  using Layer::Layer;
};

/// Kind 15, "Softmax".
class SoftmaxLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SoftmaxLayer);
  using Layer::Layer;
};

/// Kind 35, "SLinear".
class SLinear : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SLinear);
  using Layer::Layer;
};

/// Kind 36, "LinearPolynomial".
class LinearPolynomial : public Layer {
  QXIR_LAYER_KIND_MEMBERS(LinearPolynomial);
  using Layer::Layer;
};

/// Kind 59, "GEMM".
class GemmLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(GemmLayer);
  using Layer::Layer;
};

/// Kind 60, "SGemm".
class SGemmLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SGemmLayer);
  using Layer::Layer;
};

}  // namespace qxdk::qxir
