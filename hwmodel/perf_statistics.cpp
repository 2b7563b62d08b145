// AnalyzeSegmentPerformance: one pass for the totals and segments, one to spread every record
// over the time intervals, one over the merged busy intervals of the computing units.
#include "hwmodel/perf_statistics.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "common/report.h"
#include "hwmodel/perf_analyzer.h"
#include "hwmodel/tqf_records.h"
#include "isa/binst.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

constexpr uint64_t kNone = ~uint64_t{0};
constexpr int32_t kNoCategory = -1;

// The histogram of each module id; ids 0 to 4 are control instructions and checks.
int32_t CategoryOf(uint32_t module_id) {
  static constexpr int32_t kCategories[] = {
      kNoCategory,
      kNoCategory,
      kNoCategory,
      kNoCategory,
      kNoCategory,
      kHistogramStore,
      kHistogramLoad,
      kHistogramLoad,
      kHistogramResizerAndPostProcess,
      kHistogramConv,
      kHistogramPooling,
      kHistogramRoiResize,
      kHistogramEltwise,
      kHistogramModule13,
      kHistogramModule14,
      kHistogramTransform,
      kHistogramDsu,
      kHistogramResizerAndPostProcess,
      kHistogramResizerAndPostProcess,
  };
  if (module_id >= std::size(kCategories)) throw std::out_of_range("map::at");
  return kCategories[module_id];
}

// The interval (microseconds) for a total, with the limit of each row in cycles per MHz.
uint64_t ChooseIntervalUs(uint64_t total_cycles, uint64_t mhz) {
  static constexpr std::pair<uint64_t, uint64_t> kRows[] = {
      {1, 10},         {2, 20},          {5, 50},          {10, 100},         {20, 200},          {50, 500},
      {100, 5000},     {200, 10000},     {500, 25000},     {1000, 50000},     {2000, 100000},     {5000, 250000},
      {10000, 500000}, {20000, 1000000}, {50000, 2500000}, {100000, 5000000}, {200000, 10000000},
  };
  for (const auto& [interval, limit] : kRows) {
    if (limit * mhz >= total_cycles) return interval;
  }
  return 500000;
}

// The interval of a cycle, remembering the last one found: successive records mostly start in
// the same interval, which then costs no division.
class IntervalFinder {
 public:
  explicit IntervalFinder(uint64_t length) : length_(length) {}
  uint64_t IndexOf(uint64_t cycle) {
    if (cycle < low_ || cycle - low_ >= length_) {
      index_ = cycle / length_;
      low_ = index_ * length_;
    }
    return index_;
  }
  uint64_t length() const { return length_; }

 private:
  uint64_t length_;
  uint64_t index_ = 0;
  uint64_t low_ = 0;
};

// Adds the share of `amount` that each interval of [start, end) holds.
void Spread(std::vector<uint64_t>* histogram, IntervalFinder& intervals, uint64_t start, uint64_t end,
            uint64_t amount) {
  const uint64_t length = intervals.length();
  const uint64_t span = end - start;
  const uint64_t first = intervals.IndexOf(start);
  // Most records lie inside one interval, which then takes all of the amount.
  if (end <= (first + 1) * length) {
    if (first < histogram->size()) (*histogram)[first] += amount;
    return;
  }
  for (uint64_t i = first; i <= end / length && i < histogram->size(); ++i) {
    const uint64_t overlap = std::min(end, (i + 1) * length) - std::max(start, i * length);
    (*histogram)[i] += amount * overlap / span;
  }
}

// The records are spread over the heap; each pass asks for the one it reaches a few steps later.
constexpr size_t kPrefetchDistance = 8;
inline void PrefetchRecord(const std::vector<std::unique_ptr<TQFBase>>& records, size_t index) {
  if (index >= records.size()) return;
  const char* object = reinterpret_cast<const char*>(records[index].get());
  __builtin_prefetch(object);
  __builtin_prefetch(object + 64);
  __builtin_prefetch(object + 128);
  __builtin_prefetch(object + 192);
}

constexpr size_t kNoLayer = ~size_t{0};

// An instruction's module id, histogram and layer (kNoLayer: not known yet, or none).
struct InstFacts {
  const BInst* inst = nullptr;
  uint32_t module_id = 0;
  int32_t category = kNoCategory;
  size_t layer = kNoLayer;
};

