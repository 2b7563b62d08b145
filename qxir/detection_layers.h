// Detection post-process layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 17, "DetectionPostProcess".
class DetectionPostProcessLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(DetectionPostProcessLayer);
  using Layer::Layer;
};

/// Kind 18, "RCNNPostProcess".
class RcnnPostProcessLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(RcnnPostProcessLayer);
  using Layer::Layer;
};

/// Kind 23, "Filter".
class FilterLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(FilterLayer);
  using Layer::Layer;
};

/// Kind 73, "DetectionDecode".
class DetectionDecodeLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(DetectionDecodeLayer);
  using Layer::Layer;
};

/// Kind 75, "NMS".
class NMSLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(NMSLayer);
  using Layer::Layer;
};

}  // namespace qxdk::qxir
