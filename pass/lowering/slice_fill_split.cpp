// Splitting and removal of slice fills before SRAM allocation.
#include "pass/lowering/slice_fill_split.h"

#include <unordered_map>

#include "common/report.h"
#include "inst/movement_insts.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
// Looked up only, never walked: the rebuild follows the list's order.
using ReplacementTable = std::unordered_map<const Inst*, InstList>;

bool Writes(const Inst& inst, const Tensor* tensor) {
  for (const auto& out : inst.outputs) {
    if (out.get() == tensor) return true;
  }
  return false;
}

bool Reads(const Inst& inst, const Tensor* tensor) {
  for (const auto& in : inst.inputs) {
    if (in.get() == tensor) return true;
  }
  return false;
}

bool WrittenIn(const InstList& insts, const Tensor* tensor) {
  for (const auto& inst : insts) {
    if (Writes(*inst, tensor)) return true;
  }
  return false;
}

// The producer of `in` writes the model output `out` itself, in its replacements too when it has
// been replaced already; every reader of `in`, replaced or not, reads `out`.
void WriteModelOutputDirectly(const InstList& insts, ReplacementTable& table, const std::shared_ptr<Tensor>& in,
                              const std::shared_ptr<Tensor>& out) {
  Inst* producer = nullptr;
  for (const auto& inst : insts) {
    if (!Writes(*inst, in.get())) continue;
    if (producer != nullptr) QXDK_INTERNAL_ERROR();
    producer = inst.get();
  }
  if (producer == nullptr) QXDK_INTERNAL_ERROR();
  if (auto it = table.find(producer); it != table.end()) {
    for (const auto& r : it->second) r->ReplaceOutput(in.get(), out);
  }
  producer->ReplaceOutput(in.get(), out);
  for (const auto& reader : insts) {
    if (!Reads(*reader, in.get())) continue;
    auto it = table.find(reader.get());
    if (it == table.end()) continue;
    for (const auto& r : it->second) r->ReplaceInput(in.get(), out);
  }
  for (const auto& inst : insts) inst->ReplaceInput(in.get(), out);
}

}  // namespace

void SplitSliceFills(PassManager& pm, InstList& insts) {
  ReplacementTable table;
  for (const auto& inst : insts) {
    if (inst->GetType() != SLICE_FILL) continue;
    InstList replacements = pm.march_config_->TransformSliceFill(inst);
    if (replacements.empty()) continue;
    ++pm.num_changes_;
    if (!(replacements.size() == 1 && replacements[0] == nullptr)) {
      Inst* origin = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
      for (const auto& r : replacements) {
        if (r.get() != origin) r->SetOriginalInst(origin);
      }
      table[inst.get()] = std::move(replacements);
      continue;
    }
    // Held here: the rewiring below replaces the slice fill's own input too.
    const std::shared_ptr<Tensor> in = inst->inputs.at(0);
    const std::shared_ptr<Tensor> out = inst->outputs.at(0);
    if ((out->IsModelOutput() && !WrittenIn(insts, in.get())) || !HaveSameShifts(*in, *out)) {
      // A model output that copies what no instruction writes (a model input, a constant)
      // cannot be written by that tensor's producer, and a copy into other shifts keeps its
      // bytes for readers of those shifts: a move copies it.
      auto move = MakeMoveTensorInst(inst->name, in, out);
      move->SetOriginalInst(inst->original_inst != nullptr ? inst->original_inst.get() : inst.get());
      table[inst.get()] = {move};
      continue;
    }
    table[inst.get()] = {};
    if (out->IsModelOutput()) {
      WriteModelOutputDirectly(insts, table, in, out);
    } else {
      for (const auto& other : insts) other->ReplaceInput(out.get(), in);
    }
  }
  if (table.empty()) return;
  ++pm.num_changes_;
  InstList rebuilt;
  rebuilt.reserve(insts.size());
  for (const auto& inst : insts) {
    auto it = inst->GetType() == SLICE_FILL ? table.find(inst.get()) : table.end();
    if (it == table.end()) {
      rebuilt.push_back(inst);
    } else {
      rebuilt.insert(rebuilt.end(), it->second.begin(), it->second.end());
    }
  }
  insts = std::move(rebuilt);
}

void PassSplitSliceFillBeforeAllocateSram::Run(PassManager& pm) { SplitSliceFills(pm, pm.insts_); }

}  // namespace qxdk::pass
