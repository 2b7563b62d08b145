// First-generation copies of a region between SRAM places: FetchRoi, MoveTensor and the copy mode
// of SliceFill (rewritten as a FetchRoi) become SetFeatureAddr, SetFetchRoi and FetchRoi, either
// in place or between two separate places.
#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>

#include "backend/assembler/q7_generator_support.h"
#include "backend/assembler/q7_generators.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "inst/in_place_input.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/layer_group_march_facts.h"
#include "march/q7q7a_config.h"
#include "march/sram_spans.h"

namespace qxdk {
namespace {

using q7_generators::SramAddressGroup;

constexpr int32_t kSliceFillCopyMode = 3;

// Compares all five fields, so two ranges that start at the same place but differ in size or in
// slice shape count as different.
bool SameRange(const SramRange& a, const SramRange& b) {
  return a.size == b.size && a.slice_id == b.slice_id && a.slice_offset == b.slice_offset &&
         a.slice_height == b.slice_height && a.slice_width == b.slice_width;
}

// Counts the slice groups a range reaches, including the rows before its start. With a slice
// height of 2048, a range of 2000 rows at offset 100 ends at 2100 and needs 2 groups, although its
// size alone would fit in one.
uint32_t GroupCount(const SramRange& r) {
  return AlignCeil<uint32_t>(uint32_t{r.slice_offset} + r.size, r.slice_height) / r.slice_height;
}

// The layout checks of a fetch: each of input and output one of the two, then both the same.
void CheckFetchLayouts(const Tensor& in, const Tensor& out) {
  const qxrt_layout_info_t& in_info = q7_generators::LayoutInfoOrDie(in.GetLayout(), QXDK_SOURCE_ID, __LINE__);
  const qxrt_layout_info_t& out_info = q7_generators::LayoutInfoOrDie(out.GetLayout(), QXDK_SOURCE_ID, __LINE__);
  // Both layouts are tested for support before they are compared, so an unsupported layout is
  // reported as such and not as a mismatch.
  for (const qxrt_layout_info_t* info : {&in_info, &out_info}) {
    if (!RegionFetchCopiesLayout(info->id)) {
      QXDK_INTERNAL_ERROR("FetchRoiInst input output_layout only support NHCW_8W4C and NHCW_16W16C, but ", info->name);
    }
  }
  if (in_info.id != out_info.id) FailFetchRoiLayoutMismatch(in_info.name, out_info.name);
}

// The destination region of a copy: the last region in the output's coordinates, inside it and
// block-aligned.
Roi DestinationRegion(const Inst& inst, const Tensor& out, const Roi& roi, const T4<uint32_t>& block) {
  const Roi d = out.RoiFromParent(roi);
  // A region equals its intersection with the tensor exactly when it lies inside. The real size is
  // used, so a region reaching into alignment padding is an error; nothing is clipped here, unlike
  // the operands of a convolution.
  if (!(d.Intersect(Roi(T4<int32_t>(0, 0, 0, 0), out.GetRealDim())) == d)) {
    QXDK_INTERNAL_ERROR(inst.name, ": the region at ", d.coord.ToString(false), " of ", d.size.ToString(false),
                        " lies outside its output ", out.name, " of ", out.GetRealDim().ToString(false));
  }
  if (!d.coord.IsAligned(block)) QXDK_INTERNAL_ERROR();
  return d;
}

// The source region: the first region in the input's coordinates, inside it.
Roi SourceRegion(const Inst& inst, const Tensor& in, const std::vector<Roi>& rois) {
  // The source's block alignment is deliberately not tested here, because a fetch may begin in the
  // middle of a block and clip the leading columns. The callers apply their own rules.
  const Roi s = in.RoiFromParent(rois.at(0));
  if (!(s.Intersect(Roi(T4<int32_t>(0, 0, 0, 0), in.GetRealDim())) == s)) {
    QXDK_INTERNAL_ERROR(inst.name, ": the region at ", s.coord.ToString(false), " of ", s.size.ToString(false),
                        " lies outside its input ", in.name, " of ", in.GetRealDim().ToString(false));
  }
  return s;
}

// Writes the destination half of SetFeatureAddr. SetSource fills the other four fields, and an
// instruction needs both calls to have a complete address.
template <typename F>
void SetDestination(typename F::SetFeatureAddr& fa, const SramAddressGroup& g) {
  fa.SetParam4(g.base);
  fa.SetParam2(g.last_slice);
  fa.SetParam5(g.row);
  fa.SetParam0(g.slice);
}

template <typename F>
void SetSource(typename F::SetFeatureAddr& fa, const SramAddressGroup& g) {
  fa.SetParam6(g.base);
  fa.SetParam3(g.last_slice);
  fa.SetParam7(g.row);
  fa.SetParam1(g.slice);
}

// A copy of channel blocks steps from one block to the next by the group steps, fields of 9 bits
// of FetchRoi. A tensor whose rows are widened to roll with wider neighbours can hold its blocks
// further apart than that: such a copy is made one fetch per block, and a fetch of one block,
// which never steps, writes a step that does not fit as 0.
struct BlockParts {
  // `parts` times `part_blocks` is the number of blocks to copy. Either one fetch takes them all,
  // or each fetch takes one.
  uint32_t parts = 1;
  uint32_t part_blocks = 1;
  uint32_t out_step = 0;
  uint32_t in_step = 0;
};

// Decides whether a copy can step over its blocks in one fetch. For 4 blocks with steps 600 and
// 100 and a field maximum of 511, the output step does not fit, so the plan is 4 parts of 1 block
// with steps 0 and 100. Had both fitted, it would be 1 part of 4 blocks with the steps unchanged.
template <typename F>
BlockParts PlanBlockParts(uint32_t blocks, uint32_t out_step, uint32_t in_step) {
  const std::span<const isa::Q7Field> fields = typename F::FetchRoi().GetFields();
  // Indices 3 and 5 are the fields the callers fill through SetParam3 and SetParam5, so the limits
  // follow the instruction definition of the family in use.
  const uint32_t out_max = fields[3].Max();
  const uint32_t in_max = fields[5].Max();
  const bool fit = out_step <= out_max && in_step <= in_max;
  BlockParts plan;
  plan.parts = blocks > 1 && !fit ? blocks : 1;
  plan.part_blocks = blocks / plan.parts;
  // A step is dropped only for a single block. With more than one block per part both steps are
  // known to fit, so no step that is needed is lost.
  plan.out_step = plan.part_blocks == 1 && out_step > out_max ? 0 : out_step;
  plan.in_step = plan.part_blocks == 1 && in_step > in_max ? 0 : in_step;
  return plan;
}

// Builds the copy in two forms. In place, source and destination share one address and the columns
// move by clipping; otherwise the two must be separate places. Both forms reduce to a first column
// `n` to read from and a number of columns `clip` to drop, from which each part's three
// instructions are made.
template <typename F>
BInstList AssembleFetchRoi(const Q7Q7AConfig* march_ptr, const FetchRoiInst* inst) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  if (inst->GetInputNumber() != 1) {
    QXDK_INTERNAL_ERROR("FetchRoiInst should have exactly 1 input, but ", inst->GetInputNumber());
  }
  const Q7Q7AConfig& march = *march_ptr;
  const Tensor& in = *inst->GetInput(0);
  const Tensor& out = *inst->GetOutput();
  CheckFetchLayouts(in, out);
  const uint32_t layout = out.GetLayout();
  const T4<uint32_t> block = q7_generators::CheckedLayoutBlock(out);
  const std::vector<Roi> rois = inst->InferInputRoisBackward({inst->GetOutputWrittenRoi()});

