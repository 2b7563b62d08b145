// Padding of NHWC and strided tensors against plain loops written here, in place and apart, and
// the byte-order reversal with its vector and scalar paths.
#include "runtime/layout/padding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The argument order is the tensor's own N, H, W, C order, outermost first. The random test passes
// unsigned values from the generator, which are converted to int32_t at the call.
constexpr qxrt_nhwc_t Nhwc(int32_t n, int32_t h, int32_t w, int32_t c) { return {n, h, w, c}; }

// Counts elements, not bytes, so callers multiply by the element size. Each factor is widened
// before the product, which keeps the multiplication out of 32-bit int arithmetic.
size_t Volume(const qxrt_nhwc_t& d) { return size_t(d.n) * size_t(d.h) * size_t(d.w) * size_t(d.c); }

// Keeps the low byte of each 32-bit draw. The standard fixes the mt19937 sequence, so a seed gives
// the same bytes on every run and platform, and a failing round can be repeated from its number.
Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

// A regular expression rather than literal text: the dots of the version are escaped, while the
// hash and the trailing number may take any value of the right shape. It carries no anchors, so
// callers can put it after a LogPrefix.
std::string OneLineTrace(const char* status_name) {
  return std::string(status_name) + " 3\\.15\\.55 file=[0-9a-f]{40} [0-9]+\n";
}
// The pid must be that of this test process, whereas tid and source line may be any number. The
// pattern stops after the closing parenthesis and a space, so the caller appends the message, with
// a newline only where one is expected.
std::string LogPrefix(const char* function) {
  return "\\[[0-9:]{16}\\] pid=" + std::to_string(getpid()) +
         " tid=[0-9]+ \\[QXRT 3\\.15\\.55\\.0\\] \\(line [0-9]+ in " + function + " from file=[0-9a-f]{40}\\) ";
}
// Ends at the newline with no trace pattern behind it. Since the tests match the whole of stderr,
// an overlap report followed by a status trace would fail.
std::string OverlapLine(const char* function) {
  return LogPrefix(function) +
         "tensors before/after padding must be non-overlapped or have identical starting address\n";
}

// The aligned image of a dense tensor: every valid element at its aligned place, zero elsewhere.
Bytes PaddedImage(const Bytes& dense, const qxrt_nhwc_t& v, const qxrt_nhwc_t& a, size_t s) {
  // The zero fill is what sets the expected padding; the loops below touch valid elements only.
  Bytes padded(Volume(a) * s, 0);
  // Both offsets are row-major with C moving fastest, and differ only in the dimensions they
  // multiply by. For valid 1x2x2x1 in aligned 1x2x4x4, element h=1, w=1, c=0 is number (1*2+1)*1 =
  // 3 in the dense tensor and (1*4+1)*4 = 20 in the padded one.
  for (int n = 0; n < v.n; ++n)
    for (int h = 0; h < v.h; ++h)
      for (int w = 0; w < v.w; ++w)
        for (int c = 0; c < v.c; ++c)
          for (size_t k = 0; k < s; ++k)
            padded[((((size_t(n) * a.h + h) * a.w + w) * a.c + c) * s) + k] =
                dense[((((size_t(n) * v.h + h) * v.w + w) * v.c + c) * s) + k];
  return padded;
}

