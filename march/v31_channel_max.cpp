// The second generation's lowering of value-only channel maxima whose input lies in the software
// block layout (blocks of two rows of whole channel words): a first channel max that folds the
// complete channel blocks onto each other into the first buffer, reorders of that block and of
// the remaining channels into the second buffer, which is in the one-row hardware layout, and a
// final channel max over the second buffer into the output. Every tensor made here is a root of
// its own that names a window of storage an existing tensor already owns.
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

void SetLayout(Tensor& tensor, uint32_t layout) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  tensor.attributes->layout = layout;
  tensor.attributes->stage_flags[kLayoutDetermined] = true;
}

// A root of its own over `region` (root coordinates) of `source`'s root, named `name`, an
// ordinary feature; its placement is left to the caller.
std::shared_ptr<Tensor> MakeRegionRoot(Tensor& source, const Roi& region, const std::string& name) {
  Tensor* root = source.GetParentOrSelf();
  std::shared_ptr<Tensor> view = root->CreateChild(region);
  view->DetachFromParent();
  view->name = name;
  view->ResetFeatureType();
  view->SetTensorType(kTensorFeature);
  return view;
}

// Places `view` in `source`'s SRAM range at the position of `coord` (root coordinates).
void PlaceAt(const V31Config& config, Tensor& view, const Tensor& source, const T4<int32_t>& coord) {
  view.sram_position = source.GetSramPositionOfCoordEx(config, coord, true);
  view.sram_range = source.sram_range;
}

void PlaceAsCopy(Tensor& view, const Tensor& source) {
  view.sram_position = source.sram_position;
  view.sram_range = source.sram_range;
}

std::shared_ptr<ChannelMaxInst> MakeValueOnlyChannelMax(const std::string& name, const std::shared_ptr<Tensor>& in,
                                                        const std::shared_ptr<Tensor>& out, const Roi& written,
                                                        uint32_t channels) {
  auto max = MakeChannelMaxInst(name, in, out);
  max->return_choice = ChannelMaxInst::VALUE_ONLY;
  max->SetOutputWrittenRoi(written);
  max->channel_per_group = channels;
  return max;
}

Roi WholeOf(const Tensor& tensor) { return Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()); }

}  // namespace

