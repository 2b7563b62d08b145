// The Q7A pyramid unit model: the geometry of every layer plane, worked out at creation, and the
// layer-by-layer processing that fills the layer buffers.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/image_units/pyramid.h"
#include "sim/image_units/qxsim.h"

namespace qxsim_q7a_ipu {

/// The geometry of one layer plane (luma or chroma).
struct qxsim_pym_layer_t {
  int32_t factor = 0;
  int32_t roi_l = 0;
  int32_t roi_t = 0;
  int32_t src_w = 0;
  int32_t src_h = 0;
  int32_t out_w = 0;
  int32_t out_h = 0;
  int32_t enable = 0;
};

class qxsim_pyramid_q7a : public qxsim_ipu::qxsim_pyramid {
 public:
  qxsim_pyramid_q7a(qxsim_pym_ctrl_config_t control, qxsim_pym_ds_config_t down, qxsim_pym_us_config_t up);

  void process() override;

  qxsim_pym_ctrl_config_t control_config;
  qxsim_pym_ds_config_t down_sample_config;
  qxsim_pym_us_config_t up_sample_config;
  uint32_t ds_layer_en;
  uint32_t ds_uv_bypass;
  uint32_t us_layer_en;
  uint32_t us_uv_bypass;
  std::array<qxsim_pym_layer_t, 24> ds_layer{}, ds_layer_uv{};
  std::array<qxsim_pym_layer_t, 6> us_layer{}, us_layer_uv{};
  std::array<std::vector<uint8_t>, 24> ds_y, ds_u, ds_v;
  std::array<std::vector<uint8_t>, 6> us_y, us_u, us_v;
  std::array<std::vector<uint8_t>, 24> ds_uv;
  std::array<std::vector<uint8_t>, 6> us_uv;

 private:
  void PlanePass(int pass);
};

}  // namespace qxsim_q7a_ipu
