// V31PerfAnalyzer: the walk of an instruction list over the unit models of a V31Simulator, the
// cursors it advances, and the reading of a device run's PMU words into measured durations.
#include "hwmodel/v31_perf_analyzer.h"

#include <algorithm>
#include <array>
#include <typeinfo>
#include <utility>

#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

using isa::V31BInst;

// PMU event codes: the starts of slots 0 to 6 are 1 to 7, their ends 10 to 16.
constexpr uint32_t kFirstStartEvent = 1;
constexpr uint32_t kLastStartEvent = 7;
constexpr uint32_t kFirstEndEvent = 10;
constexpr uint32_t kLastEndEvent = 16;

constexpr uint32_t kRepeatOpcode = isa::V31Repeat::kOpcode;
constexpr uint32_t kBroadcastConvId = 9;
// The kind whose record cost moves the cursors; instructions of other kinds move them by a fixed 4
// cycles.
constexpr uint32_t kCheckKind = 4;

void SetKind(TQFBase& record, int32_t kind) {
  // The units make TQFForPerf records for an estimate; the class is final, so its type is exact.
  QXDK_CHECK(typeid(record) == typeid(TQFForPerf), "a performance record");
  static_cast<TQFForPerf&>(record).kind = kind;
}

// The instructions of a list as second-generation words. A list holds a few dozen classes: each
// is tested once, and its instructions are then taken by their exact type.
class V31Words {
 public:
  // The cast without a test is sound because an object of the same exact type has already passed
  // the dynamic_cast. Types are compared by the address of their type_info, so a second address
  // for one class would cost only another test and entry. An instruction of a foreign class stops
  // the run.
  const V31BInst& Of(const BInst& inst) {
    const std::type_info* type = &typeid(inst);
    for (const std::type_info* known : classes_) {
      if (known == type) return static_cast<const V31BInst&>(inst);
    }
    const auto* word = dynamic_cast<const V31BInst*>(&inst);
    if (word == nullptr) QXDK_INTERNAL_ERROR("not a second-generation instruction: ", inst.GetName());
    classes_.push_back(type);
    return *word;
  }

 private:
  std::vector<const std::type_info*> classes_;
};

}  // namespace

// A slot's events are its number plus 1 for the start and plus 10 for the end, so selector 7 on
// slot 1 is timed by events 2 and 11. The numbering has to agree with the start and end codes
// V31Simulator records by unit id.
std::vector<int32_t> GetPmuSlotsOfModule(uint32_t module_selector) {
  switch (module_selector) {
    case 1:
      return {0};
    case 2:
      return {2};
    case 3:
      return {3};
    case 4:
      return {4};
    case 5:
      return {5};
    case 6:
      return {6};
    case 7:
      return {1};
    case 9:
      return {0, 1};
    default:
      return {};
  }
}

V31PerfAnalyzer::V31PerfAnalyzer(std::shared_ptr<const MarchConfig> march_config)
    : PerfAnalyzer(std::move(march_config)) {}

V31PerfAnalyzer::~V31PerfAnalyzer() = default;

void V31PerfAnalyzer::Run(const BInstList& binsts, const std::string&, bool) { RunWithHardwareData(binsts, {}); }