TEST(PaddingTest, EdgeCases) {
  // 1x1x2x3 int8 out of 1x1x4x4: bytes 0-2 and 4-6.
  Bytes aligned(16);
  // Each byte holds its own offset, so the values in the result tell directly which source
  // positions were read.
  std::iota(aligned.begin(), aligned.end(), 0);
  Bytes dense(6, 0xFF);
  // The destination and its shape come first, then the source and its shape. Removing therefore
  // takes the valid shape first, and adding takes the aligned shape first. Here C is padded from 3
  // to 4, so the second W position starts at byte 4, and W positions 2 and 3 are dropped.
  ASSERT_EQ(qxrtRemovePadding(dense.data(), Nhwc(1, 1, 2, 3), aligned.data(), Nhwc(1, 1, 4, 4), ELEMENT_TYPE_INT8), 0);
  EXPECT_EQ(dense, (Bytes{0, 1, 2, 4, 5, 6}));

  // 1x2x2x1 int16 into 1x2x4x4 in the same buffer: elements 0, 4, 16 and 20, zero elsewhere.
  std::vector<uint16_t> words(32, 0xBEEF);
  // The dense tensor sits at the front of the buffer that is to hold the padded one. Zeroing
  // elements 1 to 3 straight after placing element 0 would destroy three elements still to be
  // moved, so this case depends on the order of the moves.
  for (uint16_t i = 0; i < 4; ++i) words[i] = static_cast<uint16_t>(0x1100 + i);
  ASSERT_EQ(qxrtAddPadding(words.data(), Nhwc(1, 2, 4, 4), words.data(), Nhwc(1, 2, 2, 1), ELEMENT_TYPE_INT16), 0);
  std::vector<uint16_t> want(32, 0);
  // The index is ((n*2+h)*4+w)*4+c in the aligned shape: h=0, w=1 gives 4, h=1, w=0 gives 16 and
  // h=1, w=1 gives 20.
  want[0] = 0x1100;
  want[4] = 0x1101;
  want[16] = 0x1102;
  want[20] = 0x1103;
  EXPECT_EQ(words, want);

  // Equal valid and aligned dimensions copy the tensor unchanged, both ways.
  const Bytes tensor = RandomBytes(2 * 3 * 4 * 5 * 4, 1);
  Bytes copy(tensor.size());
  // The contents are random bits, some of which may be NaN patterns as float32. Comparing bytes
  // instead of floats keeps the check exact.
  ASSERT_EQ(qxrtRemovePadding(copy.data(), Nhwc(2, 3, 4, 5), tensor.data(), Nhwc(2, 3, 4, 5), ELEMENT_TYPE_FLOAT32), 0);
  EXPECT_EQ(copy, tensor);
  // Cleared so that the result of the removal above cannot pass for the result of the addition
  // below.
  std::fill(copy.begin(), copy.end(), 0);
  ASSERT_EQ(qxrtAddPadding(copy.data(), Nhwc(2, 3, 4, 5), tensor.data(), Nhwc(2, 3, 4, 5), ELEMENT_TYPE_FLOAT32), 0);
  EXPECT_EQ(copy, tensor);

  // int4 takes one byte per element.
  Bytes nibbles(8, 0xFF);
  const Bytes four = {1, 2, 3, 4};
  // Counting bytes as elements, the second pair lands at offset 4, one aligned C further on. With
  // two elements packed into each byte it would start at offset 2.
  ASSERT_EQ(qxrtAddPadding(nibbles.data(), Nhwc(1, 1, 2, 4), four.data(), Nhwc(1, 1, 2, 2), ELEMENT_TYPE_INT4), 0);
  EXPECT_EQ(nibbles, (Bytes{1, 2, 0, 0, 3, 4, 0, 0}));
}

TEST(PaddingTest, EveryShapeApartAndInPlaceMatchesThePlainLoops) {
  // The fixed seed makes the sequence of draws the same on each run. The compiler chooses the
  // order in which the arguments of one Nhwc call are evaluated, so the shape of a given round can
  // differ between compilers.
  std::mt19937 gen(3);
  for (int round = 0; round < 60; ++round) {
    const qxrt_nhwc_t v = Nhwc(1 + gen() % 3, 1 + gen() % 4, 1 + gen() % 5, 1 + gen() % 6);
    // No aligned dimension is smaller than its valid one, as the API requires. A draw of 0 leaves
    // a dimension unpadded, and a larger N adds whole batches of zeros.
    const qxrt_nhwc_t a = Nhwc(v.n + gen() % 2, v.h + gen() % 3, v.w + gen() % 3, v.c + gen() % 4);
    // This table and the next are parallel, one type for each element width. With k = round % 4,
    // each width gets 15 of the 60 rounds.
    const uint32_t types[] = {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT32, ELEMENT_TYPE_FLOAT64};
    const size_t sizes[] = {1, 2, 4, 8};
    const int k = round % 4;
    const Bytes dense = RandomBytes(Volume(v) * sizes[k], round);
    const Bytes padded = PaddedImage(dense, v, a, sizes[k]);
    const std::string what = "round " + std::to_string(round);

    // The non-zero fill proves that padding is written as zero and not merely left alone.
    Bytes added(padded.size(), 0x5A);
    ASSERT_EQ(qxrtAddPadding(added.data(), a, dense.data(), v, types[k]), 0) << what;
    EXPECT_EQ(added, padded) << what << ": add apart";
    Bytes in_place(padded.size(), 0x5A);
    // Only the front of the buffer holds the dense tensor; the 0x5A bytes behind it must all be
    // replaced by moved elements or zeros.
    std::copy(dense.begin(), dense.end(), in_place.begin());
    ASSERT_EQ(qxrtAddPadding(in_place.data(), a, in_place.data(), v, types[k]), 0) << what;
    EXPECT_EQ(in_place, padded) << what << ": add in place";

    Bytes removed(dense.size(), 0x5A);
    ASSERT_EQ(qxrtRemovePadding(removed.data(), v, padded.data(), a, types[k]), 0) << what;
    EXPECT_EQ(removed, dense) << what << ": remove apart";
    Bytes shrink = padded;
    ASSERT_EQ(qxrtRemovePadding(shrink.data(), v, shrink.data(), a, types[k]), 0) << what;
    // Only the dense length is compared. What the in-place removal leaves behind it in the larger
    // buffer is not part of the contract tested here.
    EXPECT_TRUE(std::equal(dense.begin(), dense.end(), shrink.begin())) << what << ": remove in place";
  }
}

