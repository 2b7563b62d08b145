// Supported paddings per convolution kind and kernel size on both generations, the padding checks
// built on them, the kernel and padding search and kernel splits.
#include "march/interface/conv_padding.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "march/q7q7a_config.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

// The index order matches the member order of ConvPadding in the cases below: {2, 1, 1, 1} is top
// 2 and {0, 0, 0, 3} is right 3. Both must change together.
constexpr uint32_t kTop = 0, kLeft = 1, kBottom = 2, kRight = 3;

// A supported set described by its bounds and size, so that -8192..2 needs no listing.
struct SetShape {
  // Size and bounds together pin a gapless range, since a set holds distinct integers: -31 to 6
  // spans 38 values, so a size of 38 leaves no hole. A size below the span shows a gap: {2, 0, 2}
  // can only be the set of 0 and 2.
  size_t size;
  int32_t lowest;
  int32_t highest;
};

// The size is compared first and a mismatch ends this helper, so begin and rbegin are never
// dereferenced on an empty set. The fatal assertion leaves only the helper; the caller's loop goes
// on to its next case.
void ExpectShape(const std::set<int32_t>& got, const SetShape& want, const std::string& name) {
  ASSERT_EQ(got.size(), want.size) << name;
  if (want.size == 0) return;
  EXPECT_EQ(*got.begin(), want.lowest) << name;
  EXPECT_EQ(*got.rbegin(), want.highest) << name;
}

TEST(ConvPaddingTest, SupportedPaddingsPerKindAndKernel) {
  const Q7Q7AConfig q7(false);
  const V31Config v31(kMarchV31);
  const V31Config v3s(kMarchV3S);
  struct Case {
    const char* name;
    const MarchConfig* march;
    ConvKind kind;
    int32_t kernel;
    uint32_t side;
    SetShape want;
  };
  const SetShape kNone{0, 0, 0};
  const Case kCases[] = {
      {"velna normal 1 top", &q7, ConvKind::NORMAL, 1, kTop, {1, 0, 0}},
      {"velna normal 1 right", &q7, ConvKind::NORMAL, 1, kRight, {32, -31, 0}},
      {"velna depthwise 1", &q7, ConvKind::DEPTHWISE, 1, kTop, kNone},
      {"velna 3 left", &q7, ConvKind::GROUP_BY_SW, 3, kLeft, {2, 0, 1}},
      {"velna 3 bottom", &q7, ConvKind::DEPTHWISE, 3, kBottom, {34, -31, 2}},
      {"velna 5 top", &q7, ConvKind::NORMAL, 5, kTop, {3, 0, 2}},
      {"velna 5 left", &q7, ConvKind::NORMAL, 5, kLeft, {2, 0, 2}},
      {"velna 7 top", &q7, ConvKind::NORMAL, 7, kTop, {4, 0, 3}},
      {"velna 7 right", &q7, ConvKind::NORMAL, 7, kRight, {38, -31, 6}},
      {"velna 4", &q7, ConvKind::NORMAL, 4, kTop, kNone},
      {"velna fully connected", &q7, ConvKind::FULLY_CONNECTED, 6, kBottom, {1, 0, 0}},
      {"velna fully connected 0", &q7, ConvKind::FULLY_CONNECTED, 0, kTop, kNone},
      {"doraq 1 top", &v31, ConvKind::NORMAL, 1, kTop, {1, 0, 0}},
      {"doraq 1 right", &v31, ConvKind::NORMAL, 1, kRight, {8195, -8192, 2}},
      {"doraq 3 top", &v31, ConvKind::DEPTHWISE, 3, kTop, {8194, -8192, 1}},
      {"doraq 2 left", &v31, ConvKind::NORMAL, 2, kLeft, {2, 0, 1}},
      {"doraq 5 top", &v31, ConvKind::GROUP_BY_HW, 5, kTop, {8195, -8192, 2}},
      {"doraq 4 left", &v31, ConvKind::GROUP_BY_SW, 4, kLeft, {3, 0, 2}},
      {"doraq 9 top", &v31, ConvKind::NORMAL, 9, kTop, {8193, -8192, 0}},
      {"doraq 6 left", &v31, ConvKind::NORMAL, 6, kLeft, {1, 0, 0}},
      {"doraq 10 top", &v31, ConvKind::NORMAL, 10, kTop, kNone},
      {"doraq 10 bottom", &v31, ConvKind::NORMAL, 10, kBottom, {8195, -8192, 2}},
      {"direct V3S 3 top", &v3s, ConvKind::NORMAL, 3, kTop, {8194, -8192, 1}},
  };
  for (const Case& c : kCases) {
    ExpectShape(c.march->GetConvKernelAlignment(c.kind, c.kernel, c.side, false), c.want, c.name);
  }
}

