// Conversions between dense and channel-padded conv3d tensors. Each direction builds two
// equivalent sequences, a 1x1 convolution with a selection weight and a chain of reorders, slices
// and a concatenation, and keeps the one the march estimates cheaper.
#include "pass/lowering/conv3d_conversions.h"

#include <algorithm>
#include <string>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/lowering/conv3d_tensors.h"

namespace qxdk::pass {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Channels a 1x1 convolution can take on either side.
constexpr uint32_t kMaxConvChannels = 8191;

// The layouts one march uses for the conversion: the two block families a conv3d tensor may arrive
// in, the blocked layout next to the all-W one on the way in, the all-W layout for slicing and
// concatenating, and the blocked layout on the way out.
struct Layouts {
  uint32_t family_a, family_b, intermediate, all_w, final_intermediate;
};

// The V31 blocks are twice as wide as those used for the other marches, for example 256W against
// 128W.
Layouts LayoutsOf(uint32_t march) {
  if (march == kMarchV31) {
    return {LAYOUT_NHCW_2H16W8C, LAYOUT_NHCW_2H32W4C, LAYOUT_NCWH_2H16W8C, LAYOUT_NCHW_256W, LAYOUT_NHCW_2H16W8C};
  }
  return {LAYOUT_NHCW_2H8W8C, LAYOUT_NHCW_2H16W4C, LAYOUT_NCWH_2H8W8C, LAYOUT_NCHW_128W, LAYOUT_NHCW_2H8W8C};
}

// What differs between the two directions.
struct Direction {
  bool sumin = false;
  std::vector<uint32_t> stride;  // sum-in: the target stride vector
  // Channels per depth in the result. It equals `channels` when the result is dense and may be
  // larger for a sum-in, where the difference is filled with zeros.
  uint32_t depth = 0, channels = 0, target_stride = 0;
  std::string base;  // name base of the intermediate tensors and Insts
};

// Only the sum-in direction produces a padded result, so only its clones carry the explicit stride
// vector.
std::shared_ptr<Tensor> CloneFor(const Direction& dir, Tensor& source, uint32_t layout, const T4<uint32_t>& dims,
                                 const std::string& name) {
  return dir.sumin ? CloneTensorWithLayoutAndStride(dir.stride, source, layout, dims, name)
                   : CloneTensorWithLayout(source, layout, dims, name);
}

T4<uint32_t> Max(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return {std::max(a.n, b.n), std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c)};
}

