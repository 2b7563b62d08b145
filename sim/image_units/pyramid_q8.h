// The Q8 pyramid unit model: the configuration check, the model with its dimension tables and
// output buffers, its image kernels and its processing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/image_units/pyramid.h"
#include "sim/image_units/qxsim.h"

namespace qxsim_q8_ipu {

/// The range, alignment and extent checks of a configuration, in order; the first failure writes
/// its line to the error stream and ends the check. True when the configuration is accepted.
bool checkVorlekPyramidConfigLegacy(const qxsim_pym_vorlek_config_t* config);

/// The bilinear chain: layer k (k < count) is the 2×2 rounded mean of layer k - 1, layer 0 of the
/// w × h source; each layer is stored at a pitch equal to its width into layers[k].
void BilinearChain(const uint8_t* source, uint32_t w, uint32_t h, int32_t count, uint8_t* const* layers);

/// The Gaussian chain: 5 × 5 taps centred on every second sample, with the border rule of
/// pad_mode (0 mirror, 1 repeat, 2 the pad sample), the final rounded shift and a clamp to 0-255.
void GaussianChain(const uint8_t* source, uint32_t w, uint32_t h, int32_t count, int32_t pad_mode, uint8_t pad,
                   const qxsim_pym_filter_coef_t& coef, uint8_t* const* layers);

/// The ROI resampler over a source of source_w × source_h samples at pitch `pitch`: bilinear
/// interpolation with 8-bit weights at 16.16 positions, into dst at row stride `stride`. Positions
/// past the source read its last row or column.
void ResampleRoi(const uint8_t* source, uint32_t pitch, uint32_t source_w, uint32_t source_h, int32_t top, int32_t left,
                 uint32_t out_w, uint32_t out_h, uint32_t step_h, uint32_t step_v, int32_t phase_h, int32_t phase_v,
                 uint8_t* dst, size_t stride);

/// The source with one repeated sample around it: (w + 2) × (h + 2).
std::vector<uint8_t> EdgeReplicatedCopy(const uint8_t* source, uint32_t w, uint32_t h);

class qxsim_pyramid_q8 : public qxsim_ipu::qxsim_pyramid {
 public:
  static constexpr int32_t SNSTEP_ = 65536;

  explicit qxsim_pyramid_q8(const qxsim_pym_vorlek_config_t& configuration);

  void process() override;

  /// Stores an input image by the configured format (1 yuv420sp, 2 yuv422sp).
  void SetInput(const uint8_t* y, const uint8_t* uv);

  qxsim_pym_vorlek_config_t config;
  std::array<qxsim_pym_vorlek_roi_config_t, 6> ds_roi_uv{};
  qxsim_pym_vorlek_roi_config_t us_roi_uv{};
  std::array<bool, 6> ds_enable{}, ds_uv_enable{};
  bool us_enable = false;
  bool us_uv_enable = false;
  std::array<qxsim_pym_basic_config_t, 5> bl_basic_uv{}, gs_basic_uv{};
  std::array<uint32_t, 5> bl_width{}, bl_height{}, gs_width{}, gs_height{};
  std::array<uint32_t, 5> bl_uv_width{}, bl_uv_height{}, gs_uv_width{}, gs_uv_height{};
  std::array<std::vector<uint8_t>, 5> bl_y, bl_u, bl_v, bl_uv;
  std::array<std::vector<uint8_t>, 5> gs_y, gs_u, gs_v, gs_uv;
  std::array<std::vector<uint8_t>, 6> ds_y, ds_u, ds_v, ds_uv;
  std::vector<uint8_t> us_y, us_u, us_v, us_uv;
};

}  // namespace qxsim_q8_ipu
