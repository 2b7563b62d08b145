// Elementwise and activation layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 7, "Relu".
class ReluLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ReluLayer);
  using Layer::Layer;
};

/// Kind 9, "ElementwiseMul".
class ElementwiseMul : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseMul);
  using Layer::Layer;
};

/// Kind 10, "ElementwiseAdd".
class ElementwiseAdd : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseAdd);
  using Layer::Layer;
};

/// Kind 25, "ElementwiseSub".
class ElementwiseSub : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseSub);
  using Layer::Layer;
};

/// Kind 26, "ElementwiseDiv".
class ElementwiseDiv : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseDiv);
  using Layer::Layer;
};

/// Kind 27, "SElementwiseDiv".
class SElementwiseDiv : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SElementwiseDiv);
  using Layer::Layer;
};

/// Kind 34, "ScaleRelu".
class ScaleRelu : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ScaleRelu);
  using Layer::Layer;
};

/// Kind 37, "ReLUX".
class ReluX : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ReluX);
  using Layer::Layer;
};

/// Kind 41, "SELEMENTWISE_ADD".
class SElementwiseAdd : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SElementwiseAdd);
  using Layer::Layer;
};

/// Kind 47, "SELEMENTWISE_MUL".
class SElementwiseMul : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SElementwiseMul);
  using Layer::Layer;
};

/// Kind 51, "ELEMENTWISE_MIN".
class ElementwiseMin : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseMin);
  using Layer::Layer;
};

/// Kind 52, "ELEMENTWISE_MAX".
class ElementwiseMax : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseMax);
  using Layer::Layer;
};

/// Kind 55, "RESCALE".
class Rescale : public Layer {
  QXIR_LAYER_KIND_MEMBERS(Rescale);
  using Layer::Layer;
};

/// Kind 61, "ElmentwiseBitAnd".
class ElementwiseBitAnd : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseBitAnd);
  using Layer::Layer;
};

/// Kind 62, "ElmentwiseBitOr".
class ElementwiseBitOr : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseBitOr);
  using Layer::Layer;
};

/// Kind 63, "ElmentwiseBitXor".
class ElementwiseBitXor : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseBitXor);
  using Layer::Layer;
};

/// Kind 64, "ElmentwiseEqual".
class ElementwiseEqual : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseEqual);
  using Layer::Layer;
};

/// Kind 65, "ElmentwiseNotEqual".
class ElementwiseNotEqual : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseNotEqual);
  using Layer::Layer;
};

/// Kind 66, "ElmentwiseGreater".
class ElementwiseGreater : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseGreater);
  using Layer::Layer;
};

/// Kind 67, "ElmentwiseLessOrEqual".
class ElementwiseLessOrEqual : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseLessOrEqual);
  using Layer::Layer;
};

/// Kind 68, "ElmentwiseGreaterOrEqual".
class ElementwiseGreaterOrEqual : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseGreaterOrEqual);
  using Layer::Layer;
};

/// Kind 69, "ElmentwiseLess".
class ElementwiseLess : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseLess);
  using Layer::Layer;
};

/// Kind 70, "ElmentwiseLogicalShift".
class ElementwiseLogicalShift : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseLogicalShift);
  using Layer::Layer;
};

/// Kind 71, "ElmentwiseArithShift".
class ElementwiseArithShift : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseArithShift);
  using Layer::Layer;
};

/// Kind 86, "SELEMENTWISE_SUB".
class SElementwiseSub : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SElementwiseSub);
  using Layer::Layer;
};

/// Kind 87, "SPRelu".
class SPRelu : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SPRelu);
  using Layer::Layer;
};

/// Kind 88, "Clamp".
class ClampLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ClampLayer);
  using Layer::Layer;
};

/// Kind 96, "ELEMENTWISE_ABS".
class ElementwiseAbs : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ElementwiseAbs);
  using Layer::Layer;
};

}  // namespace qxdk::qxir
