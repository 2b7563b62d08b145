// Concat rewriting: dropping the inputs no reader uses, cutting a concat of many inputs into a
// tree of small ones, and the work mode of the concats along H and W.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/roi_infer_options.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/interface/march_config.h"
#include "pass/graph/concat_inst_maker.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// A concat is a ConcatSplitInst with two or more inputs.
ConcatSplitInst* AsConcat(Inst& inst) {
  if (inst.GetType() != CONCAT_SPLIT || inst.GetInputNumber() < 2) return nullptr;
  auto* concat = dynamic_cast<ConcatSplitInst*>(&inst);
  QXDK_CHECK(concat != nullptr);
  return concat;
}

uint32_t ConcatAxis(const ConcatSplitInst& concat) {
  if (concat.direction < 0 || concat.direction > 3) {
    QXDK_INTERNAL_ERROR("invalid index for direction ", concat.direction);
  }
  return static_cast<uint32_t>(concat.direction);
}

// The Inst a replacement links to: the replaced Inst's own origin when it has one.
Inst* OriginOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

bool IsFirstGeneration(const MarchConfig& march) { return march.march == kMarchQ7 || march.march == kMarchQ7A; }

// ---- Canonicalisation ----

uint32_t ExtentAlong(const std::vector<std::shared_ptr<Tensor>>& tensors, uint32_t axis) {
  uint32_t len = 0;
  for (const auto& t : tensors) len += t->GetRealDim().dim(axis);
  return len;
}

bool ReadsTensor(const Inst& inst, const Tensor* tensor) {
  for (const auto& in : inst.inputs) {
    if (in.get() == tensor) return true;
  }
  return false;
}

// The readers of `tensor` from list position `from` on, each once, in list order.
std::vector<Inst*> ReadersFrom(const std::vector<std::shared_ptr<Inst>>& insts, size_t from, const Tensor* tensor) {
  std::vector<Inst*> readers;
  for (size_t i = from; i < insts.size(); ++i) {
    if (ReadsTensor(*insts[i], tensor)) readers.push_back(insts[i].get());
  }
  return readers;
}

// A reader the canonicalisation can follow: a slice fill that does not step over a whole input,
// or one that keeps a single element along the axis.
bool IsFollowableReader(Inst& reader, uint32_t axis, uint32_t smallest_extent) {
  auto* slice = dynamic_cast<SliceFillInst*>(&reader);
  if (slice == nullptr) return false;
  if (static_cast<int64_t>(slice->step_.dim(axis)) <= static_cast<int64_t>(smallest_extent)) return true;
  return reader.OutputAt(0)->GetRealDim().dim(axis) == 1;
}

// The positions of the concat's inputs that some reader's written region reaches.
std::set<uint32_t> UsedInputs(const ConcatSplitInst& concat, const std::vector<Inst*>& readers,
                              const RoiInferOptions& options) {
  const Tensor* out = concat.OutputAt(0);
  std::set<uint32_t> used;
  for (const Inst* reader : readers) {
    const std::vector<Roi> reader_rois = reader->AlignTouchingRois({reader->GetOutputWrittenRoi()}, options);
    for (uint32_t p = 0; p < reader->GetInputNumber(); ++p) {
      if (reader->inputs[p].get() != out) continue;
      // A region that reads nothing of the output reaches no input.
      if (reader_rois[p].Empty()) continue;
      const std::vector<Roi> concat_rois = concat.InferTouchingRoiBackward({reader_rois[p]}, options);
      for (uint32_t i = 0; i < concat.GetInputNumber(); ++i) {
        Roi region = concat_rois[i];
        if (region.Empty()) continue;
        const Tensor* root = concat.inputs[i]->GetParentOrSelf();
        const Roi whole(T4<int32_t>(0, 0, 0, 0), root->GetRealDim());
        if (whole.Empty()) continue;
        region = region.Intersect(whole);
        if (!region.Empty()) used.insert(i);
      }
    }
  }
  return used;
}

