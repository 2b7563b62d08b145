// The shared rules about finished second-generation words: stride agreement, share-mode registers,
// compute modes and element widths (the range-conflict rule needs a march configuration and is
// tested with the bundle generator in backend/assembler/).
#include "isa/v31/v31_encoder_checks.h"

#include <gtest/gtest.h>

namespace qxdk::isa {
namespace {

// Takes the strides in N, C, H, W order, unlike the field order of the word. Module and tensor
// selector stay unset.
V31TensorStride Stride(uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
  V31TensorStride s;
  s.SetStrideN(n);
  s.SetStrideC(c);
  s.SetStrideH(h);
  s.SetStrideW(w);
  return s;
}

TEST(CheckSramStridesTest, ZeroOrEqualAgreesAndNIsComparedFirst) {
  // N is zero on the first side and H on the second, so a zero on either side matches anything; C
  // and W agree by being equal.
  CheckSramStrides(Stride(0, 16, 64, 8), Stride(4, 16, 0, 8));
  EXPECT_DEATH(CheckSramStrides(Stride(4, 1, 1, 1), Stride(8, 2, 2, 2)), "sram N stride must be the same");
  // Each of these pairs still differs in the dimensions after the one named, so the message proves
  // the order of comparison: N, C, H, W.
  EXPECT_DEATH(CheckSramStrides(Stride(4, 1, 1, 1), Stride(4, 2, 2, 2)), "sram C stride must be the same");
  EXPECT_DEATH(CheckSramStrides(Stride(4, 1, 1, 1), Stride(4, 1, 2, 2)), "sram H stride must be the same");
  EXPECT_DEATH(CheckSramStrides(Stride(4, 1, 1, 1), Stride(4, 1, 1, 2)), "sram W stride must be the same");
}

TEST(CheckShareModeRegisterTest, MaskedDifferenceAbortsUnlessItIsTheWrittenRegister) {
  V31TensorSize a;
  // The two size words differ only here: 3 and 4 at bit 12 give 0x3000 against 0x4000.
  a.SetSizeH(3);
  V31TensorSize b;
  b.SetSizeH(4);
  V31TensorStride written;
  // A stride word for OUTPUT is a different register from the size words a and b, so the
  // comparison below really takes place.
  written.SetTensorSelector(tensor_selector_t::OUTPUT);
  // Bits 12-23 hold size_h: outside the mask the words may differ.
  CheckShareModeRegister(written, a, b, ~(uint64_t{0xFFF} << 12));
  EXPECT_DEATH(CheckShareModeRegister(written, a, b, uint64_t{0xFFF} << 12), "^Instruction error detected\n");
  // The register being written is not compared.
  V31TensorSize being_written;
  // The mask covers all the bits and a still differs from b, so this passes only because
  // being_written is the same kind of register, with the same unset selector. Its own size_h is
  // not set and plays no part.
  CheckShareModeRegister(being_written, a, b, ~uint64_t{0});
}

TEST(ReportSramConflictTest, AbortsWithTheOneLine) {
  // Anchored at both ends, so any further output, such as the two arguments, would fail the match.
  EXPECT_DEATH(ReportSramConflict("a", "b"), "^Instruction error detected\n$");
}

TEST(GetConvComputeModeTest, TheTable) {
  struct Row {
    bool sparse, depthwise, stride_2, two_wide, double_k;
    int mode;  // 0: fails with `message`
    const char* message;
  };
  // Stride 2 shifts the two-wide results of a plain convolution: single k gives 10 instead of 9,
  // and double k gives 8 instead of 10. The first row breaks just the width rule for sparse, the
  // second just the stride rule.
  const Row kRows[] = {
      {true, false, false, true, true, 0, "2w fin is illegal to sparse conv"},
      {true, true, true, false, true, 0, "stride 2 is illegal to sparse conv"},
      {true, false, false, false, false, 0, "single k weight is illegal to sparse conv"},
      {true, true, false, false, true, 13, ""},
      {false, true, false, true, true, 0, "double k weight is illegal to dws"},
      {false, true, false, false, false, 11, ""},
      {false, true, false, true, false, 12, ""},
      {false, true, true, true, false, 12, ""},
      {false, true, true, false, false, 0, "1w fin is illegal to stride 2 dws"},
      {false, false, false, false, false, 7, ""},
      {false, false, false, false, true, 8, ""},
      {false, false, false, true, false, 9, ""},
      {false, false, false, true, true, 10, ""},
      {false, false, true, true, false, 10, ""},
      {false, false, true, true, true, 8, ""},
      {false, false, true, false, true, 0, "1w fin is illegal to stride 2 conv"},
  };
  for (const Row& r : kRows) {
    if (r.mode != 0) {
      // All five arguments are bools and their order differs from the members of Row, so a swapped
      // pair would compile without complaint.
      EXPECT_EQ(GetConvComputeMode(r.two_wide, r.double_k, r.stride_2, r.depthwise, r.sparse),
                static_cast<uint32_t>(r.mode));
    } else {
      EXPECT_DEATH(GetConvComputeMode(r.two_wide, r.double_k, r.stride_2, r.depthwise, r.sparse), r.message);
    }
  }
}

TEST(CountBigKernelWeightRowsTest, TapsByBlockWidthTimesChannelGroupsByBlockChannels) {
  struct Case {
    const char* name;
    std::vector<uint32_t> taps;
    uint32_t block_w, block_c, groups;
    uint64_t rows;
  };
  // Both divisions round up: 9 taps in blocks of 4 make 3, and 8 channels in blocks of 4 make 2,
  // so the result is 6. In the first case 9 * (256 / 4) = 576.
  const Case kCases[] = {
      {"3x3 over 256 channels in 32N x 4C", {9}, 1, 4, 256, 576},
      {"3x3 over 256 channels in 16N x 8C", {9}, 1, 8, 256, 288},
      {"channels rounded up to the block", {9}, 1, 4, 3, 9},
      {"taps rounded up to the block width", {9}, 4, 4, 8, 6},
      {"a 7x7 kernel's pieces summed", {25, 10, 10, 4}, 1, 8, 8, 49},
      {"depthwise: one group", {9}, 1, 4, 1, 9},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CountBigKernelWeightRows(c.taps, c.block_w, c.block_c, c.groups), c.rows) << c.name;
  }
}

TEST(GetElementBitWidthTest, CodesAndFailures) {
  EXPECT_EQ(GetElementBitWidth(0), 4u);
  EXPECT_EQ(GetElementBitWidth(1), 8u);
  EXPECT_EQ(GetElementBitWidth(2), 16u);
  EXPECT_EQ(GetElementBitWidth(3), 32u);
  // Codes 4 and 5 fail with different messages, so 4 is handled apart from the codes beyond it.
  // Valid codes give 4 << code bits.
  EXPECT_DEATH(GetElementBitWidth(4), "unreachable code: .*Invalid element type");
  EXPECT_DEATH(GetElementBitWidth(5), "internal error: \n");
  EXPECT_DEATH(FailInvalidDirection(4), "internal error: invalid index for direction 4\n");
}

}  // namespace
}  // namespace qxdk::isa
