// The CPU operators run on a run instance's current segment: copy fill, the elementwise
// multiply-add and the stepwise fit against plain loops, with their conversions, broadcasting and parameter checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/global_config.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/model/code_cache.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/qxm_table.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

// Each test builds a small model in memory with the CPU operator as its last segment, has
// StartAtCpuSegment bring run instance 20 to that segment with the given input bytes, calls the
// operator's C entry point directly and compares Output(0) with values worked out in the test. The
// output starts filled with 0xAB, so that byte still being there after a refusal shows that
// nothing was written. Only one run is alive at a time: tests that loop over cases destroy run 20
// and call TearDown and SetUp by hand before the next case.
extern "C" int32_t qxrtRunCpuSegmentCopyFill(uint32_t ri_id, const uint8_t* segment);
extern "C" int32_t qxrtRunCpuSegmentElementwise(uint32_t ri_id, const uint8_t* segment);
extern "C" int32_t qxrtRunCpuSegmentStepwiseFit(uint32_t ri_id, const uint8_t* segment);

namespace qxdk {
namespace {

using testing_qxm::BuildFixture;
using testing_qxm::FixtureFeature;
using testing_qxm::FixtureFile;
using testing_qxm::FixtureModel;
using testing_qxm::FixtureSegment;
using testing_qxm::SimpleModel;

using CpuOperatorTest = CpuSegmentTest;

// Copy fill of a 1x1x4x4 source into a 1x2x4x4 base; the parameter words and the expected output
// are computed by the plain loop below.
struct CopyFillCase {
  const char* name;
  // The loop below reads type 5 as 4-byte floats and other sources as int8. Output type 2 takes
  // two bytes an element, the others one.
  uint32_t source_type;
  uint32_t output_type;
  // Thirteen words in the order n, h, w, c for each group. In the first case the source starts at
  // w 1 (element 4), the destination at h 1 (element 16), and the block is 1 x 1 x 2 x 4, so
  // elements 4 to 11 land on 16 to 23.
  std::vector<int32_t> params;  // src start, dst start, size (n, h, w, c), value offset
  int32_t status;
};

TEST_F(CpuOperatorTest, CopyFillAgainstAPlainLoop) {
  // The refused blocks miss by little: a start at channel 3 with size 2 reaches 5 of 4 channels,
  // and a start at w 3 with size 2 reaches 5 of 4 columns. A size of 0 is no error and leaves a
  // plain copy of the base.
  const std::vector<CopyFillCase> cases = {
      {"contiguous block, offset -1 wraps 0 to 255", 1, 7, {0, 0, 1, 0, 0, 1, 0, 0, 1, 1, 2, 4, -1}, 0},
      {"float source truncated", 5, 7, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 4, 3}, 0},
      {"block ending at the last element", 1, 2, {0, 0, 3, 2, 0, 1, 3, 2, 1, 1, 1, 2, 0}, 0},
      {"one element further", 1, 2, {0, 0, 3, 3, 0, 1, 3, 2, 1, 1, 1, 2, 0}, qxrtErrorIllegalCPUOperator},
      {"zero-sized block", 1, 7, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 5}, 0},
      {"negative start", 1, 7, {0, 0, -1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0}, qxrtErrorIllegalCPUOperator},
      {"destination past the base", 1, 7, {0, 0, 0, 0, 0, 1, 3, 0, 1, 1, 2, 4, 0}, qxrtErrorIllegalCPUOperator},
      {"sub-byte source", 13, 7, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0}, qxrtErrorIllegalCPUOperator},
  };
  for (const CopyFillCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureModel m = SimpleModel();
    m.features = {Tensor("src", c.source_type, {1, 1, 4, 4}, 1), Tensor("base", c.output_type, {1, 2, 4, 4}, 1),
                  Tensor("out", c.output_type, {1, 2, 4, 4}, 2)};
    m.inputs = {0, 1};
    m.outputs = {2};
    m.segments[0].inputs = {0, 1};
    m.segments[0].outputs = {2};
    FixtureSegment fill;
    fill.type = 8;
    fill.inputs = {0, 1};
    fill.outputs = {2};
    fill.table.assign(c.params.begin(), c.params.end());
    m.segments.push_back(fill);
    uint32_t e0 = c.source_type == 5 ? 4 : 1;
    uint32_t et = c.output_type == 2 ? 2 : 1;
    std::vector<uint8_t> source(16 * e0);
    std::vector<uint8_t> base(32 * et);
    for (int i = 0; i < 16; ++i) {
      if (c.source_type == 5) {
        // Signs alternate so that truncation and flooring differ: element 1 is -0.3, which
        // truncates to 0 and gives 3 with the offset, where flooring would give 2.
        const float f = 0.7f + static_cast<float>(i) * (i % 2 == 0 ? 1.0f : -1.0f);
        std::memcpy(source.data() + 4 * i, &f, 4);
      } else {
        // Element 4 is the first one the offset -1 case copies; as 0 it makes the wrap visible.
        // From i = 15 the product 135 also reads as a negative int8, -121.
        source[i] = static_cast<uint8_t>(i == 4 ? 0 : i * 9);
      }
    }
    // The first base byte is 200, not 0xAB (171), so a refusal that had already copied the base
    // would show in out[0].
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(200 - i);
    const uint8_t* segment = StartAtCpuSegment(m, {source, base}, 4096);
    ::testing::internal::CaptureStderr();
    const int32_t status = qxrtRunCpuSegmentCopyFill(20, segment);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    const auto* out = Output(0);
    if (c.status != qxrtSuccess) {
      EXPECT_EQ(out[0], 0xAB) << "a refused segment writes nothing";
    } else {
      // The plain loop: the base, then the block element by element.
      std::vector<uint8_t> want = base;
      const int32_t* p = c.params.data();
      for (int32_t n = 0; n < p[8]; ++n) {
        for (int32_t h = 0; h < p[9]; ++h) {
          for (int32_t w = 0; w < p[10]; ++w) {
            for (int32_t ch = 0; ch < p[11]; ++ch) {
              // Strides are 4 per column and 16 per h row. The n stride is the h count, 1 in the
              // source and 2 in the base, so only that factor differs between the two indices.
              const int from = ((p[0] + n) * 1 + p[1] + h) * 16 + (p[2] + w) * 4 + p[3] + ch;
              const int to = ((p[4] + n) * 2 + p[5] + h) * 16 + (p[6] + w) * 4 + p[7] + ch;
              int32_t v = 0;
              if (c.source_type == 5) {
                float f;
                std::memcpy(&f, source.data() + 4 * from, 4);
                v = static_cast<int32_t>(f);
              } else {
                v = static_cast<int8_t>(source[from]);
              }
              v += p[12];
              // The sum keeps its low bits and does not saturate: 0 - 1 is stored as 255. The
              // two-byte branch likewise copies the low half of v, which relies on a little-endian
              // host.
              if (et == 1) want[to] = static_cast<uint8_t>(v);
              if (et == 2) std::memcpy(want.data() + 2 * to, &v, 2);
            }
          }
        }
      }
      EXPECT_EQ(std::vector<uint8_t>(out, out + want.size()), want);
    }
    if (std::string(c.name).find("offset -1") != std::string::npos) {
      EXPECT_EQ(out[16 + 0], 255) << "source 0 minus 1 as uint8";
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(qxrtRiDestroy(20), qxrtSuccess);
    ::testing::internal::GetCapturedStdout();
    // The framework sets the fixture up once per test, not per loop pass, so the state is renewed
    // by hand; the run must be destroyed first.
    TearDown();
    SetUp();
  }
}