// What the passes read of a record through its accessors.
struct RecordTimes {
  uint64_t issue_start;
  uint64_t completion_start;
  uint64_t issue_end;
  uint64_t completion_end;
  int32_t mark;
  const BInst* inst;
};

RecordTimes ReadTimes(TQFBase& record) {
  // The analyzers make TQFForPerf records, a final class whose accessors inline once the record
  // is known to be one.
  if (typeid(record) == typeid(TQFForPerf)) {
    auto& perf = static_cast<TQFForPerf&>(record);
    return {perf.GetFirstOffset(),   perf.GetSecondOffset(), perf.GetFirstAddress(),
            perf.GetSecondAddress(), perf.GetMark(),         perf.GetInstInfo()};
  }
  return {record.GetFirstOffset(),   record.GetSecondOffset(), record.GetFirstAddress(),
          record.GetSecondAddress(), record.GetMark(),         record.GetInstInfo()};
}

TQFResourceMap ReadResources(TQFBase& record) {
  if (typeid(record) == typeid(TQFForPerf)) return static_cast<TQFForPerf&>(record).GetResourceMap();
  return record.GetResourceMap();
}

// What the second pass needs of a record, kept by the first so that each record is read once.
struct RecordEntry {
  uint64_t start;
  uint64_t end;
  uint64_t cost;
  uint64_t operation_count;
  uint64_t ddr_bytes;
  const BInst* inst;
  int32_t mark;
  bool accessing_ram;
};

struct BusyInterval {
  uint64_t start;
  uint64_t end;
};

}  // namespace