std::vector<std::shared_ptr<Inst>> V31Config::TransformChannelMax(const V31Config& config,
                                                                  const std::shared_ptr<Inst>& inst) {
  if (inst->GetType() != CHANNEL_MAX) FailAssertion("inst->IsChannelMax()", QXDK_SOURCE_ID, __LINE__);
  const auto& channel_max = dynamic_cast<const ChannelMaxInst&>(*inst);

  Tensor* x = inst->InputAt(0);
  const uint32_t element_bytes = x->GetElementByteSize();
  const bool v3e = config.march == kMarchV3E;
  const uint32_t hw_w = DivExactly<uint32_t>(v3e ? 128 : 256, element_bytes);
  const uint32_t sw_w = v3e ? 8 : 16;
  const uint32_t cblk = DivExactly<uint32_t>(8, element_bytes);
  const T4<uint32_t> software_block_dim(1, 2, sw_w, cblk);
  const T4<uint32_t> hardware_block_dim(1, 1, hw_w, 1);

  if (channel_max.return_choice != ChannelMaxInst::VALUE_ONLY) return {inst};
  if (inst->GetInputNumber() == 1) return {inst};
  if (inst->GetInputNumber() != 3) FailAssertion("GetInputNumber() == 1U", QXDK_SOURCE_ID, __LINE__);

  const T4<uint32_t> input_block_dim = GetLayoutBlockShape(x->GetLayout());
  const T4<uint32_t> buf1_block_dim = GetLayoutBlockShape(inst->InputAt(1)->GetLayout());
  const T4<uint32_t> buf2_block_dim = GetLayoutBlockShape(inst->InputAt(2)->GetLayout());
  QXDK_ASSERT(input_block_dim == software_block_dim);
  QXDK_ASSERT(buf1_block_dim == software_block_dim);
  QXDK_ASSERT(buf2_block_dim == hardware_block_dim);

  Tensor* b1 = inst->InputAt(1);
  Tensor* b2 = inst->InputAt(2);
  Tensor* y = inst->OutputAt();
  InstList res;

  // A root without shifts shifts by 0.
  const std::vector<int8_t> shifts = x->GetParentOrSelf()->GetShifts();
  const int8_t shift0 = shifts.empty() ? 0 : shifts.front();

  const Roi written = inst->GetOutputWrittenRoi();
  const std::vector<Roi> rois = inst->InferInputRoisBackward({written});
  const Roi& r0 = rois.at(0);
  const Roi& r2 = rois.at(2);

  const T4<uint32_t> input_real_dim = x->GetRealDim();
  const T4<uint32_t> input_root_real_dim = x->GetParentOrSelf()->GetRealDim();
  QXDK_ASSERT(input_real_dim.c == input_root_real_dim.c);
  const uint32_t ch = input_real_dim.c;
  const uint32_t rem = ch % cblk;

  const T4<uint32_t> blk = GetLayoutBlockShape(x->GetLayout());
  if (!(x->GetMinAlignment() % blk == T4<uint32_t>(0, 0, 0, 0))) FailTensorAlignmentDim(*x);
  const uint32_t block_elements = blk.n * blk.h * blk.c;

  if (ch != rem) {
    // Stage 1: the input read as rows of whole software blocks, one W-block each; the complete
    // channel blocks are folded onto each other into the first buffer.
    const T4<uint32_t> d = r0.size;
    const T4<uint32_t> a = x->GetAlignedDim();
    const uint32_t order = GetLayoutOrderType(x->GetLayout());
    std::shared_ptr<Tensor> all_w = MakeRegionRoot(*x, r0, "As_allw_for_" + x->name);
    SetLayout(*all_w, config.GetLayoutBySeriesAndElementType(L_ALL_W, x->GetElementType(), order));
    all_w->ResetRealDim(T4<uint32_t>((d.n + blk.n - 1) / blk.n, (d.h + blk.h - 1) / blk.h,
                                     AlignCeil<uint32_t>(d.w * block_elements, hw_w), d.c / blk.c));
    const T4<uint32_t> all_w_aligned(DivExactly<uint32_t>(a.n, blk.n), DivExactly<uint32_t>(a.h, blk.h),
                                     a.w * block_elements, DivExactly<uint32_t>(a.c, blk.c));
    all_w->SetAlignedDim(all_w_aligned);
    all_w->SetShift(shift0);
    SetViewAlignments(*all_w, hardware_block_dim);
    PlaceAt(config, *all_w, *x, r0.coord);

    std::shared_ptr<Tensor> folded = all_w->Clone();
    folded->DetachFromParent();
    folded->name = "The_output_of_" + all_w->name;
    folded->ResetFeatureType();
    folded->SetTensorType(kTensorFeature);
    SetLayout(*folded, config.GetLayoutBySeriesAndElementType(L_ALL_W, x->GetElementType(),
                                                              GetLayoutOrderType(b1->GetLayout())));
    const T4<uint32_t> all_w_real = all_w->GetRealDim();
    folded->ResetRealDim(T4<uint32_t>(all_w_real.n, all_w_real.h, all_w_real.w, 1));
    // The folded rows are read back through the first buffer's own block layout (stage 2), so
    // they take its row length, not the input's: the last W tile of a wider one keeps the input
    // in the wide tile's storage while its first buffer holds only the tile's own columns.
    const T4<uint32_t> b1_aligned = b1->GetAlignedDim();
    folded->SetAlignedDim(T4<uint32_t>(DivExactly<uint32_t>(b1_aligned.n, blk.n),
                                       DivExactly<uint32_t>(b1_aligned.h, blk.h), b1_aligned.w * block_elements, 1));
    PlaceAsCopy(*folded, *b1);
    res.push_back(
        MakeValueOnlyChannelMax("channel_max_8c_" + inst->name, all_w, folded, WholeOf(*folded), all_w_real.c));

    // Stage 2: the folded block, read back in the software layout, into channels 0 .. cblk - 1
    // of the second buffer.
    std::shared_ptr<Tensor> block_view = MakeRegionRoot(*b1, rois.at(1), "As_2h16w8c_" + all_w->name);
    PlaceAsCopy(*block_view, *b1);
    std::shared_ptr<Tensor> block_out = MakeRegionRoot(*b2, r2, "The_output_of_" + block_view->name);
    block_out->ResetRealDim(T4<uint32_t>(r2.size.n, r2.size.h, r2.size.w, blk.c));
    block_out->SetAlignedDim(b2->GetAlignedDim());
    PlaceAt(config, *block_out, *b2, r2.coord);
    auto reorder = MakeReorderInst("reorder_all_w_intermidate_output_" + inst->name, block_view, block_out);
    reorder->SetOutputWrittenRoi(WholeOf(*block_out));
    res.push_back(std::move(reorder));
  }

  // The channels that fill no whole block land behind the first block of the second buffer.
  const Roi rin(T4<int32_t>(r0.coord.n, r0.coord.h, r0.coord.w, static_cast<int32_t>(ch - rem)),
                T4<uint32_t>(r0.size.n, r0.size.h, r0.size.w, rem));
  const Roi rout(T4<int32_t>(r2.coord.n, r2.coord.h, r2.coord.w, static_cast<int32_t>(blk.c)),
                 T4<uint32_t>(r2.size.n, r2.size.h, r2.size.w, rem));
  if (rem != 0) {
    (void)rin.coord.ToUnsigned();
    (void)rout.coord.ToUnsigned();
    std::shared_ptr<Tensor> rest_in = MakeRegionRoot(*x, rin, "Reminder_input_for_" + x->name);
    rest_in->SetAlignedDim(x->GetAlignedDim());
    PlaceAt(config, *rest_in, *x, rin.coord);
    std::shared_ptr<Tensor> rest_out = MakeRegionRoot(*b2, rout, "Reminder_output_for_" + b2->name);
    rest_out->SetAlignedDim(b2->GetAlignedDim());
    PlaceAt(config, *rest_out, *b2, rout.coord);
    auto reorder = MakeReorderInst("reorder_all_w_reminder_output_" + inst->name, rest_in, rest_out);
    reorder->SetOutputWrittenRoi(WholeOf(*rest_out));
    res.push_back(std::move(reorder));
  }

  // Stage 4: the maximum over the second buffer. With fewer channels than one block nothing
  // writes its first block, so the reduction covers only the channels the remainder wrote.
  QXDK_ASSERT(!res.empty());
  const Roi reduced = ch < cblk ? rout : r2;
  std::shared_ptr<Tensor> all_channels = MakeRegionRoot(*b2, reduced, "All_w_for_" + b2->name);
  all_channels->SetShift(shift0);
  all_channels->SetAlignedDim(b2->GetAlignedDim());
  PlaceAt(config, *all_channels, *b2, reduced.coord);
  std::shared_ptr<Tensor> result = MakeRegionRoot(*y, written, "final_output_for_" + y->name);
  result->SetAlignedDim(y->GetAlignedDim());
  PlaceAt(config, *result, *y, written.coord);
  res.push_back(MakeValueOnlyChannelMax("channel_max_final_" + inst->name, all_channels, result,
                                        Roi(T4<int32_t>(0, 0, 0, 0), written.size), all_channels->GetRealDim().c));
  return res;
}

}  // namespace qxdk
