// The ROI resize generator of the second generation: a region of an int8 feature scaled on the
// DSU, its source start and step as fixed-point words.
#include <map>

#include "backend/assembler/v31_generators.h"
#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/roi_insts.h"
#include "march/v31_config.h"

namespace qxdk::v31 {
namespace {

constexpr uint32_t kDsu = static_cast<uint32_t>(isa::module_selector_t::DSU);

const std::map<int32_t, isa::pad_mode_t>& PadModes() {
  static const std::map<int32_t, isa::pad_mode_t> kModes = {{0, isa::pad_mode_t::MODE_0}, {1, isa::pad_mode_t::MODE_1}};
  return kModes;
}

const std::map<uint32_t, isa::resizing_layout_t>& ResizingLayouts() {
  static const std::map<uint32_t, isa::resizing_layout_t> kLayouts = {
      {LAYOUT_NHCW_2H16W4C, isa::resizing_layout_t::NHCW_2H16W4C},
      {LAYOUT_NHCW_2H32W4C, isa::resizing_layout_t::NHCW_2H16W4C},
      {LAYOUT_CNHW_2H16W4C, isa::resizing_layout_t::NHCW_2H16W4C},
      {LAYOUT_CNHW_2H32W4C, isa::resizing_layout_t::NHCW_2H16W4C},
      {LAYOUT_NHCW_2H2W64C, isa::resizing_layout_t::NHWC_2H2W32C},
      {LAYOUT_NHWC_2H2W64C, isa::resizing_layout_t::NHWC_2H2W32C},
      {LAYOUT_NHCW_2H2W32C, isa::resizing_layout_t::NHWC_2H2W32C},
      {LAYOUT_NHWC_2H2W32C, isa::resizing_layout_t::NHWC_2H2W32C},
  };
  return kLayouts;
}

}  // namespace

int32_t MapResizeCoord(int64_t a, uint32_t axis, const Tensor& input, uint32_t bits, const tinfo& input_info) {
  const int64_t off = input.root_offset.dim(axis);
  const int64_t end = off + input.GetRealDim().dim(axis);
  const int64_t s = input_info.aligned_roi.coord.dim(axis);
  if (a < 0) {
    if (off == 0) return static_cast<int32_t>(a >> bits);
    QXDK_INTERNAL_ERROR("resizing from negative coord, so child should start from 0");
  }
  // A start past the input's end reads the padding beyond it, as a start before it does; only a
  // view that ends where its root ends has padding there rather than its root's next rows.
  if (a >= (end << bits) && end != static_cast<int64_t>(input.GetParentOrSelf()->GetRealDim().dim(axis))) {
    QXDK_INTERNAL_ERROR("resizing from outside the feature");
  }
  return static_cast<int32_t>((a >> bits) - off - s);
}

V31BInstList assemble_roi_resize(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  QXDK_ASSERT(config.GetTnxModule(inst) == kDsu);
  const auto* roiresize_inst = dynamic_cast<const RoiResizeInst*>(&inst);
  QXDK_ASSERT(roiresize_inst);
  const RoiResizeInst& resize = *roiresize_inst;
  const Tensor& fin = *inst.GetInput(0);
  const Tensor& fout = *inst.GetOutput(0);
  if (fin.GetElementType() != ELEMENT_TYPE_INT8 || fout.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  const tinfo out = MakeTensorInfo(config, inst, fout);
  const T4<uint32_t> block = GetLayoutBlockShape(fin.GetLayout());
  if (!(fin.GetMinAlignment() % block == T4<uint32_t>(0, 0, 0, 0))) FailTensorAlignmentDim(fin);
  const tinfo in = MakeTensorInfo(config, inst, fin, {0, block.h - 1, block.w - 1, 0});

  auto dsu = std::make_shared<isa::V31Dsu>();
  dsu->SetPaddingValue(resize.padding_value_);
  dsu->SetPaddingValueUv(resize.padding_value_uv_);
  dsu->SetPadMode(PadModes().at(resize.pad_mode_));
  dsu->SetDsuFlagA(isa::dsu_flag_t::ON);
  dsu->SetDsuFlagB(false);
  // The unit's sign conversions of its input and output: unsigned bytes are resized as signed ones.
  dsu->SetDsuFlagC(resize.is_input_uint8_);
  dsu->SetDsuFlagD(resize.is_output_uint8_);
  dsu->SetResizingLayout(ResizingLayouts().at(fin.GetLayout()));
  dsu->SetInterpolationMode(static_cast<isa::interpolation_mode_t>(resize.interpolation_mode_));
  // The unit rounds its blend when the resize asks for it: a resize of the single interpolation
  // does, the two halves that stand in for a resize interpolating twice truncate each stage.
  const bool single = resize.intermediate_result_type_ == 2;
  dsu->SetDsuFlagE(resize.interpolate_with_rounding_);
  dsu->SetMvShift(0);
  dsu->SetDsuFlagF(false);
  dsu->SetDsuFlagG(false);
  dsu->SetStrideMinus1(0);

  const uint32_t bits = config.roi_resize_precision_bits;  // the fraction bits of steps and coordinates
  if (resize.step_decimal_bit_num_[0] != static_cast<int32_t>(bits) ||
      resize.step_decimal_bit_num_[1] != static_cast<int32_t>(bits)) {
    QXDK_INTERNAL_ERROR("resizing inst should already adjusted to hardware decimal bit number");
  }
  const int64_t fraction_mask = (int64_t{1} << bits) - 1;
  const int64_t sh = resize.step_with_decimal_[0];
  const int64_t sw = resize.step_with_decimal_[1];
  auto step = std::make_shared<isa::V31DsuResizeStep>();
  step->SetStepHInteger(static_cast<int32_t>(sh >> bits));
  step->SetStepWInteger(static_cast<int32_t>(sw >> bits));
  step->SetStepHFraction(static_cast<uint32_t>(sh & fraction_mask));
  step->SetStepWFraction(static_cast<uint32_t>(sw & fraction_mask));

  const Roi written = inst.GetOutputWrittenRoi();
  // A negative step reads its region backwards from the far end, where the region's inference
  // placed the rows and columns it loads.
  const HwPair<int32_t> origin = resize.GetStartOffsets();
  const int64_t h_start = origin[0] + sh * written.coord.h;
  const int64_t w_start = origin[1] + sw * written.coord.w;
  auto start = std::make_shared<isa::V31DsuResizeStart>();
  start->SetStartHInteger(MapResizeCoord(h_start, 1, fin, bits, in));
  start->SetStartWInteger(MapResizeCoord(w_start, 2, fin, bits, in));
  start->SetStartHFraction(static_cast<uint32_t>(h_start & fraction_mask));
  start->SetStartWFraction(static_cast<uint32_t>(w_start & fraction_mask));
  const bool fractional = ((sh | sw | h_start | w_start) & fraction_mask) != 0;
  if (fractional && !single) QXDK_INTERNAL_ERROR("v31 only support one-time interpolation");

  return {MakeRepeat(out, registers),
          MakeTensorRange(out),
          MakeTensorSize(out),
          MakeTensorStride(out),
          MakeTensorRange(in),
          MakeTensorSize(in),
          MakeTensorStride(in),
          start,
          step,
          dsu};
}

}  // namespace qxdk::v31
