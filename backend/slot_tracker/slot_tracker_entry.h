// What the slot trackers share: slot sets, the window entry that stands for one Inst, and the two
// configurations (precise and coarse) of the trackers.
//
// A slot is one slice unit of consecutive SRAM slices: slot i covers slices i x unit to
// (i + 1) x unit - 1. While an Inst is in flight no other Inst may touch one of its slots or use
// one of its modules, and an Inst issues only after every earlier Inst it depends on completed.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/slot_tracker/resource_demand.h"
#include "backend/slot_tracker/touched_range.h"

namespace qxdk {

class Inst;
class Tensor;

// NOTE-slot-num: the slot capacities of the tracker instances. A march's slot count (its slices
// divided by the slice unit, rounded up) selects the smallest capacity that holds it; a count
// above the largest has no instance, and the dispatchers stop there.
#define QXDK_FOR_EACH_SLOT_CAPACITY(X) X(32) X(48) X(64) X(96) X(128) X(192)

/// A set of N slots. Setting or testing a slot at or above N throws the bit set's out-of-range
/// error; nothing catches it.
template <uint32_t N>
using SlotSet = std::bitset<N>;

/// The register numbers or special-region ids of one Inst (0 to 7).
using SmallIdSet = std::bitset<8>;

/// The precise configuration: 2048 Insts in the window, the touched lines of every slot recorded
/// (two accesses of one slot depend only where their lines overlap and one of them writes), and
/// long loads and stores cut before they are scheduled.
struct PreciseTracking {
  static constexpr uint32_t kWindow = 2048;
  static constexpr bool kCoarse = false;
  static constexpr bool kSplitsLongTransfers = true;
};

/// The coarse configuration: 256 Insts in the window, whole slots only (any shared slot is a
/// dependence), the list scheduled as it is.
struct CoarseTracking {
  static constexpr uint32_t kWindow = 256;
  static constexpr bool kCoarse = true;
  static constexpr bool kSplitsLongTransfers = false;
};

/// The lines one Inst touches per slot, in slot order: an Inst touches a few slots, so a sorted
/// vector holds them without a node per slot and the dependence test finds them by bisection.
class SlotLines {
 public:
  using value_type = std::pair<uint16_t, TouchedRange>;

  SlotLines() = default;
  SlotLines(std::initializer_list<value_type> lines) : lines_(lines) {
    std::sort(lines_.begin(), lines_.end(), [](const value_type& a, const value_type& b) { return a.first < b.first; });
  }

  /// The lines of `slot`, an empty range added when it has none yet.
  TouchedRange& operator[](uint16_t slot) {
    const auto at = Find(slot);
    if (at != lines_.end() && at->first == slot) return at->second;
    return lines_.insert(at, value_type(slot, TouchedRange()))->second;
  }
  /// The lines of `slot`; std::out_of_range when it has none.
  const TouchedRange& at(uint16_t slot) const {
    const auto found = std::lower_bound(lines_.begin(), lines_.end(), slot,
                                        [](const value_type& line, uint16_t s) { return line.first < s; });
    if (found == lines_.end() || found->first != slot) throw std::out_of_range("SlotLines::at");
    return found->second;
  }
  bool empty() const { return lines_.empty(); }
  size_t size() const { return lines_.size(); }
  std::vector<value_type>::const_iterator begin() const { return lines_.begin(); }
  std::vector<value_type>::const_iterator end() const { return lines_.end(); }
  bool operator==(const SlotLines&) const = default;

 private:
  std::vector<value_type>::iterator Find(uint16_t slot) {
    return std::lower_bound(lines_.begin(), lines_.end(), slot,
                            [](const value_type& line, uint16_t s) { return line.first < s; });
  }
  std::vector<value_type> lines_;
};

/// One Inst inside a tracker window of W entries over N slots. Instruction i of the list sits at
/// window position i mod W; the window's entries are reused as it slides.
template <uint32_t N, uint32_t W>
struct SlotTrackerEntry {
  // What the dependence test reads of every pair comes first, close together.
  uint32_t index = 0;  ///< position in the tracker's list
  /// The slots it holds while in flight: read and written slots and those the march adds.
  SlotSet<N> touched_slots;
  SmallIdSet special_regions;  ///< special regions of its tensors outside SRAM
  SmallIdSet registers;        ///< function-call registers it reserves
  SmallIdSet extra_registers;
  bool transfer_flag = false;           ///< a LOAD's or STORE's group transfer mark, carried only
  const Tensor* loaded_root = nullptr;  ///< LOAD: root of its output; one-input view: root of its input
  const Tensor* stored_root = nullptr;  ///< STORE: root of its input; view: root of its output
  std::shared_ptr<Inst> inst;
  SlotSet<N> read_slots;
  SlotSet<N> write_slots;
  /// Per slot, the lines read and written (precise configuration only).
  SlotLines read_ranges;
  SlotLines write_ranges;
  /// The roots read by a view Inst that has other than one input (membership only).
  std::set<const Tensor*> view_input_roots;
  ResourceDemand demand;
  uint32_t cost = 0;      ///< estimated cycles
  uint64_t priority = 0;  ///< longest cost path from this entry to the end of the window
  uint64_t issue_time = 0;
  uint32_t done_preds = 0;  ///< predecessors that completed
  bool issued = false;
  bool completed = false;
  std::bitset<W> preds;  ///< window positions this entry depends on
  std::bitset<W> succs;  ///< window positions that depend on this entry
};

}  // namespace qxdk
