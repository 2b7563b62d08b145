// The first generation's element-wise multiply of two features of one shape: the first feature is
// flattened into a 1 x 1 image with one channel per element, multiplied by a depthwise 3 x 3
// convolution whose kernels are assembled in SRAM from the second feature at run time, and the
// products are picked back into the output.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/sram_range.h"
#include "common/t4.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_types.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

const T4<uint32_t> kBlock(1, 1, 8, 4);
// The convolution result keeps one product in every 16th column.
const T4<uint32_t> kConvOutputBlock(1, 1, 16, 4);
// The rows from the weight scratch's start to the centres of its kernels, for the first and the
// second half of every 8-column block of the second feature.
constexpr int32_t kFirstHalfRows = 4;
constexpr int32_t kSecondHalfRows = 13;

const T4<uint32_t>& RealDimsOf(const Tensor& tensor) {
  if (tensor.attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  return tensor.GetRealDim();
}

// `position` moved `rows` rows down, into the following slice group past the slice's end.
SramPosition RowsFurther(const SramPosition& position, int32_t rows, int32_t slice_height) {
  SramPosition moved = position;
  const int32_t row = position.slice_offset + rows;
  moved.slice_id += 8 * (row / slice_height);
  moved.slice_offset = row % slice_height;
  return moved;
}

// A root view of `tensor`'s region with the padded extent `dims` over `tensor`'s aligned extent,
// quantised with the first shift of `tensor`'s root.
std::shared_ptr<Tensor> PaddedRegionClone(const MarchConfig& march, const std::shared_ptr<Tensor>& tensor,
                                          const Roi& region, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> view = MakeRegionClone(march, tensor->name, region, tensor);
  view->ResetRealDim(dims);
  view->SetAlignedDim(tensor->GetAlignedDim());
  view->SetShift(tensor->GetParentOrSelf()->GetShifts().at(0));
  return view;
}

std::shared_ptr<SliceFillInst> CopySliceFill(const std::string& name, const std::shared_ptr<Tensor>& in,
                                             const std::shared_ptr<Tensor>& out, const T4<uint32_t>& start) {
  std::shared_ptr<SliceFillInst> fill = MakeCopySliceFill(name, {in}, {out}, start);
  fill->work_mode_ = 3;
  return fill;
}

}  // namespace

