// PassSplitDeconvolution and SplitDeconvolution.
#include "pass/lowering/deconv_split.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
// Turns a transposed convolution into sh * sw stride-1 convolutions, one per output phase, and a
// composite that interleaves their results. Run walks the instruction list and refuses the model
// when SplitDeconvolution returns nothing. SplitDeconvolution widens the bias once for all phases;
// then, for each phase, MakePhaseKernel says which weights take part and with what padding, and
// those weights are copied into a new tensor for that phase's convolution. With stride 1 the
// single convolution writes the output directly and no composite follows.
constexpr int32_t kNoTap = -1;

// The mapper is looked up on the parent when the tensor has one, so dimensions are handed out only
// after that tensor's mapper has been set.
const T4<uint32_t>& Dims(const Tensor& tensor) {
  if (tensor.GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
    QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  }
  return tensor.GetRealDim();
}

void RequireRoot(const Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
}

// Converts an int8 or int16 bias to int32 in place, with the values unchanged. Encoded data and
// int32 are left alone; other types are an internal error.
void WidenBias(Tensor& bias) {
  if (bias.GetElementType() == ELEMENT_TYPE_INT32 || bias.IsEncoded()) return;
  RequireRoot(bias);
  std::vector<int32_t> values;
  if (bias.GetElementType() == ELEMENT_TYPE_INT8) {
    values.assign(bias.GetData<int8_t>().begin(), bias.GetData<int8_t>().end());
    // The values have been copied out by now. The old data is emptied while the element type still
    // matches it, and the int32 data goes in only after the type has changed.
    bias.SetData(std::vector<int8_t>{});
  } else if (bias.GetElementType() == ELEMENT_TYPE_INT16) {
    values.assign(bias.GetData<int16_t>().begin(), bias.GetData<int16_t>().end());
    bias.SetData(std::vector<int16_t>{});
  } else {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", bias.GetElementType());
  }
  bias.attributes->element_type = ELEMENT_TYPE_INT32;
  bias.SetData(std::move(values));
}

// The taps of phase (i, j), cut to the sub-kernel the phase's convolution runs.
struct PhaseKernel {
  uint32_t height = 0;
  uint32_t width = 0;
  int32_t pad_top = 0;
  int32_t pad_left = 0;
  std::vector<int32_t> taps;  ///< height x width, row-major; kNoTap for a zero weight
};

// One axis of the phase table: which table rows (or columns) hold taps, and the cut.
struct AxisCut {
  uint32_t first = 0;
  uint32_t end = 0;
  uint32_t limit = 0;
};

