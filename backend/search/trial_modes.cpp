// The trial modes of one residency combination of a layer group.
#include "backend/search/trial_modes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "backend/layer_group/layer_group_trial.h"
#include "backend/search/residency_candidates.h"
#include "backend/search/tile_size_search.h"
#include "backend/search/trial_choice.h"
#include "common/report.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

uint32_t DefaultModeUnitLimitFor(uint32_t march_code, const char* sram_cfg) {
  switch (march_code) {
    case kMarchQ7:
    case kMarchQ7A:
      return 160;
    case kMarchV31:
      return 768;
    case kMarchV3E:
      return 256;
    case kMarchV3S:
      return sram_cfg != nullptr && std::strcmp(sram_cfg, "6M") == 0 ? 768 : 512;
    default:
      return 0;
  }
}

uint32_t DefaultModeUnitLimit(uint32_t march_code) {
  static const uint32_t v3s = DefaultModeUnitLimitFor(kMarchV3S, std::getenv("QXDK_V313_SRAM_CFG"));
  return march_code == kMarchV3S ? v3s : DefaultModeUnitLimitFor(march_code, nullptr);
}

namespace {

using Result = LayerGroup::TryAllocationResult;

// The bits of the group's second flag byte that gate the modes (bits 11 to 13 of its 16-bit flag
// word): aligned splitting, broadcast convolution and sliding window possible.
constexpr uint8_t kLgFlag2AlignedSplit = kLgFlag2AllSupported;
constexpr uint8_t kLgFlag2BroadcastConv = kLgFlag2Cleared;
constexpr uint8_t kLgFlag2SlideWindow = kLgFlag2NoChangeView;

class TrialModes {
 public:
  TrialModes(const SearchSettings& settings, LayerGroup& group, const layer_group_choices_t& choices,
             const MLTileAdvice& advice, bool use_advice)
      : settings_(settings),
        group_(group),
        choices_(choices),
        advice_(advice),
        use_advice_(use_advice),
        compare_(MakeTrialComparator(settings)) {}

