// The concatenation and RoiAlign constructors: layers with several inputs joined into one output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

/// Joins two or more inputs of one rank along `axis`; the other dimensions must agree.
std::string CreateConcatLayer(const std::vector<std::string>& inputs, const std::string& layer_name, int axis,
                              const std::string& output_type, const std::string& output);

/// Pools one patch per box out of the int8 features; the output is (boxes, height, width,
/// channels of the first feature).
std::string CreateRoiAlignLayer(const std::vector<std::string>& features, const std::string& layer_name,
                                const std::string& boxes, const std::vector<std::int32_t>& output_shape,
                                const std::vector<std::uint32_t>& feature_stride_h,
                                const std::vector<std::uint32_t>& feature_stride_w, std::int32_t base_image_scale,
                                std::int32_t middle_layer_id, float ignore_score_value, std::int32_t num_pooling,
                                std::int32_t max_num_pooling, const std::string& pool_method,
                                const std::string& padding_mode, std::int32_t area_index, bool clip_box,
                                bool box_augmentation, const std::vector<float>& box_augmentation_params,
                                bool use_box_scale, const std::vector<float>& box_scale_params, bool legacy_roi,
                                bool is_fpn_roiresize, bool light_inter_linear, bool aligned, std::int32_t step_shift,
                                bool correct_roi, const std::string& output_type, const std::string& output);

}  // namespace qxir_helper
