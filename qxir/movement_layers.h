// Data-movement layer kinds of the layer IR (gather, scatter, transpose, view, tile, crop, roll,
// space/batch, run-length, top-k and the input/output order): one class per kind, holding its
// attribute record. Front ends build a layer with the base constructor and then assign the
// attributes; the default constructor gives the defaults the archive readers start from.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qxir/layer.h"
#include "qxir/layer_kinds.h"

namespace qxdk::qxir {

/// Kind 74, "Topk": keeps the best-scored entries of a detection post-process. Only archives
/// create it; nothing reads its attributes, and it is written back as it was read.
class TopKLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(TopKLayer);
  using Layer::Layer;

  std::uint32_t topk = 0;                 ///< number of entries kept
  std::uint32_t score_channel_index = 0;  ///< the channel that holds the scores
};

/// Kind 77, "Tile": repeats its input along one dimension. The repetition is carried by the
/// tensors alone (the output differs from the input in at most one extent); no attributes.
class TileLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(TileLayer);
  using Layer::Layer;
};

/// Kind 79, "View": the input's elements, in their order, seen with another shape.
class ViewLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ViewLayer);
  using Layer::Layer;

  /// The output shape; empty means that the output tensor's own shape is the new shape.
  std::vector<std::uint32_t> shape;
};

/// Kind 80, "Transpose": output dimension i is input dimension perm[i].
class TransposeLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(TransposeLayer);
  using Layer::Layer;

  /// One 0-based input dimension index per output dimension; not checked here.
  std::vector<std::uint32_t> perm;
};

/// Kind 82, "CROP": cuts a window out of the height and width of an (N, H, W, C) input.
class CropLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(CropLayer);
  using Layer::Layer;

  /// {first column, first row, column past the window, row past the window}: rect[0] and
  /// rect[2] along W, rect[1] and rect[3] along H. Any length is stored; checkers want four.
  std::vector<std::uint32_t> rect;
};

/// Kind 84, "Scatter": the companion of GatherLayer on the way back from voxels; two inputs,
/// one 4-dimensional output, no attributes.
class ScatterLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(ScatterLayer);
  using Layer::Layer;
};

/// Kind 85, "Roll": rotates the elements by shifts[i] positions along dimension dims[i].
class RollLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(RollLayer);
  using Layer::Layer;

  std::vector<std::int32_t> shifts;
  /// 0-based dimension indices, one per entry of `shifts` (the lengths are checked later).
  std::vector<std::uint32_t> dims;
};

/// Kind 89, "RLE": run-length encoding of its input; no attributes.
class RleLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(RleLayer);
  using Layer::Layer;
};

/// Kind 90, "SpaceToBatch": (N, H, W, C) to (N * first * second, H / first, W / second, C).
class SpaceToBatchLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(SpaceToBatchLayer);
  using Layer::Layer;

  /// Block factors: along H in `first`, along W in `second`.
  std::pair<std::uint32_t, std::uint32_t> factor{0, 0};
};

/// Kind 91, "BatchToSpace": (N, H, W, C) to (N / (first * second), H * first, W * second, C).
class BatchToSpaceLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(BatchToSpaceLayer);
  using Layer::Layer;

  /// Block factors: along H in `first`, along W in `second`.
  std::pair<std::uint32_t, std::uint32_t> factor{0, 0};
};

/// Kind 92, "Gather": groups the points of a point cloud (one 2-D input) into voxels. Output 0
/// holds the gathered points [1, max_voxel, max_points, 4], output 1 one record of 4 values per
/// voxel [max_voxel, 4]. Its record holds the base part twice (see the archive body).
class GatherLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(GatherLayer);
  using Layer::Layer;

  std::vector<float> voxel_size;        ///< extent of one voxel along each axis
  std::vector<float> coors_range;       ///< the coordinate range divided into voxels
  std::uint32_t max_points = 0;         ///< point slots per voxel
  std::uint32_t max_voxel = 0;          ///< voxel slots
  std::vector<std::int32_t> norm_dims;  ///< point columns that are normalised
  std::vector<float> norm_range;        ///< normalisation bounds of those columns
  bool use_max = true;                  ///< voxel features are reduced by maximum
};

/// Kind 93, "OnnxGather": takes slices of input 0 (data) at the indices of input 1 along `axis_`.
class OnnxGatherLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(OnnxGatherLayer);
  using Layer::Layer;

  std::uint32_t axis_ = 0;  ///< 0-based axis of the data input
};

/// Kind 94, "GatherElements": picks elements of input 0 (data) by input 1 (indices of the same
/// rank) along `axis_`.
class GatherElementsLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(GatherElementsLayer);
  using Layer::Layer;

  std::uint32_t axis_ = 0;  ///< 0-based axis of the data input
};

/// Kind 95, "TopK": the k largest or smallest elements of its input along dimension `dim`.
/// Output 0 holds the values, output 1 (where present) their indices.
class TopKElementsLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(TopKElementsLayer);
  using Layer::Layer;

  std::uint32_t k = 0;
  std::uint32_t dim = 0;
  bool largest = true;  ///< false: the smallest elements
  bool sorted = false;  ///< the selected elements come in sorted order
  /// Asks for the indices; whether the layer has the indices output is given by its number of
  /// outputs alone, and nothing reads this flag.
  bool index = true;
};

/// Kind 98, "InputOutputOrder": computes nothing; fixes the order of the model's inputs and
/// outputs by tensor name. A model holds at most one.
class InputOutputOrderLayer : public Layer {
  QXIR_LAYER_KIND_MEMBERS(InputOutputOrderLayer);
  using Layer::Layer;

  std::vector<std::string> input_tensor_name_list_;
  std::vector<std::string> output_tensor_name_list_;
};

}  // namespace qxdk::qxir