  Result Run() {
    const bool second = settings_.SecondGeneration();
    const CompilerOptions& options = *settings_.options;
    choices_.reuse_h_overlap = settings_.DetailedFlagValue(kAvoidRedundancy);
    choices_.spare_flag_a = settings_.DetailedFlagValue(kCompress);
    choices_.spare_flag_b = 0;
    choices_.spare_value = 0;
    choices_.shared = choices_.shared2 = choices_.shared3 = choices_.fixed_sram = 0;
    // A start at the end of the group before that the caller asks for is kept (see the trial driver).
    const bool after_previous = choices_.start_from_end_cycle != 0;
    choices_.start_from_end_cycle = choices_.allocate_with_schedule = choices_.load_store_buffer = 0;
    choices_.pp_weight = choices_.pp_input = choices_.pp_output = 0;
    choices_.ping_pong_single_broadcast_conv = 0;
    choices_.slide_window = second && (group_.flags2_ & kLgFlag2SlideWindow) != 0 ? 1 : 0;
    choices_.core_number = static_cast<uint8_t>(group_.IsSplittable() ? options.core_num : 1);
    choices_.enable_evaluate_cycles = settings_.goal == kGoalCycle || settings_.goal == kGoalBalance;
    choices_.is_fast_and_simple = options.opt_level <= 2;
    choices_.enable_inst_sched = settings_.DetailedFlagValue(kInstSched);
    if (second && ((group_.run_info_ != nullptr && group_.run_info_->flag == 0) || after_previous)) {
      choices_.start_from_end_cycle = 1;
    }

    uint64_t units = 0;
    for (const Tensor* t : group_.tensors_) {
      if (t->attributes->is_sram_needed) units += TensorBlockUnits(*t, *settings_.march);
    }
    const uint32_t limit = DefaultModeUnitLimit(settings_.march->march);
    const bool single = group_.first_index_ == group_.last_index_;
    const uint8_t share_slice = settings_.DetailedFlagValue(kShareSlice);

    if (second) {
      const bool pp_eligible = (group_.flags2_ & kLgFlag2BroadcastEligible) != 0 &&
                               (group_.flags2_ & kLgFlag2BroadcastConv) != 0 &&
                               group_.large_kernel_conv_inputs_.empty();
      bool skip_default = false;
      bool try_pp = pp_eligible;
      bool no_share = false;
      if (use_advice_ && advice_.mode_pp_single) {
        skip_default = try_pp = no_share = pp_eligible;
      } else if (use_advice_) {
        skip_default = advice_.mode_share && share_slice != 0;
        no_share = !advice_.mode_share;
      }
      if (units > limit) skip_default = true;
      if (!skip_default) {
        LogTrialText("try default mode:");
        TryChoiceMode();
      }
      if (try_pp) {
        choices_.ping_pong_single_broadcast_conv = 1;
        LogTrialText("try pp single broadcast conv:");
        TryChoiceMode();
        choices_.ping_pong_single_broadcast_conv = 0;
      }
      const bool share =
          single ? (candidates_.empty() || (share_slice == 1 && !no_share)) : (share_slice == 1 && !no_share);
      if (share) {
        LogTrialText("try share slice:");
        choices_.shared = 1;
        choices_.shared2 = settings_.DetailedFlagValue(kShareSliceDiffSpeed);
        choices_.shared3 = settings_.DetailedFlagValue(kShareSliceDiffWidth);
        TryChoiceMode();
      }
    } else {
      if (group_.tensors_.empty() || units <= limit) TryChoiceMode();
      if (single ? (candidates_.empty() || share_slice != 0) : share_slice != 0) {
        choices_.shared = 1;
        choices_.shared2 = settings_.DetailedFlagValue(kShareSliceDiffSpeed);
        choices_.shared3 = settings_.DetailedFlagValue(kShareSliceDiffWidth);
        TryChoiceMode();
      }
      const bool ping_pong = settings_.DetailedFlag(kPingPong);
      if (!candidates_.empty() && ping_pong) TryPingPongOrBuffer(true);
      const bool share_and_fixed = share_slice != 0 && settings_.DetailedFlag(kFixedSram);
      const bool fixed = (candidates_.empty() && single) || (candidates_.empty() && !single && share_and_fixed) ||
                         (!candidates_.empty() && pp_tried_ && !pp_produced_ && share_and_fixed);
      if (fixed) {
        choices_.fixed_sram = 1;
        TryChoiceMode();
        if (!candidates_.empty() && candidates_.back().choices.fixed_sram != 0 && ping_pong) {
          TryPingPongOrBuffer(true);
        }
        choices_.fixed_sram = 0;
      }
      if (settings_.DetailedFlag(kSlideWindow) && options.core_num == 1 &&
          (group_.flags2_ & kLgFlag2SlideWindow) != 0) {
        choices_.fixed_sram = choices_.slide_window = 1;
        TryChoiceMode();
        if (!candidates_.empty() && candidates_.back().choices.slide_window != 0 &&
            settings_.DetailedFlag(kLoadStoreBuffer)) {
          choices_.load_store_buffer = 1;
          TryPingPongOrBuffer(false);
          choices_.load_store_buffer = 0;
        }
        choices_.fixed_sram = choices_.slide_window = 0;
      }
    }
    if (!candidates_.empty()) {
      if (!second) DropTheSlower();
      Result best = ChooseBestTrialResult(settings_, candidates_, group_, true);
      AddStatuses(best, statuses_);
      best.sram_waits = std::max(best.sram_waits, sram_waits_);
      return best;
    }
    Result failed = MakeFailedResult(LayerGroup::CANNOT_RUN, statuses_);
    failed.sram_waits = sram_waits_;
    return failed;
  }

 private:
  void Schedule(Result& result) {
    const CompilerOptions& options = *settings_.options;
    const uint32_t cores = group_.IsSplittable() ? std::min(result.choices.sn.h, options.core_num) : 1;
    group_.ScheduleInstructions(result, choices_.enable_evaluate_cycles != 0, static_cast<int32_t>(cores),
                                options.opt_level <= 2, settings_.DetailedFlag(kInstSched));
    sram_waits_ = std::max(sram_waits_, result.sram_waits);
    if (!settings_.SecondGeneration()) fastest_ = std::min(fastest_, result.cycles);
  }

