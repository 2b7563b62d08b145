// The layout conversion against a plain per-element placement written here from the layouts'
// records: every layout of the table, regions, overlapping buffers, the extractions into native
// order, and the reports of every refused call.
#include "runtime/layout/layout_convert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qxdk::ConvertDirection;
using qxdk::ConvertPath;

constexpr qxrt_nhwc_t Nhwc(int32_t n, int32_t h, int32_t w, int32_t c) { return {n, h, w, c}; }

// The row comes back by reference and the id is not range-checked here, so callers pass ids below
// LAYOUT_NUM and copy the row before changing a field.
const qxrt_layout_info_t& Info(uint32_t layout) { return qxdk::LayoutTableRows()[layout]; }

// Dimension numbers are 0 N, 1 H, 2 W and 3 C, the numbering that pe_dim, zigzag_dim and the step
// arrays also use; a number other than 0 to 2 reads as C.
int64_t At(const qxrt_nhwc_t& v, int d) { return d == 0 ? v.n : d == 1 ? v.h : d == 2 ? v.w : v.c; }

// The element index of native (n, h, w, c) in `layout`, step by step as the placement rule reads:
// zig-zag rows, space-to-depth columns, block coordinates, PE index, group index from the order's
// letters, block index, then NHWC inside the block.
int64_t ReferenceIndex(const qxrt_layout_info_t& L, const qxrt_nhwc_t& D, int64_t n, int64_t h, int64_t w, int64_t c,
                       bool zigzag = true) {
  // order_type indexes this list directly, so a letter string's position is its meaning: 1 is NHCW
  // and 4 is HCNW. Each string runs from the outermost to the innermost dimension.
  static const char* const kOrders[] = {"NHWC", "NHCW", "NCHW", "NCWH", "HCNW", "NWCH", "CNHW", "HNWC",
                                        "WHNC", "NWHC", "HNCW", "WNHC", "WNCH", "CNWH", "HWNC"};
  // A local copy, because space-to-depth doubles the block width below while the table row stays
  // as it is.
  int64_t bw = L.block_w;
  // The parity test needs the native column, so this must come before space-to-depth rewrites w.
  // The mirror spans the whole extent: with H 3, row 0 of an odd column is stored at row 2.
  // Passing zigzag as false skips the step, which lets a test name a stored slot directly.
  if (zigzag && L.zigzag_dim[0] == 1 && L.zigzag_dim[1] == 2 && w % 2 == 1) h = D.h - 1 - h;
  if (L.s2d_flag == 1) {
    // Within each run of 2 * bw columns, the even columns close up into the first bw places and
    // the odd ones into the next bw. With bw 8, column 5 goes to 0 + 2 + 8 = 10 and column 18 goes
    // to 16 + 1 + 0 = 17.
    w = w / (2 * bw) * 2 * bw + (w % (2 * bw)) / 2 + bw * (w % 2);
    bw *= 2;
  }
  const int64_t b[4] = {L.block_n, L.block_h, bw, L.block_c};
  const int64_t x[4] = {n, h, w, c};
  const int64_t P = L.pe_count;
  int64_t pe[4] = {1, 1, 1, 1};
  // The other three entries stay 1, so dividing by pe[d] below changes only the dimension the PEs
  // share out.
  pe[L.pe_dim] = P;
  int64_t q[4];
  int64_t count[4];
  for (int d = 0; d < 4; ++d) {
    // q is the block coordinate, and count is the number of blocks along d that each PE holds. The
    // divisions are exact only when the dims are multiples of Units(), which the callers ensure.
    q[d] = x[d] / b[d];
    count[d] = At(D, d) / b[d] / pe[d];
  }
  const int64_t p = q[L.pe_dim] % P;
  int64_t step[4];
  int64_t s = 1;
  // Walking the letters from the innermost outwards gives the last letter step 1 and each further
  // letter the product of the counts inside it. This recomputes the steps here instead of asking
  // qxrtInternalGetStepByOrder, so the check stays independent of it.
  for (int i = 3; i >= 0; --i) {
    const char letter = kOrders[L.order_type][i];
    const int d = letter == 'N' ? 0 : letter == 'H' ? 1 : letter == 'W' ? 2 : 3;
    step[d] = s;
    s *= count[d];
  }
  int64_t g = 0;
  for (int d = 0; d < 4; ++d) g += q[d] / pe[d] * step[d];
  // Blocks of one group lie side by side, one per PE, before the next group begins. In
  // NCHW_2N32C_2PEN, batch 2 has q 1, so p 1 and g 0 give block 1; batch 4 has q 2, so p 0 and g 1
  // give block 2.
  const int64_t X = p + P * g;
  // The block index and the four offsets inside the block combine as mixed-radix digits, N
  // outermost and C innermost. Here h and w are the mirrored and rearranged values, and b[2] is
  // the doubled width under space-to-depth.
  return (((X * b[0] + n % b[0]) * b[1] + h % b[1]) * b[2] + w % b[2]) * b[3] + c % b[3];
}

// The smallest dimensions every layout accepts: one conversion unit each way.
qxrt_nhwc_t Units(const qxrt_layout_info_t& L) {
  // NHCW_8W4C_S2D gives 8 * 2 = 16 columns, the 1X1X16X4 that the divisibility report names.
  int64_t u[4] = {L.block_n, L.block_h, int64_t{L.block_w} * L.s2d_factor, L.block_c};
  // One block for each PE along the shared dimension; NCHW_2N32C_2PEN therefore needs N 2 * 2 = 4.
  u[L.pe_dim] *= L.pe_count;
  return Nhwc(static_cast<int32_t>(u[0]), static_cast<int32_t>(u[1]), static_cast<int32_t>(u[2]),
              static_cast<int32_t>(u[3]));
}

qxrt_nhwc_t Times(const qxrt_nhwc_t& a, const qxrt_nhwc_t& m) { return {a.n * m.n, a.h * m.h, a.w * m.w, a.c * m.c}; }

// Each factor is widened before multiplying, so the product is not formed in 32-bit signed
// arithmetic.
size_t Volume(const qxrt_nhwc_t& d) { return size_t(d.n) * size_t(d.h) * size_t(d.w) * size_t(d.c); }

// A fixed seed yields the same bytes on each run, so a failure can be repeated.
Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

// Calls `f(n, h, w, c, native index)` for every element of a tensor of extent `d`.
template <class F>
void ForEachElement(const qxrt_nhwc_t& d, F f) {
  // The counter follows the loop nesting, with c fastest, so i equals ((n * H + h) * W + w) * C +
  // c, the element's index in native NHWC order.
  int64_t i = 0;
  for (int64_t n = 0; n < d.n; ++n)
    for (int64_t h = 0; h < d.h; ++h)
      for (int64_t w = 0; w < d.w; ++w)
        for (int64_t c = 0; c < d.c; ++c) f(n, h, w, c, i++);
}

// Element `index` of `bytes` (elements of `size` bytes), reversed when `swap`.
Bytes ElementAt(const Bytes& bytes, int64_t index, uint32_t size, bool swap) {
  // The index counts elements, not bytes: element 3 of size 2 is bytes 6 and 7.
  Bytes e(bytes.begin() + index * size, bytes.begin() + (index + 1) * size);
  if (swap) std::reverse(e.begin(), e.end());
  return e;
}

