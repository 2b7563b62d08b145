// The first generation's RoiAlign-level generators: the word streams of a small FPN resize and a
// small RoiAlign worked out by hand, the pass count a box chooses, and the ROIs sent to the CPU,
// each of which leaves the level's code buffer exactly as it was before the ROI.
#include "runtime/resize/roi_align_gen_q7.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/base/tests/word_buffer_fixture.h"
#include "runtime/resize/tests/q7_stream_reader.h"

namespace qxdk {
namespace {

constexpr uint32_t kInReg = 3;
constexpr uint32_t kOutReg = 1;
constexpr uint32_t kInOffset = 0x1000;
constexpr uint32_t kOutOffset = 0x40;

// A hardware-format ROI (8 fraction bits) of a level feature resized to the output's valid size.
struct FpnCall {
  int32_t x0 = 2 * 256;
  int32_t y0 = 1 * 256;
  int32_t width = 8 * 256;
  int32_t height = 8 * 256;
  qxrt_nhwc_t in_valid{1, 16, 32, 4};
  qxrt_nhwc_t in_aligned{1, 16, 32, 4};
  qxrt_nhwc_t out_valid{1, 4, 4, 4};
  qxrt_nhwc_t out_aligned{1, 4, 8, 4};
  uint32_t out_layout = 14;
  int32_t align = 1;
  bool q7a = false;
};

// A RoiAlign box in quarter pixels of the image (stride 8: 5 fraction bits of feature pixels).
struct AlignCall {
  int32_t left = 2 * 32;
  int32_t top = 1 * 32;
  int32_t right = 6 * 32;
  int32_t bottom = 5 * 32;
  int32_t max_num_pooling = 0;
  int32_t num_pooling = 1;
  int32_t pool_method = 0;
  int32_t stride = 8;
  int32_t align = 1;
  qxrt_nhwc_t in_valid{1, 16, 32, 4};
  qxrt_nhwc_t in_aligned{1, 16, 32, 4};
  qxrt_nhwc_t out_valid{1, 2, 2, 4};
  qxrt_nhwc_t out_aligned{1, 2, 8, 4};
  uint32_t out_layout = 14;
  bool q7a = false;
};

// One load or store: its SetDdrAddr and the transfer word.
struct Transfer {
  uint32_t reg;
  uint32_t addr;
  uint32_t size;
  uint32_t line;    // as written: bytes on "Q7 ", 16-byte units on "Q7A"
  uint32_t stride;  // likewise
  uint32_t slice;
  uint32_t offset;
};

std::vector<Transfer> Transfers(const std::vector<Q7Word>& words, uint32_t kind) {
  std::vector<Transfer> out;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].kind != kind) continue;
    const auto& a = words[i - 1].fields;
    const auto& t = words[i].fields;
    if (kind == kQ7Load) {
      out.push_back({a[kDdrReg], a[kDdrAddr], a[kDdrSize], t[kLoadLineBytes], t[kLoadDdrStride], t[kLoadSramSliceId],
                     t[kLoadSramOffset]});
    } else {
      out.push_back({a[kDdrReg], a[kDdrAddr], a[kDdrSize], t[kStoreLineBytes], t[kStoreDdrStride], t[kStoreSramSliceId],
                     t[kStoreSramOffset]});
    }
  }
  return out;
}

// One pooling group: SetFeatureAddr, SetFeature, Pooling.
struct Pool {
  uint32_t in_slice, in_width, out_slice, out_width;
  uint32_t planes, plane_pitch, row_pitch, width, height;
  uint32_t out_plane_pitch, out_row_pitch, flag, format16;
};

