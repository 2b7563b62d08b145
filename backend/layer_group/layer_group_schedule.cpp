// Per-core scheduling of a group's generated instructions: the transfer flags checked and
// completed, the nine cost statistics of the trial, and the trial's cycles as its longest core.
#include <algorithm>

#include "backend/layer_group/layer_group.h"
#include "backend/slot_tracker/slice_group_width.h"
#include "backend/slot_tracker/windowed_list_schedule.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "inst/load_store_inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "march/sram_spans.h"

namespace qxdk {

namespace {

// Turns a successful allocation trial into figures the search can compare: transfer and compute
// statistics, and a cycle count. CyclesLowerBound can be asked first for a cheap bound on the
// trial's instruction list; ScheduleInstructions then takes that list, or generates or copies one,
// sums the costs and measures the cores one by one through ScheduleCoreInsts. Both apply the same
// rules for group input and output transfers and for fake compression, so bound and schedule cost
// the same marks. The TryAllocationResult is the shared state, and its `scheduled` flag makes the
// work happen once.
bool IsFeatureKind(const Tensor* tensor) {
  return tensor->GetTensorType() == kTensorFeature || tensor->GetTensorType() == kTensorLiteralFeature;
}

}  // namespace

// Callers pass the root tensor, not a tile of it. On V31 the answer comes from the set held by the
// group, on other marches from the march's own compressibility test.
bool LayerGroup::IsFakeCompressed(const Tensor* root) const {
  const MarchConfig& march = *march_config_;
  return march.march == kMarchV31 ? fake_compression_tensors_.count(root) != 0
                                  : march.IsCompressible(*root, true, false);
}

// Anything other than LOAD is judged as a store, so callers filter the type first. A store of the
// candidate counts only when the trial also chose store_ram.
bool LayerGroup::IsGroupIoTransfer(int32_t type, const Tensor* root, const TryAllocationResult& result) const {
  return type == LOAD ? root == kept_input_ : root == keep_candidate_ && result.choices.store_ram != 0;
}

uint64_t LayerGroup::CyclesLowerBound(TryAllocationResult& result, int32_t core_number, bool is_fast_and_simple,
                                      uint64_t stop_above) {
  // Zero is a bound that holds for any schedule, so it serves as "nothing known". It is given once
  // the trial is scheduled, for several cores, without a trial list, and when generated_insts
  // exist, because ScheduleInstructions would then measure those instead.
  if (result.scheduled || core_number != 1 || result.trial_code.empty() || !result.generated_insts.empty()) return 0;
  // The transfers the scheduling will mark are costed marked, and left as they were: the
  // scheduling's figures read them before it marks them.
  std::vector<LoadStoreInst*> marked;
  for (const auto& inst : result.trial_code) {
    const int32_t type = inst->GetType();
    if (type != LOAD && type != STORE) continue;
    auto& transfer = static_cast<LoadStoreInst&>(*inst);
    const Tensor* root = (type == LOAD ? inst->OutputAt() : inst->GetInput())->GetParentOrSelf();
    // Transfers that already carry the mark are skipped, so the reset to 0 after the estimate
    // restores exactly the values found here.
    if (IsGroupIoTransfer(type, root, result) || transfer.fake_compression != 0 || !IsFakeCompressed(root)) continue;
    transfer.fake_compression = 1;
    marked.push_back(&transfer);
  }
  const uint64_t bound = ScheduleLengthLowerBound(*march_config_, result.trial_code, !is_fast_and_simple, stop_above);
  for (LoadStoreInst* transfer : marked) transfer->fake_compression = 0;
  return bound;
}

uint64_t LayerGroup::ScheduleCoreInsts(std::vector<std::shared_ptr<Inst>>& insts, bool is_fast_and_simple) {
  if (search_context_ == nullptr) QXDK_INTERNAL_ERROR("instruction scheduling needs the search's context");
  ScheduleResult scheduled;
  // The trial's list is measured, not kept: its checks are not made.
  SchedulingContext measuring{static_cast<SchedulingContext*>(search_context_)->assembler, false};
  // The list is moved in and comes back through `scheduled.insts`, so afterwards `insts` holds
  // what the scheduler returned, possibly in another order.
  ComputeSliceGroupWidth(scheduled, *march_config_, measuring, std::move(insts), is_fast_and_simple);
  insts = std::move(scheduled.insts);
  return scheduled.cycles;
}

void LayerGroup::ScheduleInstructions(TryAllocationResult& result, bool enable_evaluate_cycles, int32_t core_number,
                                      bool is_fast_and_simple, bool enable_inst_sched) {
  TryAllocationResult* tar = &result;
  if (tar->status_code != SUCCESS) QXDK_INTERNAL_ERROR();
  // A repeated call keeps the first call's figures and measures nothing again. The all-ones value
  // stands for cycles that were not set yet.
  if (tar->scheduled) {
    if (enable_evaluate_cycles) QXDK_ASSERT(tar->cycles != (18446744073709551615UL));
    return;
  }
  tar->scheduled = true;
  QXDK_ASSERT(tar->cycles == (18446744073709551615UL));
  // The cores are folded in with a maximum below, so 1 is the smallest result, also for an empty
  // list or when no cycles are asked for.
  tar->cycles = 1;
  for (uint64_t* statistic :
       {&tar->load_feature_cycles, &tar->load_feature_ddr_bytes, &tar->load_other_cycles, &tar->load_other_ddr_bytes,
        &tar->store_cycles, &tar->store_ddr_bytes, &tar->conv_ops, &tar->conv_cycles, &tar->other_cycles}) {
    *statistic = 0;
  }

  const MarchConfig& march = *march_config_;
  std::vector<std::shared_ptr<Inst>> insts;
  // The windows the trial's ring check walked in the list it made, while that list is scheduled.
  std::shared_ptr<const KnownSramWindows> windows;
  if (tar->generated_insts.empty()) {
    // The first generation measures a list made for the purpose (on one core, the list its trial
    // already made); the search generates the list it keeps again.
    if (core_number == 1 && !tar->trial_code.empty()) {
      insts = std::move(tar->trial_code);
      // The windows belong to the trial's own list, so they are taken only together with it; a
      // freshly generated list is scheduled with a null pointer here.
      windows = std::move(tar->trial_windows);
    } else {
      insts = GenerateCode(*tar, static_cast<uint32_t>(core_number), false);
    }
    // A moved-from vector has no guaranteed content, and on the other path the trial list is still
    // there. Clearing leaves it empty either way.
    tar->trial_code.clear();
    tar->trial_windows = nullptr;
  } else {
    if (!march.IsV31Family()) QXDK_INTERNAL_ERROR("only V31 family generate code when allocated SRAM");
    // The vector is copied but the Insts are shared, so marks set below also show in the result's
    // generated_insts.
    insts = tar->generated_insts;
  }

  const auto mark_fake_compression = [&](LoadStoreInst& transfer, const Tensor* root) {
    if (IsFakeCompressed(root)) transfer.fake_compression = 1;
  };
  // The estimate of each Inst, for the scheduling below, unless the marking changes it.
  std::vector<std::optional<uint64_t>> costs;
  costs.reserve(insts.size());
  for (const auto& inst : insts) {
    const std::shared_ptr<TQFBase> record = march.EvaluateInstPerformance(*inst);
    // `costs` runs parallel to `insts`, one entry per index, and the split by core below depends
    // on that.
    costs.emplace_back(record->cost);
    const auto mark = [&](LoadStoreInst& transfer, const Tensor* root) {
      const uint8_t was = transfer.fake_compression;
      mark_fake_compression(transfer, root);
      // The estimate was made before the mark, so it no longer fits a transfer whose flag has just
      // changed. The statistics still use the unmarked cost.
      if (transfer.fake_compression != was) costs.back().reset();
    };
    switch (inst->GetType()) {
      case LOAD: {
        auto& load = static_cast<LoadStoreInst&>(*inst);
        const Tensor* root = inst->OutputAt()->GetParentOrSelf();
        if (IsGroupIoTransfer(LOAD, root, *tar)) {
          // The code generator set is_group_io on its own; a disagreement with the rule used here
          // means that the two saw different choices.
          if (load.is_group_io == 0) QXDK_INTERNAL_ERROR();
        } else {
          if (load.is_group_io != 0) QXDK_INTERNAL_ERROR();
          mark(load, root);
        }
        if (IsFeatureKind(root)) {
          tar->load_feature_cycles += record->cost;
          tar->load_feature_ddr_bytes += record->second_quantity;
        } else {
          tar->load_other_cycles += record->cost;
          tar->load_other_ddr_bytes += record->second_quantity;
        }
        break;
      }
      case STORE: {
        if (inst->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
        auto& store = static_cast<LoadStoreInst&>(*inst);
        const Tensor* root = inst->GetInput()->GetParentOrSelf();
        if (IsGroupIoTransfer(STORE, root, *tar)) {
          if (store.is_group_io == 0) QXDK_INTERNAL_ERROR();
        } else {
          if (store.is_group_io != 0) QXDK_INTERNAL_ERROR();
          mark(store, root);
        }
        tar->store_cycles += record->cost;
        tar->store_ddr_bytes += record->second_quantity;
        break;
      }
      case CONV:
        tar->conv_ops += record->first_quantity;
        tar->conv_cycles += record->cost;
        break;
      default:
        tar->other_cycles += record->cost;
        break;
    }
  }
  if (!enable_evaluate_cycles) return;

  // The scope lasts until the function returns and refers to `windows`, which is declared earlier
  // and therefore destroyed later.
  const KnownSramWindowsScope known_windows(windows.get());
  size_t remaining = insts.size();
  for (int32_t core = 0; core < core_number && remaining != 0; ++core) {
    std::vector<std::shared_ptr<Inst>> core_insts;
    std::vector<std::optional<uint64_t>> core_costs;
    for (size_t i = 0; i < insts.size(); ++i) {
      if (insts[i]->core_id != core) continue;
      core_insts.push_back(insts[i]);
      core_costs.push_back(costs[i]);
    }
    remaining -= core_insts.size();
    uint64_t length = 0;
    if (enable_inst_sched) {
      {
        // The scheduler's copy of the list holds the same Insts in the same order.
        const std::vector<std::shared_ptr<Inst>> listed = core_insts;
        // ScheduleCoreInsts moves `core_insts` away and may return it reordered, so the costs are
        // tied to the separate copy, whose order matches `core_costs`.
        const KnownInstCostsScope known_costs(&listed, &core_costs);
        length = ScheduleCoreInsts(core_insts, is_fast_and_simple);
      }
      for (const auto& inst : core_insts) {
        auto* conv = inst->GetType() == CONV ? dynamic_cast<ConvInst*>(inst.get()) : nullptr;
        if (conv == nullptr) continue;
        // A convolution left on one of the two units is opened to both again, so the measurement
        // does not bind code that shares these Insts.
        if (conv->conv_selector == CONV_A || conv->conv_selector == CONV_B) {
          conv->SetConvSelector(CONV_ANY, {CONV_A, CONV_B});
        }
      }
    } else {
      // Without scheduling the instructions count as running one after another. They are estimated
      // again here, now with their marks.
      for (const auto& inst : core_insts) length += march.EvaluateInstPerformance(*inst)->cost;
    }
    // Cores run side by side, so lengths of 900 and 1200 cycles give 1200.
    tar->cycles = std::max(tar->cycles, length);
  }
  // Instructions are left over when a core_id lies outside 0 to core_number - 1.
  if (remaining != 0) QXDK_INTERNAL_ERROR("some instruction does not belong to any core?");
}

}  // namespace qxdk