// Whether element `a_index` of `a` equals element `b_index` of `b`, reversed when `swap`.
bool SameElement(const Bytes& a, int64_t a_index, const Bytes& b, int64_t b_index, uint32_t size, bool swap) {
  // Compares in place without building two vectors, which matters because the round-trip check
  // calls it for each element of a tensor. Only `b` is read backwards: for size 4 with swap, x[0]
  // is compared with y[3].
  const uint8_t* x = a.data() + a_index * size;
  const uint8_t* y = b.data() + b_index * size;
  for (uint32_t k = 0; k < size; ++k) {
    if (x[k] != y[swap ? size - 1 - k : k]) return false;
  }
  return true;
}

std::string Name(uint32_t layout) { return Info(layout).name; }

// The line a failing call writes last: the one-line error trace.
std::string OneLineTrace(const char* status_name) {
  // This is regular-expression text, so the dots are escaped. The file hash and the line number
  // are matched by shape only, so moving the reporting code does not break the tests.
  return std::string(status_name) + " 3\\.15\\.55 file=[0-9a-f]{40} [0-9]+\n";
}
std::string ThreeLineTrace(const char* status_name) {
  // Unlike the one-line form, this one carries no version and ends each part with a newline. In
  // the expected reports it stands before the one-line trace of the same failure.
  return std::string(status_name) + "\nfile=[0-9a-f]{40}\n[0-9]+\n";
}
std::string LogPrefix(const char* function) {
  // The pid must be this process's own, while the time and the thread id are matched by shape. The
  // function name goes into the pattern unescaped, and the prefix ends in a space so that the
  // message can follow directly.
  return "\\[[0-9:]{16}\\] pid=" + std::to_string(getpid()) +
         " tid=[0-9]+ \\[QXRT 3\\.15\\.55\\.0\\] \\(line [0-9]+ in " + function + " from file=[0-9a-f]{40}\\) ";
}

struct TypeCase {
  uint32_t type;
  // The byte size is stated by hand and must agree with `type`, because buffer sizes and the
  // reference comparison are computed from it.
  uint32_t size;
  bool swap;
};

// Native -> layout -> native for one layout, dims and type: the laid-out bytes sit where the
// reference puts them (byte-reversed with the flag), the general pass writes the same bytes, and
// the way back restores the input.
void CheckRoundTrip(uint32_t layout, const qxrt_nhwc_t& dims, const TypeCase& t) {
  const qxrt_layout_info_t& L = Info(layout);
  const size_t volume = Volume(dims);
  // The seed depends on the layout and the type but not on the flag, so the swapped and unswapped
  // cases of one type start from the same bytes.
  const Bytes native = RandomBytes(volume * t.size, layout * 31 + t.type);
  // A layout only permutes elements, without padding, so the laid-out tensor has exactly the
  // native size.
  Bytes laid(native.size(), 0);
  const std::string what = Name(layout) + " type " + std::to_string(t.type) + (t.swap ? " swapped" : "") + " dims " +
                           std::to_string(dims.n) + "x" + std::to_string(dims.h) + "x" + std::to_string(dims.w) + "x" +
                           std::to_string(dims.c);
  // A failed ASSERT returns from this helper only; the loop of the calling test goes on with the
  // next type or layout.
  ASSERT_EQ(qxrtConvertLayout(laid.data(), layout, native.data(), LAYOUT_NHWC_NATIVE, t.type, t.swap, dims), 0) << what;
  // The lambda cannot break out of the loops, so this flag silences the remaining elements after
  // the first misplaced one and a broken layout gives one message instead of thousands.
  bool placed = true;
  ForEachElement(dims, [&](int64_t n, int64_t h, int64_t w, int64_t c, int64_t i) {
    if (!placed) return;
    const int64_t e = ReferenceIndex(L, dims, n, h, w, c);
    if (!SameElement(laid, e, native, i, t.size, t.swap)) {
      ADD_FAILURE() << what << ": element " << n << "," << h << "," << w << "," << c << " not at " << e;
      placed = false;
    }
  });
  // The pass takes the table row and the element size instead of ids, and a region, here the full
  // extent from 0. Forcing kGeneral and comparing with the exported call's bytes shows that the
  // path chosen there agrees with the general one.
  Bytes general(native.size(), 0);
  ASSERT_EQ(
      qxdk::qxrtInternalConvertLayoutPass(L, t.size, t.swap, general.data(), dims, native.data(),
                                          ConvertDirection::kFromNative, Nhwc(0, 0, 0, 0), dims, ConvertPath::kGeneral),
      0)
      << what;
  EXPECT_EQ(general, laid) << what << ": general pass from native";
  Bytes back(native.size(), 0);
  // The same flag is passed on the way back: reversing an element's bytes twice gives the element
  // again, so the result must equal the input with or without swapping.
  ASSERT_EQ(qxrtConvertLayout(back.data(), LAYOUT_NHWC_NATIVE, laid.data(), layout, t.type, t.swap, dims), 0) << what;
  EXPECT_EQ(back, native) << what << ": round trip";
  Bytes general_back(native.size(), 0);
  ASSERT_EQ(
      qxdk::qxrtInternalConvertLayoutPass(L, t.size, t.swap, general_back.data(), dims, laid.data(),
                                          ConvertDirection::kToNative, Nhwc(0, 0, 0, 0), dims, ConvertPath::kGeneral),
      0)
      << what;
  EXPECT_EQ(general_back, native) << what << ": general pass to native";
}

