// The SRAM image and its strided accesses: the unit copies, the pattern walk shared by reads and
// writes, and the merging of access results.
#include "hwmodel/sram_model.h"

#include <algorithm>
#include <cstring>

#include "common/numeric.h"
#include "common/report.h"
#include "march/interface/march_config.h"

namespace qxdk {

// Holds the simulated SRAM as one byte vector per slice and PE, and moves data between it and
// caller buffers. Single units go through a bounds check and a copy; strided accesses of both
// directions share one walk, which checks each row and notes the slices, positions and wraps it
// used. The image must exist before anything indexes it, so every entry point allocates first. A
// walk that leaves its range too often does not end the process: it returns an unsuccessful result
// that the caller has to examine. Results of several walks can be merged into one.
SramAccessResult::SramAccessResult(const MarchConfig& config, bool is_read)
    : is_read(is_read),
      touched_slices(config.pe_num, std::vector<uint8_t>(config.slice_num, 0)),
      loop_counts(config.pe_num, 0) {}

void SramAccessResult::Combine(const SramAccessResult& other, uint32_t max_loop_count) {
  success = success && other.success;
  if (is_read != other.is_read) QXDK_INTERNAL_ERROR("not allowed combine read and write sram access result");
  // The merged result stands where the later access ended, so results are to be combined in
  // execution order.
  position = other.position;
  if (touched_slices.size() != other.touched_slices.size()) QXDK_INTERNAL_ERROR();
  for (size_t pe = 0; pe < touched_slices.size(); ++pe) {
    if (touched_slices[pe].size() != other.touched_slices[pe].size()) QXDK_INTERNAL_ERROR();
    for (size_t slice = 0; slice < touched_slices[pe].size(); ++slice) {
      if (other.touched_slices[pe][slice] != 0) touched_slices[pe][slice] = 1;
    }
  }
  positions.insert(positions.end(), other.positions.begin(), other.positions.end());
  if (loop_counts.size() != other.loop_counts.size()) QXDK_INTERNAL_ERROR();
  for (size_t pe = 0; pe < loop_counts.size(); ++pe) {
    // Wraps add up across the accesses, and the limit applies to the sum: two walks with one wrap
    // each fail together under a limit of 1, though each passed alone.
    loop_counts[pe] += other.loop_counts[pe];
    if (loop_counts[pe] > max_loop_count) success = false;
  }
}

// Keeps only the address of the configuration, which must therefore outlive the model.
SramModel::SramModel(const MarchConfig& config, SramAllocation allocation) : config(&config) {
  if (allocation == SramAllocation::kAtOnce) Allocate();
}

void SramModel::Allocate() const {
  // Makes repeated calls cheap and keeps them from clearing the image or appending the auxiliary
  // buffers a second time.
  if (allocated_) return;
  allocated_ = true;
  // The size_t factor makes the product 64 bits wide on 64-bit hosts; height 512 with 8-byte units
  // gives 4096 bytes per slice.
  const size_t slice_bytes = size_t{config->slice_height} * config->slice_word;
  image.assign(config->pe_num,
               std::vector<std::vector<uint8_t>>(config->slice_num, std::vector<uint8_t>(slice_bytes, 0)));
  aux_buffers.resize(config->pe_num);
  for (auto& per_pe : aux_buffers) {
    for (const auto& [rows, bytes] : config->special_storage_regions) {
      per_pe.emplace_back(rows, std::vector<uint8_t>(bytes, 0));
    }
  }
}

namespace {

// The copies that follow index the image unchecked, so every coordinate is tested here first. The
// upper bound printed in the messages is itself not a valid id.
void CheckUnit(const MarchConfig& config, uint32_t pe, uint32_t slice, uint32_t offset) {
  if (pe >= config.pe_num) QXDK_INTERNAL_ERROR("invalid PE id ", pe, ", should be 0~", config.pe_num);
  if (slice >= config.slice_num) QXDK_INTERNAL_ERROR("invalid slice id ", slice, ", should be 0~", config.slice_num);
  if (offset >= config.slice_height) {
    QXDK_INTERNAL_ERROR("invalid offset id ", offset, ", should be 0~", config.slice_height);
  }
}

}  // namespace

void SramModel::ReadUnit(uint32_t pe, uint32_t slice, uint32_t offset, uint8_t* dst) const {
  CheckUnit(*config, pe, slice, offset);
  Allocate();
  // Units of a slice lie one after another, so offset 3 with 8-byte units starts at byte 24. The
  // destination must have room for one whole unit.
  std::memcpy(dst, image[pe][slice].data() + size_t{offset} * config->slice_word, config->slice_word);
}

void SramModel::WriteUnit(uint32_t pe, uint32_t slice, uint32_t offset, const uint8_t* src) {
  CheckUnit(*config, pe, slice, offset);
  Allocate();
  std::memcpy(image[pe][slice].data() + size_t{offset} * config->slice_word, src, config->slice_word);
}

namespace {

// Most marches have 8-byte units: a copy of constant size is inlined.
inline void CopyUnit(uint8_t* dst, const uint8_t* src, uint32_t word) {
  if (word == 8) {
    std::memcpy(dst, src, 8);
  } else {
    std::memcpy(dst, src, word);
  }
}

// The walk of Read (kRead) and Write. The row position advances one row at a time along the
// range's column sequence without a division per row; every row is still checked against the
// SRAM and the wrap limit before a unit of it moves.
template <bool kRead, typename Model, typename Data>
SramAccessResult WalkPattern(Model& model, Data data, const SramRange& range, const SramPosition& start,
                             uint32_t consecutive_bytes, const std::vector<uint32_t>& counts,
                             const std::vector<uint32_t>& strides, uint32_t max_loop_count) {
  // Broken preconditions end in an internal error before any data moves; running past the wrap
  // limit is reported through the result instead.
  const MarchConfig& config = *model.config;
  const uint32_t pe_num = config.pe_num;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. One PE gives mask 1, and
  // no PE gives 0, which is refused below.
  const uint64_t pe_mask = pe_num >= 64 ? ~uint64_t{0} : (uint64_t{1} << pe_num) - 1;
  if (!range.IsValid(&config)) QXDK_INTERNAL_ERROR("invalid SRAM range ", range.ToString());
  if (!start.IsValid(&config)) QXDK_INTERNAL_ERROR("invalid SRAM position ", start.ToString());
  if (!start.IsInSramRange(range)) {
    QXDK_INTERNAL_ERROR("SRAM position ", start.ToString(), " is not in range ", range.ToString());
  }
  if (counts.size() != strides.size()) QXDK_INTERNAL_ERROR();
  if (counts.empty()) QXDK_INTERNAL_ERROR();
  if (pe_mask == 0) QXDK_INTERNAL_ERROR();
  if (pe_num < 64 && pe_mask >= (uint64_t{1} << pe_num)) QXDK_INTERNAL_ERROR();
  if (counts[0] == 0) QXDK_INTERNAL_ERROR();

  SramAccessResult result(config, kRead);
  uint32_t enabled_pes = 0;
  for (uint32_t pe = 0; pe < pe_num && pe < 64; ++pe) enabled_pes += (pe_mask >> pe) & 1u;
  if (!kRead && range.circular != 0) {
    uint64_t height = 0;
    // Rows from the first to the last one written, without wrapping. Counts {4, 2}, strides {1, 8}
    // and one row per vector give 3 x 1 + 1 x 8 + 1 = 12, so a range of 8 rows draws the warning.
    // The walk still goes ahead.
    for (size_t level = 0; level < counts.size(); ++level) height += uint64_t{counts[level] - 1} * strides[level];
    height += DivExactly<uint64_t>(consecutive_bytes, uint64_t{range.slice_width} * enabled_pes * config.slice_word);
    if (range.size < height) {
      QXDK_WARN("When write sram, actually accessed height should <= SRAM range height, but SRAM range height=",
                range.size, ", but actually accessed height=", height);
      result.has_warning = true;
    }
  }
  // The walk stays on the PE of its start position, so only a configuration with a single PE gets
  // past this point.
  if (enabled_pes > 1) QXDK_INTERNAL_ERROR();

  const uint32_t word = config.slice_word;
  uint64_t vectors = 1;
  for (uint32_t count : counts) vectors *= count;
  const uint64_t units = uint64_t{consecutive_bytes / word} * vectors;
  // Sized for the complete walk so that rows can be filled in by index; the unused tail is cut off
  // at the end.
  result.positions.assign(units, SramPosition());
  const uint32_t bytes_per_height = uint32_t{range.slice_width} * word;
  if (bytes_per_height == 0) QXDK_INTERNAL_ERROR("bytes_per_pe_per_height can't be 0");
  // Data moves in whole rows across the range's width: 4 slices of 8-byte units make 32 bytes per
  // row, so 128 consecutive bytes are 4 rows.
  if (consecutive_bytes % bytes_per_height != 0) {
    QXDK_INTERNAL_ERROR("consecutive bytes (", consecutive_bytes, ") is not a multiple of bytes per height (",
                        bytes_per_height, ")");
  }
  const uint32_t rows = consecutive_bytes / bytes_per_height;
  const uint32_t width = range.slice_width;
  const uint32_t height = range.slice_height;
  const uint32_t range_size = range.size;
  // The range's first row, where a wrap continues.
  const uint32_t first_slice = range.slice_id + width * (range.slice_offset / height);
  const uint32_t first_offset = range.slice_offset % height;

  // The row position `k` rows on from (pos, in_range, loop) inside the range, without a
  // division while the step stays within the range and the slice.
  const auto step = [&](SramPosition& pos, uint32_t& in_range, int32_t& loop, uint32_t k) {
    // The short path needs the target row in the same slice and before the end of the range. At
    // height 512, offset 100 plus 3 takes it, while offset 510 plus 3 crosses into the next column
    // and goes through Advance, which also receives the loop count.
    if (k < range_size && static_cast<uint64_t>(pos.slice_offset) + k < height) {
      const uint64_t next = uint64_t{in_range} + k;
      if (next < range_size) {
        in_range = static_cast<uint32_t>(next);
        pos.slice_offset += static_cast<int32_t>(k);
        return;
      }
    }
    pos = pos.Advance(&config, static_cast<int32_t>(k), range, &loop);
    in_range = pos.GetOffsetInRange(range);
  };

  int64_t max_loop = 0;
  uint64_t n = 0;
  SramPosition p = start;
  bool failed = false;
  std::vector<uint32_t> index(counts.size(), 0);
  // Where the current index vector's walk starts: level 0 steps on from the previous start.
  SramPosition vector_start = start;
  uint32_t vector_in_range = start.GetOffsetInRange(range);
  int32_t vector_loop = 0;
  // A zero count at an outer level leaves no index vector to walk.
  bool more = vectors != 0;
  bool first_vector = true;
  while (more && !failed) {
    // Index 0 at level 0 means that an outer level has moved, so the start is computed afresh from
    // the whole index. With strides {1, 8}, index {0, 1} starts at row 8, and {2, 1} is then
    // reached from there by two single steps.
    if (first_vector || index[0] == 0) {
      vector_loop = 0;
      uint32_t row_offset = 0;
      for (size_t level = 0; level < index.size(); ++level) row_offset += index[level] * strides[level];
      vector_start = start.Advance(&config, static_cast<int32_t>(row_offset), range, &vector_loop);
      vector_in_range = vector_start.GetOffsetInRange(range);
      first_vector = false;
    } else {
      step(vector_start, vector_in_range, vector_loop, strides[0]);
    }
    // The rows are walked on copies, because the next vector steps on from this vector's start and
    // not from its last row.
    p = vector_start;
    int32_t loop = vector_loop;
    uint32_t in_range = vector_in_range;
    for (uint32_t row = 0; row < rows; ++row) {
      const uint32_t pe = p.pe_id;
      // The slices of one column share the row and its loop count: the row is checked once.
      max_loop = std::max<int64_t>(max_loop, loop);
      // Records the highest loop count of the walk so far, which does not drop when a later vector
      // starts again with a lower one.
      result.loop_counts[pe] = static_cast<uint32_t>(max_loop);
      // Tested before the row is touched, so the failing row moves nothing. Rows moved earlier
      // stay moved, also in the image after a write. The 64-bit comparison makes a limit of
      // 0xffffffff unreachable for the 32-bit loop count.
      if (!p.IsValid(&config) || max_loop > int64_t{max_loop_count}) {
        failed = true;
        break;
      }
      const uint32_t offset = static_cast<uint32_t>(p.slice_offset);
      uint8_t* touched = result.touched_slices[pe].data();
      auto* slice_images = model.image[pe].data();
      SramPosition* moved = result.positions.data() + n;
      const uint32_t first = static_cast<uint32_t>(p.slice_id);
      const size_t unit_offset = size_t{offset} * word;
      for (uint32_t j = 0; j < width; ++j) {
        const uint32_t slice = first + j;
        touched[slice] = 1;
        moved[j].slice_id = static_cast<int32_t>(slice);
        moved[j].slice_offset = static_cast<int32_t>(offset);
        moved[j].pe_id = p.pe_id;
        moved[j].byte_offset = 0;
        // The row is valid and the range fits the SRAM, so the unit lies in the image.
        auto* unit = slice_images[slice].data() + unit_offset;
        if constexpr (kRead) {
          // The caller's buffer is dense and in walk order; strides apply to the SRAM side only.
          CopyUnit(data + (n + j) * word, unit, word);
        } else {
          CopyUnit(unit, data + (n + j) * word, word);
        }
      }
      n += width;
      result.byte_count += uint64_t{width} * word;
      // One row on along the range, wrapping to its first row after its last.
      if (++in_range == range_size) {
        in_range = 0;
        // The new count is tested only when another row follows, so a walk that ends exactly on
        // the range's last row passes even with a limit of 0.
        ++loop;
        p.slice_id = static_cast<int32_t>(first_slice);
        p.slice_offset = static_cast<int32_t>(first_offset);
      } else if (static_cast<uint32_t>(++p.slice_offset) == height) {
        p.slice_offset = 0;
        p.slice_id += static_cast<int32_t>(width);
      }
    }
    if (!failed) more = IncrementMultiIndex(index, counts);
  }
  result.positions.resize(n);
  if (failed) {
    result.success = false;
    // This is the row that was refused, not the last one moved, and it is the position the access
    // error prints.
    result.position = p;
    return result;
  }
  // Nothing moved, because an outer count or the number of consecutive bytes was 0; the walk still
  // counts as successful.
  if (n == 0) {
    result.position = start;
  } else {
    result.position = result.positions[n - 1];
    result.position.byte_offset = 0;
  }
  return result;
}

}  // namespace

SramAccessResult SramModel::Read(uint8_t* dst, const SramRange& range, const SramPosition& start,
                                 uint32_t consecutive_bytes, const std::vector<uint32_t>& counts,
                                 const std::vector<uint32_t>& strides, uint32_t max_loop_count) const {
  // Reading before any write is valid and yields zeros. The destination must hold the consecutive
  // bytes times the product of all counts: 32 bytes with counts {4, 2} need 256.
  Allocate();
  return WalkPattern<true>(*this, dst, range, start, consecutive_bytes, counts, strides, max_loop_count);
}

SramAccessResult SramModel::Write(const uint8_t* src, const SramRange& range, const SramPosition& start,
                                  uint32_t consecutive_bytes, const std::vector<uint32_t>& counts,
                                  const std::vector<uint32_t>& strides, uint32_t max_loop_count) {
  // The walk indexes the image directly and does not allocate by itself.
  Allocate();
  return WalkPattern<false>(*this, src, range, start, consecutive_bytes, counts, strides, max_loop_count);
}

}  // namespace qxdk
