// The second generation's lowering of reshapes by windows: a window partition moves the s x s
// windows of every image onto the n axis, a window reverse puts them back, each window (or the
// same window of a run of images) copied by one slice fill between views of the two tensors' SRAM.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {
namespace {

constexpr int32_t kWindowPartition = 11;
constexpr int32_t kWindowReverse = 12;
constexpr int32_t kWindowCopyWorkMode = 4;

// The windows of one image and their size, from the roots of the two tensors: `windowed` is the
// tensor whose n enumerates the windows, `plane` the one that holds whole images.
struct WindowGrid {
  uint32_t s = 0;   // window height and width
  uint32_t fh = 0;  // windows per image along h
  uint32_t fw = 0;  // windows per image along w
  uint32_t t = 0;   // windows per image
};

WindowGrid MakeWindowGrid(const Tensor& windowed, const Tensor& plane) {
  const Tensor* windowed_root = windowed.GetParentOrSelf();
  const Tensor* plane_root = plane.GetParentOrSelf();
  if (windowed_root->attributes->real_dim_mapper.empty() || plane_root->attributes->real_dim_mapper.empty()) {
    FailRealDimNotSetInV31Config();
  }
  WindowGrid grid;
  grid.s = windowed_root->GetRealDim().h;
  // The copies place every window by its height alone: a window of another width would be copied
  // to the wrong place without any other check noticing (and an empty one would divide by zero).
  if (grid.s == 0 || windowed_root->GetRealDim().w != grid.s) QXDK_INTERNAL_ERROR("Invalid window size");
  grid.fh = DivExactly<uint32_t>(plane_root->GetRealDim().h, grid.s);
  grid.fw = DivExactly<uint32_t>(plane_root->GetRealDim().w, grid.s);
  grid.t = grid.fh * grid.fw;
  return grid;
}

// The aligned dims of a view of the windowed tensor whose n steps over the t windows of one image,
// so that one view addresses the same window of consecutive images.
T4<uint32_t> StackedAlignedDims(const Tensor& windowed, uint32_t t) {
  const T4<uint32_t> a = windowed.GetAlignedDim();
  return T4<uint32_t>::FromUint64(AlignCeil<uint32_t>(a.n, t) / t, static_cast<uint64_t>(a.h) * t, a.w, a.c);
}

std::string WindowSuffix(uint32_t row, uint32_t column) {
  return "_h" + std::to_string(row) + "_w" + std::to_string(column);
}

// A root tensor over the SRAM of `source` with the given dims, starting at `coord` (in the
// coordinates of `source`'s root).
std::shared_ptr<Tensor> MakeWindowView(const V31Config& config, Tensor& source, const T4<uint32_t>& real_dims,
                                       const T4<uint32_t>& aligned_dims, const T4<int32_t>& coord,
                                       const std::string& suffix) {
  std::shared_ptr<Tensor> view = source.Clone();
  view->DetachFromParent();
  view->name = "pseudo_" + source.name + suffix;
  if (view->attributes->real_dim_mapper.empty()) FailRealDimNotSetInV31Config();
  view->ResetRealDim(real_dims);
  view->SetAlignedDim(aligned_dims);
  view->sram_range = source.sram_range;
  if (!view->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  const T4<uint32_t> alignment = source.GetMinAlignment();
  view->attributes->min_sram_layout_alignment = alignment;
  view->attributes->min_loadstore_alignment = alignment;
  view->sram_position = source.GetSramPositionOfCoordEx(config, coord, true);
  view->ResetFeatureType();
  view->SetTensorType(kTensorFeature);
  return view;
}

// The copy of the whole of `in_view` into the whole of `out_view`.
std::shared_ptr<Inst> MakeWindowCopy(Inst& reshape, const std::shared_ptr<Tensor>& in_view,
                                     const std::shared_ptr<Tensor>& out_view, const std::string& suffix) {
  const T4<int32_t> zero(0, 0, 0, 0);
  const T4<int32_t> unit(1, 1, 1, 1);
  const Roi in_whole(zero, in_view->GetRealDim());
  const Roi out_whole(zero, out_view->GetRealDim());
  std::shared_ptr<SliceFillInst> fill =
      MakeSliceFillInst(reshape.name + suffix, {in_view}, {out_view}, zero, in_whole.OuterEndCoord(), unit, zero,
                        out_whole.OuterEndCoord(), unit);
  fill->SetOriginalInst(reshape.original_inst != nullptr ? reshape.original_inst.get() : &reshape);
  fill->SetOutputWrittenRoi(out_whole);
  fill->work_mode_ = kWindowCopyWorkMode;
  return fill;
}

// Whether `region` lies inside the extent of `tensor` in its root.
bool InsideTensor(const Roi& region, const Tensor& tensor) {
  return region.Intersect(Roi(tensor.root_offset, tensor.GetRealDim())) == region;
}

std::vector<std::shared_ptr<Inst>> LowerWindowPartition(const V31Config& config, Inst& reshape) {
  const std::shared_ptr<Tensor>& in = reshape.inputs[0];
  const std::shared_ptr<Tensor>& out = reshape.outputs[0];
  const WindowGrid grid = MakeWindowGrid(*out, *in);
  if (GetLayoutOrderType(out->GetLayout()) != 0) QXDK_INTERNAL_ERROR("Invalid layout order for window partition");
  const T4<uint32_t> stacked = StackedAlignedDims(*out, grid.t);
  const Roi r = reshape.GetOutputWrittenRoi();
  const int64_t r_begin = r.coord.n;
  const int64_t r_end = static_cast<int64_t>(r.coord.n) + r.size.n;

  std::vector<std::shared_ptr<Inst>> result;
  // The copies of every window of the images [g0, g0 + gc): the same window of all of them at once.
  const auto LowerPartitionGroups = [&](int32_t g0, int32_t gc) {
    for (uint32_t i = 0; i < grid.fh; ++i) {
      for (uint32_t j = 0; j < grid.fw; ++j) {
        const int64_t nw = (static_cast<int64_t>(i) + static_cast<int64_t>(grid.fh) * g0) * grid.fw + j;
        const int64_t n_begin = std::max(r_begin, nw);
        const int64_t n_end = std::min(r_end, nw + gc);
        if (n_end <= n_begin) continue;
        Roi u = r;
        u.coord.n = static_cast<int32_t>(n_begin);
        u.size.n = static_cast<uint32_t>(n_end - n_begin);
        if (u.Empty()) continue;
        const Roi x(
            T4<int32_t>::FromInt64(g0, static_cast<int64_t>(r.coord.h) + static_cast<int64_t>(i) * grid.s,
                                   static_cast<int64_t>(r.coord.w) + static_cast<int64_t>(j) * grid.s, r.coord.c),
            u.size);
        if (!InsideTensor(x, *in)) QXDK_INTERNAL_ERROR("Invalid calculated input roi");
        const std::string suffix = WindowSuffix(i, j);
        std::shared_ptr<Tensor> in_view = MakeWindowView(config, *in, u.size, in->GetAlignedDim(), x.coord, suffix);
        std::shared_ptr<Tensor> out_view = MakeWindowView(config, *out, u.size, stacked, u.coord, suffix);
        result.push_back(MakeWindowCopy(reshape, in_view, out_view, suffix));
      }
    }
  };

  const int32_t t = static_cast<int32_t>(grid.t);
  const int32_t end = static_cast<int32_t>(r_end);
  int32_t first = AlignDown(r.coord.n, grid.t) / t;
  int32_t last = AlignCeil<int32_t>(end, grid.t) / t;
  // Images that r covers only in part go alone; the whole ones between them go together.
  std::optional<int32_t> lowered;
  if (r.coord.n % t != 0) {
    LowerPartitionGroups(first, 1);
    lowered = first;
    first = first + 1;
  }
  if (end % t != 0) {
    const int32_t image = AlignDown(end, grid.t) / t;
    if (lowered != image) {
      LowerPartitionGroups(image, 1);
      last = last - 1;
    }
  }
  if (last - first > 0) LowerPartitionGroups(first, last - first);
  return result;
}

std::vector<std::shared_ptr<Inst>> LowerWindowReverse(const V31Config& config, Inst& reshape) {
  const std::shared_ptr<Tensor>& in = reshape.inputs[0];
  const std::shared_ptr<Tensor>& out = reshape.outputs[0];
  const WindowGrid grid = MakeWindowGrid(*in, *out);
  if (GetLayoutOrderType(in->GetLayout()) != 0) {
    QXDK_INTERNAL_ERROR("Invalid input layout order for window reverse");
  }
  const T4<uint32_t> stacked = StackedAlignedDims(*in, grid.t);
  const Roi r = reshape.GetOutputWrittenRoi();
  const int64_t h_end = static_cast<int64_t>(r.coord.h) + r.size.h;
  const int64_t w_end = static_cast<int64_t>(r.coord.w) + r.size.w;

  std::vector<std::shared_ptr<Inst>> result;
  for (int64_t h0 = 0; h0 < h_end; h0 += grid.s) {
    for (int64_t w0 = 0; w0 < w_end; w0 += grid.s) {
      const Roi window(T4<int32_t>(r.coord.n, static_cast<int32_t>(h0), static_cast<int32_t>(w0), r.coord.c),
                       T4<uint32_t>(r.size.n, grid.s, grid.s, r.size.c));
      const Roi u = r.Intersect(window);
      if (u.Empty()) continue;
      const uint32_t hq = static_cast<uint32_t>(u.coord.h) / grid.s;
      const uint32_t hr = static_cast<uint32_t>(u.coord.h) % grid.s;
      const uint32_t wq = static_cast<uint32_t>(u.coord.w) / grid.s;
      const uint32_t wr = static_cast<uint32_t>(u.coord.w) % grid.s;
      const int64_t ni = (static_cast<int64_t>(hq) + static_cast<int64_t>(r.coord.n) * grid.fh) * grid.fw + wq;
      const Roi x(T4<int32_t>::FromInt64(ni, hr, wr, u.coord.c), u.size);
      if (!InsideTensor(x, *in)) QXDK_INTERNAL_ERROR("Invalid input_roi ", reshape.name);
      const std::string suffix = WindowSuffix(hq, wq);
      std::shared_ptr<Tensor> in_view = MakeWindowView(config, *in, u.size, stacked, x.coord, suffix);
      std::shared_ptr<Tensor> out_view = MakeWindowView(config, *out, u.size, out->GetAlignedDim(), u.coord, suffix);
      result.push_back(MakeWindowCopy(reshape, in_view, out_view, suffix));
    }
  }
  return result;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> V31Config::TransformReshape(const V31Config& config,
                                                               const std::shared_ptr<Inst>& inst) {
  if (inst->inputs.size() != 1) QXDK_INTERNAL_ERROR();
  static_cast<void>(inst->GetOutput());  // exactly one output
  auto* reshape = dynamic_cast<ReshapeInst*>(inst.get());
  if (reshape == nullptr) QXDK_INTERNAL_ERROR();
  switch (reshape->reshape_mode_) {
    case kWindowPartition:
      return LowerWindowPartition(config, *reshape);
    case kWindowReverse:
      return LowerWindowReverse(config, *reshape);
    default:
      // Every other mode of a user's reshape is rewritten before the second generation's
      // transforms run, so one arriving here is the compiler's own fault.
      QXDK_INTERNAL_ERROR("reshape \"", reshape->name, "\" of mode ", reshape->reshape_mode_,
                          " reached the window lowering, which lowers modes 11 and 12 only");
  }
}

}  // namespace qxdk
