// Compiler::AddExtraChecks: on the second first-generation chip a RoiResize whose output wraps
// round the end of its SRAM range writes the wrapped rows wrongly; a second, smaller RoiResize
// writes them again after the first one's check, followed by a check of its own. A RoiResize whose
// output ends in a later slice group than it starts in has its first block written again the same
// way, so that the next RoiResize does not start in that later group.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "common/t4.h"
#include "compiler/compiler.h"
#include "inst/inst.h"
#include "inst/roi_infer_options.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "march/march_config_common.h"
#include "march/sram_spans.h"

namespace qxdk {
namespace {

constexpr int kExtraWritesAdded = 47;

bool ChecksRoiResize(const Inst& inst) {
  if (inst.GetType() != CHECK) return false;
  const auto& checked = static_cast<const CheckInst&>(inst).checked_insts;
  return std::any_of(checked.begin(), checked.end(),
                     [](const std::shared_ptr<Inst>& c) { return c->GetType() == ROI_RESIZE; });
}

// Where the Inst's region of one output lies in that output's SRAM range.
struct OutputRows {
  T4<uint32_t> first;       // block-aligned start of the region, in the tensor's own space
  T4<uint32_t> last;        // last coordinate of the region
  SramPosition start;       // position of `first`
  SramPosition end;         // position of the region's last byte
  int32_t start_wraps = 0;  // walks round the range to reach `start`
  int32_t end_wraps = 0;    // walks round the range to reach `end`
};

OutputRows FindOutputRows(const MarchConfig& march, const Inst& inst, const Tensor& output) {
  OutputRows rows;
  rows.end = march.GetTensorLastSramPosition(inst, output, &rows.end_wraps);
  rows.first = GetTensorFirstCoord(march, inst, output);
  rows.last = GetTensorLastCoord(march, inst, output);
  rows.start = GetSramPositionOfCoord(output, march, rows.first, &rows.start_wraps);
  return rows;
}

// The number of walks round the output's range to reach the row of `root_coord`.
int32_t WrapsAt(const MarchConfig& march, const Tensor& output, const T4<int32_t>& root_coord) {
  int32_t wraps = 0;
  (void)GetSramPositionOfCoord(output, march, (root_coord - output.root_offset).ToUnsigned(), &wraps);
  return wraps;
}

// The offsets from the region's start of the first coordinate, H outermost, then W, then C, whose
// row lies past the wrap of the output's range.
T4<int32_t> FirstWrappedOffsets(const MarchConfig& march, const Tensor& output, const OutputRows& rows) {
  const T4<uint32_t> step = output.GetAlignmentDim();
  if (step.h == 0 || step.w == 0 || step.c == 0) QXDK_INTERNAL_ERROR();
  for (uint32_t h = rows.first.h; h <= rows.last.h; h += step.h) {
    for (uint32_t w = rows.first.w; w <= rows.last.w; w += step.w) {
      for (uint32_t c = rows.first.c; c <= rows.last.c; c += step.c) {
        int32_t wraps = 0;
        (void)GetSramPositionOfCoord(output, march, T4<uint32_t>(rows.first.n, h, w, c), &wraps);
        if (wraps > rows.start_wraps) {
          return T4<int32_t>(0, static_cast<int32_t>(h - rows.first.h), static_cast<int32_t>(w - rows.first.w),
                             static_cast<int32_t>(c - rows.first.c));
        }
      }
    }
  }
  QXDK_INTERNAL_ERROR();
}

// The region from `start` to the end of `written`.
Roi RestOf(const Roi& written, const T4<int32_t>& start) {
  T4<uint32_t> size;
  for (uint32_t a = 0; a < 4; ++a) {
    size.dim(a) =
        static_cast<uint32_t>(written.coord.dim(a) + static_cast<int64_t>(written.size.dim(a)) - start.dim(a));
  }
  return Roi(start, size);
}

// The region the extra may write: inside the first one's written region, every row it writes
// past the wrap, and an input region to read for it.
bool Fits(const MarchConfig& march, const Inst& extra, const Tensor& output, const Roi& written, const Roi& region,
          int32_t start_wraps) {
  if (region.Empty() || region.Intersect(written) != region) return false;
  if (WrapsAt(march, output, region.coord) <= start_wraps) return false;
  RoiInferOptions options;
  options.march_config = &march;
  const std::vector<Roi> touched = extra.InferTouchingRoiBackward({region}, options);
  for (size_t i = 0; i < touched.size() && i < extra.inputs.size(); ++i) {
    const Tensor& input = *extra.inputs[i];
    const Tensor& root = input.IsRoot() ? input : *input.GetParent();
    const Roi whole(T4<int32_t>(0, 0, 0, 0), root.GetRealDim());
    if (touched[i].ClipToDims(whole).Empty()) return false;
  }
  return true;
}

// The extra write of a RoiResize whose output wraps round its SRAM range; null when it does not.
std::shared_ptr<Inst> MakeExtraWrite(const MarchConfig& march, const Inst& resize) {
  const Tensor& output = *resize.OutputAt();
  if (!output.IsSramNeeded() || output.sram_range.circular == 0) return nullptr;
  const OutputRows rows = FindOutputRows(march, resize, output);
  if (rows.end_wraps <= rows.start_wraps) return nullptr;

  const Roi written = resize.GetOutputWrittenRoi();
  T4<int32_t> start = written.coord;
  if (!SramPositionLess(rows.start, rows.end)) start = written.coord + FirstWrappedOffsets(march, output, rows);
  for (uint32_t a = 0; a < 4; ++a) {
    if (start.dim(a) >= written.coord.dim(a) + static_cast<int64_t>(written.size.dim(a))) {
      QXDK_INTERNAL_ERROR("coord out of bound");
    }
  }

  std::shared_ptr<Inst> extra = resize.Clone();
  extra->name = resize.name + "_extra";
  const T4<uint32_t> tile = output.GetAlignmentDim();
  const int32_t end_h = written.coord.h + static_cast<int32_t>(written.size.h);
  const int32_t end_w = written.coord.w + static_cast<int32_t>(written.size.w);
  for (int32_t h = start.h; h < end_h; h += static_cast<int32_t>(std::max(tile.h, 1u))) {
    for (int32_t w = h == start.h ? start.w : written.coord.w; w < end_w;
         w += static_cast<int32_t>(std::max(tile.w, 1u))) {
      const Roi region = RestOf(written, T4<int32_t>(start.n, h, w, start.c));
      if (!Fits(march, *extra, output, written, region, rows.start_wraps)) continue;
      extra->SetOutputWrittenRoi(region, region);
      return extra;
    }
  }
  QXDK_INTERNAL_ERROR();
}

// The slice group of the output range that `position` lies in.
int64_t SliceGroupOf(const SramRange& range, const SramPosition& position) {
  if (range.slice_width == 0) QXDK_INTERNAL_ERROR();
  return (static_cast<int64_t>(position.slice_id) - static_cast<int64_t>(range.slice_id)) / range.slice_width;
}

// The chip starts a RoiResize's output at the slice group of its output range in which the
// RoiResize before it ended, before it moves on to its own first block; a write there may land on
// the input it is about to read. A RoiResize whose output ends in a later slice group than it
// starts in is followed by a copy of itself cut to its first output block, which writes that block
// again with the same values and leaves the chip at the group the output starts in; null when the
// output stays in one group.
std::shared_ptr<Inst> MakeGroupReset(const MarchConfig& march, const Inst& resize) {
  const Tensor& output = *resize.OutputAt();
  if (!output.IsSramNeeded()) return nullptr;
  const OutputRows rows = FindOutputRows(march, resize, output);
  const SramRange& range = output.sram_range;
  if (SliceGroupOf(range, rows.start) == SliceGroupOf(range, rows.end)) return nullptr;
  const Roi written = resize.GetOutputWrittenRoi();
  const T4<uint32_t> block = GetLayoutBlockShape(output.GetLayout());
  T4<uint32_t> size = written.size;
  size.n = std::min(size.n, 1u);
  size.h = std::min(size.h, 1u);
  size.w = std::min(size.w, std::max(block.w, 1u));
  size.c = std::min(size.c, std::max(block.c, 1u));
  std::shared_ptr<Inst> reset = resize.Clone();
  reset->name = resize.name + "_first_block";
  const Roi first(written.coord, size);
  reset->SetOutputWrittenRoi(first, first);
  return reset;
}

// `inst` followed by its own check.
void AppendChecked(std::vector<std::shared_ptr<Inst>>& list, std::shared_ptr<Inst> inst) {
  auto check = std::make_shared<CheckInst>("check_" + inst->name, inst);
  check->core_id = inst->core_id;
  check->SetOriginalInst(inst->original_inst != nullptr ? inst->original_inst.get() : inst.get());
  list.push_back(std::move(inst));
  list.push_back(std::move(check));
}

std::vector<std::shared_ptr<Inst>> WithExtraWrites(const MarchConfig& march,
                                                   const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::shared_ptr<Inst>> list;
  list.reserve(insts.size());
  std::shared_ptr<Inst> pending;
  std::shared_ptr<Inst> pending_reset;
  for (const std::shared_ptr<Inst>& inst : insts) {
    if ((pending != nullptr || pending_reset != nullptr) && ChecksRoiResize(*inst)) {
      list.push_back(inst);
      if (pending != nullptr) AppendChecked(list, std::move(pending));
      if (pending_reset != nullptr) AppendChecked(list, std::move(pending_reset));
      pending.reset();
      pending_reset.reset();
      continue;
    }
    if (inst->GetType() == ROI_RESIZE) {
      if (pending != nullptr || pending_reset != nullptr) QXDK_INTERNAL_ERROR("Unchecked RoiResize exists?");
      pending = MakeExtraWrite(march, *inst);
      pending_reset = MakeGroupReset(march, *inst);
    }
    list.push_back(inst);
  }
  if (pending != nullptr || pending_reset != nullptr) QXDK_INTERNAL_ERROR("Unchecked RoiResize exists?");
  return list;
}

}  // namespace

void Compiler::AddExtraChecks() {
  if (march_config->march == kMarchQ7A) {
    for (CodegenState& segment : segments) {
      if (segment.IsCpuSegment()) continue;
      for (FunccallRecord& call : segment.funccalls) call.insts = WithExtraWrites(*march_config, call.insts);
    }
  }
  completed_steps.insert(kExtraWritesAdded);
}

}  // namespace qxdk
