// The softmax output and the softmax arg-max div-sum operators against plain loops: the float
// softmax, the table softmax of versions 1.1 and 1.2, the two division kernels chosen by version
// and their refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

// Runs the softmax operator (segment type 1) and the division by sums (type 12) and compares their
// float outputs with plain loops. The version given to CpuSegmentModel decides how the parameter
// block is read, so the cases pair a version with a block that fits it or must be refused.
// FloatReference and TableReference compute the softmax row by row, a row being one position's
// channels or a whole batch, and TableBlock packs the words of the table form. DivSumTest reuses
// the Floats reader and writes its formula out in the test. Loops call Restart() before the next
// model is started.
extern "C" int32_t qxrtRunCpuSegmentSoftmaxOutput(uint32_t ri_id, const uint8_t* segment);
extern "C" int32_t qxrtRunCpuSegmentSoftmaxArgmaxDivSum(uint32_t ri_id, const uint8_t* segment);

namespace qxdk {
namespace {

using testing_qxm::FixtureModel;
using namespace testing_cpu;

class SoftmaxOutputTest : public CpuSegmentTest {
 protected:
  // Copies the first count floats of output j. The count may be below the feature's size, as some
  // forms write only the start of their output.
  std::vector<float> Floats(uint32_t j, size_t count) const {
    std::vector<float> v(count);
    std::memcpy(v.data(), Output(j), 4 * count);
    return v;
  }
};

// The float softmax row by row: maximum, exponentials, their sum in order, the quotients.
std::vector<float> FloatReference(const std::vector<float>& x, size_t row) {
  std::vector<float> y(x.size());
  for (size_t first = 0; first < x.size(); first += row) {
    // Subtracting the maximum keeps every exponent at or below 0, so each exponential is at most 1
    // and the sum cannot overflow.
    const float m = *std::max_element(x.begin() + first, x.begin() + first + row);
    float sum = 0.0f;
    // The tests compare these floats exactly, and float addition depends on its order. Summing
    // from first to last is therefore part of the expected result.
    for (size_t i = 0; i < row; ++i) sum += (y[first + i] = expf(x[first + i] - m));
    for (size_t i = 0; i < row; ++i) y[first + i] /= sum;
  }
  return y;
}

// The table softmax row by row: entry 255 - d for a distance d below the maximum (capped at 255).
std::vector<float> TableReference(const std::vector<int32_t>& x, size_t row, const std::vector<int8_t>& table,
                                  int32_t A, int32_t B, bool max_only) {
  std::vector<float> y;
  for (size_t first = 0; first < x.size(); first += row) {
    // Held in 64 bits because the distance between two int32 values can exceed the int32 range.
    const int64_t m = *std::max_element(x.begin() + first, x.begin() + first + row);
    // B enters the sum once for each row, while A is added only to the numerators.
    float sum = static_cast<float>(B);
    std::vector<float> e;
    for (size_t i = 0; i < row; ++i) {
      // The maximum reads entry 255, a value 3 below it reads entry 252, and anything 255 or more
      // below it reads entry 0.
      e.push_back(static_cast<float>(table[255 - std::min<int64_t>(m - x[first + i], 255)]));
      sum += e.back();
    }
    if (max_only) {
      // This form gives one float for each row: the quotient of the maximum, whose entry is always
      // the last.
      y.push_back(static_cast<float>(table[255] + A) / sum);
    } else {
      for (float v : e) y.push_back((v + static_cast<float>(A)) / sum);
    }
  }
  return y;
}

std::vector<uint32_t> TableBlock(bool per_position, bool max_only, const std::vector<int8_t>& table, int32_t B,
                                 int32_t A) {
  // The block is 280 bytes: words 0 to 2 are flags, word 3 stays 0, the 256 table bytes fill words
  // 4 to 67, and words 68 and 69 hold B and A.
  std::vector<uint32_t> words(70, 0);
  words[0] = per_position ? 1 : 0;
  words[1] = max_only ? 1 : 0;
  // Selects the table form; the float tests of the later versions leave this word 0.
  words[2] = 1;
  std::memcpy(words.data() + 4, table.data(), 256);
  words[68] = static_cast<uint32_t>(B);
  words[69] = static_cast<uint32_t>(A);
  return words;
}

TEST_F(SoftmaxOutputTest, FloatFormMatchesAPlainLoop) {
  std::mt19937 random(136);
  std::uniform_real_distribution<float> uniform(-8.0f, 8.0f);
  std::vector<float> x(2 * 3 * 2 * 5);
  for (float& v : x) v = uniform(random);
  for (const bool per_position : {true, false}) {
    for (const uint8_t minor : {uint8_t{0}, uint8_t{1}, uint8_t{3}}) {
      SCOPED_TRACE(std::string(per_position ? "per position" : "per batch") + ", version 1." + std::to_string(minor));
      // Version 1.0 reads the first word alone; the later versions the float form when the
      // quantised flag is clear, whatever their minor number.
      const std::vector<uint32_t> params = minor == 0 ? std::vector<uint32_t>{per_position ? 1u : 0u}
                                                      : std::vector<uint32_t>{per_position ? 1u : 0u, 0, 0};
      const FixtureModel m = CpuSegmentModel({Feature("in", 5, {2, 3, 2, 5}, 1)}, {Feature("out", 5, {2, 3, 2, 5}, 2)},
                                             1, params, 1, minor);
      const uint8_t* segment = StartAtCpuSegment(m, {Bytes(x)});
      ASSERT_EQ(qxrtRunCpuSegmentSoftmaxOutput(kRiId, segment), qxrtSuccess);
      // The 60 values form 12 rows of 5 when taken per position, and 2 rows of 30 when taken per
      // batch.
      EXPECT_EQ(Floats(0, x.size()), FloatReference(x, per_position ? 5 : 30));
      Restart();
    }
  }
  // An equal row gives 1/L everywhere.
  const FixtureModel m =
      CpuSegmentModel({Feature("in", 5, {1, 1, 1, 4}, 1)}, {Feature("out", 5, {1, 1, 1, 4}, 2)}, 1, {1}, 1, 0);
  // Each distance from the maximum is 0, so each exponential is exactly 1 and the quotient 1 / 4
  // has no rounding.
  const uint8_t* segment = StartAtCpuSegment(m, {Bytes(std::vector<float>(4, 3.5f))});
  ASSERT_EQ(qxrtRunCpuSegmentSoftmaxOutput(kRiId, segment), qxrtSuccess);
  EXPECT_EQ(Floats(0, 4), std::vector<float>(4, 0.25f));
}

TEST_F(SoftmaxOutputTest, VersionOneFailsAfterWriting) {
  // An empty block gives 52 and an int8 input 14, each after the output is written.
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint32_t> params;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"empty block", 5, {}, qxrtErrorIncompatibleVersion},
      {"int8 input", 1, {0}, qxrtErrorIllegalElementType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FixtureModel m =
        CpuSegmentModel({Feature("in", c.type, {1, 1, 1, 4}, 1)}, {Feature("out", 5, {1, 1, 1, 4}, 2)}, 1, c.params);
    const std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f};
    const std::vector<int8_t> bytes = {1, 2, 3, 4};
    // Both inputs hold 1 to 4, as float or as int8, so one reference serves both cases: the int8
    // values must have been converted and processed before the error is returned.
    const uint8_t* segment = StartAtCpuSegment(m, {c.type == 5 ? Bytes(x) : Bytes(bytes)});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtRunCpuSegmentSoftmaxOutput(kRiId, segment), c.status);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Floats(0, 4), FloatReference(x, 4));
    Restart();
  }
}

