// The parameter record of the detection post-process: held by the layer IR's detection
// post-process layer and copied whole into the instruction IR's detection post-process instruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxdk {

/// Anchor decoding over one or more feature maps, per-class thresholds, sorting and non-maximum
/// suppression on the post-process unit. The per-feature lists hold one entry per feature input.
/// The record checks no value: the limits quoted below are the model checkers' business. It owns
/// its lists by value; copying copies them, moving takes them over and leaves the source's lists
/// empty (its scalars stay as they were).
struct DetectionPostProcessAttr {
  /// The value that marks a block size as not set.
  static constexpr std::int32_t kUnsetBlockSize = -1;
  /// The number of entries of a default block-size list.
  static constexpr std::size_t kDefaultBlockSizeCount = 5;

  std::int32_t padding_value = -1;         ///< value of padded feature elements
  std::int32_t nms_threshold = 128;        ///< overlap threshold of the suppression (an integer)
  std::int32_t nms_output_bbox_num = 300;  ///< most boxes output (0 to 4096)
  std::int32_t nms_margin = 0;
  std::int32_t score_shift = 6;
  std::int32_t box_filter_threshold = 0;  ///< score threshold of the box filter (-128 to 127)
  std::int32_t image_h = 1024;            ///< used while `image_size_fixed` is set
  std::int32_t image_w = 1024;
  std::int32_t initial_seed = 1;                      ///< initial seed of the post-process unit
  std::vector<std::uint8_t> use_clipping_list;        ///< per feature input: whether its boxes are clipped
  std::vector<std::int32_t> anchor_start_addr;        ///< per feature input: first anchor
  std::vector<std::int32_t> class_num_list;           ///< per feature input: number of classes (1 to 64)
  std::vector<std::int32_t> class_offset_list;        ///< per feature input: offset added to its class indexes
  std::vector<std::int32_t> class_threshold_indexes;  ///< classes with a threshold of their own
  std::vector<std::int32_t> class_threshold_values;   ///< their thresholds, in the same order
  std::vector<std::int32_t> feature_stride_h;         ///< per feature input: vertical stride (a power of two)
  std::vector<std::int32_t> feature_stride_w;         ///< per feature input: horizontal stride (a power of two)
  std::vector<std::int32_t> num_anchors;              ///< per feature input: number of anchors (1 to 64)
  /// Per feature input: block height of the processing (a power of two), or kUnsetBlockSize.
  std::vector<std::int32_t> __h_block_size_list__ = std::vector<std::int32_t>(kDefaultBlockSizeCount, kUnsetBlockSize);
  /// Per feature input: block width (a power of two), or kUnsetBlockSize.
  std::vector<std::int32_t> __w_block_size_list__ = std::vector<std::int32_t>(kDefaultBlockSizeCount, kUnsetBlockSize);
  bool skip_nms = false;
  bool stable_sort = false;
  /// The image is `image_h` x `image_w`; when false its size comes from the image-information input.
  bool image_size_fixed = true;
  bool use_special_sort = false;
};

}  // namespace qxdk