// Whether the used inputs are one run of consecutive inputs, the only unused inputs the readers'
// slices can be moved past: a run before it, a run after it, or both.
bool IsOneRun(const std::set<uint32_t>& used) {
  return !used.empty() && *used.rbegin() - *used.begin() + 1 == used.size();
}

// Drops the inputs of `concat` that none of `readers` uses, a run before the used ones and a run
// after them (IsOneRun); true when the concat goes away because one input is left, whose tensor
// the later readers then read directly.
bool DropUnusedInputs(ConcatSplitInst& concat, const std::set<uint32_t>& used, uint32_t axis,
                      const std::vector<Inst*>& readers, const std::vector<std::shared_ptr<Inst>>& insts,
                      size_t position) {
  if (!IsOneRun(used) || used.size() == concat.GetInputNumber()) {
    QXDK_INTERNAL_ERROR("Invalid used concat input set record.");
  }
  std::vector<std::shared_ptr<Tensor>> kept;
  uint64_t leading = 0;
  for (uint32_t i = 0; i < concat.GetInputNumber(); ++i) {
    if (used.count(i) != 0) {
      kept.push_back(concat.inputs[i]);
    } else if (i < *used.begin()) {
      leading += concat.inputs[i]->GetRealDim().dim(axis);
    }
  }

  Tensor* out = concat.OutputAt(0);
  T4<uint32_t> dims = out->GetRealDim();
  dims.dim(axis) = ExtentAlong(kept, axis);
  // Shifts by channel keep the kept inputs' channels.
  const bool by_channel = axis == 3 && !out->HasUniformShift();
  const std::vector<int8_t> shifts = out->GetShifts();
  concat.inputs = kept;
  out->ResetRealDim(dims);
  if (by_channel) {
    if (shifts.size() < leading + dims.c) QXDK_INTERNAL_ERROR("invalid shifts number of concat output");
    out->SetShifts(std::vector<int8_t>(shifts.begin() + static_cast<std::ptrdiff_t>(leading),
                                       shifts.begin() + static_cast<std::ptrdiff_t>(leading + dims.c)));
  }

  if (leading != 0) {
    for (Inst* reader : readers) {
      auto& slice = static_cast<SliceFillInst&>(*reader);
      int32_t& begin = slice.begin_.dim(axis);
      int32_t& end = slice.end_.dim(axis);
      if (static_cast<int64_t>(begin) < static_cast<int64_t>(leading)) QXDK_INTERNAL_ERROR("Invalid shrink size");
      begin -= static_cast<int32_t>(leading);
      // -1 stands for the input's whole extent, which the input's shrinking already moved.
      if (end != -1) end -= static_cast<int32_t>(leading);
    }
  }

  if (kept.size() != 1) return false;
  for (size_t i = position + 1; i < insts.size(); ++i) insts[i]->ReplaceInput(out, kept[0]);
  return true;
}

// ---- Splitting of many-input concats ----

constexpr uint32_t kMaxConcatInputs = 4;

// One concat of a group of the inputs of `whole`, its output a detached copy of `out` cut to
// the group's extent (and, along C, to the group's share of per-channel shifts from `offset` on).
std::shared_ptr<ConcatSplitInst> MakeGroupConcat(ConcatSplitInst& whole, Tensor& out,
                                                 const std::vector<std::shared_ptr<Tensor>>& members, uint32_t group,
                                                 uint32_t axis, uint32_t& offset) {
  const uint32_t len = ExtentAlong(members, axis);
  std::shared_ptr<Tensor> part = out.Clone();
  part->DetachFromParent();
  part->ResetFeatureType();
  part->name = "concat_output_from";
  for (const auto& m : members) part->name += "_" + m->GetKindAndId();
  T4<uint32_t> dims = out.GetRealDim();
  dims.dim(axis) = len;
  part->SetRealDim(dims);
  if (axis == 3) {
    const std::vector<int8_t> shifts = out.GetShifts();
    if (shifts.size() > 1) {
      if (shifts.size() != out.GetRealDim().c) {
        QXDK_INTERNAL_ERROR("invalid shifts number of concat output, ", "expected shift number is ", out.GetRealDim().c,
                            ", but get ", shifts.size());
      }
      if (static_cast<uint64_t>(offset) + len > shifts.size()) {
        QXDK_INTERNAL_ERROR("invalid iterator of concat output shifts");
      }
      part->SetShifts(std::vector<int8_t>(shifts.begin() + offset, shifts.begin() + offset + len));
      offset += len;
    }
  }
  auto concat = MakeConcatSplitInst(whole.name + "_split_too_many_input_group" + std::to_string(group), whole.direction,
                                    members, {part}, {static_cast<int32_t>(len)});
  concat->SetOriginalInst(OriginOf(whole));
  return concat;
}