TEST(ConvPaddingTest, SupportAnswersAsTheSupportedSet) {
  // The padding checks ask whether a side supports any padding and the one they hold, without the
  // set; the answer must be the set's for every kind, kernel, side and padding.
  const Q7Q7AConfig q7(false);
  const Q7Q7AConfig q7a(true);
  const V31Config v31(kMarchV31);
  const V31Config v3e(kMarchV3E);
  const MarchConfig* const marches[] = {&q7, &q7a, &v31, &v3e};
  // Values on both sides of the limits that the table test expects: -8193 and -8192 around the
  // second generation's lowest padding, -32 and -31 around the first's, and 7 just past 6, the
  // highest one listed there.
  const int32_t paddings[] = {-8193, -8192, -100, -32, -31, -1, 0, 1, 2, 3, 4, 5, 6, 7};
  for (const MarchConfig* march : marches) {
    // The two generations accept different kinds, and asking for a foreign one aborts the process,
    // so the second entry of the list below is swapped: FULLY_CONNECTED for the first generation,
    // GROUP_BY_HW for the other.
    const bool first = march->march == kMarchQ7 || march->march == kMarchQ7A;
    const ConvKind kinds[] = {ConvKind::NORMAL, first ? ConvKind::FULLY_CONNECTED : ConvKind::GROUP_BY_HW,
                              ConvKind::DEPTHWISE, ConvKind::GROUP_BY_SW};
    for (const ConvKind kind : kinds) {
      for (int32_t kernel = 0; kernel <= 11; ++kernel) {
        for (uint32_t side = 0; side < 4; ++side) {
          const std::set<int32_t> set = march->GetConvKernelAlignment(kind, kernel, side, false);
          for (const int32_t padding : paddings) {
            const KernelPaddingSupport want{!set.empty(), set.contains(padding)};
            EXPECT_EQ(march->GetConvKernelPaddingSupport(kind, kernel, side, false, padding), want)
                << march->march << " kind " << static_cast<int>(kind) << " kernel " << kernel << " side " << side
                << " padding " << padding;
          }
        }
      }
    }
  }
}

TEST(ConvPaddingTest, InputAlignmentChecks) {
  const Q7Q7AConfig q7(false);
  const V31Config v31(kMarchV31);
  struct Case {
    const char* name;
    const MarchConfig* march;
    ConvKind kind;
    int32_t kh, kw;
    ConvPadding padding;
    // The flags mark failures in the order top, left, bottom, right, kernel height, kernel width,
    // so {} is a full pass. A size with no supported padding sets its size flag and leaves its
    // side flags clear: 4x5 reports the height 4 as a size, but the width 5 through the left side,
    // since 5 supports left paddings 0 and 2 and not 1.
    ConvPaddingCheck want;
  };
  const Case kCases[] = {
      {"velna 3x3 pad 1", &q7, ConvKind::NORMAL, 3, 3, {1, 1, 1, 1}, {}},
      {"velna 3x3 top 2", &q7, ConvKind::NORMAL, 3, 3, {2, 1, 1, 1}, {true, false, false, false, false, false}},
      {"velna 3x3 bottom -20 crops", &q7, ConvKind::NORMAL, 3, 3, {0, 0, -20, 0}, {}},
      {"velna 3x3 right 3", &q7, ConvKind::NORMAL, 3, 3, {0, 0, 0, 3}, {false, false, true, false, false, false}},
      {"velna 4x5", &q7, ConvKind::NORMAL, 4, 5, {0, 1, 0, 0}, {false, true, false, false, true, false}},
      {"velna depthwise 1x1", &q7, ConvKind::DEPTHWISE, 1, 1, {0, 0, 0, 0}, {false, false, false, false, true, true}},
      {"velna height not cared", &q7, ConvKind::NORMAL, kDirectionNotCared, 3, {9, 1, 9, 1}, {}},
      {"doraq 3x3 top -5", &v31, ConvKind::NORMAL, 3, 3, {-5, 0, 0, 0}, {}},
      {"velna 3x3 top -5", &q7, ConvKind::NORMAL, 3, 3, {-5, 0, 0, 0}, {true, false, false, false, false, false}},
      {"doraq 3x3 left 2", &v31, ConvKind::NORMAL, 3, 3, {0, 2, 0, 0}, {false, true, false, false, false, false}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.march->GetConvInputAlignment(c.kind, c.kh, c.kw, c.padding, false), c.want) << c.name;
  }
  // Byte i of the packed form is flag i.
  EXPECT_EQ((ConvPaddingCheck{false, true, false, false, false, true}).Pack(), 0x010000000100ull);
  EXPECT_EQ(q7.GetConvFeatureAlignment(ConvKind::DEPTHWISE, 1, 1, 0, 0, false),
            (ConvPaddingCheck{false, false, false, false, true, true}));
}

