// ROI inference of the ROI resizer and of reshape: RoiResizeInst (its fixed-point steps and start
// offsets, math, touching and forward rules, tensor granularity and restriction text),
// ReshapeInst's thirteen modes, and the reorder's touching rule and restriction text.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/roi_inference.h"
#include "inst/roi_insts.h"
#include "inst/roi_rule_helpers.h"
#include "inst/view_insts.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

constexpr int32_t kStepUnset = std::numeric_limits<int32_t>::max();

// Floor and ceiling of x to a multiple of `unit` (> 0), toward minus and plus infinity.
int64_t FloorTo(int64_t x, int64_t unit) { return (x >= 0 ? x / unit : -((-x + unit - 1) / unit)) * unit; }
int64_t CeilTo(int64_t x, int64_t unit) { return -FloorTo(-x, unit); }
int64_t FloorDiv(int64_t x, int64_t unit) { return FloorTo(x, unit) / unit; }

}  // namespace

// ---- Fixed-point steps ----

int32_t ComputeResizeStep(uint32_t size, uint32_t out_size, uint32_t bits) {
  if (size == 0) QXDK_INTERNAL_ERROR("input size is 0 when calculating ROIResize step");
  if (out_size == 0) QXDK_INTERNAL_ERROR("output size is 0 when calculating ROIResize step");
  QXDK_ASSERT(bits < 32);
  const uint64_t step = (static_cast<uint64_t>(size) << bits) / out_size;
  QXDK_ASSERT(step <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
  return static_cast<int32_t>(step);
}

namespace {
// The steps of `inst` as stored, or computed from the region and output sizes when not yet set.
HwPair<int32_t> StepsOf(const RoiResizeInst& inst) {
  if (inst.step_with_decimal_[0] != kStepUnset || inst.step_with_decimal_[1] != kStepUnset) {
    return inst.step_with_decimal_;
  }
  const T4<uint32_t>& out = inst.GetOutput(0)->GetRealDim();
  return {ComputeResizeStep(static_cast<uint32_t>(inst.resizing_roi_size_[0]), out.h,
                            static_cast<uint32_t>(inst.step_decimal_bit_num_[0])),
          ComputeResizeStep(static_cast<uint32_t>(inst.resizing_roi_size_[1]), out.w,
                            static_cast<uint32_t>(inst.step_decimal_bit_num_[1]))};
}
}  // namespace

bool RoiResizeInst::EnsureSteps() {
  bool changed = false;
  if (step_with_decimal_[0] == kStepUnset && step_with_decimal_[1] == kStepUnset) {
    step_with_decimal_ = StepsOf(*this);
    changed = true;
    if (calibrate_step_block_size_ > 0) {
      if (step_decimal_bit_num_[0] > 15 && step_decimal_bit_num_[1] > 15) {
        QXDK_INTERNAL_ERROR("Original step precision is higher than the calibration precision.");
      }
      if (step_with_16bit_decimal_[0] == -1 && step_with_16bit_decimal_[1] == -1) {
        const T4<uint32_t>& out = GetOutput(0)->GetRealDim();
        step_with_16bit_decimal_ = {ComputeResizeStep(static_cast<uint32_t>(resizing_roi_size_[0]), out.h, 16),
                                    ComputeResizeStep(static_cast<uint32_t>(resizing_roi_size_[1]), out.w, 16)};
      }
    }
  }
  if (align_mode_ == 0) return changed;
  if (align_mode_ != 1) QXDK_INTERNAL_ERROR("The align mode shold be 'center'");
  resizing_roi_coord_with_decimal_ = GetStartOffsets();
  align_mode_ = 0;
  return true;
}

HwPair<int32_t> RoiResizeInst::GetStartOffsets() const {
  const HwPair<int32_t> step = StepsOf(*this);
  int64_t a[2] = {resizing_roi_coord_with_decimal_[0], resizing_roi_coord_with_decimal_[1]};
  if (align_mode_ == 1) {
    // Centre alignment: the first sample sits half a step minus half a pixel into the region.
    for (int i = 0; i < 2; ++i) {
      const int64_t one = int64_t{1} << step_decimal_bit_num_[i];
      a[i] += (std::abs(static_cast<int64_t>(step[i])) - one) >> 1;
    }
  } else if (align_mode_ != 0) {
    QXDK_INTERNAL_ERROR("The align mode should be 'center'");
  }
  if (GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const T4<uint32_t>& q = GetOutput(0)->GetParentOrSelf()->GetRealDim();
  // A negative step walks the source backwards from the far end.
  if (step[0] < 0) a[0] -= static_cast<int64_t>(step[0]) * (static_cast<int64_t>(q.h) - 1);
  if (step[1] < 0) a[1] -= static_cast<int64_t>(step[1]) * (static_cast<int64_t>(q.w) - 1);
  const T4<int32_t> result = T4<int32_t>::FromInt64(0, a[0], a[1], 0);
  return {result.h, result.w};
}

bool RoiResizeInst::RescaleFixedPointPair(uint32_t bits_h, uint32_t bits_w) {
  EnsureSteps();
  const uint32_t wanted[2] = {bits_h, bits_w};
  HwPair<int32_t> start = resizing_roi_coord_with_decimal_;
  HwPair<int32_t> step = step_with_decimal_;
  for (int i = 0; i < 2; ++i) {
    const int64_t d = static_cast<int64_t>(wanted[i]) - step_decimal_bit_num_[i];
    if (d < -31 || d > 31) QXDK_INTERNAL_ERROR();
    int64_t x = start[i];
    int64_t s = step[i];
    if (d < 0) {
      const int64_t unit = int64_t{1} << -d;
      if (x % unit != 0 || s % unit != 0) return false;
      x /= unit;
      s >>= -d;
    } else if (d > 0) {
      x *= int64_t{1} << d;
      s *= int64_t{1} << d;
    }
    // A value that no longer fits 32 bits cannot be converted exactly either.
    if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) return false;
    if (s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max()) return false;
    start[i] = static_cast<int32_t>(x);
    step[i] = static_cast<int32_t>(s);
  }
  resizing_roi_coord_with_decimal_ = start;
  step_with_decimal_ = step;
  step_decimal_bit_num_ = {static_cast<int32_t>(bits_h), static_cast<int32_t>(bits_w)};
  return true;
}

// ---- RoiResize ----

std::vector<Roi> RoiResizeInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                     const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois.at(0);
  if (step_with_decimal_[0] == kStepUnset && step_with_decimal_[1] == kStepUnset) {
    if (!(o == WholeTensorRoi(*GetOutput()))) {
      QXDK_INTERNAL_ERROR("At the step not set stage, the output roi should the real dim");
    }
    return {WholeTensorRoi(*GetInput(0)), o};
  }
  const HwPair<int32_t> a = GetStartOffsets();
  const int64_t first_out[2] = {o.coord.h, o.coord.w};
  const int64_t last_out[2] = {static_cast<int64_t>(o.coord.h) + o.size.h - 1,
                               static_cast<int64_t>(o.coord.w) + o.size.w - 1};
  int64_t first[2], last[2];
  const int32_t c = calibrate_step_block_size_;
  if (c <= 0) {
    for (int i = 0; i < 2; ++i) {
      const int64_t one = int64_t{1} << step_decimal_bit_num_[i];
      const int64_t step = step_with_decimal_[i];
      const int64_t lo_index = step < 0 ? last_out[i] : first_out[i];
      const int64_t hi_index = step < 0 ? first_out[i] : last_out[i];
      first[i] = FloorTo(lo_index * step + a[i], one) / one;
      last[i] = CeilTo(hi_index * step + a[i], one) / one;
    }
  } else {
    if (step_with_16bit_decimal_[0] == -1 || step_with_16bit_decimal_[1] == -1) QXDK_INTERNAL_ERROR();
    if (step_decimal_bit_num_[0] > 16 || step_decimal_bit_num_[1] > 16) {
      QXDK_INTERNAL_ERROR("The decimal bit number on Q7Q8 should be no more than 16.");
    }
    // The calibrated hardware re-synchronises every c output pixels: whole blocks advance by the
    // calibrated step, the rest of a block by the plain step.
    constexpr int64_t kOne = 65536;
    for (int i = 0; i < 2; ++i) {
      const int64_t shift = 16 - step_decimal_bit_num_[i];
      const int64_t start = static_cast<int64_t>(a[i]) * (int64_t{1} << shift);
      const int64_t step = static_cast<int64_t>(step_with_decimal_[i]) * (int64_t{1} << shift);
      const int64_t calibrated = step_with_16bit_decimal_[i];
      const int64_t blocks = FloorTo(first_out[i], c);
      const int64_t rest = first_out[i] - blocks;
      first[i] = FloorTo(blocks * calibrated + rest * step + start, kOne) / kOne;
      last[i] = CeilTo(last_out[i] * calibrated + start, kOne) / kOne;
    }
  }
  // Samples that all lie before the input along an axis read none of it, but the unit reads a
  // region of at least one row and one column, whose padding (zeros or the border's values) gives
  // every sample: the region reaches the input's first row (column) there, and where the resize
  // reads its edge past its end, its last row (column) for samples that all lie past it.
  if (!o.Empty()) {
    const T4<uint32_t>& dim = GetInput(0)->GetRealDim();
    const int64_t extent[2] = {dim.h, dim.w};
    for (int i = 0; i < 2; ++i) {
      last[i] = std::max<int64_t>(last[i], 0);
      if (reads_edge_past_end_) first[i] = std::min<int64_t>(first[i], extent[i] - 1);
    }
  }
  const Roi in = MakeRoi(o.coord.n, first[0], first[1], o.coord.c, o.size.n, last[0] - first[0] + 1,
                         last[1] - first[1] + 1, o.size.c);
  return {in, o};
}