std::vector<Pool> Pools(const std::vector<Q7Word>& words) {
  std::vector<Pool> out;
  for (size_t i = 2; i < words.size(); ++i) {
    if (words[i].kind != kQ7Pooling) continue;
    const auto& a = words[i - 2].fields;
    const auto& f = words[i - 1].fields;
    const auto& m = words[i].fields;
    out.push_back({a[kInSliceId], a[kInSliceWidthM1] + 1, a[kOutSliceId], a[kOutSliceWidthM1] + 1, f[kInPlanesM1] + 1,
                   f[kInPlanePitch], f[kInRowPitch], f[kInWidthM1] + 1, f[kInHeightM1] + 1, m[kPoolOutPlanePitch],
                   m[kPoolOutRowPitch], m[kPoolFlag], m[kPoolFormat16]});
  }
  return out;
}

class RoiAlignGenQ7Test : public WordBufferTest {
 protected:
  int32_t Fpn(const FpnCall& c) {
    return qxrt_internal_genFPNRoiResizeForOneRoiQ7Q7A(&buffer_, c.x0, c.y0, c.width, c.height, 7, kInReg, kInOffset,
                                                       c.in_valid, c.in_aligned, 14, kOutReg, kOutOffset, c.out_valid,
                                                       c.out_aligned, c.out_layout, c.q7a, &cycles_, c.align);
  }
  int32_t Align(const AlignCall& c) {
    return qxrt_internal_genRoiAlignInstForOneRoiQ7Q7A(
        &buffer_, c.left, c.top, c.right, c.bottom, c.max_num_pooling, c.num_pooling, c.pool_method, c.stride, c.stride,
        c.align, 7, kInReg, kInOffset, c.in_valid, c.in_aligned, 14, kOutReg, kOutOffset, c.out_valid, c.out_aligned,
        c.out_layout, c.q7a, &cycles_);
  }
  // Three words of an earlier ROI, which every refused ROI must leave as they are.
  void EarlierRoi() {
    for (uint64_t w : {0x1111ull, 0x2222ull, 0x3333ull}) {
      void* slot = nullptr;
      ASSERT_EQ(qxrtInternalVectorAppendOne(&slot, &buffer_), qxrtSuccess);
      std::memcpy(slot, &w, 8);
    }
  }
  std::vector<uint64_t> Raw() const {
    std::vector<uint64_t> out(buffer_.count);
    if (buffer_.count != 0) std::memcpy(out.data(), buffer_.data, 8 * out.size());
    return out;
  }

  uint64_t cycles_ = 99;
};

TEST_F(RoiAlignGenQ7Test, FpnResizeOfASmallRoiOnQ7) {
  // Steps 2048 x 256 / (4 x 256) = 512 each way; columns from block 0 to x_last (3 x 512 + 512 +
  // 255) >> 8 = 8, a span of 16 with phase 512; one tile of 4 rows from source rows 1 to 7.
  ASSERT_EQ(Fpn(FpnCall{}), qxrtSuccess);
  const auto words = DecodeQ7Stream(buffer_, false);
  EXPECT_EQ(Q7Letters(words), "ALCFSOZCATC");
  const auto loads = Transfers(words, kQ7Load);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].reg, kInReg);
  EXPECT_EQ(loads[0].addr, kInOffset + 1 * 4 * 32) << "row 1 of the level";
  EXPECT_EQ(loads[0].size, 7u * 16 * 4);
  EXPECT_EQ(loads[0].line, 16u * 4);
  EXPECT_EQ(loads[0].stride, 32u * 4);
  EXPECT_EQ(loads[0].slice, 0u);
  const auto runs = Q7Resizes(words);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].in.slice_id, 0u);
  EXPECT_EQ(runs[0].in.slice_width, 1u);
  EXPECT_EQ(runs[0].out.slice_id, 2u) << "above twice the input slices";
  EXPECT_EQ(runs[0].out.slice_offset, 0u);
  EXPECT_EQ(runs[0].out.slice_width, 1u);
  EXPECT_EQ(runs[0].in_shape.plane_pitch, 2u);
  EXPECT_EQ(runs[0].in_shape.row_pitch, 2u);
  EXPECT_EQ(runs[0].in_shape.width, 9u);
  EXPECT_EQ(runs[0].in_shape.height, 7u);
  EXPECT_EQ(runs[0].out_shape.row_pitch, 1u);
  EXPECT_EQ(runs[0].out_shape.width, 4u);
  EXPECT_EQ(runs[0].out_shape.height, 4u);
  EXPECT_EQ(runs[0].step_h, 512u);
  EXPECT_EQ(runs[0].step_w, 512u);
  EXPECT_EQ(runs[0].x_frac, 512u);
  EXPECT_EQ(runs[0].mode_flag, 0u) << "align mode 1";
  EXPECT_EQ(words[6].fields[kResizeYFrac], 0u);
  const auto stores = Transfers(words, kQ7Store);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].reg, kOutReg);
  EXPECT_EQ(stores[0].addr, kOutOffset);
  EXPECT_EQ(stores[0].size, 4u * 8 * 4);
  EXPECT_EQ(stores[0].line, 0u) << "one contiguous block";
  EXPECT_EQ(stores[0].slice, 2u);
  // Load 448 / 10 + 208; resize (trunc(4 x 9 / 4) + 15) x 3 / 2 + 16; store 128 / 9 + 108.
  EXPECT_EQ(cycles_, 252u + 52u + 122u);
}