TEST(ConvertLayoutTest, EveryLayoutAtItsSmallestDimsSitsWhereThePlacementPutsIt) {
  // For one-byte elements reversal changes nothing, so the swapped INT8 case checks that the flag
  // has no effect there.
  const TypeCase kTypes[] = {{ELEMENT_TYPE_INT8, 1, false},   {ELEMENT_TYPE_INT8, 1, true},
                             {ELEMENT_TYPE_INT16, 2, false},  {ELEMENT_TYPE_INT16, 2, true},
                             {ELEMENT_TYPE_FLOAT32, 4, true}, {ELEMENT_TYPE_UINT64, 8, true}};
  ::testing::internal::CaptureStderr();
  // One stderr capture spans the whole table, since captures cannot be nested; a single stray line
  // from one of these conversions fails the check after the loop.
  for (uint32_t layout = 0; layout < LAYOUT_NUM; ++layout) {
    for (const TypeCase& t : kTypes) CheckRoundTrip(layout, Units(Info(layout)), t);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "successful conversions write nothing";
}

TEST(ConvertLayoutTest, EveryLayoutOverSeveralUnitsEachWay) {
  // Different counts per dimension, so that every step of every order is told apart.
  const qxrt_nhwc_t kTimes = Nhwc(2, 3, 2, 2);
  for (uint32_t layout = 0; layout < LAYOUT_NUM; ++layout) {
    // For NCHW_2N32C_2PEN, whose unit is 4x1x1x32, this gives 8x3x2x64.
    const qxrt_nhwc_t dims = Times(Units(Info(layout)), kTimes);
    CheckRoundTrip(layout, dims, {ELEMENT_TYPE_INT8, 1, false});
    CheckRoundTrip(layout, dims, {ELEMENT_TYPE_INT16, 2, true});
  }
}

TEST(ConvertLayoutTest, WorkedExamples) {
  // One block of NHCW_8W4C holds the tensor in native order.
  const Bytes one_block = RandomBytes(32, 1);
  // 1x1x8x4 one-byte elements are 32 bytes, exactly one block, so the only order that counts is
  // the NHWC order inside it.
  Bytes out(32);
  ASSERT_EQ(
      qxrtConvertLayout(out.data(), LAYOUT_NHCW_8W4C, one_block.data(), 0, ELEMENT_TYPE_INT8, 0, Nhwc(1, 1, 8, 4)), 0);
  EXPECT_EQ(out, one_block);

  // 1x2x16x8 in NHCW_8W4C: steps W 1, C nW = 2, H nC nW = 4; element (0, 0, 8, 4) is in block 3.
  uint64_t steps[4] = {};
  // The arguments are the dims, the block sizes, the PE counts per dimension and the order, here 1
  // for NHCW. The steps come back indexed N, H, W, C, so steps[2] is W's, not the third letter's.
  ASSERT_EQ(qxrtInternalGetStepByOrder(steps, Nhwc(1, 2, 16, 8), Nhwc(1, 1, 8, 4), Nhwc(1, 1, 1, 1), 1), 0);
  EXPECT_EQ(steps[2], 1u);
  EXPECT_EQ(steps[3], 2u);
  EXPECT_EQ(steps[1], 4u);
  EXPECT_EQ(steps[0], 8u);
  // HCNW: W 1, N nW, C nN nW, H nC nN nW.
  ASSERT_EQ(qxrtInternalGetStepByOrder(steps, Nhwc(2, 3, 5, 7), Nhwc(1, 1, 1, 1), Nhwc(1, 1, 1, 1), 4), 0);
  // With nW 5, nN 2 and nC 7, N steps by 5, C by 2 * 5 = 10 and H by 7 * 2 * 5 = 70, listed here
  // as N, H, W, C.
  EXPECT_EQ(std::vector<uint64_t>(steps, steps + 4), (std::vector<uint64_t>{5, 70, 1, 10}));
  const qxrt_nhwc_t d = Nhwc(1, 2, 16, 8);
  Bytes native(256);
  // 256 elements of one byte take the values 0 to 255 once each, so a value identifies its native
  // index.
  std::iota(native.begin(), native.end(), 0);
  Bytes laid(256);
  ASSERT_EQ(qxrtConvertLayout(laid.data(), LAYOUT_NHCW_8W4C, native.data(), 0, ELEMENT_TYPE_INT8, 0, d), 0);
  // W block 1 and C block 1 give block 1 * 1 + 1 * 2 = 3, and 3 blocks of 32 bytes start at 96.
  // The element's native index there is 8 * 8 + 4 = 68.
  EXPECT_EQ(laid[96], native[(0 * 16 + 8) * 8 + 4]) << "index 96";

  // NCHW_2N32C_2PEN, N 4 and C 32: batches 0-1 (engine 0) then 2-3 (engine 1), neighbours.
  const qxrt_nhwc_t pe_dims = Nhwc(4, 1, 1, 32);
  Bytes batches(128);
  std::iota(batches.begin(), batches.end(), 0);
  Bytes pe(128);
  // The literal 0 for the source layout is native NHWC, as in the other calls of this test.
  ASSERT_EQ(qxrtConvertLayout(pe.data(), LAYOUT_NCHW_2N32C_2PEN, batches.data(), 0, ELEMENT_TYPE_INT8, 0, pe_dims), 0);
  EXPECT_EQ(pe, batches) << "two blocks of two batches each, in batch order";
  const qxrt_nhwc_t pe_dims8 = Nhwc(8, 1, 1, 32);
  Bytes eight(256);
  std::iota(eight.begin(), eight.end(), 0);
  Bytes pe8(256);
  ASSERT_EQ(qxrtConvertLayout(pe8.data(), LAYOUT_NCHW_2N32C_2PEN, eight.data(), 0, ELEMENT_TYPE_INT8, 0, pe_dims8), 0);
  // Each block holds 2 * 32 = 64 bytes, so engine 1's first block starts at 64 and the second
  // group at 128.
  EXPECT_EQ(pe8[64], eight[2 * 32]) << "batch 2 on engine 1 right after batches 0-1";
  EXPECT_EQ(pe8[128], eight[4 * 32]) << "batch 4 opens the second group";

  // NCWH_ZHW_8N8C, N 8, H 3, C 8: on odd columns h runs backwards.
  const qxrt_layout_info_t& zz = Info(LAYOUT_NCWH_ZHW_8N8C);
  const qxrt_nhwc_t zd = Nhwc(8, 3, 2, 8);
  const Bytes zsrc = RandomBytes(Volume(zd), 7);
  Bytes zout(zsrc.size());
  ASSERT_EQ(qxrtConvertLayout(zout.data(), LAYOUT_NCWH_ZHW_8N8C, zsrc.data(), 0, ELEMENT_TYPE_INT8, 0, zd), 0);
  // With the zig-zag turned off, ReferenceIndex names the raw stored slot of row 2, column 1. That
  // slot must hold native row 0 of column 1, because 3 - 1 - 0 = 2.
  EXPECT_EQ(zout[ReferenceIndex(zz, zd, 0, 2, 1, 0, false)], zsrc[(0 * 3 + 0) * 2 * 8 + 1 * 8]);
  EXPECT_EQ(zout[ReferenceIndex(zz, zd, 0, 0, 0, 0, false)], zsrc[0]) << "even columns keep their rows";

  // NHCW_8W4C_S2D, W 16: even columns in stored columns 0-7, odd ones in 8-15.
  const qxrt_nhwc_t sd = Nhwc(1, 1, 16, 4);
  const Bytes ssrc = RandomBytes(64, 9);
  Bytes sout(64);
  ASSERT_EQ(qxrtConvertLayout(sout.data(), LAYOUT_NHCW_8W4C_S2D, ssrc.data(), 0, ELEMENT_TYPE_INT8, 0, sd), 0);
  // Stored column 3 holds native column 6, and stored column 11 holds native column 7.
  for (int k = 0; k < 8; ++k) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(sout[k * 4 + c], ssrc[(2 * k) * 4 + c]) << "stored column " << k;
      EXPECT_EQ(sout[(8 + k) * 4 + c], ssrc[(2 * k + 1) * 4 + c]) << "stored column " << 8 + k;
    }
  }
  Bytes sback(64);
  ASSERT_EQ(qxrtConvertLayout(sback.data(), 0, sout.data(), LAYOUT_NHCW_8W4C_S2D, ELEMENT_TYPE_INT8, 0, sd), 0);
  EXPECT_EQ(sback, ssrc);

  // The same layout on both sides copies the whole tensor whatever the region; with the flag
  // every int16 element comes out byte-reversed.
  const Bytes words = RandomBytes(2 * 24, 3);
  // 1x2x3x4 is 24 int16 elements, so `words` has 48 bytes. The region passed next names a single
  // element, yet all 48 bytes must arrive.
  Bytes copy(words.size(), 0);
  ASSERT_EQ(qxrtConvertLayoutRoi(copy.data(), 0, words.data(), 0, ELEMENT_TYPE_INT16, 0, Nhwc(1, 2, 3, 4),
                                 Nhwc(0, 1, 1, 1), Nhwc(1, 1, 1, 1)),
            0);
  EXPECT_EQ(copy, words);
  ASSERT_EQ(qxrtConvertLayoutRoi(copy.data(), 0, words.data(), 0, ELEMENT_TYPE_INT16, 1, Nhwc(1, 2, 3, 4),
                                 Nhwc(0, 0, 0, 0), Nhwc(1, 1, 1, 1)),
            0);
  for (size_t i = 0; i < words.size(); i += 2) {
    EXPECT_EQ(copy[i], words[i + 1]);
    EXPECT_EQ(copy[i + 1], words[i]);
  }
}