std::vector<Roi> RoiResizeInst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                         const RoiInferOptions& options) const {
  std::vector<Roi> rois = InferAllRoisBackward(output_rois, options);
  if (options.align_touching) {
    if (rois[0].coord.w < 0) {
      if (resizing_roi_coord_with_decimal_[1] >= 0) {
        QXDK_INTERNAL_ERROR("non-negative root coord generating negative child coord?");
      }
      rois[0].coord.w = 0;
    } else {
      AlignWStartDown(rois[0], GetInput()->GetMinAlignment().w);
    }
  }
  if (options.march_config == nullptr || options.march_config->march != kMarchQ7A) return rois;
  // The Q7A resizer needs more valid input columns than the last 1 to 4 output columns of a tile
  // support; such a tile is widened by 5 columns, within the output.
  const Tensor& out = *GetOutput(0);
  const Roi& l = output_rois.at(0);
  const int64_t f = ValidWidth(l, out);
  const int64_t i = ValidWidth(rois[0], *GetInput(0));
  const int64_t step_w = step_with_decimal_[1];
  if (step_w < 0) QXDK_INTERNAL_ERROR("Z6 only supports non-negative step");
  if (step_w == 0) return rois;
  const int64_t u = (i * 256 + step_w - 1) / step_w;
  if (f - 4 <= u && u < f) {
    Roi widened = l;
    widened.size.w =
        static_cast<uint32_t>(std::min<int64_t>(u + l.size.w - f + 5, out.GetParentOrSelf()->GetRealDim().w));
    rois = InferAllRoisBackward({widened}, options);
    if (options.align_touching) AlignWStartDown(rois[0], GetInput()->GetMinAlignment().w);
  }
  return rois;
}

