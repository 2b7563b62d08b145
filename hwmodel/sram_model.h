// The on-chip SRAM image of the second-generation hardware model and its accesses: one unit (the
// bytes one PE holds in one row of one slice) at a time, along a strided pattern that may wrap
// inside its range, each access returning what it moved and where it stopped.
#pragma once

#include <cstdint>
#include <vector>

#include "common/sram_range.h"

namespace qxdk {

class MarchConfig;

/// The outcome of one SRAM access (or of several, merged with Combine).
struct SramAccessResult {
  /// A fresh result: nothing moved, success, one zeroed touch list and loop count per PE.
  SramAccessResult(const MarchConfig& config, bool is_read);
  SramAccessResult() = default;
  SramAccessResult(SramAccessResult&&) = default;
  SramAccessResult& operator=(SramAccessResult&&) = default;
  SramAccessResult(const SramAccessResult&) = default;
  SramAccessResult& operator=(const SramAccessResult&) = default;

  /// Merges `other` into this result: success of both, the other's position, the touched slices
  /// and positions of both, the loop counts summed (an entry above `max_loop_count` clears
  /// success). A read merged with a write, or lists of other shapes, is an internal error.
  void Combine(const SramAccessResult& other, uint32_t max_loop_count);

  bool success = true;
  bool is_read = false;
  /// The last unit moved, or the row at which the access stopped.
  SramPosition position{0, 0};
  /// Per PE, one byte per slice: 1 where the access moved a unit of that slice.
  std::vector<std::vector<uint8_t>> touched_slices;
  /// One entry per unit moved, in the order moved (byte 0).
  std::vector<SramPosition> positions;
  /// Per PE, the highest number of wraps around the range reached.
  std::vector<uint32_t> loop_counts;
  /// A circular write whose pattern is taller than its range.
  bool has_warning = false;
  uint64_t byte_count = 0;
};

/// When an SRAM model makes its image: at construction, or at its first access (a model that a
/// performance estimate builds for its units' registers never touches its SRAM).
enum class SramAllocation { kAtOnce, kOnFirstTouch };

/// The SRAM contents of one core and their strided accesses.
class SramModel {
 public:
  /// Zeroed image and auxiliary buffers sized from `config`, which must outlive the model; with
  /// kOnFirstTouch both stay empty until the first unit copy, read or write (or Allocate).
  explicit SramModel(const MarchConfig& config, SramAllocation allocation = SramAllocation::kAtOnce);

  /// Makes the zeroed image and auxiliary buffers unless they are there already.
  void Allocate() const;

  /// Copies the word-size bytes of unit (pe, slice, offset) to `dst` (from `src`). A unit outside
  /// the SRAM is an internal error.
  void ReadUnit(uint32_t pe, uint32_t slice, uint32_t offset, uint8_t* dst) const;
  void WriteUnit(uint32_t pe, uint32_t slice, uint32_t offset, const uint8_t* src);

  /// Moves the units of the pattern from the image into `dst`, packed in walk order: the slices
  /// of one column innermost, then successive rows (consecutive_bytes of them per step), then the
  /// loop levels, level 0 fastest. `counts` and `strides` (rows per iteration) have one entry per
  /// level. The walk stops, without error, at a row outside the range or past `max_loop_count`
  /// wraps (0xffffffff: no limit); the result then says so.
  SramAccessResult Read(uint8_t* dst, const SramRange& range, const SramPosition& start, uint32_t consecutive_bytes,
                        const std::vector<uint32_t>& counts, const std::vector<uint32_t>& strides,
                        uint32_t max_loop_count) const;
  /// The same walk, writing `src` into the image. A circular range shorter than the pattern's
  /// height is warned about once per text and written all the same.
  SramAccessResult Write(const uint8_t* src, const SramRange& range, const SramPosition& start,
                         uint32_t consecutive_bytes, const std::vector<uint32_t>& counts,
                         const std::vector<uint32_t>& strides, uint32_t max_loop_count);

  /// Per PE, per slice, slice_height x word-size bytes (made by the first access of a model made
  /// with kOnFirstTouch, which a read may be).
  mutable std::vector<std::vector<std::vector<uint8_t>>> image;
  /// Per PE, per auxiliary buffer of the configuration, its zeroed rows.
  mutable std::vector<std::vector<std::vector<std::vector<uint8_t>>>> aux_buffers;
  const MarchConfig* config = nullptr;

 private:
  mutable bool allocated_ = false;
};

}  // namespace qxdk
