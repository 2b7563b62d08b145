// The windowed list scheduler, once for every slot capacity and configuration.
#include "backend/slot_tracker/windowed_list_schedule.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "backend/slot_tracker/ancestor_sets.h"
#include "backend/slot_tracker/dependence_index.h"
#include "backend/slot_tracker/dependency_analysis.h"
#include "backend/slot_tracker/slice_group_width.h"
#include "backend/slot_tracker/tracker_entry_builder.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"
#include "inst/sram_regions.h"
#include "inst/structure_insts.h"
#include "isa/assembler.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

bool IsTransfer(const Inst& inst) { return inst.GetType() == LOAD; }

template <uint32_t N, typename Config>
class WindowedListScheduler {
 public:
  static constexpr uint32_t kWindow = Config::kWindow;
  static constexpr uint32_t kHalf = kWindow / 2;
  using Entry = SlotTrackerEntry<N, kWindow>;

  WindowedListScheduler(const MarchConfig& march, SchedulingContext& context, uint32_t slice_unit)
      : march_(march), context_(context), slice_unit_(slice_unit) {}

  void Run(ScheduleResult& result, std::vector<std::shared_ptr<Inst>> insts) {
    CheckSlotCount();
    // The entries ask for the SRAM windows of the same tensors, Inst after Inst.
    SramGeometryMemo geometry;
    if constexpr (Config::kSplitsLongTransfers) insts = SplitLongLoadStores(march_, insts, &cycles_);
    insts_ = std::move(insts);
    n_ = insts_.size();
    if (n_ == 0) {
      result.insts.clear();
      result.cycles = 0;
      return;
    }
    // A list shorter than half a window never slides: its entries take only its own positions, and
    // the window is not made (and cleared) at its whole size for every short list a search measures.
    window_.resize(n_ < kHalf ? n_ : kWindow);
    pred_counts_.assign(kWindow, 0);
    half_done_.assign((n_ + kHalf - 1) / kHalf, 0);
    list_.reserve(2 * n_);
    state_.SetMarch(march_);
    CheckSlotCount();

    if constexpr (!Config::kCoarse) {
      index_ = std::make_unique<Index>(march_, slice_unit_, window_);
      ancestors_ = std::make_unique<AncestorSets<kWindow>>(window_.size());
    }
    const size_t count = std::min<size_t>(n_, kWindow);
    for (size_t g = 0; g < count; ++g) Load(g);
    LinkNew(0, 0, count);
    ComputePriorities(0, count);
    RebuildReadySet(0, count);
    if (ready_.empty()) QXDK_INTERNAL_ERROR();

    while (true) {
      if (issued_ < n_) {
        IssueWhatFits();
        if (in_flight_.empty()) QXDK_INTERNAL_ERROR();
      } else if (in_flight_.empty()) {
        break;
      }
      CompleteFirst();
    }
    result.insts = std::move(list_);
    result.cycles = now_;
  }

 private:
  // Ready entries: higher priority first, then the later window position.
  struct ReadyOrder {
    const std::vector<Entry>* window;
    bool operator()(uint32_t a, uint32_t b) const {
      const uint64_t pa = (*window)[a].priority;
      const uint64_t pb = (*window)[b].priority;
      return pa != pb ? pa > pb : a > b;
    }
  };
  // Entries in flight: earlier finish first, then the earlier window position.
  struct InFlightOrder {
    const std::vector<Entry>* window;
    bool operator()(uint32_t a, uint32_t b) const {
      const Entry& x = (*window)[a];
      const Entry& y = (*window)[b];
      const uint64_t fa = x.issue_time + x.cost;
      const uint64_t fb = y.issue_time + y.cost;
      return fa != fb ? fa < fb : a < b;
    }
  };

  void CheckSlotCount() const {
    if (march_.slice_num / slice_unit_ > N) QXDK_INTERNAL_ERROR("slot number not enough");
  }

  static uint32_t PositionOf(size_t g) { return static_cast<uint32_t>(g % kWindow); }
  Entry& At(size_t g) { return window_[PositionOf(g)]; }

  void Load(size_t g) {
    pred_counts_[PositionOf(g)] = 0;
    BuildTrackerEntry<N, kWindow>(march_, std::move(insts_[g]), static_cast<uint32_t>(g), At(g), Config::kCoarse,
                                  slice_unit_, g < cycles_.size() ? cycles_[g] : std::nullopt);
  }