  SramRange in_range = GetTouchedSramRange(march, *inst, in);
  SramRange out_range = GetTouchedSramRange(march, *inst, out);
  const bool in_place = FindInPlaceInput(*inst) != nullptr;
  // An in-place copy must give the same address fields for both sides, yet input and output may
  // touch different numbers of slice groups. Size and first slice are therefore made common:
  // touching 1 and 2 groups of 2048 rows gives both a size of 4096. The remaining range fields are
  // compared further down.
  if (in_place) {
    if (!SameRange(in.sram_range, out.sram_range)) QXDK_INTERNAL_ERROR("input/output max range should be the same");
    // Both sides see the union of the slice groups either touches.
    const uint32_t size = std::max(GroupCount(in_range), GroupCount(out_range)) * march.slice_height;
    const uint16_t start = std::min(in_range.slice_id, out_range.slice_id);
    in_range.size = out_range.size = size;
    in_range.slice_id = out_range.slice_id = start;
  }
  const Roi d = DestinationRegion(*inst, out, rois.back(), block);
  const T4<uint32_t> out_steps = out.GetSramByteSteps(march);

  const Roi s = SourceRegion(*inst, in, rois);
  int32_t clip = 0;
  int32_t n = 0;
  if (in_place) {
    // Both tensors begin at the same SRAM position, so the distance between their root offsets is
    // the number of columns to drop. With offsets 0 and 3 and a source region at column 3, clip is
    // 3 and n is 0: reading starts at the shared position and column 3 lands there.
    clip = out.root_offset.w - in.root_offset.w;
    n = s.coord.w - clip;
    if (!SameRange(in_range, out_range)) QXDK_INTERNAL_ERROR();
    if (!(in.sram_position == out.sram_position)) QXDK_INTERNAL_ERROR();
    if (!(in.GetAlignedDim() == out.GetAlignedDim())) QXDK_INTERNAL_ERROR();
  } else {
    const T4<uint32_t> in_block = q7_generators::CheckedLayoutBlock(in);
    // Reading has to start on a block boundary, and the rest becomes the clip. With blocks 8
    // columns wide, a source at column 13 is read from column 8 with 5 columns clipped.
    n = AlignDown(s.coord.w, in_block.w);
    clip = s.coord.w - n;
    // Partial overlap is refused, because such a copy is neither in place nor between separate
    // places. The two checks after it reject operands that share a place without having been
    // recognised as in place.
    if (!inst->GetSramOverlapPairs().empty()) {
      QXDK_INTERNAL_ERROR("FetchROI should be either non-overlapped or exactly in-place");
    }
    if (in.sram_position == out.sram_position) QXDK_INTERNAL_ERROR();
    if (SameRange(in_range, out_range)) QXDK_INTERNAL_ERROR();
  }
  // This can fail only in place, when the output begins to the left of the input in their common
  // root. Otherwise the clip is a remainder after rounding down and is at least 0.
  if (clip < 0) QXDK_INTERNAL_ERROR("clip size cannot be negative");
  if (n < 0) QXDK_INTERNAL_ERROR("the clipped pixels must exist in child input");
  // Clipping works on columns alone, so the first channel must already begin a block.
  if (static_cast<uint32_t>(s.coord.c) % block.c != 0) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> in_steps = in.GetSramByteSteps(march);
  const uint32_t blocks = AlignCeil<uint32_t>(s.size.c, block.c) / block.c;
  const BlockParts plan = PlanBlockParts<F>(blocks, out_steps.c, in_steps.c);