PerfStatistics AnalyzeSegmentPerformance(const MarchConfig& config,
                                         const std::vector<std::unique_ptr<TQFBase>>& records) {
  PerfStatistics stats;
  stats.march = config.requested_march;
  const uint64_t conv_units = GetConvUnitCount(config);

  // Totals and segments.
  std::vector<RecordEntry> entries;
  entries.reserve(records.size());
  int64_t previous = -1;
  for (size_t index = 0; index < records.size(); ++index) {
    PrefetchRecord(records, index + kPrefetchDistance);
    TQFBase& record = *records[index];
    const RecordTimes times = ReadTimes(record);
    const TQFResourceMap resources = ReadResources(record);
    entries.push_back(RecordEntry{times.issue_start, times.issue_end, record.cost, record.first_quantity,
                                  record.second_quantity, times.inst, times.mark,
                                  !resources.empty() && resources.count("accessing_ram") != 0});
    const uint64_t issue_start = times.issue_start;
    if (issue_start > times.completion_start) QXDK_INTERNAL_ERROR();
    const uint64_t issue_end = times.issue_end;
    stats.total_cycles = std::max(stats.total_cycles, issue_end);
    stats.completion_cycles = std::max(stats.completion_cycles, times.completion_end);
    const int64_t segment = record.record_id;
    if ((segment >= 0) != (records.front()->record_id >= 0)) {
      QXDK_INTERNAL_ERROR("Segment Id should be all set or all not set");
    }
    if (segment < 0) continue;
    if (previous >= 0 && segment < previous) QXDK_INTERNAL_ERROR("Segment Id decreasing?");
    const auto n = static_cast<size_t>(segment);
    if (stats.segment_starts.size() < n + 1) {
      stats.segment_starts.resize(n + 1, kNone);
      stats.segment_ends.resize(n + 1, kNone);
    }
    if (stats.segment_starts[n] == kNone) stats.segment_starts[n] = issue_start;
    const uint64_t end = issue_start + record.cost;
    stats.segment_ends[n] = stats.segment_ends[n] == kNone ? end : std::max(stats.segment_ends[n], end);
    previous = segment;
  }
  if (stats.total_cycles == 0) stats.total_cycles = 4;
  if (!records.empty()) {
    const TQFResourceMap resources = records.back()->GetResourceMap();
    const auto found = resources.find("total_multicore_sync_cycles");
    if (found != resources.end()) stats.multicore_sync_cycles = std::stoull(found->second);
  }

  const uint64_t mhz = config.frequency_mhz;
  stats.interval_us = ChooseIntervalUs(stats.total_cycles, mhz);
  stats.interval_cycles = stats.interval_us * mhz;
  QXDK_CHECK(stats.interval_cycles != 0, "");
  stats.interval_count = (stats.total_cycles + stats.interval_cycles - 1) / stats.interval_cycles;
  for (std::vector<uint64_t>& histogram : stats.histograms) histogram.assign(stats.interval_count, 0);

  // Spreading, busy intervals and layers.
  std::array<std::vector<BusyInterval>, 2> busy;
  std::map<std::string, size_t> layer_index;
  size_t last_layer = ~size_t{0};
  // What the records of one instruction share, for the instructions met last: a cache that only
  // saves asking again, so the results do not depend on where the instructions lie.
  std::array<InstFacts, 64> recent{};
  IntervalFinder intervals(stats.interval_cycles);
  for (const RecordEntry& record : entries) {
    const BInst& inst = *record.inst;
    InstFacts& facts = recent[(reinterpret_cast<uintptr_t>(&inst) / alignof(BInst)) % recent.size()];
    if (facts.inst != &inst) {
      const uint32_t kind = inst.GetInstKind();
      facts = InstFacts{&inst, kind, CategoryOf(kind), kNoLayer};
    }
    const uint32_t module_id = facts.module_id;
    const int32_t category = facts.category;
    if (category == kNoCategory) continue;
    const bool ddr = category == kHistogramLoad || category == kHistogramStore;
    uint64_t amount = 0;
    if (ddr) {
      if (record.accessing_ram) {
        stats.ram_access_bytes += record.ddr_bytes;
        continue;
      }
      amount = record.ddr_bytes;
      (module_id == 5 ? stats.stored_bytes : stats.loaded_bytes) += amount;
    } else {
      amount = record.cost;
      if (module_id == 9) {
        amount /= conv_units;
        stats.conv_cycles += amount;
        stats.conv_operation_count += record.operation_count;
      }
    }
    const uint64_t start = record.start;
    const uint64_t end = record.end;
    QXDK_ASSERT(start <= end);
    if (end > start) {
      Spread(&stats.histograms[category], intervals, start, end, amount);
      if (!ddr) {
        std::vector<BusyInterval>& list = busy.at(static_cast<size_t>(record.mark));
        if (list.empty() || list.back().end < start) {
          list.push_back(BusyInterval{start, end});
        } else {
          if (start < list.back().start) QXDK_INTERNAL_ERROR();
          list.back().end = std::max(list.back().end, end);
        }
      }
    }
    if (facts.layer != kNoLayer) {
      last_layer = facts.layer;
    } else {
      if (inst.annotation.empty()) continue;
      // Consecutive records mostly belong to one layer: try the last one before the index.
      if (last_layer >= stats.layers.size() || stats.layers[last_layer].name != inst.annotation) {
        last_layer = layer_index.emplace(inst.annotation, stats.layers.size()).first->second;
      }
      facts.layer = last_layer;
    }
    if (last_layer == stats.layers.size()) {
      LayerPerfEntry entry;
      entry.name = inst.annotation;
      entry.original_output_shape = inst.GetDebugInfo().original_output_shape;
      entry.aligned_output_shape = inst.GetDebugInfo().aligned_output_shape;
      entry.first_issue_start = start;
      entry.last_issue_end = end;
      stats.layers.push_back(std::move(entry));
    }
    LayerPerfEntry& layer = stats.layers[last_layer];
    layer.first_issue_start = std::min(layer.first_issue_start, start);
    layer.last_issue_end = std::max(layer.last_issue_end, end);
    if (ddr) {
      layer.load_store_cycles += record.cost;
    } else {
      layer.operation_count += record.operation_count;
      layer.computing_cycles += amount;
    }
  }

  // The computing histogram counts the cycles in which any computing unit of a core is busy.
  std::vector<uint64_t>& computing = stats.histograms[kHistogramComputing];
  for (const std::vector<BusyInterval>& list : busy) {
    for (const BusyInterval& interval : list) {
      const uint64_t start = interval.start;
      const uint64_t end = interval.end;
      QXDK_ASSERT(start <= end);
      if (end > start) Spread(&computing, intervals, start, end, end - start);
    }
  }

  for (uint32_t h = 0; h < kHistogramCount; ++h) {
    if (h == kHistogramComputing) continue;
    std::vector<uint64_t>& histogram = stats.histograms[h];
    for (size_t i = histogram.size(); i-- > 1;) histogram[i] = (histogram[i] + histogram[i - 1]) / 2;
  }
  return stats;
}

}  // namespace qxdk
