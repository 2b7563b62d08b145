// The conversion of a feature's stored bytes into native order, without padding, as int32 or as
// float32: run-length expansion, layout conversion, filter headers and rows, dequantisation.
#include "runtime/layout/feature_data_convert.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/layout/padding.h"
#include "runtime/layout/quantize.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

namespace {

// A buffer from the host-memory hooks, zeroed, given back unless released to the caller.
class HostBuffer {
 public:
  HostBuffer() = default;
  ~HostBuffer() {
    if (data_ != nullptr) g_qxrt_memory_hook.free_hook(data_);
  }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  // The size is raised to at least 1, so a request for zero bytes still yields a pointer and null
  // means only a failed allocation. The zeroing matters later: bytes that no step writes, such as
  // filter rows past the row count, reach the caller as zeros. Take overwrites data_ without
  // freeing it, so it must be called on an empty buffer.
  bool Take(uint64_t bytes) {
    data_ = static_cast<uint8_t*>(g_qxrt_memory_hook.malloc_hook(static_cast<size_t>(bytes != 0 ? bytes : 1)));
    if (data_ != nullptr) std::memset(data_, 0, static_cast<size_t>(bytes));
    return data_ != nullptr;
  }
  uint8_t* get() const { return data_; }
  void Reset() {
    if (data_ != nullptr) g_qxrt_memory_hook.free_hook(data_);
    data_ = nullptr;
  }
  // Ownership passes to the caller here. The destructor then finds null and frees nothing, which
  // is why each success path ends with Release while every early return gives its buffers back by
  // itself.
  uint8_t* Release() {
    uint8_t* d = data_;
    data_ = nullptr;
    return d;
  }

 private:
  uint8_t* data_ = nullptr;
};

// Expands (value, run) pairs, both of type T, until exactly `count` elements are written. With
// count 10, the pairs (5,4) and (7,6) write 4 and then 6 elements and use two pairs. `*pair_index`
// carries the position from one call to the next and is advanced only on success. A count of 0
// reads no pair, and a run of 0 uses up a pair without writing.
template <typename T>
int32_t RleDecode(uint32_t* pair_index, const void* pairs, uint32_t pair_count, void* dst, uint32_t count) {
  const auto* p = static_cast<const uint8_t*>(pairs);
  auto* out = static_cast<uint8_t*>(dst);
  uint32_t index = *pair_index;
  uint64_t written = 0;
  while (written < count) {
    // The pairs end before the line is full: the stream is too short for it.
    if (index >= pair_count) return qxrtErrorInvalidRle;
    T value;
    T run;
    // Copied with memcpy because the pairs are read from a byte stream that need not be aligned
    // for T. An 8-bit run holds at most 255, so a longer stretch of one value takes several pairs.
    std::memcpy(&value, p + uint64_t{2} * index * sizeof(T), sizeof(T));
    std::memcpy(&run, p + (uint64_t{2} * index + 1) * sizeof(T), sizeof(T));
    ++index;
    const uint64_t r = static_cast<uint64_t>(run);
    // Compared as what is left, so that a run near 2^64 cannot wrap past the count.
    if (r > count - written) return qxrtErrorInvalidRle;
    if constexpr (sizeof(T) == 1) {
      std::memset(out + written, value, static_cast<size_t>(r));
    } else {
      for (uint64_t i = 0; i < r; ++i) std::memcpy(out + (written + i) * sizeof(T), &value, sizeof(T));
    }
    written += r;
  }
  *pair_index = index;
  return qxrtSuccess;
}

using RleDecoder = int32_t (*)(uint32_t*, const void*, uint32_t, void*, uint32_t);

// Only the element width selects the decoder, since values are copied bit for bit and their sign
// plays no part. Types not listed here, float32 among them, give null, which ExpandRle turns into
// an illegal element type status.
RleDecoder DecoderOf(uint32_t element_type) {
  switch (element_type) {
    case ELEMENT_TYPE_INT8:
    case ELEMENT_TYPE_UINT8:
      return qxrtInternalRleDecode8;
    case ELEMENT_TYPE_INT16:
    case ELEMENT_TYPE_UINT16:
      return qxrtInternalRleDecode16;
    case ELEMENT_TYPE_INT32:
    case ELEMENT_TYPE_UINT32:
      return qxrtInternalRleDecode32;
    case ELEMENT_TYPE_INT64:
    case ELEMENT_TYPE_UINT64:
      return qxrtInternalRleDecode64;
    default:
      return nullptr;
  }
}

// The pairs a stream may use: its announced count, cut at the end of the bytes that hold it.
// Negative counts and headers outside the bytes are invalid streams.
bool PairLimit(const uint8_t* src, uint64_t offset, uint64_t src_bytes, uint32_t element_size, uint32_t* announced,
               uint32_t* limit) {
  // Each stream starts with 16 bytes of which the first four hold the pair count; the pairs follow
  // directly after them.
  if (offset + 16 > src_bytes) return false;
  const int32_t p = RdI32(src + offset);
  if (p < 0) return false;
  // A pair takes two elements. With offset 0, 64 source bytes and 1-byte elements, (64 - 0 - 16) /
  // 2 = 24 pairs fit; an announced 30 is then limited to 24, and the decoder fails if the data
  // needs a 25th.
  const uint64_t available = (src_bytes - offset - 16) / (uint64_t{2} * element_size);
  *announced = static_cast<uint32_t>(p);
  *limit = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(p), available));
  return true;
}