// The concats that stand for `whole`, in creation order: stages of groups of at most four
// tensors until at most four are left, then the concat of those that writes the old output.
void SplitConcat(ConcatSplitInst& whole, std::vector<std::shared_ptr<Inst>>& out_list) {
  std::shared_ptr<Tensor> out = whole.outputs.at(0);
  const uint32_t axis = static_cast<uint32_t>(whole.direction);
  std::deque<std::shared_ptr<Tensor>> queue(whole.inputs.begin(), whole.inputs.end());
  uint32_t group = 0;
  std::vector<std::shared_ptr<Tensor>> next;
  while (true) {
    next.clear();
    uint32_t offset = 0;
    std::vector<std::shared_ptr<Tensor>> members;
    while (!queue.empty()) {
      members.push_back(queue.front());
      queue.pop_front();
      if (members.size() == kMaxConcatInputs || (queue.empty() && members.size() >= 2)) {
        auto concat = MakeGroupConcat(whole, *out, members, group, axis, offset);
        next.push_back(concat->outputs[0]);
        out_list.push_back(std::move(concat));
        ++group;
        members.clear();
      } else if (queue.empty()) {
        // A single tensor left over goes on to the next stage as it is.
        next.push_back(members[0]);
        ++group;
        members.clear();
      }
    }
    if (next.size() <= kMaxConcatInputs) break;
    queue.assign(next.begin(), next.end());
  }
  auto last = MakeConcatInst(whole.name + "_split_too_many_input_group" + std::to_string(group), whole.direction, next);
  last->SetOriginalInst(OriginOf(whole));
  last->SetOutput(out);
  out_list.push_back(std::move(last));
}

// ---- Work modes along H and W ----

constexpr int32_t kConcatNormalMode = 0;
constexpr int32_t kConcatBufferMode = 1;
constexpr int32_t kConcatFirstGenerationHMode = 2;

// A copy of `source` as an SRAM buffer named `name` with `dims`.
std::shared_ptr<Tensor> MakeSramBuffer(Tensor& source, const std::string& name, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> buffer = source.Clone();
  buffer->DetachFromParent();
  buffer->name = name;
  buffer->ResetFeatureType();
  buffer->SetTensorType(kTensorSramBuffer);
  buffer->SetRealDim(dims);
  return buffer;
}

}  // namespace

