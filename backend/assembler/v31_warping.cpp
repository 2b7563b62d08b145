// The warping generator of the second generation: a feature map sampled on the DSU at positions
// moved by a motion-vector field.
#include <map>

#include "backend/assembler/v31_generators.h"
#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/roi_insts.h"
#include "march/v31_config.h"

namespace qxdk::v31 {
namespace {

constexpr uint32_t kDsu = static_cast<uint32_t>(isa::module_selector_t::DSU);

const std::map<uint32_t, isa::resizing_layout_t>& WarpingLayouts() {
  static const std::map<uint32_t, isa::resizing_layout_t> kLayouts = {
      {V31Config::L_2H_2W_64C, isa::resizing_layout_t::NHWC_2H2W32C},
      {V31Config::L_2H_32W_4C, isa::resizing_layout_t::NHCW_2H16W4C},
  };
  return kLayouts;
}

}  // namespace

V31BInstList assemble_warping(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  QXDK_ASSERT(config.GetTnxModule(inst) == kDsu);
  const auto* warp_inst = dynamic_cast<const WarpingInst*>(&inst);
  QXDK_ASSERT(warp_inst);
  const WarpingInst& warp = *warp_inst;
  if (warp.warping_mode_ == 3) QXDK_INTERNAL_ERROR("TNX2.5 does not support uv mode for warping");
  const Tensor& fout = *inst.GetOutput(0);
  const Tensor& feature = *inst.GetInput(0);
  const Tensor& field = *inst.GetInput(1);
  const T4<uint32_t> block = GetLayoutBlockShape(feature.GetLayout());
  if (!(feature.GetMinAlignment() % block == T4<uint32_t>(0, 0, 0, 0))) FailTensorAlignmentDim(feature);

  const tinfo in = MakeTensorInfo(config, inst, feature, {0, block.h - 1, block.w - 1, 0});
  const tinfo out = MakeTensorInfo(config, inst, fout);
  const tinfo mv = MakeTensorInfo(config, inst, field);

  auto dsu = std::make_shared<isa::V31Dsu>();
  dsu->SetPaddingValue(warp.warping_param_a_);
  dsu->SetPaddingValueUv(warp.warping_param_b_);
  dsu->SetPadMode(static_cast<isa::pad_mode_t>(warp.warping_param_e_));
  dsu->SetDsuFlagA(isa::dsu_flag_t::ON);
  dsu->SetDsuFlagB(true);
  // The unit's flags: C and D move unsigned input and output bytes into and out of the signed
  // range, E rounds the interpolated sum, G reads each vector as (y, x) instead of (x, y), as the
  // resize generation sets them too.
  dsu->SetDsuFlagC(warp.is_input_uint8_);
  dsu->SetDsuFlagD(warp.is_output_uint8_);
  dsu->SetResizingLayout(WarpingLayouts().at(config.GetFeatureLayoutSeries(feature.GetLayout())));
  dsu->SetInterpolationMode(static_cast<isa::interpolation_mode_t>(warp.warping_param_d_));
  dsu->SetDsuFlagE(warp.warping_flag_ != 0);
  const std::vector<int8_t> shifts = field.GetParentOrSelf()->GetShifts();
  const int32_t mv_shift = shifts.empty() ? 0 : shifts.front();
  if (mv_shift < 0 || mv_shift > 8) QXDK_INTERNAL_ERROR("warping motion vector shift should be [0, 8]");
  dsu->SetMvShift(static_cast<uint32_t>(mv_shift));
  const int32_t flat = warp.warping_param_c_;
  dsu->SetDsuFlagF((flat & 1) != 0);
  dsu->SetDsuFlagG(warp.map_order_yx_);
  if (warp.stride_h_ != warp.stride_w_) QXDK_INTERNAL_ERROR();
  dsu->SetStrideMinus1(warp.stride_h_ - 1);

  // The flat offset counts positions in rows of `divisor` columns.
  const int32_t divisor = static_cast<int32_t>(warp.kernel_w_);
  const int32_t q = flat == 0 || divisor == 0 ? 0 : flat / divisor;
  const int32_t r = flat == 0 || divisor == 0 ? 0 : flat % divisor;
  auto start = std::make_shared<isa::V31DsuResizeStart>();
  start->SetStartWFraction(0);
  start->SetStartHFraction(0);
  start->SetStartHInteger(q + (fout.root_offset.h + out.aligned_roi.coord.h) * static_cast<int32_t>(warp.stride_h_) +
                          warp.pad_h_);
  start->SetStartWInteger(r + (fout.root_offset.w + out.aligned_roi.coord.w) * static_cast<int32_t>(warp.stride_w_) +
                          warp.pad_w_);

  return {MakeRepeat(out, registers),
          MakeTensorRange(out),
          MakeTensorSize(out),
          MakeTensorStride(out),
          MakeTensorRange(in),
          MakeTensorSize(in),
          MakeTensorStride(in),
          MakeTensorRange(mv),
          MakeTensorStride(mv),
          start,
          dsu};
}

}  // namespace qxdk::v31
