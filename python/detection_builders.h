// The correlation, detection post-process and selection constructors (filter, top-k and
// channel maximum).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

// Declares constructors for correlation, detection post-process, box filter, top-k and channel
// maximum layers. Each takes the names of its input tensors as strings, together with a layer name
// and the layer's parameters. The declarations hand back strings rather than tensor or layer
// objects: one string, or a vector where a constructor can report two outputs. Many neighbouring
// parameters share a type, so argument order is part of the contract and the compiler will not
// catch a swap.
std::string CreateCorrelationLayer(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                   int kernel_size, int max_displacement, int stride1, int stride2, int pad_size,
                                   bool is_multiply, const std::string& output_type, const std::string& output);
// Takes the arguments of CreateCorrelationLayer in the same order, then the quantisation values.
// `inter_right_shift` is one unsigned number, while the other three are lists. `accu_right_shift`
// comes before `output_scale` here; since both have the same type, swapping them still compiles.
std::string CreateSCorrelationLayer(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                    int kernel_size, int max_displacement, int stride1, int stride2, int pad_size,
                                    bool is_multiply, const std::string& output_type, const std::string& output,
                                    std::uint32_t inter_right_shift, const std::vector<std::int32_t>& accu_right_shift,
                                    const std::vector<std::int32_t>& output_scale,
                                    const std::vector<std::int32_t>& output_right_shift);

// Eleven integer lists follow one another from `anchor_values` to `feature_stride_w`, then three
// flags and eight integers, so a call is best checked position by position against this
// declaration. `nms_threshold` is an integer here, whereas CreateRcnnPostPorcessLayer takes a
// float under the same name.
std::string CreateDetectionPostProcessLayer(
    const std::vector<std::string>& features, const std::string& layer_name, const std::string& anchor_table,
    const std::string& exp_table, const std::string& image_info, const std::vector<std::int32_t>& anchor_values,
    const std::vector<std::int32_t>& exp_values, const std::vector<std::int32_t>& num_anchors,
    const std::vector<std::int32_t>& class_num_list, const std::vector<std::int32_t>& score_shift,
    const std::vector<std::int32_t>& h_block_sizes, const std::vector<std::int32_t>& w_block_sizes,
    const std::vector<std::int32_t>& class_offset_list, const std::vector<std::int32_t>& anchor_start_addr,
    const std::vector<std::int32_t>& feature_stride_h, const std::vector<std::int32_t>& feature_stride_w,
    bool use_clipping, bool image_size_fixed, bool stable_sort, std::int32_t image_h, std::int32_t image_w,
    std::int32_t exp_table_shift, std::int32_t box_filter_threshold, std::int32_t initial_seed,
    std::int32_t nms_threshold, std::int32_t nms_margin, std::int32_t nms_output_bbox_num, const std::string& output);

/// Returns the names of the int16 box output and the float32 box output.
std::vector<std::string> CreateRcnnPostPorcessLayer(const std::string& layer_name, const std::string& boxes,
                                                    const std::string& scores, const std::string& deltas,
                                                    const std::string& image_info, std::uint32_t original_img_h,
                                                    std::uint32_t original_img_w, float nms_threshold,
                                                    std::uint32_t class_number, std::uint32_t nms_top_n,
                                                    float score_threshold, const std::vector<float>& bbox_delta_mean,
                                                    const std::vector<float>& bbox_delta_std, bool image_size_fixed,
                                                    const std::string& output0, const std::string& output1);

// `threshold` is signed, but the box limit and the two channel bounds are unsigned: a C++ caller
// passing -1 as a bound would hand over 4294967295.
std::string CreateFilterLayer(const std::vector<std::string>& inputs, const std::string& layer_name,
                              std::int32_t anchor_num, std::int32_t threshold, std::uint32_t max_box_num,
                              std::uint32_t start_channel, std::uint32_t end_channel, const std::string& mode,
                              const std::string& output);
/// The values output's name, then, when `index` is set, the index output's ("index_" + output).
std::vector<std::string> CreateTopKElementsLayer(const std::string& input, const std::string& layer_name,
                                                 std::uint32_t k, std::uint32_t dim, bool largest, bool sorted,
                                                 bool index, const std::string& index_type, const std::string& output);
// The result is a single string even with both `keep_score` and `keep_index` set, unlike
// CreateTopKElementsLayer, which returns a vector. The three flags are adjacent and of one type,
// so their order matters.
std::string CreateChannelMax(const std::string& input, const std::string& layer_name, bool keep_score, bool keep_index,
                             bool run_length_encoding, std::int32_t class_offset, std::int32_t group_number,
                             const std::string& output);

}  // namespace qxir_helper
