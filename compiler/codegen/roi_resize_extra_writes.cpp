// Compiler::AddExtraChecks: on the second first-generation chip a RoiResize whose output wraps
// round the end of its SRAM range writes the wrapped rows wrongly; a second, smaller RoiResize
// writes them again after the first one's check, followed by a check of its own.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

std::vector<std::shared_ptr<Inst>> WithExtraWrites(const MarchConfig& march,
                                                   const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::shared_ptr<Inst>> list;
  list.reserve(insts.size());
  std::shared_ptr<Inst> pending;
  for (const std::shared_ptr<Inst>& inst : insts) {
    if (pending != nullptr && ChecksRoiResize(*inst)) {
      list.push_back(inst);
      auto check = std::make_shared<CheckInst>("check_" + pending->name, pending);
      check->core_id = pending->core_id;
      check->SetOriginalInst(pending->original_inst != nullptr ? pending->original_inst.get() : pending.get());
      list.push_back(std::move(pending));
      list.push_back(std::move(check));
      pending.reset();
      continue;
    }
    if (inst->GetType() == ROI_RESIZE) {
      if (pending != nullptr) QXDK_INTERNAL_ERROR("Unchecked RoiResize exists?");
      pending = MakeExtraWrite(march, *inst);
    }
    list.push_back(inst);
  }
  if (pending != nullptr) QXDK_INTERNAL_ERROR("Unchecked RoiResize exists?");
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