struct TableCase {
  const char* name;
  uint32_t type;  // 1 int8, 3 int32
  uint8_t minor;
  bool per_position, max_only;
  // What the block carries and what the result must reflect are kept apart: version 1.1 is given
  // offsets in some cases but must behave as if they were 0.
  int32_t B, A;      // in the block
  int32_t B_u, A_u;  // used
  int32_t spread;    // values in [-spread, spread]
};

TEST_F(SoftmaxOutputTest, TableFormMatchesAPlainLoop) {
  const std::vector<TableCase> cases = {
      {"int8, per position, 1.1 ignores the offsets", 1, 1, true, false, 9, 4, 0, 0, 128},
      {"int8, per batch, 1.2 with offsets", 1, 2, false, false, 40, -3, 40, -3, 128},
      {"int8, max only, 1.2", 1, 2, true, true, 7, 11, 7, 11, 128},
      {"int32, distances past 255 read entry 0", 3, 1, true, false, 0, 0, 0, 0, 2000},
      {"int32, max only, 1.1", 3, 1, false, true, 5, 5, 0, 0, 300},
  };
  std::mt19937 random(1361);
  std::vector<int8_t> table(256);
  // Entries rise from 0 to 127. Entry 0 is 0, so values 255 or more below the maximum add nothing
  // to the sum.
  for (int k = 0; k < 256; ++k) table[k] = static_cast<int8_t>(k / 2);
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> x(2 * 2 * 3 * 4);
    // The draw runs from -spread to spread - 1; a spread of 128 covers exactly the int8 range.
    for (int32_t& v : x) v = static_cast<int32_t>(random() % (2 * c.spread)) - c.spread;
    if (c.type == 1) {
      for (int32_t& v : x) v = std::clamp(v, -128, 127);
    }
    std::vector<int8_t> narrow(x.begin(), x.end());
    // A row is the 4 channels of one position or the 2 * 3 * 4 = 24 values of one batch. The
    // max-only form thus writes 12 or 2 floats for the 48 inputs, though the output feature keeps
    // the full size.
    const size_t row = c.per_position ? 4 : 24;
    const size_t written = c.max_only ? x.size() / row : x.size();
    const FixtureModel m =
        CpuSegmentModel({Feature("in", c.type, {2, 2, 3, 4}, 1)}, {Feature("out", 5, {2, 2, 3, 4}, 2)}, 1,
                        TableBlock(c.per_position, c.max_only, table, c.B, c.A), 1, c.minor);
    const uint8_t* segment = StartAtCpuSegment(m, {c.type == 1 ? Bytes(narrow) : Bytes(x)});
    ASSERT_EQ(qxrtRunCpuSegmentSoftmaxOutput(kRiId, segment), qxrtSuccess);
    EXPECT_EQ(Floats(0, written), TableReference(x, row, table, c.A_u, c.B_u, c.max_only));
    if (c.max_only) {
      // Looks at the first byte past the written floats; the output does not shrink in the
      // max-only form.
      EXPECT_EQ(Output(0)[4 * written], 0xAB) << "the rest keeps its bytes";
    }
    Restart();
  }
  // An equal row: (e + A) / (B + L e) with e = entry 255.
  const FixtureModel m = CpuSegmentModel({Feature("in", 1, {1, 1, 1, 4}, 1)}, {Feature("out", 5, {1, 1, 1, 4}, 2)}, 1,
                                         TableBlock(true, false, table, 6, 2), 1, 2);
  const uint8_t* segment = StartAtCpuSegment(m, {{9, 9, 9, 9}});
  ASSERT_EQ(qxrtRunCpuSegmentSoftmaxOutput(kRiId, segment), qxrtSuccess);
  // Entry 255 is 127, so each quotient is 129 / 514.
  EXPECT_EQ(Floats(0, 4), std::vector<float>(4, (127.0f + 2.0f) / (6.0f + 4 * 127.0f)));
}