TEST(ConvertLayoutTest, SubByteAndSizelessTypes) {
  // int4: refused by the exported functions, one byte per element through the internal entry.
  const Bytes nibbles = RandomBytes(64, 5);
  Bytes out(64, 0);
  ::testing::internal::CaptureStderr();
  // The same tensor goes through the exported function, which refuses it, and then through the
  // internal entry, which accepts it.
  EXPECT_EQ(qxrtConvertLayout(out.data(), LAYOUT_NCHW_8C, nibbles.data(), 0, ELEMENT_TYPE_INT4, 0, Nhwc(1, 2, 4, 8)),
            qxrtErrorIllegalElementType);
  // regex_match has to consume the whole stream, so an extra line of output fails as surely as a
  // missing one.
  EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStderr(),
                               std::regex("^" + OneLineTrace("qxrtErrorIllegalElementType") + "$")));
  EXPECT_EQ(out, Bytes(64, 0)) << "nothing written";
  ASSERT_EQ(qxrtInternalConvertLayoutRoi(out.data(), LAYOUT_NCHW_8C, nibbles.data(), 0, ELEMENT_TYPE_INT4, 0,
                                         Nhwc(1, 2, 4, 8), Nhwc(0, 0, 0, 0), Nhwc(1, 2, 4, 8), 1),
            0);
  Bytes int8_out(64, 0);
  ASSERT_EQ(
      qxrtConvertLayout(int8_out.data(), LAYOUT_NCHW_8C, nibbles.data(), 0, ELEMENT_TYPE_INT8, 0, Nhwc(1, 2, 4, 8)), 0);
  // Matching the INT8 result shows that int4 elements move as whole bytes: the input is random in
  // all eight bits, and none of them is masked off.
  EXPECT_EQ(out, int8_out);
  // "unknown" has no bytes: nothing moves, and only swapping is refused.
  Bytes untouched(8, 0xAB);
  // With zero bytes per element the call succeeds and the 0xAB fill must survive.
  EXPECT_EQ(
      qxrtConvertLayout(untouched.data(), LAYOUT_NCHW_8C, nibbles.data(), 0, ELEMENT_TYPE_UNKNOWN, 0, Nhwc(1, 1, 1, 8)),
      0);
  EXPECT_EQ(untouched, Bytes(8, 0xAB));
  ::testing::internal::CaptureStderr();
  // The status depends on which route the call takes: equal layouts report an illegal layout,
  // while different layouts, in the next call, report an illegal element type.
  EXPECT_EQ(qxrtConvertLayout(untouched.data(), 0, nibbles.data(), 0, ELEMENT_TYPE_UNKNOWN, 1, Nhwc(1, 1, 1, 8)),
            qxrtErrorIllegalLayout)
      << "same layout, swapping 0-byte elements";
  EXPECT_EQ(
      qxrtConvertLayout(untouched.data(), LAYOUT_NCHW_8C, nibbles.data(), 0, ELEMENT_TYPE_UNKNOWN, 1, Nhwc(1, 1, 1, 8)),
      qxrtErrorIllegalElementType)
      << "different layouts, swapping 0-byte elements";
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(untouched, Bytes(8, 0xAB));
}

TEST(ConvertLayoutTest, RefusedCallsGiveTheirStatusAndReports) {
  Bytes a(4096, 0);
  Bytes b(4096, 0);
  struct Case {
    const char* name;
    void* dst;
    const void* src;
    uint32_t dst_layout;
    uint32_t src_layout;
    uint32_t type;
    qxrt_nhwc_t dims;
    qxrt_nhwc_t begin;
    qxrt_nhwc_t size;
    // Written as plain numbers, so renumbering the status enum fails the test. The trace names in
    // the reports show the pairs: 8 MemoryOverflow, 14 IllegalElementType, 25 IllegalLayout, 42
    // InvalidRoi.
    int32_t status;
    std::string report;  // regular expression of the whole error stream
  };
  // The unit in the message is the space-to-depth one, 8 * 2 = 16 columns, so W 8 is refused
  // although it would fill a plain 8-column block.
  const std::string s2d_line =
      LogPrefix("check_dim_alignment") + "1X1X8X4 must be divided with no remainder by 1X1X16X4 on each dimension\n";
  // The region cases each break one bound: a size of 0, an end of 1 + 8 = 9 in an extent of 8, and
  // a begin of -1. In the last case the region itself fits, and it is the product of the dims, 2
  // to the power 120, that is refused. Illegal layouts leave two traces, the three-line one first.
  const Case kCases[] = {
      {"null destination", nullptr, b.data(), 14, 0, 1, Nhwc(1, 1, 8, 4), Nhwc(0, 0, 0, 0), Nhwc(1, 1, 8, 4), 8,
       OneLineTrace("qxrtErrorMemoryOverflow")},
      {"null source", a.data(), nullptr, 14, 0, 1, Nhwc(1, 1, 8, 4), Nhwc(0, 0, 0, 0), Nhwc(1, 1, 8, 4), 8,
       OneLineTrace("qxrtErrorMemoryOverflow")},
      {"empty region", a.data(), b.data(), 14, 0, 1, Nhwc(1, 1, 8, 4), Nhwc(0, 0, 0, 0), Nhwc(1, 1, 0, 4), 42,
       OneLineTrace("qxrtErrorInvalidRoi")},
      {"one past the extent", a.data(), b.data(), 14, 0, 1, Nhwc(1, 1, 8, 4), Nhwc(0, 0, 1, 0), Nhwc(1, 1, 8, 4), 42,
       OneLineTrace("qxrtErrorInvalidRoi")},
      {"negative begin", a.data(), b.data(), 14, 0, 1, Nhwc(1, 1, 8, 4), Nhwc(0, -1, 0, 0), Nhwc(1, 1, 8, 4), 42,
       OneLineTrace("qxrtErrorInvalidRoi")},
      {"W 8 in NHCW_8W4C_S2D", a.data(), b.data(), 15, 0, 1, Nhwc(1, 1, 8, 4), Nhwc(0, 0, 0, 0), Nhwc(1, 1, 8, 4), 25,
       s2d_line + ThreeLineTrace("qxrtErrorIllegalLayout") + OneLineTrace("qxrtErrorIllegalLayout")},
      {"layout 531", a.data(), b.data(), 531, 0, 1, Nhwc(1, 1, 8, 4), Nhwc(0, 0, 0, 0), Nhwc(1, 1, 8, 4), 25,
       ThreeLineTrace("qxrtErrorIllegalLayout") + OneLineTrace("qxrtErrorIllegalLayout")},
      {"element type 18", a.data(), b.data(), 14, 0, 18, Nhwc(1, 1, 8, 4), Nhwc(0, 0, 0, 0), Nhwc(1, 1, 8, 4), 14,
       OneLineTrace("qxrtErrorIllegalElementType")},
      // Every check runs: the divisibility report is written, the null pointer decides.
      {"null destination and W 8", nullptr, b.data(), 15, 0, 1, Nhwc(1, 1, 8, 4), Nhwc(0, 0, 0, 0), Nhwc(1, 1, 8, 4), 8,
       s2d_line + ThreeLineTrace("qxrtErrorIllegalLayout") + OneLineTrace("qxrtErrorMemoryOverflow")},
      {"dimensions past 64 bits", a.data(), b.data(), 14, 0, 1, Nhwc(1 << 30, 1 << 30, 1 << 30, 1 << 30),
       Nhwc(0, 0, 0, 0), Nhwc(1, 1, 8, 4), 42, OneLineTrace("qxrtErrorInvalidRoi")},
  };
  // The capture is opened and closed for each case, so a report is matched against the output of
  // its own call only.
  for (const Case& c : kCases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtConvertLayoutRoi(c.dst, c.dst_layout, c.src, c.src_layout, c.type, 0, c.dims, c.begin, c.size),
              c.status)
        << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex("^" + c.report + "$"))) << c.name << ":\n" << err;
    EXPECT_EQ(a, Bytes(4096, 0)) << c.name << ": nothing written";
  }
  // W 16 is divisible by the space-to-depth unit.
  EXPECT_EQ(qxrtConvertLayout(a.data(), LAYOUT_NHCW_8W4C_S2D, b.data(), 0, ELEMENT_TYPE_INT8, 0, Nhwc(1, 1, 16, 4)), 0);
}