// Each case is wrong in one respect, and three things are checked: the status, the complete text
// on stderr, and that the buffer is untouched.
TEST(PaddingTest, RefusedCalls) {
  Bytes a(256, 0);
  Bytes b(256, 0);
  struct Case {
    const char* name;
    // Chooses between qxrtAddPadding and qxrtRemovePadding. The shapes are stored by role, valid
    // and aligned, because the two functions take them in opposite order.
    bool add;
    void* dst;
    const void* src;
    qxrt_nhwc_t valid;
    qxrt_nhwc_t aligned;
    uint32_t type;
    int32_t status;
    // A pattern for all that the call prints, not for a part of it.
    std::string report;
  };
  // The table is built inside the test because the rows need addresses within a and b. Status 8
  // covers two faults that differ in their output: a null pointer gives a status trace, an overlap
  // gives a log line. The int2 row expects both, with no newline between message and trace.
  const Case kCases[] = {
      {"remove, null source", false, a.data(), nullptr, Nhwc(1, 1, 2, 2), Nhwc(1, 1, 4, 4), 1, 8,
       OneLineTrace("qxrtErrorMemoryOverflow")},
      {"add, null destination", true, nullptr, b.data(), Nhwc(1, 1, 2, 2), Nhwc(1, 1, 4, 4), 1, 8,
       OneLineTrace("qxrtErrorMemoryOverflow")},
      {"remove, valid C 5 over aligned 4", false, a.data(), b.data(), Nhwc(1, 1, 2, 5), Nhwc(1, 1, 4, 4), 1, 42,
       OneLineTrace("qxrtErrorInvalidRoi")},
      {"add, valid H 0", true, a.data(), b.data(), Nhwc(1, 0, 2, 2), Nhwc(1, 1, 4, 4), 1, 42,
       OneLineTrace("qxrtErrorInvalidRoi")},
      {"add, type 18", true, a.data(), b.data(), Nhwc(1, 1, 2, 2), Nhwc(1, 1, 4, 4), 18, 14,
       OneLineTrace("qxrtErrorIllegalElementType")},
      {"remove, int2", false, a.data(), b.data(), Nhwc(1, 1, 2, 2), Nhwc(1, 1, 4, 4), ELEMENT_TYPE_INT2, 14,
       LogPrefix("qxrtGetElementUnderlyingTypeSize") + "int1/int2/uint1/uint2 is not supported yet" +
           OneLineTrace("qxrtErrorIllegalElementType")},
      {"remove, buffers one byte apart", false, a.data() + 1, a.data(), Nhwc(1, 1, 2, 2), Nhwc(1, 1, 4, 4), 1, 8,
       OverlapLine("qxrtRemovePadding")},
      {"add, buffers one byte apart", true, a.data(), a.data() + 1, Nhwc(1, 1, 2, 2), Nhwc(1, 1, 4, 4), 1, 8,
       OverlapLine("qxrtAddPadding")},
  };
  for (const Case& c : kCases) {
    ::testing::internal::CaptureStderr();
    const int32_t status = c.add ? qxrtAddPadding(c.dst, c.aligned, c.src, c.valid, c.type)
                                 : qxrtRemovePadding(c.dst, c.valid, c.src, c.aligned, c.type);
    EXPECT_EQ(status, c.status) << c.name;
    // Google Test allows one stderr capture at a time, so this must run before the next pass
    // starts another.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // regex_match has to consume the whole text, so an additional line fails the case as surely as
    // a missing one.
    EXPECT_TRUE(std::regex_match(err, std::regex("^" + c.report + "$"))) << c.name << ":\n" << err;
    // Checked after every case so that a stray write is reported under the name of the call that
    // made it. In the overlap cases a is source and destination at once.
    EXPECT_EQ(a, Bytes(256, 0)) << c.name << ": nothing written";
  }
}

