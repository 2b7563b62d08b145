// Region-of-interest layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 19, "RoiAlign".
class ROIAlignLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ROIAlignLayer);
  using Layer::Layer;
};

/// Kind 20, "RoiResize".
class RoiResizeLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(RoiResizeLayer);
  using Layer::Layer;
};

}  // namespace qxdk::qxir
