// Copy insertion: private copies for a tensor read in several input slots of one accelerator
// instruction, for concat and split operands that are model tensors or already taken by another
// concat or split, for join operands that a CPU instruction writes, for first-generation width
// joins of upsampled maps off their 16-column blocks, and the refusal of shared
// extra inputs of second-generation region-proposal post-processes.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/support_rules.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

Inst* OriginOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

// A detached copy of `source` named after it, with no model role.
std::shared_ptr<Tensor> MakeCopyTensor(Tensor& source) {
  std::shared_ptr<Tensor> copy = source.Clone();
  copy->DetachFromParent();
  copy->name = source.name + "_copy";
  copy->ResetFeatureType();
  return copy;
}

std::shared_ptr<Inst> MakeCopyInst(const std::string& name, std::shared_ptr<Tensor> from, std::shared_ptr<Tensor> to,
                                   Inst& served) {
  std::shared_ptr<Inst> move = MakeMoveTensorInst("copy_" + name, std::move(from), std::move(to));
  move->SetOriginalInst(OriginOf(served));
  return move;
}

void CopyRepeatedInputs(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (auto& inst : pm.insts_) {
    if (!pm.march_config_->IsHeterogeneousInst(*inst)) {
      std::vector<std::shared_ptr<Tensor>>& in = inst->inputs;
      for (size_t p = 0; p < in.size(); ++p) {
        const std::shared_ptr<Tensor> q = in[p];
        if (!q->IsSramNeeded()) continue;
        for (size_t i = p + 1; i < in.size(); ++i) {
          if (in[i] != q) continue;
          std::shared_ptr<Tensor> copy = MakeCopyTensor(*q);
          in[i] = copy;
          rebuilt.push_back(MakeCopyInst(q->name, q, copy, *inst));
          ++pm.num_changes_;
        }
      }
    }
    rebuilt.push_back(std::move(inst));
  }
  pm.insts_ = std::move(rebuilt);
}

// Ordered by tensor id, so nothing here depends on where the tensors live.
using TakenSet = std::set<const Tensor*, TensorIdLess>;

// `host_written`: the tensors CPU instructions write. A CPU operator writes its output whole, padded
// out to the aligned extent its feature record gives, which for a part of a join is the join's:
// joined in place, it would write over the other parts (or past the join's end).
bool ShouldCopyInput(const Tensor& s, bool join, size_t output_count, TakenSet& taken, const TakenSet& host_written) {
  if (s.IsModelInput()) return join || s.attributes->input_source != kInputFromDdr;
  if (join && host_written.count(&s) != 0) return true;
  if (s.IsModelOutput()) return join;
  if (taken.count(&s) != 0) return join || output_count != 1;
  taken.insert(&s);
  return false;
}

// The first generation upsamples into NHCW_8W4C_S2D by fetches that each fill a whole SRAM row of
// one column parity of a 16-column block, the columns past the map's end with the source's
// padding. Joined in width in place, an upsampled map that does not start on such a block, or ends
// inside one before the join's end, shares a block with its neighbour and writes over its columns.
constexpr uint32_t kFirstGenerationUnfoldColumns = 16;

// The operands of width join `k` that an upsampling writes and that leave its 16-column blocks.
std::set<size_t> UnfoldedOffTheirBlocks(const Inst& k, const TakenSet& unfolded) {
  std::set<size_t> off;
  const auto* join = dynamic_cast<const ConcatSplitInst*>(&k);
  if (join == nullptr || join->direction != 2 || k.inputs.size() < 2) return off;
  const uint64_t width = k.OutputAt()->GetRealDim().w;
  uint64_t start = 0;
  for (size_t n = 0; n < k.inputs.size(); ++n) {
    const uint64_t end = start + k.inputs[n]->GetRealDim().w;
    const bool aligned =
        start % kFirstGenerationUnfoldColumns == 0 && (end % kFirstGenerationUnfoldColumns == 0 || end == width);
    if (!aligned && unfolded.count(k.inputs[n].get()) != 0) off.insert(n);
    start = end;
  }
  return off;
}