// ---- Strided padding ----

TEST(StridedPaddingTest, EdgeCases) {
  // Dimensions (2, 3), strides (8, 2), int16: two rows of three elements, 2 bytes skipped after each.
  Bytes padded(16);
  std::iota(padded.begin(), padded.end(), 0);
  const uint32_t dims[] = {2, 3};
  // Strides are in bytes: a new row every 8 bytes and a new element every 2. Three elements fill 6
  // bytes of a row, which leaves a gap of 2.
  const int32_t strides[] = {8, 2};
  Bytes dense(12, 0xFF);
  // The first 2 is the number of dimensions, the last one the element size in bytes.
  ASSERT_EQ(qxrtRemovePaddingWithStride(dense.data(), padded.data(), 2, dims, strides, 2), 0);
  const Bytes want = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(dense, want);
  // The same arrays in the other order give the same result.
  const uint32_t dims_swapped[] = {3, 2};
  // Each stride stays paired with its dimension. The larger stride marks the outer dimension
  // wherever it stands in the array.
  const int32_t strides_swapped[] = {2, 8};
  std::fill(dense.begin(), dense.end(), 0xFF);
  ASSERT_EQ(qxrtRemovePaddingWithStride(dense.data(), padded.data(), 2, dims_swapped, strides_swapped, 2), 0);
  EXPECT_EQ(dense, want);
  // And back: the skipped bytes become zero.
  Bytes back(16, 0xFF);
  // The gap after the last row, bytes 14 and 15, is zeroed as well, so the destination must have
  // room for 2 * 8 = 16 bytes and not just for the last element.
  ASSERT_EQ(qxrtAddPaddingWithStride(back.data(), want.data(), 2, dims_swapped, strides_swapped, 2), 0);
  EXPECT_EQ(back, (Bytes{0, 1, 2, 3, 4, 5, 0, 0, 8, 9, 10, 11, 12, 13, 0, 0}));
}

// Strides of a padded tensor over `dims` (outermost first) with `extra[i]` bytes after each item.
std::vector<int32_t> PaddedStrides(const std::vector<uint32_t>& dims, const std::vector<int32_t>& extra,
                                   int32_t element_size) {
  std::vector<int32_t> strides(dims.size());
  int32_t inner = element_size;
  // Works from the innermost dimension outwards, as each stride builds on the full extent of the
  // one inside it. With dims {2, 3}, extra {2, 0} and element size 2, the inner stride is 2, its
  // extent 6, and the outer stride 6 + 2 = 8. The decrement in the condition lets the unsigned
  // index stop after 0.
  for (size_t i = dims.size(); i-- > 0;) {
    strides[i] = inner + extra[i];
    inner = strides[i] * static_cast<int32_t>(dims[i]);
  }
  return strides;
}