  // A first-generation result is scheduled as it comes, unless the cycle goal cannot choose it: a
  // result not preferred unsplit whose code needs more cycles than a result already scheduled took,
  // however it is scheduled (CyclesLowerBound), waits unscheduled, and is left out of the choice
  // unless the next mode's test reads its figures. A group that fits its SRAM only in thousands of
  // tiles under the ping-pong choices (ResNet-50's layers 6 to 21 on velna2: 135,387 instructions
  // against 67,675 in the default mode, 426 against 288 million cycles) spent a fifth of its search
  // scheduling that list. With a trial log every result is scheduled, as the log reads every
  // figure.
  void ScheduleUnlessSlower(Result& result) {
    const CompilerOptions& options = *settings_.options;
    const bool may_wait = settings_.goal == kGoalCycle && settings_.DetailedFlag(kInstSched) &&
                          ScopedTrialTextLog::Current() == nullptr && fastest_ != Result::kUnset;
    if (may_wait && !IsPreferredNoSplitResult(group_, result)) {
      const uint32_t cores = group_.IsSplittable() ? std::min(result.choices.sn.h, options.core_num) : 1;
      if (group_.CyclesLowerBound(result, static_cast<int32_t>(cores), options.opt_level <= 2, fastest_) > fastest_) {
        return;
      }
    }
    Schedule(result);
  }

  // The results still unscheduled need more cycles than a scheduled one: the choice goes without
  // them.
  void DropTheSlower() {
    candidates_.erase(
        std::remove_if(candidates_.begin(), candidates_.end(), [](const Result& c) { return !c.scheduled; }),
        candidates_.end());
  }

  void TryChoiceMode() {
    if (settings_.goal == kGoalFirst && !candidates_.empty()) return;
    const bool can_broadcast = (group_.flags2_ & kLgFlag2BroadcastConv) != 0 && settings_.DetailedFlag(kBroadcastConv);
    const bool single = group_.first_index_ == group_.last_index_;
    bool retry_aligned = false;
    for (const bool aligned : {false, true}) {
      bool run;
      if (use_advice_ && advice_.aligned_split && !aligned) {
        retry_aligned = true;
        run = false;
      } else if (!aligned) {
        run = true;
      } else {
        run = (group_.flags2_ & kLgFlag2AlignedSplit) != 0 && retry_aligned &&
              (settings_.DetailedFlag(kAlignedSplitting) || (single && candidates_.empty()));
      }
      if (!run) continue;
      choices_.aligned_split = aligned ? 1 : 0;
      for (const bool fin : {true, false}) {
        if (fin && !can_broadcast) continue;
        if (use_advice_ && advice_.conv_fin != fin && !advice_.conv_fin_unsure) {
          if (can_broadcast) {
            if (!fin) continue;
            if (choices_.ping_pong_single_broadcast_conv == 0) continue;
          } else if (fin) {
            continue;
          }
        }
        choices_.share_conv_fin = fin ? 1 : 0;
        if (!CallKeepSelector(choices_, false)) continue;
        Result result = SearchSplittingNumbers(settings_, group_, choices_, compare_, advice_, use_advice_);
        statuses_.insert(result.status_set.begin(), result.status_set.end());
        sram_waits_ = std::max(sram_waits_, result.sram_waits);
        if (result.status_code == LayerGroup::SUCCESS) {
          if (settings_.SecondGeneration()) {
            Schedule(result);
          } else {
            ScheduleUnlessSlower(result);
          }
          candidates_.push_back(std::move(result));
        }
      }
      if (statuses_.count(LayerGroup::DIFFERENT_USAGE) != 0 || statuses_.count(LayerGroup::CALCULATE_WRONG) != 0) {
        retry_aligned = true;
      }
    }
  }

