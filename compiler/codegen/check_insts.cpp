// Compiler::AddCheckInsts: cuts the function calls of the second generation so that the
// performance counter's cycle count cannot overflow, and on request at every check group.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/report.h"
#include "common/tqf_base.h"
#include "compiler/compiler.h"
#include "inst/structure_insts.h"

namespace qxdk {
namespace {

constexpr int kChecksPlaced = 51;
// Charged for an instruction the assembler makes a check for, and the least a check itself adds to
// the running time.
constexpr int64_t kIssueCycles = 4;

// A call made by a cut: the split record with no Insts and no resizer region of its own.
FunccallRecord TemplateOf(const FunccallRecord& call) {
  FunccallRecord piece = call;
  piece.insts.clear();
  piece.info.reads_input_roi = 0;
  return piece;
}

// Unlike TemplateOf, keeps reads_input_roi, so only the first piece of a cut call carries it.
FunccallRecord EmptyCopy(const FunccallRecord& call) {
  FunccallRecord copy = call;
  copy.insts.clear();
  return copy;
}

// Half of the counter's full range, in cycles. For width 26, 67108863 rounds to 67108864 as a
// float, so the limit is 33554432; width 0 gives a limit of 0.
uint32_t CounterLimit(uint32_t march) {
  uint32_t width = 26;
  if (march != kMarchV31 && march != kMarchV3E && march != kMarchV3S) {
    QXDK_WARN("Whether you need to set a valid cycle content that records perf information?");
    width = 0;
  }
  const float full = static_cast<float>((uint64_t{1} << width) - 1);
  return static_cast<uint32_t>(full * 0.5f);
}

// Simulates the elapsed cycles of each call and cuts it at the last point where no instruction was
// still waiting for its check. One object serves all the segments, so a raised limit_ stays raised
// for later calls.
class CounterSplit {
 public:
  CounterSplit(const Compiler& compiler) : compiler_(compiler), limit_(CounterLimit(compiler.march_config->march)) {}

  std::vector<FunccallRecord> Split(const std::vector<FunccallRecord>& calls) {
    std::vector<FunccallRecord> result;
    for (const FunccallRecord& call : calls) SplitCall(call, result);
    return result;
  }

 private:
  int64_t Cycles(const Inst& inst) const {
    return static_cast<int64_t>(compiler_.march_config->EvaluateInstPerformance(inst)->cost);
  }

  // Pieces keep the instruction order. The last entry of result is the piece being filled, and a
  // call without instructions leaves no piece at all.
  void SplitCall(const FunccallRecord& call, std::vector<FunccallRecord>& result) {
    result.push_back(EmptyCopy(call));
    const FunccallRecord piece = TemplateOf(call);
    // Issue time of each instruction not yet checked, measured from the start of the current
    // piece.
    std::unordered_map<const Inst*, int64_t> pending;
    int64_t time = 0;
    size_t start = 0;
    size_t safe_count = 0;
    int64_t safe_time = 0;
    size_t count = 0;
    const size_t n = call.insts.size();
    const auto emit = [&](size_t first, size_t end) {
      auto& insts = result.back().insts;
      insts.insert(insts.end(), call.insts.begin() + static_cast<std::ptrdiff_t>(first),
                   call.insts.begin() + static_cast<std::ptrdiff_t>(end));
      result.push_back(piece);
    };
    for (size_t k = 0; k < n; ++k) {
      const std::shared_ptr<Inst>& inst = call.insts[k];
      if (inst->GetType() == CHECK) {
        int64_t done = 0;
        const auto checked = static_cast<const CheckInst&>(*inst).checked_insts;
        for (const std::shared_ptr<Inst>& c : checked) {
          const auto it = pending.find(c.get());
          const int64_t issued = it == pending.end() ? 0 : it->second;
          // A check waits for its slowest instruction: one issued at 4 with cost 100 is done at
          // 104, so a check reached at time 4 moves the time to 104, not 8.
          done = std::max(done, issued + Cycles(*c));
          if (it != pending.end()) pending.erase(it);
        }
        time = std::max(time + kIssueCycles, done);
      } else if (compiler_.assembler->MakeCheck(inst) != nullptr) {
        time += kIssueCycles;
        if (inst->GetType() != NOP) pending.try_emplace(inst.get(), time);
      }
      // The last instruction ends the call, so the remainder goes out whole, without a limit test.
      if (k + 1 == n) {
        emit(start, n);
        break;
      }
      // Instruction k is not in count yet, so a cut falls before it, at the latest safe point.
      if (time > static_cast<int64_t>(limit_)) {
        if (safe_count > 0) {
          emit(start, start + safe_count);
          // The new piece counts from zero, so issue times move back with the clock: with
          // safe_time 30000000, a time of 34000000 becomes 4000000.
          for (auto& [c, issued] : pending) issued -= safe_time;
          time -= safe_time;
          start += safe_count;
          safe_count = 0;
          safe_time = 0;
        } else {
          // No safe point exists since the last cut, so the piece must run longer; raising the
          // limit stops the test from firing again until the time grows further.
          limit_ = static_cast<uint32_t>(time);
        }
      }
      ++count;
      // With nothing pending, everything up to and including this instruction may form a piece of
      // its own.
      if (pending.empty()) {
        safe_count = count - start;
        safe_time = time;
      }
    }
    if (result.back().insts.empty()) result.pop_back();
    if (!pending.empty()) QXDK_INTERNAL_ERROR("Some insts not checked?");
  }

