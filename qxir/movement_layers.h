// Data-movement layer kinds of the layer IR (gather, scatter, transpose, view, tile, crop, roll,
// space/batch, run-length, top-k and the input/output order): one class per kind, holding its
// attribute record.
#pragma once

#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 74, "Topk".
class TopKLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(TopKLayer);
  using Layer::Layer;
};

/// Kind 77, "Tile".
class TileLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(TileLayer);
  using Layer::Layer;
};

/// Kind 79, "View".
class ViewLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ViewLayer);
  using Layer::Layer;
};

/// Kind 80, "Transpose".
class TransposeLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(TransposeLayer);
  using Layer::Layer;
};

/// Kind 82, "CROP".
class CropLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(CropLayer);
  using Layer::Layer;
};

/// Kind 84, "Scatter".
class ScatterLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ScatterLayer);
  using Layer::Layer;
};

/// Kind 85, "Roll".
class RollLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(RollLayer);
  using Layer::Layer;
};

/// Kind 89, "RLE".
class RleLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(RleLayer);
  using Layer::Layer;
};

/// Kind 90, "SpaceToBatch".
class SpaceToBatchLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SpaceToBatchLayer);
  using Layer::Layer;
};

/// Kind 91, "BatchToSpace".
class BatchToSpaceLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(BatchToSpaceLayer);
  using Layer::Layer;
};

/// Kind 92, "Gather".
class GatherLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(GatherLayer);
  using Layer::Layer;
};

/// Kind 93, "OnnxGather".
class OnnxGatherLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(OnnxGatherLayer);
  using Layer::Layer;
};

/// Kind 94, "GatherElements".
class GatherElementsLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(GatherElementsLayer);
  using Layer::Layer;
};

/// Kind 95, "TopK".
class TopKElementsLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(TopKElementsLayer);
  using Layer::Layer;
};

/// Kind 98, "InputOutputOrder".
class InputOutputOrderLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(InputOutputOrderLayer);
  using Layer::Layer;
};

}  // namespace qxdk::qxir