TEST_F(RoiAlignGenQ7Test, FpnResizeWithTheEdgeAlignedStep) {
  // Align mode 0: (2048 x 256 - 65536) / (4 x 256 - 256) = 597 in H and W; y0 of 1.5 rows gives a
  // row phase of 128.
  FpnCall c;
  c.align = 0;
  c.y0 = 384;
  ASSERT_EQ(Fpn(c), qxrtSuccess);
  const auto words = DecodeQ7Stream(buffer_, false);
  const auto runs = Q7Resizes(words);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].step_h, 597u);
  EXPECT_EQ(runs[0].step_w, 597u);
  EXPECT_EQ(runs[0].mode_flag, 1u);
  EXPECT_EQ(words[6].fields[kResizeYFrac], 128u);
  // Rows 1 to (3 x 597 + 384 + 255) >> 8 = 9.
  EXPECT_EQ(Transfers(words, kQ7Load)[0].size, 9u * 16 * 4);
}

TEST_F(RoiAlignGenQ7Test, LoadsStopAtTheLastRowOfTheLevel) {
  // A box reaching past the 16 rows of the level loads rows 12 to 15, never row 16.
  FpnCall fpn;
  fpn.y0 = 12 * 256;
  ASSERT_EQ(Fpn(fpn), qxrtSuccess);
  auto loads = Transfers(DecodeQ7Stream(buffer_, false), kQ7Load);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].addr, kInOffset + 12 * 4 * 32);
  EXPECT_EQ(loads[0].size, 4u * 16 * 4);
  buffer_.count = 0;
  AlignCall align;
  align.top = 13 * 32;
  align.bottom = 17 * 32;
  ASSERT_EQ(Align(align), qxrtSuccess);
  loads = Transfers(DecodeQ7Stream(buffer_, false), kQ7Load);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].addr, kInOffset + 13 * 4 * 32);
  EXPECT_EQ(loads[0].size, 3u * 8 * 4);
}

TEST_F(RoiAlignGenQ7Test, TilesHoldAtMost2048Rows) {
  // 3000 rows of one column fit the SRAM in one tile, but a resize describes at most 2048 rows.
  FpnCall c;
  c.out_valid = {1, 3000, 1, 4};
  c.out_aligned = {1, 3000, 8, 4};
  ASSERT_EQ(Fpn(c), qxrtSuccess);
  const auto words = DecodeQ7Stream(buffer_, false);
  const auto runs = Q7Resizes(words);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].out_shape.height, 2048u);
  EXPECT_EQ(runs[1].out_shape.height, 952u);
  const auto stores = Transfers(words, kQ7Store);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[1].addr, kOutOffset + 2048 * 8 * 4);
}

