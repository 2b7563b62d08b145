// The first generation's gradient conversion lowering. The int32 gradients (NCHW_8C) are read as
// int8 bytes, four per element: when the input's rows carry w padding its region is first copied
// into the buffer without it; the bytes are then rearranged in place from NHCW_8W4C into
// NHCW_8W4C_S2D, and a 1 x 3 convolution of stride 2 in w narrows them into the output.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/t4.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// A root named "Pseudo_" + the source's name over the source's SRAM from `coord` on (in the
// source's root space), with its own layout, real dims `dims`, aligned dims `dims` rounded up to
// `alignment` and element type; the third alignment record stays the source's.
std::shared_ptr<Tensor> MakeGradientPseudoView(const Q7Q7AConfig& march, const std::shared_ptr<Tensor>& source,
                                               const T4<int32_t>& coord, const T4<uint32_t>& dims,
                                               const T4<uint32_t>& alignment, uint32_t layout, uint32_t element_type) {
  std::shared_ptr<Tensor> view = source->Clone();
  view->DetachFromParent();
  view->name = "Pseudo_" + source->name;
  view->sram_range = source->sram_range;
  view->sram_position = source->GetSramPositionOfRootCoord(march, coord);
  if (!view->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  TensorAttributes& a = *view->attributes;
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
  view->ResetRealDim(dims);
  view->SetAlignedDim(dims.AlignCeil(alignment));
  a.min_sram_layout_alignment = alignment;
  a.min_loadstore_alignment = alignment;
  a.stage_dim_a = alignment;
  a.element_type = element_type;
  view->ResetFeatureType();
  view->SetTensorType(kTensorFeature);
  return view;
}

T4<int32_t> Signed(const T4<uint32_t>& t) { return T4<int32_t>::FromUint64(t.n, t.h, t.w, t.c); }

}  // namespace

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformConvertGradient(const std::shared_ptr<Inst>& inst) const {
  if (inst->GetType() != CONVERT_GRADIENT) QXDK_INTERNAL_ERROR();
  if (inst->GetInputNumber() != 4 || inst->GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor>& x = inst->inputs[0];
  const std::shared_ptr<Tensor>& weight = inst->inputs[1];
  const std::shared_ptr<Tensor>& bias = inst->inputs[2];
  const std::shared_ptr<Tensor>& buffer = inst->inputs[3];
  const std::shared_ptr<Tensor>& y = inst->outputs[0];
  if (x->GetElementType() != ELEMENT_TYPE_INT32 || x->GetLayout() != LAYOUT_NCHW_8C) QXDK_INTERNAL_ERROR();

  // R0: the part of the input read; RL: the written output region.
  const std::vector<Roi> rois = inst->InferInputRoisBackward({inst->GetOutputWrittenRoi()});
  const Roi& r0 = rois.front();
  const Roi& rl = rois.back();
  if (x->GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const T4<uint32_t> x_aligned = x->GetAlignedDim();
  if (x_aligned.c != AlignCeil(x->GetRealDim().c, 8u)) QXDK_INTERNAL_ERROR();
  // Every 32-bit element of a block of 8 channels becomes one column of 4 bytes.
  const T4<uint32_t> d1 =
      T4<uint32_t>::FromUint64(r0.size.n, r0.size.h, uint64_t{AlignCeil(r0.size.c, 8u)} * r0.size.w, 4);
  const T4<int32_t> origin(0, 0, 0, 0);
  const T4<int32_t> unit(1, 1, 1, 1);

  std::vector<std::shared_ptr<Inst>> result;
  std::shared_ptr<Tensor> source = x;
  T4<int32_t> source_coord = r0.coord;
  if (x->extra_alignment.w != 0) {
    // The padded columns would sit between the rows' bytes: copy the region without them.
    const T4<uint32_t> e = r0.size.AlignCeil(x_aligned);
    const T4<uint32_t> d0 = T4<uint32_t>::FromUint64(e.n, e.h, uint64_t{e.w} * e.c, 4);
    std::shared_ptr<Tensor> q1 =
        MakeGradientPseudoView(*this, x, r0.coord, d0, {1, 1, 8, 4}, LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8);
    std::shared_ptr<Tensor> q2 =
        MakeGradientPseudoView(*this, buffer, origin, d1, {1, 1, 16, 4}, LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8);
    std::shared_ptr<SliceFillInst> copy =
        MakeSliceFillInst("Reduce_w_" + inst->name, {q1}, {q2}, origin, Signed(d0), unit, origin, Signed(d1), unit);
    copy->SetOutputWrittenRoi(Roi(origin, d1));
    copy->work_mode_ = 3;
    result.push_back(copy);
    source = buffer;
    source_coord = origin;
  }

  std::shared_ptr<Tensor> p1 =
      MakeGradientPseudoView(*this, source, source_coord, d1, {1, 1, 16, 4}, LAYOUT_NHCW_8W4C_S2D, ELEMENT_TYPE_INT8);
  std::shared_ptr<Tensor> p2 =
      MakeGradientPseudoView(*this, source, source_coord, d1, {1, 1, 16, 4}, LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8);
  std::shared_ptr<ReorderInst> reorder = MakeReorderInst("reorder_" + p2->name, p2, p1);
  reorder->SetOutputWrittenRoi(Roi(origin, d1));
  result.push_back(reorder);

  // The read region must be as high as the written one, and the first byte column that the last
  // output column reads, 2 (w - 1), must not lie past its width. In 64 bits, so that no width
  // wraps past the check (an empty width fails it).
  if (r0.size.h < rl.size.h || uint64_t{2} * rl.size.w - 2 > d1.w) QXDK_INTERNAL_ERROR();

  std::shared_ptr<Tensor> p3 =
      MakeGradientPseudoView(*this, y, rl.coord, rl.size, y->GetMinAlignment(), LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8);
  auto conv = std::make_shared<ConvInst>("conv_1x3_to_convert_grad_" + p1->name, p1, weight, bias, nullptr, p3,
                                         HwPair<uint32_t>{1, 3}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 2}, 1u);
  conv->conv_type = NORMAL;
  conv->SetOutputWrittenRoi(Roi(origin, rl.size));
  conv->SetOriginalInst(inst->original_inst != nullptr ? inst->original_inst.get() : inst.get());
  conv->core_id = inst->core_id;
  conv->pe_number = inst->pe_number;
  result.push_back(conv);
  return result;
}

}  // namespace qxdk
