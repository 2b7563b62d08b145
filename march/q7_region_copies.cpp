// The region views, literal fills and region copies over NHCW_8W4C storage that the first
// generation's padding lowerings build their instructions from.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "march/q7_lowering_helpers.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// The NHCW_8W4C block every region of these copies is measured in.
const T4<uint32_t> kBlock(1, 1, 8, 4);

// The intermediate result type of the copies: the smallest the march offers.
int32_t CopyResultType(const MarchConfig& march) {
  if (march.roi_resize_values.empty()) QXDK_INTERNAL_ERROR();
  return *march.roi_resize_values.begin();
}

int32_t FractionBits(const MarchConfig& march) { return CheckedCast<int32_t>(march.roi_resize_precision_bits); }

// The source region of a copy widened to start on a block of the source: the view starts at
// `view_coord` (root coordinates) and the copied data `rem` into it.
struct AlignedSource {
  T4<int32_t> view_coord;
  T4<uint32_t> rem;
};

AlignedSource AlignSourceRegion(const Tensor& source, const Roi& region) {
  const T4<int32_t> rel = region.coord - source.root_offset;
  const T4<int32_t> aligned = rel.AlignFloor(kBlock);
  // A region that starts before its tensor leaves a negative remainder, which is refused here.
  const T4<uint32_t> rem = (region.coord - aligned - source.root_offset).ToUnsigned();
  return {aligned + source.root_offset, rem};
}

}  // namespace

std::shared_ptr<Tensor> MakeRegionViewTensor(const MarchConfig& march, const std::string& name, const Roi& region,
                                             const std::shared_ptr<Tensor>& source) {
  std::shared_ptr<Tensor> view = source->GetParentOrSelf()->Clone();
  view->DetachFromParent();
  view->name = name;
  view->SetRealDim(region.size);
  // The source's aligned extent, not its root's: the view walks the storage with the source's
  // strides.
  view->SetAlignedDim(source->GetAlignedDim());
  view->SetDdrDim(view->GetAlignedDim());
  view->sram_range = source->sram_range;
  view->sram_position = source->GetSramPositionOfRootCoord(march, region.coord);
  view->ResetFeatureType();
  view->SetTensorType(kTensorFeature);
  view->SetShift(0);
  return view;
}