  void TryPingPongOrBuffer(bool ping_pong) {
    const CompilerOptions& options = *settings_.options;
    const double d = options.opt_level < 4 ? 0.8 : 0.9;
    const uint64_t minimum = options.opt_level < 4 ? 100000 : 10000;
    Schedule(candidates_.back());
    const Result& r = candidates_.back();
    if (r.cycles < minimum) return;
    const uint64_t a = r.conv_cycles;
    const uint64_t l = r.load_feature_cycles + r.load_other_cycles;
    const uint64_t s = r.store_cycles;
    const uint64_t o = r.other_cycles;
    const uint64_t m = std::max({a, l, s, o});
    const uint64_t t = a + l + s + o;
    const auto c = static_cast<double>(r.cycles);
    if (ping_pong && a != 0 && static_cast<double>(r.load_other_cycles) >= c * d) {
      TryWeightPingPong();
      return;
    }
    if (static_cast<double>(m) >= static_cast<double>(t) * d) return;
    if (m <= r.cycles && r.cycles <= t && static_cast<double>(r.cycles - m) < static_cast<double>(t - m) * (1 - d)) {
      return;
    }
    if (c * d <= static_cast<double>(l) || c * d <= static_cast<double>(s)) return;
    const auto within = [&](uint64_t value) {
      const auto v = static_cast<double>(static_cast<uint32_t>(value));
      return static_cast<double>(static_cast<uint32_t>(0.2 * c)) <= v &&
             v <= static_cast<double>(static_cast<uint32_t>(d * c));
    };
    choices_.pp_weight = within(r.load_other_cycles);
    choices_.pp_input = within(r.load_feature_cycles);
    choices_.pp_output = within(r.store_cycles);
    if (ping_pong) {
      TryPingPongChoices();
      choices_.pp_weight = choices_.pp_input = choices_.pp_output = 0;
      return;
    }
    if (choices_.pp_input != 0 || choices_.pp_output != 0) {
      choices_.pp_weight = choices_.pp_input = choices_.pp_output = 0;
      if (group_.load_buffer_list_.empty() && group_.store_buffer_list_.empty()) return;
      if (choices_.load_store_buffer == 0) QXDK_INTERNAL_ERROR("try buffer but not enable it?");
      TryChoiceMode();
      return;
    }
    choices_.pp_weight = choices_.pp_input = choices_.pp_output = 0;
  }

  // A group whose weight loads take nearly all its cycles (a network's closing fully connected
  // layer, 1.28 MB of weights against a few microseconds of products) overlaps nothing the test
  // above weighs: its loads alone are the group. Held once, each weight piece still waits for the
  // products of the piece before it to end before it loads into the same place; held twice, the
  // next piece loads while the products run, and the loads follow each other. The trial's cycles
  // decide between the two, as the twice-held weights take SRAM the pieces could have used.
  void TryWeightPingPong() {
    choices_.pp_weight = 1;
    choices_.pp_input = choices_.pp_output = 0;
    TryPingPongChoices();
    choices_.pp_weight = 0;
  }

  // The group tried with the ping-pong choices set, where any of its tensors takes them.
  void TryPingPongChoices() {
    pp_tried_ = true;
    bool any = false;
    for (const Tensor* t : group_.tensors_) {
      if (group_.UsePingPong(t, choices_)) any = true;
    }
    if (any) {
      const size_t count = candidates_.size();
      TryChoiceMode();
      pp_produced_ = candidates_.size() > count;
    }
  }

  const SearchSettings& settings_;
  LayerGroup& group_;
  layer_group_choices_t choices_;
  const MLTileAdvice& advice_;
  bool use_advice_;
  TrialComparator compare_;
  std::vector<Result> candidates_;
  std::set<int32_t> statuses_;
  uint64_t sram_waits_ = 0;  ///< the most SRAM waits of one trial so far
  bool pp_tried_ = false;
  bool pp_produced_ = false;
  uint64_t fastest_ = Result::kUnset;  ///< the fewest cycles of a first-generation result scheduled
};

}  // namespace

LayerGroup::TryAllocationResult MakeChoices2(const SearchSettings& settings, LayerGroup& group,
                                             const layer_group_choices_t& choices, const MLTileAdvice& advice,
                                             bool use_advice) {
  return TrialModes(settings, group, choices, advice, use_advice).Run();
}

}  // namespace qxdk