void V31PerfAnalyzer::ReadPmuData(const BInstList& binsts, const std::vector<uint8_t>& hw_data) {
  if (hw_data.size() % 4 != 0) {
    ReportErrorAndExit("hardware performance data size should bee a multiple of ", 4, ", but ", hw_data.size());
  }
  // (time stamp, event code) of the start and end events.
  std::vector<std::pair<uint32_t, uint32_t>> events;
  // Each word is assembled from little-endian bytes: the top 6 bits are the event code, the low 26
  // the time stamp. Codes outside the two slot ranges, such as those of function calls and checks,
  // are dropped here.
  for (size_t i = 0; i + 4 <= hw_data.size(); i += 4) {
    const uint32_t word = uint32_t{hw_data[i]} | uint32_t{hw_data[i + 1]} << 8 | uint32_t{hw_data[i + 2]} << 16 |
                          uint32_t{hw_data[i + 3]} << 24;
    const uint32_t event = word >> 26;
    const bool start = event >= kFirstStartEvent && event <= kLastStartEvent;
    const bool end = event >= kFirstEndEvent && event <= kLastEndEvent;
    if (start || end) events.emplace_back(word & 0x3FFFFFFu, event);
  }
  // A start is handled before an end of the same stamp.
  std::stable_sort(events.begin(), events.end());
  // Holds the start stamp of each slot that is running. A slot can have one open start at a time,
  // so a start at 100 and an end at 340 append 240 to that slot's durations.
  std::map<int32_t, uint32_t> open;
  for (const auto& [stamp, event] : events) {
    if (event <= kLastStartEvent) {
      const auto slot = static_cast<int32_t>(event - kFirstStartEvent);
      if (!open.emplace(slot, stamp).second) QXDK_INTERNAL_ERROR("repeated pmu start stamp for ", slot);
      continue;
    }
    const auto slot = static_cast<int32_t>(event - kFirstEndEvent);
    const auto found = open.find(slot);
    if (found == open.end()) {
      // An end without a start is only warned about and adds no duration; if an instruction's
      // duration is lost this way, the count comparison below stops the run.
      QXDK_WARN("Tangling timestamp for PMU end event: ", slot, " cycle: ", stamp);
      continue;
    }
    pmu_durations[slot].push_back(static_cast<int32_t>(stamp - found->second));
    open.erase(found);
  }
  if (!open.empty()) QXDK_INTERNAL_ERROR("there are some instructions started but not end.");

  // Expected number of durations per slot. Only instructions with go count, and a broadcast
  // convolution adds one to slot 0 and one to slot 1, hence two to the total.
  std::map<int32_t, uint32_t> counts;
  uint64_t total = 0;
  V31Words words;
  for (const std::shared_ptr<BInst>& inst : binsts) {
    const V31BInst& word = words.Of(*inst);
    if (!word.GetGo()) continue;
    for (const int32_t slot : GetPmuSlotsOfModule(word.GetModuleSelector())) {
      ++counts[slot];
      ++total;
    }
  }
  uint64_t measured = 0;
  for (const auto& [slot, durations] : pmu_durations) {
    const uint32_t count = counts.at(slot);
    if (durations.size() != count) QXDK_INTERNAL_ERROR("unmatch numbers of instruction ", slot);
    pmu_consumed[slot] = 0;
    measured += count;
  }
  // The loop above sees only slots that were measured. Comparing totals finds slots with
  // instructions but no durations: with 5 loads measured and 3 stores not, 5 is compared with 8.
  if (measured != total) {
    QXDK_INTERNAL_ERROR("unmatch total instruction counter, perf number(", measured, ") with binsts counter(", total,
                        ")");
  }
}