TEST(StridedPaddingTest, RandomShapesApartAndInPlaceMatchThePlainLoops) {
  std::mt19937 gen(5);
  for (int round = 0; round < 80; ++round) {
    const uint32_t rank = 1 + gen() % 4;
    const int32_t es = 1 << (gen() % 4);
    std::vector<uint32_t> dims(rank);
    std::vector<int32_t> extra(rank);
    for (uint32_t i = 0; i < rank; ++i) {
      dims[i] = 1 + gen() % 4;
      // The extra bytes are whole elements because a stride that is not a multiple of the element
      // size is refused, as the stride 3 case further down shows.
      extra[i] = es * static_cast<int32_t>(gen() % 3);
    }
    const std::vector<int32_t> strides = PaddedStrides(dims, extra, es);
    // The outermost extent includes the gap after its last item, so the buffers have room for the
    // trailing zeros.
    const size_t padded_size = size_t(dims[0]) * strides[0];
    size_t count = 1;
    for (uint32_t d : dims) count *= d;
    const Bytes dense = RandomBytes(count * es, round);
    // The padded image, element by element.
    Bytes padded(padded_size, 0);
    std::vector<uint32_t> index(rank, 0);
    for (size_t e = 0; e < count; ++e) {
      size_t at = 0;
      for (uint32_t i = 0; i < rank; ++i) at += index[i] * size_t(strides[i]);
      std::copy(dense.begin() + e * es, dense.begin() + (e + 1) * es, padded.begin() + at);
      // Counts up like an odometer with the last dimension fastest. With dims {2, 3}, index {0, 2}
      // rolls over to {1, 0}. After the last element all places return to 0, just as the outer
      // loop ends.
      for (uint32_t i = rank; i-- > 0;) {
        if (++index[i] < dims[i]) break;
        index[i] = 0;
      }
    }
    // The caller may give the dimensions in any order: shuffle them with their strides (equal
    // strides keep the caller's order, so those stay as they are).
    std::vector<uint32_t> order(rank);
    std::iota(order.begin(), order.end(), 0);
    // Strides never grow towards the inner dimensions, so equal ones are neighbours and
    // adjacent_find sees them all. With dims {3, 1}, element size 2 and no extra bytes, both
    // strides are 2. Swapping them would make the dimension of 3 the inner one, 6 bytes inside a
    // stride of 2, which is an illegal gap.
    if (std::adjacent_find(strides.begin(), strides.end()) == strides.end())
      std::shuffle(order.begin(), order.end(), gen);
    std::vector<uint32_t> given_dims;
    std::vector<int32_t> given_strides;
    for (uint32_t i : order) {
      // Dimension and stride are taken through the same index, which keeps the pairs together
      // after the shuffle.
      given_dims.push_back(dims[i]);
      given_strides.push_back(strides[i]);
    }
    const std::string what = "round " + std::to_string(round);

    Bytes removed(dense.size(), 0x77);
    ASSERT_EQ(
        qxrtRemovePaddingWithStride(removed.data(), padded.data(), rank, given_dims.data(), given_strides.data(), es),
        0)
        << what;
    EXPECT_EQ(removed, dense) << what;
    Bytes shrink = padded;
    ASSERT_EQ(
        qxrtRemovePaddingWithStride(shrink.data(), shrink.data(), rank, given_dims.data(), given_strides.data(), es), 0)
        << what;
    EXPECT_TRUE(std::equal(dense.begin(), dense.end(), shrink.begin())) << what << ": in place";

    Bytes added(padded_size, 0x77);
    ASSERT_EQ(qxrtAddPaddingWithStride(added.data(), dense.data(), rank, given_dims.data(), given_strides.data(), es),
              0)
        << what;
    EXPECT_EQ(added, padded) << what;
    Bytes grow(padded_size, 0x77);
    // Growing in place starts with the dense elements packed at the front, so they have to spread
    // out without overwriting one another.
    std::copy(dense.begin(), dense.end(), grow.begin());
    ASSERT_EQ(qxrtAddPaddingWithStride(grow.data(), grow.data(), rank, given_dims.data(), given_strides.data(), es), 0)
        << what;
    EXPECT_EQ(grow, padded) << what << ": in place";
  }
}

// Stands in for the host allocator and reports exhaustion for any size.
void* FailingMalloc(size_t) { return nullptr; }