TEST(ConvPaddingTest, KernelAndPaddingSearch) {
  const Q7Q7AConfig q7(false);
  const V31Config v31(kMarchV31);
  struct Case {
    const char* name;
    const MarchConfig* march;
    ConvKind kind;
    int32_t kh, kw;
    ConvPadding padding;
    // The result lists kernel height, kernel width, top and left; bottom and right are not
    // returned. An empty result means that the search found no kernel for the padding.
    KernelAndPadding want;
  };
  // A kernel grows only in the direction whose padding fails. Left 2 on a velna width of 3 skips
  // 4, which has no supported padding, and stops at 5; the second generation already supports left
  // 2 at 4. Top 4 finds nothing because the largest top padding, at kernel 7, is 3.
  const Case kCases[] = {
      {"supported as it is", &q7, ConvKind::NORMAL, 3, 3, {1, 1, 1, 1}, {3, 3, 1, 1}},
      // 3 high fails on top 2, 4 high on its size: 5x3 with top 2 (bottom becomes 3).
      {"3x3 top 2 becomes 5x3", &q7, ConvKind::NORMAL, 3, 3, {2, 1, 1, 1}, {5, 3, 2, 1}},
      {"3x3 left 2 becomes 3x5", &q7, ConvKind::NORMAL, 3, 3, {1, 2, 1, 1}, {3, 5, 1, 2}},
      {"top beyond the largest padding", &q7, ConvKind::NORMAL, 3, 3, {4, 0, 0, 0}, {}},
      {"doraq 3x3 left 2 becomes 3x4", &v31, ConvKind::NORMAL, 3, 3, {0, 2, 0, 0}, {3, 4, 0, 2}},
      {"doraq 9x9 top 1 has no room", &v31, ConvKind::NORMAL, 9, 9, {1, 0, 0, 0}, {}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.march->FindSupportedKernelAndPadding(c.kind, c.kh, c.kw, c.padding, false), c.want) << c.name;
  }
}

// Each statement runs in a child process, so an abort there leaves the test itself running; both
// the signal and the message on stderr must match.
TEST(ConvPaddingDeathTest, KindAndKernelRefusals) {
  const Q7Q7AConfig q7(false);
  const V31Config v31(kMarchV31);
  // The shared checks take GROUP_BY_HW; the first-generation table does not.
  EXPECT_EXIT(CheckConvPadding(q7, ConvKind::GROUP_BY_HW, 3, 0, kTop, false), KilledBySignal(SIGABRT),
              "internal error: invalid conv type");
  EXPECT_EXIT(CheckConvPadding(q7, ConvKind::UNKNOWN, 3, 0, kTop, false), KilledBySignal(SIGABRT),
              "internal error: invalid conv type");
  EXPECT_EXIT(v31.GetConvKernelAlignment(ConvKind::FULLY_CONNECTED, 3, kTop, false), KilledBySignal(SIGABRT),
              "internal error: invalid conv type");
  // A single-side check needs a real kernel size, so kDirectionNotCared must be handled before the
  // call. GetConvInputAlignment accepts it for one direction but not for both.
  EXPECT_EXIT(CheckConvLeftPadding(v31, ConvKind::NORMAL, kDirectionNotCared, 0, false), KilledBySignal(SIGABRT),
              "if do not care kernel, no need to call this");
  EXPECT_EXIT(v31.GetConvInputAlignment(ConvKind::NORMAL, kDirectionNotCared, kDirectionNotCared, {}, false),
              KilledBySignal(SIGABRT), "at least one direction should be cared");
}

TEST(KernelSplitTest, PiecesPerMarch) {
  const V31Config v31(kMarchV31);
  const Q7Q7AConfig q7(false);
  struct Case {
    const char* name;
    const MarchConfig* march;
    uint32_t kernel;
    std::vector<uint32_t> want;
  };
  // A size of 9 stays whole and 10 is split. 20 becomes 8, 8, 4 rather than 9, 9, 2, so pieces are
  // not simply filled up to the limit. Size 0 gives an empty list, not a piece of 0.
  const Case kCases[] = {
      {"velna 7", &q7, 7, {7}},       {"doraq 9", &v31, 9, {9}},         {"doraq 10", &v31, 10, {6, 4}},
      {"doraq 11", &v31, 11, {6, 5}}, {"doraq 17", &v31, 17, {6, 6, 5}}, {"doraq 20", &v31, 20, {8, 8, 4}},
      {"doraq 0", &v31, 0, {}},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.march->SplitKernelSize(c.kernel), c.want) << c.name;
  for (uint32_t k = 1; k <= 200; ++k) {
    uint32_t sum = 0;
    for (uint32_t piece : v31.SplitKernelSize(k)) {
      EXPECT_LE(piece, 9u) << k;
      sum += piece;
    }
    EXPECT_EQ(sum, k);
  }
}

TEST(KernelSplitDeathTest, FirstGenerationRefusesLargerKernels) {
  const Q7Q7AConfig q7(false);
  const Q7Q7AConfig q7a(true);
  // An unsupported size ends the process with exit code 1 and a message, not with the SIGABRT used
  // for internal errors. The pattern is anchored, so the chip name, the size and the final newline
  // are all checked. Size 7 is still accepted.
  EXPECT_EXIT(q7.SplitKernelSize(8), ::testing::ExitedWithCode(1),
              "^unsupported model: VELNA does not support split kernel size of 8\n$");
  EXPECT_EXIT(q7a.SplitKernelSize(12), ::testing::ExitedWithCode(1),
              "^unsupported model: VELNA2 does not support split kernel size of 12\n$");
}

}  // namespace
}  // namespace qxdk