std::vector<Roi> RoiResizeInst::InferMathRoiForward(const std::vector<Roi>& input_rois, const RoiInferOptions&) const {
  const Roi& i = input_rois.at(0);
  const Roi whole = WholeRootRoi(*GetInput(0));
  const T4<uint32_t>& r = whole.size;
  if (i.Empty() || !(i.Intersect(whole) == i)) QXDK_INTERNAL_ERROR("Input ROI exceeds the real input");
  if (!(i.coord == T4<int32_t>(0, 0, 0, 0)) || i.size.n != r.n || i.size.w != r.w || i.size.c != r.c) {
    QXDK_NOT_IMPLEMENTED("forward inference with partial feature ROI other than H axis");
  }
  int64_t e = GetOutput()->GetRealDim().h;
  if (i.size.h != r.h) {
    const float x = std::roundf(static_cast<float>(i.size.h) * ratio_h_);
    if (x < 2.0f) QXDK_INTERNAL_ERROR("RoiResize output should not be empty");
    e = static_cast<int64_t>(x) - 1;
  }
  return ConfirmForwardRows(*this, e, static_cast<int64_t>(i.coord.h) + i.size.h);
}

T4<uint32_t> RoiResizeInst::GetTensorRoi(const MarchConfig* march, const Tensor* tensor) const {
  if (march != nullptr && march->march == kMarchQ7A) return tensor->GetAlignmentDim();
  return Inst::GetTensorRoi(march, tensor);
}

