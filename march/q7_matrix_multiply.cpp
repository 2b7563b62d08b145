// The first generation's matrix multiply lowering. The hardware multiplies matrices only as a
// 1x1 convolution whose weights sit in SRAM in NCHW_8N4C: B is copied into the weight scratch
// (whole when it is one 8-column block wide, else block column by block column, each column a
// kernel and each channel a kernel channel), zero-filled first when the reduction is shorter than
// the convolution unit takes, and the scratch is read as the weight of one convolution.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/sram_range.h"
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

const T4<int32_t> kOrigin(0, 0, 0, 0);
const T4<int32_t> kUnitStep(1, 1, 1, 1);
const T4<uint32_t> kFeatureBlock(1, 1, 8, 4);  // NHCW_8W4C
const T4<uint32_t> kWeightBlock(8, 1, 1, 4);   // NCHW_8N4C
// The DDR region class of constants that the model's parameters hold.
constexpr int32_t kParameterRegion = 6;

TensorAttributes& RootAttributes(Tensor& tensor, const char* message) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR(message);
  return *tensor.attributes;
}

// A root copy of `source` named "pseudo_" + its name that reads `source`'s SRAM from `coord`
// (root coordinates) as a tensor of `dims` laid out over `aligned`.
std::shared_ptr<Tensor> MakePseudoView(const Q7Q7AConfig& config, Tensor& source, const T4<int32_t>& coord,
                                       const T4<uint32_t>& dims, const T4<uint32_t>& aligned) {
  std::shared_ptr<Tensor> view = source.Clone();
  view->DetachFromParent();
  view->name = "pseudo_" + source.name;
  view->SetRealDim(dims);
  view->SetAlignedDim(aligned);
  view->SetDdrDim(aligned);
  view->sram_range = source.sram_range;
  TensorAttributes& a = RootAttributes(*view, "attributes must be set from root tensors");
  a.min_sram_layout_alignment = source.attributes->min_sram_layout_alignment;
  a.min_loadstore_alignment = source.attributes->min_loadstore_alignment;
  view->sram_position = source.GetSramPositionOfRootCoord(config, coord);
  view->ResetFeatureType();
  view->SetTensorType(kTensorFeature);
  return view;
}

// The shortest reduction the convolution unit takes.
uint32_t MinReductionLength(const Q7Q7AConfig& config, const Tensor& output) {
  if (output.GetElementType() == ELEMENT_TYPE_INT32) return 32;
  return config.march == kMarchQ7A ? 12 : 8;
}