TEST_F(SoftmaxOutputTest, Refusals) {
  std::vector<int8_t> table(256, 1);
  struct Case {
    const char* name;
    uint32_t type;
    uint8_t minor;
    std::vector<uint32_t> params;
    int32_t status;
  };
  std::vector<uint32_t> short_table = TableBlock(true, false, table, 0, 0);
  // The table ends with word 67, so 67 words cut off its last four bytes as well as both offsets.
  short_table.resize(67);
  const std::vector<Case> cases = {
      {"table form of version 1.3", 1, 3, TableBlock(true, false, table, 0, 0), qxrtErrorIncompatibleVersion},
      {"int16 input to the table", 2, 1, TableBlock(true, false, table, 0, 0), qxrtErrorIllegalElementType},
      {"block without its table", 1, 1, short_table, qxrtErrorIncompatibleVersion},
      {"version 1.1 without the flags", 1, 1, {1}, qxrtErrorIncompatibleVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FixtureModel m = CpuSegmentModel({Feature("in", c.type, {1, 1, 1, 4}, 1)},
                                           {Feature("out", 5, {1, 1, 1, 4}, 2)}, 1, c.params, 1, c.minor);
    // Eight bytes are enough for four values of the widest input used here, int16.
    const uint8_t* segment = StartAtCpuSegment(m, {std::vector<uint8_t>(8, 1)});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtRunCpuSegmentSoftmaxOutput(kRiId, segment), c.status);
    ::testing::internal::GetCapturedStderr();
    // Unlike the version 1.0 failures above, these must be found before anything is written.
    EXPECT_EQ(Output(0)[0], 0xAB) << "nothing written";
    Restart();
  }
}