  const Compiler& compiler_;
  uint32_t limit_;
};

// Closes a piece whenever all checked instructions in it have met their check: A, B, check(A, B),
// C, check(C) becomes two pieces, of three and two instructions.
std::vector<FunccallRecord> SplitAtCheckGroups(const std::vector<FunccallRecord>& calls) {
  std::vector<FunccallRecord> result;
  for (const FunccallRecord& call : calls) {
    std::unordered_set<const Inst*> checked;
    for (const auto& inst : call.insts) {
      if (inst->GetType() != CHECK) continue;
      for (const auto& c : static_cast<const CheckInst&>(*inst).checked_insts) {
        if (!checked.insert(c.get()).second) QXDK_INTERNAL_ERROR("Inst checked twice?");
      }
    }
    result.push_back(EmptyCopy(call));
    const FunccallRecord piece = TemplateOf(call);
    std::unordered_set<const Inst*> pending;
    for (const auto& inst : call.insts) {
      if (inst->GetType() == CHECK) {
        for (const auto& c : static_cast<const CheckInst&>(*inst).checked_insts) {
          // The first pass ruled out duplicates, so a failed erase here means the check precedes
          // its instruction.
          if (pending.erase(c.get()) == 0) QXDK_INTERNAL_ERROR("Inst checked twice?");
        }
      } else if (checked.contains(inst.get())) {
        pending.insert(inst.get());
      }
      FunccallRecord& current = result.back();
      // Tested before the push: neither a NOP nor the first instruction of a piece closes it, so a
      // NOP after a check opens the next piece.
      const bool closes = inst->GetType() != NOP && !current.insts.empty();
      current.insts.push_back(inst);
      if (closes && pending.empty()) result.push_back(piece);
    }
    if (result.back().insts.empty()) result.pop_back();
    if (!pending.empty()) QXDK_INTERNAL_ERROR("Some insts not checked?");
  }
  return result;
}

}  // namespace

void Compiler::AddCheckInsts() {
  const bool first_generation = march_config->march == kMarchQ7 || march_config->march == kMarchQ7A;
  if (!first_generation && pmu_enabled) {
    CounterSplit split(*this);
    for (CodegenState& segment : segments) {
      if (segment.IsCpuSegment()) continue;
      segment.funccalls = split.Split(segment.funccalls);
    }
  }
  // Runs after the counter split and on any generation, so it cuts further the pieces made above.
  if (split_at_checks) {
    for (CodegenState& segment : segments) {
      if (segment.IsCpuSegment()) continue;
      segment.funccalls = SplitAtCheckGroups(segment.funccalls);
    }
  }
  completed_steps.insert(kChecksPlaced);
}

}  // namespace qxdk
