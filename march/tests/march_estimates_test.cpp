// DDR access cycles, the strided-access estimate, kernel pieces, the convolution working modes, the
// densest one's rate against the network bound's march figures, the pipeline estimate and the least
// wait count of a convolution instruction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hwmodel/network_bound.h"
#include "march/conv_perf.h"
#include "march/conv_wait_cycles.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

// Pairs a march code with the name printed when an expectation fails, so that a shared table of
// cases still tells which march gave a wrong figure.
struct MarchRow {
  const char* name;
  uint32_t code;
};
// The two generations price a DDR transfer by different formulas, so their marches sit in separate
// tables and a case's wanted value holds for each row of its table.
const MarchRow kFirstGeneration[] = {{"velna", kMarchQ7}, {"velna2", kMarchQ7A}};
const MarchRow kSecondGeneration[] = {{"doraq", kMarchV31}, {"doraq-e", kMarchV3E}, {"doraq-k317-03", kMarchV3S}};

// The cost is the byte count rounded up to 64, times the repetitions, turned into cycles and added
// to a fixed start that depends on the access type. For a read of one byte that is 64 / 10 = 6,
// plus 200, which gives 206.
TEST(EstimateDdrAccessCyclesTest, FirstGenerationByAccessType) {
  struct Case {
    const char* name;
    uint64_t bytes;
    uint64_t repetitions;
    uint32_t type;
    uint64_t want;
  };
  // In the rounding row, 65 bytes become 128 before they are multiplied by 3, so 384 / 10 = 38 and
  // the result is 238. Multiplying first would give 195, rounded to 192 or 256, and another
  // figure. In the wrapping row nothing but a write's fixed start of 100 is left.
  const Case kCases[] = {
      {"write of one byte", 1, 1, 0, 107},
      {"read of one byte", 1, 1, 1, 206},
      {"image read of one byte", 1, 1, 2, 344},
      {"read costed as 1", 1, 1, 3, 206},
      {"bytes rounded to 64 per repetition", 65, 3, 1, 128 * 3 / 10 + 200},
      // AlignUp(2^31, 64) x 2 wraps to 0 in 32 bits.
      {"product wraps at 2^32", 0x80000000u, 2, 0, 100},
  };
  for (const MarchRow& row : kFirstGeneration) {
    auto march = MakeMarchConfig(row.code);
    for (const Case& c : kCases) {
      EXPECT_EQ(march->EstimateDdrAccessCycles(c.bytes, c.repetitions, c.type), c.want) << row.name << ": " << c.name;
    }
  }
}

// Type 4 is the first value above the accepted 0 to 3. An empty pattern matches whatever the dying
// process prints, so for zero bytes and zero repetitions the test pins the stop itself and not its
// text.
TEST(EstimateDdrAccessCyclesDeathTest, FirstGenerationRefusesUnknownTypeAndEmptyTransfers) {
  auto march = MakeMarchConfig(kMarchQ7);
  EXPECT_DEATH(march->EstimateDdrAccessCycles(1, 1, 4), "invalid ddr access type");
  EXPECT_DEATH(march->EstimateDdrAccessCycles(0, 1, 0), "");
  EXPECT_DEATH(march->EstimateDdrAccessCycles(1, 0, 0), "");
}

// Here the cost is a fixed 260 cycles plus the bytes at 15 a cycle, rounded up. 30 bytes twice
// make 60, which adds 4 and gives 264, while a single byte still adds a whole cycle. Unlike on the
// first generation, a transfer of no bytes is accepted.
TEST(EstimateDdrAccessCyclesTest, SecondGenerationIgnoresTheAccessType) {
  struct Case {
    const char* name;
    uint64_t bytes;
    uint64_t repetitions;
    uint64_t want;
  };
  const Case kCases[] = {{"one byte", 1, 1, 261}, {"no bytes", 0, 1, 260}, {"30 bytes twice", 30, 2, 264}};
  for (const MarchRow& row : kSecondGeneration) {
    auto march = MakeMarchConfig(row.code);
    for (const Case& c : kCases) {
      // Type 7 goes in beside the ordinary ones to show that the argument is neither priced nor
      // range-checked on these marches.
      for (uint32_t type : {0u, 1u, 2u, 7u}) {
        EXPECT_EQ(march->EstimateDdrAccessCycles(c.bytes, c.repetitions, type), c.want)
            << row.name << ": " << c.name << ", type " << type;
      }
    }
  }
  auto march = MakeMarchConfig(kMarchV31);
  // Zero repetitions are still refused, although zero bytes pass in the table above.
  EXPECT_DEATH(march->EstimateDdrAccessCycles(1, 0, 1), "times != 0U");
}

