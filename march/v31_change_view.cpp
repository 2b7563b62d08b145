// The second generation's lowering of change views: slice fills that copy the data into the
// output's SRAM with the output's padding, straight for an axis relabelling or a reinterpretation
// of unpadded data, and through the view's buffer for a reinterpretation of padded data.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/inst.h"
#include "inst/roi_inference.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"
#include "march/v31_sram_views.h"

namespace qxdk {
namespace {

// Turns a change view into one or two whole-tensor slice fills between root tensors that name
// windows of SRAM already held by the input, the output or the view's buffer. TransformChangeView
// infers the input and output regions and picks the path by change_kind. The axis-swap path keeps
// the input's shape and changes only padding and position. The reinterpretation path finds the
// input element where the output region starts and reads from there in the output's shape. If
// padding is in the way, a first copy packs the data into the buffer, and the second copy depends
// on it.
constexpr int32_t kReinterpretKeepW = 8;
constexpr int32_t kReinterpretKeepC = 9;

// A slice fill that copies the whole of `in` into the whole of `out`.
std::shared_ptr<SliceFillInst> MakeWholeCopy(const V31Config& config, const std::string& name,
                                             const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out) {
  const T4<int32_t> zero(0, 0, 0, 0);
  const T4<int32_t> unit(1, 1, 1, 1);
  // Both ranges run over full real dims with step 1, so `in` and `out` must have equal real dims
  // for the copy to be one to one.
  auto fill =
      MakeSliceFillInst(name, {in}, {out}, zero, zero + in->GetRealDim(), unit, zero, zero + out->GetRealDim(), unit);
  SetSliceFillWorkModeBySeries(config, *fill);
  return fill;
}

uint32_t Axis(int32_t direction) {
  // Rejects the -1 that SwappedAxes gives for "no swap", so callers test for it before coming
  // here.
  if (direction < 0 || direction > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", direction);
  return static_cast<uint32_t>(direction);
}

// `dims` with the kept axes taken from `kept`.
T4<uint32_t> WithKeptAxes(T4<uint32_t> dims, const std::vector<int32_t>& axes, const T4<uint32_t>& kept) {
  for (int32_t a : axes) dims.dim(Axis(a)) = kept.dim(Axis(a));
  return dims;
}

// The two axes whose paddings a fake swap exchanges; none for the plain reinterpretations.
std::pair<int32_t, int32_t> SwappedAxes(int32_t mode) {
  // Axes count n, h, w, c from 0, so mode 1 exchanges h and c, and mode 3 w and c.
  switch (mode) {
    case 1:
      return {1, 3};
    case 2:
      return {1, 2};
    case 3:
      return {2, 3};
    case 4:
      return {0, 1};
    case 5:
      return {0, 2};
    case 6:
      return {0, 3};
    default:
      return {-1, -1};
  }
}

// Makes `t` a view in the shape of `region`: its mapper, dim vector and real dims.
void TakeShapeOf(Tensor& t, const Tensor& region) {
  // The aligned dims are not taken over; callers set them afterwards, because the storage read
  // keeps its own spacing.
  t.SetRealDimMapper(region.attributes->real_dim_mapper);
  t.SetRealDimVector(region.GetRealDimVector());
  t.ResetRealDim(region.GetRealDim());
}

std::vector<std::shared_ptr<Inst>> LowerFakeSwap(const V31Config& config, const ChangeViewInst& view,
                                                 const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out,
                                                 const Roi& in_roi, const Roi& out_roi) {
  std::shared_ptr<Tensor> src = MakeSramRegionRoot(config, in, in->RoiFromParent(in_roi));
  // The target keeps the input's shape and layout, so the copy moves elements one to one; only
  // padding and placement are replaced below.
  std::shared_ptr<Tensor> dst = src->Clone();
  dst->name = "change_pad_" + dst->name;
  const T4<uint32_t> out_aligned = out->GetAlignedDim();
  // The subtraction below is unsigned and would wrap if the written size exceeded the aligned dims
  // on any axis.
  if (!(out_roi.size <= out_aligned)) QXDK_INTERNAL_ERROR();
  T4<uint32_t> pad = out_aligned - out_roi.size;
  const auto [a, b] = SwappedAxes(view.change_kind);
  // The padding was measured on the output's axes, but `dst` has the input's. In mode 3, an output
  // w of 10 aligned to 16 has padding 6, which must become padding of the input's c.
  if (a >= 0) std::swap(pad.dim(Axis(a)), pad.dim(Axis(b)));
  dst->extra_alignment = pad;
  // The region comes in root coordinates, hence the `true`; MakeSramRegionRoot passes coordinates
  // of the tensor itself and `false`.
  dst->sram_position = out->GetSramPositionOfCoordEx(config, out_roi.coord, true);
  dst->sram_range = out->sram_range;
  if (src->attributes->real_dim_mapper.empty() || dst->attributes->real_dim_mapper.empty()) {
    FailRealDimNotSetInV31Config();
  }
  return {MakeWholeCopy(config, "TransformChangeView_" + view.name, src, dst)};
}

std::vector<std::shared_ptr<Inst>> LowerReinterpretation(const V31Config& config, const ChangeViewInst& view,
                                                         const std::shared_ptr<Tensor>& in,
                                                         const std::shared_ptr<Tensor>& out, const Roi& in_roi,
                                                         const Roi& out_roi) {
  if (view.inputs.size() != 2) QXDK_INTERNAL_ERROR("");
  const std::shared_ptr<Tensor>& buf = view.inputs[1];
  const std::vector<int32_t> axes = ChangeViewInst::GetUnchangedInnerAxes(view);
  if (out->GetLayout() != in->GetLayout()) QXDK_INTERNAL_ERROR("");
  // Dims of the roots, not of the regions, because the region coordinates count in the roots and
  // the linear order runs through the whole tensor.
  const T4<uint32_t> in_dims = in->GetParentOrSelf()->GetRealDim();
  const T4<uint32_t> out_dims = out->GetParentOrSelf()->GetRealDim();
  std::shared_ptr<Tensor> src = MakeSramRegionRoot(config, in, in->RoiFromParent(in_roi));
  std::shared_ptr<Tensor> dst_region = MakeSramRegionRoot(config, out, out->RoiFromParent(out_roi));

  // The input element where the output region starts: the kept axes aside, both tensors hold
  // their elements in one linear order.
  T4<uint32_t> out_coord = out_roi.coord.ToUnsigned();
  T4<uint32_t> out_extent = out_dims;
  T4<uint32_t> in_extent = in_dims;
  // With extent 1 and coordinate 0 the kept axes add nothing to the linear index and decode back
  // to 0.
  for (int32_t a : axes) {
    out_coord.dim(Axis(a)) = 0;
    out_extent.dim(Axis(a)) = 1;
    in_extent.dim(Axis(a)) = 1;
  }
  // Say only c is kept, the output is 4 x 6 in h and w, and the input 8 x 3. An output region
  // starting at h 2, w 0 gives index 12, counting w fastest, which is h 4, w 0 in the input.
  const uint32_t index = T4<uint32_t>::GetLinearIndex(out_extent, out_coord);
  const T4<uint32_t> in_coord = T4<uint32_t>::GetCoordFromIndex(in_extent, index);
  T4<int32_t> start(0, 0, 0, 0);
  start = start + in_coord;
  // The kept axes were left out of the index, so their start comes straight from the input region.
  for (int32_t a : axes) start.dim(Axis(a)) = in_roi.coord.dim(Axis(a));

  const T4<uint32_t> src_padding = src->extra_alignment;
  // Padding in h or in a kept axis sends the data through the buffer.
  bool padded = src_padding.h != 0;
  for (int32_t a : axes) padded = padded || src_padding.dim(Axis(a)) != 0;
  const uint32_t out_n = dst_region->GetRealDim().n;
  const std::string copy_name = "TransformChangeView_" + view.name;

  if (!padded) {
    // The input's SRAM read in the output's shape.
    T4<uint32_t> aligned = WithKeptAxes(out_dims, axes, src->GetAlignedDim());
    // n is the outermost axis, so the region's own count is enough; h, w and c keep the larger
    // extents, which set the distance between elements.
    aligned.n = out_n;
    std::shared_ptr<Tensor> t = src->Clone();
    t->DetachFromParent();
    t->name = "to_output_" + out->name;
    TakeShapeOf(*t, *dst_region);
    // Set after the shape was taken from the output region, so the input's spacing, not the
    // output's, governs how the storage is read.
    t->SetAlignedDim(aligned);
    // `start` is in the input root's coordinates, so the position is asked of `in` itself rather
    // than of the detached `src`.
    t->sram_position = in->GetSramPositionOfCoordEx(config, start, true);
    t->sram_range = in->sram_range;
    return {MakeWholeCopy(config, copy_name, t, dst_region)};
  }

  // Padded data is first packed into the buffer, which has the input's shape and so takes the
  // input's region, then read from there in the output's shape.
  std::vector<std::shared_ptr<Inst>> result;
  std::shared_ptr<Tensor> buf_region = buf->CreateChild(buf->RoiFromParent(in_roi));
  // Must come before the tensor type is set, which is allowed on roots only.
  buf_region->DetachFromParent();
  buf_region->ResetFeatureType();
  if (!buf_region->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
  buf_region->SetTensorType(kTensorFeature);
  buf_region->attributes->batch_mark = src->attributes->batch_mark;
  // Using the real dims as aligned dims drops the input's padding, so elements lie packed; the
  // kept axes hold to the buffer's own alignment.
  buf_region->SetAlignedDim(WithKeptAxes(src->GetRealDim(), axes, buf->GetAlignedDim()));
  // Has to stay first in the list, since the second copy reads what this one writes to the buffer.
  result.push_back(MakeWholeCopy(config, "TransformChangeView_to_buf_" + view.name, src, buf_region));

  T4<uint32_t> aligned = WithKeptAxes(out_dims, axes, buf_region->GetAlignedDim());
  aligned.n = out_n;
  std::shared_ptr<Tensor> t = buf_region->Clone();
  t->DetachFromParent();
  t->name = "to_output_buf_" + out->name;
  TakeShapeOf(*t, *dst_region);
  t->SetAlignedDim(aligned);
  if (!t->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
  t->SetTensorType(kTensorFeature);
  // The buffer region begins at the input region's first element, so that origin is subtracted and
  // the position asked in the region's own coordinates. A start of h 4 with the region also at h 4
  // gives h 0.
  t->sram_position = buf_region->GetSramPositionOfCoordEx(config, start - in_roi.coord, false);
  t->sram_range = buf->sram_range;
  result.push_back(MakeWholeCopy(config, copy_name, t, dst_region));
  return result;
}

}  // namespace

// `region` is in the coordinates of `tensor`, so callers convert root regions with RoiFromParent
// first. The result reserves no storage: it shares the SRAM range of `tensor`, and writing through
// it writes there.
std::shared_ptr<Tensor> MakeSramRegionRoot(const V31Config& config, const std::shared_ptr<Tensor>& tensor,
                                           const Roi& region) {
  std::shared_ptr<Tensor> root = tensor->CreateChild(region);
  root->DetachFromParent();
  root->ResetFeatureType();
  // The real dims are the region's, but the spacing stays that of the whole tensor; aligning to
  // the region instead would address the wrong elements after the first row.
  root->SetAlignedDim(tensor->GetAlignedDim());
  root->sram_position = tensor->GetSramPositionOfCoordEx(config, region.coord, false);
  root->sram_range = tensor->sram_range;
  return root;
}

std::vector<std::shared_ptr<Inst>> TransformChangeView(const V31Config& config, const std::shared_ptr<Inst>& inst) {
  if (inst->GetType() != CHANGE_VIEW) QXDK_INTERNAL_ERROR("here must be mode tensor ir");
  // An instruction in view mode is passed on unchanged, before any mapper check or region
  // inference.
  if (inst->GetViewMode()) return {inst};
  const auto& view = dynamic_cast<const ChangeViewInst&>(*inst);
  const std::shared_ptr<Tensor>& in = inst->inputs.at(0);
  const std::shared_ptr<Tensor>& out = inst->outputs.at(0);
  if (in->GetParentOrSelf()->attributes->real_dim_mapper.empty() ||
      out->GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
    FailRealDimNotSetInV31Config();
  }
  const std::vector<Roi> rois = inst->InferInputRoisBackward({inst->GetOutputWrittenRoi()});
  // The first inferred region is taken for the input and the last for the output; both are in root
  // coordinates, as the lowerings expect.
  const Roi& in_roi = rois.at(0);
  const Roi& out_roi = rois.back();
  // Any other kind goes to the swap path, where a kind outside 1 to 6 copies without exchanging
  // paddings.
  if (view.change_kind == kReinterpretKeepW || view.change_kind == kReinterpretKeepC) {
    return LowerReinterpretation(config, view, in, out, in_roi, out_roi);
  }
  return LowerFakeSwap(config, view, in, out, in_roi, out_roi);
}

}  // namespace qxdk
