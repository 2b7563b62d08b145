// The gather-by-index, gather-elements and scatter constructors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxir_helper {

/// Slices of `data` along `axis` taken by an indices tensor made here from its shape and values.
std::string CreateOnnxGatherLayer(const std::string& data, const std::string& layer_name, const std::string& indices,
                                  const std::vector<std::uint32_t>& indices_shape,
                                  const std::vector<int>& indices_values, std::uint32_t axis,
                                  const std::string& output);
/// Slices of `data` along `axis` taken by a registered indices tensor.
std::string CreateOnnxGatherLayer(const std::string& data, const std::string& indices, const std::string& layer_name,
                                  std::uint32_t axis, const std::string& output);
std::string CreateGatherElementsLayer(const std::string& data, const std::string& indices,
                                      const std::string& layer_name, std::uint32_t axis, const std::string& output);
/// An int8 output (S[0], S[2], S[3], dimension 1 of the features).
std::string CreateScatterLayer(const std::string& features, const std::string& input2,
                               const std::vector<std::uint32_t>& output_shape, const std::string& layer_name,
                               const std::string& output);

}  // namespace qxir_helper
