// The second generation's lowering of matrix multiplies: a batched product is cut into one product
// per batch, and each of those becomes a 1x1 convolution whose weight re-reads B from SRAM. On
// "V31" a long single row of A is folded into two rows around the convolution.
#include "march/v31_matrix_multiply.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/matrix_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {

namespace {

// Stamped on the slice fills at the end of TransformMatrixMultiplyToConv, so the helpers that
// build them leave the work mode alone.
constexpr int32_t kMatmulSliceFillWorkMode = 6;

// Checks the root, not the view, so a child tensor passes once its parent's real dims are set. It
// has to run before code that reads those dims.
void RequireRealDims(const Tensor& tensor) {
  if (tensor.GetParentOrSelf()->attributes->real_dim_mapper.empty()) FailRealDimNotSetInV31Config();
}

// A child of `tensor` for `region` (root coordinates) that keeps `tensor`'s aligned dims and is
// placed where the region starts.
std::shared_ptr<Tensor> MakeBatchView(const V31Config& config, const std::shared_ptr<Tensor>& tensor,
                                      const Roi& region) {
  // The region comes in root coordinates but CreateChild wants them relative to the tensor, hence
  // the conversion. The position lookup below takes the unconverted coordinate.
  std::shared_ptr<Tensor> view = tensor->CreateChild(tensor->RoiFromParent(region));
  // The data still lies in SRAM at the spacing of the whole tensor, so the smaller view must keep
  // the larger aligned dims.
  view->SetAlignedDim(tensor->GetAlignedDim());
  view->sram_position = GetRootCoordPosition(config, *tensor, region.coord);
  return view;
}

// A copy within one tensor's SRAM of the part of `in` from `in_begin` to the part of `out` from
// `out_begin`, each up to its view's real dims, written region cut to `out`.
std::shared_ptr<SliceFillInst> MakeHalfMove(const std::string& name, const std::shared_ptr<Tensor>& in,
                                            const std::shared_ptr<Tensor>& out, const T4<int32_t>& in_begin,
                                            const T4<int32_t>& out_begin) {
  const T4<int32_t> unit(1, 1, 1, 1);
  // The ends come from the views' real dims, so the caller picks the amount moved through the dims
  // it gives them. For a row of 40 cut at 32, the input runs from W 32 to 40 and the output view,
  // 2 rows of 8, takes row 1 from W 0 to 8. Both regions must have the same size.
  const T4<int32_t> in_end = T4<int32_t>(0, 0, 0, 0) + in->GetRealDim();
  const T4<int32_t> out_end = T4<int32_t>(0, 0, 0, 0) + out->GetRealDim();
  auto fill = MakeSliceFillInst(name, {in}, {out}, in_begin, in_end, unit, out_begin, out_end, unit);
  const Roi written(out_begin, (out_end - out_begin).ToUnsigned());
  fill->SetOutputWrittenRoi(written.Intersect(Roi(T4<int32_t>(0, 0, 0, 0), out->GetParentOrSelf()->GetRealDim())));
  return fill;
}

// Where the first half of a row of `w` elements ends: the row is cut at half its width rounded up
// to whole blocks of `g`.
uint32_t FoldHalf(uint32_t w, uint32_t g) { return AlignCeil<uint32_t>(AlignCeil<uint32_t>(w, 2) / 2, g); }

}  // namespace

// A's and B's block shapes hold the same number of elements: 2*16*8 = 2*32*4 = 256 on the first
// march, 2*8*8 = 2*16*4 = 128 on the second. With int8 data a B block can therefore be read again
// as one block of A's shape, and the weight preparation converts dims by counting blocks. A change
// to one shape must keep this balance.
MatmulBlocks GetMatmulBlocks(const V31Config& config) {
  if (config.march == kMarchV31) return {16, {1, 2, 16, 8}, {1, 2, 32, 4}, LAYOUT_NHWC_2H16W8C};
  if (config.march == kMarchV3E) return {8, {1, 2, 8, 8}, {1, 2, 16, 4}, LAYOUT_NHWC_2H8W8C};
  QXDK_UNREACHABLE("");
}