// The HWC decoding of one batch: N blocks of H lines of W elements each.
int32_t DecodeRleBlocks(const uint8_t* src, uint8_t* dst, uint64_t batch_bytes, const uint64_t dims[4],
                        uint32_t element_size, RleDecoder decode) {
  const uint64_t n_dim = dims[0], h_dim = dims[1], w_dim = dims[2], c_dim = dims[3];
  for (uint64_t n = 0; n < n_dim; ++n) {
    const uint64_t block = n * RunLengthBlockBytes(h_dim * w_dim * c_dim, element_size);
    uint32_t announced = 0;
    uint32_t limit = 0;
    if (!PairLimit(src, block, batch_bytes, element_size, &announced, &limit)) return qxrtErrorInvalidRle;
    // One index serves all H lines of the block, so the pairs run on from line to line. A single
    // run still cannot cross a line end, because each decode call refuses a run longer than what
    // its own line has left.
    uint32_t index = 0;
    for (uint64_t h = 0; h < h_dim; ++h) {
      const uint64_t offset = (h_dim * n + h) * w_dim * c_dim * element_size;
      // The decoder knows only its element count, not the size of `dst`, so the end of the line is
      // checked against the batch before anything is written.
      if (offset + w_dim * element_size > batch_bytes) return qxrtErrorInvalidRle;
      const int32_t status = decode(&index, src + block + 16, limit, dst + offset, static_cast<uint32_t>(w_dim));
      if (status != qxrtSuccess) return status;
    }
    // All announced pairs must have been used. Pairs left over mean that the stream and the
    // dimensions disagree, even though every line was filled.
    if (index != announced) return qxrtErrorInvalidRle;
  }
  return qxrtSuccess;
}

// The expansion of every batch of a run-length-encoded feature into `dst`.
int32_t ExpandRle(const uint8_t* source, uint8_t* dst, uint32_t batch_count, const FeatureDataShape& s,
                  uint32_t element_size) {
  const RleDecoder decode = DecoderOf(s.element_type);
  if (decode == nullptr) return qxrtErrorIllegalElementType;
  const uint64_t a = s.batch_bytes;
  for (uint32_t b = 0; b < batch_count; ++b) {
    const uint8_t* src = source + b * a;
    uint8_t* out = dst + b * a;
    if (IsRunLengthPerBlock(s.flags, s.flags_2)) {
      uint64_t dims[4] = {s.aligned[0], s.aligned[1], s.aligned[2], s.aligned[3]};
      // This flag folds H and W into one line, so that runs may cross the ends of rows. An aligned
      // 1x4x8x1 tensor is decoded as one line of 32 elements instead of four lines of 8. The
      // product of the dimensions is unchanged, and with it the block stride.
      if ((s.flags_2 & 0x01) != 0) {
        dims[2] = uint64_t{s.aligned[1]} * s.aligned[2];
        dims[1] = 1;
      }
      const int32_t status = DecodeRleBlocks(src, out, a, dims, element_size, decode);
      if (status != qxrtSuccess) return status;
      continue;
    }
    // Here each line has its own stream, with its own 16-byte start and pair count. The stream
    // lies at the same offset in the source as its expanded line in the output, and the pair index
    // restarts at 0 for each line.
    for (uint64_t n = 0; n < s.aligned[0]; ++n) {
      for (uint64_t h = 0; h < s.aligned[1]; ++h) {
        const uint64_t offset = (uint64_t{s.aligned[1]} * n + h) * s.aligned[2] * s.aligned[3] * element_size;
        uint32_t announced = 0;
        uint32_t limit = 0;
        if (!PairLimit(src, offset, a, element_size, &announced, &limit)) return qxrtErrorInvalidRle;
        uint32_t index = 0;
        const int32_t status = decode(&index, src + offset + 16, limit, out + offset, s.aligned[2]);
        if (status != qxrtSuccess) return status;
      }
    }
  }
  return qxrtSuccess;
}