std::string RoiResizeInst::DescribeRestrictions() const {
  std::ostringstream text;
  text << "temp resizing ratio = " << ratio_h_ << "," << ratio_w_ << "\n"
       << "temp align mode = " << align_mode_ << "\n"
       << "resizing_roi_coord_with_decimal_ = " << resizing_roi_coord_with_decimal_[0] << ","
       << resizing_roi_coord_with_decimal_[1] << "\n"
       << "resizing_roi_size_ = " << resizing_roi_size_[0] << ", " << resizing_roi_size_[1] << "\n"
       << "step_with_decimal_ = " << step_with_decimal_[0] << ", " << step_with_decimal_[1] << "\n"
       << "step_decimal_bit_num_ = " << step_decimal_bit_num_[0] << ", " << step_decimal_bit_num_[1] << "\n"
       << "pad_mode_ = " << pad_mode_ << "\n"
       << "interpolation_mode_ = " << interpolation_mode_ << "\n"
       << "intermediate_result_type_ = " << intermediate_result_type_ << "\n"
       << "interpolate_with_rounding_ = " << (interpolate_with_rounding_ ? 1 : 0) << "\n"
       << "calibrate_step_block_size_ = " << calibrate_step_block_size_ << "\n"
       << "step_with_16bit_decimal_ = " << step_with_16bit_decimal_[0] << "," << step_with_16bit_decimal_[1] << "\n"
       << "interpolation_weight_bit_num_ = " << interpolation_weight_bit_num_[0] << ","
       << interpolation_weight_bit_num_[1] << "\n"
       << "padding_value_ = " << padding_value_ << "\n"
       << "padding_value_uv_ = " << padding_value_uv_ << "\n"
       << "is_input_uint8_ = " << (is_input_uint8_ ? 1 : 0) << "\n"
       << "is_output_uint8_ = " << (is_output_uint8_ ? 1 : 0) << "\n";
  return text.str();
}

// ---- Reorder ----