TEST_F(RoiAlignGenQ7Test, FpnResizeOfAShortInputOnQ7A) {
  // From column 5 (phase 1280) at one column per output column, clipped to the 12 valid columns:
  // n = (12 x 256 + 255 - 1280) / 256 = 7 of the 8 output columns have their source inside, and
  // 3 x 256 + 1280 is beyond 1791. The resize writes 11 columns into rows of 8, sized for 16 and
  // one more row, placed one such row down; a fetch of the ROI cuts it back to 8 columns.
  FpnCall c;
  c.q7a = true;
  c.x0 = 5 * 256;
  c.y0 = 0;
  c.height = 4 * 256;
  c.in_valid = {1, 8, 12, 4};
  c.in_aligned = {1, 8, 16, 4};
  c.out_valid = {1, 4, 8, 4};
  c.out_aligned = {1, 4, 8, 4};
  ASSERT_EQ(Fpn(c), qxrtSuccess);
  const auto words = DecodeQ7Stream(buffer_, true);
  EXPECT_EQ(Q7Letters(words), "ALCFSOZCFGXCATC");
  const auto runs = Q7Resizes(words);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].in_shape.width, 12u);
  EXPECT_EQ(runs[0].x_frac, 1280u);
  EXPECT_EQ(runs[0].out_shape.width, 11u);
  EXPECT_EQ(runs[0].out_shape.row_pitch, 1u);
  EXPECT_EQ(runs[0].out.slice_offset, 2u);
  // The fetch: SetFeatureAddr on the resize output, the region of 8 columns and 4 rows.
  EXPECT_EQ(words[8].fields[kInSliceId], 2u);
  EXPECT_EQ(words[8].fields[kInSliceOffset], 2u);
  EXPECT_EQ(words[9].fields[kRoiWidthM1], 7u);
  EXPECT_EQ(words[9].fields[kRoiHeightM1], 3u);
  EXPECT_EQ(words[9].fields[kRoiPlanes], 1u);
  const auto stores = Transfers(words, kQ7Store);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].size, 4u * 8 * 4);
  EXPECT_EQ(stores[0].offset, 2u);
  // On "Q7 " the same ROI has no fetch.
  buffer_.count = 0;
  c.q7a = false;
  ASSERT_EQ(Fpn(c), qxrtSuccess);
  EXPECT_EQ(Q7Letters(DecodeQ7Stream(buffer_, false)), "ALCFSOZCATC");
}