// The casts keep their values because ConvertFeatureData refuses aligned dimensions above
// 0x7fffffff and valid ones above the aligned.
qxrt_nhwc_t Nhwc(const uint32_t d[4]) {
  return {static_cast<int32_t>(d[0]), static_cast<int32_t>(d[1]), static_cast<int32_t>(d[2]),
          static_cast<int32_t>(d[3])};
}

// The per-N block of a header-carrying feature: A divisible by the aligned N and each block the
// aligned tensor of one N plus the header.
int32_t CheckBlocks(const FeatureDataShape& s, uint32_t element_size, uint32_t header, uint64_t* block_bytes) {
  const uint64_t a = s.batch_bytes;
  const uint64_t one_n = uint64_t{s.aligned[1]} * s.aligned[2] * s.aligned[3] * element_size;
  // The match must be exact, so spare bytes after a block are refused too. For aligned 2x4x4x8 of
  // int8 with a 16-byte header one N takes 128 bytes, so a batch must have 288: 288 / 2 = 144 =
  // 128 + 16. The division relies on the aligned N being non-zero, which ConvertFeatureData checks
  // first.
  if (a % s.aligned[0] != 0 || a / s.aligned[0] != one_n + header) return qxrtErrorInvalidDimensionNum;
  *block_bytes = a / s.aligned[0];
  return qxrtSuccess;
}

// Dequantises `count` channel-indexed elements (rows of `c`) of `in` into `out`.
int32_t Unquantize(float* out, const FeatureDataShape& s, uint32_t n, uint32_t h, uint32_t w, uint32_t c,
                   const void* in) {
  // Flag 0x10 chooses between float scales and shifts; ReadFeatureDataShape fills only the
  // matching pointer. ConvertFeatureData has already checked that it is present and has a value
  // for each valid channel.
  if ((s.flags & 0x10) != 0) return qxrtUnquantizeByScale(out, s.element_type, n, h, w, c, s.scales, in);
  return qxrtUnquantize(out, s.element_type, n, h, w, c, s.shifts, in);
}

// The header words of a filter block as floats, each word converted exactly.
void HeaderToFloats(float* out, const uint8_t* header, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes / 4; ++i) {
    // The number is converted, not its bit pattern: a header word of 3 becomes 3.0f. A word and a
    // float are both 4 bytes, so the header keeps its length in the float output.
    const float f = static_cast<float>(Rd32(header + 4 * i));
    std::memcpy(reinterpret_cast<uint8_t*>(out) + 4 * i, &f, 4);
  }
}

