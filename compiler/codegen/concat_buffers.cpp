// Compiler::EmitCpuOperators: on the first generation every concat held in SRAM becomes explicit
// slice fills or tensor moves (through two staging buffers where W parts are not block aligned);
// then every accelerator segment goes through the march's instruction transforms.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

constexpr uint32_t kAxisH = 1;
constexpr uint32_t kAxisW = 2;
constexpr uint32_t kAxisC = 3;
// The slice fills of this step copy element by element.
const T4<int32_t> kUnitStep(1, 1, 1, 1);
// The instruction count above which the model is reported as unusually large.
constexpr uint64_t kLargeInstCount = 999999;

std::string FormatCountMessage(uint64_t count, const std::string& text) { return std::to_string(count) + text; }

bool IsWholeNhc(const Roi& a, const Roi& b) {
  return a.size.n == b.size.n && a.size.h == b.size.h && a.size.c == b.size.c;
}

// The region of `roi` that lies inside `bounds`; an empty region when they do not meet.
Roi ClipRegion(const Roi& roi, const Roi& bounds) {
  if (roi.Empty() || bounds.Empty()) return Roi();
  return roi.Intersect(bounds);
}

// The fills and moves that replace one concat, appended to the emission list in order.
class ConcatLowering {
 public:
  ConcatLowering(const MarchConfig& march, const ConcatSplitInst& concat, InstList& out)
      : march_(march), concat_(concat), out_(out) {
    const uint32_t axis = static_cast<uint32_t>(concat.direction);
    if (axis != kAxisH && axis != kAxisW && axis != kAxisC) QXDK_INTERNAL_ERROR();
    axis_ = axis;
    written_ = concat.GetOutputWrittenRoi();
    const T4<int32_t>& before = concat.written_margin_begin;
    const T4<int32_t>& after = concat.written_margin_end;
    valid_ = Roi(written_.coord + before, written_.size - before - after);
    regions_ = concat.InferInputRoisBackward({written_});
    output_ = concat.outputs.at(0);
  }

  void Run() {
    const int32_t mode = concat_.extra_inputs_mode;
    switch (axis_) {
      case kAxisH:
        if (mode == 1) QXDK_INTERNAL_ERROR();
        if (mode == 2 || mode == 3) return EmitDirectFills();
        QXDK_UNREACHABLE("Unsupported concat direction and work mode");
      case kAxisW:
        if (mode == 1) return EmitWithStagingBuffers();
        if (mode == 3) return EmitDirectFills();
        return EmitPartMoves();
      default:
        if (mode == 3) return EmitDirectFills();
        return EmitPartMoves();
    }
  }

 private:
  // A fill copies `from` of `source` into `to` of `target`; both regions have equal N, H and C.
  void EmitFill(const std::string& name, const std::shared_ptr<Tensor>& source, const Roi& from,
                const std::shared_ptr<Tensor>& target, const Roi& to, bool into_output) {
    if (!IsWholeNhc(from, to)) QXDK_INTERNAL_ERROR();
    auto fill = MakeSliceFillInst(name, {source}, {target}, from.coord, from.OuterEndCoord(), kUnitStep, to.coord,
                                  to.OuterEndCoord(), kUnitStep);
    const Roi valid = into_output ? ClipRegion(to, valid_) : to;
    FinishConcatFill(*fill, to, valid.Empty() ? to : valid);
    out_.push_back(std::move(fill));
  }

  void FinishConcatFill(SliceFillInst& fill, const Roi& region, const Roi& reference) const {
    fill.SetOutputWrittenRoi(region, reference);
    fill.name += "_" + concat_.name;
    fill.SetOriginalInst(Origin());
    fill.pe_number = concat_.pe_number;
    fill.core_id = concat_.core_id;
    fill.work_mode_ = 3;
  }

  Inst* Origin() const {
    return concat_.original_inst != nullptr ? concat_.original_inst.get() : const_cast<ConcatSplitInst*>(&concat_);
  }