// The table has its full 13 words, so the single input, without a base, is the only thing to
// refuse.
TEST_F(CpuOperatorTest, CopyFillRefusesWrongCounts) {
  FixtureModel m = SimpleModel();
  m.features = {Tensor("src", 1, {1, 1, 4, 4}, 1), Tensor("out", 1, {1, 1, 4, 4}, 2)};
  m.inputs = {0};
  m.outputs = {1};
  FixtureSegment fill;
  fill.type = 8;
  fill.inputs = {0};
  fill.outputs = {1};
  fill.table.assign(13, 0);
  m.segments.push_back(fill);
  const uint8_t* segment = StartAtCpuSegment(m, {std::vector<uint8_t>(16, 1)}, 4096);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRunCpuSegmentCopyFill(20, segment), qxrtErrorIllegalCPUOperator);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Output(0)[0], 0xAB);
}

// The elementwise multiply-add of a 1x2x2x4 int8 or int16 output, five and six inputs, against
// the formula written out here.
struct ElementwiseCase {
  const char* name;
  // When set, B is left out of the inputs and A serves as both factors.
  bool five;
  uint32_t b_dims[4];
  uint32_t output_type;
  // Per-channel shifts for the product, for C and for the final sum. Positive shifts go right,
  // negative ones left; the last group must not be negative.
  int8_t s_p[4], s_c[4], s_o[4];
  int32_t status;
};