TEST_F(RoiAlignGenQ7Test, RoiAlignOfASmallBoxOnBothChips) {
  // One pass: a 4 x 4 grid with steps ((128 + 32) << 5) / (4 << 5) = 40 (320 in 8 fraction bits),
  // source rows 1 to (3 x 40 + 32 + 31) >> 5 = 5 and columns 0 to 6 (a span of 8, phase 512), then
  // one pooling from the resize output (slice 2) into the input area (slice 0) and a store of 2 rows.
  for (const bool q7a : {false, true}) {
    SCOPED_TRACE(q7a ? "Q7A" : "Q7");
    buffer_.count = 0;
    AlignCall c;
    c.q7a = q7a;
    ASSERT_EQ(Align(c), qxrtSuccess);
    const auto words = DecodeQ7Stream(buffer_, q7a);
    EXPECT_EQ(Q7Letters(words), "ALCFSOZCFSMCATC");
    const uint32_t unit = q7a ? 16 : 1;
    const auto loads = Transfers(words, kQ7Load);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].addr, kInOffset + 1 * 4 * 32);
    EXPECT_EQ(loads[0].size, 5u * 8 * 4);
    EXPECT_EQ(loads[0].line, 8u * 4 / unit);
    EXPECT_EQ(loads[0].stride, 32u * 4 / unit);
    const auto runs = Q7Resizes(words);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].in_shape.width, 7u);
    EXPECT_EQ(runs[0].in_shape.height, 5u);
    EXPECT_EQ(runs[0].in_shape.row_pitch, 1u);
    EXPECT_EQ(runs[0].out.slice_id, 2u);
    EXPECT_EQ(runs[0].out_shape.width, 4u);
    EXPECT_EQ(runs[0].out_shape.height, 4u);
    EXPECT_EQ(runs[0].out_shape.row_pitch, 1u);
    EXPECT_EQ(runs[0].step_h, 320u);
    EXPECT_EQ(runs[0].step_w, 320u);
    EXPECT_EQ(runs[0].x_frac, 512u);
    const auto pools = Pools(words);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].in_slice, 2u);
    EXPECT_EQ(pools[0].out_slice, 0u);
    EXPECT_EQ(pools[0].out_width, 1u);
    EXPECT_EQ(pools[0].planes, 1u);
    EXPECT_EQ(pools[0].plane_pitch, 1u);
    EXPECT_EQ(pools[0].row_pitch, 1u);
    EXPECT_EQ(pools[0].width, 8u) << "the intermediate width";
    EXPECT_EQ(pools[0].height, 4u);
    EXPECT_EQ(pools[0].out_row_pitch, 1u);
    EXPECT_EQ(pools[0].out_plane_pitch, 1u);
    EXPECT_EQ(pools[0].flag, 1u) << "average pooling";
    EXPECT_EQ(pools[0].format16, 0u);
    const auto stores = Transfers(words, kQ7Store);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].addr, kOutOffset);
    EXPECT_EQ(stores[0].size, 2u * 8 * 4);
    EXPECT_EQ(stores[0].slice, 0u) << "where the pass wrote";
    // Load 160 / 10 + 208; resize (4 x 2 + 15) x 3 / 2 + 16; pooling 1 x 2 x 1 + 22; store 64 / 9 + 108.
    EXPECT_EQ(cycles_, 224u + 50u + 24u + 115u);
  }
  // Another pooling method writes the flag 0.
  buffer_.count = 0;
  AlignCall c;
  c.pool_method = 1;
  ASSERT_EQ(Align(c), qxrtSuccess);
  EXPECT_EQ(Pools(DecodeQ7Stream(buffer_, false))[0].flag, 0u);
}

TEST_F(RoiAlignGenQ7Test, PoolingPassesHalveAndAlternatePlaces) {
  // Three passes over a 16 x 32 grid (pooled 2 x 4): pass 1 reads the resize output at slice 2
  // and writes the input area at slice 0 with the row pitch of W1 = 16; pass 2 writes back with
  // the pitch of its halved width and the plane pitch of its input's row pitch; the last writes
  // the output's own pitch, and the store reads where it wrote.
  AlignCall c;
  c.left = 0;
  c.top = 0;
  c.right = 4 * 32;
  c.bottom = 4 * 32;
  c.num_pooling = 3;
  c.out_valid = {1, 2, 4, 4};
  c.out_aligned = {1, 2, 8, 4};
  ASSERT_EQ(Align(c), qxrtSuccess);
  const auto words = DecodeQ7Stream(buffer_, false);
  EXPECT_EQ(Q7Letters(words), "ALCFSOZCFSMCFSMCFSMCATC");
  const auto runs = Q7Resizes(words);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].out_shape.width, 32u);
  EXPECT_EQ(runs[0].out_shape.height, 16u);
  EXPECT_EQ(runs[0].out_shape.row_pitch, 4u);
  const auto pools = Pools(words);
  ASSERT_EQ(pools.size(), 3u);
  struct Want {
    uint32_t in_slice, out_slice, plane_pitch, row_pitch, width, height, out_plane_pitch, out_row_pitch;
  };
  const Want kWant[] = {{2, 0, 4, 4, 32, 16, 2, 2}, {0, 2, 2, 2, 16, 8, 2, 1}, {2, 0, 2, 1, 8, 4, 1, 1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(pools[i].in_slice, kWant[i].in_slice);
    EXPECT_EQ(pools[i].out_slice, kWant[i].out_slice);
    EXPECT_EQ(pools[i].plane_pitch, kWant[i].plane_pitch);
    EXPECT_EQ(pools[i].row_pitch, kWant[i].row_pitch);
    EXPECT_EQ(pools[i].width, kWant[i].width);
    EXPECT_EQ(pools[i].height, kWant[i].height);
    EXPECT_EQ(pools[i].out_plane_pitch, kWant[i].out_plane_pitch);
    EXPECT_EQ(pools[i].out_row_pitch, kWant[i].out_row_pitch);
  }
  const auto stores = Transfers(words, kQ7Store);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].slice, 0u);
  EXPECT_EQ(stores[0].size, 2u * 8 * 4) << "16 >> 3 rows";
}