  // Links every entry of [new_begin, end) to the entries before it in [begin, end) that have not
  // completed and that it depends on. The precise window is large enough for its entries to be
  // looked up in an index of what they touch, and for most of what they find to be reached through
  // another of those already: it links only to the others. The coarse one tests every pair.
  void LinkNew(size_t begin, size_t new_begin, size_t end) {
    if constexpr (Config::kCoarse) {
      for (size_t i = begin; i < end; ++i) {
        if (At(i).completed) continue;
        for (size_t j = std::max(i + 1, new_begin); j < end; ++j) LinkIfDependent(i, j);
      }
    } else {
      if (new_begin >= end) return;
      index_->Clear();
      for (size_t g = begin; g < new_begin; ++g) {
        if (!At(g).completed) index_->Add(PositionOf(g));
      }
      for (size_t j = new_begin; j < end; ++j) {
        const uint32_t position = PositionOf(j);
        index_->DependencesOf(position, found_);
        const typename Index::Positions kept = ancestors_->Link(position, found_);
        Entry& later = window_[position];
        // Counted as they are linked: the bitset's count is a library call where the build targets
        // no processor with a bit-count instruction.
        uint32_t linked = 0;
        for (size_t p = kept._Find_first(); p < kWindow; p = kept._Find_next(p)) {
          window_[p].succs.set(position);
          ++linked;
        }
        later.preds |= kept;
        pred_counts_[position] += linked;
        index_->Add(position);
      }
    }
  }

  void LinkIfDependent(size_t i, size_t j) {
    Entry& earlier = At(i);
    Entry& later = At(j);
    if (!AnalyzeDependency<N, kWindow>(march_, earlier, later, Config::kCoarse, slice_unit_)) return;
    earlier.succs.set(PositionOf(j));
    later.preds.set(PositionOf(i));
    ++pred_counts_[PositionOf(j)];
  }

  // Longest cost paths over [begin, end), from the last entry back.
  void ComputePriorities(size_t begin, size_t end) {
    for (size_t g = end; g-- > begin;) {
      Entry& e = At(g);
      if (e.succs.none()) e.priority = std::max<uint64_t>(e.priority, e.cost);
      for (size_t p = e.preds._Find_first(); p < kWindow; p = e.preds._Find_next(p)) {
        Entry& pred = window_[p];
        pred.priority = std::max(pred.priority, e.priority + pred.cost);
      }
    }
  }

  // The ready set of [begin, end), checking the completion counts of every entry.
  void RebuildReadySet(size_t begin, size_t end) {
    ready_.clear();
    for (size_t g = begin; g < end; ++g) {
      const Entry& e = At(g);
      const uint32_t preds = pred_counts_[PositionOf(g)];
      if (!e.issued) {
        if (e.done_preds > preds) QXDK_INTERNAL_ERROR();
        if (e.done_preds == preds) ready_.insert(PositionOf(g));
      } else if (e.done_preds != preds) {
        QXDK_INTERNAL_ERROR();
      }
    }
  }

  // Issues, at the current cycle, every ready entry that fits, in ready order. Issuing only takes
  // slots and modules, so an entry that did not fit still does not after a later one issued.
  void IssueWhatFits() {
    for (auto it = ready_.begin(); it != ready_.end();) {
      if (!Fits(window_[*it])) {
        ++it;
        continue;
      }
      // Another transfer issued in this one's place leaves the entries after this one to be
      // looked at in this round as well.
      const auto chosen = march_.is_second_generation ? TransferToIssueInstead(it) : it;
      Entry& e = window_[*chosen];
      const uint32_t position = *chosen;
      if (chosen == it) {
        it = ready_.erase(it);
      } else {
        ready_.erase(chosen);
      }
      e.issued = true;
      e.issue_time = now_;
      list_.push_back(e.inst);
      in_flight_.insert(position);
      busy_slots_ |= e.touched_slots;
      state_.Acquire(e.demand);
      AssignConvModule(march_, e.demand, *e.inst);
      ++issued_;
    }
  }

  bool Fits(const Entry& e) const { return e.demand.Fits(state_) && (busy_slots_ & e.touched_slots).none(); }