void CopyConcatSplitOperands(PassManager& pm) {
  TakenSet taken;
  TakenSet host_written;
  TakenSet unfolded;
  const bool first_generation = IsFirstGenerationMarch(pm.march_config_->march);
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (auto& inst : pm.insts_) {
    if (inst->GetType() != CONCAT_SPLIT) {
      if (pm.march_config_->IsHeterogeneousInst(*inst)) {
        for (const auto& out : inst->outputs) host_written.insert(out.get());
      }
      if (first_generation && inst->GetType() == COMPOSITE) {
        for (const auto& out : inst->outputs) unfolded.insert(out.get());
      }
      rebuilt.push_back(std::move(inst));
      continue;
    }
    Inst& k = *inst;
    const bool join = k.inputs.size() >= 2;
    const std::set<size_t> off_blocks = UnfoldedOffTheirBlocks(k, unfolded);
    for (size_t n = 0; n < k.inputs.size(); ++n) {
      const std::shared_ptr<Tensor> s = k.inputs.at(n);
      const bool should_copy = ShouldCopyInput(*s, join, k.outputs.size(), taken, host_written);
      if (!should_copy && off_blocks.count(n) == 0) continue;
      std::shared_ptr<Tensor> copy = MakeCopyTensor(*s);
      taken.insert(copy.get());
      k.inputs.at(n) = copy;
      // A constant needs no instruction to fill its copy.
      const int32_t kind = copy->GetTensorType();
      if (kind != kTensorLiteral && kind != kTensorLiteralFeature) rebuilt.push_back(MakeCopyInst(s->name, s, copy, k));
      ++pm.num_changes_;
    }
    if (join) {
      const Tensor* out = k.OutputAt();
      if (taken.count(out) != 0) QXDK_INTERNAL_ERROR();
      taken.insert(out);
      rebuilt.push_back(std::move(inst));
      continue;
    }
    rebuilt.push_back(inst);
    for (size_t n = 0; n < k.outputs.size(); ++n) {
      const std::shared_ptr<Tensor> w = k.outputs.at(n);
      if (w->IsModelInput()) QXDK_INTERNAL_ERROR();
      if (taken.count(w.get()) != 0) QXDK_INTERNAL_ERROR();
      if (!w->IsModelOutput()) {
        taken.insert(w.get());
        continue;
      }
      std::shared_ptr<Tensor> copy = MakeCopyTensor(*w);
      k.outputs.at(n) = copy;
      taken.insert(copy.get());
      rebuilt.push_back(MakeCopyInst(w->name, copy, w, k));
      ++pm.num_changes_;
    }
  }
  pm.insts_ = std::move(rebuilt);
}

bool ReadsTensor(const Inst& inst, const Tensor* tensor) {
  for (const auto& in : inst.inputs) {
    if (in.get() == tensor) return true;
  }
  return false;
}

void RefuseSharedRppInputs(const PassManager& pm) {
  if (!pm.march_config_->IsV31Family()) return;
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != RCNN_POST_PROCESS) continue;
    for (size_t i = 1; i < inst->inputs.size(); ++i) {
      const Tensor* input = inst->inputs[i].get();
      size_t readers = 0;
      for (const auto& other : pm.insts_) readers += ReadsTensor(*other, input) ? 1 : 0;
      if (input->IsModelOutput() || readers >= 2) {
        RefuseByRuleAsError(SupportRuleId::kRcnnListsShared, "rpp ", inst->name,
                            " input 2/3 is model output or used by other layer, this is not supported");
      }
    }
  }
}

}  // namespace

void PassInsertCopyLayers::Run(PassManager& pm) {
  CopyRepeatedInputs(pm);
  CopyConcatSplitOperands(pm);
  RefuseSharedRppInputs(pm);
}

}  // namespace qxdk::pass