void PassCanonicalizeConcatSplitInst::Run(PassManager& pm) {
  RoiInferOptions options;
  options.march_config = pm.march_config_;
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (size_t position = 0; position < pm.insts_.size(); ++position) {
    const std::shared_ptr<Inst>& inst = pm.insts_[position];
    ConcatSplitInst* concat = AsConcat(*inst);
    if (concat == nullptr || concat->GetViewMode()) {
      rebuilt.push_back(inst);
      continue;
    }
    if (concat->GetOutputNumber() != 1) QXDK_INTERNAL_ERROR("invalid output number for concat instruction.");
    const Tensor* out = concat->OutputAt(0);
    if (out->GetFeatureType() == kFeatureModelOutput || out->GetFeatureType() == kFeatureIntermediate) {
      rebuilt.push_back(inst);
      continue;
    }
    const uint32_t axis = ConcatAxis(*concat);
    uint32_t smallest = UINT32_MAX;
    for (const auto& in : concat->inputs) smallest = std::min(smallest, in->GetRealDim().dim(axis));

    const std::vector<Inst*> readers = ReadersFrom(pm.insts_, position, out);
    bool followable = true;
    for (Inst* reader : readers) followable = followable && IsFollowableReader(*reader, axis, smallest);
    const std::set<uint32_t> used = followable ? UsedInputs(*concat, readers, options) : std::set<uint32_t>();
    // Without a reader (or one that reads nothing) there is nothing to keep the concat to: the
    // removal of unused Insts takes it away whole, rather than leaving a concat without inputs.
    // Inputs unused between used ones stay: the readers' slices would have to move apart.
    if (!followable || !IsOneRun(used) || used.size() == concat->GetInputNumber()) {
      rebuilt.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    if (!DropUnusedInputs(*concat, used, axis, readers, pm.insts_, position)) rebuilt.push_back(inst);
  }
  pm.insts_ = std::move(rebuilt);
}

void PassSplitConcatWithTooManyInputs::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (auto& inst : pm.insts_) {
    ConcatSplitInst* concat = AsConcat(*inst);
    if (concat == nullptr || concat->GetInputNumber() <= kMaxConcatInputs || concat->direction < 1 ||
        concat->direction > 3) {
      rebuilt.push_back(std::move(inst));
      continue;
    }
    ++pm.num_changes_;
    SplitConcat(*concat, rebuilt);
  }
  pm.insts_ = std::move(rebuilt);
}

void PassSetWorkModeForConcatHW::Run(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  const bool first_generation = IsFirstGeneration(march);
  for (const auto& inst : pm.insts_) {
    ConcatSplitInst* concat = AsConcat(*inst);
    if (concat == nullptr || concat->GetViewMode()) continue;
    int32_t& mode = concat->extra_inputs_mode;
    if (concat->direction == 1 && first_generation) {
      if (mode != kConcatFirstGenerationHMode) {
        mode = kConcatFirstGenerationHMode;
        ++pm.num_changes_;
      }
      continue;
    }
    if (concat->direction != 1 && concat->direction != 2) continue;
    // The last input is not looked at: in buffer mode it is an SRAM buffer.
    bool unaligned = false;
    for (uint32_t i = 0; i + 1 < concat->GetInputNumber(); ++i) {
      if (!(concat->inputs[i]->extra_alignment == T4<uint32_t>(0, 0, 0, 0))) unaligned = true;
    }
    if (!unaligned) continue;
    if (first_generation) {
      if (concat->direction == 1) {
        QXDK_INTERNAL_ERROR("concat h on Velna/Velna2 should already be handled before this point");
      }
      const uint32_t inputs = concat->GetInputNumber();
      if (mode == kConcatBufferMode) {
        if (inputs < 3) QXDK_INTERNAL_ERROR("buffer mode has 2 buffer tensors as inputs");
        if (!concat->inputs[inputs - 1]->IsSramBuffer() || !concat->inputs[inputs - 2]->IsSramBuffer()) {
          QXDK_INTERNAL_ERROR();
        }
        continue;
      }
      mode = kConcatBufferMode;
      Tensor& first = *concat->inputs[0];
      const T4<uint32_t>& first_dim = first.GetRealDim();
      const uint32_t block_w = first.GetAlignmentDim().w;
      const T4<uint32_t> dims(first_dim.n, first_dim.h, 2 * block_w, first_dim.c);
      std::shared_ptr<Tensor> buf0 = MakeSramBuffer(first, "BUF0_" + concat->name, dims);
      std::shared_ptr<Tensor> buf1 = MakeSramBuffer(*buf0, "BUF1_" + concat->name, dims);
      concat->inputs.push_back(std::move(buf0));
      concat->inputs.push_back(std::move(buf1));
      ++pm.num_changes_;
    } else if (march.IsV31Family()) {
      // Only the normal mode has a lowering on the second generation.
      if (mode != kConcatNormalMode) {
        mode = kConcatNormalMode;
        ++pm.num_changes_;
      }
    } else {
      QXDK_UNREACHABLE("Concat w with unsupported march");
    }
  }
}

}  // namespace qxdk::pass
