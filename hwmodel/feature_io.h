// Feature blocks between the second-generation computing units and the simulated SRAM: reads that
// walk an access segment and hand back plain NHWC data, writes that pad or merge NHWC data up to
// whole layout blocks, the repetition split of ranged segments, the per-instruction SRAM byte
// totals, and the size checks of the load, store and element-wise units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/t4.h"
#include "common/tqf_base.h"
#include "inst/tensor_data.h"
#include "isa/v31/v31_binst.h"

namespace qxdk {

class V31ComputingModule;
class V31EltwiseModule;
class V31LoadStoreModule;
struct SramAccessSegment;

/// The stream name of an access that is entered into no record, reported by nobody and compared
/// with no SRAM record.
inline constexpr const char* kDoNotRecordStream = "do not record";

/// One member of the feature family per element width. `Value` is what the caller holds per
/// element: 4-bit values are sign-extended into a byte each and packed two to a byte in SRAM (the
/// first in the low nibble).
template <typename T>
struct FeatureElement;
template <>
struct FeatureElement<int32_t> {
  using Value = int32_t;
  static constexpr uint32_t kElementType = 3;
  static constexpr uint32_t kBits = 32;
};
template <>
struct FeatureElement<int16_t> {
  using Value = int16_t;
  static constexpr uint32_t kElementType = 2;
  static constexpr uint32_t kBits = 16;
};
template <>
struct FeatureElement<int8_t> {
  using Value = int8_t;
  static constexpr uint32_t kElementType = 1;
  static constexpr uint32_t kBits = 8;
};
template <>
struct FeatureElement<int4> {
  using Value = int8_t;
  static constexpr uint32_t kElementType = 13;
  static constexpr uint32_t kBits = 4;
};
template <typename T>
using FeatureValue = typename FeatureElement<T>::Value;

/// The timing record of the unit's current instruction (its `tqf_index` in the owner's records);
/// an index outside the records is an internal error.
TQFBase& CurrentTimingRecord(const V31ComputingModule& module);
/// The SRAM byte totals of a timing record: the bytes the instruction read from and wrote to SRAM
/// are the two words after the record id.
inline uint64_t& SramReadTotal(TQFBase& record) { return record.first_word; }
inline uint64_t& SramWriteTotal(TQFBase& record) { return record.second_word; }

/// The feature of `dims` (NHWC) held in `layout` along `segment`. The read covers whole blocks and
/// drops their padding; with `count_bytes` the bytes moved join the current record's SRAM read
/// total. Unless `stream_name` is kDoNotRecordStream the access is reported, combined into the
/// unit's record of that name (which must exist: "unknown port name <name>") and the pending read
/// records of the instruction are compared. A ranged segment is read one repetition at a time.
template <typename T>
std::vector<FeatureValue<T>> ReadFeatureFromSram(V31ComputingModule& module, const std::string& stream_name,
                                                 const T4<uint32_t>& dims, uint32_t layout,
                                                 const SramAccessSegment& segment, bool count_bytes);

/// Writes `data` (NHWC over `dims`) into the layout of `series` in `order_type`, starting at
/// `unaligned_coord` inside its first block. Per direction `align_mode` says what fills the block
/// padding: 0 none may be needed, 1 zeros, 2 what SRAM already holds; the mode of a direction
/// that already ends on a block boundary is set to 0. Padding with zeros counts its bytes in the
/// SRAM write total; keeping SRAM contents (or starting inside a block) reads the blocks back and
/// leaves only the bytes of `dims` in the total. The access is reported, combined into the unit's
/// record `stream_name` and checked against the SRAM records of the instruction.
template <typename T>
void WriteAlignedFeatureToSram(V31ComputingModule& module, const std::string& stream_name, const T4<uint32_t>& dims,
                               const SramAccessSegment& segment, const std::vector<FeatureValue<T>>& data,
                               T4<uint32_t>& align_mode, uint32_t series, uint32_t order_type,
                               const T4<uint32_t>& unaligned_coord);

/// Reads the feature of `dims` that starts at `unaligned_coord` inside its first block of the
/// layout of `series`, addressed by the two registers; bytes are counted. Each coordinate must lie
/// below the block ("invalid unaligned_coord_within_first_block").
template <typename T>
std::vector<FeatureValue<T>> V31ReadFeatureUnaligned(V31ComputingModule& module, const std::string& stream_name,
                                                     const T4<uint32_t>& dims, uint32_t series,
                                                     const isa::V31TensorRange& tensor_range,
                                                     const isa::V31TensorStride& tensor_stride,
                                                     const T4<uint32_t>& unaligned_coord);

/// The write entry of the unit bodies: the segment of `offset` + `dims` in the layout of `series`
/// addressed by the two registers, then WriteAlignedFeatureToSram in the layout's own order.
template <typename T>
void WriteFeatureToSram(V31ComputingModule& module, const std::string& stream_name, const T4<uint32_t>& dims,
                        uint32_t series, const isa::V31TensorRange& tensor_range,
                        const isa::V31TensorStride& tensor_stride, const std::vector<FeatureValue<T>>& data,
                        T4<uint32_t> align_mode, const T4<uint32_t>& offset);

/// The bytes of one transfer of a load or store unit: the SRAM side (the four extents x 8-byte
/// words x repeats) must equal the DDR side (the three extents x 16 x repeats), else the
/// instruction error. A product above 32 bits is an internal error.
uint32_t CheckLoadStoreByteCounts(const V31LoadStoreModule& module);

/// The channel extent (minus one) of the element-wise unit's second size register must be below
/// 2 to the power of the output width (8, 16 or 32 bits), else the instruction error.
void CheckSecondSizeFitsElementWidth(const V31EltwiseModule& module);

}  // namespace qxdk
