// The first generation's slice-fill rewrite: at most three stages it runs, a spatial slice (a
// slice fill, or a ROI resize when the input is stepped in h or w), a channel slice, and a 1x1
// convolution that gathers, reorders or repeats channels.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/derived_tensor_copy.h"
#include "march/q7q7a_config.h"

namespace qxdk {

namespace {

// Builds a slice fill of step 1 that writes its output from the origin, so a caller gives only the
// input range and the output's end. TransformSliceFill returns early for any work mode other than
// 0, so mode 3 keeps a stage made here from being split again.
std::shared_ptr<SliceFillInst> MakeStage(const std::string& name, const std::shared_ptr<Tensor>& in,
                                         const std::shared_ptr<Tensor>& out, const T4<int32_t>& begin,
                                         const T4<int32_t>& end, const T4<int32_t>& out_end) {
  auto inst = std::make_shared<SliceFillInst>(
      name, std::vector<std::shared_ptr<Tensor>>{in}, std::vector<std::shared_ptr<Tensor>>{out}, begin, end,
      T4<int32_t>(1, 1, 1, 1), T4<int32_t>(0, 0, 0, 0), out_end, T4<int32_t>(1, 1, 1, 1));
  inst->work_mode_ = 3;
  return inst;
}

T4<int32_t> Signed(const T4<uint32_t>& v) { return T4<int32_t>::FromUint64(v.n, v.h, v.w, v.c); }

}  // namespace

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformSliceFill(const std::shared_ptr<Inst>& inst) const {
  // The cast is unchecked, so the caller must pass a slice fill.
  auto& s = static_cast<SliceFillInst&>(*inst);
  if (s.output_step_ != T4<int32_t>(1, 1, 1, 1)) QXDK_INTERNAL_ERROR("output step must be (1,1,1,1)");
  if (s.output_begin_ != T4<int32_t>(0, 0, 0, 0)) QXDK_INTERNAL_ERROR("output begin must be (0,0,0,0)");
  const std::shared_ptr<Tensor>& in = s.inputs.at(0);
  const std::shared_ptr<Tensor>& out = s.outputs.at(0);
  if (in->GetParentOrSelf()->attributes->real_dim_mapper.empty() ||
      out->GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
    ReportMissingDimVectorMapper();
  }
  const T4<uint32_t> in_dims = in->GetRealDim();
  const T4<uint32_t> out_dims = out->GetRealDim();
  if (in_dims.n != out_dims.n) QXDK_INTERNAL_ERROR("not support slice dim n");
  // An empty list leaves the instruction as it is; a rewrite that needs no stage returns one null
  // entry instead (see the end).
  if (s.work_mode_ != 0) return {};

  const T4<int32_t>& ib = s.begin_;
  const T4<int32_t>& ie = s.end_;
  const T4<int32_t>& is = s.step_;
  // The channel range is widened to whole multiples of the input's channel count. Channels 4 to 10
  // of 16 become 0 to 16, so cb is 0, ac is 16 and no channel slice is needed; picking the 6
  // channels is then left to the convolution.
  const Roi channels = Roi(ib, (ie - ib).ToUnsigned()).AlignOutward(T4<uint32_t>(1, 1, 1, in_dims.c));
  const int32_t cb = channels.coord.c;
  const uint32_t ac = channels.size.c;

  const bool spatial = in_dims.h != out_dims.h || in_dims.w != out_dims.w;
  const bool need_slice = ac != in_dims.c;
  const bool need_conv = ac != out_dims.c;

  // x is what the spatial stage writes: a temporary with all input channels when a channel stage
  // follows, otherwise the final output. Without a spatial stage it is the input itself.
  std::shared_ptr<Tensor> x;
  if (spatial && (need_slice || need_conv)) {
    x = MakeDerivedCopy(*in, "F2_of_" + s.name, {out_dims.n, out_dims.h, out_dims.w, in_dims.c});
  } else {
    x = spatial ? out : in;
  }
  // y is what the convolution reads, or the final output when there is none. It equals x when no
  // channel slice comes between.
  std::shared_ptr<Tensor> y;
  if (!need_conv) {
    y = out;
  } else if (!need_slice) {
    y = x;
  } else {
    const T4<uint32_t> dims{out_dims.n, out_dims.h, out_dims.w, ac};
    y = MakeDerivedCopy(*x, "F2B_of_" + s.name, dims);
  }

  std::vector<std::shared_ptr<Inst>> result;
  if (spatial) {
    const T4<uint32_t> x_dims = x->GetRealDim();
    if (x_dims.c != in_dims.c) QXDK_INTERNAL_ERROR("only slice h&w");
    // A slice fill made by MakeStage has step 1, so a larger step in h or w goes to the ROI
    // resize.
    if (is.h <= 1 && is.w <= 1) {
      result.push_back(
          MakeStage("F2_of_" + s.name, in, x, {0, ib.h, ib.w, 0},
                    Signed({in_dims.n, static_cast<uint32_t>(ie.h), static_cast<uint32_t>(ie.w), in_dims.c}),
                    Signed({x_dims.n, x_dims.h, x_dims.w, in_dims.c})));
    } else {
      // Start and step are fixed-point numbers with p fraction bits: if p were 8, a start of 3
      // would become 768 and a step of 2 would become 512. The region size stays in whole input
      // pixels and is not divided by the step.
      const int32_t p = static_cast<int32_t>(roi_resize_precision_bits);
      const int32_t smallest = roi_resize_values.empty() ? 0 : *roi_resize_values.begin();
      result.push_back(std::make_shared<RoiResizeInst>(
          "F2_of_" + s.name, in, x, HwPair<int32_t>{ib.h * (1 << p), ib.w * (1 << p)},
          HwPair<int32_t>{ie.h - ib.h, ie.w - ib.w}, HwPair<int32_t>{is.h * (1 << p), is.w * (1 << p)},
          HwPair<int32_t>{p, p}, 0, smallest));
    }
  }
  if (need_slice) {
    const T4<uint32_t> x_dims = x->GetRealDim();
    result.push_back(MakeStage("F2B_of_" + s.name, x, y, {0, 0, 0, cb},
                               T4<int32_t>::FromUint64(x_dims.n, x_dims.h, x_dims.w, static_cast<uint64_t>(cb) + ac),
                               Signed(y->GetRealDim())));
  }
  if (need_conv) {
    const uint32_t c_y = y->GetRealDim().c;
    const uint32_t c_o = out_dims.c;
    std::shared_ptr<Tensor> weight = Tensor::CreateWeight("W_of_" + s.name, ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({c_o, 1, 1, c_y});
    std::vector<int8_t> data(static_cast<size_t>(c_o) * c_y, 0);
    // Each output channel's row holds a single 1, in the column of the input channel it copies,
    // counted from cb. With begin 4, step 2 and cb 0, outputs 0, 1 and 2 read columns 4, 6 and 8;
    // a step of 0 would repeat one channel.
    for (uint32_t i = 0; i < c_o; ++i) {
      const int64_t column = static_cast<int64_t>(ib.c) - cb + static_cast<int64_t>(i) * is.c;
      data.at(static_cast<size_t>(static_cast<int64_t>(i) * c_y + column)) = 1;
    }
    weight->SetData(std::move(data));
    // Factor 1 with shift 0 and a zero bias adds no scaling of its own. The single group lets an
    // output channel read from any input channel.
    weight->SetShift(0);
    std::shared_ptr<Tensor> bias = Tensor::CreateBias("B_of_" + s.name, ELEMENT_TYPE_INT32);
    bias->SetDimVectorMapper({0});
    bias->SetRealDimVector({c_o});
    bias->SetData(std::vector<int32_t>(c_o, 0));
    bias->SetShift(0);
    result.push_back(MakeConvInst("F0_of_" + s.name, y, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1},
                                  HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 1));
  }
  // When this slice fill already stems from another instruction, the stages point to that one, so
  // the link to the origin survives repeated rewrites.
  Inst* origin = s.original_inst != nullptr ? s.original_inst.get() : &s;
  for (const std::shared_ptr<Inst>& made : result) made->SetOriginalInst(origin);
  if (result.empty()) result.push_back(nullptr);
  return result;
}

}  // namespace qxdk