TEST(ConvertLayoutTest, LayoutFormsOutsideTheTableAreRefused) {
  Bytes a(64, 0);
  const Bytes b(64, 1);
  // The exported functions take a layout id, so a row that the table does not hold can be tried
  // only through the pass, which takes the row itself. Each copy below differs from its table row
  // in one field.
  qxrt_layout_info_t order = Info(LAYOUT_NCHW_8C);
  // The orders run from 0 to 14, so 15 is the first value past them.
  order.order_type = 15;
  qxrt_layout_info_t pe = Info(LAYOUT_NCHW_8C);
  // Dimensions run from 0 to 3, so 4 names none.
  pe.pe_dim = 4;
  qxrt_layout_info_t zigzag_h_blocks = Info(LAYOUT_NCWH_ZHW_8C_8PEN);
  // The three zig-zag variants each break one condition: blocks of one row, PEs not along W, and
  // the pair H, W.
  zigzag_h_blocks.block_h = 2;
  qxrt_layout_info_t zigzag_pe_w = Info(LAYOUT_NCWH_ZHW_8C_8PEN);
  zigzag_pe_w.pe_dim = 2;
  qxrt_layout_info_t zigzag_c = Info(LAYOUT_NCWH_ZHW_8C_8PEN);
  // 3 is C, which turns the H, W pair (1, 2) into H, C.
  zigzag_c.zigzag_dim[1] = 3;
  struct Case {
    const char* name;
    const qxrt_layout_info_t* layout;
    qxrt_nhwc_t dims;
    int32_t status;
    std::string report;
  };
  // An unknown order or PE dimension is logged by the function that meets it, with status 25,
  // while the zig-zag forms give only the trace and status 42. The dims follow the altered rows:
  // moving the eight PEs to W, for example, moves the 8 from N to W.
  const Case kCases[] = {
      {"order 15", &order, Nhwc(1, 1, 1, 8), 25,
       LogPrefix("qxrtInternalGetStepByOrder") + "unrecognized layout order 15\n" +
           OneLineTrace("qxrtErrorIllegalLayout")},
      {"PE dimension 4", &pe, Nhwc(1, 1, 1, 8), 25,
       LogPrefix("qxrtInternalGetNativeIndexAddendForPe") + "unrecognized PE dimension 4\n" +
           OneLineTrace("qxrtErrorIllegalLayout")},
      {"zig-zag over blocks of two rows", &zigzag_h_blocks, Nhwc(8, 2, 1, 8), 42, OneLineTrace("qxrtErrorInvalidRoi")},
      {"zig-zag with PEs along W", &zigzag_pe_w, Nhwc(1, 1, 8, 8), 42, OneLineTrace("qxrtErrorInvalidRoi")},
      {"zig-zag pair H, C", &zigzag_c, Nhwc(8, 1, 1, 8), 42, OneLineTrace("qxrtErrorInvalidRoi")},
  };
  for (const Case& c : kCases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxdk::qxrtInternalConvertLayoutPass(*c.layout, 1, false, a.data(), c.dims, b.data(),
                                                  ConvertDirection::kFromNative, Nhwc(0, 0, 0, 0), c.dims),
              c.status)
        << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex("^" + c.report + "$"))) << c.name << ":\n" << err;
  }
  // A pass that swaps elements of a size it cannot reverse moves them as they are and says so.
  ::testing::internal::CaptureStderr();
  Bytes three(3 * 8, 0);
  const Bytes src3 = RandomBytes(24, 4);
  // The error comes back although the bytes are moved, so a caller cannot read this status as an
  // untouched destination. 1x1x1x8 is a single NCHW_8C block in native order, hence the result
  // equals the source.
  EXPECT_EQ(
      qxdk::qxrtInternalConvertLayoutPass(Info(LAYOUT_NCHW_8C), 3, true, three.data(), Nhwc(1, 1, 1, 8), src3.data(),
                                          ConvertDirection::kFromNative, Nhwc(0, 0, 0, 0), Nhwc(1, 1, 1, 8)),
      qxrtErrorIllegalElementType);
  EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStderr(),
                               std::regex("^" + OneLineTrace("qxrtErrorIllegalElementType") + "$")));
  EXPECT_EQ(three, src3);
}