std::vector<Roi> ReorderInst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                       const RoiInferOptions& options) const {
  if (!IsSecondGenerationMarch(options.march_config)) return Inst::InferTouchingRoiBackward(output_rois, options);
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("Invalid output roi size of reorder inst.");
  if (GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  // The second generation reorders whole blocks of both layouts.
  const T4<uint32_t> bi = GetInput(0)->GetParentOrSelf()->GetAlignmentDim();
  const Tensor& out_root = *GetOutput(0)->GetParentOrSelf();
  const T4<uint32_t> bo = out_root.GetAlignmentDim();
  const T4<uint32_t> unit(1, std::max(bi.h, bo.h), std::max(bi.w, bo.w), std::max(bi.c, bo.c));
  const Roi widened = output_rois[0].AlignOutward(unit).Intersect(WholeTensorRoi(out_root));
  std::vector<Roi> rois = InferAllRoisBackward({widened}, options);
  const auto on_blocks = [&](const Roi& r) {
    return r.coord.h % static_cast<int32_t>(unit.h) == 0 && r.coord.w % static_cast<int32_t>(unit.w) == 0 &&
           r.coord.c % static_cast<int32_t>(unit.c) == 0;
  };
  if (!on_blocks(rois.at(0))) QXDK_INTERNAL_ERROR("V31 reorder input start_h and start_w should be 0");
  if (!on_blocks(rois.at(1))) QXDK_INTERNAL_ERROR("V31 reorder output start_h and start_w should be 0");
  if (rois.size() != GetInputOutputNumber()) QXDK_INTERNAL_ERROR("invalid number of input and output ROIs");
  return rois;
}

std::string ReorderInst::DescribeRestrictions() const {
  return "reorder mode = " + std::to_string(reorder_mode) + "\n";
}

// ---- Reshape ----

namespace {

// The channels of a reinterpretation's tensors in DDR, which lays both out in 32-channel blocks.
constexpr uint32_t kReinterpretChannelBlock = 32;

// A reinterpretation between tensors of other counts of elements reads the bytes of their images
// with the channels padded to whole blocks, as a mean over H reads each row of W x C as one pixel
// of W blocks of channels: the positions of the output region `o` of `q` through those images,
// as the input region of `r` that holds them (every inner axis whole where the region crosses an
// outer one), the padding channels left out.
Roi PaddedReinterpretRoi(const T4<uint32_t>& r, const T4<uint32_t>& q, const Roi& o) {
  const auto padded = [](const T4<uint32_t>& d) {
    return T4<uint32_t>(d.n, d.h, d.w, AlignCeil<uint32_t>(d.c, kReinterpretChannelBlock));
  };
  const T4<uint32_t> rp = padded(r);
  const T4<uint32_t> qp = padded(q);
  if (rp.reduceMultiply() != qp.reduceMultiply()) {
    QXDK_INTERNAL_ERROR("reinterpreting ", r.ToShapeString(), " as ", q.ToShapeString());
  }
  const T4<uint32_t> first = o.coord.ToUnsigned();
  const T4<uint32_t> last = (o.coord + o.size - T4<int32_t>(1, 1, 1, 1)).ToUnsigned();
  const T4<uint32_t> f = T4<uint32_t>::GetCoordFromIndex(rp, T4<uint32_t>::GetLinearIndex(qp, first));
  const T4<uint32_t> g = T4<uint32_t>::GetCoordFromIndex(rp, T4<uint32_t>::GetLinearIndex(qp, last));
  const uint32_t fs[4] = {f.n, f.h, f.w, f.c}, gs[4] = {g.n, g.h, g.w, g.c}, ext[4] = {r.n, r.h, r.w, r.c};
  int64_t begin[4] = {}, size[4] = {};
  bool whole = false;
  for (int axis = 0; axis < 4; ++axis) {
    begin[axis] = whole ? 0 : fs[axis];
    const int64_t end = whole ? ext[axis] : std::min<int64_t>(gs[axis] + 1, ext[axis]);
    if (!whole && fs[axis] != gs[axis]) whole = true;
    if (begin[axis] >= ext[axis]) QXDK_INTERNAL_ERROR("a region of padding channels of ", r.ToShapeString());
    size[axis] = end - begin[axis];
  }
  return MakeRoi(begin[0], begin[1], begin[2], begin[3], size[0], size[1], size[2], size[3]);
}

}  // namespace

std::vector<Roi> ReshapeInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  if (reshape_mode_ < 0 || reshape_mode_ > 12) QXDK_UNREACHABLE("invalid reshape mode");
  const Roi& o = output_rois[0];
  const Tensor& in = *GetInput();
  const Tensor& out = *GetOutput();
  const int64_t cin = in.GetRealDim().c;
  const int64_t fh = factor_h_, fw = factor_w_;
  const int64_t n = o.coord.n, h = o.coord.h, w = o.coord.w, c = o.coord.c;
  const int64_t dn = o.size.n, dh = o.size.h, dw = o.size.w, dc = o.size.c;
  const auto check_divisor = [](const T4<uint32_t>& divisor) { (void)(T4<uint32_t>(1, 1, 1, 1) / divisor); };
  Roi roi;
  switch (reshape_mode_) {
    case 0:
    case 1:
      roi = MakeRoi(n, h * fh, w * fw, 0, dn, dh * fh, dw * fw, cin);
      break;
    case 2:
    case 3:
    case 4: {
      check_divisor(T4<uint32_t>(1, factor_h_, factor_w_, 1));
      const int64_t h0 = h / fh, w0 = w / fw;
      roi = MakeRoi(n, h0, w0, 0, dn, (h + dh + fh - 1) / fh - h0, (w + dw + fw - 1) / fw - w0, cin);
      break;
    }
    case 5:
      if (w % 4 != 0) QXDK_INTERNAL_ERROR();
      check_divisor(T4<uint32_t>(1, 1, factor_h_, 1));
      roi = MakeRoi(n, h, w / fh, c * fh, dn, dh, (dw + fh - 1) / fh, dc * fh);
      break;
    case 6: {
      const T4<uint32_t>& r = in.GetParentOrSelf()->GetRealDim();
      const T4<uint32_t>& q = out.GetParentOrSelf()->GetRealDim();
      if (r.c != 4 * static_cast<uint64_t>(q.c) || q.c != 1 || 4 * static_cast<uint64_t>(r.h) != q.h || c != 0) {
        QXDK_INTERNAL_ERROR("Reshape 'REINTERPRET_CAST' mode only support output channel number is 1");
      }
      roi = MakeRoi(n, 0, w, 0, dn, r.h, dw, 4);
      break;
    }
    case 7:
    case 8: {
      // Every input row (mode 7) or column (mode 8) is written twice: an output region that starts
      // or ends between the two copies reads the whole input row or column.
      const auto floor_half = [](int64_t v) { return v >= 0 ? v / 2 : -((1 - v) / 2); };
      const bool rows = reshape_mode_ == 7;
      const int64_t begin = floor_half(rows ? h : w);
      const int64_t end = floor_half((rows ? h + dh : w + dw) + 1);
      roi = rows ? MakeRoi(n, begin, w, c, dn, end - begin, dw, dc) : MakeRoi(n, h, begin, c, dn, dh, end - begin, dc);
      break;
    }
    case 9: {
      // The same n-major linear positions read through the input's extent.
      const T4<uint32_t>& r = in.GetParentOrSelf()->GetRealDim();
      const T4<uint32_t>& q = out.GetParentOrSelf()->GetRealDim();
      if (r.reduceMultiply() != q.reduceMultiply()) {
        roi = PaddedReinterpretRoi(r, q, o);
        break;
      }
      const T4<uint32_t> first = o.coord.ToUnsigned();
      const T4<uint32_t> last = (o.coord + o.size - T4<int32_t>(1, 1, 1, 1)).ToUnsigned();
      const T4<uint32_t> f = T4<uint32_t>::GetCoordFromIndex(r, T4<uint32_t>::GetLinearIndex(q, first));
      const T4<uint32_t> g = T4<uint32_t>::GetCoordFromIndex(r, T4<uint32_t>::GetLinearIndex(q, last));
      roi = MakeRoi(f.n, f.h, f.w, f.c, static_cast<int64_t>(g.n) - f.n + 1, static_cast<int64_t>(g.h) - f.h + 1,
                    static_cast<int64_t>(g.w) - f.w + 1, static_cast<int64_t>(g.c) - f.c + 1);
      break;
    }
    case 10: {
      const int64_t bi = in.GetElementBitSize(), bo = out.GetElementBitSize();
      if (bi == bo || bi == 0 || bo == 0) QXDK_INTERNAL_ERROR();
      if (bi < bo) {
        const int64_t k = bo / bi;
        if (in.GetParentOrSelf()->GetRealDim().c % k != 0) QXDK_INTERNAL_ERROR();
        roi = MakeRoi(n, h, w, c * k, dn, dh, dw, dc * k);
      } else {
        const int64_t k = bi / bo;
        if (out.GetParentOrSelf()->GetRealDim().c % k != 0 || c % k != 0) QXDK_INTERNAL_ERROR();
        roi = MakeRoi(n, h, w, c / k, dn, dh, dw, (dc + k - 1) / k);
      }
      break;
    }
    case 11: {
      // WINDOW_PARTITION: the output's N enumerates the s x s windows of the input.
      const T4<uint32_t>& r = in.GetParentOrSelf()->GetRealDim();
      const uint32_t s = out.GetParentOrSelf()->GetRealDim().w;
      const T4<uint32_t> grid = r.DivExactly(T4<uint32_t>(1, s, s, r.c));
      const T4<uint32_t> f = T4<uint32_t>::GetCoordFromIndex(grid, static_cast<uint32_t>(n));
      const T4<uint32_t> g = T4<uint32_t>::GetCoordFromIndex(grid, static_cast<uint32_t>(n + dn - 1));
      T4<uint32_t> start(0, 0, 0, 0);
      T4<uint32_t> count(grid.n, grid.h, grid.w, 1);
      // The windows are consecutive in n, h, w order: below the first axis on which the first and
      // the last window differ, every window of the grid is covered.
      for (uint32_t axis : {0u, 1u, 2u}) {
        start.dim(axis) = f.dim(axis);
        count.dim(axis) = g.dim(axis) - f.dim(axis) + 1;
        if (f.dim(axis) != g.dim(axis)) break;
      }
      roi = MakeRoi(start.n, static_cast<int64_t>(start.h) * s, static_cast<int64_t>(start.w) * s, c, count.n,
                    static_cast<int64_t>(count.h) * s, static_cast<int64_t>(count.w) * s, dc);
      break;
    }
    case 12: {
      // WINDOW_REVERSE: the input's N enumerates the s x s windows of the output.
      const T4<uint32_t>& q = out.GetParentOrSelf()->GetRealDim();
      const T4<uint32_t>& r = in.GetParentOrSelf()->GetRealDim();
      const uint32_t s = r.w;
      const T4<uint32_t> grid = q.DivExactly(T4<uint32_t>(1, s, s, q.c));
      const int64_t window[3] = {1, s, s};
      const int64_t stride[3] = {static_cast<int64_t>(grid.h) * grid.w, grid.w, 1};
      int64_t first = 0, last = 0;
      for (uint32_t axis = 0; axis < 3; ++axis) {
        const int64_t begin = o.coord.dim(axis);
        const int64_t end = begin + o.size.dim(axis);
        first += FloorDiv(begin, window[axis]) * stride[axis];
        last += (CeilTo(end, window[axis]) / window[axis] - 1) * stride[axis];
      }
      roi = MakeRoi(first, 0, 0, c, last - first + 1, r.h, r.w, dc);
      break;
    }
    default:
      QXDK_UNREACHABLE("invalid reshape mode");
  }
  return {roi, o};
}

std::vector<Roi> ReshapeInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("No InferMathRoiForward Function in Reshape Operator");
}

}  // namespace qxdk