// Works 2 and 4 without run-length encoding: vector by vector from the device layout.
int32_t ConvertDirect(void** data, uint32_t batch_count, const uint8_t* source, const FeatureDataShape& s, int32_t work,
                      uint32_t element_size, uint32_t header) {
  // Float32 data already has the form that the float work returns, so it takes the plain copy path
  // and needs no scales or shifts.
  const bool to_float = work == WORK_MALLOC_NATIVE_NOPADDING_FLOAT && s.element_type != ELEMENT_TYPE_FLOAT32;
  const uint32_t out_size = work == WORK_MALLOC_NATIVE_NOPADDING_FLOAT ? 4 : element_size;
  const uint64_t vector_out = uint64_t{s.valid[3]} * out_size;
  // The output has only the valid dimensions, plus the header for each N. A valid 1x2x2x3 int8
  // tensor as float has vectors of 3 * 4 = 12 bytes and 2 * 2 * 12 = 48 bytes per N.
  const uint64_t per_n = uint64_t{s.valid[1]} * s.valid[2] * vector_out + header;
  HostBuffer result;
  if (!result.Take(uint64_t{batch_count} * s.valid[0] * per_n)) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  // Sized by the aligned C, as the layout conversion delivers a full vector with its padding; only
  // the valid C elements of it go into the output.
  std::vector<uint8_t> vector(uint64_t{s.aligned[3]} * element_size);
  const bool big_endian = (s.flags & 0x01) != 0;
  uint8_t* out = result.get();
  // One (n, h) row of vectors from `tensor` of extent `dims`; the first failure is kept and the
  // rest of the row still converted.
  auto row = [&](const uint8_t* tensor, qxrt_nhwc_t dims, int32_t n, int32_t h) {
    int32_t first = qxrtSuccess;
    for (uint32_t w = 0; w < s.valid[2]; ++w) {
      int32_t status = qxrtConvertLayoutToNative111C(vector.data(), tensor, s.layout, s.element_type, dims,
                                                     big_endian ? 1 : 0, n, h, static_cast<int32_t>(w));
      if (status == qxrtSuccess) {
        if (to_float) {
          status = Unquantize(reinterpret_cast<float*>(out), s, 1, 1, 1, s.valid[3], vector.data());
        } else {
          std::memcpy(out, vector.data(), static_cast<size_t>(uint64_t{s.valid[3]} * element_size));
        }
      }
      if (status != qxrtSuccess && first == qxrtSuccess) first = status;
      out += vector_out;
    }
    return first;
  };
  // Layouts whose channel vectors can be taken one by one are converted whole: the first vector
  // tells (a layout whose zig-zag names C cannot, and keeps the vector-by-vector path and its status).
  HostBuffer whole;
  // The order of the conditions matters: the allocation comes last, so filters and layouts that
  // fail the probe leave `whole` empty, and the loop below uses that to choose its path. The first
  // vector of the first batch decides for all batches.
  if (s.operator_type != kFilterOperatorType &&
      qxrtConvertLayoutToNative111C(vector.data(), source, s.layout, s.element_type, Nhwc(s.aligned),
                                    big_endian ? 1 : 0, 0, 0, 0) == qxrtSuccess &&
      !whole.Take(uint64_t{s.aligned[0]} * s.aligned[1] * s.aligned[2] * s.aligned[3] * element_size)) {
    return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  }
  for (uint32_t b = 0; b < batch_count; ++b) {
    const uint8_t* batch = source + uint64_t{b} * s.batch_bytes;
    if (s.operator_type != kFilterOperatorType && whole.get() != nullptr) {
      // The whole tensor into native order once, then the vectors from there: the same values as
      // vector by vector, at the cost of one pass.
      int32_t status =
          qxrtConvertLayout(whole.get(), 0, batch, s.layout, s.element_type, big_endian ? 1 : 0, Nhwc(s.aligned));
      const uint64_t in_vector = uint64_t{s.aligned[3]} * element_size;
      for (uint64_t n = 0; status == qxrtSuccess && n < s.valid[0]; ++n) {
        for (uint64_t h = 0; status == qxrtSuccess && h < s.valid[1]; ++h) {
          // Positions count in aligned vectors, so the padding is stepped over. With aligned H 4
          // and W 8, n = 1 and h = 2 start at vector (1 * 4 + 2) * 8 = 48. Only the valid W
          // vectors are then read before the next row start is computed afresh.
          const uint8_t* at = whole.get() + ((n * s.aligned[1] + h) * s.aligned[2]) * in_vector;
          for (uint32_t w = 0; status == qxrtSuccess && w < s.valid[2]; ++w, at += in_vector, out += vector_out) {
            if (to_float) {
              status = Unquantize(reinterpret_cast<float*>(out), s, 1, 1, 1, s.valid[3], at);
            } else {
              std::memcpy(out, at, static_cast<size_t>(uint64_t{s.valid[3]} * element_size));
            }
          }
        }
      }
      if (status != qxrtSuccess) return QXRT_TRACED(status);
      continue;
    }
    if (s.operator_type != kFilterOperatorType) {
      for (uint32_t n = 0; n < s.valid[0]; ++n) {
        for (uint32_t h = 0; h < s.valid[1]; ++h) {
          const int32_t status = row(batch, Nhwc(s.aligned), static_cast<int32_t>(n), static_cast<int32_t>(h));
          if (status != qxrtSuccess) return QXRT_TRACED(status);
        }
      }
      continue;
    }
    uint64_t block_bytes = 0;
    int32_t status = CheckBlocks(s, element_size, header, &block_bytes);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    if (header % 4 != 0) return QXRT_TRACED(qxrtErrorInvalidOutputData);
    // A header before each N breaks the even spacing of a plain tensor, so each block is converted
    // as a tensor of its own with N = 1, and row() below is called with n = 0.
    const qxrt_nhwc_t block_dims = {1, static_cast<int32_t>(s.aligned[1]), static_cast<int32_t>(s.aligned[2]),
                                    static_cast<int32_t>(s.aligned[3])};
    for (uint32_t n = 0; n < s.valid[0]; ++n) {
      const uint8_t* block = batch + n * block_bytes;
      if (to_float) {
        HeaderToFloats(reinterpret_cast<float*>(out), block, header);
      } else {
        std::memcpy(out, block, header);
      }
      // Only the header is skipped here, because row() itself moves `out` on by one output vector
      // for each w.
      out += header;
      for (uint32_t h = 0; h < s.valid[1]; ++h) {
        status = row(block + header, block_dims, 0, static_cast<int32_t>(h));
        if (status != qxrtSuccess) return QXRT_TRACED(status);
      }
    }
  }
  *data = result.Release();
  return qxrtSuccess;
}