TEST(StridedPaddingTest, RefusedCalls) {
  Bytes a(64, 0);
  Bytes b(64, 0);
  const uint32_t dims23[] = {2, 3};
  const int32_t strides82[] = {8, 2};
  const int32_t strides32[] = {8, 3};
  // A row stride of 4 cannot hold three elements of 2 bytes: 4 - 6 gives the negative gap named in
  // the table.
  const int32_t strides42[] = {4, 2};
  const int32_t strides80[] = {8, 0};
  const uint32_t dims20[] = {2, 0};
  struct Case {
    const char* name;
    bool add;
    void* dst;
    const void* src;
    uint32_t count;
    const uint32_t* dims;
    const int32_t* strides;
    uint32_t element_size;
    int32_t status;
    std::string report;
  };
  // Rows start from the accepted combination of dims23, strides82 and element size 2 and change
  // one argument, so the status can be traced to that argument. Zero dimensions and zero strides
  // share 42, while misaligned strides and negative gaps share 64.
  const Case kCases[] = {
      {"remove, null source", false, a.data(), nullptr, 2, dims23, strides82, 2, 8,
       OneLineTrace("qxrtErrorMemoryOverflow")},
      {"add, null destination", true, nullptr, b.data(), 2, dims23, strides82, 2, 8,
       OneLineTrace("qxrtErrorMemoryOverflow")},
      {"null dimensions", false, a.data(), b.data(), 2, nullptr, strides82, 2, 8,
       OneLineTrace("qxrtErrorMemoryOverflow")},
      {"null strides", true, a.data(), b.data(), 2, dims23, nullptr, 2, 8, OneLineTrace("qxrtErrorMemoryOverflow")},
      {"no dimensions", false, a.data(), b.data(), 0, dims23, strides82, 2, 65,
       OneLineTrace("qxrtErrorInvalidDimensionNum")},
      {"element size 0", true, a.data(), b.data(), 2, dims23, strides82, 0, 66,
       OneLineTrace("qxrtErrorInvalidElementSize")},
      {"dimension 0", false, a.data(), b.data(), 2, dims20, strides82, 2, 42, OneLineTrace("qxrtErrorInvalidRoi")},
      {"stride 0", false, a.data(), b.data(), 2, dims23, strides80, 2, 42, OneLineTrace("qxrtErrorInvalidRoi")},
      {"stride 3 with element size 2", false, a.data(), b.data(), 2, dims23, strides32, 2, 64,
       OneLineTrace("qxrtErrorIllegalStride")},
      {"gap 4 - 6 = -2", true, a.data(), b.data(), 2, dims23, strides42, 2, 64, OneLineTrace("qxrtErrorIllegalStride")},
      {"remove, buffers one byte apart", false, a.data() + 1, a.data(), 2, dims23, strides82, 2, 8,
       OverlapLine("qxrtRemovePaddingWithStride")},
      {"add, buffers one byte apart", true, a.data(), a.data() + 1, 2, dims23, strides82, 2, 8,
       OverlapLine("qxrtAddPaddingWithStride")},
  };
  for (const Case& c : kCases) {
    ::testing::internal::CaptureStderr();
    const int32_t status = c.add
                               ? qxrtAddPaddingWithStride(c.dst, c.src, c.count, c.dims, c.strides, c.element_size)
                               : qxrtRemovePaddingWithStride(c.dst, c.src, c.count, c.dims, c.strides, c.element_size);
    EXPECT_EQ(status, c.status) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex("^" + c.report + "$"))) << c.name << ":\n" << err;
    EXPECT_EQ(a, Bytes(64, 0)) << c.name << ": nothing written";
  }
  // The sorted copies come from the host-memory hooks: none given is 7, nothing written.
  const qxrt_memory_hook_t saved = qxdk::g_qxrt_memory_hook;
  // The hook table is global to the process, so the test replaces one entry and keeps the rest. No
  // ASSERT may stand between here and the restore, since an early return would leave later tests
  // with an allocator that fails.
  qxdk::g_qxrt_memory_hook.malloc_hook = FailingMalloc;
  ::testing::internal::CaptureStderr();
  // All arguments are valid, which leaves the allocation as the only step that can fail.
  const int32_t status = qxrtAddPaddingWithStride(a.data(), b.data(), 2, dims23, strides82, 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  qxdk::g_qxrt_memory_hook = saved;
  EXPECT_EQ(status, qxrtErrorMemoryAllocationFail);
  EXPECT_TRUE(std::regex_match(err, std::regex("^" + OneLineTrace("qxrtErrorMemoryAllocationFail") + "$"))) << err;
  EXPECT_EQ(a, Bytes(64, 0));
}

// ---- Byte-order reversal ----

