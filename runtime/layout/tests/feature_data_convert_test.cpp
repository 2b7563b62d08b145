// The conversion of stored feature bytes: run-length expansion, the direct and the general path,
// filter headers and rows, int32 and float32 results, and the bounds of every stream and block.
#include "runtime/layout/feature_data_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_convert.h"

namespace qxdk {
namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

FeatureDataShape Shape(uint32_t et, std::initializer_list<uint32_t> aligned, std::initializer_list<uint32_t> valid,
                       uint32_t batch_bytes) {
  FeatureDataShape s;
  std::copy(aligned.begin(), aligned.end(), s.aligned);
  std::copy(valid.begin(), valid.end(), s.valid);
  s.element_type = et;
  s.batch_bytes = batch_bytes;
  return s;
}

// The converted buffer, released through the host hooks.
struct Result {
  void* data = nullptr;
  ~Result() {
    if (data != nullptr) g_qxrt_memory_hook.free_hook(data);
  }
  template <typename T>
  std::vector<T> As(size_t count) const {
    std::vector<T> v(count);
    std::memcpy(v.data(), data, count * sizeof(T));
    return v;
  }
};

// One int8 line of four elements, HWC encoded, with the pairs (3, 2), (7, 0), (5, 2).
Bytes HwcBlock(uint32_t announced) {
  Bytes b(64, 0);
  Put32(b, 0, announced);
  const uint8_t pairs[] = {3, 2, 7, 0, 5, 2};
  std::memcpy(b.data() + 16, pairs, sizeof(pairs));
  return b;
}

TEST(FeatureDataConvertTest, HwcBlockExpandsExactlyItsAnnouncedPairs) {
  FeatureDataShape s = Shape(ELEMENT_TYPE_INT8, {1, 1, 4, 1}, {1, 1, 4, 1}, 64);
  s.flags = 0x20;
  for (int32_t work : {WORK_MALLOC_NATIVE_PADDING, WORK_MALLOC_NATIVE_NOPADDING}) {
    Result r;
    ASSERT_EQ(ConvertFeatureData(&r.data, 1, HwcBlock(3).data(), s, work), qxrtSuccess);
    EXPECT_EQ(r.As<int8_t>(4), (std::vector<int8_t>{3, 3, 5, 5}));
  }
  Result r;
  EXPECT_EQ(ConvertFeatureData(&r.data, 1, HwcBlock(4).data(), s, WORK_MALLOC_NATIVE_PADDING), qxrtErrorInvalidRle);
  EXPECT_EQ(r.data, nullptr);
  // Too few pairs for the line, a negative count, and a count beyond the batch's bytes.
  for (uint32_t announced : {2u, 0xffffffffu, 100u}) {
    EXPECT_EQ(ConvertFeatureData(&r.data, 1, HwcBlock(announced).data(), s, WORK_MALLOC_NATIVE_PADDING),
              qxrtErrorInvalidRle)
        << announced;
  }
}

TEST(FeatureDataConvertTest, BoundedDecodersStopAtTheirPairsAndCount) {
  const uint16_t pairs[] = {9, 1, 4, 3, 6, 2};
  std::vector<uint16_t> out(6, 0);
  uint32_t index = 0;
  ASSERT_EQ(qxrtInternalRleDecode16(&index, pairs, 3, out.data(), 4), qxrtSuccess);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(out, (std::vector<uint16_t>{9, 4, 4, 4, 0, 0}));
  // The next line continues from the pair index; a pair that passes the count fails.
  ASSERT_EQ(qxrtInternalRleDecode16(&index, pairs, 3, out.data() + 4, 2), qxrtSuccess);
  EXPECT_EQ(out, (std::vector<uint16_t>{9, 4, 4, 4, 6, 6}));
  index = 1;
  EXPECT_EQ(qxrtInternalRleDecode16(&index, pairs, 3, out.data(), 2), qxrtErrorInvalidRle);
  // The pair count bounds the walk even where runs of 0 never fill the line.
  const uint64_t zeros[] = {5, 0, 5, 0};
  uint64_t wide[2] = {};
  index = 0;
  EXPECT_EQ(qxrtInternalRleDecode64(&index, zeros, 2, wide, 2), qxrtErrorInvalidRle);
  // A 64-bit run that would wrap the element count round fails instead of writing on.
  const uint64_t huge[] = {7, 1, 7, ~uint64_t{0}};
  index = 0;
  EXPECT_EQ(qxrtInternalRleDecode64(&index, huge, 2, wide, 2), qxrtErrorInvalidRle);
  const uint32_t words[] = {0xdeadbeef, 2};
  uint32_t four[2] = {};
  index = 0;
  ASSERT_EQ(qxrtInternalRleDecode32(&index, words, 1, four, 2), qxrtSuccess);
  EXPECT_EQ(four[1], 0xdeadbeefu);
}

TEST(FeatureDataConvertTest, LineRleAndEachNBlocks) {
  // Line RLE: two lines (h 0 and 1) of 4 int16 elements; each line's bytes hold its own header.
  FeatureDataShape s = Shape(ELEMENT_TYPE_INT16, {1, 2, 16, 1}, {1, 2, 3, 1}, 64);
  s.flags = 0x40;
  Bytes b(64, 0);
  Put32(b, 0, 1);
  const uint16_t line0[] = {7, 16};
  std::memcpy(b.data() + 16, line0, 4);
  Put32(b, 32, 2);
  const uint16_t line1[] = {1, 8, 2, 8};
  std::memcpy(b.data() + 48, line1, 8);
  Result r;
  ASSERT_EQ(ConvertFeatureData(&r.data, 1, b.data(), s, WORK_MALLOC_NATIVE_NOPADDING), qxrtSuccess);
  EXPECT_EQ(r.As<int16_t>(6), (std::vector<int16_t>{7, 7, 7, 1, 1, 1}));
  // HWC with every N block one line: (1, 2, 2, 1) is one line of 4.
  FeatureDataShape e = Shape(ELEMENT_TYPE_INT8, {1, 2, 2, 1}, {1, 2, 2, 1}, 64);
  e.flags = 0x20;
  e.flags_2 = 0x01;
  Result q;
  ASSERT_EQ(ConvertFeatureData(&q.data, 1, HwcBlock(3).data(), e, WORK_MALLOC_NATIVE_PADDING), qxrtSuccess);
  EXPECT_EQ(q.As<int8_t>(4), (std::vector<int8_t>{3, 3, 5, 5}));
  // Without it, the same block is two lines of 2: the pairs split 3, 3 | 5, 5 with (7, 0) between.
  e.flags_2 = 0;
  Result t;
  ASSERT_EQ(ConvertFeatureData(&t.data, 1, HwcBlock(3).data(), e, WORK_MALLOC_NATIVE_PADDING), qxrtSuccess);
  EXPECT_EQ(t.As<int8_t>(4), (std::vector<int8_t>{3, 3, 5, 5}));
  // Floats have no decoder.
  FeatureDataShape f = Shape(ELEMENT_TYPE_FLOAT32, {1, 1, 4, 1}, {1, 1, 4, 1}, 64);
  f.flags = 0x20;
  Result refused;
  EXPECT_EQ(ConvertFeatureData(&refused.data, 1, b.data(), f, WORK_MALLOC_NATIVE_PADDING), qxrtErrorIllegalElementType);
}

// The encoded output of a march without the HWC encoding and not by lines: each N block one stream
// whose runs go on across its lines, the next block 2 x 4 + 16 bytes further on; decoded as lines,
// the run of three would pass its line of two.
TEST(FeatureDataConvertTest, EncodedOutputWithoutHwcEncodingIsOneStreamPerBlock) {
  FeatureDataShape s = Shape(ELEMENT_TYPE_INT8, {2, 2, 2, 1}, {2, 2, 2, 1}, 48);
  s.flags_2 = 0x01;
  Bytes b(48, 0);
  const uint8_t first[] = {3, 3, 5, 1};
  const uint8_t second[] = {9, 4};
  Put32(b, 0, 2);
  std::memcpy(b.data() + 16, first, sizeof(first));
  Put32(b, 24, 1);
  std::memcpy(b.data() + 40, second, sizeof(second));
  for (int32_t work : {WORK_MALLOC_NATIVE_PADDING, WORK_MALLOC_NATIVE_NOPADDING}) {
    Result r;
    ASSERT_EQ(ConvertFeatureData(&r.data, 1, b.data(), s, work), qxrtSuccess) << work;
    EXPECT_EQ(r.As<int8_t>(8), (std::vector<int8_t>{3, 3, 3, 5, 9, 9, 9, 9})) << work;
  }
  s.flags = 0x40;
  Result lines;
  EXPECT_EQ(ConvertFeatureData(&lines.data, 1, b.data(), s, WORK_MALLOC_NATIVE_PADDING), qxrtErrorInvalidRle);
}

// Blocks of int16 elements lie 16 bytes and two values per element apart, where the store unit
// writes them: for 2 x 2 elements, 16 + 2 x 4 x 2 = 32 bytes.
TEST(FeatureDataConvertTest, EncodedBlocksOfInt16LieTheirPairRoomApart) {
  FeatureDataShape s = Shape(ELEMENT_TYPE_INT16, {2, 2, 2, 1}, {2, 2, 2, 1}, 64);
  s.flags_2 = 0x01;
  Bytes b(64, 0);
  const uint16_t first[] = {3, 3, 0x8001, 1};
  const uint16_t second[] = {9, 4};
  Put32(b, 0, 2);
  std::memcpy(b.data() + 16, first, sizeof(first));
  Put32(b, 32, 1);
  std::memcpy(b.data() + 48, second, sizeof(second));
  for (int32_t work : {WORK_MALLOC_NATIVE_PADDING, WORK_MALLOC_NATIVE_NOPADDING}) {
    Result r;
    ASSERT_EQ(ConvertFeatureData(&r.data, 1, b.data(), s, work), qxrtSuccess) << work;
    EXPECT_EQ(r.As<int16_t>(8), (std::vector<int16_t>{3, 3, 3, -32767, 9, 9, 9, 9})) << work;
  }
}

// A filter output: N blocks of a 16-byte header (row count first) and 4 rows of 2 int16 channels.
FeatureDataShape FilterShape(uint32_t header) {
  FeatureDataShape s = Shape(ELEMENT_TYPE_INT16, {2, 4, 1, 2}, {2, 3, 1, 2}, 2 * (16 + 16));
  s.operator_type = kFilterOperatorType;
  s.header_size = header;
  return s;
}
Bytes FilterBytes() {
  Bytes b(64, 0);
  for (uint32_t n = 0; n < 2; ++n) {
    Put32(b, 32 * n, n == 0 ? 3 : 0);
    Put32(b, 32 * n + 4, 0x01000001);  // not a float in 24 bits: the conversion must round once
    Put32(b, 32 * n + 8, 7);
    Put32(b, 32 * n + 12, 0xffffffff);
    for (uint32_t i = 0; i < 8; ++i) {
      const int16_t v = static_cast<int16_t>(n * 100 + i * 10 - 20);
      std::memcpy(b.data() + 32 * n + 16 + 2 * i, &v, 2);
    }
  }
  return b;
}

TEST(FeatureDataConvertTest, FilterHeadersBecomeExactFloats) {
  FeatureDataShape s = FilterShape(16);
  const float scales[] = {0.5f, 2.0f};
  s.flags = 0x10;
  s.scales = scales;
  s.value_count = 2;
  Result r;
  ASSERT_EQ(ConvertFeatureData(&r.data, 1, FilterBytes().data(), s, WORK_MALLOC_NATIVE_NOPADDING_FLOAT), qxrtSuccess);
  const std::vector<float> f = r.As<float>(2 * (4 + 6));
  EXPECT_EQ(f[0], 3.0f);
  EXPECT_EQ(f[1], static_cast<float>(0x01000001u));
  EXPECT_EQ(f[2], 7.0f);
  EXPECT_EQ(f[3], static_cast<float>(0xffffffffu));
  EXPECT_EQ((std::vector<float>(f.begin() + 4, f.begin() + 10)), (std::vector<float>{-10, -20, 0, 20, 10, 60}));
  EXPECT_EQ(f[10], 0.0f);
  EXPECT_EQ(f[14], 40.0f);  // n 1, first value 80 x 0.5
  // The general path (work 3 needs int32: use work 2 of the same data) keeps the headers as bytes.
  Result g;
  ASSERT_EQ(ConvertFeatureData(&g.data, 1, FilterBytes().data(), s, WORK_MALLOC_NATIVE_NOPADDING), qxrtSuccess);
  const std::vector<uint32_t> words = g.As<uint32_t>(4);
  EXPECT_EQ(words, (std::vector<uint32_t>{3, 0x01000001, 7, 0xffffffff}));
}

TEST(FeatureDataConvertTest, FilterBlockFaults) {
  Result r;
  FeatureDataShape s = FilterShape(6);
  s.batch_bytes = 2 * (6 + 16);
  EXPECT_EQ(ConvertFeatureData(&r.data, 1, FilterBytes().data(), s, WORK_MALLOC_NATIVE_NOPADDING),
            qxrtErrorInvalidOutputData);
  // A batch size that is not N blocks of header plus tensor.
  s = FilterShape(16);
  s.batch_bytes = 80;
  Bytes big(80, 0);
  EXPECT_EQ(ConvertFeatureData(&r.data, 1, big.data(), s, WORK_MALLOC_NATIVE_PADDING), qxrtErrorInvalidDimensionNum);
  // A row count beyond its block on the general path is refused, not copied past it.
  Bytes b = FilterBytes();
  Put32(b, 0, 5);
  s = FilterShape(16);
  EXPECT_EQ(ConvertFeatureData(&r.data, 1, b.data(), s, WORK_MALLOC_NATIVE_PADDING), qxrtErrorInvalidOutputData);
  Put32(b, 0, 4);
  Put32(b, 32, 4);
  ASSERT_EQ(ConvertFeatureData(&r.data, 1, b.data(), s, WORK_MALLOC_NATIVE_PADDING), qxrtSuccess);
  EXPECT_EQ(r.As<uint8_t>(64), b);
}

TEST(FeatureDataConvertTest, PaddingWorksAndElementForms) {
  // Aligned C 16, valid C 3: work 1 keeps all 16 channels, work 2 three.
  FeatureDataShape s = Shape(ELEMENT_TYPE_INT8, {1, 1, 2, 16}, {1, 1, 2, 3}, 32);
  Bytes b(32);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 - 50);
  Result one;
  ASSERT_EQ(ConvertFeatureData(&one.data, 1, b.data(), s, WORK_MALLOC_NATIVE_PADDING), qxrtSuccess);
  EXPECT_EQ(one.As<uint8_t>(32), b);
  Result three;
  ASSERT_EQ(ConvertFeatureData(&three.data, 1, b.data(), s, WORK_MALLOC_NATIVE_NOPADDING_INT32), qxrtSuccess);
  EXPECT_EQ(three.As<int32_t>(6), (std::vector<int32_t>{-50, -43, -36, 62, 69, 76}));
  // Float32 quantised by shift 4: 1.5 becomes 24.
  FeatureDataShape f = Shape(ELEMENT_TYPE_FLOAT32, {1, 1, 1, 4}, {1, 1, 1, 2}, 16);
  const uint8_t shifts[] = {4, 1};
  f.shifts = shifts;
  f.value_count = 2;
  const float values[] = {1.5f, -3.0f, 9.0f, 9.0f};
  Result q;
  ASSERT_EQ(
      ConvertFeatureData(&q.data, 1, reinterpret_cast<const uint8_t*>(values), f, WORK_MALLOC_NATIVE_NOPADDING_INT32),
      qxrtSuccess);
  EXPECT_EQ(q.As<int32_t>(2), (std::vector<int32_t>{24, -6}));
  f.value_count = 1;
  Result refused;
  EXPECT_EQ(ConvertFeatureData(&refused.data, 1, reinterpret_cast<const uint8_t*>(values), f,
                               WORK_MALLOC_NATIVE_NOPADDING_INT32),
            qxrtErrorInvalidOutputData);
  // Two batches: the second is dequantised from its own block.
  FeatureDataShape two = Shape(ELEMENT_TYPE_INT8, {1, 1, 1, 16}, {1, 1, 1, 2}, 16);
  const uint8_t two_shifts[] = {1, 2};
  two.shifts = two_shifts;
  two.value_count = 2;
  Bytes plain(32, 0);
  plain[0] = 8;
  plain[1] = 8;
  plain[16] = 20;
  plain[17] = 40;
  Result d;
  ASSERT_EQ(ConvertFeatureData(&d.data, 2, plain.data(), two, WORK_MALLOC_NATIVE_NOPADDING_FLOAT), qxrtSuccess);
  EXPECT_EQ(d.As<float>(4), (std::vector<float>{4, 2, 10, 10}));
  // Works outside 1 to 4.
  for (int32_t work : {0, 5, -1, 6}) {
    EXPECT_EQ(ConvertFeatureData(&refused.data, 1, plain.data(), two, work), qxrtErrorInvalidDataWork) << work;
  }
  // Work 3 of an element type without an int32 form.
  FeatureDataShape u = Shape(ELEMENT_TYPE_UINT16, {1, 1, 1, 8}, {1, 1, 1, 8}, 16);
  EXPECT_EQ(ConvertFeatureData(&refused.data, 1, plain.data(), u, WORK_MALLOC_NATIVE_NOPADDING_INT32),
            qxrtErrorIllegalElementType);
  // Dimensions the batch bytes cannot hold.
  FeatureDataShape wide = Shape(ELEMENT_TYPE_INT8, {1, 1, 8, 8}, {1, 1, 8, 8}, 16);
  EXPECT_EQ(ConvertFeatureData(&refused.data, 1, plain.data(), wide, WORK_MALLOC_NATIVE_PADDING),
            qxrtErrorInvalidDimensionNum);
}