  BInstList made;
  for (uint32_t part = 0; part < plan.parts; ++part) {
    auto fa = std::make_shared<typename F::SetFeatureAddr>();
    auto sf = std::make_shared<typename F::SetFetchRoi>();
    auto fr = std::make_shared<typename F::FetchRoi>();
    // Each part moves source and destination by the same number of channels. With one block of 4
    // channels per part, part 2 starts 8 channels further on. An unsplit copy runs once with a
    // shift of 0.
    const auto shift = static_cast<int32_t>(part * plan.part_blocks * block.c);
    T4<int32_t> d_coord = d.coord;
    d_coord.c += shift;
    const SramAddressGroup dest =
        q7_generators::GetSramAddressGroup(march, out, out_range, d_coord, QXDK_SOURCE_ID, __LINE__);
    SetDestination<F>(*fa, dest);
    fr->SetParam3(plan.out_step);
    fr->SetParam2(out_steps.h);
    fr->SetParam0(in_place ? 0 : 1);
    // The column passed is `n`, not the region's own column, because the address must point at the
    // block start and the clip field accounts for the difference.
    const SramAddressGroup source = q7_generators::GetSramAddressGroup(
        march, in, in_range, T4<int32_t>(s.coord.n, s.coord.h, n, s.coord.c + shift), QXDK_SOURCE_ID, __LINE__);
    SetSource<F>(*fa, source);
    // The fetch flag written above declares the copy in place, so the two addresses must match in
    // all four fields.
    if (in_place) {
      if (source.base != dest.base || source.last_slice != dest.last_slice || source.row != dest.row ||
          source.slice != dest.slice) {
        QXDK_INTERNAL_ERROR();
      }
    }
    fr->SetParam1(layout == LAYOUT_NHCW_16W16C ? 1 : 0);
    sf->SetParam4(s.size.h - 1);
    sf->SetParam3(static_cast<uint32_t>(clip));
    // The width counts the columns that are kept; the clipped ones are given separately in field
    // 3.
    sf->SetParam2(s.size.w - 1);
    sf->SetParam1(0);
    sf->SetParam0(plan.part_blocks - 1);
    fr->SetParam5(plan.in_step);
    fr->SetParam4(in_steps.h);
    // Each part adds its address, its shape and then the fetch itself, so the parts stay complete
    // groups in order.
    made.insert(made.end(), {fa, sf, fr});
  }
  return made;
}

// A move of NHWC_32C keeps each pixel's channel blocks side by side, so a region of whole pixels
// is one run of SRAM rows per feature row. The fetch, which reads NHCW_8W4C or NHCW_16W16C, copies
// each run as `groups` NHCW_8W4C groups of `width` columns (8 columns to an SRAM row), each
// `group_rows` rows after the one before.
struct PixelRuns {
  uint32_t width = 0;
  uint32_t groups = 0;
  uint32_t group_rows = 0;
};

// The SRAM rows of one NHCW_8W4C block, of 8 columns; SetFetchRoi's width field takes 2048
// columns, its block count field 128 groups.
constexpr uint32_t kColumnsPerFetchRow = 8;
// This makes 256 rows per group.
constexpr uint32_t kMaxFetchRowsPerGroup = 2048 / kColumnsPerFetchRow;
constexpr uint32_t kMaxFetchGroups = 128;

// Splits one feature row into equal groups that fit the fetch fields. It first demands that the
// region cover every channel block and that the blocks of a pixel, and the pixels themselves,
// follow each other without gaps in both tensors. Otherwise a run of rows would also copy data
// that is not in the region.
PixelRuns WholePixelRuns(const Q7Q7AConfig& march, const MoveTensorInst& inst, const Tensor& in, const Tensor& out,
                         const Roi& source, const Roi& dest) {
  const T4<uint32_t> in_steps = in.GetSramByteSteps(march);
  const T4<uint32_t> out_steps = out.GetSramByteSteps(march);
  const uint32_t block_c = GetLayoutBlockShape(LAYOUT_NHWC_32C).c;
  const uint32_t channels = in.GetAlignedDim().c;
  const bool whole_pixels = source.coord.c == 0 && dest.coord.c == 0 &&
                            AlignCeil<uint32_t>(source.size.c, block_c) == channels &&
                            out.GetAlignedDim().c == channels;
  // For a pixel of 64 channels, which is 2 blocks, the step from pixel to pixel must be twice the
  // step from block to block. The output must have the same two steps as the input, since one run
  // describes both sides.
  const bool packed_pixels =
      in_steps.w == in_steps.c * (channels / block_c) && out_steps.w == in_steps.w && out_steps.c == in_steps.c;
  if (!whole_pixels || !packed_pixels) {
    QXDK_INTERNAL_ERROR(inst.name, ": a move of NHWC_32C copies whole pixels of packed channel blocks, but reads ",
                        source.size.ToString(false), " at ", source.coord.ToString(false), " of ", in.name, " of ",
                        in.GetAlignedDim().ToString(false));
  }
  const uint64_t rows = uint64_t{source.size.w} * in_steps.w;
  // Picks the smallest number of groups that divides the rows evenly with at most 256 rows each.
  // For 600 rows, 1 and 2 groups would need 600 and 300 rows, so the result is 3 groups of 200
  // rows, 1600 columns wide. A count with no suitable divisor, such as 257, fails as well.
  for (uint64_t groups = 1; groups <= kMaxFetchGroups; ++groups) {
    if (rows % groups != 0 || rows / groups > kMaxFetchRowsPerGroup) continue;
    const auto group_rows = static_cast<uint32_t>(rows / groups);
    return {group_rows * kColumnsPerFetchRow, static_cast<uint32_t>(groups), group_rows};
  }
  QXDK_INTERNAL_ERROR(inst.name, ": a feature row of ", rows, " SRAM rows is more than one fetch copies");
}

// Copies a region without clipping, for more layouts than AssembleFetchRoi accepts. Three field
// mappings share the loop: the group layouts step over channel blocks, LAYOUT_NCHW_8C swaps rows
// and channel blocks, and LAYOUT_NHWC_32C copies the runs from WholePixelRuns. The last two are
// made as a single part.
template <typename F>
BInstList AssembleMove(const Q7Q7AConfig* march_ptr, const MoveTensorInst* inst) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  if (inst->GetInputNumber() != 1) {
    QXDK_INTERNAL_ERROR("FetchRoiInst should have exactly 1 input, but ", inst->GetInputNumber());
  }
  const Q7Q7AConfig& march = *march_ptr;
  const Tensor& in = *inst->GetInput(0);
  const Tensor& out = *inst->GetOutput();
  const qxrt_layout_info_t& in_info = q7_generators::LayoutInfoOrDie(in.GetLayout(), QXDK_SOURCE_ID, __LINE__);
  const qxrt_layout_info_t& out_info = q7_generators::LayoutInfoOrDie(out.GetLayout(), QXDK_SOURCE_ID, __LINE__);
  if (MoveLayoutSet().count(in_info.id) == 0) QXDK_INTERNAL_ERROR("Move input layout does not support ", in_info.name);
  if (MoveLayoutSet().count(out_info.id) == 0) {
    QXDK_INTERNAL_ERROR("Move output layout does not support ", out_info.name);
  }
  if (in_info.id != out_info.id) FailFetchRoiLayoutMismatch(in_info.name, out_info.name);
  const uint32_t layout = out_info.id;
  const bool nchw_8c = layout == LAYOUT_NCHW_8C;
  const bool pixel_runs = layout == LAYOUT_NHWC_32C;
  const T4<uint32_t> block = q7_generators::CheckedLayoutBlock(out);
  const std::vector<Roi> rois = inst->InferInputRoisBackward({inst->GetOutputWrittenRoi()});
  const SramRange in_range = GetTouchedSramRange(march, *inst, in);
  const SramRange out_range = GetTouchedSramRange(march, *inst, out);
  const bool in_place = FindInPlaceInput(*inst) != nullptr;
  if (in_place) {
    if (nchw_8c) QXDK_INTERNAL_ERROR("not supported yet");
    // Unlike AssembleFetchRoi, the touched ranges must match as they are, with no common range
    // built first. The output's aligned size may be smaller than the input's but not larger.
    if (!SameRange(in_range, out_range)) QXDK_INTERNAL_ERROR();
    if (!(in.sram_position == out.sram_position)) QXDK_INTERNAL_ERROR();
    if (!(out.GetAlignedDim() <= in.GetAlignedDim())) QXDK_INTERNAL_ERROR();
  } else {
    if (!inst->GetSramOverlapPairs().empty()) {
      QXDK_INTERNAL_ERROR("Move (FetchROI) should be either non-overlapped or exactly in-place");
    }
    if (in.sram_position == out.sram_position) QXDK_INTERNAL_ERROR();
    if (SameRange(in_range, out_range)) QXDK_INTERNAL_ERROR();
  }