// Element conversion of the compacted pieces (per-N blocks with a header, else whole batches).
struct Pieces {
  uint64_t count;     // pieces in all batches
  uint64_t elements;  // elements of one piece
  uint32_t dims[4];   // the piece's valid dimensions
};

// Widens each piece to int32. The header words are copied unchanged, then the elements are
// sign-extended, copied, or quantised from float32. `in` moves by the stored element width and
// `out` by whole int32 values, so the two drift apart as the pieces go on. Unsigned and 64-bit
// types end in the illegal element type status.
int32_t ToInt32(int32_t* out, const uint8_t* in, const FeatureDataShape& s, const Pieces& p, uint32_t header) {
  for (uint64_t i = 0; i < p.count; ++i) {
    std::memcpy(out, in, header);
    out += header / 4;
    in += header;
    switch (s.element_type) {
      case ELEMENT_TYPE_INT8:
        // The cast to int8_t comes first so that the sign survives: the byte 0xFE becomes -2, not
        // 254.
        for (uint64_t e = 0; e < p.elements; ++e) out[e] = static_cast<int8_t>(in[e]);
        in += p.elements;
        break;
      case ELEMENT_TYPE_INT16:
        for (uint64_t e = 0; e < p.elements; ++e) {
          int16_t v;
          std::memcpy(&v, in + 2 * e, 2);
          out[e] = v;
        }
        in += 2 * p.elements;
        break;
      case ELEMENT_TYPE_INT32:
        std::memcpy(out, in, static_cast<size_t>(4 * p.elements));
        in += 4 * p.elements;
        break;
      // Float32 values are quantised to int32 with the feature's own scales or shifts, the same
      // choice by flag 0x10 that Unquantize makes in the other direction.
      case ELEMENT_TYPE_FLOAT32: {
        const int32_t status = (s.flags & 0x10) != 0
                                   ? qxrtQuantizeByScale(out, ELEMENT_TYPE_INT32, p.dims[0], p.dims[1], p.dims[2],
                                                         p.dims[3], s.scales, reinterpret_cast<const float*>(in))
                                   : qxrtQuantize(out, ELEMENT_TYPE_INT32, p.dims[0], p.dims[1], p.dims[2], p.dims[3],
                                                  s.shifts, reinterpret_cast<const float*>(in));
        if (status != qxrtSuccess) return status;
        in += 4 * p.elements;
        break;
      }
      default:
        return qxrtErrorIllegalElementType;
    }
    out += p.elements;
  }
  return qxrtSuccess;
}

int32_t ToFloat(float* out, const uint8_t* in, const FeatureDataShape& s, const Pieces& p, uint32_t header,
                uint32_t element_size) {
  for (uint64_t i = 0; i < p.count; ++i) {
    HeaderToFloats(out, in, header);
    out += header / 4;
    in += header;
    // The piece's dimensions are passed whole, with C last, so that one call covers all its
    // vectors and the per-channel values start again with each vector.
    const int32_t status = Unquantize(out, s, p.dims[0], p.dims[1], p.dims[2], p.dims[3], in);
    if (status != qxrtSuccess) return status;
    out += p.elements;
    in += p.elements * element_size;
  }
  return qxrtSuccess;
}

