// Block shapes, order types, direction orders, order variants and block equality of layouts; block
// steps and byte strides checked against a direct address computation of every element of a small
// tensor in each order type.
#include "common/layout_helpers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <string>

#include "runtime/layout/layout_table.h"

namespace qxdk {

// Checks the layout helpers against tables of expected values and against results worked out
// independently from the order names. A position in kOrderNames is the order type, and DirectionOf
// turns a letter of such a name into a direction number; the permutation and stride tests build on
// both. Failing calls end the process, so they run in child processes whose signal or exit status
// and error text are examined. PrintTo stands outside the unnamed namespace, where GoogleTest
// finds it by argument-dependent lookup and prints shapes in failure messages.
void PrintTo(const T4<uint32_t>& value, std::ostream* os) { *os << value.ToShapeString(); }

namespace {

using U4 = T4<uint32_t>;

// The order names, outermost direction first, in order-type order.
const char* const kOrderNames[] = {"NHWC", "NHCW", "NCHW", "NCWH", "HCNW", "NWCH", "CNHW", "HNWC",
                                   "WHNC", "NWHC", "HNCW", "WNHC", "WNCH", "CNWH", "HWNC"};

// Numbers the directions n = 0, h = 1, w = 2, c = 3, as dim(d) does. Another letter would give
// npos cut to 32 bits, so callers pass letters of the order names.
uint32_t DirectionOf(char letter) { return std::string("NHWC").find(letter); }

// The three-line runtime report for layout `id`: status name, source identifier, line number.
const char kIllegalLayoutReport[] = "^qxrtErrorIllegalLayout\nfile=[0-9a-f]{40}\n[0-9]+\n$";

// Runs `call` in a child process that must abort, and returns what it wrote to standard error.
std::string StderrOfAbortingCall(void (*call)()) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    // After this the child's error output goes into the pipe, so the report can be returned as a
    // string and compared.
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    call();
    // Reached when `call` returns. The normal exit then fails the SIGABRT expectation in the
    // parent.
    _exit(0);
  }
  // The parent has to drop its own write end first: read reports the end of the data when no write
  // end is left open, so the loop below would otherwise never finish.
  close(fds[1]);
  std::string text;
  char buffer[256];
  // Reading comes before waitpid, so a child with more output than the pipe holds cannot block
  // while the parent waits for it.
  for (ssize_t got; (got = read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << text;
  return text;
}

TEST(LayoutHelpersTest, BlockShapes) {
  struct Case {
    const char* name;
    uint32_t layout;
    U4 with_pe;
    U4 without_pe;
  };
  // The PE count multiplies the block along its own direction: 2N32C with four PEs along n gives 2
  // * 4 = 8 for n and leaves c at 32. The space-to-depth doubling of w, 8 to 16, belongs to both
  // shapes.
  const Case kCases[] = {
      {"native", LAYOUT_NHWC_NATIVE, {1, 1, 1, 1}, {1, 1, 1, 1}},
      {"no PE part", LAYOUT_NCHW_2N32C, {2, 1, 1, 32}, {2, 1, 1, 32}},
      {"two PEs along n", LAYOUT_NCHW_2N32C_2PEN, {4, 1, 1, 32}, {2, 1, 1, 32}},
      {"four PEs along n", LAYOUT_NCHW_2N32C_4PEN, {8, 1, 1, 32}, {2, 1, 1, 32}},
      {"two PEs along c", LAYOUT_NHWC_16C_2PEC, {1, 1, 1, 32}, {1, 1, 1, 16}},
      {"PEs along w", LAYOUT_NHWC_2048W8C_2PEW, {1, 1, 4096, 8}, {1, 1, 2048, 8}},
      {"space-to-depth doubles w", LAYOUT_NHCW_8W4C_S2D, {1, 1, 16, 4}, {1, 1, 16, 4}},
      {"PE direction without PEs has no effect", LAYOUT_NHCW_2H4W, {1, 2, 4, 1}, {1, 2, 4, 1}},
      {"the w block that departs from the name", LAYOUT_NHWC_16W2C, {1, 1, 32, 2}, {1, 1, 32, 2}},
      {"last id", LAYOUT_NHWC_64W2C, {1, 1, 64, 2}, {1, 1, 64, 2}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(GetLayoutBlockShape(c.layout), c.with_pe) << c.name;
    // Passing true leaves the PE factor out, so w is 2048 and not 4096 for the layout with two PEs
    // along w.
    EXPECT_EQ(GetLayoutBlockShape(c.layout, true), c.without_pe) << c.name;
  }
}

TEST(LayoutHelpersTest, OrderTypesAndBlockEquality) {
  EXPECT_EQ(GetLayoutOrderType(LAYOUT_NHWC_NATIVE), 0u);
  EXPECT_EQ(GetLayoutOrderType(LAYOUT_NCWH_ZHW_8N), 3u);
  EXPECT_EQ(GetLayoutOrderType(LAYOUT_HWNC_2H2W8C), 14u);

  struct Case {
    const char* name;
    uint32_t a, b;
    bool same;
  };
  // The order is ignored, but equal block shapes are not enough: PE counts, PE direction,
  // space-to-depth and zig-zag must agree too. The PE direction counts even with one PE, where it
  // has no effect on the shape.
  const Case kCases[] = {
      {"itself", LAYOUT_NCHW_2N32C, LAYOUT_NCHW_2N32C, true},
      {"orders differ only", LAYOUT_NHWC_NATIVE, LAYOUT_NCHW_NATIVE, true},
      {"PE counts differ", LAYOUT_NCHW_2N32C, LAYOUT_NCHW_2N32C_2PEN, false},
      {"space-to-depth differs", LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D, false},
      {"zig-zag differs", LAYOUT_NCWH_ZHW_8N, LAYOUT_NCHW_8N, false},
      {"PE direction differs with one PE", LAYOUT_NHCW_4W8C, LAYOUT_NHWC_4W8C, false},
      {"same blocks in other orders", LAYOUT_NHCW_2H16W8C, LAYOUT_CNHW_2H16W8C, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsSameLayoutBlock(c.a, c.b), c.same) << c.name;
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(IsSameLayoutBlock(c.b, c.a), c.same) << c.name;
  }
}

// The patterns are anchored at both ends, so nothing may stand before or after the three-line
// report. IsSameLayoutBlock is tried with the bad id in either position, since each argument needs
// its own check.
TEST(LayoutHelpersDeathTest, IdsPastTheTableAbortWithTheRuntimeReport) {
  EXPECT_EXIT(GetLayoutBlockShape(LAYOUT_NUM), ::testing::KilledBySignal(SIGABRT), kIllegalLayoutReport);
  EXPECT_EXIT(GetLayoutOrderType(1000), ::testing::KilledBySignal(SIGABRT), kIllegalLayoutReport);
  EXPECT_EXIT(IsSameLayoutBlock(531, 0), ::testing::KilledBySignal(SIGABRT), kIllegalLayoutReport);
  EXPECT_EXIT(IsSameLayoutBlock(0, 531), ::testing::KilledBySignal(SIGABRT), kIllegalLayoutReport);
}

TEST(LayoutHelpersTest, IsSameLayoutBlockReportsWhichIdWasWrong) {
  // The line number that ends the report tells a bad first id from a bad second one.
  const std::string first = StderrOfAbortingCall([] { IsSameLayoutBlock(531, 0); });
  const std::string second = StderrOfAbortingCall([] { IsSameLayoutBlock(0, 531); });
  // Without these two checks, any two differing messages would satisfy the last expectation, even
  // ones that have nothing to do with layouts.
  ASSERT_TRUE(first.starts_with("qxrtErrorIllegalLayout\n")) << first;
  ASSERT_TRUE(second.starts_with("qxrtErrorIllegalLayout\n")) << second;
  EXPECT_NE(first, second);
}

TEST(LayoutHelpersTest, PermutationIsTheOrderNameReadBackwards) {
  for (uint32_t t = 0; t < 15; ++t) {
    const std::string order = kOrderNames[t];
    const std::array<int32_t, 4> perm = OrderTypeToDimPermutation(t);
    for (size_t k = 0; k < 4; ++k) {
      // Position 0 is the innermost direction. For NHWC the letters read backwards are C, W, H, N,
      // which gives {3, 2, 1, 0}.
      EXPECT_EQ(perm[k], static_cast<int32_t>(DirectionOf(order[3 - k]))) << order << " position " << k;
    }
  }
  // Order types run from 0 to 14, so 15 is the first value without a permutation.
  EXPECT_DEATH(OrderTypeToDimPermutation(15), "^unreachable code: file=[0-9a-f]{40}:[0-9]+\n");
}

TEST(LayoutHelpersTest, StridesMatchADirectAddressComputationInEveryOrder) {
  // A tensor of 2x4x6x8 elements in blocks of 1x2x3x4 has 2x2x2x2 blocks. Independently of the
  // step rule, number the blocks in the order's own sequence (outermost letter first) and check
  // that every element's block start, as coordinates times strides, is that number times the
  // block's bytes.
  const U4 block(1, 2, 3, 4);
  const U4 aligned(2, 4, 6, 8);
  const U4 blocks = aligned / block;
  for (uint32_t element_bits : {8u, 16u, 4u}) {
    // A block has 1 * 2 * 3 * 4 = 24 elements: 24 bytes at 8 bits, 48 at 16 and 12 at 4. All are
    // whole bytes, as the strides require.
    const uint32_t block_bytes = block.reduceMultiply() * element_bits / 8;
    for (uint32_t t = 0; t < 15; ++t) {
      const std::string order = kOrderNames[t];
      const U4 strides = GetLayoutByteStrides(t, block, aligned, element_bits);
      std::set<uint32_t> starts;
      for (uint32_t n = 0; n < aligned.n; ++n)
        for (uint32_t h = 0; h < aligned.h; ++h)
          for (uint32_t w = 0; w < aligned.w; ++w)
            for (uint32_t c = 0; c < aligned.c; ++c) {
              // The division rounds down, so all elements of a block get the same coordinate: (1,
              // 3, 5, 7) / (1, 2, 3, 4) is (1, 1, 1, 1).
              const U4 block_coord = U4(n, h, w, c) / block;
              uint32_t block_number = 0;
              for (char letter : order) {
                const uint32_t d = DirectionOf(letter);
                // Each step multiplies by the block count of the next direction inwards, as in a
                // mixed-radix number. In NHWC the block (1, 0, 1, 0) becomes ((1 * 2 + 0) * 2 + 1)
                // * 2 + 0 = 10 and starts at byte 240 with 8-bit elements.
                block_number = block_number * blocks.dim(d) + block_coord.dim(d);
              }
              const U4 offsets = block_coord * strides;
              ASSERT_EQ(offsets.reduceAdd(), block_number * block_bytes)
                  << order << " at " << U4(n, h, w, c).ToShapeString() << ", " << element_bits << " bits";
              starts.insert(offsets.reduceAdd());
            }
      // The set drops repeats from elements of one block, so 16 distinct starts must remain, one
      // for each block.
      EXPECT_EQ(starts.size(), blocks.reduceMultiply()) << order;
    }
  }
}

TEST(LayoutHelpersTest, StepsAndStridesExamples) {
  struct Case {
    const char* name;
    uint32_t order;
    U4 block, aligned;
    uint32_t bits;
    U4 steps, strides;
  };
  // Steps count blocks and strides count bytes. For the blocked NHCW case the block counts are {1,
  // 4, 2, 2}. From the innermost direction, w steps 1, c steps 2, h steps 2 * 2 = 4 and n steps 4
  // * 4 = 16; times the 32 bytes of a block this gives {512, 128, 32, 64}.
  const Case kCases[] = {
      {"native bytes", 0, {1, 1, 1, 1}, {1, 2, 3, 4}, 8, {24, 12, 4, 1}, {24, 12, 4, 1}},
      {"NCHW blocks", 2, {1, 1, 1, 1}, {2, 3, 4, 5}, 8, {60, 4, 1, 12}, {60, 4, 1, 12}},
      {"blocked NHCW", 1, {1, 1, 8, 4}, {1, 4, 16, 8}, 8, {16, 4, 1, 2}, {512, 128, 32, 64}},
      {"int4 elements", 0, {1, 1, 1, 2}, {1, 1, 2, 4}, 4, {4, 4, 2, 1}, {4, 4, 2, 1}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ComputeLayoutSteps(c.order, c.block, c.aligned, true), c.steps) << c.name;
    EXPECT_EQ(GetLayoutByteStrides(c.order, c.block, c.aligned, c.bits), c.strides) << c.name;
  }
  // Without verification, a partial block along a faster direction still counts by the rule.
  EXPECT_EQ(ComputeLayoutSteps(0, U4(1, 1, 1, 4), U4(1, 1, 2, 6), false), U4(2, 2, 1, 1));
}

// One 4-bit element fills no whole byte, and 6 is not a multiple of a block of 4, so both are
// refused. In the last case the n step is 65536 * 65536 = 2^32, whose low 32 bits are the 0 that
// the report prints.
TEST(LayoutHelpersDeathTest, StepAndStrideFailures) {
  EXPECT_EXIT(GetLayoutByteStrides(0, U4(1, 1, 1, 1), U4(1, 1, 1, 3), 4), ::testing::KilledBySignal(SIGABRT),
              R"(\(\(block_dim.reduceMultiply\(\) \* element_bit_size\) % 8U\) == 0)");
  EXPECT_EXIT(GetLayoutByteStrides(0, U4(1, 1, 1, 4), U4(1, 1, 1, 6), 8), ::testing::KilledBySignal(SIGABRT),
              R"(aligned_dim.IsAligned\(block_dim\))");
  EXPECT_EXIT(ComputeLayoutSteps(0, U4(1, 1, 1, 4), U4(1, 1, 1, 6), true), ::testing::KilledBySignal(SIGABRT),
              R"(aligned_dim.IsAligned\(block_dim\))");
  // An unknown order type ends with status 2 and not with an abort, even with verification off.
  EXPECT_EXIT(ComputeLayoutSteps(15, U4(1, 1, 1, 1), U4(1, 1, 1, 1), false), ::testing::ExitedWithCode(2),
              "^ERROR: unrecognized layout order type 15\n");
  // Strides that do not fit 32 bits are reported instead of wrapping.
  EXPECT_DEATH(GetLayoutByteStrides(0, U4(1, 1, 1, 1), U4(2, 65536, 65536, 1), 8),
               "internal error: 0 causes overflow for data range 0~18446744073709551615");
}

TEST(LayoutHelpersTest, FindLayoutWithOrder) {
  struct Case {
    const char* name;
    uint32_t layout;
    uint32_t order_type;
    uint32_t want;
  };
  // The variant must keep the block and differ in the order alone. A layout already in the wanted
  // order returns its own id, and LAYOUT_NUM stands for "no such variant".
  const Case kCases[] = {
      {"native to NCHW", LAYOUT_NHWC_NATIVE, 2, LAYOUT_NCHW_NATIVE},
      {"native to NHCW", LAYOUT_NHWC_NATIVE, 1, LAYOUT_NHCW_NATIVE},
      {"already in that order", LAYOUT_NCHW_8C, 2, LAYOUT_NCHW_8C},
      {"8C blocks NCHW to NHCW", LAYOUT_NCHW_8C, 1, LAYOUT_NHCW_8C},
      {"8C blocks NHCW to NCHW", LAYOUT_NHCW_8C, 2, LAYOUT_NCHW_8C},
      {"no NHWC variant of 8C", LAYOUT_NCHW_8C, 0, LAYOUT_NUM},
      {"space-to-depth has no variant", LAYOUT_NHCW_8W4C_S2D, 2, LAYOUT_NUM},
  };
  for (const auto& c : kCases) EXPECT_EQ(FindLayoutWithOrder(c.layout, c.order_type, false), c.want) << c.name;
  // The last argument matters when no variant exists: true then ends the process, as the failure
  // test shows, while false returns LAYOUT_NUM.
  EXPECT_EQ(FindLayoutWithOrder(LAYOUT_NCHW_8C, 1, true), LAYOUT_NHCW_8C);
}

TEST(LayoutHelpersTest, GetLayoutDimOrder) {
  EXPECT_EQ(GetLayoutDimOrder(LAYOUT_NCHW_NATIVE), (std::array<int32_t, 4>{2, 1, 3, 0}));
  EXPECT_EQ(GetLayoutDimOrder(LAYOUT_NHWC_NATIVE), (std::array<int32_t, 4>{3, 2, 1, 0}));
  // The zig-zag and the block sizes do not enter the result: NCWH read backwards is H, W, C, N.
  EXPECT_EQ(GetLayoutDimOrder(LAYOUT_NCWH_ZHW_8N8C), (std::array<int32_t, 4>{1, 2, 3, 0}));
}

TEST(LayoutHelpersDeathTest, DimOrderAndOrderVariantFailures) {
  EXPECT_DEATH(FindLayoutWithOrder(LAYOUT_NHCW_8W4C_S2D, 2, true),
               "internal error: no this order variant\nPlease contact QXDK team");
  const std::string illegal = "^qxrtErrorIllegalLayout\nfile=[0-9a-f]{40}\n[0-9]+\n";
  EXPECT_DEATH(GetLayoutDimOrder(531), illegal);
  EXPECT_DEATH(FindLayoutWithOrder(LAYOUT_NUM, 0, false), illegal);
}

TEST(LayoutOrderTypesTest, PermutationsAndFakeSwaps) {
  // A round trip over the 15 types shows that each has its own permutation.
  for (uint32_t t = 0; t < 15; ++t) EXPECT_EQ(DimPermutationToOrderType(OrderTypeToDimPermutation(t)), t) << t;
  struct Case {
    const char* name;
    uint32_t order_type;
    int32_t mode;
    uint32_t want;
  };
  // A mode exchanges two letters of the order name: mode 4 swaps N and H, so NHWC becomes HNWC,
  // order type 7 in kOrderNames.
  const Case kCases[] = {
      {"N and H over NHWC", 0, 4, 7},
      {"H and C over NHWC", 0, 1, 3},
      {"H and W over NHWC", 0, 2, 9},
      {"W and C over NCHW", 2, 3, 9},
  };
  for (const auto& c : kCases) EXPECT_EQ(ApplyFakeSwapToOrderType(c.order_type, c.mode), c.want) << c.name;
  // Row mode - 1 maps each direction to its partner. The first row, {0, 3, 2, 1}, exchanges h and
  // c and keeps n and w.
  const std::array<std::array<int32_t, 4>, 6> kExchanges = {
      {{0, 3, 2, 1}, {0, 2, 1, 3}, {0, 1, 3, 2}, {1, 0, 2, 3}, {2, 1, 0, 3}, {3, 1, 2, 0}}};
  auto names_an_order = [](const std::array<int32_t, 4>& p) {
    for (uint32_t t = 0; t < 15; ++t) {
      if (OrderTypeToDimPermutation(t) == p) return true;
    }
    return false;
  };
  int pairs = 0;
  for (uint32_t t = 0; t < 15; ++t) {
    for (int32_t mode = 1; mode <= 6; ++mode) {
      const auto& m = kExchanges[static_cast<size_t>(mode - 1)];
      const auto p = OrderTypeToDimPermutation(t);
      // Four letters have 24 orders but 15 have a type, so some exchanges lead to an order without
      // a number. Those pairs are skipped, as the swap has no order type to return.
      if (!names_an_order(std::array<int32_t, 4>{m[p[0]], m[p[1]], m[p[2]], m[p[3]]})) continue;
      ++pairs;
      // Exchanging the same two directions twice must restore the order.
      EXPECT_EQ(ApplyFakeSwapToOrderType(ApplyFakeSwapToOrderType(t, mode), mode), t) << t << " mode " << mode;
    }
  }
  // Guards against a loop that skips nearly all of its 90 pairs and so proves nothing.
  EXPECT_GT(pairs, 30);
}

TEST(LayoutOrderTypesDeathTest, UnknownPermutationsModesAndLayouts) {
  // The message prints the permutation from its last position to its first: {0, 1, 2, 3} appears
  // as 3210 and {3, 3, 1, 0} below as 0133.
  EXPECT_DEATH(DimPermutationToOrderType({0, 1, 2, 3}), "not implemented.*The order 3210");
  EXPECT_DEATH(DimPermutationToOrderType({3, 3, 1, 0}), "The order 0133");
  // Modes run from 1 to 6. A mode outside them throws an exception the caller can catch, unlike an
  // unknown permutation, which ends the process.
  EXPECT_THROW(ApplyFakeSwapToOrderType(0, 0), std::out_of_range);
  EXPECT_THROW(ApplyFakeSwapToOrderType(0, 7), std::out_of_range);
  EXPECT_EXIT(GetLayoutOrderType(531), ::testing::KilledBySignal(SIGABRT), "qxrtErrorIllegalLayout");
}

}  // namespace
}  // namespace qxdk
