// Load/store pieces: pyramid rows, access blocks, SRAM wrap-around and DDR access patterns.
#include "compiler/splitting/load_store_splitting.h"

#include <algorithm>
#include <string>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "compiler/splitting/region_splitting.h"
#include "inst/load_store_inst.h"
#include "inst/sram_regions.h"
#include "inst/tensor.h"
#include "march/interface/access_pattern.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/march_config_common.h"

namespace qxdk {

namespace {

// Cuts a load or store into clones whose regions each meet the march's access rules. The written
// region passes through up to four steps in a fixed order: pyramid rows, access blocks, the end of
// the circular SRAM range, and DDR access patterns. Each step works on the regions left by the one
// before, and the clones are made only at the end. Instructions on tensors of other kinds, without
// need of SRAM or marked unsplittable are returned as they are, and a resizer input that would
// need a cut is an internal error.
[[noreturn]] void RefuseResizerSplit() { QXDK_INTERNAL_ERROR("load_resizer should not be split"); }

std::vector<int32_t> Signed(const std::vector<uint32_t>& directions) {
  return std::vector<int32_t>(directions.begin(), directions.end());
}

// What the cutting steps share for one instruction. It holds references, so it must not outlive
// the call that builds it. The tensor is the SRAM side of the transfer, and `block` is the grid on
// which cuts are placed.
struct Context {
  const MarchConfig& march;
  const LoadStoreInst& inst;
  const Tensor& t;
  bool is_load;
  bool from_resizer;
  T4<uint32_t> block;
};

// Odd first and last rows of a pyramid input go alone; the rows between in one even run.
std::vector<Roi> PyramidRows(const std::vector<Roi>& regions) {
  std::vector<Roi> result;
  for (Roi r : regions) {
    auto rows = [&](int32_t h, uint32_t height) {
      Roi piece = r;
      piece.coord.h = h;
      piece.size.h = height;
      result.push_back(piece);
    };
    const int64_t end = static_cast<int64_t>(r.coord.h) + r.size.h;
    // Start row 3 with height 6 gives row 3 alone, rows 4 to 7 as one run, and row 8 alone.
    if (r.coord.h % 2 != 0 && r.size.h > 0) {
      rows(r.coord.h, 1);
      r.coord.h += 1;
      r.size.h -= 1;
    }
    if (r.size.h > 1) rows(r.coord.h, r.size.h / 2 * 2);
    // `end` was taken before the first row was trimmed off, so it is still the region's end. A
    // single even row, such as row 2 with height 1, is too short for the run above and comes out
    // here.
    if (end % 2 != 0 && r.size.h > 0) rows(static_cast<int32_t>(end - 1), 1);
  }
  return result;
}

// The directions along which the march wants this region cut, judged on its clipped SRAM region;
// empty means that it can stay whole.
std::vector<uint32_t> BlockCuts(const Context& c, const Roi& region) {
  const Roi sram = Inst::GetClippedSramRoi(c.is_load, c.inst.direction_flags, c.t, region, &c.march);
  return c.march.GetTensorAccessBlocks(c.t, sram);
}

// Unlike the block check, this uses the unclipped SRAM region and takes the DDR pattern from the
// parent tensor where there is one. The directions returned are those left after reducing the
// pattern by the march's stride limits.
std::vector<uint32_t> PatternCuts(const Context& c, const Roi& region) {
  const Roi sram = ComputeSramRoi(c.is_load, c.inst.direction_flags, c.t, region, &c.march);
  const AccessPattern pattern = GetDdrAccessPattern(c.march, *c.t.GetParentOrSelf(), sram);
  return ReduceAccessPattern(pattern, c.march.ddr_stride_limits, c.march.compression_flags[1]);
}

// Cuts every region along the directions `cuts` names, at the block grid; no piece may need a cut.
template <typename Cuts>
std::vector<Roi> CutAtBlocks(const Context& c, const std::vector<Roi>& regions, Cuts cuts) {
  std::vector<Roi> result;
  for (const Roi& region : regions) {
    const std::vector<uint32_t> directions = cuts(c, region);
    if (directions.empty()) {
      result.push_back(region);
      continue;
    }
    if (c.from_resizer) RefuseResizerSplit();
    for (const Roi& piece : SplitRoiAtGrid(region, c.block, Signed(directions), false)) {
      // Each region is cut just once, without recursion, so a piece that still asks for a cut is
      // an error.
      if (!cuts(c, piece).empty()) QXDK_INTERNAL_ERROR();
      result.push_back(piece);
    }
  }
  return result;
}

// The pieces of `region` (root coordinates) before and after the end of the circular range.
std::vector<Roi> CutAtWrap(const Context& c, const Roi& region) {
  const Tensor& t = c.t;
  const Roi own = t.RoiFromParent(region);
  // Widened to whole blocks so that the block counts below divide evenly; the pieces are clipped
  // back to the real region at the end.
  Roi a = own.AlignOutward(c.block);
  const SramPosition p = GetSramPositionOfCoord(t, c.march, a.coord.ToUnsigned(), nullptr);
  if (!p.IsValid()) QXDK_INTERNAL_ERROR();
  const SramRange& range = t.sram_range;
  // Slices touched by the range, counting its starting offset and rounding up: offset 16, size 100
  // and slice height 64 give 2. The sum is done in 64 bits so that it cannot overflow.
  const uint32_t spans = static_cast<uint32_t>(
      (static_cast<uint64_t>(range.slice_offset) + range.size + range.slice_height - 1) / range.slice_height);
  // Room from the region's start to the end of the last slice. In the example above, a start in
  // slice 0 at offset 16 leaves 2 * 64 - 16 = 112.
  uint32_t rows = (spans - range.GetSliceIndex(p)) * c.march.slice_height - static_cast<uint32_t>(p.slice_offset);
  const T4<uint32_t> steps = t.GetSramByteSteps(c.march);
  const std::array<int32_t, 4> inner_first = GetLayoutDimOrder(t.GetLayout());
  std::vector<Roi> before;
  std::vector<Roi> after;
  bool done = false;
  // Goes from the outermost direction inward, each round narrowing the region to the one block
  // that straddles the wrap.
  for (int i = 3; i >= 0 && !done; --i) {
    const int32_t d = inner_first[i];
    const uint32_t b = c.block.dim(d);
    const uint32_t blocks = a.size.dim(d) / b;
    const uint32_t s = steps.dim(d);
    uint32_t fit = s == 0 ? blocks : rows / s;
    uint32_t rest = s == 0 ? 0 : rows % s;
    uint32_t past = 0;
    if (blocks <= fit) {
      fit = blocks;
      rest = 0;
    } else {
      // With 5 blocks of step 40 and 112 rows left, 2 blocks fit and 32 rows remain. Three blocks
      // start before the wrap, so 2 lie wholly past it and the third straddles. The 32 rows are
      // the room for the next inner direction.
      past = blocks - (rows + s - 1) / s;
      rows = rest;
    }
    if (fit > 0) {
      Roi piece = a;
      piece.size.dim(d) = fit * b;
      before.push_back(piece);
    }
    if (past > 0) {
      Roi piece = a;
      piece.coord.dim(d) += static_cast<int32_t>((blocks - past) * b);
      piece.size.dim(d) = past * b;
      after.push_back(piece);
    }
    if (rest == 0) {
      if (fit + past != blocks) QXDK_INTERNAL_ERROR();
      done = true;
    } else {
      if (fit + past + 1 != blocks) QXDK_INTERNAL_ERROR();
      // The block that straddles the wrap is cut along the next inner direction.
      a.coord.dim(d) += static_cast<int32_t>(fit * b);
      a.size.dim(d) = b;
    }
  }
  // Even a single block of the innermost direction straddles the wrap, so no cut on the grid can
  // separate the two sides.
  if (!done) QXDK_INTERNAL_ERROR();
  // Pieces past the wrap were collected farthest first, so they are appended in reverse to keep
  // the whole list in ascending order.
  before.insert(before.end(), after.rbegin(), after.rend());
  std::vector<Roi> result;
  for (const Roi& piece : before) {
    // A piece made up only of alignment padding would be empty here, which is an error.
    const Roi clipped = piece.Intersect(own);
    if (clipped.Empty() || !(clipped.Intersect(own) == clipped)) QXDK_INTERNAL_ERROR();
    if (c.march.SramAccessWrapsAround(c.is_load, c.inst, t, clipped)) QXDK_INTERNAL_ERROR();
    // Back from the tensor's own coordinates to root coordinates, which the written region uses.
    result.emplace_back(clipped.coord + t.root_offset, clipped.size);
  }
  return result;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> SplitLoadStoreInst(const MarchConfig& march, const std::shared_ptr<Inst>& inst,
                                                      bool by_blocks, bool at_sram_wrap, bool by_access_pattern,
                                                      bool /*verbose*/) {
  const int32_t type = inst->GetType();
  if (type != LOAD && type != STORE) QXDK_INTERNAL_ERROR();
  const auto& ls = static_cast<const LoadStoreInst&>(*inst);
  const bool is_load = type == LOAD;
  const Tensor& t = is_load ? *inst->OutputAt() : *inst->InputAt();
  const TensorAttributes& a = *t.attributes;
  const int32_t kind = a.tensor_type;
  if ((kind != kTensorFeature && kind != kTensorLiteral && kind != kTensorLiteralFeature) || !a.is_sram_needed ||
      a.unsplittable) {
    return {inst};
  }
  const Context c{march, ls, t, is_load, a.input_source == kInputFromResizer, t.CheckAlignmentDim(false)};
  const Roi written = inst->GetOutputWrittenRoi();
  std::vector<Roi> regions{written};

  if (t.IsModelInput() && a.input_source == kInputFromPyramid) {
    if (march.march != kMarchQ7 && march.march != kMarchQ7A) QXDK_INTERNAL_ERROR("only Velna/Velna2 should come here");
    regions = PyramidRows(regions);
  }
  if (by_blocks) regions = CutAtBlocks(c, regions, BlockCuts);
  if (at_sram_wrap && !march.skip_wrap_split && t.sram_range.IsValid()) {
    if (!march.sram_stride_limits.empty()) QXDK_INTERNAL_ERROR();
    std::vector<Roi> cut;
    for (const Roi& region : regions) {
      if (!march.SramAccessWrapsAround(is_load, ls, t, t.RoiFromParent(region))) {
        cut.push_back(region);
        continue;
      }
      if (c.from_resizer) RefuseResizerSplit();
      for (const Roi& piece : CutAtWrap(c, region)) cut.push_back(piece);
    }
    regions = std::move(cut);
  }
  if (by_access_pattern) regions = CutAtBlocks(c, regions, PatternCuts);

  if (regions.empty()) QXDK_INTERNAL_ERROR();
  if (regions.size() == 1) {
    // An uncut region must still be the full written one, since the original instruction is
    // returned, not a clone.
    if (!(regions[0] == written)) QXDK_INTERNAL_ERROR();
    return {inst};
  }
  if (c.from_resizer) RefuseResizerSplit();
  std::vector<std::shared_ptr<Inst>> pieces;
  for (size_t i = 0; i < regions.size(); ++i) {
    std::shared_ptr<Inst> clone = inst->Clone();
    clone->name = inst->name + "_p" + std::to_string(i);
    clone->SetOutputWrittenRoi(regions[i]);
    pieces.push_back(std::move(clone));
  }
  return pieces;
}

}  // namespace qxdk