// Works 1 to 4 through a native copy of the whole aligned tensor.
int32_t ConvertGeneral(void** data, uint32_t batch_count, const uint8_t* source, const FeatureDataShape& s,
                       int32_t work, uint32_t element_size, uint32_t header) {
  const uint64_t a = s.batch_bytes;
  const uint64_t total = uint64_t{batch_count} * a;
  HostBuffer native;
  // The native copy keeps the batch stride of the source, so one offset, b * a, serves both sides,
  // and batch bytes beyond the tensor stay zero.
  if (!native.Take(total)) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  HostBuffer expanded;
  if (IsRunLengthStored(s.flags, s.flags_2)) {
    if (!expanded.Take(total)) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
    const int32_t status = ExpandRle(source, expanded.get(), batch_count, s, element_size);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    // From here on the expanded bytes stand in for the source. They are still in the stored layout
    // and byte order, so the conversion below applies to them just as to data that was never
    // encoded.
    source = expanded.get();
  }
  const bool big_endian = (s.flags & 0x01) != 0;
  const bool filter = s.operator_type == kFilterOperatorType;
  uint64_t block_bytes = 0;
  // Runs before any block is touched, because the filter loop and the padding removal step by
  // block_bytes. Without a header and for other operators it stays 0 and is not used as a stride.
  if (header != 0 || filter) {
    const int32_t status = CheckBlocks(s, element_size, header, &block_bytes);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
  }
  for (uint32_t b = 0; b < batch_count; ++b) {
    const uint8_t* src = source + b * a;
    uint8_t* dst = native.get() + b * a;
    if (filter) {
      const uint64_t row_bytes = uint64_t{s.aligned[3]} * element_size;
      for (uint32_t n = 0; n < s.aligned[0]; ++n) {
        const uint8_t* block = src + n * block_bytes;
        std::memcpy(dst + n * block_bytes, block, header);
        // The row count is the block's first word; rows past the block are refused.
        const int32_t rows = block_bytes >= 4 ? RdI32(block) : 0;
        // A row is one aligned C vector. With C 16 of int16 a row has 32 bytes, so a block of 1040
        // bytes with a 16-byte header holds at most 1024 / 32 = 32 rows. CheckBlocks has made the
        // block at least as long as the header, so the subtraction cannot wrap.
        if (rows < 0 || static_cast<uint64_t>(rows) * row_bytes > block_bytes - header) {
          return QXRT_TRACED(qxrtErrorInvalidOutputData);
        }
        std::memcpy(dst + n * block_bytes + header, block + header, static_cast<size_t>(rows * row_bytes));
      }
      continue;
    }
    const int32_t status =
        qxrtConvertLayout(dst, 0, src, s.layout, s.element_type, big_endian ? 1 : 0, Nhwc(s.aligned));
    if (status != qxrtSuccess) return QXRT_TRACED(status);
  }
  // Frees the expansion before more buffers are allocated. `source` may still point into it, so
  // nothing below may read `source`; all later steps work from `native`.
  expanded.Reset();
  if (work == WORK_MALLOC_NATIVE_PADDING) {
    *data = native.Release();
    return qxrtSuccess;
  }
  // Padding removed batch by batch; with a header each N block keeps it in front of its values.
  Pieces pieces;
  // With 2 batches of valid 3x4x5x6, a header gives 2 * 3 = 6 pieces of 120 elements, and no
  // header gives 2 pieces of 360. A piece is the longest stretch of values without a header inside
  // it.
  if (header != 0) {
    pieces = {uint64_t{batch_count} * s.valid[0],
              uint64_t{s.valid[1]} * s.valid[2] * s.valid[3],
              {1, s.valid[1], s.valid[2], s.valid[3]}};
  } else {
    pieces = {batch_count,
              uint64_t{s.valid[0]} * s.valid[1] * s.valid[2] * s.valid[3],
              {s.valid[0], s.valid[1], s.valid[2], s.valid[3]}};
  }
  const uint64_t piece_bytes = pieces.elements * element_size + header;
  HostBuffer compact;
  if (!compact.Take(pieces.count * piece_bytes)) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  for (uint32_t b = 0; b < batch_count; ++b) {
    const uint8_t* src = native.get() + b * a;
    if (header == 0) {
      // Without a header a batch is exactly one piece, so the output moves by piece_bytes while
      // the input moves by the full batch size.
      const int32_t status =
          qxrtRemovePadding(compact.get() + b * piece_bytes, Nhwc(s.valid), src, Nhwc(s.aligned), s.element_type);
      if (status != qxrtSuccess) return QXRT_TRACED(status);
      continue;
    }
    const uint32_t valid_block[4] = {1, s.valid[1], s.valid[2], s.valid[3]};
    const uint32_t aligned_block[4] = {1, s.aligned[1], s.aligned[2], s.aligned[3]};
    for (uint32_t n = 0; n < s.valid[0]; ++n) {
      uint8_t* out = compact.get() + (uint64_t{b} * s.valid[0] + n) * piece_bytes;
      // The source steps by the aligned block and the output by the compacted piece, each with its
      // header in front, so the header is copied separately and padding is removed only from the
      // values behind it.
      std::memcpy(out, src + n * block_bytes, header);
      const int32_t status = qxrtRemovePadding(out + header, Nhwc(valid_block), src + n * block_bytes + header,
                                               Nhwc(aligned_block), s.element_type);
      if (status != qxrtSuccess) return QXRT_TRACED(status);
    }
  }
  native.Reset();
  if (work == WORK_MALLOC_NATIVE_NOPADDING ||
      (work == WORK_MALLOC_NATIVE_NOPADDING_FLOAT && s.element_type == ELEMENT_TYPE_FLOAT32)) {
    *data = compact.Release();
    return qxrtSuccess;
  }
  if (work == WORK_MALLOC_NATIVE_NOPADDING_INT32 && s.element_type == ELEMENT_TYPE_INT32) {
    *data = compact.Release();
    return qxrtSuccess;
  }
  HostBuffer converted;
  // Every element becomes 4 bytes, while the header, already made of 4-byte words, keeps its size.
  // A piece of 360 int8 values without a header grows from 360 to 1440 bytes.
  if (!converted.Take(pieces.count * (pieces.elements * 4 + header))) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  const int32_t status =
      work == WORK_MALLOC_NATIVE_NOPADDING_INT32
          ? ToInt32(reinterpret_cast<int32_t*>(converted.get()), compact.get(), s, pieces, header)
          : ToFloat(reinterpret_cast<float*>(converted.get()), compact.get(), s, pieces, header, element_size);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  *data = converted.Release();
  return qxrtSuccess;
}

}  // namespace