  const Roi d = DestinationRegion(*inst, out, rois.back(), block);
  const Roi s = SourceRegion(*inst, in, rois);
  const PixelRuns runs = pixel_runs ? WholePixelRuns(march, *inst, in, out, s, d) : PixelRuns{};
  const T4<uint32_t> out_steps = out.GetSramByteSteps(march);
  const T4<uint32_t> in_steps = in.GetSramByteSteps(march);
  // No columns are clipped in a move, so these layouts must start on a block in both width and
  // channels. The other two have their own start checks.
  if (!pixel_runs && !nchw_8c) {
    if (static_cast<uint32_t>(s.coord.w) % block.w != 0) QXDK_INTERNAL_ERROR();
    if (static_cast<uint32_t>(s.coord.c) % block.c != 0) QXDK_INTERNAL_ERROR();
  }
  // NCHW_8C and NHWC_32C copy no channel blocks by the group steps.
  const uint32_t blocks = pixel_runs || nchw_8c ? 1 : AlignCeil<uint32_t>(s.size.c, block.c) / block.c;
  const BlockParts plan = PlanBlockParts<F>(blocks, out_steps.c, in_steps.c);
  const uint32_t parts = plan.parts;
  const uint32_t part_blocks = plan.part_blocks;

  BInstList made;
  for (uint32_t part = 0; part < parts; ++part) {
    auto fa = std::make_shared<typename F::SetFeatureAddr>();
    auto sf = std::make_shared<typename F::SetFetchRoi>();
    auto fr = std::make_shared<typename F::FetchRoi>();
    const int32_t shift = static_cast<int32_t>(part * part_blocks * block.c);
    T4<int32_t> d_coord = d.coord;
    T4<int32_t> s_coord = s.coord;
    d_coord.c += shift;
    s_coord.c += shift;
    const SramAddressGroup dest =
        q7_generators::GetSramAddressGroup(march, out, out_range, d_coord, QXDK_SOURCE_ID, __LINE__);
    SetDestination<F>(*fa, dest);
    // NCHW_8C swaps the roles of the row and channel steps; NHWC_32C's runs are groups of their own.
    fr->SetParam3(nchw_8c ? out_steps.h : (pixel_runs ? runs.group_rows : plan.out_step));
    // Fields 2 and 4 are the steps from row to row. For LAYOUT_NCHW_8C a row of the fetch is a
    // channel block, hence the channel step here and the height step in fields 3 and 5.
    fr->SetParam2(nchw_8c ? out_steps.c : out_steps.h);

    fr->SetParam1(layout == LAYOUT_NHCW_16W16C || layout == LAYOUT_NHCW_16W16C_S2D ? 1 : 0);
    if (pixel_runs) {
      sf->SetParam4(s.size.h - 1);
      sf->SetParam3(0);
      sf->SetParam2(runs.width - 1);
      sf->SetParam1(0);
      sf->SetParam0(runs.groups - 1);
    } else if (nchw_8c) {
      // A pixel of 8 channels is copied as 8 columns. A region of 20 channels, 6 rows and 10
      // columns therefore becomes 3 fetch rows, 80 columns and 6 groups, written as 2, 79 and 5.
      sf->SetParam4(AlignCeil<uint32_t>(s.size.c, 8) / 8 - 1);
      if (s.coord.w != 0 || s.coord.c != 0) QXDK_INTERNAL_ERROR("only support copy mode");
      sf->SetParam3(0);
      sf->SetParam2(s.size.w * 8 - 1);
      sf->SetParam1(0);
      sf->SetParam0(s.size.h - 1);
    } else {
      sf->SetParam4(s.size.h - 1);
      sf->SetParam3(0);
      // The width is rounded up to whole blocks, so 10 columns with a block width of 8 are copied
      // as 16 and the field holds 15. AssembleFetchRoi writes the exact width instead.
      sf->SetParam2(AlignCeil<uint32_t>(s.size.w, block.w) - 1);
      sf->SetParam1(0);
      sf->SetParam0(part_blocks - 1);
    }

    if (in_place) {
      // Range and position were checked to be equal above, so the destination's address serves as
      // the source too and `s_coord` is not used on this path.
      SetSource<F>(*fa, dest);
      fr->SetParam0(0);
    } else {
      SetSource<F>(*fa, q7_generators::GetSramAddressGroup(march, in, in_range, s_coord, QXDK_SOURCE_ID, __LINE__));
      fr->SetParam0(1);
    }
    fr->SetParam5(nchw_8c ? in_steps.h : (pixel_runs ? runs.group_rows : plan.in_step));
    fr->SetParam4(nchw_8c ? in_steps.c : in_steps.h);
    made.insert(made.end(), {fa, sf, fr});
  }
  return made;
}

