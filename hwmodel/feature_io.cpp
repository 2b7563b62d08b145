// The feature reads and writes of the computing units over the SRAM model, and the size checks of
// the load, store and element-wise units.
#include "hwmodel/feature_io.h"

#include <algorithm>
#include <cstring>

#include "common/layout_helpers.h"
#include "common/native_layout_conversion.h"
#include "common/numeric.h"
#include "common/report.h"
#include "hwmodel/simulator.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/sram_record.h"
#include "hwmodel/v31_modules.h"
#include "hwmodel/v31_unit_support.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "runtime/layout/padding.h"

namespace qxdk {

namespace {

// Moves feature data between plain NHWC vectors and the layout-ordered bytes of the simulated
// SRAM. The unit entry points build an access segment from the range and stride registers, and the
// aligned read or write converts layouts, handles block padding and passes bytes to WalkSegment,
// which calls the SRAM model. A write that must keep SRAM contents first goes through the read
// path. Units share state through their owner: the timing record gathers byte totals, and the
// named access record must exist before a recorded access. Two separate checks compare size
// registers and touch no data.
constexpr uint32_t kNoLoopLimit = 0xffffffff;

// Directions are numbered 0 for n, 1 for h and 2 for w; any other value selects c, so a caller
// that takes directions from elsewhere has to check their range itself.
uint32_t& At(T4<uint32_t>& value, int32_t direction) {
  switch (direction) {
    case 0:
      return value.n;
    case 1:
      return value.h;
    case 2:
      return value.w;
    default:
      return value.c;
  }
}

// Casting away const is harmless here because the reference is only read and the element is
// returned by value.
uint32_t At(const T4<uint32_t>& value, int32_t direction) { return At(const_cast<T4<uint32_t>&>(value), direction); }

qxrt_nhwc_t Nhwc(const T4<uint32_t>& v) {
  return {static_cast<int32_t>(v.n), static_cast<int32_t>(v.h), static_cast<int32_t>(v.w), static_cast<int32_t>(v.c)};
}

T4<int32_t> Signed(const T4<uint32_t>& v) {
  return T4<int32_t>(static_cast<int32_t>(v.n), static_cast<int32_t>(v.h), static_cast<int32_t>(v.w),
                     static_cast<int32_t>(v.c));
}

Simulator& OwnerOf(const V31ComputingModule& module) {
  QXDK_CHECK(module.owner != nullptr, "a unit without its simulator");
  return *module.owner;
}

// How a ranged segment is walked one repetition over N at a time. Repetition r starts r x
// `stride` rows into the range and moves `elements` elements with `counts`; its chunk i is the
// chunk (i x repeats + r) of the whole data.
struct RepetitionSplit {
  uint32_t repeats = 1;
  uint32_t stride = 0;
  // The loop counts of the segment with the N level set to 1, since one repetition covers a single
  // N.
  std::vector<uint32_t> counts;
  // Chunks in one repetition: the product of the counts at the levels after N. These levels vary
  // more slowly than N in the data, so the chunks of one repetition lie apart there.
  uint64_t inner = 1;
  uint64_t elements = 0;
  // Elements that lie together in the whole data before the next repetition's elements begin.
  uint64_t chunk = 0;
};

// Finds the loop level of N and derives the chunk pattern from it. For counts {4, 2, 3, 1} with N
// at level 1, 2 repeats and 192 elements, a repetition has 96 elements in 3 chunks of 32, and
// repetition 1 owns chunks 1, 3 and 5 of the whole data.
RepetitionSplit SplitRepetitions(const V31ComputingModule& module, const SramAccessSegment& segment, uint32_t layout,
                                 uint64_t total_elements) {
  RepetitionSplit split;
  split.repeats = module.GetRepeatCount();
  const auto order = GetLayoutDimOrder(layout);
  QXDK_CHECK(segment.counts.size() == order.size(), "a feature segment has one loop level per direction");
  size_t n_level = order.size();
  // The scan goes on after the first match so that a second N level is noticed; n_level still
  // equal to the number of levels means that none has been found yet.
  for (size_t level = 0; level < order.size(); ++level) {
    if (order[level] != 0) continue;
    if (n_level != order.size()) QXDK_INTERNAL_ERROR("layout directions has more than one N-dir");
    n_level = level;
  }
  QXDK_CHECK(n_level != order.size(), "a layout without an N direction");
  // Walking one N per repetition covers the whole data only if the N count equals the repeat
  // count; otherwise chunks would be left out or counted twice.
  if (segment.counts[n_level] != split.repeats) {
    QXDK_INTERNAL_ERROR(
        "each repetition in circular addressing, n must be 1, so counts n must be the same as repeat number");
  }
  split.counts = segment.counts;
  split.counts[n_level] = 1;
  split.stride = segment.strides[n_level];
  for (size_t level = n_level + 1; level < segment.counts.size(); ++level) split.inner *= segment.counts[level];
  split.elements = DivExactly<uint64_t>(total_elements, split.repeats);
  split.chunk = DivExactly<uint64_t>(split.elements, split.inner);
  return split;
}

// The row where repetition `r` starts.
SramPosition RepetitionStart(const MarchConfig& config, const SramAccessSegment& segment, const RepetitionSplit& split,
                             uint32_t r) {
  return segment.position.Advance(&config, static_cast<int32_t>(uint64_t{r} * split.stride), segment.range);
}

void CheckLoopCount(const SramAccessResult& result, const SramAccessSegment& segment) {
  // A result without loop counts passes. Otherwise only the first count is compared, and a count
  // equal to the limit is still accepted.
  if (!result.loop_counts.empty() && result.loop_counts[0] > segment.max_loop_count) AbortInstructionError();
}

// The consecutive bytes of one step of the walk: a column of the range's slices.
uint32_t ColumnBytes(const MarchConfig& config, const SramAccessSegment& segment) {
  return uint32_t{segment.range.slice_width} * config.slice_word;
}

// Moves the layout-ordered bytes `bytes` (of `total_elements` elements of `bits` bits) between
// SRAM and memory along `segment`, adding the bytes moved to `total`.
template <bool kRead>
SramAccessResult WalkSegment(V31ComputingModule& module, const SramAccessSegment& segment, uint32_t layout,
                             uint64_t total_elements, uint32_t bits, uint8_t* bytes, uint64_t* total) {
  Simulator& simulator = OwnerOf(module);
  const MarchConfig& config = simulator.march_config();
  SramModel& sram = simulator.sram_model;
  const uint32_t column = ColumnBytes(config, segment);
  // A limit of 0 marks a segment that is not ranged: one walk moves everything straight to or from
  // the caller's bytes, with no split and no intermediate buffer.
  if (segment.max_loop_count == 0) {
    SramAccessResult result =
        kRead ? sram.Read(bytes, segment.range, segment.position, column, segment.counts, segment.strides, 0)
              : sram.Write(bytes, segment.range, segment.position, column, segment.counts, segment.strides, 0);
    if (total != nullptr) *total += result.byte_count;
    CheckLoopCount(result, segment);
    return result;
  }
  const RepetitionSplit split = SplitRepetitions(module, segment, layout, total_elements);
  // Chunks are copied with memcpy, so each must fill whole bytes: 32 elements of 4 bits make 16
  // bytes.
  const uint64_t chunk_bytes = DivExactlyBy8(split.chunk * bits);
  // Holds one repetition with its chunks packed together, and is reused by the next one.
  std::vector<uint8_t> buffer(DivExactlyBy8(split.elements * bits));
  SramAccessResult combined(config, kRead);
  for (uint32_t r = 0; r < split.repeats; ++r) {
    const SramPosition start = RepetitionStart(config, segment, split, r);
    // A write gathers its chunks before the SRAM call. With 2 repeats and 3 chunks, repetition 1
    // fills buffer chunks 0, 1 and 2 from data chunks 1, 3 and 5.
    if constexpr (!kRead) {
      for (uint64_t i = 0; i < split.inner; ++i) {
        std::memcpy(buffer.data() + i * chunk_bytes, bytes + (i * split.repeats + r) * chunk_bytes, chunk_bytes);
      }
    }
    const SramAccessResult result = kRead ? sram.Read(buffer.data(), segment.range, start, column, split.counts,
                                                      segment.strides, segment.max_loop_count)
                                          : sram.Write(buffer.data(), segment.range, start, column, split.counts,
                                                       segment.strides, segment.max_loop_count);
    // A read scatters by the same mapping, but only after the SRAM call has filled the buffer.
    if constexpr (kRead) {
      for (uint64_t i = 0; i < split.inner; ++i) {
        std::memcpy(bytes + (i * split.repeats + r) * chunk_bytes, buffer.data() + i * chunk_bytes, chunk_bytes);
      }
    }
    if (total != nullptr) *total += result.byte_count;
    CheckLoopCount(result, segment);
    // The segment's limit applies to each repetition and was tested just above, so the merge gets
    // the largest possible limit instead.
    combined.Combine(result, kNoLoopLimit);
  }
  return combined;
}

SramAccessResult& RecordOf(V31ComputingModule& module, const std::string& stream_name) {
  // Looks the name up without inserting it, so a misspelt stream name is reported instead of
  // quietly starting a new record.
  const auto found = module.sram_access_records.find(stream_name);
  if (found == module.sram_access_records.end()) QXDK_INTERNAL_ERROR("unknown port name ", stream_name);
  return found->second;
}

// A feature of `dims`, padded to whole blocks of `block`, of `bits`-bit elements, that takes more
// bytes than the whole SRAM: no instruction moves it between SRAM and anywhere, so the access ends
// with the instruction error before any buffer of its size is made. The product is formed in 128
// bits and compared after every factor, so that no dims of 32 bits wrap below the SRAM.
void CheckFeatureFitsSram(const MarchConfig& config, const T4<uint32_t>& dims, const T4<uint32_t>& block,
                          uint32_t bits) {
  const unsigned __int128 sram_bits = static_cast<unsigned __int128>(config.GetSramByteSize()) * 8;
  unsigned __int128 total_bits = bits;
  // An extent of 5 with a block step of 4 counts as 8. Because the comparison follows every
  // factor, a huge extent ends the instruction even if a later extent is 0.
  for (int32_t direction = 0; direction < 4; ++direction) {
    const uint64_t step = At(block, direction);
    if (step == 0) return;  // the alignment reports the block itself
    total_bits *= (uint64_t{At(dims, direction)} + step - 1) / step * step;
    if (total_bits > sram_bits) AbortInstructionError();
  }
}

template <typename T>
void CheckConversion(int32_t status) {
  QXDK_CHECK(status == 0, "layout conversion of ", FeatureElement<T>::kBits, "-bit data failed with status ", status);
}

}  // namespace

TQFBase& CurrentTimingRecord(const V31ComputingModule& module) {
  Simulator& simulator = OwnerOf(module);
  // An index past the end and an empty slot are both rejected; the index must be tested first, as
  // the second test uses it.
  if (module.tqf_index >= simulator.tqf_records.size() || simulator.tqf_records[module.tqf_index] == nullptr) {
    QXDK_INTERNAL_ERROR("unit ", module.GetModuleId(), " has no timing record ", module.tqf_index);
  }
  return *simulator.tqf_records[module.tqf_index];
}

// Works in stages: whole blocks are read as bytes, widened to one value per element, converted
// from layout order to NHWC and finally cropped to `dims`. The segment therefore has to address
// the padded extent, not just the elements asked for.
template <typename T>
std::vector<FeatureValue<T>> ReadFeatureFromSram(V31ComputingModule& module, const std::string& stream_name,
                                                 const T4<uint32_t>& dims, uint32_t layout,
                                                 const SramAccessSegment& segment, bool count_bytes) {
  using Element = FeatureElement<T>;
  using Value = FeatureValue<T>;
  Simulator& simulator = OwnerOf(module);
  const MarchConfig& config = simulator.march_config();
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  CheckFeatureFitsSram(config, dims, block, Element::kBits);
  const T4<uint32_t> aligned = dims.AlignCeil(block);
  const uint64_t elements = aligned.reduceMultiply();
  if (config.march == kMarchV3E && block.reduceMultiply() / config.slice_word == 32) {
    QXDK_INTERNAL_ERROR("v31e shall not have slice num 32 layout");
  }

  std::vector<uint8_t> bytes(DivExactlyBy8(elements * Element::kBits));
  // The timing record is looked up only when bytes are counted, so an uncounted read needs none; a
  // null total tells WalkSegment to skip the addition.
  uint64_t* total = count_bytes ? &SramReadTotal(CurrentTimingRecord(module)) : nullptr;
  const SramAccessResult combined =
      WalkSegment<true>(module, segment, layout, elements, Element::kBits, bytes.data(), total);

  std::vector<Value> layout_data(elements);
  // Packed 4-bit elements need unpacking into a byte each; for the other widths the value type has
  // exactly the stored size, so the bytes are copied as they are.
  if constexpr (Element::kBits == 4) {
    UnpackInt4(bytes.data(), layout_data.data(), elements);
  } else {
    std::memcpy(layout_data.data(), bytes.data(), bytes.size());
  }
  std::vector<Value> native(elements);
  CheckConversion<T>(ConvertLayoutToNative(native.data(), layout_data.data(), layout, Element::kElementType, aligned));
  std::vector<Value> result;
  if (dims == aligned) {
    result = std::move(native);
  } else {
    result.resize(dims.reduceMultiply());
    CheckConversion<T>(
        qxrtRemovePadding(result.data(), Nhwc(dims), native.data(), Nhwc(aligned), Element::kElementType));
  }

  if (stream_name != kDoNotRecordStream) {
    // A reference, so the combination below stays in the unit's record and builds up over several
    // accesses to one stream. This access is reported by itself first and then again as part of
    // the accumulated record.
    SramAccessResult& record = RecordOf(module, stream_name);
    ReportSramAccessError(simulator, combined, stream_name);
    record.Combine(combined, kNoLoopLimit);
    ReportSramAccessError(simulator, record, stream_name);
    VerifySramRecordData(simulator, simulator.sram_read_records);
  }
  return result;
}

template <typename T>
void WriteAlignedFeatureToSram(V31ComputingModule& module, const std::string& stream_name, const T4<uint32_t>& dims,
                               const SramAccessSegment& segment, const std::vector<FeatureValue<T>>& data,
                               T4<uint32_t>& align_mode, uint32_t series, uint32_t order_type,
                               const T4<uint32_t>& unaligned_coord) {
  using Element = FeatureElement<T>;
  using Value = FeatureValue<T>;
  Simulator& simulator = OwnerOf(module);
  const MarchConfig& config = simulator.march_config();
  const uint32_t layout = FindLayoutWithOrder(config.GetLayoutBySeries(series, Element::kBits), order_type, true);
  QXDK_ASSERT(data.size() == dims.reduceMultiply());
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  // The covered area runs from the origin of the first block, so leading elements before the
  // coordinate count too: coordinate 2 plus 3 elements in a block of 8 gives end 5 and an aligned
  // extent of 8.
  const T4<uint32_t> end = unaligned_coord + dims;
  CheckFeatureFitsSram(config, end, block, Element::kBits);
  const T4<uint32_t> aligned = end.AlignCeil(block);

  for (int32_t direction : GetLayoutDimOrder(layout)) {
    if (direction < 0 || direction > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", direction);
    // The comparison uses `dims`, not the end. Coordinate 2 with 6 elements in a block of 8 ends
    // on the boundary, yet 6 differs from 8, so mode 0 is rejected there. The mode is changed in
    // the caller's variable.
    if (At(dims, direction) == At(aligned, direction)) {
      At(align_mode, direction) = 0;
    } else if (At(align_mode, direction) == 0) {
      QXDK_INTERNAL_ERROR("dim direction ", DirectionLetter(static_cast<uint32_t>(direction)), " need align to ",
                          At(aligned, direction), ", but ", At(dims, direction));
    }
  }

  // Must follow the loop above, which clears mode 2 in directions that need no filling; otherwise
  // a full block would be read back for nothing.
  const bool keeps_sram = align_mode.n == 2 || align_mode.h == 2 || align_mode.w == 2 || align_mode.c == 2;
  const bool at_origin = unaligned_coord == T4<uint32_t>(0, 0, 0, 0);
  bool merged = false;
  std::vector<Value> aligned_data;
  if (align_mode == T4<uint32_t>(0, 0, 0, 0)) {
    // Also catches a direction that the layout's order did not list and the loop therefore did not
    // visit.
    if (!(dims == aligned)) QXDK_INTERNAL_ERROR("dim is not aligned, but align_mode said so");
    aligned_data = data;
  } else if (!keeps_sram && at_origin) {
    // Only zero filling is wanted and the data starts at the block origin, so nothing in SRAM has
    // to survive and no read is needed. The zeros remain in the write total.
    aligned_data.resize(aligned.reduceMultiply());
    CheckConversion<T>(
        qxrtAddPadding(aligned_data.data(), Nhwc(aligned), data.data(), Nhwc(dims), Element::kElementType));
  } else {
    // Reads the blocks as they stand so that untouched elements are written back unchanged. The
    // special stream name and the false flag keep this helper read out of the access records and
    // the read total.
    aligned_data = ReadFeatureFromSram<T>(module, kDoNotRecordStream, aligned, layout, segment, false);
    QXDK_ASSERT(aligned_data.size() == aligned.reduceMultiply());
    T4<uint32_t> extent = aligned - unaligned_coord;
    // Mode 1 stretches a direction to the block end, the others stop at the data. For block 8,
    // coordinate 2 and 3 elements, mode 1 gives extent 6, so elements 5 to 7 become zero; mode 2
    // gives extent 3 and they keep their SRAM values. Elements 0 and 1 are kept either way.
    for (int32_t direction = 0; direction < 4; ++direction) {
      if (At(align_mode, direction) != 1) At(extent, direction) = At(dims, direction);
    }
    if (extent == dims) {
      SetRoiData(aligned_data, data, aligned, Roi(Signed(unaligned_coord), dims));
    } else {
      // The data is laid over zeros first and the result pasted into the blocks, so that the zeros
      // overwrite old SRAM contents only in the directions with mode 1.
      std::vector<Value> padded(extent.reduceMultiply(), 0);
      SetRoiData(padded, data, extent, Roi(T4<int32_t>(0, 0, 0, 0), dims));
      SetRoiData(aligned_data, padded, aligned, Roi(Signed(unaligned_coord), extent));
    }
    merged = true;
  }
  QXDK_ASSERT(aligned.IsAligned(block));
  QXDK_ASSERT(aligned_data.size() == aligned.reduceMultiply());

  const uint64_t elements = aligned_data.size();
  std::vector<Value> layout_data(elements);
  CheckConversion<T>(
      ConvertLayoutFromNative(layout_data.data(), layout, aligned_data.data(), Element::kElementType, aligned));
  std::vector<uint8_t> bytes(DivExactlyBy8(elements * Element::kBits));
  // Reverses the unpacking of the read path: two 4-bit values share a byte in SRAM, while other
  // widths are copied directly.
  if constexpr (Element::kBits == 4) {
    PackInt4(reinterpret_cast<const uint8_t*>(layout_data.data()), bytes.data(), elements);
  } else {
    std::memcpy(bytes.data(), layout_data.data(), bytes.size());
  }

  // A reference to the running total of the instruction, so the correction at the end acts on the
  // same counter that the walk increases.
  uint64_t& total = SramWriteTotal(CurrentTimingRecord(module));
  const SramAccessResult combined =
      WalkSegment<false>(module, segment, layout, elements, Element::kBits, bytes.data(), &total);

  ReportSramAccessError(simulator, combined, stream_name);
  // Unlike the read path, this combines into a copy. CheckSramRecords receives the combined copy
  // together with the unit's own records, so turning it into a reference would change what that
  // check compares.
  SramAccessResult record = RecordOf(module, stream_name);
  record.Combine(combined, kNoLoopLimit);
  CheckSramRecords(simulator, record, stream_name, false, module.sram_access_records);

  // The merge wrote whole blocks, but only the caller's elements may count. With 64 elements of 8
  // bits in the blocks and 40 in `dims`, 24 bytes are taken off. The total must stay above zero
  // afterwards, and the surplus must come to whole bytes.
  if (merged) {
    const uint64_t redundant = DivExactlyBy8((elements - dims.reduceMultiply()) * Element::kBits);
    if (total <= redundant) QXDK_INTERNAL_ERROR("number of redundant bytes larger than un-calibrated number of bytes?");
    total -= redundant;
  }
}

template <typename T>
std::vector<FeatureValue<T>> V31ReadFeatureUnaligned(V31ComputingModule& module, const std::string& stream_name,
                                                     const T4<uint32_t>& dims, uint32_t series,
                                                     const isa::V31TensorRange& tensor_range,
                                                     const isa::V31TensorStride& tensor_stride,
                                                     const T4<uint32_t>& unaligned_coord) {
  const uint32_t layout = OwnerOf(module).march_config().GetLayoutBySeries(series, FeatureElement<T>::kBits);
  // At the block origin there is nothing to cut off in front, so the aligned read already returns
  // the exact result.
  if (unaligned_coord == T4<uint32_t>(0, 0, 0, 0)) {
    const SramAccessSegment segment = BuildFeatureSramAccess(module, dims, layout, tensor_range, tensor_stride);
    return ReadFeatureFromSram<T>(module, stream_name, dims, layout, segment, true);
  }
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  if (unaligned_coord.n >= block.n || unaligned_coord.h >= block.h || unaligned_coord.w >= block.w ||
      unaligned_coord.c >= block.c) {
    QXDK_INTERNAL_ERROR("invalid unaligned_coord_within_first_block");
  }
  // Reads from the block origin and cuts the leading part off afterwards: coordinate 3 with 10
  // elements reads 13 and keeps elements 3 to 12. The skipped elements are still counted as bytes
  // read.
  const T4<uint32_t> extent = unaligned_coord + dims;
  const SramAccessSegment segment = BuildFeatureSramAccess(module, extent, layout, tensor_range, tensor_stride);
  const std::vector<FeatureValue<T>> data = ReadFeatureFromSram<T>(module, stream_name, extent, layout, segment, true);
  return GetRoiData(data, extent, Roi(Signed(unaligned_coord), dims));
}

// Takes `align_mode` by value, so the modes that the aligned write clears do not reach the caller.
template <typename T>
void WriteFeatureToSram(V31ComputingModule& module, const std::string& stream_name, const T4<uint32_t>& dims,
                        uint32_t series, const isa::V31TensorRange& tensor_range,
                        const isa::V31TensorStride& tensor_stride, const std::vector<FeatureValue<T>>& data,
                        T4<uint32_t> align_mode, const T4<uint32_t>& offset) {
  const uint32_t layout = OwnerOf(module).march_config().GetLayoutBySeries(series, FeatureElement<T>::kBits);
  const uint32_t order_type = GetLayoutOrderType(layout);
  // The segment must span the offset as well, because the aligned write addresses SRAM from the
  // origin of the first block; `dims` and the offset are still passed on separately to place the
  // data.
  const T4<uint32_t> extent = offset + dims;
  const SramAccessSegment segment = BuildFeatureSramAccess(module, extent, layout, tensor_range, tensor_stride);
  WriteAlignedFeatureToSram<T>(module, stream_name, dims, segment, data, align_mode, series, order_type, offset);
}

uint32_t CheckLoadStoreByteCounts(const V31LoadStoreModule& module) {
  constexpr uint32_t kWordBytes = 8;
  constexpr uint32_t kDdrUnit = 16;
  const uint32_t repeats = module.GetRepeatCount();
  const isa::V31LoadStoreSramSize& sram = module.sram_size;
  const isa::V31LoadStoreDdrSize& ddr = module.ddr_size;
  // The size registers hold extents minus one. SRAM sizes 0, 0, 1, 3 give 8 words, or 64 bytes per
  // repeat; DDR sizes 3, 0, 0 give 4 units of 16, also 64, so the two sides agree.
  const uint32_t sram_extent =
      T4<uint32_t>(sram.GetSramSize0() + 1, sram.GetSramSize1() + 1, sram.GetSramSize2() + 1, sram.GetSramSize3() + 1)
          .reduceMultiply();
  // The factors go through a T4, padded with 1, so that this product gets the same 32-bit overflow
  // check as the extents; a plain multiplication would wrap unnoticed.
  const uint32_t sram_bytes = T4<uint32_t>(sram_extent, kWordBytes, repeats, 1).reduceMultiply();
  const uint32_t ddr_extent =
      T4<uint32_t>(ddr.GetDdrSize0() + 1, ddr.GetDdrSize1() + 1, ddr.GetDdrSize2() + 1, 1).reduceMultiply();
  const uint32_t ddr_bytes = T4<uint32_t>(ddr_extent, kDdrUnit, repeats, 1).reduceMultiply();
  if (sram_bytes != ddr_bytes) AbortInstructionError();
  return sram_bytes;
}

void CheckSecondSizeFitsElementWidth(const V31EltwiseModule& module) {
  const uint32_t bits = CheckTensorBitWidth(module.fout_range, {8, 16, 32});
  // The shift is done in 64 bits because shifting a 32-bit 1 by 32 is undefined. At 8 bits a
  // register value of 255 passes and 256 ends the instruction.
  if (uint64_t{module.a_size.GetSizeC()} >= (uint64_t{1} << bits)) AbortInstructionError();
}

// The template bodies are defined in this source file, so other sources can link only against the
// element types instantiated here. A new type needs a FeatureElement specialisation and a line
// below.
#define QXDK_INSTANTIATE_FEATURE_IO(T)                                                                         \
  template std::vector<FeatureValue<T>> ReadFeatureFromSram<T>(                                                \
      V31ComputingModule&, const std::string&, const T4<uint32_t>&, uint32_t, const SramAccessSegment&, bool); \
  template void WriteAlignedFeatureToSram<T>(V31ComputingModule&, const std::string&, const T4<uint32_t>&,     \
                                             const SramAccessSegment&, const std::vector<FeatureValue<T>>&,    \
                                             T4<uint32_t>&, uint32_t, uint32_t, const T4<uint32_t>&);          \
  template std::vector<FeatureValue<T>> V31ReadFeatureUnaligned<T>(                                            \
      V31ComputingModule&, const std::string&, const T4<uint32_t>&, uint32_t, const isa::V31TensorRange&,      \
      const isa::V31TensorStride&, const T4<uint32_t>&);                                                       \
  template void WriteFeatureToSram<T>(V31ComputingModule&, const std::string&, const T4<uint32_t>&, uint32_t,  \
                                      const isa::V31TensorRange&, const isa::V31TensorStride&,                 \
                                      const std::vector<FeatureValue<T>>&, T4<uint32_t>, const T4<uint32_t>&);
// int4 needs its own instantiation although it shares int8_t as value type, since its width and
// element type differ.
QXDK_INSTANTIATE_FEATURE_IO(int32_t)
QXDK_INSTANTIATE_FEATURE_IO(int16_t)
QXDK_INSTANTIATE_FEATURE_IO(int8_t)
QXDK_INSTANTIATE_FEATURE_IO(int4)
#undef QXDK_INSTANTIATE_FEATURE_IO

}  // namespace qxdk
