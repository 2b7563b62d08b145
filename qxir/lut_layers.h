// Lookup-table layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 21, "LookupTable".
class LutLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(LutLayer);
  using Layer::Layer;
};

/// Kind 56, "SLookupTable".
class SLutLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SLutLayer);
  using Layer::Layer;
};

}  // namespace qxdk::qxir