// Expresses the copy as a temporary FetchRoi and hands it to AssembleFetchRoi. The new output is a
// child of the input's root, so source and destination regions share one coordinate system, while
// its SRAM place is taken from the real output. The original instruction must not be in place and
// must be in copy mode.
template <typename F>
BInstList AssembleSliceFill(const Q7Q7AConfig* march_ptr, const SliceFillInst* inst) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  if (FindInPlaceInput(*inst) != nullptr) QXDK_INTERNAL_ERROR();
  const Q7Q7AConfig& march = *march_ptr;
  Tensor& in = *inst->GetInput(0);
  Tensor& out = *inst->GetOutput();
  CheckFetchLayouts(in, out);
  const std::vector<Roi> rois = inst->InferInputRoisBackward({inst->GetOutputWrittenRoi()});
  if (inst->work_mode_ != kSliceFillCopyMode) {
    const std::string message = "slice fill work mode " + std::to_string(inst->work_mode_);
    QXDK_NOT_IMPLEMENTED(message.c_str());
  }
  // The destination: a view of the input's root over the copied region, placed where the output
  // holds that region.
  std::shared_ptr<Tensor> view = in.GetParentOrSelf()->CreateChild(rois.front());
  // The view takes the output's aligned size and range so that it describes the output's memory;
  // only its coordinates come from the input's side.
  view->SetAlignedDim(out.GetAlignedDim());
  view->sram_range = out.sram_range;
  // The view's first element is the copied region's first element, so its position is where the
  // output holds that region, not where the output itself begins.
  view->sram_position = out.GetSramPositionOfCoordEx(march, rois.back().coord, true);
  std::shared_ptr<Tensor> source = in.Clone();
  auto fetch = MakeFetchRoiInst(inst->name, source, view);
  // A new Inst has no written margins to keep.
  fetch->SetOutputWrittenRoi(rois.front());
  fetch->is_batched = inst->is_batched;
  fetch->core_id = inst->core_id;
  fetch->segment_id = inst->segment_id;
  fetch->layer_group_id = inst->layer_group_id;
  // An instruction that already stands for an earlier one passes that one on, so the fetch refers
  // to the earliest original recorded. The cast is needed because `inst` is const here while the
  // original is kept as a plain Inst pointer.
  Inst* original = inst->original_inst != nullptr ? inst->original_inst.get() : const_cast<SliceFillInst*>(inst);
  fetch->SetOriginalInst(original);
  return AssembleFetchRoi<F>(&march, fetch.get());
}

}  // namespace

