// The pieces of the first generation's border interpolation: region views, copies and stagings
// between the data, the output and the border unit's buffers, and the channel conversions.
#include "march/q7_border_blocks.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/t4.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "march/q7_lowering_helpers.h"

namespace qxdk {
namespace {

// The W of the NHCW_8W4C block: the border unit stages and converts one block column at a time.
constexpr uint32_t kBlockW = 8;
// The rows of one conversion: a 4 x 8 block of 4-pixel groups is one row of 16 channels.
constexpr uint32_t kConvertRows = 4;
constexpr uint32_t kFoldedChannels = 16;

const T4<int32_t> kOrigin(0, 0, 0, 0);
const T4<int32_t> kUnitStep(1, 1, 1, 1);

// Records that `inst` writes the whole real extent of its output view.
void RecordWholeOutputWritten(Inst& inst) { inst.SetOutputWrittenRoi(Roi(kOrigin, inst.outputs.at(0)->GetRealDim())); }

T4<int32_t> Signed(const T4<uint32_t>& v) { return T4<int32_t>::FromUint64(v.n, v.h, v.w, v.c); }

// `region` moved to start on its block column and widened by the columns it skipped; `skipped`
// receives their number.
Roi FromBlockColumn(const Roi& region, uint32_t* skipped) {
  const int32_t start = AlignDown(region.coord.w, kBlockW);
  *skipped = static_cast<uint32_t>(region.coord.w - start);
  Roi widened = region;
  widened.coord.w = start;
  widened.size.w = CheckedCast<uint32_t>(static_cast<uint64_t>(region.size.w) + *skipped);
  return widened;
}

std::shared_ptr<SliceFillInst> MakeModeThreeCopy(const std::string& name, const std::shared_ptr<Tensor>& in,
                                                 const std::shared_ptr<Tensor>& out, const T4<int32_t>& in_begin,
                                                 const T4<int32_t>& in_end, const T4<uint32_t>& out_size) {
  auto copy = MakeSliceFillInst(name, {in}, {out}, in_begin, in_end, kUnitStep, kOrigin, Signed(out_size), kUnitStep);
  copy->work_mode_ = 3;
  RecordWholeOutputWritten(*copy);
  return copy;
}

// The smallest intermediate result type of the march's ROI resizes.
int32_t SmallestResultType(const MarchConfig& march) {
  if (march.roi_resize_values.empty()) QXDK_INTERNAL_ERROR();
  return *march.roi_resize_values.begin();
}

}  // namespace

BorderInterpolateTensors GetBorderInterpolateTensors(const Inst& inst) {
  return {inst.inputs.at(0), inst.inputs.at(1), inst.inputs.at(2), inst.inputs.at(3),
          inst.inputs.at(4), inst.inputs.at(5), inst.outputs.at(0)};
}

std::shared_ptr<Tensor> MakeBorderRegionView(const MarchConfig& march, const std::string& name, const Roi& region,
                                             const std::shared_ptr<Tensor>& source) {
  std::shared_ptr<Tensor> view = source->GetParentOrSelf()->CreateChild(region);
  view->DetachFromParent();
  view->name = name;
  view->SetTensorType(kTensorFeature);
  view->SetRealDim(region.size);
  // The source's aligned extent, not the region's: the view walks the source's storage with the
  // source's strides.
  const T4<uint32_t> aligned = source->GetAlignedDim();
  view->SetAlignedDim(aligned);
  view->SetDdrDim(aligned);
  view->ResetFeatureType();
  view->ResetReducedAlignment();
  view->sram_range = source->sram_range;
  view->sram_position = source->GetSramPositionOfRootCoord(march, region.coord);
  if (source->GetParentOrSelf()->attributes->real_dim_vector.empty()) ReportMissingDimVectorMapper();
  // The border unit moves whole pixels: a view never splits the channels of its source.
  if (region.size.c != source->GetRealDim().c) QXDK_INTERNAL_ERROR();
  return view;
}

std::shared_ptr<SliceFillInst> CopyBorderRegionBySliceFill(const MarchConfig& march,
                                                           const BorderInterpolateTensors& tensors,
                                                           const std::string& name, const Roi& source,
                                                           const Roi& dest) {
  if (source.Empty() || dest.Empty()) QXDK_INTERNAL_ERROR();
  auto in = MakeBorderRegionView(march, "Input_of_" + name, source, tensors.x);
  auto out = MakeBorderRegionView(march, "Output_of_" + name, dest, tensors.y);
  return MakeModeThreeCopy(name, in, out, kOrigin, Signed(dest.size), dest.size);
}

std::shared_ptr<SliceFillInst> CopyAlignedBorderRegionBySliceFill(const MarchConfig& march,
                                                                  const BorderInterpolateTensors& tensors,
                                                                  const std::string& name, const Roi& source,
                                                                  const Roi& dest) {
  if (source.Empty() || dest.Empty()) QXDK_INTERNAL_ERROR();
  uint32_t skipped = 0;
  const Roi from = FromBlockColumn(source, &skipped);
  auto in = MakeBorderRegionView(march, "Input_of_" + name, from, tensors.x);
  auto out = MakeBorderRegionView(march, "Output_of_" + name, dest, tensors.b2);
  const T4<int32_t> begin(0, 0, static_cast<int32_t>(skipped), 0);
  return MakeModeThreeCopy(name, in, out, begin, begin + dest.size, dest.size);
}

std::shared_ptr<RoiResizeInst> StageBorderRegionByRoiResize(const MarchConfig& march,
                                                            const BorderInterpolateTensors& tensors,
                                                            const std::string& name, const Roi& source,
                                                            const Roi& dest) {
  uint32_t skipped = 0;
  const Roi from = FromBlockColumn(source, &skipped);
  auto in = MakeBorderRegionView(march, "Input_of_" + name, from, tensors.x);
  auto buffer = MakeBorderRegionView(march, "Buffer_of_" + name, dest, tensors.b1);
  const int32_t bits = CheckedCast<int32_t>(march.roi_resize_precision_bits);
  const int32_t one = 1 << bits;
  const T4<uint32_t> read = in->GetRealDim();
  // A resize by exactly 1.0 from `skipped` columns into the view. The resizer reads 0 past the
  // region read, whatever its pad mode: a single row or column staged over a larger buffer region
  // is read with a step of 0, so that every element of the buffer samples it.
  const HwPair<int32_t> step = {source.size.h == 1 && dest.size.h > 1 ? 0 : one,
                                source.size.w == 1 && dest.size.w > 1 ? 0 : one};
  auto stage = MakeRoiResizeInstFromParams(
      "roiresize_for_" + name, in, buffer, {0, static_cast<int32_t>(skipped) << bits},
      {CheckedCast<int32_t>(read.h), CheckedCast<int32_t>(read.w)}, step, {bits, bits}, 1, SmallestResultType(march));
  RecordWholeOutputWritten(*stage);
  return stage;
}

std::vector<std::shared_ptr<Inst>> ConvertBorderChannels(const MarchConfig& march,
                                                         const BorderInterpolateTensors& tensors,
                                                         const std::string& name, const Roi& buffer, Roi& output,
                                                         bool left) {
  const Roi& b = buffer;
  if (b.size.w != kBlockW) QXDK_INTERNAL_ERROR();
  const uint32_t folded_w = CheckedCast<uint32_t>(static_cast<uint64_t>(b.size.w) * b.size.c * 4 / kFoldedChannels);
  const T4<uint32_t> folded(b.size.n, 1, folded_w, kFoldedChannels);
  const T4<uint32_t> rows(b.size.n, kConvertRows, b.size.w, b.size.c);
  std::vector<std::shared_ptr<Inst>> result;
  const int64_t end = static_cast<int64_t>(output.coord.h) + output.size.h;
  for (int64_t row = output.coord.h; row < end; row += kConvertRows) {
    const int32_t h = CheckedCast<int32_t>(row);
    const Roi from(T4<int32_t>(b.coord.n, h, b.coord.w, b.coord.c), rows);
    // B2's columns 0 to 7 hold what the caller put in front of the converted columns.
    const Roi to(T4<int32_t>(b.coord.n, h, static_cast<int32_t>(kBlockW), b.coord.c), rows);
    std::shared_ptr<Tensor> weight = (left ? tensors.left_weight : tensors.right_weight)->Clone();
    weight->DetachFromParent();
    std::shared_ptr<Tensor> bias = tensors.bias->Clone();
    bias->DetachFromParent();
    auto in = MakeBorderRegionView(march, "Input_" + name, from, tensors.b1);
    auto out = MakeBorderRegionView(march, "Output_" + name, to, tensors.b2);
    in->ResetRealDim(folded);
    out->ResetRealDim(folded);
    in->SetShift(tensors.b1->GetParentOrSelf()->GetShifts().at(0));
    out->SetShift(tensors.y->GetParentOrSelf()->GetShifts().at(0));
    auto conv = MakeConvInst(name, in, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                             HwPair<uint32_t>{1, 1}, 1);
    RecordWholeOutputWritten(*conv);
    conv->conv_type = ConvKind::NORMAL;
    result.push_back(conv);
  }

  // The block column of Y that holds the output region, from B2: for an output region inside the
  // block column, its first `rem` columns come from the columns in front of the converted ones.
  const int32_t start = AlignDown(output.coord.w, kBlockW);
  const int32_t skip = static_cast<int32_t>(kBlockW) - (output.coord.w - start);
  output.coord.w = start;
  output.size.w = kBlockW;
  const Roi pair(b.coord, T4<uint32_t>(b.size.n, b.size.h, 2 * kBlockW, b.size.c));
  auto in = MakeBorderRegionView(march, "Border_fill_input_" + name, pair, tensors.b2);
  auto out = MakeBorderRegionView(march, "Border_fill_output_" + name, output, tensors.y);
  const T4<int32_t> in_begin(0, 0, skip, 0);
  const T4<int32_t> in_end(Signed(output.size).n, Signed(output.size).h, skip + static_cast<int32_t>(kBlockW),
                           Signed(output.size).c);
  result.push_back(MakeModeThreeCopy("Border_fill_" + name, in, out, in_begin, in_end, output.size));
  return result;
}

}  // namespace qxdk
