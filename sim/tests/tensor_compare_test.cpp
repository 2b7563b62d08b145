// Tensor comparison: the entry's buffer checks and pair selection, the shift estimate, the
// quantisation, the mixed comparison's checks, the view rows, the box-score order, the element
// comparison with its report, and the box-list comparison.
#include "sim/tensor_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using U4 = T4<uint32_t>;
using S4 = T4<int32_t>;
using testsupport::RegexEscape;

// Builds the pattern for the death tests, with the message escaped so that its brackets and dots
// match literally. An empty message is no wildcard: the line break must then follow "internal
// error: " directly, so the pattern matches just the errors raised without a text.
std::string InternalError(const std::string& message) {
  return RegexEscape("internal error: " + message + "\nPlease contact");
}

// Gives the values as raw bytes in the host's byte order, the form in which CompareTensors takes
// its buffers together with a type code.
template <typename E>
std::vector<uint8_t> Bytes(const std::vector<E>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(E));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A default-made region stands for the whole tensor; the reports call such a side "complete".
const Roi kWhole;

/// The comparison of two element lists of the same dims with the report on, in a child: its
/// result travels back as the exit status, its report as the output.
template <typename Bad, typename Good>
ChildResult RunData(const std::vector<ElementStorage<Bad>>& bad, const std::vector<ElementStorage<Good>>& good,
                    U4 bad_dims, U4 good_dims, int kind = 0, int flags = kReportAll, Roi bad_roi = kWhole,
                    Roi good_roi = kWhole) {
  return RunInChild([&] {
    // The number of differing elements becomes the exit status, of which a parent sees eight bits.
    // The cases that use this helper therefore keep their counts below 256; 256 differences would
    // look like none.
    const int result = CompareTensorData<Bad, Good>(bad.data(), good.data(), bad.size(), good.size(), bad_dims,
                                                    good_dims, bad_roi, good_roi, kind, false, flags);
    // std::_Exit does not write out buffered streams, so the report would be lost without this.
    std::fflush(nullptr);
    std::_Exit(result);
  });
}

// ---- CompareTensors ----

TEST(CompareTensorsTest, BufferChecksEndTheRun) {
  // The dims ask for six elements throughout. Six bytes fit code 1, ten bytes do not fit code 2,
  // and five do not fit code 3. Codes 17 are refused by name on either side, while a size fault
  // ends the run without a text.
  const std::vector<uint8_t> ten(10), six(6), five(5);
  EXPECT_DEATH(CompareTensors(ten, six, 2, 1, U4(1, 1, 1, 6), U4(1, 1, 1, 6), kWhole, kWhole, 0), InternalError(""));
  EXPECT_DEATH(CompareTensors(six, six, 17, 1, U4(1, 1, 1, 6), U4(1, 1, 1, 6), kWhole, kWhole, 0),
               InternalError("Unexpected element_type 17"));
  EXPECT_DEATH(CompareTensors(six, six, 1, 17, U4(1, 1, 1, 6), U4(1, 1, 1, 6), kWhole, kWhole, 0),
               InternalError("Unexpected element_type 17"));
  EXPECT_DEATH(CompareTensors(six, five, 1, 3, U4(1, 1, 1, 6), U4(1, 1, 1, 6), kWhole, kWhole, 0), InternalError(""));
  // A bad buffer fault is reported before a good code that is not comparable.
  EXPECT_DEATH(CompareTensors(ten, six, 2, 12, U4(1, 1, 1, 6), U4(1, 1, 1, 6), kWhole, kWhole, 0), InternalError(""));
}

TEST(CompareTensorsTest, EveryPairClassReachesItsRoutine) {
  // The integer values are the floating ones times 8, so the mixed pairs estimate shift 3 and agree.
  const std::vector<float> f32 = {0.5f, 1.0f, -1.5f, 2.0f};
  const std::vector<double> f64 = {0.5, 1.0, -1.5, 2.0};
  const std::vector<int8_t> i8 = {4, 8, -12, 16};
  const std::vector<uint8_t> u4 = {1, 2, 3, 15};  // uint4, one per byte
  // The last dim is the channel, so each list holds two channels of two values, and each channel
  // gets a shift of its own.
  const U4 dims(1, 1, 2, 2);
  struct Case {
    const char* name;
    std::vector<uint8_t> bad, good;
    uint32_t bad_type, good_type;
    int want;
  };
  // The last value becomes 17 where 2.0 times 8 is 16. Its channel then has the magnitudes 8 and
  // 17 against 1 and 2, a ratio near 8.3, so the shift stays 3 and exactly one element differs.
  std::vector<uint8_t> i8_one_off = Bytes(i8);
  i8_one_off[3] = 17;
  // The numbers are type codes, and `want` is the count of differing elements. In the last row
  // 0xFF and 15 share their low four bits, yet they count as different: between two 4-bit types
  // the values -1 and 15 are compared, not the bits.
  const Case kCases[] = {
      {"float32 with int8", Bytes(f32), Bytes(i8), 5, 1, 0},
      {"int8 with float32", Bytes(i8), Bytes(f32), 1, 5, 0},
      {"float64 with int8", Bytes(f64), Bytes(i8), 6, 1, 0},
      {"int8 with float64, one off", i8_one_off, Bytes(f64), 1, 6, 1},
      {"float32 with float64", Bytes(f32), Bytes(f64), 5, 6, 0},
      {"identical int8", Bytes(i8), Bytes(i8), 1, 1, 0},
      {"int8 with itself one off", i8_one_off, Bytes(i8), 1, 1, 1},
      {"uint4 with uint8", u4, u4, 16, 7, 0},
      {"int4 -1 with uint4 15, equal widths", {0xFF, 1, 2, 3}, {15, 1, 2, 3}, 13, 16, 1},
  };
  for (const Case& c : kCases) {
    // A child runs each pair, and the count travels back as its exit status, so a run that aborts
    // fails its own row and the remaining rows still execute.
    const ChildResult child = RunInChild(
        [&] { std::_Exit(CompareTensors(c.bad, c.good, c.bad_type, c.good_type, dims, dims, kWhole, kWhole, 0)); });
    EXPECT_EQ(child.exit_code, c.want) << c.name << "\n" << child.output;
  }
}