// The coordinate is relative to the root even when the tensor is a view, so regions from
// InferInputRoisBackward can be passed as they are.
SramPosition GetRootCoordPosition(const V31Config& config, const Tensor& tensor, const T4<int32_t>& coord) {
  return tensor.GetSramPositionOfCoordEx(config, coord, true);
}

// Describes a piece of SRAM under new dims and a new layout without emitting an instruction. The
// caller must see to it that range, position and aligned dims fit the data that lies there.
std::shared_ptr<Tensor> MakePseudoTensor(const V31Config& config, const std::shared_ptr<Tensor>& source,
                                         const T4<uint32_t>& real_dims, const T4<uint32_t>& min_alignment,
                                         const T4<uint32_t>& aligned_dims, const SramRange& range,
                                         const SramPosition& position, const std::string& name) {
  RequireRealDims(*source);
  std::shared_ptr<Tensor> view = source->Clone();
  // Once detached, the view is its own root, so later root lookups on it find the dims set here
  // and not those of the source's parent.
  view->DetachFromParent();
  view->name = "pseudo_" + name;
  view->ResetRealDim(real_dims);
  view->SetAlignedDim(aligned_dims);
  view->sram_range = range;
  view->sram_position = position;
  TensorAttributes& a = *view->attributes;
  a.min_sram_layout_alignment = min_alignment;
  a.min_loadstore_alignment = min_alignment;
  view->ResetFeatureType();
  view->SetTensorType(kTensorFeature);
  // The block shape follows from the element size, the order of the blocks from the source's
  // layout, so the view steps through SRAM as the source does. Callers that need another order
  // overwrite the layout afterwards.
  const uint32_t basic = config.GetLayoutBySeries(V31Config::L_2H_16W_8C, source->GetElementBitSize());
  a.layout = FindLayoutWithOrder(basic, GetLayoutOrderType(source->GetLayout()), true);
  a.stage_flags[kLayoutDetermined] = true;
  return view;
}

std::vector<std::shared_ptr<Inst>> V31Config::TransformMatrixMultiply(const V31Config& config,
                                                                      const std::shared_ptr<Inst>& inst) {
  const auto& mm = dynamic_cast<const MatrixMultiplyInst&>(*inst);
  mm.InputAt(3);
  const std::shared_ptr<Tensor>& a = mm.inputs[0];
  const std::shared_ptr<Tensor>& b = mm.inputs[1];
  const std::shared_ptr<Tensor>& weight_buffer = mm.inputs[2];
  const std::shared_ptr<Tensor>& bias_buffer = mm.inputs[3];
  mm.OutputAt();
  const std::shared_ptr<Tensor>& out = mm.outputs[0];
  const Roi r = mm.GetOutputWrittenRoi();
  RequireRealDims(*out);
  // The test is on the root's N, not on the written region: one batch written into a four-batch
  // output still takes the loop below, which runs once and builds views for that batch.
  if (out->GetParentOrSelf()->GetRealDim().n == 1) return TransformMatrixMultiplyToConv(config, inst);

  // The batch products made below are temporary, so the final instructions are tied to the
  // instruction this lowering started from.
  Inst* origin = mm.original_inst != nullptr ? mm.original_inst.get() : inst.get();
  std::vector<std::shared_ptr<Inst>> result;
  // Counts in root coordinates: a region starting at batch 1 with 3 batches gives 1, 2 and 3,
  // which also end up in the instruction names. The 64-bit sum avoids mixing signed and unsigned
  // 32-bit values.
  for (int64_t n = r.coord.n; n < static_cast<int64_t>(r.coord.n) + r.size.n; ++n) {
    const Roi rn(T4<int32_t>(static_cast<int32_t>(n), r.coord.h, r.coord.w, r.coord.c),
                 T4<uint32_t>(1, r.size.h, r.size.w, r.size.c));
    // The list starts with the regions of A and B and ends with the output's.
    const std::vector<Roi> rois = mm.InferInputRoisBackward({rn});
    // An input of one batch is read by every batch as it is; it stays untouched, so that its own
    // placement still holds for the instructions that share it.
    const auto batch_input = [&](const std::shared_ptr<Tensor>& t, const Roi& region) {
      return t->GetParentOrSelf()->GetRealDim().n == 1 ? t : MakeBatchView(config, t, region);
    };
    std::vector<std::shared_ptr<Tensor>> inputs{batch_input(a, rois.at(0)), batch_input(b, rois.at(1)), weight_buffer,
                                                bias_buffer};
    const Roi& out_roi = rois.back();
    // Subtracting the root offset turns the root coordinates into the output's own, as CreateChild
    // expects.
    std::shared_ptr<Tensor> out_n = out->CreateChild(Roi(out_roi.coord - out->root_offset, out_roi.size));
    out_n->SetAlignedDim(out->GetAlignedDim());
    out_n->sram_position = GetRootCoordPosition(config, *out, out_roi.coord);
    if (mm.has_sumin_) {
      if (mm.GetInputNumber() != 5) {
        QXDK_INTERNAL_ERROR("Invalid matmul input number, the inst has input c, but the input number is ",
                            mm.GetInputNumber());
      }
      inputs.push_back(MakeBatchView(config, mm.inputs[4], out_roi));
    }
    auto mm_n = std::make_shared<MatrixMultiplyInst>(mm.name + "_n" + std::to_string(n), std::move(inputs),
                                                     std::vector<std::shared_ptr<Tensor>>{out_n});
    // The flag travels with the batch product, so a product with an addend is refused when its
    // batch is lowered.
    mm_n->has_sumin_ = mm.has_sumin_;
    mm_n->SetOriginalInst(origin);
    // The region stays in root coordinates although the output is a view, because the lowering of
    // the batch infers its input regions and SRAM positions from it.
    mm_n->SetOutputWrittenRoi(rn);
    if (mm.sq_param != nullptr) mm_n->SetSQuantiParam(*mm.sq_param);
    mm_n->enable_rounding_ = mm.enable_rounding_;
    // The batches share one weight buffer. Their instructions must stay grouped in batch order, or
    // a later batch's weight copy could overwrite what an earlier convolution has yet to read.
    std::vector<std::shared_ptr<Inst>> lowered = TransformMatrixMultiplyToConv(config, mm_n);
    result.insert(result.end(), lowered.begin(), lowered.end());
  }
  return result;
}

