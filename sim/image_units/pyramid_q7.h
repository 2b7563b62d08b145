// The Q7 pyramid unit model: set-up of its region tables and buffers, and the streaming plane
// pass that pushes every input row through all layers as soon as it exists.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/image_units/pyramid.h"
#include "sim/image_units/qxsim.h"

namespace qxsim_q7_ipu {

/// The region and factor tables of one plane pass (luma, or the halved chroma regions). Entries
/// of the down-sampling tables are indexed by layer k - 1 (layers 1 to 23).
struct PlaneTables {
  std::array<int32_t, 24> ds_factor{};
  std::array<int32_t, 23> ds_roi_l{}, ds_roi_t{}, ds_src_w{}, ds_src_h{};
  std::array<int32_t, 6> us_factor{};
  std::array<int32_t, 6> us_roi_l{}, us_roi_t{}, us_src_w{}, us_src_h{};
  uint32_t ds_layer_en = 0;
  uint32_t us_layer_en = 0;
};

/// One layer plane as the filters produced it: rows × width samples, rows contiguous.
struct PlaneLayer {
  std::vector<uint8_t> samples;
  uint32_t width = 0;
  uint32_t height = 0;
};

/// All layers of one plane pass. Layer 0 is the input plane itself and is not copied here.
struct PlanePyramid {
  std::array<PlaneLayer, 24> ds;
  std::array<PlaneLayer, 6> us;
  uint32_t maxk = 0;  // the highest down-sampling layer that produced a row
};

/// The streaming plane pass over a width × height plane (pitch width).
PlanePyramid RunPlanePass(const uint8_t* plane, uint32_t width, uint32_t height, const PlaneTables& tables);

class qxsim_pyramid_q7 : public qxsim_ipu::qxsim_pyramid {
 public:
  qxsim_pyramid_q7(qxsim_pym_ctrl_config_t control, qxsim_pym_ds_config_t down, qxsim_pym_us_config_t up);

  void process() override;

  /// One 8-bit plane through the unit (for the emulated camera): the base layers 4g take the
  /// whole previous base layer with factor 64, the ROI layers and up-sampling layers their
  /// records; regions are in the plane's own samples. Every layer comes back with the sizes the
  /// filters produced (not rounded to even).
  static PlanePyramid ProcessPlane(const uint8_t* plane, uint32_t width, uint32_t height,
                                   const qxsim_pym_ds_config_t& down_sample_config,
                                   const qxsim_pym_us_config_t& up_sample_config, uint32_t ds_layer_en,
                                   uint32_t us_layer_en);

  /// The tables of the luma pass (chroma = false) or of the chroma passes.
  PlaneTables Tables(bool chroma) const;

  qxsim_pym_ctrl_config_t control_config;
  qxsim_pym_ds_config_t down_sample_config;
  qxsim_pym_us_config_t up_sample_config;
  std::array<std::vector<uint8_t>, 24> ds_layer_y, ds_layer_u, ds_layer_v, ds_uv;
  std::vector<int32_t> ds_out_h, ds_out_w;
  std::array<std::vector<uint8_t>, 6> us_y, us_u, us_v, us_uv;
  std::vector<int32_t> us_out_h, us_out_w;
  std::array<int32_t, 24> ds_factor{};
  std::array<int32_t, 6> us_factor{};
  std::array<int32_t, 23> ds_roi_l{}, ds_roi_t{}, ds_src_w{}, ds_src_h{};
  std::array<int32_t, 23> ds_roi_l_uv{}, ds_roi_t_uv{}, ds_src_w_uv{}, ds_src_h_uv{};
  std::array<int32_t, 6> us_roi_l{}, us_roi_t{}, us_src_w{}, us_src_h{};
  std::array<int32_t, 6> us_roi_l_uv{}, us_roi_t_uv{}, us_src_w_uv{}, us_src_h_uv{};
};

}  // namespace qxsim_q7_ipu