// Checks everything the converters rely on, then picks one. Unencoded data without padding goes
// vector by vector or through one whole pass in ConvertDirect; encoded data, the padded work and
// the int32 work go through ConvertGeneral. `*data` is left as it was when a check fails, is null
// after a later failure, and on success holds a buffer that the caller must free through the
// host-memory hooks.
int32_t ConvertFeatureData(void** data, uint32_t batch_count, const uint8_t* source, const FeatureDataShape& s,
                           int32_t work) {
  if (data == nullptr || source == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  if (work < WORK_MALLOC_NATIVE_PADDING || work > WORK_MALLOC_NATIVE_NOPADDING_FLOAT) {
    return QXRT_TRACED(qxrtErrorInvalidDataWork);
  }
  uint32_t element_size = 0;
  int32_t status = qxrtGetElementSize(&element_size, s.element_type);
  // A size of 0 is refused even when the query succeeds, since the run-length code divides by the
  // element size.
  if (status != qxrtSuccess || element_size == 0) return QXRT_TRACED(status != qxrtSuccess ? status : 14);
  const uint32_t header = s.operator_type == kFilterOperatorType ? s.header_size : 0;
  // Dimensions that the batch bytes cannot hold would send every step below past its buffers.
  uint64_t one_batch = 0;
  for (int i = 0; i < 4; ++i) {
    if (s.aligned[i] == 0 || s.valid[i] == 0 || s.valid[i] > s.aligned[i] || s.aligned[i] > 0x7fffffffu) {
      return QXRT_TRACED(qxrtErrorInvalidDimensionNum);
    }
  }
  one_batch = (uint64_t{s.aligned[1]} * s.aligned[2] * s.aligned[3] * element_size + header) * s.aligned[0];
  // The batch may be longer than its tensor but not shorter. An aligned 1x4x8x16 tensor of int16
  // needs 4 * 8 * 16 * 2 = 1024 bytes, so 1000 batch bytes are refused and 1100 pass, although
  // blocks with a header must later fit exactly.
  if (one_batch > s.batch_bytes) return QXRT_TRACED(qxrtErrorInvalidDimensionNum);
  if (header % 4 != 0) return QXRT_TRACED(qxrtErrorInvalidOutputData);
  // The two cases that need quantisation values: integers to float, and float32 to int32. All
  // others only copy or widen, so missing values are no error for them.
  const bool dequantise = (work == WORK_MALLOC_NATIVE_NOPADDING_FLOAT && s.element_type != ELEMENT_TYPE_FLOAT32) ||
                          (work == WORK_MALLOC_NATIVE_NOPADDING_INT32 && s.element_type == ELEMENT_TYPE_FLOAT32);
  if (dequantise) {
    const bool present = (s.flags & 0x10) != 0 ? s.scales != nullptr : s.shifts != nullptr;
    if (!present || s.value_count < s.valid[3]) return QXRT_TRACED(qxrtErrorInvalidOutputData);
  }
  *data = nullptr;
  const bool rle = IsRunLengthStored(s.flags, s.flags_2);
  if (!rle && (work == WORK_MALLOC_NATIVE_NOPADDING || work == WORK_MALLOC_NATIVE_NOPADDING_FLOAT)) {
    return ConvertDirect(data, batch_count, source, s, work, element_size, header);
  }
  return ConvertGeneral(data, batch_count, source, s, work, element_size, header);
}

// Collects the shape in a local copy through the public queries and then from the feature's model
// entry. The first failing query stops the ones after it, and `*shape` is written only when
// everything succeeded.
int32_t ReadFeatureDataShape(FeatureDataShape* shape, uint64_t feature) {
  FeatureDataShape s;
  int32_t status = qxrtGetFeatureAlignedDimension(s.aligned, feature);
  if (status == qxrtSuccess) status = qxrtGetFeatureValidDimension(s.valid, feature);
  int32_t value = 0;
  if (status == qxrtSuccess) status = qxrtGetFeatureElementType(&value, feature);
  s.element_type = static_cast<uint32_t>(value);
  if (status == qxrtSuccess) status = qxrtGetFeatureLayoutType(&value, feature);
  s.layout = static_cast<uint32_t>(value);
  if (status == qxrtSuccess) status = qxrtGetFeatureOperatorType(&s.operator_type, feature);
  if (status == qxrtSuccess) status = qxrtGetFeatureAlignedTotalByteSize(&s.batch_bytes, feature);
  if (status != qxrtSuccess) return status;
  // The flags, header size and quantisation values of the feature's entry.
  const uint8_t* record = nullptr;
  // Setting the low 22 bits turns the feature handle into the one used to look up the model's
  // record. The same 22 bits of the original handle are the feature's index in the record's table,
  // so low bits of 3 select the fourth FeatureInfo.
  status = qxrtInternalGetModelInfoFromHandle(&record, feature | 0x3fffff);
  if (status != qxrtSuccess) return qxrtErrorInvalidFeatureHandle;
  const uint8_t* at = record + RdI32(record + 224) + (feature & 0x3fffff) * sizeof(FeatureInfo);
  FeatureInfo info;
  std::memcpy(&info, at, sizeof(info));
  s.flags = info.flags;
  s.flags_2 = info.flags_2;
  s.header_size = info.header_size;
  // Flag 0x08 takes the number of quantisation values from the first valid dimension instead of
  // the last. ConvertFeatureData compares this count with the valid C before any value is read.
  s.value_count = (info.flags & 0x08) != 0 ? info.valid_dims[0] : info.valid_dims[3];
  if ((info.flags & 0x10) != 0) {
    // The offset counts from the entry itself, so it is added to `at` and not to the local copy
    // `info`. The pointers lead into the model's own memory, and the shape must not be used after
    // that memory is gone.
    s.scales = reinterpret_cast<const float*>(at + info.values_offset);
  } else {
    s.shifts = at + info.values_offset;
  }
  *shape = s;
  return qxrtSuccess;
}

}  // namespace qxdk