// The direct path (vector by vector) and the general path (whole tensor, then padding removed)
// give the same bytes, on a blocked layout, both byte orders and a dequantised form.
TEST(FeatureDataConvertTest, DirectPathMatchesTheGeneralPath) {
  std::mt19937 gen(99);
  for (uint32_t et : {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, ELEMENT_TYPE_FLOAT32}) {
    for (uint8_t flags : {uint8_t{0}, uint8_t{0x01}, uint8_t{0x10}}) {
      uint32_t size = 0;
      ASSERT_EQ(qxrtGetElementSize(&size, et), qxrtSuccess);
      FeatureDataShape s = Shape(et, {2, 3, 16, 8}, {2, 2, 13, 5}, 2 * 3 * 16 * 8 * size);
      s.layout = 14;  // NHCW_8W4C
      s.flags = flags;
      const float scales[8] = {0.5f, 1, 2, 4, 0.25f, 1, 1, 1};
      const uint8_t shifts[8] = {1, 2, 3, 0, 4, 0, 0, 0};
      s.scales = scales;
      s.shifts = shifts;
      s.value_count = 8;
      Bytes b(2 * s.batch_bytes);
      for (auto& x : b) x = static_cast<uint8_t>(gen() % 61);  // floats of small exponents stay finite
      for (int32_t work : {WORK_MALLOC_NATIVE_NOPADDING, WORK_MALLOC_NATIVE_NOPADDING_FLOAT}) {
        Result direct;
        ASSERT_EQ(ConvertFeatureData(&direct.data, 2, b.data(), s, work), qxrtSuccess);
        Result padded;
        ASSERT_EQ(ConvertFeatureData(&padded.data, 2, b.data(), s, WORK_MALLOC_NATIVE_PADDING), qxrtSuccess);
        // Reference: the native padded tensor, cut to the valid part and converted here.
        const uint32_t out_size = work == WORK_MALLOC_NATIVE_NOPADDING ? size : 4;
        Bytes want;
        const auto* native = static_cast<const uint8_t*>(padded.data);
        for (uint32_t bn = 0; bn < 4; ++bn) {
          for (uint32_t h = 0; h < 2; ++h) {
            for (uint32_t w = 0; w < 13; ++w) {
              for (uint32_t c = 0; c < 5; ++c) {
                const uint8_t* at = native + (((bn * 3 + h) * 16 + w) * 8 + c) * size;
                if (out_size == size) {
                  want.insert(want.end(), at, at + size);
                  continue;
                }
                float v = 0;
                if (et == ELEMENT_TYPE_FLOAT32) {
                  std::memcpy(&v, at, 4);
                } else {
                  const float x = et == ELEMENT_TYPE_INT8 ? static_cast<int8_t>(*at) : [&] {
                    int16_t t;
                    std::memcpy(&t, at, 2);
                    return static_cast<float>(t);
                  }();
                  v = (flags & 0x10) != 0 ? x * scales[c] : x / static_cast<float>(1u << shifts[c]);
                }
                const auto* p = reinterpret_cast<const uint8_t*>(&v);
                want.insert(want.end(), p, p + 4);
              }
            }
          }
        }
        std::vector<uint8_t> got(want.size());
        std::memcpy(got.data(), direct.data, got.size());
        EXPECT_EQ(got, want) << "type " << et << " flags " << int{flags} << " work " << work;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
