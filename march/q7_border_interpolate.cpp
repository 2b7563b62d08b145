// The first generation's border interpolation lowering: a mirrored border (reflection about the
// edge without repeating it) around folded data becomes row copies for the top and bottom, a copy
// of the data, and per side stagings of the edge columns into the border unit's first buffer, 1 x 1
// convolutions that mirror the staged pixels into the second buffer and one copy of the block
// column into the output.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7_border_blocks.h"
#include "march/q7q7a_config.h"

namespace qxdk {
namespace {

constexpr uint32_t kBlockW = 8;
constexpr int32_t kFoldWToC4 = 1;
constexpr int32_t kBorderReflect101 = 2;

using InstList = std::vector<std::shared_ptr<Inst>>;

// A region from (n, h, w, c) coordinates and sizes; coordinates computed in 64 bits are checked.
Roi Region(int64_t h, int64_t w, uint32_t n_size, uint32_t h_size, uint32_t w_size, uint32_t c_size) {
  return Roi(T4<int32_t>::FromInt64(0, h, w, 0), T4<uint32_t>(n_size, h_size, w_size, c_size));
}

const T4<uint32_t>& RootRealDim(const Tensor& tensor) {
  const Tensor& root = *tensor.GetParentOrSelf();
  if (root.attributes->real_dim_vector.empty()) ReportMissingDimVectorMapper();
  return root.GetRealDim();
}

}  // namespace

InstList Q7Q7AConfig::TransformBorderInterpolate(const std::shared_ptr<Inst>& inst) const {
  if (inst->GetType() != BORDER_INTERPOLATE) QXDK_INTERNAL_ERROR();
  const auto& border = dynamic_cast<const BorderInterpolateInst&>(*inst);
  if (border.padding_pixel != kFoldWToC4) QXDK_INTERNAL_ERROR();
  const BorderInterpolateTensors t = GetBorderInterpolateTensors(border);
  const uint32_t p0 = border.values.at(0);
  const uint32_t p1 = border.values.at(1);
  const uint32_t p2 = border.values.at(2);
  const uint32_t p3 = border.values.at(3);
  if (border.border_mode != kBorderReflect101) QXDK_NOT_IMPLEMENTED("");
  const T4<uint32_t> x_dims = RootRealDim(*t.x);
  const T4<uint32_t> y_dims = RootRealDim(*t.y);
  const uint32_t N = x_dims.n, H = x_dims.h, W = x_dims.w, C = x_dims.c;
  const uint32_t Ny = y_dims.n, Hy = y_dims.h, Cy = y_dims.c;

  const std::vector<Roi> refs = border.InferInputRoisBackward({border.GetOutputWrittenRoi()});
  const Roi& r0 = refs.at(0);  // the part of X read
  const Roi& r4 = refs.at(4);  // the part of B1 used
  const Roi& r5 = refs.at(5);  // the part of B2 used
  const Roi& ro = refs.at(6);  // the written output region

  const std::string& y_name = t.y->name;
  const std::string& x_name = t.x->name;
  const int64_t left = p0, top = p1;
  const int64_t data_end_h = top + H;  // the first bottom border row of Y
  const int64_t right = left + W;      // the first right border column of Y
  // The first region of the instruction's own region inference for `region` of Y; empty is refused.
  const auto source_for = [&](const Roi& region) {
    const Roi source = border.InferInputRoisBackward({region}).at(0);
    if (source.Empty()) QXDK_INTERNAL_ERROR();
    return source;
  };
  const auto non_empty = [](const Roi& region) {
    if (region.Empty()) QXDK_INTERNAL_ERROR();
    return region;
  };

  InstList result;
  // Top and bottom border rows over the data columns, each from its mirrored input row.
  for (int64_t r = top - 1; r >= 0; --r) {
    const Roi dest = Region(r, left, N, 1, W, C).ClipToDims(ro);
    if (dest.Empty()) continue;
    const Roi source = Region(top - r, 0, N, 1, W, C).ClipToDims(r0);
    result.push_back(CopyBorderRegionBySliceFill(*this, t, "border_interpolate_top_" + std::to_string(r) + "_" + y_name,
                                                 source, dest));
  }
  for (uint32_t i = 0; i < p3; ++i) {
    const Roi dest = Region(data_end_h + i, left, N, 1, W, C).ClipToDims(ro);
    if (dest.Empty()) continue;
    const Roi source = Region(int64_t{H} - 2 - i, 0, N, 1, W, C).ClipToDims(r0);
    result.push_back(CopyBorderRegionBySliceFill(
        *this, t, "border_interpolate_bottom_" + std::to_string(i) + "_" + y_name, source, dest));
  }
  const Roi data = Region(top, left, N, H, W, C).ClipToDims(ro);
  if (!data.Empty()) {
    const Roi source = border.InferInputRoisBackward({data}).at(0);
    result.push_back(CopyBorderRegionBySliceFill(*this, t, "fill_input_feature_to_" + y_name, source, data));
  }

  // Left border: the first input column of every row it needs, staged into B1.
  const Roi left_rows = Region(top, 0, N, H, p0, C).ClipToDims(ro);
  if (!left_rows.Empty()) {
    result.push_back(StageBorderRegionByRoiResize(*this, t, "border_interpolate_left_" + y_name, source_for(left_rows),
                                                  Region(top, 0, N, H, kBlockW, C).ClipToDims(r4)));
  }
  for (int64_t r = top - 1; r >= 0; --r) {
    if (Region(r, 0, N, 1, p0, C).ClipToDims(ro).Empty()) continue;
    const Roi source = non_empty(Region(top - r, 0, N, 1, 1, C).ClipToDims(r0));
    result.push_back(StageBorderRegionByRoiResize(*this, t,
                                                  "border_interpolate_left_top_" + std::to_string(r + 1) + "_" + y_name,
                                                  source, Region(r, 0, N, 1, kBlockW, C).ClipToDims(r4)));
  }
  for (uint32_t i = 0; i < p3; ++i) {
    if (Region(data_end_h + i, 0, N, 1, p0, C).ClipToDims(ro).Empty()) continue;
    // Not clipped to the part of X read: a mirrored row above the input (an input too short for
    // its bottom border) would otherwise be addressed through a wrapped SRAM offset.
    const Roi source = Region(int64_t{H} - 2 - i, 0, N, 1, 1, C);
    if (source.size.n == 0 || source.size.c == 0 || source.coord.h < 0) QXDK_INTERNAL_ERROR();
    result.push_back(StageBorderRegionByRoiResize(*this, t,
                                                  "border_interpolate_left_bottom_" + std::to_string(i) + "_" + y_name,
                                                  source, Region(data_end_h + i, 0, Ny, 1, kBlockW, C).ClipToDims(r4)));
  }
  Roi left_output = Region(0, 0, Ny, Hy, p0, Cy).ClipToDims(ro);
  if (!left_output.Empty()) {
    const InstList converted = ConvertBorderChannels(*this, t, "left_convert_border_channels_" + x_name,
                                                     Region(0, 0, Ny, Hy, p0, Cy).ClipToDims(r4), left_output, true);
    result.insert(result.end(), converted.begin(), converted.end());
  }

  // Right border: B1 is free again once the left conversion has read it; the last input column of
  // every row it needs is staged there. The region inference gives the rows; its columns are not
  // taken, since for a right border that ends inside a block column they begin with the block
  // column of data that the B2 fills below read.
  const Roi right_rows = Region(top, right, N, H, 1, C).ClipToDims(ro);
  if (!right_rows.Empty()) {
    const Roi source = non_empty(Region(0, int64_t{W} - 1, N, H, 1, C).ClipToDims(source_for(right_rows)));
    result.push_back(StageBorderRegionByRoiResize(*this, t, "border_interpolate_right_1_" + y_name, source,
                                                  Region(top, 0, N, H, kBlockW, C).ClipToDims(r4)));
  }
  for (int64_t r = top - 1; r >= 0; --r) {
    if (Region(r, right, N, 1, 1, C).ClipToDims(ro).Empty()) continue;
    const Roi source = non_empty(Region(top - r, int64_t{W} - 1, N, 1, 1, C).ClipToDims(r0));
    result.push_back(StageBorderRegionByRoiResize(*this, t,
                                                  "border_interpolate_right_top_" + std::to_string(r + 1) + y_name,
                                                  source, Region(r, 0, N, 1, kBlockW, C).ClipToDims(r4)));
  }
  for (uint32_t i = 0; i < p3; ++i) {
    if (Region(data_end_h + i, right, N, 1, 1, C).ClipToDims(ro).Empty()) continue;
    const Roi source = non_empty(Region(int64_t{H} - 2 - i, int64_t{W} - 1, N, 1, 1, C).ClipToDims(r0));
    result.push_back(
        StageBorderRegionByRoiResize(*this, t, "border_interpolate_right_bottom_" + std::to_string(i) + "_" + y_name,
                                     source, Region(data_end_h + i, 0, Ny, 1, kBlockW, Cy).ClipToDims(r4)));
  }
  // A right border that ends inside a block column: the last 8 columns of every row it needs go
  // into B2 in front of the converted columns, where the final copy of the conversion takes the
  // data part of that block column from.
  if (p2 % kBlockW != 0) {
    if (!Region(top, right, N, H, 1, C).ClipToDims(ro).Empty()) {
      const Roi source = non_empty(Region(0, int64_t{W} - kBlockW, N, H, kBlockW, C).ClipToDims(r0));
      result.push_back(CopyAlignedBorderRegionBySliceFill(*this, t, "border_interpolate_fill_b2_right_" + y_name,
                                                          source, Region(top, 0, N, H, kBlockW, C).ClipToDims(r5)));
    }
    for (int64_t r = top - 1; r >= 0; --r) {
      if (Region(r, right, N, 1, 1, C).ClipToDims(ro).Empty()) continue;
      const Roi source = non_empty(Region(top - r, int64_t{W} - kBlockW, N, 1, kBlockW, C).ClipToDims(r0));
      result.push_back(CopyAlignedBorderRegionBySliceFill(
          *this, t, "border_interpolate_fill_b2_rt_" + std::to_string(r) + "_" + y_name, source,
          Region(r, 0, N, 1, kBlockW, C).ClipToDims(r5)));
    }
    for (uint32_t i = 0; i < p3; ++i) {
      if (Region(data_end_h + i, right, N, 1, 1, C).ClipToDims(ro).Empty()) continue;
      const Roi source = non_empty(Region(int64_t{H} - 2 - i, int64_t{W} - kBlockW, N, 1, kBlockW, C).ClipToDims(r0));
      result.push_back(CopyAlignedBorderRegionBySliceFill(
          *this, t, "border_interpolate_fill_b2_rb_" + std::to_string(i) + "_" + y_name, source,
          Region(data_end_h + i, 0, Ny, 1, kBlockW, Cy).ClipToDims(r5)));
    }
  }
  Roi right_output = Region(0, right, Ny, Hy, kBlockW, Cy).ClipToDims(ro);
  if (!right_output.Empty()) {
    const InstList converted =
        ConvertBorderChannels(*this, t, "right_convert_border_channels_" + x_name,
                              Region(0, 0, Ny, Hy, kBlockW, Cy).ClipToDims(r4), right_output, false);
    result.insert(result.end(), converted.begin(), converted.end());
  }
  return result;
}

}  // namespace qxdk