void V31PerfAnalyzer::RunWithHardwareData(const BInstList& binsts, const std::vector<uint8_t>& hw_data) {
  const MarchConfig& config = march_config();
  if (!config.IsV31Family()) FailAssertion("march_config_->IsV31Family()", QXDK_SOURCE_ID, __LINE__);
  // The results of an earlier run are dropped first, since ReadPmuData appends to the durations
  // and the test for measured data looks at whether the maps are empty.
  records.clear();
  pmu_durations.clear();
  pmu_consumed.clear();
  if (!hw_data.empty()) ReadPmuData(binsts, hw_data);
  const bool measured = !pmu_durations.empty() || !pmu_consumed.empty();

  // Only the units' registers are used: the SRAM image is never made.
  V31Simulator simulator(shared_march_config(), 0, SramAllocation::kOnFirstTouch);
  // These entries point at unit models inside the local simulator, so they must not outlive this
  // call.
  const V31WaitedUnits waited_units = simulator.GetWaitedUnits();
  uint32_t segment = 0;
  uint64_t total_sync = 0;
  std::array<uint64_t, 2> issue{};
  std::array<uint64_t, 2> completion{};
  const isa::V31Repeat* current_repeat = nullptr;
  V31Words words;

  for (size_t index = 0; index < binsts.size(); ++index) {
    const std::shared_ptr<BInst>& inst = binsts[index];
    const V31BInst& word = words.Of(*inst);
    // The pointer stays valid because the list owns the instruction for the whole walk.
    if (word.GetOpcode() == kRepeatOpcode) current_repeat = static_cast<const isa::V31Repeat*>(&word);
    const uint32_t selector = word.GetModuleSelector();
    V31Module* unit = selector < simulator.modules_by_id.size() ? simulator.modules_by_id[selector] : nullptr;
    if (unit == nullptr) ReportErrorAndExit("instruction ", index, ": invalid module id ", selector);
    // Registers are written before the go test, so an instruction that starts nothing still leaves
    // its settings in the unit for a later one.
    unit->WriteConfigRegister(inst, true);
    const size_t core = SynchronizeCores(*inst, &segment, &total_sync, &issue, &completion);
    uint64_t& issue_cursor = issue.at(core);
    uint64_t& completion_cursor = completion.at(core);
    // Such an instruction gets no record and takes one issue slot. Both cursors move by the same
    // amount, so their order is kept.
    if (!word.GetGo() && !unit->IsCheckModule() && !unit->IsInterruptModule() && !unit->IsCheckPassed()) {
      issue_cursor += 4;
      completion_cursor += 4;
      continue;
    }

    // The index is stored before the push, when the size of the list is still the position of the
    // new record. The returned reference is to the record itself, not to the list's pointer, so it
    // survives growth of the list.
    const auto append = [&](V31Module& module) -> TQFBase& {
      module.tqf_index = records.size();
      records.push_back(module.CreateTQF(true, nullptr, issue_cursor, completion_cursor, inst));
      TQFBase& record = *records.back();
      record.SetFirstOffset(issue_cursor);
      record.SetSecondOffset(completion_cursor);
      return record;
    };
    const auto mark = [&](TQFBase& record) {
      record.SetMark(static_cast<int32_t>(core));
      record.record_id = segment;
    };

    // The broadcast unit gets no record of its own. Both convolution records start at the same
    // cursors, which do not move between them.
    if (unit->GetModuleId() == kBroadcastConvId) {
      for (V31ConvModule* conv : {&simulator.conv_a_module, &simulator.conv_b_module}) {
        TQFBase& record = append(*conv);
        mark(record);
        SetKind(record, 1);
      }
    } else {
      // The cast below relies on CountsRepeats holding only for units derived from
      // V31ComputingModule.
      if (unit->CountsRepeats() && current_repeat != nullptr) {
        // The unit runs under the latest Repeat of the list; before any, it keeps its own.
        static_cast<V31ComputingModule*>(unit)->repeat = *current_repeat;
      }
      append(*unit);
      mark(*records.at(unit->tqf_index));
      TQFBase& record = *records.back();
      if (unit->IsCheckModule()) {
        unit->AccessMemory(&records, issue_cursor, completion_cursor, nullptr, waited_units, 1);
        SetKind(record, unit->IsCheckPassed() ? 0 : 2);
      } else {
        // A load or store needs an earlier Repeat in the list, otherwise the run stops. A repeat
        // size of 0 is passed on as 1.
        if (unit->IsLoadStoreModule()) {
          if (current_repeat == nullptr) QXDK_INTERNAL_ERROR();
          const uint32_t count = current_repeat->GetRepeatSize();
          unit->AccessMemory(&records, issue_cursor, completion_cursor, nullptr, waited_units, count == 0 ? 1 : count);
        }
        SetKind(record, unit->IsInterruptModule() ? 0 : 1);
      }
    }

    // The n-th instruction on a slot takes that slot's n-th duration, with pmu_consumed as the
    // position. A broadcast convolution uses up one value from each of slots 0 and 1 and keeps the
    // larger: 900 and 940 give 940.
    if (measured) {
      uint32_t longest = 0;
      const std::vector<int32_t> slots = GetPmuSlotsOfModule(selector);
      for (const int32_t slot : slots) {
        const auto found = pmu_durations.find(slot);
        if (found == pmu_durations.end()) QXDK_INTERNAL_ERROR("no hardware performance values for type ", slot);
        uint32_t& consumed = pmu_consumed[slot];
        if (consumed >= found->second.size()) {
          QXDK_INTERNAL_ERROR("type ", slot, " has ", found->second.size(),
                              " hardware performance values, but consuming more");
        }
        longest = std::max(longest, static_cast<uint32_t>(found->second[consumed]));
        ++consumed;
      }
      // Units without a slot, such as the check unit, keep their estimated cost.
      if (!slots.empty()) {
        records.back()->cost = longest;
        records.back()->second_cost = longest;
      }
    }

    // A check holds up issue for its whole cost, and a second cost of 0 means that the first
    // applies to both cursors. A check costing 120 and 0 moves both by 120; one costing 120 and
    // 150 widens the gap between them by 30.
    if (word.GetInstKind() == kCheckKind) {
      TQFBase& record = *records.back();
      issue_cursor += record.cost;
      completion_cursor += record.second_cost != 0 ? record.second_cost : record.cost;
    } else {
      issue_cursor += 4;
      completion_cursor += 4;
    }
    if (issue_cursor > completion_cursor) QXDK_INTERNAL_ERROR();
  }

  // The synchronization total belongs to the whole list, so it is added to the last record's
  // resources; the map is changed as a local copy and then stored back.
  if (total_sync != 0 && !records.empty()) {
    TQFResourceMap resources = records.back()->GetResourceMap();
    resources["total_multicore_sync_cycles"] = std::to_string(total_sync);
    records.back()->SetResourceMap(std::move(resources));
  }
}

}  // namespace qxdk
