// The march's raw critical ranges: the stretches of an instruction list that must stay in one
// function call because a register or a special region carries data from one Inst to a later one.
#include "march/critical_ranges.h"

#include <map>
#include <utility>

#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {

namespace {

constexpr uint8_t kNoSpecialRegion = 255;

// Extends the range that starts at `first` so that it reaches `last`.
void Link(RawCriticalRanges& ranges, InstPosition first, InstPosition last) {
  auto [entry, inserted] = ranges.emplace(first, last);
  if (!inserted && entry->second < last) entry->second = last;
}

// A detection post-process (and, on the first generation, a filter) reserves a register that a
// later store of its result reads: each is linked to the next of its kind on its core, the last
// one to the next store the march gives a register.
class RegisterChains {
 public:
  explicit RegisterChains(const MarchConfig& march) : march_(march), chain_filters_(!march.IsV31Family()) {}

  void Visit(InstPosition position, RawCriticalRanges& ranges) {
    const Inst& inst = **position;
    const int32_t type = inst.GetType();
    if (type == DETECTION_POST_PROCESS || (type == FILTER && chain_filters_)) {
      auto [open, inserted] = open_.emplace(std::make_pair(inst.core_id, type), position);
      if (!inserted) {
        Link(ranges, open->second, position);
        open->second = position;
      }
    } else if (type == STORE && !march_.GetUsedRegisters(inst).empty()) {
      for (int32_t head : {DETECTION_POST_PROCESS, FILTER}) {
        auto open = open_.find({inst.core_id, head});
        if (open == open_.end()) continue;
        Link(ranges, open->second, position);
        open_.erase(open);
      }
    }
  }

 private:
  const MarchConfig& march_;
  const bool chain_filters_;
  std::map<std::pair<uint8_t, int32_t>, InstPosition> open_;  ///< (core, head type) to the last head
};

// A special region holds one tensor at a time per core: the Inst that writes it is linked to the
// last Inst that reads the region on that core before the region is written again.
class SpecialRegionLinks {
 public:
  void Visit(InstPosition position, RawCriticalRanges& ranges) {
    const Inst& inst = **position;
    for (const auto& input : inst.inputs) {
      const uint8_t region = input->attributes->special_region_id;
      if (region == kNoSpecialRegion) continue;
      auto writer = writers_.find({inst.core_id, region});
      if (writer != writers_.end() && writer->second != position) Link(ranges, writer->second, position);
    }
    for (const auto& output : inst.outputs) {
      const uint8_t region = output->attributes->special_region_id;
      if (region != kNoSpecialRegion) writers_[{inst.core_id, region}] = position;
    }
  }

 private:
  std::map<std::pair<uint8_t, uint8_t>, InstPosition> writers_;  ///< (core, region) to its last writer
};

}  // namespace

RawCriticalRanges FindCriticalRanges(const MarchConfig& march, InstPosition begin, InstPosition end, uint32_t mode) {
  RawCriticalRanges ranges;
  RegisterChains chains(march);
  SpecialRegionLinks regions;
  const bool with_special_regions = mode != 0;
  for (InstPosition position = begin; position != end; ++position) {
    if (with_special_regions) regions.Visit(position, ranges);
    chains.Visit(position, ranges);
  }
  return ranges;
}

}  // namespace qxdk