  // A transfer holds its exclusive modules until it completes, so the ready transfers of one
  // module run one after another and the first delays the paths of the others by its cost: of
  // the ready transfers that fit and want the modules of the one at `it`, the one whose going
  // first ends the two paths soonest. By priority alone a long load of a later group's weights,
  // ready as soon as its lines are free, goes ahead of a nearer group's short loads and holds the
  // module while the computing that waits for those stands still.
  using ReadyIterator = typename std::set<uint32_t, ReadyOrder>::iterator;
  ReadyIterator TransferToIssueInstead(ReadyIterator it) {
    const Entry& first = window_[*it];
    if (!IsTransfer(*first.inst) || first.demand.exclusive.none()) return it;
    // Run first, `a` ends its path by its priority and delays `b`'s by its own cost.
    const auto end_if_first = [](const Entry& a, const Entry& b) { return std::max(a.priority, a.cost + b.priority); };
    auto best = it;
    for (auto other = std::next(it); other != ready_.end(); ++other) {
      const Entry& e = window_[*other];
      if (!IsTransfer(*e.inst) || e.demand.exclusive != first.demand.exclusive || !Fits(e)) continue;
      if (end_if_first(e, window_[*best]) < end_if_first(window_[*best], e)) best = other;
    }
    return best;
  }

  void CompleteFirst() {
    const uint32_t position = *in_flight_.begin();
    in_flight_.erase(in_flight_.begin());
    Entry& r = window_[position];
    r.completed = true;
    std::shared_ptr<Inst> check = context_.makes_checks ? context_.assembler.MakeCheck(r.inst) : nullptr;
    if (check != nullptr) {
      check->core_id = r.inst->core_id;
      list_.push_back(std::move(check));
    }
    for (size_t s = r.succs._Find_first(); s < kWindow; s = r.succs._Find_next(s)) {
      Entry& succ = window_[s];
      ++succ.done_preds;
      if (succ.done_preds != pred_counts_[s]) continue;
      if (!ready_.insert(static_cast<uint32_t>(s)).second) QXDK_INTERNAL_ERROR();
    }
    // Slots and modules are given back before a slide can reuse the entry's position.
    busy_slots_ &= ~r.touched_slots;
    state_.Release(r.demand);
    now_ = r.issue_time + r.cost;
    ++half_done_[r.index / kHalf];
    if (half_done_[half_] > kHalf) QXDK_INTERNAL_ERROR();
    if (half_done_[half_] == kHalf) Slide();
  }

  // The older half leaves the window; the next half of the list comes in at its positions.
  void Slide() {
    const size_t retiring = static_cast<size_t>(half_) * kHalf;
    const size_t first = retiring + kHalf;
    ++half_;
    CheckSlotCount();
    if (window_.size() != kWindow) QXDK_INTERNAL_ERROR();
    const size_t stay_end = std::min(n_, first + kHalf);
    const size_t new_end = std::min(n_, first + 2 * kHalf);
    // The positions of the half that stays, to find its entries among the successors.
    const uint32_t stay_begin_position = PositionOf(first);
    for (size_t g = retiring; g < first; ++g) {
      const Entry& leaving = At(g);
      if (!leaving.completed) QXDK_INTERNAL_ERROR();
      for (size_t s = leaving.succs._Find_first(); s < kWindow; s = leaving.succs._Find_next(s)) {
        const size_t offset = (s + kWindow - stay_begin_position) % kWindow;
        if (offset >= kHalf || first + offset >= stay_end) continue;
        Entry& staying = window_[s];
        staying.preds.reset(PositionOf(g));
        --pred_counts_[s];
        --staying.done_preds;
      }
    }
    if constexpr (!Config::kCoarse) {
      std::bitset<kWindow> leaving;
      for (size_t g = retiring; g < first; ++g) leaving.set(PositionOf(g));
      ancestors_->Forget(leaving);
    }
    // The priorities change below: the ready set is rebuilt afterwards.
    ready_.clear();
    for (size_t g = first; g < stay_end; ++g) At(g).priority = 0;
    for (size_t g = first + kHalf; g < new_end; ++g) Load(g);
    for (size_t g = new_end; g < first + 2 * kHalf; ++g) {
      At(g) = Entry();
      pred_counts_[PositionOf(g)] = 0;
    }
    LinkNew(first, first + kHalf, new_end);
    ComputePriorities(first, new_end);
    RebuildReadySet(first, new_end);
  }