TEST_F(RoiAlignGenQ7Test, PassCountChosenFromTheBox) {
  // A box 64 feature pixels square at stride 8 pooled to 7 x 7: round(log2((64 + 1) / 7)) = 3 passes
  // over a 56 x 56 grid; max_num_pooling 2 keeps 2 (28 x 28); an explicit count is used as given.
  struct Case {
    const char* name;
    int32_t num_pooling;
    int32_t max_num_pooling;
    uint32_t passes;
  };
  const Case kCases[] = {
      {"chosen", -1, 0, 3}, {"capped", -1, 2, 2}, {"cap above the choice", -1, 5, 3}, {"given", 1, 0, 1}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    buffer_.count = 0;
    AlignCall c;
    c.left = 0;
    c.top = 0;
    c.right = 64 * 32;
    c.bottom = 64 * 32;
    c.num_pooling = k.num_pooling;
    c.max_num_pooling = k.max_num_pooling;
    c.in_valid = {1, 96, 96, 4};
    c.in_aligned = {1, 96, 96, 4};
    c.out_valid = {1, 7, 7, 4};
    c.out_aligned = {1, 7, 8, 4};
    ASSERT_EQ(Align(c), qxrtSuccess);
    const auto words = DecodeQ7Stream(buffer_, false);
    const auto runs = Q7Resizes(words);
    ASSERT_FALSE(runs.empty());
    uint32_t grid_rows = 0;
    for (const auto& run : runs) {
      EXPECT_EQ(run.out_shape.width, 7u << k.passes);
      EXPECT_EQ(run.out_shape.height % (1u << k.passes), 0u) << "whole output rows per tile";
      grid_rows += run.out_shape.height;
    }
    EXPECT_EQ(grid_rows, 7u << k.passes);
    EXPECT_EQ(Pools(words).size(), runs.size() * k.passes);
    uint32_t stored = 0;
    for (const auto& s : Transfers(words, kQ7Store)) stored += s.size;
    EXPECT_EQ(stored, 7u * 8 * 4) << "all pooled rows";
  }
}