// Instructions are appended in the order they must run: clearing behind B, folding A, copying the
// weight, the convolution, unfolding the output. The fold and unfold appear together or not at
// all, and the clearing and copying depend on B's shape and placement.
std::vector<std::shared_ptr<Inst>> V31Config::TransformMatrixMultiplyToConv(const V31Config& config,
                                                                            const std::shared_ptr<Inst>& inst) {
  const auto& mm = dynamic_cast<const MatrixMultiplyInst&>(*inst);
  if (mm.has_sumin_)
    RefuseByRule(SupportRuleId::kSecondGenerationMatrixAddend, "The third input C is unsupported yet.");
  mm.InputAt(3);
  const std::shared_ptr<Tensor>& a = mm.inputs[0];
  const std::shared_ptr<Tensor>& b = mm.inputs[1];
  const std::shared_ptr<Tensor>& weight_buffer = mm.inputs[2];
  const std::shared_ptr<Tensor>& bias_buffer = mm.inputs[3];
  mm.OutputAt();
  const std::shared_ptr<Tensor>& out = mm.outputs[0];

  RequireRealDims(*b);
  // These are the dims of the view, so one batch cut from a batched B passes with N equal to 1.
  const T4<uint32_t>& b_dims = b->GetRealDim();
  if (b_dims.n != 1 || b_dims.h != 1) QXDK_INTERNAL_ERROR("second input (B) dim N and H must be 1");
  if (a->GetElementType() != ELEMENT_TYPE_INT8 || b->GetElementType() != ELEMENT_TYPE_INT8) {
    QXDK_INTERNAL_ERROR("input (A,B) element type must be int8");
  }
  // The views built below count blocks in the shapes that GetMatmulBlocks returns, which holds
  // only for these layouts.
  if (config.march == kMarchV31) {
    if (a->GetLayout() != LAYOUT_NHCW_2H16W8C || b->GetLayout() != LAYOUT_NHWC_2H32W4C) {
      QXDK_INTERNAL_ERROR("first input (A) layout must be NHCW_2H16W8C, second input (B) layout must be NHWC_2H32W4C");
    }
  } else if (config.march == kMarchV3E) {
    if (a->GetLayout() != LAYOUT_NHCW_2H8W8C || b->GetLayout() != LAYOUT_NHWC_2H16W4C) {
      QXDK_INTERNAL_ERROR("first input (A) layout must be 2H8W8C, second input (B) layout must be 2H16W4C");
    }
  } else {
    QXDK_UNREACHABLE("");
  }
  const MatmulBlocks blocks = GetMatmulBlocks(config);
  const uint32_t g = blocks.g;

  const std::vector<Roi> rois = mm.InferInputRoisBackward({mm.GetOutputWrittenRoi()});
  const Roi ra = rois.at(0);
  const Roi rb = rois.at(1);
  const Roi ro = rois.back();
  // Looked up while A and the output still have their own layouts; the views made below reuse
  // these starts.
  const SramPosition a_position = GetRootCoordPosition(config, *a, ra.coord);
  const SramPosition out_position = GetRootCoordPosition(config, *out, ro.coord);
  const T4<uint32_t> a_aligned = a->GetAlignedDim();
  const T4<uint32_t> out_aligned = out->GetAlignedDim();

  std::vector<std::shared_ptr<Inst>> result;
  // Must precede the weight copy, which also reads the cleared group. It adds a fill when B's
  // channels make an odd number of groups of 4: 12 channels give 3 groups and a fill, 16 give 4
  // and none.
  PrepareMatmulWeight(config, mm, b, rb, &result);

  // A single row of at least two blocks' width: its second half goes to row 1, so that the
  // convolution works on two shorter rows.
  const bool folded = config.march == kMarchV31 && ra.size.h == 1 && ra.size.w >= 32;
  if (folded) {
    const std::string prefix = "fetch_back_half_w_to_h_" + a->name;
    // A width of 40 is rounded from 20 up to 32, leaving 8 elements to move; a width of 32 splits
    // into 16 and 16. From 32 upwards the rest is at least 1.
    const uint32_t half = FoldHalf(ra.size.w, g);
    const uint32_t rest = ra.size.w - half;
    auto in =
        MakePseudoTensor(config, a, ra.size, blocks.a_block, a_aligned, a->sram_range, a_position, "Input_" + prefix);
    // Input and output views start at the same SRAM position, so A is rearranged in place. Row 1
    // lies in the same two-row blocks as row 0 and takes no further blocks.
    auto moved = MakePseudoTensor(config, a, T4<uint32_t>(ra.size.n, 2, rest, ra.size.c), blocks.a_block, a_aligned,
                                  a->sram_range, a_position, "Output_" + prefix);
    result.push_back(
        MakeHalfMove(prefix, in, moved, T4<int32_t>(0, 0, static_cast<int32_t>(half), 0), T4<int32_t>(0, 1, 0, 0)));
  }

  std::shared_ptr<Tensor> weight = PrepareMatmulWeight(config, mm, b, rb, weight_buffer, &result);

  std::shared_ptr<Tensor> conv_in;
  std::shared_ptr<Tensor> conv_out;
  const std::string in_name = "conv_input_" + a->name;
  const std::string out_name = "conv_output_" + out->name;
  if (!folded) {
    conv_in = MakePseudoTensor(config, a, ra.size, blocks.a_block, a_aligned, a->sram_range, a_position, in_name);
    conv_out =
        MakePseudoTensor(config, out, ro.size, blocks.a_block, out_aligned, out->sram_range, out_position, out_name);
  } else {
    // An odd number of blocks in either row keeps the two rows as they are; otherwise each row's
    // blocks pair up and the views are four rows high with half the width.
    const bool odd =
        (AlignCeil<uint32_t>(a_aligned.w, g) / g) % 2 == 1 || (AlignCeil<uint32_t>(out_aligned.w, g) / g) % 2 == 1;
    // Pairing halves the aligned width, which must leave whole blocks: 64 becomes 32, but 48 would
    // become 24, which is no multiple of 16. Input and output are tested together because a 1x1
    // convolution needs the same height and width on both sides.
    const uint32_t f = odd ? 1 : 2;
    const uint32_t rows = odd ? 2 : 4;
    // For a width of 64 in four rows this gives 16; for a width of 40 in two rows, 20 rounded up
    // to 32. The rounding makes the convolution run over padding elements as well.
    const uint32_t hw = AlignCeil<uint32_t>(AlignCeil<uint32_t>(ra.size.w, rows) / rows, g);
    const T4<uint32_t> in_real(ra.size.n, rows, hw, ra.size.c);
    const T4<uint32_t> in_aligned(a_aligned.n, rows, AlignCeil<uint32_t>(a_aligned.w, f) / f, a_aligned.c);
    const T4<uint32_t> out_real(ro.size.n, rows, hw, ro.size.c);
    const T4<uint32_t> out_aligned_folded(out_aligned.n, rows, AlignCeil<uint32_t>(out_aligned.w, f) / f,
                                          out_aligned.c);
    conv_in = MakePseudoTensor(config, a, in_real, blocks.a_block, in_aligned, a->sram_range, a_position, in_name);
    conv_out = MakePseudoTensor(config, out, out_real, blocks.a_block, out_aligned_folded, out->sram_range,
                                out_position, out_name);
    // The channels per block shrink as the elements grow, so a block keeps its size in bits: 8*8 =
    // 4*16 = 2*32. Another element size makes the lookup throw.
    static const std::map<uint32_t, uint32_t> kFoldedOutputLayouts{
        {8, LAYOUT_NCWH_2H16W8C}, {16, LAYOUT_NCWH_2H16W4C}, {32, LAYOUT_NCWH_2H16W2C}};
    // Replaces the order taken over from the source. With H running inside W, blocks 0 and 1 of
    // the old row become the upper and lower row pair at the same W, which is how four rows fit
    // without moving data.
    conv_in->attributes->layout = LAYOUT_NCWH_2H16W8C;
    conv_out->attributes->layout = kFoldedOutputLayouts.at(out->GetElementBitSize());
    conv_in->attributes->stage_flags[kLayoutDetermined] = true;
    conv_out->attributes->stage_flags[kLayoutDetermined] = true;
  }

  // The weight has one kernel per element of B's W and takes B's C as its input channels, so an
  // output channel is the product of A's channels with one column of B. The kernel covers a single
  // position, which is why folding the width into rows leaves the results unchanged.
  std::shared_ptr<ConvInst> conv =
      MakeConvInst("conv_" + mm.name, conv_in, weight, bias_buffer, nullptr, conv_out, {1, 1}, {0, 0}, {1, 1}, 1);
  conv->conv_type = NORMAL;
  if (mm.sq_param != nullptr) conv->SetSQuantiParam(*mm.sq_param);
  // The shift form rounds as the matrix multiply does too.
  conv->enable_rounding = mm.enable_rounding_;
  result.push_back(conv);

  if (folded) {
    const std::string prefix = "fetch_back_h_to_w_" + out->name;
    // The cut must match the one made in A, so it uses the same function on the same width: for
    // 40, elements 0 to 7 of row 1 return to 32 to 39 of row 0. The views use the two-row form
    // even if the convolution saw four rows.
    const uint32_t half = FoldHalf(ro.size.w, g);
    const uint32_t rest = ro.size.w - half;
    auto in = MakePseudoTensor(config, out, T4<uint32_t>(ro.size.n, 2, rest, ro.size.c), blocks.a_block, out_aligned,
                               out->sram_range, out_position, "Input_" + prefix);
    auto back = MakePseudoTensor(config, out, ro.size, blocks.a_block, out_aligned, out->sram_range, out_position,
                                 "Output_" + prefix);
    result.push_back(
        MakeHalfMove(prefix, in, back, T4<int32_t>(0, 1, 0, 0), T4<int32_t>(0, 0, static_cast<int32_t>(half), 0)));
  }

  Inst* origin = mm.original_inst != nullptr ? mm.original_inst.get() : inst.get();
  for (const std::shared_ptr<Inst>& made : result) {
    made->SetOriginalInst(origin);
    // The cast also catches the copies and group moves that the weight preparation appended.
    if (auto* fill = dynamic_cast<SliceFillInst*>(made.get())) fill->work_mode_ = kMatmulSliceFillWorkMode;
  }
  return result;
}

}  // namespace qxdk
