// The code-generation steps over the slice fills of the accelerator segments: dropping Insts that
// read nothing for the region they write, and letting the march replace the remaining slice fills.
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/inst.h"
#include "inst/roi_infer_options.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Only a slice fill can fail to infer: it fails when the input region it needs for the region it
// writes is empty in some dimension.
bool CanInferRoiFor(const Inst& inst, const MarchConfig& march) {
  if (inst.GetType() != SLICE_FILL) return inst.CanInferRoi();
  RoiInferOptions options;
  options.march_config = &march;
  options.split_count = inst.split_count;
  options.split_index = inst.split_index;
  const std::vector<Roi> rois = inst.InferAllRoisBackward({inst.GetOutputWrittenRoi()}, options);
  return !rois.empty() && !rois[0].Empty();
}

}  // namespace

void Compiler::PrepareSegmentInsts() { RemoveInstsWithoutRoi(); }

void Compiler::CodegenStep9() { ReplaceSliceFills(); }

void Compiler::RemoveInstsWithoutRoi() {
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    InstList kept;
    kept.reserve(segment.insts.size());
    for (const auto& inst : segment.insts) {
      if (CanInferRoiFor(*inst, *march_config)) kept.push_back(inst);
    }
    segment.insts = std::move(kept);
  }
  completed_steps.insert(55);
}

void Compiler::ReplaceSliceFills() {
  if (completed_steps.count(1) == 0) QXDK_INTERNAL_ERROR();
  if (completed_steps.count(3) != 0) QXDK_INTERNAL_ERROR();
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    // Looked up only, never walked: the rebuild follows the segment's order.
    std::unordered_map<const Inst*, InstList> table;
    for (const auto& inst : segment.insts) {
      if (inst->GetType() != SLICE_FILL) continue;
      InstList replacement = march_config->SplitSliceFill(inst);
      if (replacement.empty()) continue;
      if (replacement.size() == 1 && replacement[0] == nullptr) {
        // A slice fill that writes a model output must stay: its readers cannot read its input
        // instead without leaving the output unwritten.
        if (inst->OutputAt(0)->IsModelOutput()) continue;
        table[inst.get()] = {};
        Tensor* old_t = inst->OutputAt(0);
        const std::shared_ptr<Tensor> new_t = inst->InputAt(0)->weak_from_this().lock();
        QXDK_CHECK(new_t != nullptr, "new_t");
        // Every accelerator segment is rewired: a reader elsewhere would keep a tensor nothing
        // writes any more.
        for (CodegenState& other : segments) {
          if (other.IsCpuSegment()) continue;
          for (const auto& reader : other.insts) reader->ReplaceInput(old_t, new_t);
        }
        continue;
      }
      Inst* origin = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
      for (const auto& v : replacement) {
        if (v.get() == origin) {
          v->ClearOriginalInst();
          continue;
        }
        if (v->original_inst != nullptr && v->original_inst.get() != origin) QXDK_INTERNAL_ERROR();
        v->SetOriginalInst(origin);
      }
      table[inst.get()] = std::move(replacement);
    }
    if (table.empty()) continue;
    InstList rebuilt;
    rebuilt.reserve(segment.insts.size());
    for (const auto& inst : segment.insts) {
      auto it = table.find(inst.get());
      if (it == table.end()) {
        rebuilt.push_back(inst);
      } else {
        rebuilt.insert(rebuilt.end(), it->second.begin(), it->second.end());
      }
    }
    segment.insts = std::move(rebuilt);
  }
  completed_steps.insert(25);
}

}  // namespace qxdk