// Sets the same block for load/store, SRAM and stage alignment. The values live in the attributes,
// hence the demand for a root.
void SetAlignmentVectors(Tensor& t, const T4<uint32_t>& block) {
  if (!t.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  t.attributes->min_loadstore_alignment = block;
  t.attributes->min_sram_layout_alignment = block;
  t.attributes->stage_dim_a = block;
}

void FixLayout(Tensor& t, uint32_t layout) {
  t.attributes->layout = layout;
  t.attributes->stage_flags[kLayoutDetermined] = true;
}

// Builds one 1x1 convolution whose weight picks channels. Each result channel has a row with a
// single 1 at its source channel, or an all-zero row where padding is wanted. With depth 2, 3
// channels, source stride 3 and target stride 4, rows 0 to 2 read sources 0 to 2, rows 4 to 6 read
// 3 to 5, and rows 3 and 7 stay zero. Going back from stride 4 to 3, sources 3 and 7 are simply
// never picked.
InstList MakeConvolutionVariant(const MarchConfig& march, const Direction& dir, const std::shared_ptr<Tensor>& x,
                                const std::shared_ptr<Tensor>& r, uint32_t sx) {
  const uint32_t nd = dir.sumin ? dir.depth * dir.target_stride : dir.channels * dir.depth;
  const uint32_t ns = x->GetRealDim().c;
  // Destination channel d x St + c takes source channel d x Sx + c.
  std::vector<int8_t> data(T4<uint32_t>(1, 1, nd, ns).reduceMultiply(), 0);
  for (uint32_t d = 0; d < dir.depth; ++d) {
    for (uint32_t c = 0; c < dir.channels; ++c) {
      // The buffer holds one run of `ns` values per destination channel, so the destination
      // selects the run and the source the position in it. This matches the {nd, 1, 1, ns}
      // dimensions set below.
      data[static_cast<size_t>(d * dir.target_stride + c) * ns + d * sx + c] = 1;
    }
  }
  const char* what = dir.sumin ? "sumin" : "output";
  const T4<uint32_t> weight_block = GetLayoutBlockShape(LAYOUT_NCWH_32N4C);
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>(std::string("Weight_to_remove_conv3d_") + what + "_padding");
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({nd, 1, 1, ns});
  SetAlignmentVectors(*weight, weight_block);
  weight->SetAlignedDim(weight->GetRealDim().AlignCeil(weight_block));
  weight->SetDdrDim(weight->GetAlignedDim());
  weight->SetData(std::move(data));
  FixLayout(*weight, LAYOUT_NCWH_32N4C);
  weight->SetShift();
  // The weight is reordered to suit the layout of the input `x`, so it is this copy, not `weight`,
  // that the convolution reads.
  std::shared_ptr<Tensor> reordered = march.CreateReorderedWeightTensor(weight, x->GetLayout(), false, false);

  const T4<uint32_t> bias_block = GetLayoutBlockShape(LAYOUT_NCHW_8N);
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(std::string("Bias_to_remove_conv3d_") + what + "_padding");
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({nd});
  SetAlignmentVectors(*bias, bias_block);
  bias->SetAlignedDim(bias->GetRealDim().AlignCeil(bias_block));
  bias->SetDdrDim(bias->GetAlignedDim());
  // A zero bias per result channel, so nothing is added to the selected values.
  bias->SetData(std::vector<int32_t>(nd, 0));
  FixLayout(*bias, LAYOUT_NCHW_8N);
  bias->SetShift();

  // The three must agree on one channel alignment.
  if (!reordered->IsRoot() || !r->IsRoot() || !bias->IsRoot()) {
    QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  }
  // A reference, so raising the channel entry below changes `r` itself. Both variants share `r`,
  // and the reorder variant therefore starts from this raised value when it takes its own maximum.
  T4<uint32_t>& rv = r->attributes->stage_dim_a;
  // The largest of the three wins: 4, 8 and 16 would give 16 for the output channels, both channel
  // sides of the weight and the bias.
  const uint32_t q = std::max({reordered->attributes->stage_dim_a.n, rv.c, bias->attributes->stage_dim_a.n});
  rv.c = q;
  reordered->attributes->stage_dim_a = {q, rv.h, rv.w, q};
  bias->attributes->stage_dim_a.n = q;

  auto conv = MakeConvInst(std::string("Remove_conv3d_") + what + "_padding_" + r->name, x, reordered, bias, nullptr, r,
                           {1, 1}, {0, 0}, {1, 1}, 1);
  conv->conv_type = NORMAL;
  return {conv};
}

// Builds the chain without a convolution: reorder to the blocked layout if needed, reorder to
// all-W, cut one slice per depth, concatenate the slices with any zero filler between them, and
// reorder back until `r` is written. The order in the returned list is the order of execution.
InstList MakeReorderVariant(const Direction& dir, const Layouts& layouts, const std::shared_ptr<Tensor>& x,
                            const std::shared_ptr<Tensor>& r, uint32_t sx) {
  InstList insts;
  const T4<uint32_t> xd = x->GetRealDim();
  std::shared_ptr<Tensor> current = x;
  // An input that already has this block goes straight to the all-W reorder.
  if (!IsSameLayoutBlock(x->GetLayout(), layouts.intermediate)) {
    auto blocked = CloneFor(dir, *x, layouts.intermediate, xd, "LAYOUT_2H16W8C_" + dir.base);
    insts.push_back(MakeReorderInst("Reorder_to_2h16w8c_" + dir.base, x, blocked));
    current = blocked;
  }
  auto all_w = CloneTensorWithLayout(*x, layouts.all_w, xd, "LAYOUT_ALL_W_" + dir.base);
  insts.push_back(MakeReorderInst("Reorder_to_all_w_" + dir.base, current, all_w));

  const T4<uint32_t> block = GetLayoutBlockShape(layouts.all_w);
  std::shared_ptr<Tensor> filler;
  // One zero tensor is enough, as the same one is concatenated after every depth slice. With equal
  // channel counts it would have no channels, so it is left null and skipped.
  if (dir.sumin && dir.channels < dir.target_stride) {
    filler = Tensor::CreateLiteral<ELEMENT_TYPE_INT8>("padding_zero_for_conv3d_format_sumin");
    filler->SetDefaultDimVectorMapper(false);
    const T4<uint32_t> dims{xd.n, xd.h, xd.w, dir.target_stride - dir.channels};
    filler->SetRealDim(dims);
    FixLayout(*filler, layouts.all_w);
    filler->ResetFeatureType();
    SetAlignmentVectors(*filler, block);
    filler->SetAlignedDim(dims.AlignCeil(block));
    filler->SetDdrDim(filler->GetAlignedDim());
    // Takes the shift of `x`, so that the filler and the slices enter the concatenation with the
    // same scale.
    filler->SetShift(x->GetShifts().at(0));
    filler->SetData(std::vector<int8_t>(dims.reduceMultiply(), 0));
    filler->SetTensorType(kTensorLiteralFeature);
  }

  const T4<uint32_t> ad = all_w->GetRealDim();
  std::vector<std::shared_ptr<Tensor>> parts;
  for (uint32_t d = 0; d < dir.depth; ++d) {
    const std::string k = std::to_string(d);
    // Slice d starts at the source stride but covers only the real channels, which drops source
    // padding. With stride 4 and 3 channels, the slices are channels 0 to 2 and 4 to 6.
    const Roi region(T4<int32_t>::FromUint64(0, 0, 0, static_cast<uint64_t>(d) * sx), {ad.n, ad.h, ad.w, dir.channels});
    // A region equals its intersection with the tensor only when it lies wholly inside it, so this
    // catches a depth, stride and channel count that do not fit together.
    if (!(region.Intersect(Roi(T4<int32_t>(0, 0, 0, 0), ad)) == region)) {
      QXDK_INTERNAL_ERROR(x->name, ", Invalid coord and size, exceed the tensor real dim, the roi is ",
                          region.ToString(ad), ", but the tensor real dim is ", ad.ToShapeString());
    }
    const T4<uint32_t> slice_dims{ad.n, ad.h, ad.w, dir.channels};
    auto slice = CloneTensorWithLayout(*all_w, layouts.all_w, slice_dims, "SLICE_CONV3D_" + all_w->name + "_" + k);
    const T4<int32_t> end = region.OuterEndCoord();
    auto fill = std::make_shared<SliceFillInst>(
        "Slice_for_native_layout_" + dir.base + "_" + k, std::vector<std::shared_ptr<Tensor>>{all_w},
        std::vector<std::shared_ptr<Tensor>>{slice}, region.coord, end, T4<int32_t>(1, 1, 1, 1),
        T4<int32_t>(0, 0, 0, 0), T4<int32_t>::FromUint64(slice_dims.n, slice_dims.h, slice_dims.w, slice_dims.c),
        T4<int32_t>(1, 1, 1, 1));
    fill->work_mode_ = 5;
    insts.push_back(fill);
    parts.push_back(slice);
    // Following each slice directly with the filler makes the per-depth stride: 3 channels plus 1
    // zero channel give 4.
    if (filler != nullptr) parts.push_back(filler);
  }
  // Axis 3 is the channel axis in n, h, w, c order. The parts add up to depth times target stride,
  // the channel count of `r`.
  auto concat = MakeConcatSplitInst("Concat_for_native_layout_" + dir.base, 3, std::move(parts));
  const std::string concat_name = dir.sumin ? "Concat_sumin_all_w_" + r->name : "Concat_output_all_w_" + dir.base;
  auto joined = CloneFor(dir, *r, layouts.all_w, r->GetRealDim(), concat_name);
  concat->SetOutput(joined);
  insts.push_back(concat);
  auto back = MakeReorderInst("Reorder_allw_to_2h16w8c_" + r->name, joined, r);
  insts.push_back(back);
  if (!IsSameLayoutBlock(r->GetLayout(), layouts.intermediate)) {
    auto blocked = CloneFor(dir, *r, layouts.final_intermediate, r->GetRealDim(), "2H16W8C" + r->name);
    // The reorder was first aimed at `r`. If `r` has another block, its output is redirected to an
    // intermediate tensor and one more reorder produces `r`, so the list still ends with the
    // writer of `r`.
    back->ReplaceOutput(r.get(), blocked);
    insts.push_back(MakeReorderInst("Reorder_2h16w8c_to_" + r->name, blocked, r));
  }
  for (const auto& inst : insts) {
    if (inst->GetType() != REORDER) continue;
    if (inst->inputs.size() != 1) QXDK_INTERNAL_ERROR();
    Tensor& out = *inst->outputs.at(0);
    if (!out.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    T4<uint32_t>& v = out.attributes->stage_dim_a;
    // Each reorder output has to satisfy the alignment of both of its sides, so its stage
    // alignment is raised entry by entry and never lowered.
    v = Max(Max(inst->inputs[0]->GetMinAlignment(), out.GetMinAlignment()), v);
  }
  return insts;
}

// Adds the march's cost for each Inst; the 64-bit total leaves room for long chains.
uint64_t Estimate(const MarchConfig& march, const InstList& insts) {
  uint64_t total = 0;
  for (const auto& inst : insts) total += march.EvaluateInstPerformance(*inst)->cost;
  return total;
}

// Both candidates must end in the Inst that writes `r`, since callers take the result from the
// last entry. The convolution list may be empty when the channel limit rules it out, but the
// reorder list may not.
InstList Choose(const MarchConfig& march, const InstList& conv, const InstList& reorder,
                const std::shared_ptr<Tensor>& r) {
  if (!conv.empty() && !(conv.back()->outputs.size() == 1 && conv.back()->outputs[0] == r)) {
    QXDK_INTERNAL_ERROR("The generated conv instructions output should be new_output");
  }
  if (reorder.empty() || !(reorder.back()->outputs.size() == 1 && reorder.back()->outputs[0] == r)) {
    QXDK_INTERNAL_ERROR("The generated move instructions output should be new_output");
  }
  // The convolution has to be strictly cheaper; at equal cost the reorder chain is kept.
  if (!conv.empty() && Estimate(march, reorder) > Estimate(march, conv)) return conv;
  return reorder;
}

// The five-entry root of `x`, with its depth and channel entries.
const std::vector<uint32_t>& Conv3dVector(const Tensor& x, const char* rank_text) {
  // A view has no dimension vector of its own, so the root's is used. The result refers into the
  // root's attributes, and both callers copy it before they go on to create and change tensors.
  const Tensor& root = *x.GetParentOrSelf();
  if (!root.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  const std::vector<uint32_t>& v = root.attributes->real_dim_vector;
  if (v.size() != 5) QXDK_INTERNAL_ERROR(x.name, rank_text);
  if (root.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  return v;
}

void CheckFamily(const Tensor& x, const Layouts& layouts, const char* message) {
  if (!IsSameLayoutBlock(x.GetLayout(), layouts.family_a) && !IsSameLayoutBlock(x.GetLayout(), layouts.family_b)) {
    QXDK_INTERNAL_ERROR(message);
  }
}

}  // namespace

// Widens the channels of each depth to stride[4]. With depth 2, 3 channels and a stride entry of
// 4, a dense sum-in of 6 channels becomes one of 8. `sumin` itself keeps its data and name; the
// caller reads the new tensor from the last returned Inst.
InstList ConvertConv3dSuminToPaddedFormat(const MarchConfig& march, const std::shared_ptr<Tensor>& sumin,
                                          const std::vector<uint32_t>& stride) {
  if (!IsSecondGenerationMarch(march.march)) QXDK_INTERNAL_ERROR("Only support conv3d on V31/V31E.");
  const std::vector<uint32_t> v = Conv3dVector(*sumin, " is conv3d sumin, rank should be 5U");
  Direction dir;
  dir.sumin = true;
  dir.stride = stride;
  dir.depth = v[3];
  dir.channels = v[4];
  if (stride.size() != 5) QXDK_INTERNAL_ERROR("Invalid conv3d aligned dim vector size.");
  dir.target_stride = stride[4];
  // A target smaller than the real channel count would cut off data, and the unsigned filler width
  // computed from the difference would wrap.
  if (dir.target_stride < dir.channels) {
    QXDK_INTERNAL_ERROR("Invalid conv3d aligned dim vector, new aligned c should no less than real c");
  }
  const T4<uint32_t> sd = sumin->GetRealDim();
  const uint32_t padded_c = T4<uint32_t>(1, 1, dir.depth, dir.target_stride).reduceMultiply();
  auto r =
      CloneTensorWithLayoutAndStride(stride, *sumin, sumin->GetLayout(), {sd.n, sd.h, sd.w, padded_c}, sumin->name);
  dir.base = sumin->name;
  const Layouts layouts = LayoutsOf(march.march);
  CheckFamily(*sumin, layouts, "conv3d sumin should be 2H16W8C 2H32W4C");
  // The channel distance between depths in the source. It equals the channel count for a dense
  // sum-in and is larger if the sum-in is already padded.
  const uint32_t sx = DivExactly(sd.c, dir.depth);
  InstList conv;
  // Both sides must fit the limit. 16 depths of stride 512 give 8192 channels, one too many, and
  // leave only the reorder chain.
  if (sd.c <= kMaxConvChannels && padded_c <= kMaxConvChannels) conv = MakeConvolutionVariant(march, dir, sumin, r, sx);
  InstList reorder = MakeReorderVariant(dir, layouts, sumin, r, sx);
  InstList chosen = Choose(march, conv, reorder, r);
  if (r->GetLayout() != sumin->GetLayout()) QXDK_INTERNAL_ERROR("sumin and new_sumin should have the same layout");
  r->SetFeatureType(sumin->GetFeatureType());
  // The role of model output stays with `sumin`, as the converted tensor is only an internal copy.
  // The reset has to follow the line that copies the feature type.
  if (sumin->IsModelOutput()) r->ResetFeatureType();
  // Kind 9 is set only when padding was really added; the dense conversion below turns it back
  // into 0.
  if (dir.channels < dir.target_stride) r->SetOutputKind(9);
  return chosen;
}

// Drops the padding after each depth. With depth 2, 3 channels and a padded total of 8, the result
// has 6 channels.
InstList ConvertConv3dOutputToDenseFormat(const MarchConfig& march, const std::shared_ptr<Tensor>& padded) {
  const std::vector<uint32_t> v = Conv3dVector(*padded, " is conv3d output, rank should be 5U");
  Direction dir;
  dir.sumin = false;
  dir.depth = v[3];
  dir.channels = v[4];
  dir.target_stride = dir.channels;
  const T4<uint32_t> pd = padded->GetRealDim();
  const uint32_t sx = DivExactly(pd.c, dir.depth);
  // The per-depth stride must hold at least one whole alignment unit; a stride of 16 with
  // alignment 8 gives 2 and passes.
  if (DivExactly(sx, padded->GetMinAlignment().c) == 0) {
    QXDK_INTERNAL_ERROR(padded->name, ": Conv3d comes here the output should be aligned");
  }
  const uint32_t dense_c = T4<uint32_t>(1, 1, dir.channels, dir.depth).reduceMultiply();
  // Cloned before the rename below, so the dense tensor keeps the original name, while the names
  // of intermediates are built from the prefixed one.
  auto r = CloneTensorWithLayout(*padded, padded->GetLayout(), {pd.n, pd.h, pd.w, dense_c}, padded->name);
  // A stride equal to the real dimensions is what makes the result dense.
  r->SetDimVectorStride(r->attributes->real_dim_vector);
  if (r->GetRealDim().c > pd.c) QXDK_INTERNAL_ERROR(padded->name, ", Invalid output real dim");
  padded->name = "With_padding_" + padded->name;
  dir.base = padded->name;
  const Layouts layouts = LayoutsOf(march.march);
  CheckFamily(*padded, layouts, "conv3d output should be 2H16W8C 2H32W4C");
  InstList conv;
  // Checking the source is enough here, since the dense count was just shown not to exceed it.
  if (pd.c <= kMaxConvChannels) conv = MakeConvolutionVariant(march, dir, padded, r, sx);
  InstList reorder = MakeReorderVariant(dir, layouts, padded, r, sx);
  InstList chosen = Choose(march, conv, reorder, r);
  if (r->GetLayout() != padded->GetLayout()) QXDK_INTERNAL_ERROR("output and new_output should have the same layout");
  r->SetFeatureType(padded->GetFeatureType());
  // Unlike in the sum-in direction, the dense tensor takes over as the model output with the same
  // index, and the padded one loses the role.
  if (padded->IsModelOutput()) {
    r->SetOutputIndex(padded->GetOutputIndex());
    padded->ResetFeatureType();
  }
  if (r->attributes->output_kind == 9) r->SetOutputKind(0);
  return chosen;
}

}  // namespace qxdk::pass
