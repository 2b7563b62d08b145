// What the pyramid tests share: configuration records, images and the handle calls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "sim/image_units/qxsim.h"

namespace qxsim_ipu::testing {

struct FirstGenerationConfig {
  qxsim_pym_ctrl_config_t control{};
  qxsim_pym_ds_config_t down{};
  qxsim_pym_us_config_t up{};
};

/// A w × h input with every layer 0 to ds_layer_en base layers only.
inline FirstGenerationConfig BaseConfig(uint32_t w, uint32_t h, uint32_t ds_layer_en = 23) {
  FirstGenerationConfig c;
  c.control = {w, h, ds_layer_en, 0, 0, 0};
  return c;
}

/// A semi-planar 4:2:0 image of random samples.
struct Image {
  std::vector<uint8_t> y;
  std::vector<uint8_t> uv;
};

inline Image RandomImage(uint32_t w, uint32_t h, uint32_t seed, bool full_height_chroma = false) {
  std::mt19937 random(seed);
  Image image;
  image.y.resize(static_cast<size_t>(w) * h);
  image.uv.resize(full_height_chroma ? static_cast<size_t>(w) * h : static_cast<size_t>(w) * ((h + 1) / 2));
  for (auto& v : image.y) v = static_cast<uint8_t>(random());
  for (auto& v : image.uv) v = static_cast<uint8_t>(random());
  return image;
}

/// The bytes of an image record: height rows of width bytes at its stride, and height / 2 rows of
/// its interleaved chroma.
inline std::vector<uint8_t> LumaBytes(const qxsim_image_t& image) {
  std::vector<uint8_t> out;
  const auto* y = reinterpret_cast<const uint8_t*>(image.y_addr);
  for (uint32_t r = 0; r < image.height && y != nullptr; ++r) {
    out.insert(out.end(), y + static_cast<size_t>(r) * image.stride,
               y + static_cast<size_t>(r) * image.stride + image.width);
  }
  return out;
}
inline std::vector<uint8_t> ChromaBytes(const qxsim_image_t& image) {
  std::vector<uint8_t> out;
  const auto* uv = reinterpret_cast<const uint8_t*>(image.uv_addr);
  for (uint32_t r = 0; r < image.height / 2 && uv != nullptr; ++r) {
    out.insert(out.end(), uv + static_cast<size_t>(r) * image.stride,
               uv + static_cast<size_t>(r) * image.stride + image.width);
  }
  return out;
}

}  // namespace qxsim_ipu::testing