// A region conversion writes the units the region touches, each element with its converted value,
// and nothing else: from native, to native, and between two layouts that are not native (the first
// pass covers the destination's units too).
TEST(ConvertLayoutTest, RegionsWriteWholeUnitsAndNothingElse) {
  // One generator runs through all layouts, so inserting a layout or drawing one more number
  // changes the regions of the layouts after it.
  std::mt19937 gen(11);
  constexpr uint8_t kUntouched = 0xEE;
  // Tells whether x falls in the region once its start is rounded down and its end rounded up to
  // whole units. With units of 8, begin 9 and size 3, the start becomes 8 and the end (9 + 3 + 7)
  // / 8 * 8 = 16, so 8 to 15 count as touched.
  const auto widen = [](const qxrt_nhwc_t& units, const qxrt_nhwc_t& begin, const qxrt_nhwc_t& size, int d, int64_t x) {
    const int64_t u = At(units, d);
    return x >= At(begin, d) / u * u && x < (At(begin, d) + At(size, d) + u - 1) / u * u;
  };
  // Starts at 1 because native to native is a same-layout copy, which ignores the region.
  for (uint32_t layout = 1; layout < LAYOUT_NUM; ++layout) {
    const qxrt_layout_info_t& L = Info(layout);
    // A partner layout for the conversion between two laid-out tensors, with dims both accept;
    // NHCW_NATIVE accepts any.
    const auto common_dims = [&](uint32_t other) {
      // The least common multiple of both units is divisible by each, so W units of 8 and 16 give
      // 16. Doubling H, W and C as well makes the tensor eight times larger, so that is done only
      // while it stays within 131072 elements.
      const qxrt_nhwc_t u1 = Units(L);
      const qxrt_nhwc_t u2 = Units(Info(other));
      const qxrt_nhwc_t both =
          Nhwc(std::lcm(u1.n, u2.n), std::lcm(u1.h, u2.h), std::lcm(u1.w, u2.w), std::lcm(u1.c, u2.c));
      const qxrt_nhwc_t more = Times(both, Nhwc(1, 2, 2, 2));
      return Volume(more) <= (1u << 17) ? more : both;
    };
    // The fallback is neither native nor the layout itself, so the conversion between the two
    // takes two passes even if the search below finds nothing.
    uint32_t partner = layout == 1 ? 2 : 1;
    // Tries up to eight consecutive ids from a start that varies with the layout, 10 for layout 1,
    // and takes the first that is laid out, different and small enough with the shared dims.
    for (uint32_t k = 0; k < 8; ++k) {
      const uint32_t other = (layout * 7 + 3 + k) % LAYOUT_NUM;
      if (other != 0 && other != layout && Volume(common_dims(other)) <= (1u << 17)) {
        partner = other;
        break;
      }
    }
    const qxrt_nhwc_t dims = common_dims(partner);
    const Bytes native = RandomBytes(Volume(dims), layout);
    Bytes laid(native.size());
    ASSERT_EQ(qxrtConvertLayout(laid.data(), layout, native.data(), 0, ELEMENT_TYPE_INT8, 0, dims), 0);
    qxrt_nhwc_t begin{};
    qxrt_nhwc_t size{};
    // Indexing from the first field needs n, h, w and c to be consecutive int32_t values in that
    // order, matching the numbers At() uses.
    int32_t* b = &begin.n;
    int32_t* s = &size.n;
    for (int d = 0; d < 4; ++d) {
      // The begin lies in 0 to dim - 1 and the size in 1 to dim - begin, so the region is not
      // empty and stays inside the tensor. With dim 16 and begin 9, the size is 1 to 7.
      b[d] = static_cast<int32_t>(gen() % At(dims, d));
      s[d] = 1 + static_cast<int32_t>(gen() % (At(dims, d) - b[d]));
    }
    const std::string what = Name(layout) + " with " + Name(partner);
    const qxrt_nhwc_t units = Units(L);
    const qxrt_layout_info_t& P = Info(partner);
    const qxrt_nhwc_t partner_units = Units(P);
    // The units are a parameter because the set of written elements depends on the layout that
    // decides it: this layout for the two native directions, the partner for the conversion
    // between them.
    const auto inside = [&](const qxrt_nhwc_t& u, int64_t n, int64_t h, int64_t w, int64_t c) {
      return widen(u, begin, size, 0, n) && widen(u, begin, size, 1, h) && widen(u, begin, size, 2, w) &&
             widen(u, begin, size, 3, c);
    };
    // The three destinations start with the marker byte, so an element outside the touched units
    // must still show it afterwards.
    Bytes from_native(native.size(), kUntouched);
    Bytes to_native(native.size(), kUntouched);
    Bytes between(native.size(), kUntouched);
    Bytes partner_image(native.size());
    ASSERT_EQ(qxrtConvertLayout(partner_image.data(), partner, native.data(), 0, ELEMENT_TYPE_INT8, 0, dims), 0);
    // Begin and size are native coordinates in all three calls, whichever side is laid out.
    ASSERT_EQ(
        qxrtConvertLayoutRoi(from_native.data(), layout, native.data(), 0, ELEMENT_TYPE_INT8, 0, dims, begin, size), 0)
        << what;
    ASSERT_EQ(qxrtConvertLayoutRoi(to_native.data(), 0, laid.data(), layout, ELEMENT_TYPE_INT8, 0, dims, begin, size),
              0)
        << what;
    ASSERT_EQ(
        qxrtConvertLayoutRoi(between.data(), partner, laid.data(), layout, ELEMENT_TYPE_INT8, 0, dims, begin, size), 0)
        << what;
    // Mismatches are counted instead of reported one by one, so a failing layout gives a single
    // message with the number of wrong bytes.
    size_t wrong = 0;
    ForEachElement(dims, [&](int64_t n, int64_t h, int64_t w, int64_t c, int64_t i) {
      const int64_t e = ReferenceIndex(L, dims, n, h, w, c);
      const int64_t pe = ReferenceIndex(P, dims, n, h, w, c);
      const bool in_units = inside(units, n, h, w, c);
      const bool in_partner_units = inside(partner_units, n, h, w, c);
      // Each destination is indexed in its own order: e for this layout, i for native and pe for
      // the partner. The comparisons add 0 or 1.
      wrong += from_native[e] != (in_units ? native[i] : kUntouched);
      wrong += to_native[i] != (in_units ? native[i] : kUntouched);
      wrong += between[pe] != (in_partner_units ? native[i] : kUntouched);
    });
    EXPECT_EQ(wrong, 0u) << what;
  }
  // One element from native into NCHW_8C writes the eight channels of its block.
  Bytes out(64, kUntouched);
  const Bytes native = RandomBytes(64, 2);
  ASSERT_EQ(qxrtConvertLayoutRoi(out.data(), LAYOUT_NCHW_8C, native.data(), 0, ELEMENT_TYPE_INT8, 0, Nhwc(1, 2, 2, 16),
                                 Nhwc(0, 1, 0, 9), Nhwc(1, 1, 1, 1)),
            0);
  // Channel 9 lies in the block of channels 8 to 15, so 64 - 8 = 56 bytes keep the marker. The
  // count relies on the eight bytes written from seed 2 not being 0xEE themselves; check that if
  // the seed changes.
  EXPECT_EQ(std::count(out.begin(), out.end(), kUntouched), 56);
}

// Overlapping buffers convert as apart ones do; the same buffer and layout is left as it is.
TEST(ConvertLayoutTest, OverlappingBuffers) {
  // These extents suit all the layouts used below: W 32 holds the 32-column space-to-depth unit of
  // NHCW_16W16C_S2D, C 16 its channel block, and H 2 the rows of NHWC_2H8W4C.
  const qxrt_nhwc_t dims = Nhwc(2, 2, 32, 16);
  const size_t bytes = Volume(dims) * 2;
  const Bytes native = RandomBytes(bytes, 21);
  struct Case {
    const char* name;
    uint32_t dst_layout;
    uint32_t src_layout;
    ptrdiff_t dst_shift;  // destination start minus source start, in bytes
  };
  // A shift of 6 bytes is three int16 elements, so the buffers overlap almost entirely without
  // their blocks lining up. Both directions are tried because a copy order that works for one can
  // overwrite unread input in the other.
  const Case kCases[] = {
      {"native to NCHW_8C in place", LAYOUT_NCHW_8C, 0, 0},
      {"NCHW_8C to native in place", 0, LAYOUT_NCHW_8C, 0},
      {"NHCW_16W16C_S2D to NHWC_2H8W4C in place", LAYOUT_NHWC_2H8W4C, LAYOUT_NHCW_16W16C_S2D, 0},
      {"native to NHCW_8W4C, destination 6 bytes above", LAYOUT_NHCW_8W4C, 0, 6},
      {"NHCW_8W4C to native, destination 6 bytes below", 0, LAYOUT_NHCW_8W4C, -6},
      {"NHCW_8W4C to NCHW_8C, destination 6 bytes above", LAYOUT_NCHW_8C, LAYOUT_NHCW_8W4C, 6},
      {"NHCW_8W4C to NCHW_8C, destination 6 bytes below", LAYOUT_NCHW_8C, LAYOUT_NHCW_8W4C, -6},
  };
  for (const Case& c : kCases) {
    Bytes source(bytes);
    ASSERT_EQ(qxrtConvertLayout(source.data(), c.src_layout, native.data(), 0, ELEMENT_TYPE_INT16, 0, dims), 0);
    Bytes apart(bytes);
    // The expected bytes come from the same conversion between separate buffers, with the swap
    // flag set as in the overlapping call.
    ASSERT_EQ(qxrtConvertLayout(apart.data(), c.dst_layout, source.data(), c.src_layout, ELEMENT_TYPE_INT16, 1, dims),
              0)
        << c.name;
    // Six spare bytes on each side of the source leave room for both shifts: at -6 the destination
    // starts at byte 0, and at 6 it ends exactly at bytes + 12.
    Bytes shared(bytes + 12);
    uint8_t* src = shared.data() + 6;
    std::copy(source.begin(), source.end(), src);
    ASSERT_EQ(qxrtConvertLayout(src + c.dst_shift, c.dst_layout, src, c.src_layout, ELEMENT_TYPE_INT16, 1, dims), 0)
        << c.name;
    // Only the destination is compared, since the conversion may overwrite the source where the
    // two overlap.
    EXPECT_TRUE(std::equal(apart.begin(), apart.end(), src + c.dst_shift)) << c.name;
  }
  // In place with a region: the elements of the touched units hold their converted values and
  // every other byte keeps its value.
  Bytes buffer = native;
  // The region covers columns 3 and 4 and channels 9 to 11 of the last row of the last batch.
  // Channels widen to the block 8 to 15, which gives the condition c >= 8 in the loop below.
  ASSERT_EQ(qxrtConvertLayoutRoi(buffer.data(), LAYOUT_NCHW_8C, buffer.data(), 0, ELEMENT_TYPE_INT16, 0, dims,
                                 Nhwc(1, 1, 3, 9), Nhwc(1, 1, 2, 3)),
            0);
  const qxrt_layout_info_t& L = Info(LAYOUT_NCHW_8C);
  // One entry per int16 element, indexed by stored position and not by native index.
  std::vector<bool> written(bytes / 2, false);
  ForEachElement(dims, [&](int64_t n, int64_t h, int64_t w, int64_t c, int64_t i) {
    if (n == 1 && h == 1 && (w == 3 || w == 4) && c >= 8) {
      const int64_t e = ReferenceIndex(L, dims, n, h, w, c);
      written[e] = true;
      EXPECT_EQ(ElementAt(buffer, e, 2, false), ElementAt(native, i, 2, false)) << n << h << w << c;
    }
  });
  // The buffer began as a copy of the native tensor, so a position outside the touched units must
  // still hold the native element of that same position, although the written ones are now in
  // NCHW_8C order.
  for (size_t e = 0; e < written.size(); ++e) {
    if (!written[e]) {
      EXPECT_EQ(ElementAt(buffer, e, 2, false), ElementAt(native, e, 2, false)) << e;
    }
  }
  // Same buffer, same layout: unchanged, or reversed element by element.
  Bytes same = native;
  ASSERT_EQ(qxrtConvertLayout(same.data(), 0, same.data(), 0, ELEMENT_TYPE_INT16, 0, dims), 0);
  EXPECT_EQ(same, native);
  // C is halved from 16 to 8 because int32 elements are twice as wide, which keeps the tensor at
  // the buffer's size.
  ASSERT_EQ(qxrtConvertLayout(same.data(), 0, same.data(), 0, ELEMENT_TYPE_INT32, 1, Nhwc(2, 2, 32, 8)), 0);
  // Mirrors the index within its group of four bytes: byte 5 must come from 4 + 3 - 1 = 6.
  for (size_t i = 0; i < bytes; ++i) EXPECT_EQ(same[i], native[i / 4 * 4 + 3 - i % 4]) << i;
  // Same layout, overlapping at an offset, reversed: source below and above the destination.
  for (const ptrdiff_t shift : {ptrdiff_t{4}, ptrdiff_t{-4}}) {
    // Four spare bytes on each side take the shift of two int16 elements in either direction.
    Bytes shared(bytes + 8);
    std::copy(native.begin(), native.end(), shared.begin() + 4);
    ASSERT_EQ(qxrtConvertLayout(shared.data() + 4 + shift, 0, shared.data() + 4, 0, ELEMENT_TYPE_INT16, 1, dims), 0);
    // i ^ 1 swaps the two bytes of each element, 0 with 1 and 2 with 3.
    for (size_t i = 0; i < bytes; ++i) EXPECT_EQ(shared[4 + shift + i], native[i ^ 1]) << shift << " " << i;
  }
}

