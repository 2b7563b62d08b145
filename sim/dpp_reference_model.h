// The bit-exact model of the first generation's detection post-process unit: box decoding with an
// exponent table, score thresholds, the bounded candidate list with its overflow register, the
// descending sort (bucket or stable), per-class suppression, the candidate list carried from block
// to block, and the packing of the final boxes into the model's output element types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/t4.h"

namespace qxdk {

/// A dense 4-D array: a shape and n x h x w x c values in n-major order.
template <typename T>
struct ShapedData {
  T4<uint32_t> shape;
  std::vector<T> data;

  /// The element at `coord`; outside the shape, the shape's index error.
  T& At(const T4<uint32_t>& coord);
};

/// The shape and zeros.
template <typename T>
ShapedData<T> MakeShapedData(const T4<uint32_t>& shape);
/// The shape and a copy of `bytes`; a count other than the shape's is the internal error "The data
/// size and dimension does not match".
ShapedData<int8_t> MakeShapedData(const T4<uint32_t>& shape, const std::vector<int8_t>& bytes);

/// The unit's parameters (InitDppParam gives the defaults).
struct DppParam {
  int32_t fill_value = -1;
  int32_t nms_iou_threshold = 128;
  int32_t max_output_boxes = 300;
  int32_t nms_score_gap = 0;
  int32_t center_exponent = 6;
  int32_t score_threshold = 0;
  int32_t image_h = 1024;
  int32_t image_w = 1024;
  int32_t lfsr_seed = 1;
  std::vector<uint8_t> clip_to_image;
  std::vector<int32_t> anchor_start;
  std::vector<int32_t> num_classes;
  std::vector<int32_t> class_offset;
  std::vector<int32_t> class_threshold_ids;
  std::vector<int32_t> class_thresholds;
  std::vector<int32_t> stride_h;
  std::vector<int32_t> stride_w;
  std::vector<int32_t> num_anchors;
  std::vector<int32_t> tile_h;
  std::vector<int32_t> tile_w;
  bool skip_nms = false;
  bool use_stable_sort = false;
  bool fixed_image_size = true;
  bool stable_sort_disabled = false;
};

void InitDppParam(DppParam& param);

/// Where a branch's input lies in the full feature map: value 1 the first row, 2 the first
/// column, 5 the height, 6 the width; the others are not read.
struct DppBranchRoi {
  int32_t values[8] = {};
};

/// Everything one run of the model needs.
struct DppInput {
  std::vector<ShapedData<int8_t>> inputs;
  ShapedData<int32_t> anchors;
  ShapedData<int32_t> exp_table;
  ShapedData<int16_t> carried_list;
  DppParam param;
  int8_t exp_shift = 0;
  int32_t batch = 1;
  std::vector<int32_t> image_info;
  bool first_block = true;
  bool last_block = true;
  std::vector<DppBranchRoi> branch_rois;
  std::string dump_prefix;
};

/// Copies the tensors, moves `param` and `dump_prefix` in, sets the batch to 1, and checks the
/// input (internal errors with an empty message): a block that is not the last needs a carried
/// list of more than 24571 words; one branch region per input, of the input's height and width;
/// without a fixed image size, at least two image-info values.
DppInput MakeDppInput(const std::vector<ShapedData<int8_t>>& inputs, const ShapedData<int32_t>& anchors,
                      const ShapedData<int32_t>& exp_table, const ShapedData<int16_t>& carried_list, DppParam param,
                      int8_t exp_shift, bool first_block, bool last_block, const std::vector<DppBranchRoi>& branch_rois,
                      const std::vector<int32_t>& image_info, std::string dump_prefix);

/// The model's output: the final boxes (last block) or the candidate list, and per batch the
/// candidates after thresholding and the boxes kept.
struct DppResult {
  ShapedData<int16_t> output;
  std::vector<int32_t> counts_after_threshold;
  std::vector<int32_t> kept_counts;
};

/// One run of the unit over `input`. Every read and write of a candidate list is range-checked: a
/// list that cannot hold its candidates is an internal error.
DppResult RunDppReferenceModel(const DppInput& input);

/// The final boxes (N, H, W, 6) as the bytes of the six element types (int8, uint8 or int16 each),
/// w = bytes per box / 2 int16 words per box; rows below the batch's count must fit their types.
ShapedData<int16_t> PackDppOutput(const ShapedData<int16_t>& result, const std::vector<int32_t>& counts,
                                  const std::vector<uint32_t>& element_types);

}  // namespace qxdk
