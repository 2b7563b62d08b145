// PassTransformDilateInst: a morphological dilation becomes a max pooling; a one-channel image
// whose height is a multiple of 4 is first cut into four overlapping bands stacked as channels.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "inst/view_insts.h"
#include "pass/graph/lowering_services.h"
#include "pass/lowering/clone_tensor_with_dims.h"
#include "pass/passes.h"

namespace qxdk::pass {

// Makes a detached copy with new dimensions and a reset feature type. The first shift is read up
// front and set again at the end, so the copy keeps the source's scaling; the source must have at
// least one shift.
std::shared_ptr<Tensor> CloneTensorWithDims(const std::string& name, Tensor& source, const T4<uint32_t>& dims) {
  const int8_t shift = source.GetShifts().at(0);
  std::shared_ptr<Tensor> copy = source.Clone();
  copy->DetachFromParent();
  copy->name = name;
  copy->SetRealDim(dims);
  copy->ResetFeatureType();
  copy->SetShift(shift);
  return copy;
}

namespace {

using I4 = T4<int32_t>;

std::shared_ptr<Inst> MakeConvert(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out) {
  return std::make_shared<ConvertBetweenInt8AndUint8>(std::move(name), std::vector<std::shared_ptr<Tensor>>{in},
                                                      std::vector<std::shared_ptr<Tensor>>{out});
}

std::shared_ptr<PoolingInst> MakeMaxPooling(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                            const HwPair<uint32_t>& kernel, const HwPair<int32_t>& padding) {
  return std::make_shared<PoolingInst>(std::move(name), std::move(in), std::move(out), kernel, padding,
                                       HwPair<uint32_t>{1, 1}, 0);
}

// Appends the replacement for one dilation to out. On both paths y stays the same tensor object
// and is written by the last instruction appended, so its readers need no rewiring.
void LowerDilate(DilateInst& d, std::vector<std::shared_ptr<Inst>>& out) {
  if (d.inputs.size() != 1) QXDK_INTERNAL_ERROR();
  std::shared_ptr<Tensor> x = d.inputs[0];
  d.OutputAt();
  const std::shared_ptr<Tensor> y = d.outputs[0];
  const T4<uint32_t> dims = x->GetRealDim();
  y->attributes->annotation = "{\"task\": \"dilation\"}\n";
  const uint32_t kh = d.dilation[0];
  const uint32_t kw = d.dilation[1];
  const bool uint8 = d.element_type == ELEMENT_TYPE_UINT8;
  // Remembers where this dilation's instructions begin, since out already holds earlier ones that
  // must keep their own origin.
  const size_t first = out.size();

  if (uint8 && x->attributes->region == kFeatureModelInput && x->attributes->input_source == kInputFromDdr) {
    if (dims.c == 1) QXDK_WARN("We recommend that replace 'ddr' with 'pyramid' for input source.");
    auto x8 = CloneTensorWithDims(x->name + "_int8", *x, dims);
    out.push_back(MakeConvert("convert_input_to_int8_" + d.name, x, x8));
    // From here on the int8 copy stands in for the input, so later tensors take their shape, shift
    // and name from it.
    x = x8;
  }

  if (dims.c != 1 || dims.h % 4 != 0) {
    // Centred like the band path: a padding of 1 would shift results for kernels above 3.
    auto pooling = MakeMaxPooling("pooling_" + d.name, x, y, {kh, kw},
                                  {static_cast<int32_t>(kh / 2), static_cast<int32_t>(kw / 2)});
    out.push_back(pooling);
    if (uint8) {
      // For uint8 the pooling writes m and the conversion turns it into y. m takes the input's
      // dimensions, so the element counts of x and y must match. The pooling can be redirected
      // after it was appended because the list shares the object.
      auto m = CloneTensorWithDims("MaxPooling_output_" + y->name, *y, dims);
      if (x->GetRealDim().reduceMultiply() != y->GetRealDim().reduceMultiply()) QXDK_INTERNAL_ERROR();
      out.push_back(MakeConvert("convert_to_uint8_" + d.name, m, y));
      pooling->SetOutput(m);
    }
  } else {
    // a is the halo, q the rows each band yields, s the height with both halos. For height 16 and
    // kernel height 3 they are 1, 4 and 6. The bands then read rows 0-4, 3-8, 7-12 and 11-15:
    // neighbours overlap by 2a rows, so a window at an inner band edge still sees the rows it
    // needs.
    const uint32_t a = kh / 2;
    const uint32_t q = dims.h / 4;
    const uint32_t s = q + 2 * a;
    std::vector<std::shared_ptr<Tensor>> bands;
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t height = (i == 0 || i == 3) ? s - a : s;
      const uint32_t begin = i == 0 ? 0 : i * q - a;
      const std::string prefix = "Slice_h" + std::to_string(i) + "/4_";
      auto band = CloneTensorWithDims(prefix + x->name + "_output", *x, {dims.n, height, dims.w, 1});
      const int32_t n = static_cast<int32_t>(dims.n);
      const int32_t w = static_cast<int32_t>(dims.w);
      const int32_t b = static_cast<int32_t>(begin);
      const int32_t h = static_cast<int32_t>(height);
      auto slice = MakeSliceFillInst(prefix + d.name, {x}, {band}, I4{0, b, 0, 0}, I4{n, b + h, w, 1}, I4{1, 1, 1, 1},
                                     I4{0, 0, 0, 0}, I4{n, h, w, 1}, I4{1, 1, 1, 1});
      slice->work_mode_ = 3;
      out.push_back(slice);
      bands.push_back(band);
    }
    // The outer bands lack one halo; repeating their edge row stands in for the rows beyond the image.
    auto pad_band = [&](const std::string& prefix, const std::shared_ptr<Tensor>& band, bool top) {
      // Padding adds a rows on one side only, bringing an outer band from 5 to 6 rows in the
      // example, so that all four bands can be joined along the channels.
      auto padded = CloneTensorWithDims(prefix + band->name, *x, {dims.n, s, dims.w, 1});
      auto pad = MakePadInst(padded->name + "_inst", band, padded);
      pad->pad_mode_ = 1;
      pad->pad_before_ = {0, top ? a : 0, 0, 0};
      pad->pad_after_ = {0, top ? 0 : a, 0, 0};
      out.push_back(pad);
      return padded;
    };
    bands[0] = pad_band("Pad_top_h_", bands[0], true);
    bands[3] = pad_band("Pad_bottom_h_", bands[3], false);
    auto joined = CloneTensorWithDims("Concat_output_" + x->name, *x, {dims.n, s, dims.w, 4});
    out.push_back(MakeConcatSplitInst("concat_" + d.name, 3, bands, {joined}, {0}));

    // y takes the banded shape for now, since it is the pooling's output at this point; its image
    // shape comes back below.
    y->SetRealDim({dims.n, q, dims.w, 4});
    y->SetShift(x->GetShifts().at(0));
    // No vertical padding, because the halo rows are already in the bands: 6 rows under a kernel
    // of 3 leave 4. The width has no halo, so it is padded here.
    auto pooling = MakeMaxPooling("pooling_" + d.name, joined, y, {kh, kw}, {0, static_cast<int32_t>(kw / 2)});
    out.push_back(pooling);
    if (uint8) {
      auto u = CloneTensorWithDims("Convert_to_uint8_" + x->name, *x, {dims.n, q, dims.w, 4});
      pooling->SetOutput(u);
      out.push_back(MakeConvert("convert_to_uint8_" + d.name, u, y));
    }

    // Copied while y still has the banded shape, so this tensor matches what the pooling or
    // conversion writes.
    std::shared_ptr<Tensor> before = y->Clone();
    before->DetachFromParent();
    before->name = "Before_reshape_" + y->name;
    before->ResetFeatureType();
    before->ResetReducedAlignment();
    const T4<uint32_t> b_dims = before->GetRealDim();
    // Height times channels restores the image height: 4 * 4 = 16.
    y->SetRealDim({dims.n, b_dims.h * b_dims.c, dims.w, 1});
    y->SetShift(before->GetShifts().at(0));
    y->SetReducedAlignment(2);
    // The last instruction is the pooling, or for uint8 the conversion after it; its output moves
    // to the banded copy, leaving y to the reshape.
    out.back()->SetOutput(before);
    auto reshape = std::make_shared<ReshapeInst>("Reshape_" + y->name, before, y);
    reshape->reshape_mode_ = 6;
    reshape->is_ddr_layer_ = true;
    out.push_back(reshape);
  }

  Inst* origin = OriginOf(d);
  for (size_t i = first; i < out.size(); ++i) out[i]->SetOriginalInst(origin);
}

}  // namespace

void PassTransformDilateInst::Run(PassManager& pm) {
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    const int32_t type = inst->GetType();
    // The quantised-input folding rewrites the inputs that the dilation's conversions look at.
    if (type == QUANTI_INPUT || type == QUANTIFLATTEN) {
      // Returns before any instruction is touched, so the dilations are still there for a later
      // run. The postponement is counted even when the graph holds no dilation.
      ++pm.num_postponed_changes_;
      return;
    }
  }
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(pm.insts_.size());
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != DILATE) {
      insts.push_back(inst);
      continue;
    }
    // Tested only once a dilation turns up, so a graph without one is accepted on any march.
    const uint32_t march = pm.march_config_->march;
    if (march != kMarchQ7 && march != kMarchQ7A) QXDK_INTERNAL_ERROR("Only support Q7Z6");
    LowerDilate(dynamic_cast<DilateInst&>(*inst), insts);
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(insts);
}

}  // namespace qxdk::pass
