// Pooling and reduction layer kinds of the layer IR: one class per kind, holding its attribute record.
#pragma once

#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 3, "AveragePooling".
class AvgPoolingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(AvgPoolingLayer);
  using Layer::Layer;
};

/// Kind 4, "MaxPooling".
class MaxPoolingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(MaxPoolingLayer);
  using Layer::Layer;
};

/// Kind 5, "GlobalAveragePooling".
class GlobalAvgPoolingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(GlobalAvgPoolingLayer);
  using Layer::Layer;
};

/// Kind 6, "GlobalMaxPooling".
class GlobalMaxPoolingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(GlobalMaxPoolingLayer);
  using Layer::Layer;
};

/// Kind 14, "ChannelMax".
class ChannelMaxLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ChannelMaxLayer);
  using Layer::Layer;
};

/// Kind 22, "ChannelSum".
class ChannelSumLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ChannelSumLayer);
  using Layer::Layer;
};

/// Kind 53, "SAveragePooling".
class SAvgPoolingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SAvgPoolingLayer);
  using Layer::Layer;
};

/// Kind 54, "SGlobalAveragePooling".
class SGlobalAvgPoolingLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SGlobalAvgPoolingLayer);
  using Layer::Layer;
};

/// Kind 57, "MEAN".
class MeanLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(MeanLayer);
  using Layer::Layer;
};

/// Kind 58, "SMEAN".
class SMeanLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SMeanLayer);
  using Layer::Layer;
};

/// Kind 78, "ReduceMax".
class ReduceMaxLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ReduceMaxLayer);
  using Layer::Layer;
};

/// Kind 81, "SSum".
class SSumLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SSumLayer);
  using Layer::Layer;
};

}  // namespace qxdk::qxir