// A level says how often the run so far is repeated and at what stride. When the stride equals the
// run's length the copies touch, and the run grows by that factor. From the first level that
// leaves a gap, further levels multiply the number of separate runs instead.
TEST(GetDdrAccessCyclesAndBytesTest, MergesLevelsUntilTheFirstThatCannotMerge) {
  struct Case {
    const char* name;
    uint32_t consecutive;
    std::vector<int32_t> times;
    std::vector<uint32_t> strides;
    // want_c is the length in bytes of one contiguous run after merging, and want_e is how many
    // such runs are left to transfer.
    uint32_t want_c;
    uint32_t want_e;
  };
  // In the first row, 4 copies of 64 bytes at stride 64 merge into a run of 256. Stride 1000 does
  // not match 256, so 3 runs remain, 768 bytes in all. In the fourth row the stride of 64 would
  // match, but stride 100 has already broken the run, so the counts multiply to 2 x 3 = 6.
  const Case kCases[] = {
      {"first merges, second repeats", 64, {4, 3}, {64, 1000}, 256, 3},
      {"nothing merges", 64, {4}, {128}, 64, 4},
      {"times 1 skipped whatever its stride", 64, {1, 2}, {7, 64}, 128, 1},
      {"no merge after an unmerged level", 64, {2, 3}, {100, 64}, 64, 6},
      {"no levels", 48, {}, {}, 48, 1},
  };
  V31Config march(kMarchV31);
  for (const Case& c : kCases) {
    const auto [cycles, bytes] = march.GetDdrAccessCyclesAndBytes(c.consecutive, c.times, c.strides, 1);
    EXPECT_EQ(bytes, c.want_c * c.want_e) << c.name;
    // The wanted cycles come from the march's own estimate of the merged transfer, so this test
    // pins the merging and leaves the pricing to the tests above.
    EXPECT_EQ(cycles, march.EstimateDdrAccessCycles(c.want_c, c.want_e, 1)) << c.name;
  }
  // An empty run, lists of different length and a repetition count of 0 are each refused with
  // their own text, so a caller has to leave out a level and not pass it with a count of 0.
  EXPECT_DEATH(march.GetDdrAccessCyclesAndBytes(0, {}, {}, 1),
               "cannot get ddr access cycles and bytes when input consecutive bytes is zero");
  EXPECT_DEATH(march.GetDdrAccessCyclesAndBytes(8, {2}, {}, 1), "numbers of times and strides are not equal");
  EXPECT_DEATH(march.GetDdrAccessCyclesAndBytes(8, {0}, {8}, 1), "invalid times");
}

// A side of up to 5 stays whole. A longer one gives a part of 4 and goes on with the rest, so 7
// becomes 4 + 3 and 9 becomes 4 + 5, where the 5 needs no further cut.
TEST(SplitConvKernelTest, SidesAboveFiveAreCutIntoFourAndTheRest) {
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* name;
    uint32_t kh, kw;
    Pairs pieces;
    Pairs offsets;
  };
  // Pieces are listed row by row, with the width running fastest, and each offset is the piece's
  // top left corner in the kernel. Both lists share that order: in 6x9 the last piece, 2x5, starts
  // at (4, 4).
  const Case kCases[] = {
      {"5x5 is one piece", 5, 5, {{5, 5}}, {{0, 0}}},
      {"3x7", 3, 7, {{3, 4}, {3, 3}}, {{0, 0}, {0, 4}}},
      {"6x9", 6, 9, {{4, 4}, {4, 5}, {2, 4}, {2, 5}}, {{0, 0}, {0, 4}, {4, 0}, {4, 4}}},
  };
  for (const Case& c : kCases) {
    const ConvKernelPieces got = SplitConvKernel(c.kh, c.kw);
    EXPECT_EQ(got.pieces, c.pieces) << c.name;
    EXPECT_EQ(got.offsets, c.offsets) << c.name;
  }
}

// The base that the convolution tests change one field at a time: a 3x3 kernel over 16 channels
// with no option set, which selects mode 7.
ConvPerfContext NormalContext(const MarchConfig& march) {
  ConvPerfContext c;
  // The context keeps the address of the configuration, so the march passed in has to outlive it.
  c.config = &march;
  c.fin = {1, 8, 32, 16};
  c.fout = {1, 8, 32, 16};
  c.kernel_pieces = {{3, 3}};
  c.parities = {1};
  c.pad_left = 1;
  c.group_input_channel = 16;
  c.group_output_channel = 16;
  c.name = "conv";
  return c;
}