TEST_F(RoiAlignGenQ7Test, RoisForTheCpuLeaveTheBufferAsItWas) {
  const ScopedLogLevel level(1);
  // A level of 4 x 4096 pixels of 64 bytes: even one output row of a full-width ROI needs 128 input
  // and 64 output banks.
  FpnCall fpn_wide;
  fpn_wide.x0 = 0;
  fpn_wide.y0 = 0;
  fpn_wide.width = 4096 * 256;
  fpn_wide.height = 4 * 256;
  fpn_wide.in_valid = fpn_wide.in_aligned = {1, 4, 4096, 64};
  fpn_wide.out_valid = fpn_wide.out_aligned = {1, 2, 4096, 64};
  AlignCall align_wide;
  align_wide.left = 0;
  align_wide.top = 0;
  align_wide.right = 4095 * 32;
  align_wide.bottom = 3 * 32;
  align_wide.num_pooling = 0;
  align_wide.in_valid = align_wide.in_aligned = {1, 4, 4096, 64};
  align_wide.out_valid = align_wide.out_aligned = {1, 2, 4096, 64};
  // A box of negative width: the step runs left and the last column lies before the first.
  FpnCall fpn_inverted;
  fpn_inverted.x0 = 8 * 256;
  fpn_inverted.width = -10 * 256;
  fpn_inverted.align = 0;
  AlignCall align_inverted;
  align_inverted.left = 8 * 32;
  align_inverted.right = 0;
  align_inverted.num_pooling = 0;
  align_inverted.align = 0;
  // "Q7A": five grid columns of 64-byte pixels 2 pixels apart from phase 512, 200 rows over two
  // slices. The group that writes the first 8 columns of the first row through one slice meets
  // the resizer's restriction, after the load and the first resize group were written.
  AlignCall restricted;
  restricted.left = 2 * 32;
  restricted.top = 0;
  restricted.right = 352;
  restricted.bottom = 1568;
  restricted.num_pooling = 0;
  restricted.q7a = true;
  restricted.in_valid = restricted.in_aligned = {1, 64, 32, 64};
  restricted.out_valid = {1, 200, 5, 64};
  restricted.out_aligned = {1, 200, 8, 64};
  // An output in single-column blocks: the first pass's rows need (2 x 1024 + 1023) / 1024 = 2
  // slices against the one of the tile's input area.
  AlignCall pool_too_big;
  pool_too_big.out_layout = 0;
  pool_too_big.out_aligned = {1, 2, 1024, 4};
  // NHCW_16W16C output rows of 6144 x 16 bytes: the last pass writes in 64-row units over 3 slices.
  AlignCall pool_budget;
  pool_budget.q7a = true;
  pool_budget.out_layout = 16;
  pool_budget.out_valid = {1, 2, 2, 16};
  pool_budget.out_aligned = {1, 2, 6144, 16};
  pool_budget.in_valid = pool_budget.in_aligned = {1, 16, 32, 16};
  AlignCall fpn_like_negative;
  fpn_like_negative.top = -1;
  AlignCall far_right;
  far_right.left = 32 * 32;
  far_right.right = 36 * 32;
  AlignCall bad_layout;
  bad_layout.out_layout = 531;
  AlignCall odd_passes;
  odd_passes.num_pooling = -2;
  FpnCall fpn_negative;
  fpn_negative.x0 = -1;
  FpnCall fpn_at_width;
  fpn_at_width.x0 = 32 * 256;
  FpnCall fpn_bad_layout;
  fpn_bad_layout.out_layout = 531;
  // Shapes no group can describe: pixels of 3 bytes, an output without rows.
  FpnCall fpn_three_bytes;
  fpn_three_bytes.in_aligned = {1, 16, 32, 3};
  AlignCall align_no_rows;
  align_no_rows.out_valid = {1, 0, 2, 4};
  // Border padding, columns 28 to 31 of the 32 (rows 12 to 15 of the 16) and a quarter pixel more:
  // steps of 33 / 32 put the last sample beyond the last column (row), which the CPU weights with
  // the column (row) after it and the resizer does not.
  AlignCall border_right;
  border_right.align = 3;
  border_right.left = 28 * 32;
  border_right.right = 31 * 32 + 4;
  AlignCall border_bottom;
  border_bottom.align = 3;
  border_bottom.top = 12 * 32;
  border_bottom.bottom = 15 * 32 + 4;

  struct Case {
    const char* name;
    bool fpn;
    FpnCall fpn_call;
    AlignCall align_call;
    int32_t status;
    const char* line;  // the log line on the runtime's output stream, or null
  };
  const Case kCases[] = {
      {"FPN negative start",
       true,
       fpn_negative,
       {},
       qxrtErrorInvalidRoi,
       "Encounter negative start point (-1, 256, 2048, 2048), q7 jit failed!.\n"},
      {"FPN layout above the table", true, fpn_bad_layout, {}, qxrtErrorIllegalLayout, nullptr},
      {"FPN start on the feature width",
       true,
       fpn_at_width,
       {},
       qxrtErrorInvalidRoi,
       "Encounter exceeding start point (32.000, 1.000), feature h/w=16,32, jit failed!.\n"},
      {"FPN span empty", true, fpn_inverted, {}, qxrtErrorInvalidRoi, "ROI is entirely outside the feature map.\n"},
      {"FPN no tile fits",
       true,
       fpn_wide,
       {},
       qxrtErrorInvalidRoi,
       "TNX SRAM is too small to calculate roialign layer. Switch roialign to cpu mode.\n"},
      {"RoiAlign negative start",
       false,
       {},
       fpn_like_negative,
       qxrtErrorInvalidRoi,
       "Encounter negative start point (64, -1, 192, 160), q7 jit failed!.\n"},
      {"RoiAlign layout above the table", false, {}, bad_layout, qxrtErrorIllegalLayout, nullptr},
      {"RoiAlign start on the feature width",
       false,
       {},
       far_right,
       qxrtErrorInvalidRoi,
       "Encounter exceeding start point (32.000, 1.000, 36.000, 5.000), feature h/w=16,32, jit failed!.\n"},
      {"RoiAlign span empty",
       false,
       {},
       align_inverted,
       qxrtErrorInvalidRoi,
       "ROI is entirely outside the feature map.\n"},
      {"RoiAlign no tile fits",
       false,
       {},
       align_wide,
       qxrtErrorInvalidRoi,
       "TNX SRAM is too small to calculate roialign layer. Switch roialign to cpu mode.\n"},
      {"RoiAlign pass count below 0", false, {}, odd_passes, qxrtErrorInvalidRoi, nullptr},
      {"Q7A resizer restriction", false, {}, restricted, qxrtErrorInvalidRoi, nullptr},
      {"RoiAlign pooling rows beyond the input area",
       false,
       {},
       pool_too_big,
       qxrtErrorInvalidRoi,
       "Pooling for roialign output is too big to fit in TNX SRAM. Switch roialign to CPU mode.\n"},
      {"Q7A pooling budget", false, {}, pool_budget, qxrtErrorInvalidRoi, nullptr},
      {"FPN level pixels of 3 bytes", true, fpn_three_bytes, {}, qxrtErrorInvalidRoi, nullptr},
      {"RoiAlign output without rows", false, {}, align_no_rows, qxrtErrorInvalidRoi, nullptr},
      {"RoiAlign border beyond the last column", false, {}, border_right, qxrtErrorInvalidRoi, nullptr},
      {"RoiAlign border beyond the last row", false, {}, border_bottom, qxrtErrorInvalidRoi, nullptr},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    buffer_.count = 0;
    EarlierRoi();
    const std::vector<uint64_t> before = Raw();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int32_t status = k.fpn ? Fpn(k.fpn_call) : Align(k.align_call);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(Raw(), before);
    if (k.line != nullptr) {
      EXPECT_NE(out.find(k.line), std::string::npos) << out;
    }
  }

  // The same boxes without the quarter pixel end their last samples on the last column and row:
  // generated, with either padding.
  for (const int32_t align : {1, 3}) {
    border_right.right = 31 * 32;
    border_bottom.bottom = 15 * 32;
    border_right.align = border_bottom.align = align;
    for (const AlignCall& call : {border_right, border_bottom}) {
      buffer_.count = 0;
      EXPECT_EQ(Align(call), qxrtSuccess) << "padding mode " << align;
      EXPECT_GT(buffer_.count, 0u);
    }
  }

  // The same pooling budget on "Q7 " is a failure of the call, not a ROI for the CPU.
  buffer_.count = 0;
  pool_budget.q7a = false;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Align(pool_budget), qxrtErrorIllegalCPUOperator);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Q7Letters(DecodeQ7Stream(buffer_, false)), "ALCFSOZC") << "the groups before the pooling stay";
  // The restriction is the resizer's own: its line at log level 4.
  const ScopedLogLevel verbose(4);
  buffer_.count = 0;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Align(restricted), qxrtErrorInvalidRoi);
  ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Fail to generate roiresize binst due to hardware restriction"), std::string::npos) << out;
  EXPECT_EQ(buffer_.count, 0u);
}

}  // namespace
}  // namespace qxdk