// Right shifts are arithmetic, so Shift(-3, 1) is -2. Left shifts go through uint32_t because
// shifting a negative signed value left is undefined before C++20: Shift(-3, -2) is -12.
int32_t Shift(int32_t v, int s) { return s >= 0 ? v >> s : static_cast<int32_t>(static_cast<uint32_t>(v) << -s); }

TEST_F(CpuOperatorTest, ElementwiseAgainstTheFormula) {
  const std::vector<ElementwiseCase> cases = {
      {"six inputs, broadcast B", false, {1, 1, 1, 1}, 1, {-2, 0, 1, 0}, {0, 1, 0, 0}, {0, 0, 1, 2}, 0},
      {"six inputs, full B, int16", false, {1, 2, 2, 4}, 2, {0, 3, -4, 1}, {1, 0, 0, 2}, {0, 1, 0, 0}, 0},
      {"five inputs: A squared", true, {1, 2, 2, 4}, 1, {0, 1, 2, 3}, {0, 0, 0, 0}, {0, 0, 0, 1}, 0},
      {"negative output shift",
       false,
       {1, 1, 1, 1},
       1,
       {0, 0, 0, 0},
       {0, 0, 0, 0},
       {0, 0, -1, 0},
       qxrtErrorIllegalCPUOperator},
      {"B of a shape that fits nothing",
       false,
       {1, 2, 1, 2},
       1,
       {0, 0, 0, 0},
       {0, 0, 0, 0},
       {0, 0, 0, 0},
       qxrtErrorIllegalCPUOperator},
  };
  for (const ElementwiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureModel m = SimpleModel();
    std::vector<FixtureFeature> in = {Tensor("a", 1, {1, 2, 2, 4}, 1)};
    std::vector<std::vector<uint8_t>> data = {std::vector<uint8_t>(16)};
    for (int i = 0; i < 16; ++i) data[0][i] = static_cast<uint8_t>(i * 13 - 50);
    if (!c.five) {
      FixtureFeature b = Tensor("b", 1, {1, 1, 1, 1}, 1);
      std::copy(c.b_dims, c.b_dims + 4, b.dims);
      // The dims were replaced after Tensor built B, so the values are resized to the new channel
      // count.
      b.values.assign(b.dims[3], 0);
      in.push_back(b);
      std::vector<uint8_t> bv(16);
      for (int i = 0; i < 16; ++i) bv[i] = static_cast<uint8_t>(3 - i);
      data.push_back(bv);
    }
    in.push_back(Tensor("c", 1, {1, 2, 2, 4}, 1));
    std::vector<uint8_t> cv(16);
    for (int i = 0; i < 16; ++i) cv[i] = static_cast<uint8_t>(i * 7 - 20);
    data.push_back(cv);
    // The shifts are tensors of their own, appended after C in this order. The operator tells them
    // apart by position alone.
    for (const int8_t* shift : {c.s_p, c.s_c, c.s_o}) {
      in.push_back(Tensor("shift", 1, {1, 1, 1, 4}, 1));
      data.emplace_back(reinterpret_cast<const uint8_t*>(shift), reinterpret_cast<const uint8_t*>(shift) + 4);
    }
    m.features = in;
    m.features.push_back(Tensor("out", c.output_type, {1, 2, 2, 4}, 2));
    m.inputs.clear();
    for (uint32_t i = 0; i < in.size(); ++i) m.inputs.push_back(i);
    m.outputs = {static_cast<uint32_t>(in.size())};
    m.segments[0].inputs = m.inputs;
    m.segments[0].outputs = m.outputs;
    FixtureSegment op;
    op.type = 2;
    op.inputs = m.inputs;
    op.outputs = m.outputs;
    m.segments.push_back(op);
    const uint8_t* segment = StartAtCpuSegment(m, data, 4096);
    ::testing::internal::CaptureStderr();
    const int32_t status = qxrtRunCpuSegmentElementwise(20, segment);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    const auto* out = Output(0);
    // A bad shape is refused before the first write, unlike a negative output shift, which is met
    // only inside the loop.
    if (std::string(c.name).find("fits nothing") != std::string::npos) {
      EXPECT_EQ(out[0], 0xAB);
    } else {
      for (int i = 0; i < 16; ++i) {
        const int ch = i % 4;
        const int32_t a = static_cast<int8_t>(data[0][i]);
        const bool full_b = !c.five && c.b_dims[3] != 1;
        // With five inputs data[1] holds C, not B, so A must be taken here. A broadcast B uses its
        // first byte, 3, throughout.
        const int32_t b = c.five ? a : static_cast<int8_t>(data[1][full_b ? i : 0]);
        const int32_t cc = static_cast<int8_t>(cv[i]);
        // First case, element 1: a -37 times b 3 is -111, c -13 >> 1 is -7, and the sum -118 fits
        // int8. Element 0 comes to -600 - 20 = -620 and saturates at -128.
        int32_t want = Shift(Shift(cc, c.s_c[ch]) + Shift(a * b, c.s_p[ch]), c.s_o[ch]);
        // A negative output shift stops the loop there: the elements from it on stay 0.
        if (c.status != qxrtSuccess && i >= 2) want = 0;
        if (c.output_type == 1) {
          EXPECT_EQ(static_cast<int8_t>(out[i]), std::clamp(want, -128, 127)) << i;
        } else {
          int16_t got;
          std::memcpy(&got, out + 2 * i, 2);
          EXPECT_EQ(got, std::clamp(want, -32768, 32767)) << i;
        }
      }
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(qxrtRiDestroy(20), qxrtSuccess);
    ::testing::internal::GetCapturedStdout();
    TearDown();
    SetUp();
  }
}

// Stepwise fit: thresholds 10 k - 1000 and results k + 7, int32 inputs in both byte orders and
// int8 inputs, against a count of the thresholds below each value.
TEST_F(CpuOperatorTest, StepwiseFitAgainstAThresholdCount) {
  // 255 threshold words plus 64 words holding 256 result bytes, one for each possible count from 0
  // to 255.
  std::vector<uint32_t> table(319, 0);
  for (int k = 0; k < 255; ++k) table[k] = static_cast<uint32_t>(10 * k - 1000);
  // Results wrap as bytes: count 254 gives 261, stored as 5.
  for (int k = 0; k < 256; ++k) reinterpret_cast<uint8_t*>(table.data() + 255)[k] = static_cast<uint8_t>(k + 7);
  // The values sit on and beside thresholds, since the comparison is strict: -950 has 5 thresholds
  // below it and gives 12, -949 has 6 and gives 13. 1541 and 2000 both exceed all 255.
  const int32_t words[8] = {-1000, -5000, -950, -949, 1540, 1541, 2000, 0};
  for (uint32_t type : {3u, 1u}) {
    for (uint8_t big_endian : {uint8_t{0}, uint8_t{1}}) {
      // Single bytes have no order to swap, so int8 runs once.
      if (type == 1 && big_endian != 0) continue;
      SCOPED_TRACE(std::to_string(type) + (big_endian != 0 ? " big-endian" : ""));
      FixtureModel m = SimpleModel();
      m.features = {Tensor("x", type, {1, 1, 1, 8}, 1), Tensor("y", 7, {1, 1, 1, 8}, 2)};
      m.features[0].flags = big_endian;
      m.inputs = {0};
      m.outputs = {1};
      FixtureSegment op;
      op.type = 10;
      op.inputs = {0};
      op.outputs = {1};
      op.table = table;
      m.segments.push_back(op);
      std::vector<uint8_t> input(32);
      const int8_t bytes[8] = {-128, 127, 0, -1, 1, 100, -100, 5};
      for (int i = 0; i < 8; ++i) {
        if (type == 1) {
          input[i] = static_cast<uint8_t>(bytes[i]);
          continue;
        }
        uint32_t w = static_cast<uint32_t>(words[i]);
        if (big_endian != 0) w = __builtin_bswap32(w);
        std::memcpy(input.data() + 4 * i, &w, 4);
      }
      const uint8_t* segment = StartAtCpuSegment(m, {input}, 4096);
      ::testing::internal::CaptureStderr();
      // The message is evaluated only on failure, when the assertion also leaves the test, so the
      // capture is ended exactly once on either path.
      ASSERT_EQ(qxrtRunCpuSegmentStepwiseFit(20, segment), qxrtSuccess) << ::testing::internal::GetCapturedStderr();
      ::testing::internal::GetCapturedStderr();
      const auto* out = Output(0);
      for (int i = 0; i < 8; ++i) {
        int below = 0;
        if (type == 1) {
          // An int8 value picks its result directly as value + 128, without the thresholds: 0
          // gives 135, where counting thresholds would give 107.
          below = bytes[i] + 128;
        } else {
          for (int k = 0; k < 255; ++k) below += 10 * k - 1000 < words[i] ? 1 : 0;
        }
        EXPECT_EQ(out[i], static_cast<uint8_t>(below + 7)) << i;
      }
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(qxrtRiDestroy(20), qxrtSuccess);
      ::testing::internal::GetCapturedStdout();
      TearDown();
      SetUp();
    }
  }
  // Two inputs, and a table too short: refused, the output untouched.
  for (bool two_inputs : {true, false}) {
    FixtureModel m = SimpleModel();
    m.features = {Tensor("x", 1, {1, 1, 1, 8}, 1), Tensor("z", 1, {1, 1, 1, 8}, 1), Tensor("y", 7, {1, 1, 1, 8}, 2)};
    m.inputs = {0, 1};
    m.outputs = {2};
    FixtureSegment op;
    op.type = 10;
    op.inputs = two_inputs ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{0};
    op.outputs = {2};
    // One fault per pass: two inputs with a full table, then one input with a table one word
    // short.
    op.table.assign(two_inputs ? 319 : 318, 0);
    m.segments.push_back(op);
    const uint8_t* segment = StartAtCpuSegment(m, {std::vector<uint8_t>(8, 1), std::vector<uint8_t>(8, 1)}, 4096);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtRunCpuSegmentStepwiseFit(20, segment), qxrtErrorIllegalCPUOperator);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Output(0)[0], 0xAB);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(qxrtRiDestroy(20), qxrtSuccess);
    ::testing::internal::GetCapturedStdout();
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace qxdk