  const MarchConfig& march_;
  SchedulingContext& context_;
  const uint32_t slice_unit_;
  std::vector<std::shared_ptr<Inst>> insts_;
  std::vector<std::optional<uint64_t>> cycles_;  ///< per Inst of the list, its estimate when the cut made one
  size_t n_ = 0;
  std::vector<Entry> window_;
  using Index = DependenceIndex<N, kWindow>;
  std::unique_ptr<Index> index_;                      ///< the precise window's entries by what they touch
  std::unique_ptr<AncestorSets<kWindow>> ancestors_;  ///< what reaches each entry of the precise window
  typename Index::Found found_;                       ///< the dependences of the entry being linked
  /// Per window position, the number of predecessors (the bits of its `preds`), kept as they are
  /// set and cleared so that readiness is one comparison.
  std::vector<uint32_t> pred_counts_;
  std::vector<uint32_t> half_done_;  ///< completed Insts per half of the list
  uint32_t half_ = 0;                ///< the older half in the window
  std::set<uint32_t, ReadyOrder> ready_{ReadyOrder{&window_}};
  std::set<uint32_t, InFlightOrder> in_flight_{InFlightOrder{&window_}};
  SlotSet<N> busy_slots_;
  ResourceDemand state_;
  uint64_t now_ = 0;
  size_t issued_ = 0;
  std::vector<std::shared_ptr<Inst>> list_;
};

}  // namespace

uint64_t ScheduleLengthLowerBound(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                                  bool split_long_transfers, uint64_t stop_above) {
  std::array<uint64_t, 64> busy{};
  uint64_t busiest = 0;
  const auto add = [&](const Inst& inst, std::optional<uint64_t> cycles) {
    ResourceDemand demand;
    demand.SetMarch(march);
    for (const uint32_t module : march.GetTnxModuleId(inst)) demand.AddDemand(module);
    if (demand.exclusive.none()) return;
    const uint64_t cost = TrackerEntryCost(march, inst, cycles);
    for (size_t m = 0; m < busy.size(); ++m) {
      if (!demand.exclusive.test(m)) continue;
      busy[m] += cost;
      busiest = std::max(busiest, busy[m]);
    }
  };
  for (const auto& inst : insts) {
    // The sums only grow: once one passes the limit, so does the bound.
    if (busiest > stop_above) return busiest;
    // Only a long simple transfer is cut; the cut is made for it alone, as the scheduler's cut
    // leaves every other Inst as it is.
    // A transfer the cut weighs is priced once, for the cut and for its sum.
    if (split_long_transfers && inst->GetType() != BUNDLE && march.IsSimpleLoadStore(*inst)) {
      const uint64_t cycles = march.EvaluateInstPerformance(*inst)->cost;
      if (cycles > kLongTransferCycles) {
        for (const auto& piece : SplitLongLoadStores(march, {inst})) add(*piece, std::nullopt);
      } else {
        add(*inst, cycles);
      }
    } else {
      add(*inst, std::nullopt);
    }
  }
  return busiest;
}

void AssignConvModule(const MarchConfig& march_config_ref, const ResourceDemand& demand, Inst& inst) {
  if (inst.GetType() != CONV) return;
  auto& conv = static_cast<ConvInst&>(inst);
  const MarchConfig* march_config = &march_config_ref;
  if (march_config->conv_config.module_num == 1) {
    conv.SetConvSelector(CONV_A, {});
    return;
  }
  QXDK_ASSERT(march_config->conv_config.module_num == 2U);
  // Where the convolution module is exclusive no unit is counted: the one convolution in flight
  // runs on the first unit.
  const auto unit = demand.index_of.find(kConvModuleResource);
  const conv_selector_t selector = unit == demand.index_of.end() || demand.units[unit->second] == 1 ? CONV_A : CONV_B;
  if (conv.conv_selector != CONV_ANY) conv.FailSetConvSelector(selector, CONV_ANY);
  conv.SetConvSelector(selector, {});
}

template <uint32_t N, typename Config>
void WindowedListSchedule(ScheduleResult& result, const MarchConfig& march, SchedulingContext& context,
                          std::vector<std::shared_ptr<Inst>> insts, uint32_t slice_unit) {
  WindowedListScheduler<N, Config>(march, context, slice_unit).Run(result, std::move(insts));
}

#define QXDK_INSTANTIATE_SCHEDULER(N)                                                                             \
  template void WindowedListSchedule<N, PreciseTracking>(ScheduleResult&, const MarchConfig&, SchedulingContext&, \
                                                         std::vector<std::shared_ptr<Inst>>, uint32_t);           \
  template void WindowedListSchedule<N, CoarseTracking>(ScheduleResult&, const MarchConfig&, SchedulingContext&,  \
                                                        std::vector<std::shared_ptr<Inst>>, uint32_t);
QXDK_FOR_EACH_SLOT_CAPACITY(QXDK_INSTANTIATE_SCHEDULER)
#undef QXDK_INSTANTIATE_SCHEDULER

}  // namespace qxdk