// Stands in for the malloc hook and refuses each request, whatever its size.
void* FailingMalloc(size_t) { return nullptr; }

TEST(ConvertLayoutTest, ATemporaryTheHooksCannotGiveIsStatus7WithNothingWritten) {
  const qxrt_nhwc_t dims = Nhwc(1, 1, 8, 8);
  const Bytes src = RandomBytes(64, 1);
  Bytes dst(64, 0);
  // The hook is global, so it must be put back before the test can return. That is why the
  // statuses are gathered in variables and checked only after the restore, with no ASSERT in
  // between.
  const qxrt_memory_hook_t saved = qxdk::g_qxrt_memory_hook;
  qxdk::g_qxrt_memory_hook.malloc_hook = FailingMalloc;
  ::testing::internal::CaptureStderr();
  // Neither side is native, so the conversion goes through an intermediate tensor that needs
  // memory from the hook.
  const int32_t between =
      qxrtConvertLayout(dst.data(), LAYOUT_NCHW_8C, src.data(), LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8, 0, dims);
  const Bytes before_overlap = src;
  Bytes overlapped = src;
  // The source and destination are one buffer, so the input has to be set aside first; when that
  // fails, the buffer must keep its contents.
  const int32_t in_place =
      qxrtConvertLayout(overlapped.data(), LAYOUT_NCHW_8C, overlapped.data(), 0, ELEMENT_TYPE_INT8, 0, dims);
  // Runs while the hook still fails, which is what shows that this conversion asks for no memory.
  const int32_t apart = qxrtConvertLayout(dst.data(), LAYOUT_NCHW_8C, src.data(), 0, ELEMENT_TYPE_INT8, 0, dims);
  const std::string err = ::testing::internal::GetCapturedStderr();
  qxdk::g_qxrt_memory_hook = saved;
  EXPECT_EQ(between, qxrtErrorMemoryAllocationFail);
  EXPECT_EQ(in_place, qxrtErrorMemoryAllocationFail);
  EXPECT_EQ(overlapped, before_overlap);
  // Exactly two traces, one for each of the two failing calls; the third call must write nothing.
  EXPECT_TRUE(std::regex_match(err, std::regex("^(" + OneLineTrace("qxrtErrorMemoryAllocationFail") + "){2}$"))) << err;
  EXPECT_EQ(apart, 0) << "buffers apart between native and a layout need no temporary";
}

// ---- Extraction into native order ----

TEST(ConvertLayoutToNativeTest, PlanesVectorsAndElementsOfEveryLayout) {
  for (uint32_t layout = 0; layout < LAYOUT_NUM; ++layout) {
    const qxrt_layout_info_t& L = Info(layout);
    // One unit of batches, three of rows and two each of columns and channels, so planes and
    // vectors cross block borders.
    const qxrt_nhwc_t dims = Times(Units(L), Nhwc(1, 3, 2, 2));
    for (const TypeCase& t : {TypeCase{ELEMENT_TYPE_UINT8, 1, false}, TypeCase{ELEMENT_TYPE_INT16, 2, true},
                              TypeCase{ELEMENT_TYPE_INT16, 2, false}}) {
      // Random bytes are simply taken as a laid-out tensor. No forward conversion is involved, so
      // the extractions are judged by the reference placement alone.
      const Bytes laid = RandomBytes(Volume(dims) * t.size, layout + 100 * t.type);
      const std::string what = Name(layout) + " type " + std::to_string(t.type) + (t.swap ? " swapped" : "");
      const int32_t n = dims.n - 1;
      // Two thirds of two units falls in the second unit, so the extraction cannot pass by reading
      // only the first block: 16 channels give 16 * 2 / 3 = 10.
      const int32_t c = dims.c * 2 / 3;
      const int32_t h = dims.h - 1;
      const int32_t w = dims.w * 2 / 3;
      // The plane is expected as H rows of W elements, packed without gaps and already reversed
      // when the flag is set.
      Bytes want_plane;
      for (int32_t y = 0; y < dims.h; ++y) {
        for (int32_t x = 0; x < dims.w; ++x) {
          const Bytes e = ElementAt(laid, ReferenceIndex(L, dims, n, y, x, c), t.size, t.swap);
          want_plane.insert(want_plane.end(), e.begin(), e.end());
        }
      }
      Bytes want_vector;
      // The vector fixes n, h and w and runs over all channels, with consecutive channels side by
      // side in the output.
      for (int32_t k = 0; k < dims.c; ++k) {
        const Bytes e = ElementAt(laid, ReferenceIndex(L, dims, n, h, w, k), t.size, t.swap);
        want_vector.insert(want_vector.end(), e.begin(), e.end());
      }
      // Both paths must give the same expected bytes, so a fast path that departs from the general
      // one is caught here.
      for (const ConvertPath path : {ConvertPath::kFastest, ConvertPath::kGeneral}) {
        Bytes plane(want_plane.size(), 0);
        ASSERT_EQ(qxdk::ConvertLayoutToNative1HW1(plane.data(), laid.data(), layout, t.type, dims, t.swap, n, c, path),
                  0)
            << what;
        EXPECT_EQ(plane, want_plane) << what << " plane";
        Bytes vector(want_vector.size(), 0);
        ASSERT_EQ(
            qxdk::ConvertLayoutToNative111C(vector.data(), laid.data(), layout, t.type, dims, t.swap, n, h, w, path), 0)
            << what;
        EXPECT_EQ(vector, want_vector) << what << " vector";
      }
      Bytes element(t.size, 0);
      // The single-element function takes the position as one n, h, w, c value and no path, so it
      // runs once per type.
      ASSERT_EQ(
          qxrtConvertLayoutToNative1111(element.data(), laid.data(), layout, t.type, dims, t.swap, Nhwc(n, h, w, c)), 0)
          << what;
      EXPECT_EQ(element, ElementAt(laid, ReferenceIndex(L, dims, n, h, w, c), t.size, t.swap)) << what;
    }
  }
}