TEST(ConvertEndiannessTest, EdgeCases) {
  const Bytes three = {1, 2, 3};
  Bytes out(3);
  // The last argument is a byte count, and the whole range is reversed as one unit. An odd count
  // leaves the middle byte where it is.
  ASSERT_EQ(qxrtConvertEndianness(out.data(), three.data(), 3), 0);
  EXPECT_EQ(out, (Bytes{3, 2, 1}));
  const uint32_t little = 0x11223344;
  uint32_t big = 0;
  ASSERT_EQ(qxrtConvertEndianness(&big, &little, 4), 0);
  // Reversing all four bytes swaps the hex pairs whatever the byte order of the host, so the
  // expectation does not depend on it.
  EXPECT_EQ(big, 0x44332211u);
  uint32_t in_place = 0x11223344;
  ASSERT_EQ(qxrtConvertEndianness(&in_place, &in_place, 4), 0);
  EXPECT_EQ(in_place, 0x44332211u);

  // Overlap other than the same start is refused without a trace, in both directions.
  Bytes buffer(16);
  std::iota(buffer.begin(), buffer.end(), 0);
  const Bytes before = buffer;
  ::testing::internal::CaptureStderr();
  // The source covers bytes 0 to 7 and the destination 1 to 8, so seven bytes are shared.
  EXPECT_EQ(qxrtConvertEndianness(buffer.data() + 1, buffer.data(), 8), qxrtErrorMemoryOverflow)
      << "destination one byte after the source start";
  EXPECT_EQ(qxrtConvertEndianness(buffer.data(), buffer.data() + 1, 8), qxrtErrorMemoryOverflow)
      << "destination before the source, reaching into it";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(buffer, before);
  // Touching ranges do not overlap.
  EXPECT_EQ(qxrtConvertEndianness(buffer.data() + 8, buffer.data(), 8), 0);
  EXPECT_EQ(qxrtConvertEndianness(buffer.data(), buffer.data() + 8, 8), 0);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtConvertEndianness(nullptr, buffer.data(), 4), qxrtErrorMemoryOverflow);
  EXPECT_EQ(qxrtConvertEndianness(buffer.data(), nullptr, 4), qxrtErrorMemoryOverflow);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // This trace has a layout of its own, with status, file and number on separate lines and no
  // version, so OneLineTrace does not fit. The {2} asks for exactly one trace for each null call.
  EXPECT_TRUE(std::regex_match(err, std::regex("^(qxrtErrorMemoryOverflow\nfile=[0-9a-f]{40}\n[0-9]+\n){2}$"))) << err;
}

TEST(ConvertEndiannessTest, VectorAndScalarPathsAgreeAtEverySizeAndAlignment) {
  // The spare 64 bytes let the largest size start at the largest offset: 4096 + 16 stays within
  // the 4160 bytes.
  const Bytes source = RandomBytes(4096 + 64, 8);
  // The sizes lie on and next to multiples of 16, where a block loop hands over to its tail, and
  // include an empty range.
  for (size_t size : {0u, 1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 100u, 255u, 4096u}) {
    // Seventeen offsets take the source through each alignment modulo 16 and back to the first.
    for (size_t offset = 0; offset < 17; ++offset) {
      const uint8_t* src = source.data() + offset;
      Bytes want(size);
      for (size_t i = 0; i < size; ++i) want[i] = src[size - 1 - i];
      for (const auto path : {qxdk::ReversePath::kVector, qxdk::ReversePath::kScalar}) {
        const char* name = path == qxdk::ReversePath::kVector ? "vector" : "scalar";
        // The additional byte lets the destination start one past the vector's own start, so
        // source and destination alignments differ. It also gives size 0 a real address to pass.
        Bytes apart(size + 1, 0);
        ASSERT_EQ(qxdk::ConvertEndianness(apart.data() + 1, src, size, path), 0);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), apart.begin() + 1)) << name << " " << size << " " << offset;
        // The full source is copied so that the range keeps its offset, while src still points to
        // unchanged data for the next path.
        Bytes in_place = source;
        uint8_t* at = in_place.data() + offset;
        ASSERT_EQ(qxdk::ConvertEndianness(at, at, size, path), 0);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), at)) << name << " in place " << size << " " << offset;
      }
    }
  }
}

}  // namespace