// ---- Shifts and quantisation ----

TEST(EstimateChannelShiftsTest, OneShiftPerChannel) {
  struct Case {
    const char* name;
    std::vector<int32_t> ints;
    std::vector<float> floats;
    int8_t want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The shift is the base-2 logarithm of the ratio between integers and floats, rounded: 16 gives
  // 4, 1.5 gives 0.58 and so 1, 0.7 gives -0.51 and so -1. When a channel has no usable ratio,
  // because one side is zero or a float is NaN or infinite, the result is 31. The last row lands
  // there as well, since the magnitude of the lowest int32 does not fit an int32.
  const Case kCases[] = {
      {"x16", {16, -32, 48}, {1, -2, 3}, 4},
      {"x1.5", {3, 6, 9}, {2, 4, 6}, 1},
      {"x0.7", {7, 14, 21}, {10, 20, 30}, -1},
      {"zero floats", {1, 2, 3}, {0, 0, 0}, 31},
      {"zero integers", {0, 0, 0}, {1, 2, 3}, 31},
      {"NaN", {1, 2, 3}, {1, nan, 3}, 31},
      {"infinity", {1, 2, 3}, {1, inf, 3}, 31},
      {"most negative", {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 0}, {1, 1, 1}, 31},
  };
  for (const Case& c : kCases) {
    // Three positions along w and a single channel, so the three values feed one estimate and the
    // result has one entry.
    const U4 dims(1, 1, 3, 1);
    const std::vector<int8_t> shifts = EstimateChannelShifts<int32_t, float>(
        c.ints.data(), c.floats.data(), c.ints.size(), c.floats.size(), dims, dims, kWhole, kWhole);
    ASSERT_EQ(shifts.size(), 1u) << c.name;
    EXPECT_EQ(shifts[0], c.want) << c.name;
  }
  // The 4-bit and 8-bit magnitudes of their most negative values stay negative.
  const std::vector<int8_t> minus8 = {-8, -8};
  // The same two bytes are read under two types. As 4-bit values, -8 has no positive counterpart
  // and the shift falls back to 31; as int8 the magnitude is 8, and 8 / 1 gives shift 3.
  const std::vector<double> ones = {1, 1};
  EXPECT_EQ((EstimateChannelShifts<Int4Element, double>(minus8.data(), ones.data(), 2, 2, U4(1, 1, 2, 1),
                                                        U4(1, 1, 2, 1), kWhole, kWhole)[0]),
            31);
  EXPECT_EQ((EstimateChannelShifts<int8_t, double>(minus8.data(), ones.data(), 2, 2, U4(1, 1, 2, 1), U4(1, 1, 2, 1),
                                                   kWhole, kWhole)[0]),
            3);
}

TEST(EstimateChannelShiftsTest, RegionChannelsOnly) {
  std::vector<uint8_t> ints(16, 4);
  std::vector<float> floats(16, 1.0f);
  const U4 dims(1, 1, 2, 8);
  // The region takes two positions along w and the channels 4 and 5 of eight. Their ratio is 4 /
  // 1, hence shift 2. The result still has one entry per channel of the full tensor, with 0 for
  // those outside the region, so it can be indexed by the tensor's own channel number.
  const Roi region(S4(0, 0, 0, 4), U4(1, 1, 2, 2));
  const std::vector<int8_t> shifts =
      EstimateChannelShifts<uint8_t, float>(ints.data(), floats.data(), 16, 16, dims, dims, region, region);
  EXPECT_EQ(shifts, (std::vector<int8_t>{0, 0, 0, 0, 2, 2, 0, 0}));
}

TEST(QuantizeByChannelShiftsTest, FloorTimesPowerOfTwoSaturated) {
  const U4 one(1, 1, 1, 1);
  struct Case {
    const char* name;
    float value;
    int8_t shift;
    int64_t want_int8, want_int32, want_int64;
  };
  // The value is multiplied by two to the power of the shift, rounded down and then clamped to the
  // target type. 1.2 times 8 is 9.6 and gives 9, while -9.6 gives -10, as rounding goes toward
  // minus infinity and not toward zero. 1 with shift 31 is 2147483648, which int64 holds but int32
  // cuts to 2147483647 and int8 to 127.
  const Case kCases[] = {
      {"1.2 shift 3", 1.2f, 3, 9, 9, 9},
      {"-1.2 shift 3", -1.2f, 3, -10, -10, -10},
      {"2.999 shift 0", 2.999f, 0, 2, 2, 2},
      {"5 shift -1", 5.0f, -1, 2, 2, 2},
      {"1 shift 31", 1.0f, 31, 127, 2147483647, 2147483648},
      {"300 into int8", 300.0f, 0, 127, 300, 300},
      {"-300 into int8", -300.0f, 0, -128, -300, -300},
      {"NaN as +inf", std::numeric_limits<float>::quiet_NaN(), 0, 127, 2147483647, 9223372036854775807},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(QuantizeByChannelShifts<int8_t>(&c.value, 1, one, &c.shift, 1, kWhole)[0], c.want_int8) << c.name;
    EXPECT_EQ(QuantizeByChannelShifts<int32_t>(&c.value, 1, one, &c.shift, 1, kWhole)[0], c.want_int32) << c.name;
    EXPECT_EQ(QuantizeByChannelShifts<int64_t>(&c.value, 1, one, &c.shift, 1, kWhole)[0], c.want_int64) << c.name;
  }
  const float minus3 = -3.0f, twenty = 20.0f, minus1 = -1.0f;
  const int8_t zero = 0;
  // A 4-bit result sits sign-extended in its byte, so -3 reads as 0xFD and not 0x0D. The unsigned
  // types clamp at both ends: 20 becomes 15, the largest 4-bit value, and -1 becomes 0.
  EXPECT_EQ(static_cast<uint8_t>(QuantizeByChannelShifts<Int4Element>(&minus3, 1, one, &zero, 1, kWhole)[0]), 0xFD);
  EXPECT_EQ(QuantizeByChannelShifts<Uint4Element>(&twenty, 1, one, &zero, 1, kWhole)[0], 15);
  EXPECT_EQ(QuantizeByChannelShifts<uint64_t>(&minus1, 1, one, &zero, 1, kWhole)[0], 0u);

  const std::vector<float> values(8, 1.5f);
  const std::vector<int8_t> shifts(8, 1);
  // 1.5 times 2 gives 3 for the channels 2 and 3 of the region. The result keeps the size of the
  // whole tensor and holds 0 elsewhere, so later code can use the same index for both sides.
  const std::vector<uint8_t> region = QuantizeByChannelShifts<uint8_t>(values.data(), 8, U4(1, 1, 1, 8), shifts.data(),
                                                                       8, Roi(S4(0, 0, 0, 2), U4(1, 1, 1, 2)));
  EXPECT_EQ(region, (std::vector<uint8_t>{0, 0, 3, 3, 0, 0, 0, 0}));
}

// ---- The mixed comparison's own checks ----

TEST(CompareFloatWithIntTest, ChecksEndTheRun) {
  const std::vector<float> floats(128, 1.0f);
  const std::vector<int8_t> ints(128, 1);
  // The element counts are passed apart from the dims, so a case can make them disagree. Both
  // buffers hold 128 elements, which covers the largest count used here.
  auto run = [&](U4 bad_dims, U4 good_dims, Roi bad_roi, Roi good_roi, int kind, uint64_t bad_count,
                 uint64_t good_count) {
    CompareFloatWithInt<float, int8_t>(floats.data(), ints.data(), bad_count, good_count, bad_dims, good_dims, bad_roi,
                                       good_roi, kind, false, kReportAll);
  };
  // 1x4x4x8 has 128 elements and serves as the valid side. In the calls below the counts match
  // their dims except where the count itself is the fault (127), so each call gets as far as the
  // check it is meant for.
  const U4 d(1, 4, 4, 8);
  EXPECT_DEATH(run(U4(1, 0, 4, 8), d, kWhole, kWhole, 0, 0, 128), InternalError("dim1 or dim2 can't have n/h/w/c 0"));
  EXPECT_DEATH(run(d, d, kWhole, kWhole, 0, 127, 128), InternalError(""));
  EXPECT_DEATH(run(d, U4(1, 4, 4, 6), kWhole, kWhole, 0, 128, 96),
               InternalError("comparing different ROI sizes, 1,4,4,8 and 1,4,4,6"));
  // 1x8x8x2 also has 128 elements, so the count check passes. The region starts at w 5 and is 4
  // wide, reaching 9 of 8, and its 8 channels exceed the 2 present.
  EXPECT_DEATH(run(U4(1, 8, 8, 2), d, Roi(S4(0, 4, 5, 0), d), kWhole, 0, 128, 128),
               InternalError("ROI (1x4x4x8@[0,4,5,0]) exceeds tensor size 1x8x8x2"));
  // With run-length output the dims need not agree, but the element numbers must: 4 * 4 * 7 = 112
  // against 128. The next call expects the same error with the integer tensor on the bad side.
  EXPECT_DEATH(run(d, U4(1, 4, 4, 7), kWhole, kWhole, kOutputByRle, 128, 112),
               InternalError("RLE output element number mismatch!"));
  EXPECT_DEATH((CompareIntWithFloat<int8_t, float>(ints.data(), floats.data(), 128, 112, d, U4(1, 4, 4, 7), kWhole,
                                                   kWhole, kOutputByRle, false, kReportAll)),
               InternalError("RLE output element number mismatch!"));
}

TEST(CompareFloatWithIntTest, QuantisedValuesCompareExactly) {
  // A float32 output that is the uint8 reference divided by 128 agrees; one value 2/128 too low
  // quantises two below the reference.
  std::vector<float> bad = {0.5f, 1.0f, 1.5f};
  const std::vector<uint8_t> good = {64, 128, 192};
  const U4 dims(1, 1, 3, 1);
  // Takes `bad` by reference, so the second call sees the changed value. Flags of 0 turn the
  // report off and leave the count.
  auto count = [&] {
    return CompareFloatWithInt<float, uint8_t>(bad.data(), good.data(), 3, 3, dims, dims, kWhole, kWhole, 0, false, 0);
  };
  EXPECT_EQ(count(), 0);
  // 1.484375 times 128 is 190, against 192 in the reference. The ratio of the whole channel moves
  // from 128 to about 128.7, so the shift stays 7 and the two other values still agree.
  bad[2] = 1.484375f;
  EXPECT_EQ(count(), 1);
}

TEST(CompareFloatWithIntTest, RunLengthOutputsCompareFlat) {
  // Every flat element is a channel of its own, so each gets its own shift and agrees.
  const std::vector<float> bad = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The ratios to `bad` are powers of two that change from element to element: 4 / 2 is 2, 12 / 3
  // is 4, 32 / 4 is 8, 96 / 12 is 8, and the others are 1. One shift shared by the tensor could
  // not match them.
  const std::vector<uint8_t> good = {1, 4, 12, 32, 5, 6, 7, 8, 9, 10, 11, 96};
  EXPECT_EQ((CompareFloatWithInt<float, uint8_t>(bad.data(), good.data(), 12, 12, U4(1, 1, 1, 12), U4(1, 3, 2, 2),
                                                 kWhole, kWhole, kOutputByRle, false, 0)),
            0);
  // The run-length path of an integer output against an integer reference takes the same road.
  const std::vector<int32_t> ints = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Compared directly, the values 2, 3, 4 and 12 would differ from 4, 12, 32 and 96, four elements
  // in all. A count of 0 shows that shifts are estimated here although both sides are integers.
  EXPECT_EQ((CompareTensorData<int32_t, uint8_t>(ints.data(), good.data(), 12, 12, U4(1, 1, 1, 12), U4(1, 3, 2, 2),
                                                 kWhole, kWhole, kOutputByRle, false, 0)),
            0);
}

// ---- View rows and box scores ----

TEST(PrintViewRowsTest, GoldenText) {
  std::ostringstream four;
  // The first dims say how many elements one character stands for, here four rows of h. Ten rows
  // then need three lines, and the label of the last one stops at the region's end: 8~9 and not
  // 8~11.
  PrintViewRows(ViewRowsContext{U4(1, 4, 1, 1), &four, Roi(S4(), U4(1, 10, 4, 1)), Roi(S4(), U4(1, 10, 4, 1))},
                {"x   ", " x  ", "   x"}, 4);
  EXPECT_EQ(four.str(),
            "  bad H  +----+ good H\n"
            "   0~3   |x   |   0~3   \n"
            "   4~7   | x  |   4~7   \n"
            "   8~9   |   x|   8~9   \n"
            "  bad H  +----+ good H\n");
  std::ostringstream one;
  // The labels count from the region's offset, so the lines are 5 and 6. With one row per
  // character a label is a single number, and the column for it is narrower than in the map above.
  PrintViewRows(
      ViewRowsContext{U4(1, 1, 1, 1), &one, Roi(S4(0, 5, 0, 0), U4(1, 2, 2, 1)), Roi(S4(0, 5, 0, 0), U4(1, 2, 2, 1))},
      {"x ", " x"}, 2);
  EXPECT_EQ(one.str(),
            "bad H +--+ good H\n"
            "    5 |x |    5\n"
            "    6 | x|    6\n"
            "bad H +--+ good H\n");
}

TEST(AreBoxScoresSortedTest, ScoresReadOnTheirLowByte) {
  struct Case {
    const char* name;
    std::vector<int16_t> scores;
    bool want;
  };
  // The low byte is read as signed: 300 is 0x12C and gives 0x2C, or 44, while 200 is 0xC8 and
  // gives -56. So 300 before 200 is in falling order and the reverse is not. Equal neighbours
  // count as sorted.
  const Case kCases[] = {
      {"equal neighbours", {90, 90, 80}, true},        {"rising", {90, 95}, false},         {"single", {7}, true},
      {"300 then 200 read 44, -56", {300, 200}, true}, {"200 then 300", {200, 300}, false},
  };
  for (const Case& c : kCases) {
    // One position more than there are scores: w = 0 holds the list's header, and box i sits at w
    // = i + 1 with its score in the last of five fields.
    const U4 dims(1, 1, static_cast<uint32_t>(c.scores.size()) + 1, 5);
    std::vector<int16_t> data(dims.reduceMultiply(), 0);
    for (size_t i = 0; i < c.scores.size(); ++i) data[(i + 1) * 5 + 4] = c.scores[i];
    EXPECT_EQ(AreBoxScoresSorted(data.data(), data.size(), 0, dims, c.scores.size()), c.want) << c.name;
  }
  // Without boxes no element is read, so a null pointer is accepted.
  EXPECT_TRUE(AreBoxScoresSorted(nullptr, 0, 0, U4(1, 1, 1, 5), 0));
  // Ten values make the header and one box. Asking for two boxes needs the score at w = 2, which
  // the tensor of two positions does not have.
  const std::vector<int16_t> short_data(10);
  EXPECT_DEATH(AreBoxScoresSorted(short_data.data(), 10, 0, U4(1, 1, 2, 5), 2),
               InternalError("can not get dim index from coord 0x0x2x4 in T4 1x1x2x5"));
}

// ---- The element comparison ----

TEST(CompareTensorDataTest, CountsAndReportShape) {
  const U4 d(1, 1, 4, 4);
  std::vector<int8_t> good(16, 0), bad(16, 0);
  // Equal tensors print nothing, even with the full report asked for.
  const ChildResult same = RunData<int8_t, int8_t>(bad, good, d, d);
  EXPECT_EQ(same.exit_code, 0);
  EXPECT_EQ(same.output, "");
  // Values 1 to 12 in the first twelve of sixteen elements give the 75% of the title. The run with
  // flags 0 before it returns the same count without any text.
  for (int i = 0; i < 12; ++i) bad[i] = static_cast<int8_t>(i + 1);
  const ChildResult quiet = RunData<int8_t, int8_t>(bad, good, d, d, 0, 0);
  EXPECT_EQ(quiet.exit_code, 12);
  EXPECT_EQ(quiet.output, "");
  const ChildResult twelve = RunData<int8_t, int8_t>(bad, good, d, d);
  EXPECT_EQ(twelve.exit_code, 12);
  EXPECT_NE(twelve.output.find("), 12 (75%) elements are different:\n"), std::string::npos) << twelve.output;

  std::vector<int8_t> single(16, 0);
  // Index 5 is w 1, channel 1, as 1 * 4 + 1 = 5. A single difference is described directly,
  // without the lines about shared values and extremes.
  single[5] = 3;
  const ChildResult one = RunData<int8_t, int8_t>(single, good, d, d);
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_NE(one.output.find("1 element is different:\n  bad[0, 0, 1, 1](idx=5) = 3, but good[0, 0, 1, 1](idx=5) = 0\n"),
            std::string::npos)
      << one.output;

  // Two slices: two reports, each titled with its n, and the counts add up.
  const U4 two(2, 1, 2, 2);
  std::vector<int8_t> good2(8, 0), bad2(8, 0);
  // One difference falls into n = 0 and two into n = 1. The second title says 2 (25%), so the
  // share is taken of the whole tensor's eight elements and not of the four in the slice.
  bad2[1] = 1, bad2[6] = 1, bad2[7] = 1;
  const ChildResult slices = RunData<int8_t, int8_t>(bad2, good2, two, two);
  EXPECT_EQ(slices.exit_code, 3);
  EXPECT_EQ(CountOccurrences(slices.output, "\nComparing bad (complete) with good (complete), "), 2);
  EXPECT_EQ(CountOccurrences(slices.output, "\nFRONT VIEW for n = 0:\n"), 1);
  EXPECT_EQ(CountOccurrences(slices.output, "\nSIDE VIEW for n = 1:\n"), 1);
  EXPECT_NE(slices.output.find("2 (25%) elements are different:"), std::string::npos);
}

TEST(CompareTensorDataTest, EqualityRulesOfEachPairKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const U4 d(1, 1, 1, 4);
  const std::vector<double> bad_f64 = {1.0, nan, inf, 0.0};
  const std::vector<float> good_f32 = {1.0f, std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(), -0.0f};
  EXPECT_EQ(
      (CompareTensorData<double, float>(bad_f64.data(), good_f32.data(), 4, 4, d, d, kWhole, kWhole, 0, false, 0)), 2);
  const U4 d2(1, 1, 1, 2);
  // Two equal pairs are used because a report on a single difference leaves out the line about
  // common deviations that the rows look for.
  const std::vector<int8_t> minus_one = {-1, -1};
  struct Case {
    const char* name;
    uint64_t bad;
    int want;
    const char* text;
  };
  // The wide value is compared after narrowing: the low byte of 255 is 0xFF, which is -1 as int8,
  // so the pair agrees. 254 narrows to -2 and differs, but the printed deviation comes from the
  // wide values: 254 - (-1) = 255. Likewise 2^64 - 2 counts as -2, and -2 - (-1) = -1.
  const Case kCases[] = {
      {"255 equals -1", 255, 0, ""},
      {"254 differs by 255", 254, 2, "  all deviations (bad - good) are 255\n"},
      {"2^64 - 2 differs by -1", std::numeric_limits<uint64_t>::max() - 1, 2, "  all deviations (bad - good) are -1\n"},
  };
  for (const Case& c : kCases) {
    const ChildResult child = RunData<uint64_t, int8_t>({c.bad, c.bad}, minus_one, d2, d2);
    EXPECT_EQ(child.exit_code, c.want) << c.name;
    EXPECT_NE(child.output.find(c.text), std::string::npos) << c.name << "\n" << child.output;
  }
  // 256 against uint8 0 agrees on the narrow type; an int16 pair's deviation is signed.
  EXPECT_EQ((RunData<uint64_t, uint8_t>({256, 0}, {0, 0}, d2, d2).exit_code), 0);
  const ChildResult int16 = RunData<int16_t, int16_t>({5, 5}, {7, 7}, d2, d2);
  EXPECT_NE(int16.output.find("  all bad values are 5\n  all deviations (bad - good) are -2\n"), std::string::npos)
      << int16.output;
  // The deviation keeps the unsigned type, so 5 - 7 wraps to 2^32 - 2 = 4294967294, where the
  // int16 pair above prints -2.
  const ChildResult uint32 = RunData<uint32_t, uint32_t>({5, 5}, {7, 7}, d2, d2);
  EXPECT_NE(uint32.output.find("  all deviations (bad - good) are 4294967294\n"), std::string::npos) << uint32.output;
  // A uint64 value past 2^63 is shown unsigned in element descriptions.
  const ChildResult big = RunData<uint64_t, uint64_t>({std::numeric_limits<uint64_t>::max(), 0}, {0, 0}, d2, d2);
  EXPECT_NE(big.output.find("bad[0, 0, 0, 0](idx=0) = 18446744073709551615, but good"), std::string::npos)
      << big.output;
}

TEST(CompareTensorDataTest, MapGeometryAndExtremes) {
  const U4 d(1, 100, 200, 3);
  std::vector<uint8_t> good(d.reduceMultiply(), 0), bad = good;
  // Sets h 13, w 0, channel 0. The map shows seven rows and four columns per character: 200 / 4
  // gives the 50 characters of the frame, and 13 / 7 puts the mark on the second line, in its
  // first column.
  bad[(13 * 200 + 0) * 3 + 0] = 1;
  const ChildResult child = RunData<uint8_t, uint8_t>(bad, good, d, d);
  EXPECT_NE(child.output.find("\nFRONT VIEW, each pixel represents 1x7x4x1 elements:\n  bad H  +" +
                              std::string(50, '-') + "+ good H\n"),
            std::string::npos)
      << child.output;
  EXPECT_NE(child.output.find("\nSIDE VIEW, each pixel represents 1x7x4x1 elements:\n  bad H  +---+ good H\n"),
            std::string::npos);
  // h 13 with 7 rows a character: map row 1 (rows 7~13); 15 rows in all.
  EXPECT_NE(child.output.find("   7~13  |x" + std::string(49, ' ') + "|   7~13  \n"), std::string::npos);
  // The fifteenth line starts at row 14 * 7 = 98 and is cut at the tensor's last row, 99.
  EXPECT_NE(child.output.find("  98~99  |"), std::string::npos);

  const U4 small(1, 4, 8, 4);
  std::vector<int8_t> g(small.reduceMultiply(), 0), b = g;
  // Both differences share h 2 and w 5, with the indexes 85 and 87. The channel alone decides
  // which is called nearest and which farthest.
  b[(2 * 8 + 5) * 4 + 1] = 1;
  b[(2 * 8 + 5) * 4 + 3] = 2;
  const ChildResult two = RunData<int8_t, int8_t>(b, g, small, small);
  EXPECT_NE(two.output.find("  topmost & leftmost & nearest: bad[0, 2, 5, 1](idx=85) = 1, but good[0, 2, 5, 1](idx=85) "
                            "= 0\n  bottommost & rightmost & farthest: bad[0, 2, 5, 3](idx=87) = 2, but "
                            "good[0, 2, 5, 3](idx=87) = 0\n"),
            std::string::npos)
      << two.output;
}

TEST(CompareTensorDataTest, GoldenReports) {
  const U4 d(1, 2, 2, 2);
  const std::vector<float> good(8, 1.0f);
  std::vector<float> bad = good;
  // Index 3 is h 0, w 1, channel 1, and index 6 is h 1, w 1, channel 0. The front view plots h
  // against w, so both marks stand in column 1; the side view plots h against the channel, so they
  // stand in different columns.
  bad[3] = 1.5f, bad[6] = 1.5f;
  char value[64];
  std::snprintf(value, sizeof value, "%.9e", 1.5);
  const ChildResult f32 = RunData<float, float>(bad, good, d, d);
  EXPECT_EQ(f32.output,
            std::string("\nComparing bad (complete) with good (complete), 2 (25%) elements are different:\n") +
                "  all bad values are " + value +
                "\n"
                "  all deviations (bad - good) are 5.000000000e-01\n"
                "  topmost & leftmost & farthest: bad[0, 0, 1, 1](idx=3) = 1.500000, but "
                "good[0, 0, 1, 1](idx=3) = 1.000000\n"
                "  bottommost & rightmost & nearest: bad[0, 1, 1, 0](idx=6) = 1.500000, but "
                "good[0, 1, 1, 0](idx=6) = 1.000000\n"
                "\nFRONT VIEW:\n"
                "bad H +--+ good H\n"
                "    0 | x|    0\n"
                "    1 | x|    1\n"
                "bad H +--+ good H\n"
                "\nSIDE VIEW:\n"
                "bad H +--+ good H\n"
                "    0 | x|    0\n"
                "    1 |x |    1\n"
                "bad H +--+ good H\n\n");

  // An int8 region of a larger good tensor.
  const std::vector<int8_t> b8 = {1, 2, 3, 4};
  // The region skips the first two values, which leaves 1, 2, 3, 9 against 1, 2, 3, 4. The
  // difference is reported with each side's own coordinates, channel 3 in the bad tensor and
  // channel 5 in the good one.
  const std::vector<int8_t> g8 = {0, 0, 1, 2, 3, 9};
  const ChildResult i8 = RunData<int8_t, int8_t>(b8, g8, U4(1, 1, 1, 4), U4(1, 1, 1, 6), 0, kReportFrontView, kWhole,
                                                 Roi(S4(0, 0, 0, 2), U4(1, 1, 1, 4)));
  EXPECT_EQ(i8.exit_code, 1);
  EXPECT_EQ(i8.output,
            "\nComparing bad (complete) with good (1x1x1x4@[0,0,0,2]), 1 element is different:\n"
            "  bad[0, 0, 0, 3](idx=3) = 4, but good[0, 0, 0, 5](idx=5) = 9\n"
            "\nFRONT VIEW:\n"
            "bad H +-+ good H\n"
            "    0 |x|    0\n"
            "bad H +-+ good H\n\n");
}

TEST(CompareTensorDataTest, RunLengthAndRegionErrors) {
  // Twelve elements on either side are enough for run-length output, although the dims 1x1x1x12
  // and 1x3x2x2 differ. The next call has 12 against 10 and ends the run.
  const std::vector<float> bad(12, 2.0f), good(12, 2.0f);
  EXPECT_EQ((RunData<float, float>(bad, good, U4(1, 1, 1, 12), U4(1, 3, 2, 2), kOutputByRle).exit_code), 0);
  EXPECT_DEATH((CompareTensorData<float, float>(bad.data(), good.data(), 12, 10, U4(1, 1, 1, 12), U4(1, 1, 2, 5),
                                                kWhole, kWhole, kOutputByRle, false, kReportAll)),
               InternalError("RLE output element number mismatch!"));
  // The two regions have the same size, so the size comparison passes; the bad tensor has four
  // channels where its region wants eight.
  const std::vector<int8_t> small(64), large(256);
  EXPECT_DEATH(
      (CompareTensorData<int8_t, int8_t>(small.data(), large.data(), 64, 256, U4(1, 4, 4, 4), U4(1, 4, 4, 16),
                                         Roi(S4(), U4(1, 4, 4, 8)), Roi(S4(), U4(1, 4, 4, 8)), 0, false, kReportAll)),
      InternalError("ROI (1x4x4x8@[0,0,0,0]) exceeds tensor size 1x4x4x4"));
  EXPECT_DEATH((CompareTensorData<int8_t, int8_t>(small.data(), small.data(), 64, 64, U4(1, 4, 4, 4), U4(1, 4, 4, 4),
                                                  kWhole, Roi(S4(0, 0, 0, 0), U4(1, 4, 4, 2)), 0, false, kReportAll)),
               InternalError("comparing different ROI sizes, 1,4,4,4 and 1,4,4,2"));
  std::vector<int8_t> one_off = small;
  // Index 17 is h 1, w 0, channel 1, as (1 * 4 + 0) * 4 + 1 = 17. With the argument before the
  // flags set to true, the run ends at the difference instead of counting it. The message puts the
  // coordinates right behind the names t1 and t2.
  one_off[17] = 1;
  EXPECT_DEATH((CompareTensorData<int8_t, int8_t>(one_off.data(), small.data(), 64, 64, U4(1, 4, 4, 4), U4(1, 4, 4, 4),
                                                  kWhole, kWhole, 0, true, kReportAll)),
               RegexEscape("t10,1,0,1 = 1, but t20,1,0,1 = 0"));
}

// ---- Box lists ----

/// An int16 box list of one batch: the byte size at w = 0, boxes at w = 1.. with five fields
/// (x0, y0, x1, y1, score) from `boxes`, in a tensor of `w` positions.
std::vector<int16_t> BoxList(uint32_t w, uint16_t byte_size, const std::vector<std::array<int16_t, 5>>& boxes) {
  // The tensor must have room for the header and the boxes, so `w` has to be at least the number
  // of boxes plus one; otherwise the copy below runs past the end. The byte size is taken as given
  // and may disagree with the boxes, which some cases need.
  std::vector<int16_t> data(w * 5, 0);
  data[0] = static_cast<int16_t>(byte_size);
  for (size_t i = 0; i < boxes.size(); ++i) std::copy(boxes[i].begin(), boxes[i].end(), data.begin() + (i + 1) * 5);
  return data;
}

// The first field differs from box to box, so no two boxes of a list are the same. Starting at id
// 100 gives boxes that a list counted from 0 does not hold. The shared score of 50 keeps a list in
// valid score order.
std::vector<std::array<int16_t, 5>> Boxes(int count, int first_id = 0, int16_t score = 50) {
  std::vector<std::array<int16_t, 5>> boxes;
  for (int i = 0; i < count; ++i) {
    const int16_t id = static_cast<int16_t>(first_id + i);
    boxes.push_back({id, static_cast<int16_t>(id + 1), static_cast<int16_t>(id + 2), 3, score});
  }
  return boxes;
}

ChildResult RunBoxes(const std::vector<int16_t>& bad, const std::vector<int16_t>& good, int kind) {
  const U4 bad_dims(1, 1, static_cast<uint32_t>(bad.size() / 5), 5);
  const U4 good_dims(1, 1, static_cast<uint32_t>(good.size() / 5), 5);
  // Both regions cover the header position alone. The comparison reads the byte sizes there and
  // works out the region of the boxes itself, as the 1x1x10x5@[0,0,1,0] in the title of the exact
  // case shows.
  return RunData<int16_t, int16_t>(bad, good, bad_dims, good_dims, kind, kReportAll, Roi(S4(), U4(1, 1, 1, 5)),
                                   Roi(S4(), U4(1, 1, 1, 5)));
}

TEST(BoxListTest, ExactLists) {
  // A box takes 16 bytes in these lists: 160 makes ten boxes, while 168 leaves a remainder of 8
  // and is refused before any box is compared.
  const ChildResult odd = RunBoxes(BoxList(11, 160, Boxes(10)), BoxList(11, 168, Boxes(10)), 2);
  EXPECT_EQ(odd.exit_code, 1);
  EXPECT_EQ(odd.output, "One of box byte size is invalid that cannot be divisible by 16. 160 168\n");

  std::vector<std::array<int16_t, 5>> changed = Boxes(10);
  // Two changed fields out of ten boxes with five fields each give the 4% of the title.
  changed[3][1] = 99, changed[9][4] = 7;
  const ChildResult ten = RunBoxes(BoxList(11, 160, changed), BoxList(11, 160, Boxes(10)), 3);
  EXPECT_EQ(ten.exit_code, 2);
  EXPECT_NE(ten.output.find("Comparing bad (1x1x10x5@[0,0,1,0]) with good (1x1x10x5@[0,0,1,0]), 2 (4%)"),
            std::string::npos)
      << ten.output;

  // The shorter list fills its tensor: its boxes are compared; otherwise the counts mismatch.
  EXPECT_EQ(RunBoxes(BoxList(11, 160, Boxes(10)), BoxList(21, 320, Boxes(20)), 6).exit_code, 0);
  EXPECT_EQ(RunBoxes(BoxList(21, 320, Boxes(20)), BoxList(11, 160, Boxes(10)), 6).exit_code, 0);
  // Ten boxes and the header need 11 positions, and this tensor has 12. The list stopped before
  // its tensor was full, so the lower count is treated as a real mismatch with the 20 boxes of the
  // reference.
  const ChildResult unfilled = RunBoxes(BoxList(12, 160, Boxes(10)), BoxList(21, 320, Boxes(20)), 2);
  EXPECT_EQ(unfilled.exit_code, 1);
  EXPECT_EQ(unfilled.output, "Dpp unmatch number of box. num_box1: 10 num_box2: 20\n");
  EXPECT_EQ(RunBoxes(BoxList(11, 0, {}), BoxList(11, 0, {}), 2).output, "");
}

TEST(BoxListTest, StableSortLists) {
  const int kSort = kOutputByDetectionPostProcessStableSort;
  // The count check is one-sided: 7 boxes against a reference of 10 fail, while 10 against 7
  // further down get a warning and pass.
  const ChildResult few = RunBoxes(BoxList(11, 112, Boxes(7)), BoxList(11, 160, Boxes(10)), kSort);
  EXPECT_EQ(few.exit_code, 1);
  EXPECT_EQ(few.output,
            "Dpp stable sort output num of box is not within threshold of ref. t1 num_of_box: 7 t2 num_of_box: 10\n");

  const std::string warning =
      "WARNING: Dpp stable sort output num of box is significantly less than num_of_box in dppComparison will be "
      "inaccurate (Does mxnet limit max num of box?). t1 num_of_box: 10 t2 num_of_box: 7\n";
  const std::string imprecise =
      "WARNING: For dpp stable sort cpu operator output, comparsion with reference data is imprecise. The actual "
      "similartiy is 1 The current similarity threshold is 0.8\n";
  // The same comparison runs twice in one process, yet the expected text holds each warning once,
  // so the warnings are given once per process. Separate children would not show that.
  const ChildResult many = RunInChild([&] {
    const std::vector<int16_t> bad = BoxList(11, 160, Boxes(10)), good = BoxList(11, 112, Boxes(7));
    const U4 dims(1, 1, 11, 5);
    int result = 0;
    for (int i = 0; i < 2; ++i)
      result +=
          CompareTensorData<int16_t, int16_t>(bad.data(), good.data(), 55, 55, dims, dims, Roi(S4(), U4(1, 1, 1, 5)),
                                              Roi(S4(), U4(1, 1, 1, 5)), kSort, false, kReportAll);
    std::fflush(nullptr);
    std::_Exit(result);
  });
  EXPECT_EQ(many.exit_code, 0);
  EXPECT_EQ(many.output, warning + imprecise);

  // 8 of 10 keys shared pass with the imprecision warning; 7 fail. Boxes differing beyond the
  // fifth field would share keys; here the differing boxes differ in x0.
  std::vector<std::array<int16_t, 5>> eight = Boxes(8);
  // Eight of the ten boxes also occur in the reference, a similarity of 0.8. That equals the
  // threshold and still passes; the list with seven shared boxes reaches 0.7 and fails.
  for (const auto& box : Boxes(2, 100)) eight.push_back(box);
  const ChildResult shared8 = RunBoxes(BoxList(11, 160, eight), BoxList(11, 160, Boxes(10)), kSort);
  EXPECT_EQ(shared8.exit_code, 0);
  EXPECT_NE(shared8.output.find("similartiy is 0.8 The current similarity threshold is 0.8"), std::string::npos);
  std::vector<std::array<int16_t, 5>> seven = Boxes(7);
  for (const auto& box : Boxes(3, 100)) seven.push_back(box);
  const ChildResult shared7 = RunBoxes(BoxList(11, 160, seven), BoxList(11, 160, Boxes(10)), kSort);
  EXPECT_EQ(shared7.exit_code, 1);
  EXPECT_EQ(shared7.output,
            "Dpp stable sort output data similarity is below the threshold. Actual threshold: 0.7 Required threshold: "
            "0.8\n");

  // Scores on their low byte: 300 then 200 are in order, 200 then 300 are not.
  std::vector<std::array<int16_t, 5>> ordered = Boxes(2);
  // The low bytes read 44 and -56, a falling order. After the swap below the same two scores rise,
  // and the output, called t1 in the message, is refused.
  ordered[0][4] = 300, ordered[1][4] = 200;
  EXPECT_EQ(RunBoxes(BoxList(3, 32, ordered), BoxList(3, 32, ordered), kSort).exit_code, 0);
  std::swap(ordered[0], ordered[1]);
  const ChildResult unordered = RunBoxes(BoxList(3, 32, ordered), BoxList(3, 32, Boxes(2)), kSort);
  EXPECT_EQ(unordered.output, "Dpp output is not ordered by score of t1\n");

  // A reference without boxes: the count mismatch after the warning, not an internal error.
  const ChildResult empty = RunBoxes(BoxList(6, 80, Boxes(5)), BoxList(6, 0, {}), kSort);
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.output,
            "WARNING: Dpp stable sort output num of box is significantly less than num_of_box in dppComparison will "
            "be inaccurate (Does mxnet limit max num of box?). t1 num_of_box: 5 t2 num_of_box: 0\n"
            "Dpp stable sort output num of box is not within threshold of ref. t1 num_of_box: 5 t2 num_of_box: 0\n");
}