// Feeds option combinations to the mode selection. A combination the unit cannot run yields 14
// here as an ordinary return value, whereas EstimateConvCycles stops on such a context.
TEST(SelectConvWorkingModeTest, ModesByOptionCombination) {
  V31Config march(kMarchV31);
  struct Case {
    const char* name;
    bool stride2, depthwise, input_wide, output_wide, sparse, double_k;
    uint32_t out_bits;
    uint32_t want;
  };
  // A double kernel moves a normal convolution one mode up, from 7 to 8 and from 9 to 10 with wide
  // input. Stride 2 over wide input gives 10 as well, so the mode number alone does not tell which
  // options led to it.
  const Case kCases[] = {
      {"normal", false, false, false, false, false, false, 8, 7},
      {"double kernel", false, false, false, false, false, true, 8, 8},
      {"wide input", false, false, true, false, false, false, 8, 9},
      {"wide input, double kernel", false, false, true, false, false, true, 8, 10},
      {"stride 2 wide input", true, false, true, false, false, false, 8, 10},
      {"stride 2 narrow input cannot run", true, false, false, false, false, false, 8, 14},
      {"depthwise", false, true, false, false, false, false, 8, 11},
      {"depthwise wide in and out", false, true, true, true, false, false, 8, 12},
      {"depthwise double kernel cannot run", false, true, false, false, false, true, 8, 14},
      {"sparse double kernel", false, false, false, false, true, true, 8, 13},
      {"sparse wide input cannot run", false, false, true, false, true, false, 8, 14},
      {"wide output of 16 bits cannot run", false, false, false, true, false, false, 16, 14},
  };
  for (const Case& k : kCases) {
    // Each row starts from a fresh context, so an option set by one row cannot leak into the next.
    ConvPerfContext c = NormalContext(march);
    c.stride2 = k.stride2;
    c.depthwise = k.depthwise;
    c.input_wide = k.input_wide;
    c.output_wide = k.output_wide;
    c.sparse = k.sparse;
    c.double_k = k.double_k;
    c.out_bits = k.out_bits;
    EXPECT_EQ(SelectConvWorkingMode(c), k.want) << k.name;
  }
}

// Both conditions are needed for the refusal. The table above accepts wide input with the same
// left padding of 1 under a 3x3 piece, and here the 1x1 piece is accepted once the padding is 0.
TEST(SelectConvWorkingModeTest, OddLeftPaddingWithAOneWideFirstPieceCannotReadWide) {
  V31Config march(kMarchV31);
  ConvPerfContext c = NormalContext(march);
  c.input_wide = true;
  c.kernel_pieces = {{1, 1}};
  EXPECT_EQ(SelectConvWorkingMode(c), kConvModeInvalid);
  c.pad_left = 0;
  EXPECT_EQ(SelectConvWorkingMode(c), 9u);
}

TEST(EstimateConvCyclesTest, GroupsArePricedAsFullGroupsAndTheLastOne) {
  V31Config march(kMarchV31);
  ConvPerfContext c = NormalContext(march);
  // 20 input channels in groups of 8 split as 8, 8 and 4, so the last group is smaller than the
  // others, while the 48 outputs divide evenly into 3 x 16.
  c.fin.c = 20;
  c.fout.c = 48;
  c.group_num = 3;
  c.group_input_channel = 8;
  c.group_output_channel = 16;
  // The two reference contexts describe a single group each, so their estimates involve no
  // splitting and can be added up by hand.
  ConvPerfContext full = c;
  full.group_num = 1;
  full.fin.c = 8;
  full.fout.c = 16;
  ConvPerfContext last = full;
  // The rest after two full groups: 20 - 2 x 8 = 4 input channels.
  last.fin.c = 4;
  const TQFBase a = EstimateConvCycles(full);
  const TQFBase b = EstimateConvCycles(last);
  const TQFBase got = EstimateConvCycles(c);
  // Without this check the sums below would also hold if the estimate returned zero for every
  // context.
  EXPECT_GT(a.cost, 0u);
  EXPECT_EQ(got.cost, a.cost * 2 + b.cost);
  EXPECT_EQ(got.first_quantity, a.first_quantity * 2 + b.first_quantity);
  // This figure follows from the summed cycles, so it has to be computed after the groups have
  // been added up.
  EXPECT_EQ(got.first_word, got.cost * march.slice_word * 40);
  EXPECT_EQ(got.second_quantity, 0u);
  EXPECT_EQ(got.record_id, -1);
}