uint32_t SlicesSpanned(const SramRange& range) {
  return AlignCeil<uint32_t>(range.slice_offset + range.size, range.slice_height) / range.slice_height;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformMatrixMultiply(const std::shared_ptr<Inst>& inst) const {
  Tensor& a = *inst->InputAt(0);
  Tensor& b = *inst->InputAt(1);
  Tensor& scratch = *inst->InputAt(2);
  const std::shared_ptr<Tensor> bias = inst->inputs.at(3);
  Tensor& y = *inst->OutputAt();
  const std::string& name = inst->name;
  const Roi written = inst->GetOutputWrittenRoi();
  std::vector<Roi> rois = inst->InferInputRoisBackward({written});
  // Fewer than three regions is std::out_of_range here, before anything is made.
  static_cast<void>(rois.at(2));
  const Roi b_roi = rois.at(1);
  const uint32_t k = MinReductionLength(*this, y);
  if (a.GetAlignedDim().c < k) QXDK_INTERNAL_ERROR();

  std::shared_ptr<Tensor> bv = MakePseudoView(*this, b, b_roi.coord, b_roi.size, b.GetAlignedDim());
  std::shared_ptr<Tensor> sv = MakePseudoView(*this, scratch, scratch.root_offset, b_roi.size, scratch.GetAlignedDim());
  const uint32_t w_b = b_roi.size.w;
  const uint32_t c_b = b_roi.size.c;

  std::vector<std::shared_ptr<Inst>> result;
  if (c_b < k) {
    // The channels from c_B to K of every weight must read as zeros.
    std::shared_ptr<Tensor> zeros = MakePseudoView(
        *this, *sv, sv->root_offset, T4<uint32_t>(b_roi.size.n, b_roi.size.h, w_b, k), sv->GetAlignedDim());
    RootAttributes(*zeros, "attributes must be set from root tensors").located_region = kParameterRegion;
    zeros->ResetFeatureType();
    zeros->SetTensorType(kTensorLiteral);
    zeros->SetZeroData(scratch.GetElementType(), zeros->GetRealDim().reduceMultiply());
    auto load = MakeLoadInst("pad_" + scratch.name, zeros);
    load->SetOutputWrittenRoi(Roi(kOrigin, zeros->GetRealDim()));
    result.push_back(load);
  }

  if (w_b <= kFeatureBlock.w) {
    result.push_back(MakeSliceFillInst("slice_even_offsets_" + name, {bv}, {sv}, kOrigin, kOrigin + bv->GetRealDim(),
                                       kUnitStep, kOrigin, kOrigin + sv->GetRealDim(), kUnitStep));
  } else {
    const uint32_t columns = AlignCeil<uint32_t>(w_b, kFeatureBlock.w) / kFeatureBlock.w;
    const uint32_t b_width = AlignCeil<uint32_t>(b.GetAlignedDim().w, kFeatureBlock.w);
    const uint32_t groups = AlignCeil<uint32_t>(std::max(k, c_b), 4) / 4;
    const T4<uint32_t> column(1, 1, kFeatureBlock.w, c_b);
    const T4<int32_t> column_end = kOrigin + column;
    for (uint32_t i = 0; i < columns; ++i) {
      // Block column i of B, with all its 4-channel groups, lands G x i rows into the scratch.
      std::shared_ptr<Tensor> from = MakePseudoView(*this, *bv, bv->root_offset, column,
                                                    T4<uint32_t>(1, 1, b_width, c_b).AlignCeil(kFeatureBlock));
      from->sram_position = bv->sram_position.Advance(this, CheckedCast<int32_t>(i), bv->sram_range);
      std::shared_ptr<Tensor> to = MakePseudoView(*this, *sv, sv->root_offset, column, column.AlignCeil(kFeatureBlock));
      to->sram_position = sv->sram_position.Advance(this, CheckedCast<int32_t>(uint64_t{i} * groups), sv->sram_range);
      result.push_back(MakeSliceFillInst("transpose_cw_" + bv->name + "_n" + std::to_string(i), {from}, {to}, kOrigin,
                                         column_end, kUnitStep, kOrigin, column_end, kUnitStep));
    }
  }

  // The zero fill makes the reduction K long on both sides.
  if (c_b < k) {
    rois.at(0).size.c = k;
    rois.at(2).size.c = k;
  }
  const Roi& a_roi = rois.at(0);
  const Roi& weight_roi = rois.at(2);

  std::shared_ptr<Tensor> weight = scratch.Clone();
  weight->DetachFromParent();
  weight->name = "weight_" + scratch.name;
  const T4<uint32_t> weight_dims(weight_roi.size.w, 1, 1, weight_roi.size.c);
  weight->ResetRealDim(weight_dims);
  weight->SetAlignedDim(weight_dims.AlignCeil(kWeightBlock));
  TensorAttributes& wa = RootAttributes(*weight, "attributes must be set from root tensors");
  wa.min_sram_layout_alignment = kWeightBlock;
  wa.min_loadstore_alignment = kWeightBlock;
  weight->SetTensorType(kTensorSramBuffer);
  weight->ResetFeatureType();
  RootAttributes(*weight, "attributes must be set from root tensors").layout = LAYOUT_NCHW_8N4C;
  wa.stage_flags[kLayoutDetermined] = true;

  // The weight reads the scratch's slices in groups as wide as one of its blocks.
  const SramRange& range = scratch.sram_range;
  const uint8_t block_words =
      static_cast<uint8_t>(GetBlockSizeInWords(LAYOUT_NCHW_8N4C, 8 * scratch.GetElementByteSize()) & 0xFF);
  if (block_words == 0 || range.slice_width % block_words != 0) QXDK_INTERNAL_ERROR();
  const uint32_t per_group = range.slice_width / block_words;
  weight->sram_range = SramRange(block_words, slice_height, range.slice_id, SlicesSpanned(range) * per_group);
  weight->sram_position = scratch.sram_position;

  std::shared_ptr<Tensor> av = MakePseudoView(*this, a, a_roi.coord, a_roi.size, a.GetAlignedDim());
  const Roi& out_roi = rois.back();
  std::shared_ptr<Tensor> yv = MakePseudoView(*this, y, out_roi.coord, out_roi.size, y.GetAlignedDim());
  auto conv = std::make_shared<ConvInst>(name + "_conv", av, weight, bias, nullptr, yv, HwPair<uint32_t>{1, 1},
                                         HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 1);
  conv->conv_type = NORMAL;
  conv->SetOutputWrittenRoi(Roi(kOrigin, out_roi.size));
  result.push_back(conv);

  Inst* original = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
  for (const auto& lowered : result) {
    lowered->SetOriginalInst(original);
    if (lowered->GetType() != SLICE_FILL) continue;
    auto& fill = static_cast<SliceFillInst&>(*lowered);
    fill.work_mode_ = 3;
    fill.SetOutputWrittenRoi(Roi(fill.output_begin_, (fill.output_end_ - fill.output_begin_).ToUnsigned()));
  }
  return result;
}

}  // namespace qxdk