class DivSumTest : public SoftmaxOutputTest {};

struct DivSumCase {
  const char* name;
  uint8_t major, minor;
  std::vector<uint32_t> params;
  // True when only one quotient for each position is expected, false when each channel gets one.
  bool single;
  // The offsets the result must reflect, not those in the block: version 1.1 is given 9 and 9 and
  // must use neither.
  int32_t d, e;  // used
  uint32_t x_layout, s_layout;
  int32_t status;
};

TEST_F(DivSumTest, DividesAsThePlainFormulaByVersion) {
  // The first parameter word picks the kernel: 1 gives one value for each position, 0 gives every
  // channel. Version 1.0 takes no block and always gives the single form. In 1.2 the next two
  // words are d and e, with a negative e stored as its 32-bit pattern.
  const std::vector<DivSumCase> cases = {
      {"1.0, single channel", 1, 0, {}, true, 0, 0, 0, 0, qxrtSuccess},
      {"1.1, general, offsets ignored", 1, 1, {0, 9, 9}, false, 0, 0, 0, 0, qxrtSuccess},
      {"1.1, native", 1, 1, {1}, true, 0, 0, 0, 0, qxrtSuccess},
      {"1.2, general with offsets", 1, 2, {0, 12, static_cast<uint32_t>(-3)}, false, 12, -3, 0, 0, qxrtSuccess},
      {"1.2, native with offsets", 1, 2, {1, 5, 7}, true, 5, 7, 0, 0, qxrtSuccess},
      {"1.0 with a block", 1, 0, {1}, true, 0, 0, 0, 0, qxrtErrorIncompatibleVersion},
      {"1.1 without a block", 1, 1, {}, true, 0, 0, 0, 0, qxrtErrorIncompatibleVersion},
      {"1.3", 1, 3, {1, 0, 0}, true, 0, 0, 0, 0, qxrtErrorIncompatibleVersion},
      {"layouts the general kernel refuses", 1, 1, {0}, false, 0, 0, 14, 0, qxrtErrorIllegalCPUOperator},
  };
  std::mt19937 random(137);
  for (const DivSumCase& c : cases) {
    for (const uint8_t big_endian : {uint8_t{0}, uint8_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (big_endian != 0 ? ", big-endian sums" : ""));
      const uint32_t N = 1, H = 2, W = 3, C = 4;
      std::vector<int8_t> x(N * H * W * C);
      for (int8_t& v : x) v = static_cast<int8_t>(random());
      std::vector<int32_t> s(N * H * W);
      // Sums run from 1 to 5000. Since no d in the cases is negative, the divisor is at least 2
      // and never 0.
      for (int32_t& v : s) v = static_cast<int32_t>(random() % 5000) + 1;
      std::vector<uint32_t> stored(s.begin(), s.end());
      if (big_endian != 0) {
        // Swapping the bytes on a little-endian host gives the big-endian form, which the flag
        // below announces. The expected values still come from the unswapped s.
        for (uint32_t& v : stored) v = __builtin_bswap32(v);
      }
      testing_qxm::FixtureFeature num = Feature("x", 1, {N, H, W, C}, 1);
      num.layout = c.x_layout;
      // A shift of 2 scales x by 1/4 and a shift of -1 scales the sums by 2, which is where 0.25
      // and 2.0 in the formula come from.
      num.values = {2, 0, 0, 0};  // shift 2
      testing_qxm::FixtureFeature den = Feature("s", 3, {N, H, W, 1}, 1);
      den.flags = big_endian;
      den.layout = c.s_layout;
      den.values = {static_cast<uint8_t>(-1)};  // shift -1
      const FixtureModel m =
          CpuSegmentModel({num, den}, {Feature("y", 5, {N, H, W, C}, 2)}, 12, c.params, c.major, c.minor);
      const uint8_t* segment = StartAtCpuSegment(m, {Bytes(x), Bytes(stored)});
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(qxrtRunCpuSegmentSoftmaxArgmaxDivSum(kRiId, segment), c.status);
      ::testing::internal::GetCapturedStderr();
      if (c.status == qxrtErrorIllegalCPUOperator) {
        EXPECT_EQ(Output(0)[0], 0xAB) << "written back unchanged";
      } else if (c.status != qxrtSuccess) {
        EXPECT_EQ(Output(0)[0], 0xAB);
      } else {
        // (x + e) / 4 divided by (2 S + d / 4), one value per position or every channel.
        const std::vector<float> got = Floats(0, c.single ? s.size() : x.size());
        // k runs over the output and p over the positions. In the single form, channel 0 of each
        // position is used and the results are packed without gaps, so k equals p.
        size_t k = 0;
        for (size_t p = 0; p < s.size(); ++p) {
          for (uint32_t ch = 0; ch < (c.single ? 1 : C); ++ch, ++k) {
            // With x = 10, e = -3, S = 5 and d = 12 this is 7 / 4 divided by 10 + 3, about 0.135.
            // e is added before the scaling, and d takes the scale of x, not that of the sums.
            const float want = (static_cast<float>(x[p * C + ch] + c.e) * 0.25f) /
                               (static_cast<float>(s[p]) * 2.0f + static_cast<float>(c.d) * 0.25f);
            // Allows a few units in the last place, so the kernel may order its float operations
            // differently.
            EXPECT_FLOAT_EQ(got[k], want) << p << " " << ch;
          }
        }
      }
      Restart();
    }
  }
}

TEST_F(DivSumTest, RefusesOtherElementTypes) {
  // The sums are int16 here where the other cases use int32; the version and the empty block are
  // otherwise acceptable, so the element type alone causes the refusal.
  const FixtureModel m = CpuSegmentModel({Feature("x", 1, {1, 1, 2, 4}, 1), Feature("s", 2, {1, 1, 2, 1}, 1)},
                                         {Feature("y", 5, {1, 1, 2, 4}, 2)}, 12, {});
  const uint8_t* segment = StartAtCpuSegment(m, {std::vector<uint8_t>(8, 1), std::vector<uint8_t>(4, 1)});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRunCpuSegmentSoftmaxArgmaxDivSum(kRiId, segment), qxrtErrorIllegalCPUOperator);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Output(0)[0], 0xAB);
}

}  // namespace
}  // namespace qxdk