TEST(EstimateConvCyclesTest, OperationsOfOneNormalPiece) {
  V31Config march(kMarchV31);
  ConvPerfContext c = NormalContext(march);
  // Height, width and channels are deliberately not multiples of the block sizes, so that a
  // missing round-up changes the result: 5 becomes 8, 20 becomes 32, 6 becomes 8 and 10 becomes
  // 16.
  c.fin = {2, 5, 20, 6};
  c.fout = {2, 5, 20, 10};
  // 2 x AlignUp(5, 4) x 9 x AlignUp(20, 16) x AlignUp(10, 16) x AlignUp(6, 4), per batch element.
  const uint64_t v = 8ull * 9 * 32 * 16 * 8;
  // One factor of 2 belongs to the formula above and the other is the batch of N = 2, so with v =
  // 294912 the count is 1179648.
  EXPECT_EQ(EstimateConvCycles(c).first_quantity, 2 * 2 * v);
  EXPECT_EQ(EstimateConvCycles(c).cost % 2, 0u);  // cycles are scaled by N = 2
}

// The network bound prices each second-generation march at the rate its convolution unit runs:
// the densest mode (double kernels over narrow input, a 3 x 3 kernel over 512 channels, whole
// blocks in every direction) makes macs_per_cycle multiply-accumulates a cycle on one module, less
// its fixed start, and the bound counts the modules the march has (one on doraq-e, which also runs
// at 500 MHz) at the march's clock and DDR rate. doraq-k317-03 compiles as doraq.
TEST(EstimateConvCyclesTest, TheDensestModeRunsAtTheRateTheNetworkBoundCounts) {
  struct Case {
    const char* name;
    uint32_t march;
    uint64_t macs_per_cycle;  // of all modules together
    double clock_hz;
    uint64_t sram_bytes;
  };
  const Case kCases[] = {
      {"doraq", kMarchV31, 2 * 8192, 600e6, 6u << 20},
      {"doraq-e", kMarchV3E, 4096, 500e6, 2u << 20},
      {"doraq-k317-03", kMarchV3S, 2 * 8192, 600e6, 4u << 20},
  };
  // Cleared before a configuration is made, so that the figures compared below do not depend on
  // the environment the test is started from.
  unsetenv("QXDK_V313_SRAM_CFG");
  for (const Case& k : kCases) {
    const std::shared_ptr<const MarchConfig> config = MakeMarchConfig(k.march);
    const BoundMarch bound = BoundMarchOf(*config);
    EXPECT_EQ(bound.macs_per_cycle, k.macs_per_cycle) << k.name;
    EXPECT_DOUBLE_EQ(bound.clock_hz, k.clock_hz) << k.name;
    // 15 bytes a cycle is also the rate that EstimateDdrAccessCycles charges on these marches. At
    // 600 MHz it makes 9e9 bytes a second, and at 500 MHz 7.5e9.
    EXPECT_DOUBLE_EQ(bound.ddr_bytes_per_second, 15 * k.clock_hz) << k.name;
    EXPECT_EQ(bound.sram_bytes, k.sram_bytes) << k.name;

    ConvPerfContext c = NormalContext(*config);
    c.fin = {1, 64, 128, 512};
    c.fout = {1, 64, 128, 512};
    // The base context has groups of 16 channels, which would cut this convolution up, so the
    // group sizes have to follow the 512 channels.
    c.group_input_channel = c.group_output_channel = 512;
    c.in_bits = c.out_bits = 8;
    c.double_k = true;
    // An assertion and not an expectation, because the estimate below stops the process on a
    // context it refuses.
    ASSERT_NE(SelectConvWorkingMode(c), kConvModeInvalid) << k.name;
    // The count is 2^31 x 9 = 19327352832, too large for 32 bits, so the first factor is widened
    // before the multiplication. At 8192 a cycle this takes 2359296 cycles.
    const uint64_t macs = uint64_t{64} * 128 * 512 * 512 * 9;
    const double per_module = static_cast<double>(macs) / static_cast<double>(EstimateConvCycles(c).cost);
    EXPECT_LE(per_module, config->macs_per_cycle) << k.name;
    // The fixed start keeps the rate below the full figure, and the large shape keeps its share
    // under 1%. At 8192 a cycle the estimate may exceed the ideal 2359296 cycles by up to 23831.
    EXPECT_GT(per_module, 0.99 * config->macs_per_cycle) << k.name;
    // Ties the two sides together: the rate of one module times the number of modules has to give
    // what the network bound uses.
    EXPECT_EQ(uint64_t{config->macs_per_cycle} * config->conv_config.module_num, k.macs_per_cycle) << k.name;
  }
}

