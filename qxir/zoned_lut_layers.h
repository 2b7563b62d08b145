// Zoned, fast and stepwise lookup-table layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 48, "STEPWISE_FIT".
class StepwiseFit : public Layer {
  QXIR_LAYER_KIND_MEMBERS(StepwiseFit);
  using Layer::Layer;
};

/// Kind 72, "Lut2".
class Lut2Layer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(Lut2Layer);
  using Layer::Layer;
};

/// Kind 76, "LutFast".
class LutFastLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(LutFastLayer);
  using Layer::Layer;
};

}  // namespace qxdk::qxir
