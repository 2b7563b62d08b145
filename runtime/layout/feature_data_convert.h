// The conversion of a feature's stored bytes (all batches of a run instance) into native order,
// without padding, as int32 or as float32, with the run-length decoders of encoded outputs.
#pragma once

#include <cstdint>

extern "C" {

/// The data works of qxrtRiGetFeatureData: what the caller gets back.
enum qxrt_data_work_t : int32_t {
  WORK_MALLOC_AS_STORED = 0,               ///< the stored bytes, layout and padding kept
  WORK_MALLOC_NATIVE_PADDING = 1,          ///< native order, aligned dimensions
  WORK_MALLOC_NATIVE_NOPADDING = 2,        ///< native order, valid dimensions
  WORK_MALLOC_NATIVE_NOPADDING_INT32 = 3,  ///< as 2, every element as int32
  WORK_MALLOC_NATIVE_NOPADDING_FLOAT = 4,  ///< as 2, every element dequantised to float32
  WORK_GET_TNX_ADDRESS = 5,                ///< the feature's device address, no buffer
};

/// Converts the `batch_count` batches at `source` (each the feature's aligned total byte size
/// apart) into the form of `data_work` (1 to 4). On success `*data` is a new buffer from the
/// host-memory hooks, owned by the caller. Statuses: 7 no memory; 14 an element type without a
/// decoder or an int32 form; 39 another work; 41 a run-length stream that does not fill its lines
/// exactly or lies outside its batch; 56 a filter header size not a multiple of 4, a filter row
/// count beyond its block or too few quantisation values; 65 N blocks that do not match the
/// aligned dimensions, the header size and the batch size; the status of a layout, padding or
/// quantisation service.
int32_t qxrtInternalConvertFeatureData(void** data, uint32_t batch_count, const void* source, uint64_t feature,
                                       int32_t data_work);

/// The bounded run-length decoders, one per element width: from pair `*pair_index` of `pairs`
/// (value, run) on, with `pair_count` pairs in all, write exactly `count` elements into `dst` and
/// leave `*pair_index` at the next pair. 41 when a pair would pass `count` or the pairs end first.
int32_t qxrtInternalRleDecode8(uint32_t* pair_index, const void* pairs, uint32_t pair_count, void* dst, uint32_t count);
int32_t qxrtInternalRleDecode16(uint32_t* pair_index, const void* pairs, uint32_t pair_count, void* dst,
                                uint32_t count);
int32_t qxrtInternalRleDecode32(uint32_t* pair_index, const void* pairs, uint32_t pair_count, void* dst,
                                uint32_t count);
int32_t qxrtInternalRleDecode64(uint32_t* pair_index, const void* pairs, uint32_t pair_count, void* dst,
                                uint32_t count);

}  // extern "C"

namespace qxdk {

/// What the conversion reads of a feature: its dimensions, element type, layout, flags, header
/// size and quantisation values. Filled from a feature handle by ReadFeatureDataShape, or by hand.
struct FeatureDataShape {
  uint32_t aligned[4] = {};  ///< N, H, W, C
  uint32_t valid[4] = {};
  uint32_t element_type = 0;
  uint32_t layout = 0;
  int32_t operator_type = 0;
  uint8_t flags = 0;                ///< 0x01 big-endian, 0x10 scale values, 0x20 HWC RLE, 0x40 line RLE
  uint8_t flags_2 = 0;              ///< 0x01 with HWC RLE: every N block is one line
  uint32_t header_size = 0;         ///< per-N header of filter outputs
  uint32_t batch_bytes = 0;         ///< aligned total byte size of one batch
  const float* scales = nullptr;    ///< with flags 0x10
  const uint8_t* shifts = nullptr;  ///< without it
  uint32_t value_count = 0;         ///< quantisation values present
};

/// The filter operator type, whose outputs carry a per-N header and a row count.
inline constexpr int32_t kFilterOperatorType = 8;

/// The shape of `feature` (statuses of the feature queries).
int32_t ReadFeatureDataShape(FeatureDataShape* shape, uint64_t feature);
/// qxrtInternalConvertFeatureData over a shape; `source` holds batch_count x batch_bytes bytes.
int32_t ConvertFeatureData(void** data, uint32_t batch_count, const uint8_t* source, const FeatureDataShape& shape,
                           int32_t data_work);

}  // namespace qxdk
