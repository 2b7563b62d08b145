// Compiler::ScheduleInsts: puts the Insts of every function call into issue order with their
// checks, gives the convolutions their modules and writes each call's estimated run time.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "backend/slot_tracker/slice_group_width.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "compiler/codegen/funccall_steps.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

constexpr int kFunccallsFormed = 26;
constexpr int kInstsScheduled = 21;
constexpr int32_t kMagicOutputRole = 3;

bool TouchesMagicOutput(const Inst& inst) {
  for (const auto& tensor : inst.inputs) {
    if (tensor->attributes->special_ddr_role == kMagicOutputRole) return true;
  }
  for (const auto& tensor : inst.outputs) {
    if (tensor->attributes->special_ddr_role == kMagicOutputRole) return true;
  }
  return false;
}

// The call's Insts in their order, each checkable one followed by its check, and the cycles they
// take. Each Inst is costed with the modules it had before its selector is reset.
std::vector<std::shared_ptr<Inst>> InOrderWithChecks(const MarchConfig& march, const Assembler& assembler,
                                                     std::vector<std::shared_ptr<Inst>> insts, uint64_t& cycles) {
  std::vector<std::shared_ptr<Inst>> ordered;
  ordered.reserve(insts.size());
  for (std::shared_ptr<Inst>& moved : insts) {
    const std::shared_ptr<Inst>& inst = ordered.emplace_back(std::move(moved));
    cycles += march.EvaluateInstPerformance(*inst)->cost;
    if (inst->GetType() == CONV) {
      auto& conv = static_cast<ConvInst&>(*inst);
      conv.conv_selector = CONV_ANY;
      conv.SetConvSelector(CONV_A, {CONV_ANY});
    }
    if (std::shared_ptr<CheckInst> check = assembler.MakeCheck(inst)) {
      check->core_id = inst->core_id;
      ordered.push_back(std::move(check));
    }
  }
  return ordered;
}

}  // namespace

void ScheduleFunccallInsts(Compiler& compiler, const WindowScheduler& schedule) {
  if (!compiler.completed_steps.contains(kFunccallsFormed)) QXDK_INTERNAL_ERROR("must schedule within a FUNCCALL");
  const MarchConfig& march = *compiler.march_config;
  const bool scheduling = compiler.options.detailed_optimizations[kInstSched].enabled != 0;
  for (CodegenState& segment : compiler.segments) {
    if (segment.IsCpuSegment()) continue;
    for (FunccallRecord& call : segment.funccalls) {
      uint64_t cycles = 0;
      if (!scheduling) {
        call.insts = InOrderWithChecks(march, *compiler.assembler, std::move(call.insts), cycles);
      } else {
        // The windows' own cycles replace the estimates, which are still asked of the march.
        for (const std::shared_ptr<Inst>& inst : call.insts) {
          (void)march.EvaluateInstPerformance(*inst);
          if (inst->GetType() == CONV) static_cast<ConvInst&>(*inst).conv_selector = CONV_ANY;
        }
        // An Inst touching the magic output is a window of its own; the others form maximal runs.
        std::vector<std::shared_ptr<Inst>> scheduled;
        std::vector<std::shared_ptr<Inst>> window;
        for (size_t i = 0; i < call.insts.size(); ++i) {
          window.push_back(call.insts[i]);
          const bool last = i + 1 == call.insts.size();
          if (!last && !TouchesMagicOutput(*call.insts[i + 1]) && !TouchesMagicOutput(*call.insts[i])) continue;
          ScheduleResult result = schedule(std::exchange(window, {}));
          scheduled.insert(scheduled.end(), result.insts.begin(), result.insts.end());
          cycles += result.cycles;
        }
        call.insts = std::move(scheduled);
      }
      const uint32_t micros = static_cast<uint32_t>(cycles / march.frequency_mhz);
      call.info.estimated_time_us = micros;
      call.info_extend.worst_estimated_time_us = micros;
    }
  }
  compiler.completed_steps.insert(kInstsScheduled);
}

void Compiler::ScheduleInsts() {
  SchedulingContext context{*assembler};
  ScheduleFunccallInsts(*this, [&](std::vector<std::shared_ptr<Inst>> window) {
    ScheduleResult result;
    ComputeSliceGroupWidth(result, *march_config, context, std::move(window));
    return result;
  });
}

}  // namespace qxdk
