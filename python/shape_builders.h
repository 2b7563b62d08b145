// The shape builders: reshape, slice, split, batch-to-space and space-to-batch, crop, transpose,
// tile and roll. Each looks its input up, checks its arguments before it creates anything, infers
// the output shape and registers one layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

/// `output_shape` is read by the modes nhwc_reinterpret_cast, window_partition and window_reverse;
/// `upscale_factor` (height, width) must have two values in every mode and is kept to 8 bits.
std::string CreateReshapeLayer(const std::string& input, const std::string& layer_name, const std::string& mode,
                               const std::vector<std::int32_t>& output_shape, const std::string& output,
                               const std::vector<std::int32_t>& upscale_factor);
/// The Python face: argument 5 is converted and not used.
std::string CreateReshapeLayer(const std::string& input, const std::string& layer_name, const std::string& mode,
                               const std::vector<std::int32_t>& output_shape, const std::string& unused,
                               const std::string& output, const std::vector<std::int32_t>& upscale_factor);

/// Negative begin and end values count from the end; missing dimensions are taken whole.
std::string CreateSliceLayer(const std::string& input, const std::string& layer_name, std::vector<std::int32_t> begin,
                             std::vector<std::int32_t> end, std::vector<std::int32_t> step,
                             const std::string& output_type, const std::string& output);

/// Parts of dimension `dim`: `count` equal parts when `sizes` is empty, parts of the one size
/// when it has one entry, the sizes as given otherwise. Outputs are named output + "." + i.
std::vector<std::string> CreateSplitLayer(const std::string& input, const std::string& layer_name, std::int32_t dim,
                                          std::uint32_t count, std::vector<std::uint32_t> sizes,
                                          const std::string& output_type, const std::string& output);

std::string CreateBatchToSpaceLayer(const std::string& input, const std::string& layer_name,
                                    std::vector<std::uint32_t> factor, const std::string& output_type,
                                    const std::string& output);
std::string CreateSpaceToBatchLayer(const std::string& input, const std::string& layer_name,
                                    std::vector<std::uint32_t> factor, const std::string& output_type,
                                    const std::string& output);

/// `rect` is left, top, right, bottom (right and bottom exclusive); the output is int8.
std::string CreateCropLayer(const std::string& input, const std::string& layer_name, std::vector<std::uint32_t> rect,
                            const std::string& output);
/// Output dimension i is input dimension perm[i].
std::string CreateTransposeLayer(const std::string& input, const std::string& layer_name,
                                 std::vector<std::uint32_t> perm, const std::string& output);

/// Dimension `dim` repeated `count` times.
std::string CreateTileLayer(const std::string& input, const std::string& layer_name, int dim, std::uint32_t count,
                            const std::string& output);
/// The shifts and dimensions are stored as given; the output is int8 of the input's shape.
std::string CreateRollLayer(const std::string& input, const std::vector<std::int32_t>& shifts,
                            const std::vector<std::uint32_t>& dims, const std::string& layer_name,
                            const std::string& output);

}  // namespace qxir_helper