TEST(BoxListTest, FloatingReferenceIsQuantised) {
  // Box unit 24 with a floating reference; the box contents are quantised against the int16 boxes.
  std::vector<int16_t> bad = BoxList(3, 48, {{8, 16, 24, 32, 40}, {4, 8, 12, 16, 20}});
  // With a box unit of 24 bytes, the size 48 means two boxes, which together with the header fill
  // the three positions.
  std::vector<float> good(15, 0.0f);
  good[0] = 48.0f;
  // Each integer of the two boxes is eight times its float, 8 against 1 and 4 against 0.5, so
  // every channel gets shift 3 and the quantised reference agrees exactly.
  const float boxes[10] = {1, 2, 3, 4, 5, 0.5f, 1, 1.5f, 2, 2.5f};
  std::copy(boxes, boxes + 10, good.begin() + 5);
  const U4 dims(1, 1, 3, 5);
  // The lists are captured by reference, so the second run sees the changed header of `good`.
  auto run = [&](int kind) {
    return RunInChild([&] {
      std::_Exit(CompareIntWithFloat<int16_t, float>(bad.data(), good.data(), 15, 15, dims, dims,
                                                     Roi(S4(), U4(1, 1, 1, 5)), Roi(S4(), U4(1, 1, 1, 5)), kind, false,
                                                     kReportAll));
    });
  };
  EXPECT_EQ(run(kOutputByDetectionPostProcess).exit_code, 0);
  // A floating header must hold a whole number. The message prints both sizes, the 48 of the
  // integer list directly after its last word and then 160.5.
  good[0] = 160.5f;
  const ChildResult fraction = run(kOutputByDetectionPostProcess);
  EXPECT_EQ(fraction.exit_code, 1);
  EXPECT_EQ(fraction.output, "One of box byte size is not integer48 160.5\n");
}

}  // namespace
}  // namespace qxdk