// Each context changes the smallest set of fields that triggers one refusal, and the texts end in
// the instruction's name where the estimate prints it.
TEST(EstimateConvCyclesDeathTest, RefusedContexts) {
  V31Config march(kMarchV31);
  ConvPerfContext dw = NormalContext(march);
  dw.depthwise = true;
  dw.double_k = true;
  EXPECT_DEATH(EstimateConvCycles(dw), "dws conv cannot have double k mode, inst name: conv");
  ConvPerfContext s2 = NormalContext(march);
  // Input stays narrow here. Stride 2 over wide input is a valid combination and selects mode 10
  // in the table above.
  s2.stride2 = true;
  s2.double_k = true;
  EXPECT_DEATH(EstimateConvCycles(s2), "stride 2 normal conv can only have 32w layout input, inst name conv");
  // The same class serves doraq-e when given its code, and sparse mode depends on that code: the
  // doraq configuration accepts it with double kernels as mode 13.
  V31Config doraq_e(kMarchV3E);
  ConvPerfContext sparse = NormalContext(doraq_e);
  sparse.sparse = true;
  EXPECT_DEATH(EstimateConvCycles(sparse), "only 1w normal conv of v31 supports sparse mode");
}

// Builds an input with a single sub-kernel of a x b. Sizes are stored minus one in unsigned
// fields, so a and b have to be at least 1. The sub-kernel count keeps its default, which matches
// one entry.
ConvWaitInput OneSubKernel(uint32_t e, bool dws, uint32_t a, uint32_t b) {
  ConvWaitInput in;
  in.dws = dws;
  in.element_size_first = e;
  in.sub_kernels_minus_one = {{a - 1, b - 1}};
  return in;
}

TEST(ConvMinimumWaitCyclesTest, DrainAgainstSubKernelWork) {
  struct Case {
    const char* name;
    ConvWaitInput in;
    uint32_t want;
  };
  // The first element size is 1, which alone needs no wait, and the second is 3. The wanted 22
  // equals the row with size 3 alone, so the larger size decides.
  ConvWaitInput second_type = OneSubKernel(1, true, 3, 3);
  second_type.use_second_type = true;
  second_type.element_size_second = 3;
  // For the same 3x3 depthwise sub-kernel the wait rises from 0 to 22 as the element size goes
  // from 1 to 3. The normal 4x1 row shows that the kind of convolution and the sub-kernel's shape
  // count too.
  const Case kCases[] = {
      {"depthwise 3x3, e 1", OneSubKernel(1, true, 3, 3), 0},
      {"depthwise 3x3, e 3", OneSubKernel(3, true, 3, 3), 22},
      {"normal 4x1, e 3", OneSubKernel(3, false, 4, 1), 24},
      {"the larger of two element sizes", second_type, 22},
  };
  for (const Case& c : kCases) EXPECT_EQ(ConvMinimumWaitCycles(c.in), c.want) << c.name;
}

// These refusals leave through a normal exit with status 2 and not an abort, which is why
// EXPECT_EXIT is used in place of EXPECT_DEATH.
TEST(ConvMinimumWaitCyclesDeathTest, InvalidCombinationsExitWithStatusTwo) {
  ConvWaitInput s2 = OneSubKernel(1, false, 3, 3);
  // Stride 2 without wide input is refused, and the message prints the four flags in the order it
  // names them, here 0/1/0/0.
  s2.s2 = true;
  EXPECT_EXIT(ConvMinimumWaitCycles(s2), ::testing::ExitedWithCode(2),
              "ERROR: invalid conv binst config combination. dws/s2/fin_w2/fout_w2 = 0/1/0/0");
  // The checked call runs in a child process, so s2 still holds its earlier values here and merely
  // gains the depthwise flag.
  s2.dws = true;
  EXPECT_EXIT(ConvMinimumWaitCycles(s2), ::testing::ExitedWithCode(2), "ERROR: invalid conv binst config combination");
  ConvWaitInput dws_r = OneSubKernel(1, true, 3, 3);
  dws_r.r = 1;
  EXPECT_EXIT(ConvMinimumWaitCycles(dws_r), ::testing::ExitedWithCode(2),
              "ERROR: invalid conv binst config combination");
  ConvWaitInput few = OneSubKernel(1, false, 3, 3);
  // The field holds the count minus one, so 2 announces 3 sub-kernels while the list has a single
  // entry.
  few.sub_kernel_count_minus_one = 2;
  EXPECT_EXIT(ConvMinimumWaitCycles(few), ::testing::ExitedWithCode(2),
              "ERROR: sub kernel number mismatch, conv inst indicates 3 sub kernels, but received only 1 ones.");
}

}  // namespace
}  // namespace qxdk