// Collects the weights that reach output rows i + sh * y and columns j + sw * x, in the order a
// plain convolution reads them. With kernel 4, stride 2 and padding 1, phase 0 uses kernel rows 3
// and 1 with one row of padding on top, and phase 1 uses rows 2 and 0 with none. Columns work the
// same way.
PhaseKernel MakePhaseKernel(uint32_t i, uint32_t j, uint32_t kh, uint32_t kw, uint32_t ph, uint32_t pw, uint32_t sh,
                            uint32_t sw) {
  // Unsigned on purpose: a padding above the kernel wraps and then fails the range tests.
  const uint32_t rh = ph % sh;
  const uint32_t rw = pw % sw;
  const uint32_t rows = (rh + kh - 1) / sh + 1;
  const uint32_t cols = (rw + kw - 1) / sw + 1;
  // Padding that the uncut table needs at the top: (4 - 1 - 1) / 2 = 1 in the case above. Each
  // leading row cut later takes one off it.
  const uint32_t top_limit = (kh - 1 - ph) / sh;
  const uint32_t left_limit = (kw - 1 - pw) / sw;
  std::vector<int32_t> table(static_cast<size_t>(rows) * cols, kNoTap);
  for (uint32_t m = 0; m < rows; ++m) {
    for (uint32_t q = 0; q < cols; ++q) {
      // In that case phase 0 yields -1, 1 and 3; the -1 wraps to a huge unsigned number and fails
      // the test below. Phase 1 yields 0, 2 and 4, where 4 lies past the kernel.
      const uint32_t th = m * sh + i - rh;
      const uint32_t tw = q * sw + j - rw;
      if (th < kh && tw < kw) {
        // Stored back to front, because a transposed convolution applies its kernel mirrored
        // compared with a plain one. The entry is a flat index, th * kw + tw, which
        // SplitDeconvolution takes apart again.
        table[static_cast<size_t>(rows - 1 - m) * cols + (cols - 1 - q)] = static_cast<int32_t>(th * kw + tw);
      }
    }
  }
  auto row_empty = [&](uint32_t r) {
    return std::all_of(table.begin() + r * cols, table.begin() + (r + 1) * cols, [](int32_t t) { return t == kNoTap; });
  };
  auto col_empty = [&](uint32_t q) {
    for (uint32_t r = 0; r < rows; ++r) {
      if (table[static_cast<size_t>(r) * cols + q] != kNoTap) return false;
    }
    return true;
  };
  uint32_t leading_rows = 0;
  while (leading_rows < rows && row_empty(leading_rows)) ++leading_rows;
  uint32_t trailing_rows = 0;
  while (trailing_rows < rows && row_empty(rows - 1 - trailing_rows)) ++trailing_rows;
  uint32_t leading_cols = 0;
  while (leading_cols < cols && col_empty(leading_cols)) ++leading_cols;
  uint32_t trailing_cols = 0;
  while (trailing_cols < cols && col_empty(cols - 1 - trailing_cols)) ++trailing_cols;
  // The cut stops at the limit so that pad_top cannot go negative. Empty leading rows beyond it
  // stay in the kernel as zero weights.
  const uint32_t top = std::min(leading_rows, top_limit);
  const uint32_t bottom_end = rows - std::min(trailing_rows, rows);
  const uint32_t left = std::min(leading_cols, left_limit);
  const uint32_t right_end = cols - std::min(trailing_cols, cols);
  PhaseKernel k;
  // Tested first because an unsigned difference would wrap if nothing were left.
  k.height = bottom_end > top ? bottom_end - top : 0;
  k.width = right_end > left ? right_end - left : 0;
  k.pad_top = static_cast<int32_t>(top_limit - top);
  k.pad_left = static_cast<int32_t>(left_limit - left);
  for (uint32_t r = top; r < bottom_end; ++r) {
    for (uint32_t q = left; q < right_end; ++q) k.taps.push_back(table[static_cast<size_t>(r) * cols + q]);
  }
  return k;
}

std::string PhaseSuffix(uint32_t i, uint32_t j) { return "_seg_h" + std::to_string(i) + "_w" + std::to_string(j); }

T4<int32_t> Signed(const T4<uint32_t>& d) {
  return {static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)};
}

}  // namespace