// The set is built on the first call and shared afterwards, so the returned reference stays valid
// for the rest of the program. AssembleMove tests both its input and its output layout against it.
const std::unordered_set<uint32_t>& MoveLayoutSet() {
  static const std::unordered_set<uint32_t> kLayouts = {
      LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D,
      LAYOUT_NCHW_8C,   LAYOUT_NHCW_32W,      LAYOUT_NHWC_32C};
  return kLayouts;
}

// Both the fetch and the move report a layout mismatch through this function, so the text names
// FetchRoiInst even when a move was being assembled.
void FailFetchRoiLayoutMismatch(const char* input_layout, const char* output_layout) {
  QXDK_INTERNAL_ERROR("FetchRoiInst input and output must have same output_layout, but \"", input_layout,
                      "(input output_layout)\" != \"", output_layout, "(output output_layout)");
}

// The six entry points below bind each template to one instruction family. They add no checks, so
// the preconditions are those of the templates.
BInstList AssembleFetchRoiQ7(const Q7Q7AConfig* march, const FetchRoiInst* inst) {
  return AssembleFetchRoi<Q7Family>(march, inst);
}
BInstList AssembleFetchRoiQ7A(const Q7Q7AConfig* march, const FetchRoiInst* inst) {
  return AssembleFetchRoi<Q7AFamily>(march, inst);
}
BInstList AssembleMoveQ7(const Q7Q7AConfig* march, const MoveTensorInst* inst) {
  return AssembleMove<Q7Family>(march, inst);
}
BInstList AssembleMoveQ7A(const Q7Q7AConfig* march, const MoveTensorInst* inst) {
  return AssembleMove<Q7AFamily>(march, inst);
}
BInstList AssembleSliceFillQ7(const Q7Q7AConfig* march, const SliceFillInst* inst) {
  return AssembleSliceFill<Q7Family>(march, inst);
}
BInstList AssembleSliceFillQ7A(const Q7Q7AConfig* march, const SliceFillInst* inst) {
  return AssembleSliceFill<Q7AFamily>(march, inst);
}

}  // namespace qxdk