extern "C" {

int32_t qxrtInternalRleDecode8(uint32_t* pair_index, const void* pairs, uint32_t pair_count, void* dst,
                               uint32_t count) {
  return qxdk::RleDecode<uint8_t>(pair_index, pairs, pair_count, dst, count);
}
int32_t qxrtInternalRleDecode16(uint32_t* pair_index, const void* pairs, uint32_t pair_count, void* dst,
                                uint32_t count) {
  return qxdk::RleDecode<uint16_t>(pair_index, pairs, pair_count, dst, count);
}
int32_t qxrtInternalRleDecode32(uint32_t* pair_index, const void* pairs, uint32_t pair_count, void* dst,
                                uint32_t count) {
  return qxdk::RleDecode<uint32_t>(pair_index, pairs, pair_count, dst, count);
}
int32_t qxrtInternalRleDecode64(uint32_t* pair_index, const void* pairs, uint32_t pair_count, void* dst,
                                uint32_t count) {
  return qxdk::RleDecode<uint64_t>(pair_index, pairs, pair_count, dst, count);
}

int32_t qxrtInternalConvertFeatureData(void** data, uint32_t batch_count, const void* source, uint64_t feature,
                                       int32_t data_work) {
  qxdk::FeatureDataShape shape;
  // A failure to read the shape returns before the conversion starts, so `*data` is not touched in
  // that case.
  const int32_t status = qxdk::ReadFeatureDataShape(&shape, feature);
  if (status != qxrtSuccess) return status;
  return qxdk::ConvertFeatureData(data, batch_count, static_cast<const uint8_t*>(source), shape, data_work);
}

}  // extern "C"