// Appends to the result in the order the instructions must run, so a phase's sumin slice comes
// before the convolution that reads it. The deconvolution's own bias tensor may be changed by the
// widening.
InstList SplitDeconvolution(DeconvInst& deconv) {
  const uint32_t kh = deconv.kernel[0];
  const uint32_t kw = deconv.kernel[1];
  const uint32_t sh = deconv.stride[0];
  const uint32_t sw = deconv.stride[1];
  const auto ph = static_cast<uint32_t>(deconv.padding[0]);
  const auto pw = static_cast<uint32_t>(deconv.padding[1]);
  // With a stride above the kernel size some phases would have no weight at all. A stride of 0
  // passes this test and is caught by the next one.
  if (kh < sh || kw < sw) {
    RefuseByRule(SupportRuleId::kDeconvStrideAboveKernel, "deconv layer", deconv.name, " stride size ", sh, "x", sw,
                 " can not exceed kernel size ", kh, "x", kw);
  }
  // The interleave puts segment (i, j) at rows i + sh * y only when the phases start there: a
  // stride that does not divide twice the padding (or a stride of 0) has no such split.
  if (sh == 0 || sw == 0 || (2 * ph) % sh != 0 || (2 * pw) % sw != 0) return {};

  const std::shared_ptr<Tensor> feature = deconv.inputs.at(0);
  const std::shared_ptr<Tensor> weight = deconv.inputs.at(1);
  const std::shared_ptr<Tensor> bias = deconv.inputs.at(2);
  const std::shared_ptr<Tensor> sumin = deconv.inputs.size() >= 4 ? deconv.inputs[3] : nullptr;
  const std::shared_ptr<Tensor> output = deconv.outputs.at(0);
  // Done once before the loop, since each phase's convolution is given this same bias tensor.
  WidenBias(*bias);
  if (output->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR("deconv only supports int8 output");

  const T4<uint32_t> wd = Dims(*weight);
  if (weight->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  const std::vector<int8_t>& old = weight->GetData<int8_t>();
  const T4<uint32_t> fd = Dims(*feature);
  const T4<uint32_t> od = Dims(*output);
  const uint32_t groups = deconv.group_number;
  // A deconvolution of stride 1 is one phase: its convolution writes the output itself, with no
  // interleave of one segment after it.
  const bool one_phase = sh == 1 && sw == 1;
  InstList result;
  std::vector<std::shared_ptr<Tensor>> segments;
  for (uint32_t i = 0; i < sh; ++i) {
    for (uint32_t j = 0; j < sw; ++j) {
      const std::string suffix = PhaseSuffix(i, j);
      const PhaseKernel k = MakePhaseKernel(i, j, kh, kw, ph, pw, sh, sw);

      auto phase_weight = Tensor::Create(weight->name + suffix, kTensorWeight, ELEMENT_TYPE_INT8);
      // Starts as zeros, so positions without a tap can simply be skipped below.
      std::vector<int8_t> data(static_cast<size_t>(wd.n) * k.height * k.width * wd.c, 0);
      for (uint32_t r = 0; r < k.height; ++r) {
        for (uint32_t q = 0; q < k.width; ++q) {
          const int32_t tap = k.taps[static_cast<size_t>(r) * k.width + q];
          if (tap == kNoTap) continue;
          // Undoes the flat index: with kw = 4, tap 6 is row 1, column 2.
          const uint32_t row = static_cast<uint32_t>(tap) / kw;
          const uint32_t column = static_cast<uint32_t>(tap) % kw;
          for (uint32_t o = 0; o < wd.n; ++o) {
            for (uint32_t ch = 0; ch < wd.c; ++ch) {
              // Both sides are ordered by filter, row, column, channel; only the kernel height and
              // width differ. The source index goes through at(), so a weight tensor with too
              // little data throws instead of being read past its end.
              data[((static_cast<size_t>(o) * k.height + r) * k.width + q) * wd.c + ch] =
                  old.at(((static_cast<size_t>(o) * kh + row) * kw + column) * wd.c + ch);
            }
          }
        }
      }
      RequireRoot(*phase_weight);
      phase_weight->SetData(std::move(data));
      phase_weight->attributes->per_channel_quanti = weight->GetParentOrSelf()->attributes->per_channel_quanti;
      phase_weight->SetDefaultDimVectorMapper(false);
      // A group number of 0 counts as a single group. The filter count is the same in each phase,
      // so the shifts of the whole weight are carried over as they are.
      phase_weight->SetRealDim({deconv.filter_number, k.height, k.width, groups == 0 ? fd.c : fd.c / groups});
      phase_weight->SetShifts(weight->GetShifts());

      std::shared_ptr<Tensor> phase_out = output;
      if (!one_phase) {
        phase_out = Tensor::CreateFeature(output->name + suffix, ELEMENT_TYPE_INT8);
        RequireRoot(*phase_out);
        phase_out->SetDimVectorMapper(output->GetParentOrSelf()->attributes->real_dim_mapper);
        // Rounded up so that all phases have equal size: height 7 at stride 2 gives 4 rows to
        // both, although phase 1 has only rows 1, 3 and 5 to fill.
        phase_out->SetRealDim({od.n, (od.h + sh - 1) / sh, (od.w + sw - 1) / sw, od.c});
        phase_out->SetShifts(output->GetShifts());
        phase_out->attributes->element_type = output->GetElementType();
        segments.push_back(phase_out);
      }

      std::shared_ptr<Tensor> phase_sumin = one_phase ? sumin : nullptr;
      if (sumin != nullptr && !one_phase) {
        const T4<uint32_t> sd = Dims(*sumin);
        phase_sumin = Tensor::CreateFeature(sumin->name + suffix, ELEMENT_TYPE_INT8);
        phase_sumin->SetDimVectorMapper(sumin->GetParentOrSelf()->attributes->real_dim_mapper);
        phase_sumin->SetRealDim(Dims(*phase_out));
        phase_sumin->SetShifts(sumin->GetShifts());
        // Picks the sumin rows and columns that belong to this phase: for i = 1 and stride 2, rows
        // 1, 3, 5 and so on, matching what the convolution produces.
        result.push_back(MakeSliceFillInst("strided_slice_" + sumin->name + suffix, {sumin}, {phase_sumin},
                                           {0, static_cast<int32_t>(i), static_cast<int32_t>(j), 0}, Signed(sd),
                                           {1, static_cast<int32_t>(sh), static_cast<int32_t>(sw), 1}, {0, 0, 0, 0},
                                           Signed(Dims(*phase_sumin)), {1, 1, 1, 1}));
      }

      auto conv = MakeConvInst(deconv.name + suffix, feature, phase_weight, bias, phase_sumin, phase_out,
                               {k.height, k.width}, {k.pad_top, k.pad_left}, {1, 1}, groups);
      conv->dilation = {1, 1};
      conv->has_relu = deconv.option_a != 0;
      // The converters set the deconvolution's rounding flag; its second option byte asks for
      // the same.
      conv->enable_rounding = deconv.enable_rounding || deconv.option_b != 0;
      if (deconv.sq_param != nullptr) {
        conv->SetSQuantiParam(*deconv.sq_param);
        conv->UnshareSQuantiParam();
      }
      result.push_back(conv);
    }
  }
  if (one_phase) return result;
  // The segments were added with j running fastest, so phase (i, j) sits at index i * sw + j; at
  // stride 2x2, phase (1, 0) is segment 2. Changing the loop order would change what the composite
  // receives.
  auto joint = std::make_shared<CompositeInst>("joint_" + output->name + "_segs", segments, output);
  joint->mode = 0;
  joint->factor_h = static_cast<int32_t>(sh);
  joint->factor_w = static_cast<int32_t>(sw);
  result.push_back(joint);
  return result;
}

// Builds a new list and installs it at the end, because the loop still reads the old one. Other
// instructions keep their place.
void PassSplitDeconvolution::Run(PassManager& pm) {
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != DECONV) {
      result.push_back(inst);
      continue;
    }
    auto& deconv = static_cast<DeconvInst&>(*inst);
    ++pm.num_changes_;
    InstList split = SplitDeconvolution(deconv);
    // An empty result means that no valid split exists, so the model is refused rather than the
    // layer dropped.
    if (split.empty()) {
      RefuseByRule(SupportRuleId::kDeconvSplitForm, "unsupported deconv ir ", deconv.name, ": ", " kernel (",
                   deconv.kernel[0], "x", deconv.kernel[1], ") ", " stride (", deconv.stride[0], "x", deconv.stride[1],
                   ") ", " padding (", deconv.padding[0], "x", deconv.padding[1], ")");
    }
    for (const auto& made : split) {
      // The new instructions are linked to the deconvolution's own origin, not to the
      // deconvolution being replaced.
      made->SetOriginalInst(OriginOf(deconv));
      result.push_back(made);
    }
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
