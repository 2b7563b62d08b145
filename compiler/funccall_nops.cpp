// The no-operations put around the Insts of accelerator function calls.
#include "compiler/funccall_nops.h"

#include <memory>
#include <string>

#include "compiler/compiler.h"
#include "inst/structure_insts.h"

namespace qxdk {

// Rebuilds the instruction list of each non-empty call outside the CPU segments with no-operations
// in between, numbering them with one counter across all calls so that their names stay distinct,
// and then records the stage.
void AddFunccallNops(std::vector<CodegenState>& segments, uint32_t count, std::set<int>& completed_steps) {
  if (count != 0) {
    uint32_t next = 0;
    const auto append_nops = [&](std::vector<std::shared_ptr<Inst>>& list) {
      for (uint32_t i = 0; i < count; ++i) {
        list.push_back(std::make_shared<NopInst>("added_nop_" + std::to_string(next++),
                                                 std::vector<std::shared_ptr<Tensor>>{},
                                                 std::vector<std::shared_ptr<Tensor>>{}));
      }
    };
    for (CodegenState& segment : segments) {
      if (segment.IsCpuSegment()) continue;
      for (FunccallRecord& call : segment.funccalls) {
        if (call.insts.empty()) continue;
        std::vector<std::shared_ptr<Inst>> padded;
        // One group in front and one after each instruction: 3 instructions with a count of 2 need
        // 3 + 2 * 4 = 11 entries.
        padded.reserve(call.insts.size() + count * (call.insts.size() + 1));
        append_nops(padded);
        for (auto& inst : call.insts) {
          // Moving leaves empty pointers in call.insts, so the old list must not be read again
          // before the padded one replaces it.
          padded.push_back(std::move(inst));
          append_nops(padded);
        }
        call.insts = std::move(padded);
      }
    }
  }
  completed_steps.insert(kFunccallNopStage);
}

void Compiler::AddFunccallNops() { qxdk::AddFunccallNops(segments, funccall_nop_count, completed_steps); }

void Compiler::CodegenStep23() { AddFunccallNops(); }

}  // namespace qxdk