InstList Q7Q7AConfig::TransformMul(const std::shared_ptr<Inst>& inst) const {
  if (inst->GetType() != ELEMENTWISE) QXDK_INTERNAL_ERROR();
  const auto& elementwise = dynamic_cast<const ElementwiseInst&>(*inst);
  if ((elementwise.mode & ~2) != 9) QXDK_INTERNAL_ERROR();
  const uint32_t input_count = inst->GetInputNumber();
  const bool encoded = inst->IsLastInputEncoded();
  if (input_count != ElementwiseInst::GetExpectedInputNumber(9, encoded) &&
      input_count != ElementwiseInst::GetExpectedInputNumber(11, encoded)) {
    QXDK_INTERNAL_ERROR();
  }
  if (input_count != ElementwiseInst::GetExpectedInputNumber(elementwise.mode, encoded)) QXDK_INTERNAL_ERROR();
  if (input_count != 6) QXDK_INTERNAL_ERROR();
  const std::string& name = inst->name;
  std::array<std::shared_ptr<Tensor>, 6> in;
  for (uint32_t i = 0; i < 6; ++i) in[i] = inst->InputAt(i)->shared_from_this();
  const std::shared_ptr<Tensor> out = inst->OutputAt(0)->shared_from_this();
  const Roi roi = inst->GetOutputWrittenRoi();
  const std::array<Roi, 7> regions = elementwise.MakeModeConfig(roi);
  const T4<uint32_t>& d = roi.size;

  if (d.n != 1) QXDK_INTERNAL_ERROR("no batch, should limit max output size.n");
  const uint32_t aw = AlignCeil<uint32_t>(d.w, 8);
  const uint32_t ac = AlignCeil<uint32_t>(d.c, 4);
  const T4<uint32_t> padded(d.n, d.h, aw, ac);
  const uint32_t p = padded.reduceMultiply();
  if (in[2]->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR();
  if (in[0]->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR();
  const int32_t bits = static_cast<int32_t>(roi_resize_precision_bits);
  const int32_t result_type = *roi_resize_values.begin();
  const auto resize = [&](const std::string& resize_name, const std::shared_ptr<Tensor>& from,
                          const std::shared_ptr<Tensor>& to, const HwPair<int32_t>& start, const HwPair<int32_t>& size,
                          const HwPair<int32_t>& step) {
    return MakeRoiResizeInstFromParams(resize_name, from, to, start, size, step, {bits, bits}, 0, result_type);
  };
  const T4<int32_t> origin(0, 0, 0, 0);
  InstList result;

  // The first feature with every column repeated eight times, into the feature scratch.
  std::shared_ptr<Tensor> repeated = MakeSramFeatureTensor("F1rs_" + name, {d.n, d.h, 8 * aw, ac}, in[2]->sram_position,
                                                           in[2]->sram_range, kBlock, LAYOUT_NHCW_8W4C);
  std::shared_ptr<Tensor> first = PaddedRegionClone(*this, in[0], regions[0], padded);
  const T4<uint32_t>& first_dims = first->GetRealDim();
  if (!(T4<uint32_t>(first_dims.n, first_dims.h, 8 * first_dims.w, first_dims.c) == repeated->GetRealDim())) {
    QXDK_INTERNAL_ERROR();
  }
  // The repeat reads every column with a step of one eighth.
  if (bits <= 2) QXDK_INTERNAL_ERROR();
  const T4<uint32_t>& repeated_dims = repeated->GetRealDim();
  auto repeat = resize("f1_reshape_" + name, first, repeated, {0, 0},
                       {static_cast<int32_t>(repeated_dims.h), static_cast<int32_t>(repeated_dims.w)},
                       {1 << bits, (1 << bits) >> 3});
  repeat->SetOutputWrittenRoi(Roi(origin, repeated_dims));
  result.push_back(repeat);

  // Read as a 1 x 1 image of P channels, into the layout the convolution reads.
  std::shared_ptr<Tensor> flat = MakeSramFeatureTensor("F1rs_11C_" + name, {d.n, 1, 1, p}, in[2]->sram_position,
                                                       in[2]->sram_range, kBlock, LAYOUT_NHCW_8W4C);
  std::shared_ptr<Tensor> flat_out =
      MakeRegionClone(*this, in[3]->name, Roi({regions[3].coord.n, 0, 0, 0}, {d.n, 1, 1, p}), in[3]);
  if (flat_out->GetRealDim().reduceMultiply() != d.n * p) QXDK_INTERNAL_ERROR();
  if (flat_out->GetLayout() != LAYOUT_NHCW_16W16C) QXDK_INTERNAL_ERROR();
  auto flatten = resize("F1ro_" + name, flat, flat_out, {0, 0}, {1, 1}, {1 << bits, 1 << bits});
  flatten->SetOutputWrittenRoi(Roi(origin, flat_out->GetRealDim()));
  result.push_back(flatten);
  if (in[2]->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR();

  // The second feature is read in its own SRAM when its blocks are as wide as the region's;
  // otherwise it is first copied into the feature scratch.
  std::shared_ptr<Tensor> second;
  if (in[1]->GetAlignedDim().w == aw) {
    second = MakeRegionClone(*this, "F2FS", regions[1], in[1]);
  } else {
    second = MakeSramFeatureTensor("F2FS", regions[1].size, in[2]->sram_position, in[2]->sram_range, kBlock,
                                   LAYOUT_NHCW_8W4C);
    result.push_back(CopySliceFill("FILL_F2FS_of_" + in[2]->name, in[1], second, regions[1].coord.ToUnsigned()));
  }

  // Zeros over the weight scratch.
  const std::shared_ptr<Tensor>& weights = in[4];
  AppendScratchZeroFill(*this, name, weights, regions[4].coord, regions[4].size, out, regions[6].coord, 1, result);

  // The two 4-column halves of every 8-column block of the second feature go to the centres of
  // their kernels.
  const T4<uint32_t> second_aligned = second->GetAlignedDim();
  const uint32_t q = ac * DivExactly<uint32_t>(aw, 8);
  std::shared_ptr<Tensor> blocks = MakeSramFeatureTensor("AB_of_" + second->name, {1, d.h, 8, q}, second->sram_position,
                                                         second->sram_range, kBlock, LAYOUT_NHCW_8W4C);
  blocks->SetAlignedDim({1, second_aligned.h, 8, second_aligned.c * DivExactly<uint32_t>(second_aligned.w, 8)});
  const int32_t height = static_cast<int32_t>(slice_height);
  std::shared_ptr<Tensor> first_half = MakeSramFeatureTensor(
      "A_of_" + weights->name, {1, d.h, 4, q}, RowsFurther(weights->sram_position, kFirstHalfRows, height),
      weights->sram_range, kBlock, LAYOUT_NHCW_8W4C);
  std::shared_ptr<Tensor> second_half = MakeSramFeatureTensor(
      "B_of_" + weights->name, {1, d.h, 4, q}, RowsFurther(weights->sram_position, kSecondHalfRows, height),
      weights->sram_range, kBlock, LAYOUT_NHCW_8W4C);
  first_half->SetAlignedDim({1, d.h, 144, q});
  second_half->SetAlignedDim({1, d.h, 144, q});
  result.push_back(CopySliceFill("FILL_A_of_" + weights->name, blocks, first_half, {0, 0, 0, 0}));
  result.push_back(CopySliceFill("FILL_B_of_" + weights->name, blocks, second_half, {0, 0, 4, 0}));

  const std::shared_ptr<Tensor> weight = MoveFeatureToWeight(*this, weights, {p, 3, 3, 1}, &result);

  std::shared_ptr<Tensor> conv_out = MakeSramFeatureTensor("Foutput_dws_" + name, {d.n, 1, 1, p}, in[2]->sram_position,
                                                           in[2]->sram_range, kConvOutputBlock, LAYOUT_NHCW_8W4C);
  const uint32_t kernels = RealDimsOf(*weight).n;
  std::shared_ptr<Tensor> conv_in =
      MakeSramFeatureTensor("Pseudo_f_dws_" + name, regions[3].size, in[3]->sram_position, in[3]->sram_range,
                            in[3]->GetMinAlignment(), in[3]->GetLayout());
  std::shared_ptr<Tensor> bias = MakeRegionClone(*this, in[5]->name, regions[5], in[5]);
  const uint32_t cap = regions[5].size.n;
  if (cap >= kernels) {
    auto conv =
        std::make_shared<ConvInst>("Dws_of_" + name, conv_in, weight, bias, nullptr, conv_out, HwPair<uint32_t>{3, 3},
                                   HwPair<int32_t>{1, 1}, HwPair<uint32_t>{1, 1}, kernels);
    conv->conv_type = DEPTHWISE;
    result.push_back(conv);
  } else {
    // Slices of at most the cap's channels; each reads the first bias values.
    const uint32_t slices = AlignCeil<uint32_t>(kernels, cap) / cap;
    for (uint32_t i = 0; i < slices; ++i) {
      const uint32_t offset = cap * i;
      const uint32_t z = std::min(kernels - offset, cap);
      const int32_t o = static_cast<int32_t>(offset);
      const T4<uint32_t>& wd = weight->GetRealDim();
      const T4<uint32_t>& bd = bias->GetRealDim();
      const T4<uint32_t>& id = conv_in->GetRealDim();
      const T4<uint32_t>& od = conv_out->GetRealDim();
      auto slice_weight = MakeRegionClone(*this, weight->name, Roi({o, 0, 0, 0}, {z, wd.h, wd.w, wd.c}), weight);
      auto slice_bias = MakeRegionClone(*this, bias->name, Roi(origin, {z, bd.h, bd.w, bd.c}), bias);
      auto slice_in = MakeRegionClone(*this, conv_in->name, Roi({0, 0, 0, o}, {id.n, id.h, id.w, z}), conv_in);
      auto slice_out = MakeRegionClone(*this, conv_out->name, Roi({0, 0, 0, o}, {od.n, od.h, od.w, z}), conv_out);
      auto conv = std::make_shared<ConvInst>("DWS" + std::to_string(i) + "_of_" + name, slice_in, slice_weight,
                                             slice_bias, nullptr, slice_out, HwPair<uint32_t>{3, 3},
                                             HwPair<int32_t>{1, 1}, HwPair<uint32_t>{1, 1}, z);
      conv->conv_type = DEPTHWISE;
      result.push_back(conv);
    }
  }

  // Every 16th column of the result holds one product: picked back into the output.
  std::shared_ptr<Tensor> products =
      MakeSramFeatureTensor("Fo_dws_11c_" + name, {d.n, d.h, 16 * aw, ac}, in[2]->sram_position, in[2]->sram_range,
                            kConvOutputBlock, LAYOUT_NHCW_8W4C);
  std::shared_ptr<Tensor> result_view = PaddedRegionClone(*this, out, regions[6], padded);
  const T4<uint32_t>& rd = result_view->GetRealDim();
  const T4<uint32_t>& pd = products->GetRealDim();
  if (rd.n != pd.n || rd.h != pd.h || rd.c != pd.c || 16 * rd.w != pd.w) QXDK_INTERNAL_ERROR();
  auto unflatten = resize("f0_reshape_" + name, products, result_view, {0, 0},
                          {static_cast<int32_t>(rd.h), static_cast<int32_t>(16 * aw)}, {1 << bits, 16 << bits});
  unflatten->SetOutputWrittenRoi(Roi(origin, d));
  result.push_back(unflatten);

  Inst* root = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
  for (const std::shared_ptr<Inst>& made : result) {
    made->SetOriginalInst(root);
    made->SetOutputWrittenRoi(made->GetOutputWrittenRoi());
  }
  return result;
}

}  // namespace qxdk