TEST(ConvertLayoutToNativeTest, RefusedExtractions) {
  Bytes out(256, 0);
  const Bytes in(256, 1);
  const qxrt_nhwc_t dims = Nhwc(1, 2, 8, 8);
  struct Case {
    const char* name;
    int which;  // 0 plane, 1 vector, 2 element
    void* dst;
    uint32_t layout;
    uint32_t type;
    qxrt_nhwc_t dims;
    // The plane cases read only n and c and the vector cases only n, h and w; the remaining
    // coordinates are ignored.
    qxrt_nhwc_t at;  // n, h, w, c as each function takes them
    int32_t status;
    std::string report;
  };
  // This log line ends without a newline, so the one-line trace follows it directly on the same
  // line and the two patterns are joined with nothing between them.
  const std::string int2_line =
      LogPrefix("qxrtGetElementUnderlyingTypeSize") + "int1/int2/uint1/uint2 is not supported yet";
  // Here the three-line trace is already part of the string, unlike the variable of the same name
  // in the conversion test.
  const std::string s2d_line = LogPrefix("check_dim_alignment") +
                               "1X2X8X8 must be divided with no remainder by 1X1X16X4 on each dimension\n" +
                               ThreeLineTrace("qxrtErrorIllegalLayout");
  // With dims 1x2x8x8 the first bad indices are n 1, h 2 and c 8, and -1 covers the lower side. A
  // zero W or C is refused as an invalid region although the position given is 0.
  const Case kCases[] = {
      {"plane, null destination", 0, nullptr, 14, 1, dims, Nhwc(0, 0, 0, 0), 8,
       OneLineTrace("qxrtErrorMemoryOverflow")},
      {"plane, W 0", 0, out.data(), 0, 1, Nhwc(1, 2, 0, 8), Nhwc(0, 0, 0, 0), 42, OneLineTrace("qxrtErrorInvalidRoi")},
      {"plane, c 8", 0, out.data(), 14, 1, dims, Nhwc(0, 0, 0, 8), 42, OneLineTrace("qxrtErrorInvalidRoi")},
      {"plane, W 8 in NHCW_8W4C_S2D", 0, out.data(), 15, 1, dims, Nhwc(0, 0, 0, 0), 25,
       s2d_line + OneLineTrace("qxrtErrorIllegalLayout")},
      {"plane, layout 531", 0, out.data(), 531, 1, dims, Nhwc(0, 0, 0, 0), 25,
       ThreeLineTrace("qxrtErrorIllegalLayout") + OneLineTrace("qxrtErrorIllegalLayout")},
      {"plane, type 18", 0, out.data(), 14, 18, dims, Nhwc(0, 0, 0, 0), 14,
       OneLineTrace("qxrtErrorIllegalElementType")},
      {"plane, int2", 0, out.data(), 14, ELEMENT_TYPE_INT2, dims, Nhwc(0, 0, 0, 0), 14,
       int2_line + OneLineTrace("qxrtErrorIllegalElementType")},
      {"vector, C 0", 1, out.data(), 0, 1, Nhwc(1, 2, 8, 0), Nhwc(0, 0, 0, 0), 42, OneLineTrace("qxrtErrorInvalidRoi")},
      {"vector, w -1", 1, out.data(), 14, 1, dims, Nhwc(0, 0, -1, 0), 42, OneLineTrace("qxrtErrorInvalidRoi")},
      {"vector, h 2", 1, out.data(), 14, 1, dims, Nhwc(0, 2, 0, 0), 42, OneLineTrace("qxrtErrorInvalidRoi")},
      {"vector, type 19", 1, out.data(), 14, 19, dims, Nhwc(0, 0, 0, 0), 14,
       OneLineTrace("qxrtErrorIllegalElementType")},
      {"element, null destination", 2, nullptr, 14, 1, dims, Nhwc(0, 0, 0, 0), 8,
       OneLineTrace("qxrtErrorMemoryOverflow")},
      {"element, n 1", 2, out.data(), 14, 1, dims, Nhwc(1, 0, 0, 0), 42, OneLineTrace("qxrtErrorInvalidRoi")},
      {"element, W 8 in NHCW_8W4C_S2D", 2, out.data(), 15, 1, dims, Nhwc(0, 0, 0, 0), 25,
       s2d_line + OneLineTrace("qxrtErrorIllegalLayout")},
      {"element, unknown", 2, out.data(), 14, ELEMENT_TYPE_UNKNOWN, dims, Nhwc(0, 0, 0, 0), 14,
       int2_line + OneLineTrace("qxrtErrorIllegalElementType")},
  };
  for (const Case& c : kCases) {
    ::testing::internal::CaptureStderr();
    int32_t status = 0;
    // The swap flag is 0 in all three calls, so the refusals here do not come from swapping.
    if (c.which == 0) {
      status = qxrtConvertLayoutToNative1HW1(c.dst, in.data(), c.layout, c.type, c.dims, 0, c.at.n, c.at.c);
    } else if (c.which == 1) {
      status = qxrtConvertLayoutToNative111C(c.dst, in.data(), c.layout, c.type, c.dims, 0, c.at.n, c.at.h, c.at.w);
    } else {
      status = qxrtConvertLayoutToNative1111(c.dst, in.data(), c.layout, c.type, c.dims, 0, c.at);
    }
    EXPECT_EQ(status, c.status) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex("^" + c.report + "$"))) << c.name << ":\n" << err;
    // The input is all ones and the output all zeros, so a byte copied by a refused call would
    // show.
    EXPECT_EQ(out, Bytes(256, 0)) << c.name;
  }
  // The element type's underlying size: int4 takes one byte.
  Bytes one(1, 0);
  // The position is the last element of the 1x2x8x8 tensor, and the one-byte output buffer is
  // exactly as large as an int4 element counts here.
  EXPECT_EQ(qxrtConvertLayoutToNative1111(one.data(), in.data(), 14, ELEMENT_TYPE_INT4, dims, 0, Nhwc(0, 1, 7, 7)), 0);
  EXPECT_EQ(one[0], 1);
}

}  // namespace