  void EmitDirectFills() {
    if (concat_.aligned_parts) QXDK_INTERNAL_ERROR("no need to align, because slice_fill can be unaligned");
    bool emitted = false;
    bool closed = false;  // an empty part followed emitted ones: the written parts must end there
    int64_t along = 0;    // the extent of the earlier inputs' regions along the axis
    for (uint32_t i = 0; i < concat_.GetInputNumber(); ++i) {
      const Roi& part = regions_.at(i);
      if (part.size.dim(axis_) == 0) {
        closed = emitted;
        continue;
      }
      if (closed) QXDK_INTERNAL_ERROR("the input roi should be continuity in root rios.");
      Roi to(written_.coord, part.size);
      to.coord.dim(axis_) = static_cast<int32_t>(written_.coord.dim(axis_) + along);
      EmitFill("fill_input" + std::to_string(i) + "_to_output", concat_.inputs[i], part, output_, to, true);
      along += part.size.dim(axis_);
      emitted = true;
    }
  }

  void EmitPartMoves() {
    for (uint32_t i = 0; i < concat_.GetInputNumber(); ++i) {
      const Roi& part = regions_.at(i);
      if (part.size.dim(axis_) == 0) continue;
      const std::shared_ptr<Tensor>& input = concat_.inputs[i];
      // Where the input's root starts in the output: the input itself may be a view at an offset
      // in its root (a part of a layer group's split), and its region is in root coordinates.
      const T4<int32_t> root_start = concat_.GetSmallTensorOffset(input.get(), i) - input->root_offset;
      Roi to = written_;
      to.coord.dim(axis_) = root_start.dim(axis_) + part.coord.dim(axis_);
      to.size.dim(axis_) = part.size.dim(axis_);
      to = ClipRegion(to, valid_);
      if (to.Empty()) continue;
      to = StartOnBlocks(to);
      // The same region in the input's root.
      Roi from = to;
      from.coord.dim(axis_) -= root_start.dim(axis_);
      const Roi from_local = input->RoiFromParent(from);
      const Roi to_local = output_->RoiFromParent(to);
      RequireBlockStart(*input, from_local);
      RequireBlockStart(*output_, to_local);
      auto move = MakeMoveTensorInst("fill_concat_input" + std::to_string(i) + "_to_" + output_->name,
                                     MakeRegionChild(input, from_local, from), MakeRegionChild(output_, to_local, to));
      move->SetOutputWrittenRoi(to, Inst::UnsetRoi());
      move->SetOriginalInst(Origin());
      move->pe_number = concat_.pe_number;
      move->core_id = concat_.core_id;
      out_.push_back(std::move(move));
    }
  }

  // `to` (in the output's root coordinates) with its start moved back, along every axis but the
  // concat's, to the block of the output it lies in: a move writes from block starts only, and the
  // readers may need a region from inside a block (a strided slice from column 5). The columns the
  // move adds lie in blocks the output and the input hold in SRAM anyway.
  Roi StartOnBlocks(const Roi& to) const {
    const Roi local = output_->RoiFromParent(to);
    const T4<uint32_t> block = output_->GetAlignmentDim();
    Roi moved = to;
    for (uint32_t d = 0; d < 4; ++d) {
      const int32_t b = static_cast<int32_t>(block.dim(d));
      if (d == axis_ || b <= 1 || local.coord.dim(d) <= 0) continue;
      const int32_t back = local.coord.dim(d) % b;
      moved.coord.dim(d) -= back;
      moved.size.dim(d) += static_cast<uint32_t>(back);
    }
    return moved;
  }

  // A view of `local` (in `source`'s coordinates; `in_root` in its root's) that keeps the
  // source's aligned extent and SRAM range and starts at the region's SRAM position.
  std::shared_ptr<Tensor> MakeRegionChild(const std::shared_ptr<Tensor>& source, const Roi& local,
                                          const Roi& in_root) const {
    std::shared_ptr<Tensor> child = source->CreateChild(local);
    child->name = source->name + "_clone_" + local.ToString(source->GetRealDim());
    child->SetAlignedDim(source->GetAlignedDim());
    child->sram_range = source->sram_range;
    child->sram_position = source->GetSramPositionOfRootCoord(march_, in_root.coord);
    return child;
  }