std::vector<std::shared_ptr<Inst>> FillRegionFromLiteral(const MarchConfig& march,
                                                         const std::shared_ptr<Tensor>& literal,
                                                         const std::string& name, const std::shared_ptr<Tensor>& target,
                                                         Roi& region) {
  if (target->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR("need 8w4c layout");
  if (region.size.w > kBlock.w) QXDK_INTERNAL_ERROR("fill max 8w");
  const int32_t bits = FractionBits(march);
  const int32_t result_type = CopyResultType(march);
  const int32_t first = region.coord.n;
  const uint32_t batches = region.size.n;
  region.size.n = 1;
  std::vector<std::shared_ptr<Inst>> result;
  for (uint32_t i = 0; i < batches; ++i) {
    region.coord.n = CheckedCast<int32_t>(static_cast<int64_t>(first) + i);
    // The blocks of one batch item, one per row of the block tensor: aligned 16 wide, its rows
    // lie two blocks apart, as the rows and channel blocks of a target two blocks wide do.
    const uint32_t blocks = region.size.h * (AlignCeil<uint32_t>(region.size.w, kBlock.w) / kBlock.w) *
                            (AlignCeil<uint32_t>(region.size.c, kBlock.c) / kBlock.c);
    std::shared_ptr<Tensor> block = target->Clone();
    block->DetachFromParent();
    block->SetRealDim(T4<uint32_t>(1, blocks, 8, 4));
    block->SetAlignedDim(T4<uint32_t>(1, blocks, 16, 4));
    block->sram_range = target->sram_range;
    block->sram_position = target->GetSramPositionOfRootCoord(march, region.coord);
    // A step of 0 makes every output element read the literal's one value.
    result.push_back(
        MakeRoiResizeInstFromParams(name, literal, block, {0, 0}, {1, 1}, {0, 0}, {bits, bits}, 1, result_type));
  }
  return result;
}

std::shared_ptr<RoiResizeInst> CopyRegionByRoiResize(const MarchConfig& march, const std::string& name,
                                                     const std::shared_ptr<Tensor>& source,
                                                     const std::shared_ptr<Tensor>& dest, const Roi& source_region,
                                                     const Roi& dest_region) {
  if (source == nullptr || dest == nullptr) QXDK_INTERNAL_ERROR();
  const AlignedSource a = AlignSourceRegion(*source, source_region);
  if (a.rem.n != 0 || a.rem.c != 0) QXDK_INTERNAL_ERROR("cannot adjust n/c coord");
  const T4<uint32_t>& s = source_region.size;
  std::shared_ptr<Tensor> in = MakeRegionViewTensor(
      march, "INPUT_of_" + name, Roi(a.view_coord, {s.n, s.h + a.rem.h, s.w + a.rem.w, s.c}), source);
  std::shared_ptr<Tensor> out = MakeRegionViewTensor(march, "OUTPUT_of_" + name, dest_region, dest);
  const T4<uint32_t> read = in->GetRealDim();
  const int32_t bits = FractionBits(march);
  const int32_t one = 1 << bits;
  // A resize by exactly 1.0 that starts rem columns (and rows) into the input view. The resizer
  // reads zeros past the input, whatever its pad mode: a row or column repeated over a larger
  // output is read with a step of 0, so that every output element samples it.
  const HwPair<int32_t> step = {s.h == 1 && dest_region.size.h > 1 ? 0 : one,
                                s.w == 1 && dest_region.size.w > 1 ? 0 : one};
  return MakeRoiResizeInstFromParams(
      name, in, out, {CheckedCast<int32_t>(a.rem.h) << bits, CheckedCast<int32_t>(a.rem.w) << bits},
      {CheckedCast<int32_t>(read.h), CheckedCast<int32_t>(read.w)}, step, {bits, bits}, 1, CopyResultType(march));
}

std::shared_ptr<SliceFillInst> CopyRegionBySliceFill(const MarchConfig& march, const std::string& name,
                                                     const std::shared_ptr<Tensor>& source,
                                                     const std::shared_ptr<Tensor>& dest, const Roi& source_region,
                                                     const Roi& dest_region) {
  if (source == nullptr || dest == nullptr) QXDK_INTERNAL_ERROR();
  const AlignedSource a = AlignSourceRegion(*source, source_region);
  std::shared_ptr<Tensor> in =
      MakeRegionViewTensor(march, "INPUT_of_" + name, Roi(a.view_coord, source_region.size + a.rem), source);
  std::shared_ptr<Tensor> out = MakeRegionViewTensor(march, "OUTPUT_of_" + name, dest_region, dest);
  std::shared_ptr<SliceFillInst> copy = MakeCopySliceFill(name, {in}, {out}, a.rem);
  copy->work_mode_ = 3;
  return copy;
}

std::shared_ptr<SliceFillInst> MakeCopySliceFill(const std::string& name, std::vector<std::shared_ptr<Tensor>> inputs,
                                                 std::vector<std::shared_ptr<Tensor>> outputs,
                                                 const T4<uint32_t>& start) {
  const Tensor& in = *inputs.at(0);
  const Tensor& out = *outputs.at(0);
  const T4<int32_t> in_end = in.root_offset + in.GetRealDim();
  const T4<int32_t> out_end = out.root_offset + out.GetRealDim();
  const T4<int32_t> unit(1, 1, 1, 1);
  return MakeSliceFillInst(name, std::move(inputs), std::move(outputs),
                           T4<int32_t>::FromUint64(start.n, start.h, start.w, start.c), in_end, unit,
                           T4<int32_t>(0, 0, 0, 0), out_end, unit);
}

void AppendScratchZeroFill(const MarchConfig& march, const std::string& name, const std::shared_ptr<Tensor>& scratch,
                           const T4<int32_t>& scratch_coord, const T4<uint32_t>& fill_dims,
                           const std::shared_ptr<Tensor>& out, const T4<int32_t>& out_coord, int32_t start_w,
                           std::vector<std::shared_ptr<Inst>>& result) {
  // A zero vector from the scratch's start is put into the output's region; the resizer repeats
  // one column of that block over the whole scratch.
  std::shared_ptr<Tensor> zero_src = MakeSramFeatureTensor("Z0_SRC_of_" + name, {1, 1, 1, 4},
                                                           scratch->GetSramPositionOfRootCoord(march, scratch_coord),
                                                           scratch->sram_range, kBlock, LAYOUT_NHCW_8W4C);
  std::shared_ptr<Tensor> zero_dst = zero_src->Clone();
  zero_dst->name = "Z0_DST_of_" + name;
  zero_dst->sram_position = out->GetSramPositionOfRootCoord(march, out_coord);
  zero_dst->sram_range = out->sram_range;
  result.push_back(MakeFetchRoiInst("GEN_ZERO_of_" + name, zero_src, zero_dst));

  std::shared_ptr<Tensor> fill_src = MakeSramFeatureTensor("Z1_SRC_of_" + name, {1, 1, 8, 4}, zero_dst->sram_position,
                                                           zero_dst->sram_range, kBlock, LAYOUT_NHCW_8W4C);
  std::shared_ptr<Tensor> fill_dst = MakeSramFeatureTensor("Z1_DST_of_" + name, fill_dims, scratch->sram_position,
                                                           scratch->sram_range, kBlock, LAYOUT_NHCW_8W4C);
  const int32_t bits = FractionBits(march);
  result.push_back(MakeRoiResizeInstFromParams("FILL_Z_of_" + name, fill_src, fill_dst, {0, start_w}, {1, 1}, {0, 0},
                                               {bits, bits}, 0, CopyResultType(march)));
}

}  // namespace qxdk
