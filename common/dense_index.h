// A map from keys (object ids, object addresses) to small dense numbers, for tables over many
// objects such as the DDR allocation's per-tensor and per-Inst tables and the layer IR reader's
// table of the objects it built: an open-addressing table that is only looked up, never walked,
// so that no key's value or hash ever orders anything. Keys of 32 bits (ids) take slots of half
// the size of 64-bit keys (addresses).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxdk {

template <typename Key>
class BasicDenseIndex {
 public:
  using KeyType = Key;
  static constexpr uint32_t kAbsent = 0xFFFFFFFFu;

  explicit BasicDenseIndex(size_t expected = 0) { Reserve(expected); }

  /// The number of `key`, or kAbsent.
  uint32_t Find(Key key) const {
    if (slots_.empty()) return kAbsent;
    for (size_t at = Hash(key) & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.value == kAbsent) return kAbsent;
      if (slot.key == key) return slot.value;
    }
  }

  /// The number of `key`, given `value` first when it has none; `*added` says which.
  uint32_t Insert(Key key, uint32_t value, bool* added = nullptr) {
    if ((size_ + 1) * 2 > slots_.size()) Grow(slots_.size() == 0 ? 64 : slots_.size() * 2);
    for (size_t at = Hash(key) & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.value == kAbsent) {
        slot = Slot{key, value};
        ++size_;
        if (added != nullptr) *added = true;
        return value;
      }
      if (slot.key == key) {
        if (added != nullptr) *added = false;
        return slot.value;
      }
    }
  }

  size_t size() const { return size_; }

  /// The longest distance of a key from its first slot: the probes its lookup makes, less one.
  size_t LongestProbe() const {
    size_t longest = 0;
    for (size_t at = 0; at < slots_.size(); ++at) {
      if (slots_[at].value == kAbsent) continue;
      longest = std::max(longest, (at - Hash(slots_[at].key)) & mask_);
    }
    return longest;
  }

  void Reserve(size_t count) {
    size_t capacity = 64;
    while (capacity < count * 2) capacity *= 2;
    if (capacity > slots_.size()) Grow(capacity);
  }

 private:
  struct Slot {
    Key key = 0;
    uint32_t value = kAbsent;
  };

  // Runs of 16 neighbouring keys keep their order in one aligned run of slots, so that the close
  // keys of objects created one after the other fall into neighbouring slots; the runs are
  // scattered over the table by the high bits of a multiplicative hash of the rest of the key.
  // Wider runs (a window of 65536 keys at an arbitrary slot) overlap each other once the table
  // holds several: the dense ids of one window then probe through another's whole run.
  static constexpr uint32_t kRunBits = 4;

  size_t Hash(Key key) const {
    const uint64_t wide = key;
    const uint64_t run = ((wide >> kRunBits) * 0x9E3779B97F4A7C15ull) >> run_shift_;
    return static_cast<size_t>((run << kRunBits) | (wide & ((uint64_t{1} << kRunBits) - 1)));
  }

  void Grow(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    uint32_t bits = 0;
    while ((size_t{1} << bits) < capacity) ++bits;
    run_shift_ = 64 - (bits - kRunBits);
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.value != kAbsent) Insert(slot.key, slot.value);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  uint32_t run_shift_ = 63;  // 64 minus the bits of a run's number: the table's runs
};

using DenseIndex = BasicDenseIndex<uint64_t>;
using DenseIdIndex = BasicDenseIndex<uint32_t>;

}  // namespace qxdk