  static void RequireBlockStart(const Tensor& tensor, const Roi& local) {
    const T4<uint32_t> block = tensor.GetAlignmentDim();
    for (uint32_t d = 0; d < 4; ++d) {
      if (local.coord.dim(d) % static_cast<int32_t>(block.dim(d)) != 0) QXDK_INTERNAL_ERROR(tensor.ToString());
    }
  }

  void EmitWithStagingBuffers();

  const MarchConfig& march_;
  const ConcatSplitInst& concat_;
  InstList& out_;
  uint32_t axis_ = 0;
  Roi written_;
  Roi valid_;
  std::vector<Roi> regions_;
  std::shared_ptr<Tensor> output_;
};

// W concat of work mode 1. The hardware writes W only from block-aligned positions, so every
// part that does not start on a block is assembled in a staging buffer first: the unaligned tail
// of one part lands after a block of space, the next part's head follows it, and a full block is
// flushed into the output or carried over into the other buffer.
void ConcatLowering::EmitWithStagingBuffers() {
  const uint32_t count = concat_.GetInputNumber();
  if (count < 4) QXDK_INTERNAL_ERROR();
  const uint32_t n = count - 2;
  std::shared_ptr<Tensor> current = concat_.inputs[n];
  std::shared_ptr<Tensor> other = concat_.inputs[n + 1];
  const Roi& staging = regions_.at(n + 1);

  int64_t out_w = 0;     // where the output continues, from the written region's W coordinate
  int64_t consumed = 0;  // W of the inputs already finished
  int64_t global = 0;    // W of all inputs taken so far
  int64_t fill = 0;      // columns carried in the current buffer before its block
  int64_t pending_end = -1;
  uint32_t p = 0;
  bool finished = false;
  int state = 0;
  int64_t unit = 1;

  // The staging region of the current buffer from column `begin` (relative to its W coordinate).
  auto in_buffer = [&](int64_t begin, int64_t width) {
    Roi r(staging.coord, staging.size);
    r.coord.w = static_cast<int32_t>(staging.coord.w + begin);
    r.size.w = static_cast<uint32_t>(width);
    return r;
  };
  auto in_output = [&](int64_t width, const Roi& like) {
    Roi r(written_.coord, like.size);
    r.coord.w = static_cast<int32_t>(written_.coord.w + out_w);
    r.size.w = static_cast<uint32_t>(width);
    return r;
  };

  // A part the written region does not reach (outside a tile, or an input that no result reads)
  // adds no columns: it is passed over, and the assembly ends with the last part that has some.
  uint32_t end = n;
  while (end > 0 && regions_.at(end - 1).Empty()) --end;
  while (p < end) {
    if (state == 0 && regions_.at(p).Empty()) {
      if (global != consumed) QXDK_INTERNAL_ERROR();
      ++p;
      continue;
    }
    const std::shared_ptr<Tensor>& input = concat_.inputs[p];
    const Roi& part = regions_.at(p);
    const int64_t extent = part.size.w;
    unit = input->GetAlignmentDim().w;
    const int64_t d = global - consumed;
    int64_t v = 0;
    if (global % unit != 0) {
      v = std::min(extent, (global + unit - 1) / unit * unit - consumed);
    } else {
      v = extent >= d ? d + (extent - d) / unit * unit : d;
    }
    const int64_t w = v - d;
    // The part is in its input's root coordinates, and the input may be a layer-group piece that
    // starts inside its root (the columns of a tile from column 9): the block it must start on is
    // the piece's own.
    RequireBlockStart(*input, input->RoiFromParent(part));
    RequireBlockStart(*output_, output_->RoiFromParent(in_output(unit, written_)));
    const std::string tag = std::to_string(p);
    switch (state) {
      case 0:
        state = (w != 0 && w % unit == 0) ? 1 : 2;
        break;
      case 1: {
        if (!IsWholeNhc(part, written_) || w == 0) QXDK_INTERNAL_ERROR();
        Roi from = part;
        from.coord.w = static_cast<int32_t>(part.coord.w + d);
        from.size.w = static_cast<uint32_t>(w);
        EmitFill("fill_concat_input" + tag + "_to_output", input, from, output_, in_output(w, part), true);
        out_w += w;
        global += w;
        if (out_w % unit != 0) QXDK_INTERNAL_ERROR();
        if (v == extent) {
          ++p;
          consumed += v;
        }
        state = 0;
        break;
      }
      case 2: {
        Roi from = part;
        from.coord.w = static_cast<int32_t>(part.coord.w + d);
        if (w != 0) {
          if (w % unit == 0) QXDK_INTERNAL_ERROR();
          from.size.w = static_cast<uint32_t>(w);
          EmitFill("fill_concat_input" + tag + "_to_buffer_branch0", input, from, current, in_buffer(unit, w), false);
          global += w;
          pending_end = w + unit;
          finished = v == extent;
        } else {
          if (extent < d) QXDK_INTERNAL_ERROR("invalid size w");
          const int64_t rest = extent - d;
          if (rest != 0) {
            from.size.w = static_cast<uint32_t>(rest);
            EmitFill("fill_concat_input" + tag + "_to_buffer_branch1", input, from, current, in_buffer(unit, rest),
                     false);
          }
          global += rest;
          finished = true;
          pending_end = extent + unit - d;
        }
        state = (global % unit == 0 || global == written_.size.w) ? 3 : 4;
        break;
      }
      case 3: {
        if (fill >= unit) QXDK_INTERNAL_ERROR();
        const int64_t s = unit - fill;
        if (pending_end < 0 || pending_end < s) QXDK_INTERNAL_ERROR("invalid end position of w");
        if (s != pending_end) {
          const Roi from = in_buffer(s, pending_end - s);
          EmitFill("fill_concat_buffer_to_output_input" + tag, current, from, output_, in_output(pending_end - s, from),
                   true);
        }
        if (finished) {
          ++p;
          consumed += extent;
        }
        out_w += pending_end - s;
        if (p != end && out_w % unit != 0) QXDK_INTERNAL_ERROR();
        finished = false;
        fill = 0;
        state = 0;
        break;
      }
      case 4: {
        if (pending_end < 0 || pending_end < unit) QXDK_INTERNAL_ERROR("invalid end position of w");
        const Roi from = in_buffer(pending_end - unit, unit);
        Roi to = from;
        to.coord.w = staging.coord.w;
        EmitFill("fill_concat_buffer_to_buffer_input" + tag, current, from, other, to, false);
        fill += pending_end - unit;
        std::swap(current, other);
        if (finished) {
          ++p;
          consumed += extent;
        }
        finished = false;
        state = 0;
        break;
      }
      default:
        QXDK_UNREACHABLE("Unknown state");
    }
  }
  if (fill != 0) {
    if (fill >= current->GetAlignmentDim().w) QXDK_INTERNAL_ERROR();
    const Roi from = in_buffer(unit - fill, fill);
    EmitFill("fill_concat_buffer_to_output_rest_w", current, from, output_, in_output(fill, from), true);
  }
  if (consumed != global || global != written_.size.w) QXDK_INTERNAL_ERROR();
}

bool IsSramConcat(const Inst& inst) {
  return inst.GetType() == CONCAT_SPLIT && inst.GetInputNumber() >= 2 && !inst.GetViewMode();
}

}  // namespace

void Compiler::EmitCpuOperators() {
  const bool first_generation = !IsSecondGenerationMarch(march_config->march);
  uint64_t total = 0;
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    if (first_generation) {
      InstList rebuilt;
      rebuilt.reserve(segment.insts.size());
      for (std::shared_ptr<Inst>& inst : segment.insts) {
        if (!IsSramConcat(*inst)) {
          rebuilt.push_back(std::move(inst));
          continue;
        }
        ConcatLowering(*march_config, static_cast<const ConcatSplitInst&>(*inst), rebuilt).Run();
      }
      segment.insts = std::move(rebuilt);
    }
    segment.insts = march_config->TransformInsts(segment.insts);
    total += segment.insts.size();
  }
  if (total > kLargeInstCount) QXDK_WARN(FormatCountMessage(total, " nnirs are emitted."));
  completed_steps.insert(36);
}

}  // namespace qxdk
