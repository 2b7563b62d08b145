// The ONNX Gather and GatherElements operators against references written from the ONNX
// definitions (multi-indices, not strides), on random and edge inputs, with their refusals.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

// Runs the two gather operators on small models and compares the output bytes with references
// computed in the test. Tensors become features, CpuSegmentModel wraps them with a parameter block
// as segment type 18 for ONNX gather or 19 for gather elements, StartAtCpuSegment yields the
// segment, and the operator is called directly on it. The checks rely on output buffers holding
// 0xAB before a run, which tells untouched bytes from written ones. Loops over cases call
// Restart() after each model, before the next one is started.
extern "C" int32_t qxrtRunCpuSegmentOnnxGather(uint32_t ri_id, const uint8_t* segment);
extern "C" int32_t qxrtRunCpuSegmentGatherElements(uint32_t ri_id, const uint8_t* segment);

namespace qxdk {
namespace {

using testing_qxm::FixtureFeature;
using testing_qxm::FixtureModel;
using namespace testing_cpu;

class GatherTest : public CpuSegmentTest {
 protected:
  void SetUp() override {
    CpuSegmentTest::SetUp();
    // The two operators count as one build option: built_ needs both, and the first-generation
    // test expects both to be refused when it is false.
    built_ = OperatorBuilt(qxrtRunCpuSegmentOnnxGather) && OperatorBuilt(qxrtRunCpuSegmentGatherElements);
  }
  bool built_ = true;
};

// The device library of the first generation has neither gather: each says so at log level 1 and
// returns 51.
TEST_F(GatherTest, NotBuiltForTheFirstGenerationDevice) {
  if (built_) GTEST_SKIP() << "built for this target";
  // No model is started here. A zeroed 72-byte buffer stands in for the segment, since only the
  // status and the log text are checked.
  const std::vector<uint8_t> segment(72, 0);
  const ScopedLogLevel level(1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRunCpuSegmentOnnxGather(kRiId, segment.data()), qxrtErrorFunctionNotImplemented);
  EXPECT_EQ(qxrtRunCpuSegmentGatherElements(kRiId, segment.data()), qxrtErrorFunctionNotImplemented);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("CPU segment onnx gather runtime code is not compiled on this target.\n"), std::string::npos);
  EXPECT_NE(errors.find("CPU segment gather elements runtime code is not compiled on this target.\n"),
            std::string::npos);
}

// A stored tensor: aligned and valid dimensions and its bytes.
struct Stored {
  uint32_t valid[4];
  uint32_t aligned[4];
  uint32_t size;  // element size
  std::vector<uint8_t> bytes;
  // Row-major index over the aligned dimensions, in elements, so callers multiply by the element
  // size. With aligned {1, 1, 4, 8}, position {0, 0, 2, 3} gives 2 * 8 + 3 = 19, whatever the
  // valid C is. Widening c[0] first makes the whole chain 64-bit.
  uint64_t At(const uint32_t c[4]) const {
    return ((uint64_t{c[0]} * aligned[1] + c[1]) * aligned[2] + c[2]) * aligned[3] + c[3];
  }
};

using Dims = std::array<uint32_t, 4>;

// The buffer covers the aligned dimensions and the padding is random too, so padding copied by
// mistake into a checked place shows up. One draw is taken for each byte, so a change to one
// tensor's size shifts the data of the tensors and cases after it.
Stored Random(std::mt19937& random, const Dims& valid, const Dims& aligned, uint32_t size) {
  Stored s{};
  std::copy(valid.begin(), valid.end(), s.valid);
  std::copy(aligned.begin(), aligned.end(), s.aligned);
  s.size = size;
  s.bytes.resize(size_t{s.aligned[0]} * s.aligned[1] * s.aligned[2] * s.aligned[3] * size);
  for (uint8_t& b : s.bytes) b = static_cast<uint8_t>(random());
  return s;
}

// Describes a Stored tensor to the fixture with both its valid and its aligned dimensions; the
// bytes go separately to StartAtCpuSegment, in the order of the inputs.
FixtureFeature FeatureOf(const char* name, uint32_t type, const Stored& s, uint32_t region) {
  FixtureFeature f = Feature(name, type, {s.valid[0], s.valid[1], s.valid[2], s.valid[3]}, region,
                             {s.aligned[0], s.aligned[1], s.aligned[2], s.aligned[3]});
  return f;
}

// ONNX Gather: out[i_0 .. i_{a-1}, j_0 .. j_{q-1}, i_{a+1} ..] = data[i_0 .., idx[j], ..], every
// rank held in the last positions of the four; writes the valid output positions into `out`.
void GatherReference(const Stored& data, uint32_t r, const Stored& index, uint32_t q, uint32_t a, Stored* out) {
  // The gathered axis gives way to the q index dimensions: r = 3 and q = 2 give rank 4. Positions
  // are held in arrays of four, so r + q - 1 must not exceed 4, and a must be below r.
  const uint32_t rank = r + q - 1;
  // Output extents in order: data dimensions before the axis, index dimensions, data dimensions
  // after it. Data 3x4x6 gathered on axis 1 by a 2x3 index gives {3, 2, 3, 6}. They come from
  // valid sizes, so the walk never visits padding.
  std::vector<uint32_t> extent;
  for (uint32_t d = 0; d < a; ++d) extent.push_back(data.valid[4 - r + d]);
  for (uint32_t d = 0; d < q; ++d) extent.push_back(index.valid[4 - q + d]);
  for (uint32_t d = a + 1; d < r; ++d) extent.push_back(data.valid[4 - r + d]);
  std::vector<uint32_t> m(rank, 0);
  while (true) {
    // Leading positions that a lower rank does not use stay 0, which matches their extent of 1.
    uint32_t o[4] = {}, x[4] = {}, dc[4] = {};
    for (uint32_t d = 0; d < rank; ++d) o[4 - rank + d] = m[d];
    // The index coordinates sit in the middle of the output position, from a to a + q - 1.
    for (uint32_t d = 0; d < q; ++d) x[4 - q + d] = m[a + d];
    int32_t p;
    // The index is read as int32 with no range check, so the caller must supply values from 0 to
    // the axis size less one.
    std::memcpy(&p, index.bytes.data() + 4 * index.At(x), 4);
    for (uint32_t d = 0; d < r; ++d) {
      // Dimensions after the axis have moved by q - 1 places in the output. With r = 3, q = 2 and
      // a = 1, data dimension 2 is taken from m[3].
      dc[4 - r + d] = d < a ? m[d] : d == a ? static_cast<uint32_t>(p) : m[q + d - 1];
    }
    std::memcpy(out->bytes.data() + out->At(o) * out->size, data.bytes.data() + data.At(dc) * data.size, data.size);
    // Steps m like an odometer: the last dimension is raised, and one that reaches its extent
    // returns to 0 and carries outwards. With extents {3, 4}, {0, 3} becomes {1, 0}, while {2, 3}
    // wraps everywhere, leaves d at -1 and ends the walk.
    int32_t d = static_cast<int32_t>(rank) - 1;
    while (d >= 0 && ++m[d] == extent[d]) m[d--] = 0;
    if (d < 0) break;
  }
}

struct GatherCase {
  const char* name;
  // Data rank, index rank and axis, passed in this order as the operator's three parameter words.
  // The axis counts within the r dimensions of the data, not within the four stored ones.
  uint32_t r, q, a;
  // The output dimensions are written by hand and must agree with the r + q - 1 rule. The index
  // has no aligned dimensions because it is stored without padding.
  Dims data_valid, data_aligned, index_valid, out_valid, out_aligned;
  uint32_t type;
};

TEST_F(GatherTest, OnnxGatherMatchesTheDefinition) {
  if (!built_) GTEST_SKIP() << "not built for this target";
  const std::vector<GatherCase> cases = {
      {"rank-2 data, axis 0, three indices",
       2,
       1,
       0,
       {1, 1, 5, 4},
       {1, 1, 5, 4},
       {1, 1, 1, 3},
       {1, 1, 3, 4},
       {1, 1, 3, 4},
       1},
      {"rank-3 data, axis 1, rank-2 indices",
       3,
       2,
       1,
       {1, 3, 4, 6},
       {1, 3, 4, 6},
       {1, 1, 2, 3},
       {3, 2, 3, 6},
       {3, 2, 3, 6},
       1},
      {"axis on C, int16", 2, 1, 1, {1, 1, 4, 5}, {1, 1, 4, 8}, {1, 1, 1, 3}, {1, 1, 4, 3}, {1, 1, 4, 4}, 2},
      {"rank-4 data, axis 0", 4, 1, 0, {3, 2, 2, 4}, {3, 2, 2, 4}, {1, 1, 1, 2}, {2, 2, 2, 4}, {2, 2, 2, 4}, 1},
      {"C 3 padded to 4, output padded to 8",
       2,
       1,
       0,
       {1, 1, 4, 3},
       {1, 1, 4, 4},
       {1, 1, 1, 2},
       {1, 1, 2, 3},
       {1, 1, 2, 8},
       1},
  };
  // A fixed seed gives the same tensors on each run, so a failure can be repeated.
  std::mt19937 random(143);
  for (const GatherCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t es = c.type == 2 ? 2 : 1;
    const Stored data = Random(random, c.data_valid, c.data_aligned, es);
    Stored index = Random(random, c.index_valid, c.index_valid, 4);
    // Size of the gathered axis, found from the end because ranks are held in the last positions.
    // For the rank-3 case on axis 1 this is valid[2] = 4, so the indices drawn below run from 0 to
    // 3.
    const uint32_t limit = data.valid[4 - c.r + c.a];
    for (size_t k = 0; k < index.bytes.size() / 4; ++k) {
      const int32_t p = static_cast<int32_t>(random() % limit);
      std::memcpy(index.bytes.data() + 4 * k, &p, 4);
    }
    Stored want = Random(random, c.out_valid, c.out_aligned, es);
    // Matches the bytes an output holds before the run, so positions the reference does not write
    // compare equal only if the operator leaves them alone too.
    std::fill(want.bytes.begin(), want.bytes.end(), 0xAB);
    GatherReference(data, c.r, index, c.q, c.a, &want);
    const FixtureModel m = CpuSegmentModel({FeatureOf("data", c.type, data, 1), FeatureOf("index", 3, index, 1)},
                                           {FeatureOf("out", c.type, want, 2)}, 18, {c.r, c.q, c.a});
    const uint8_t* segment = StartAtCpuSegment(m, {data.bytes, index.bytes});
    ASSERT_EQ(qxrtRunCpuSegmentOnnxGather(kRiId, segment), qxrtSuccess);
    // The valid positions are the reference's; the padding of the output keeps its bytes, except
    // where a whole block of equal C padding is copied with its padding.
    const bool padding_copied = data.aligned[3] == want.aligned[3];
    for (size_t e = 0; e < want.bytes.size() / es; ++e) {
      // C is the innermost dimension and the only one padded in these cases. With C 3 stored as 8,
      // element 10 is at C 2 and valid, while element 11 is at C 3 and is padding. Both padded
      // cases change the C stride, from 8 to 4 and from 4 to 8, so their padding is compared with
      // 0xAB.
      const bool valid_c = e % want.aligned[3] < want.valid[3];
      if (!valid_c && padding_copied) continue;
      ASSERT_EQ(std::vector<uint8_t>(Output(0) + e * es, Output(0) + (e + 1) * es),
                std::vector<uint8_t>(want.bytes.begin() + e * es, want.bytes.begin() + (e + 1) * es))
          << "element " << e;
    }
    Restart();
  }
}

TEST_F(GatherTest, OnnxGatherRefusals) {
  if (!built_) GTEST_SKIP() << "not built for this target";
  struct Case {
    const char* name;
    std::vector<uint32_t> params;
    uint32_t data_aligned_w;
    int32_t bad_index;  // the third index
    int32_t status;
  };
  // The data is 5x4 and is gathered on axis 0, so 5 is the first index too high and -1 the first
  // too low; unlike gather elements, this operator does not count negatives from the end. Rank 4
  // data with a rank 2 index would need an output of rank 5. Two parameter words make the block of
  // 8 bytes, where three are expected.
  const std::vector<Case> cases = {
      {"index equal to the axis size", {2, 1, 0}, 5, 5, qxrtErrorIllegalGatherIndices},
      {"negative index", {2, 1, 0}, 5, -1, qxrtErrorIllegalGatherIndices},
      {"axis not below the rank", {2, 1, 2}, 5, 2, qxrtErrorForDeveloper},
      {"output rank above 4", {4, 2, 0}, 5, 2, qxrtErrorForDeveloper},
      {"index rank 0", {2, 0, 0}, 5, 2, qxrtErrorForDeveloper},
      {"padded data W", {2, 1, 0}, 6, 2, qxrtErrorForDeveloper},
      {"block of 8 bytes", {2, 1}, 5, 2, qxrtErrorIncompatibleVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two indices are valid, so a bad third one is met after two rows have been
    // gathered.
    const std::vector<int32_t> index = {1, 0, c.bad_index};
    const FixtureModel m = CpuSegmentModel(
        {Feature("data", 1, {1, 1, 5, 4}, 1, {1, 1, c.data_aligned_w, 4}), Feature("index", 3, {1, 1, 1, 3}, 1)},
        {Feature("out", 1, {1, 1, 3, 4}, 2)}, 18, c.params);
    std::vector<uint8_t> data(c.data_aligned_w * 4);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k);
    const uint8_t* segment = StartAtCpuSegment(m, {data, Bytes(index)});
    ::testing::internal::CaptureStderr();
    // EXPECT and not ASSERT: an early return would leave the stderr capture open, and GoogleTest
    // allows only one at a time.
    EXPECT_EQ(qxrtRunCpuSegmentOnnxGather(kRiId, segment), c.status);
    ::testing::internal::GetCapturedStderr();
    // Byte k of the data holds k, so indices 1 and 0 give 4 to 7 and then 0 to 3. Byte 8 begins
    // the row of the bad index and must be untouched.
    if (c.status == qxrtErrorIllegalGatherIndices) {
      // The elements before the bad index stay written.
      EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + 8), (std::vector<uint8_t>{4, 5, 6, 7, 0, 1, 2, 3}));
      EXPECT_EQ(Output(0)[8], 0xAB);
    } else {
      // The other refusals must come before the first write.
      EXPECT_EQ(Output(0)[0], 0xAB);
    }
    Restart();
  }
}

TEST_F(GatherTest, GatherElementsMatchesTheDefinition) {
  if (!built_) GTEST_SKIP() << "not built for this target";
  std::mt19937 random(1431);
  for (uint32_t p = 0; p < 4; ++p) {
    for (const uint32_t index_type : {2u, 3u}) {
      SCOPED_TRACE("axis " + std::to_string(p) + (index_type == 2 ? ", int16" : ", int32"));
      const Stored data = Random(random, {2, 3, 4, 5}, {2, 3, 4, 8}, 2);
      // Each index extent is at most the data's, {2, 3, 4, 5}. The coordinates off the axis are
      // used unchanged to address the data, so a larger extent would read outside it.
      uint32_t iv[4] = {2, 2, 3, 4};
      const Stored index = [&] {
        Stored s = Random(random, {iv[0], iv[1], iv[2], iv[3]}, {iv[0], iv[1], iv[2], 4}, index_type == 2 ? 2 : 4);
        const int32_t D = static_cast<int32_t>(data.valid[p]);
        for (size_t k = 0; k < s.bytes.size() / s.size; ++k) {
          // Anywhere in [-D, 2D): negative counts from the end, D and above wrap.
          const int32_t raw = static_cast<int32_t>(random() % (3 * D)) - D;
          // The values lie between -5 and 9, so for int16 the two low bytes, which come first on a
          // little-endian host, hold the whole value.
          std::memcpy(s.bytes.data() + k * s.size, &raw, s.size);
        }
        return s;
      }();
      // The output pads C from 4 to 6 while the data has 5 stored as 8 and the index has no
      // padding, so a stride taken from the wrong tensor gives wrong bytes.
      Stored want = Random(random, {iv[0], iv[1], iv[2], iv[3]}, {iv[0], iv[1], iv[2], 6}, 2);
      std::fill(want.bytes.begin(), want.bytes.end(), 0xAB);
      uint32_t at[4];
      for (at[0] = 0; at[0] < iv[0]; ++at[0]) {
        for (at[1] = 0; at[1] < iv[1]; ++at[1]) {
          for (at[2] = 0; at[2] < iv[2]; ++at[2]) {
            for (at[3] = 0; at[3] < iv[3]; ++at[3]) {
              int32_t raw = 0;
              std::memcpy(&raw, index.bytes.data() + index.At(at) * index.size, index.size);
              // Two bytes copied into a zeroed int32 lose the sign: -1 arrives as 65535, and the
              // cast turns it back into -1.
              if (index.size == 2) raw = static_cast<int16_t>(raw);
              const auto D = static_cast<int32_t>(data.valid[p]);
              uint32_t from[4] = {at[0], at[1], at[2], at[3]};
              // With D = 5, -1 reads 4, -5 reads 0, 5 reads 0 and 7 reads 2. Adding D once is
              // enough because no value is below -D.
              from[p] = static_cast<uint32_t>(raw < 0 ? raw + D : raw % D);
              std::memcpy(want.bytes.data() + want.At(at) * 2, data.bytes.data() + data.At(from) * 2, 2);
            }
          }
        }
      }
      // The parameter is the axis as a position among the four stored dimensions.
      const FixtureModel m = CpuSegmentModel({FeatureOf("data", 2, data, 1), FeatureOf("index", index_type, index, 1)},
                                             {FeatureOf("out", 2, want, 2)}, 19, {p});
      const uint8_t* segment = StartAtCpuSegment(m, {data.bytes, index.bytes});
      ASSERT_EQ(qxrtRunCpuSegmentGatherElements(kRiId, segment), qxrtSuccess);
      // Compares the whole buffer, so the two padding values after each four in C must still be
      // 0xAB.
      EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + want.bytes.size()), want.bytes);
      Restart();
    }
  }
}

TEST_F(GatherTest, GatherElementsEdges) {
  if (!built_) GTEST_SKIP() << "not built for this target";
  // D = 5 along C: -1 reads 4, 5 reads 0, -6 fails with 63 after the elements before it.
  struct Case {
    const char* name;
    uint32_t index_type;
    std::vector<int32_t> raw;
    uint32_t axis;
    int32_t status;
    std::vector<uint8_t> want;  // the output's first bytes
  };
  // The data is 10 to 14, so each output byte tells which position was read: -1, 5 and 2 give 14,
  // 10 and 12. In the failing case the valid index 2 after -6 is not gathered either. Position 4
  // is the first past the four dimensions.
  const std::vector<Case> cases = {
      {"wraps both ways", 3, {-1, 5, 2}, 3, qxrtSuccess, {14, 10, 12}},
      {"below -D", 3, {-1, -6, 2}, 3, qxrtErrorIllegalGatherIndices, {14, 0xAB, 0xAB}},
      {"int8 indices refused", 1, {0, 1, 2}, 3, qxrtErrorIllegalCPUOperator, {0xAB, 0xAB, 0xAB}},
      {"axis position 4", 3, {0, 1, 2}, 4, qxrtErrorIllegalCPUOperator, {0xAB, 0xAB, 0xAB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> index;
    for (int32_t r : c.raw) {
      const std::vector<int32_t> one = {r};
      const std::vector<uint8_t> b = Bytes(one);
      // Bytes gives four bytes for an int32; int8 indices keep the lowest one only.
      index.insert(index.end(), b.begin(), b.begin() + (c.index_type == 1 ? 1 : 4));
    }
    const FixtureModel m =
        CpuSegmentModel({Feature("data", 1, {1, 1, 1, 5}, 1), Feature("index", c.index_type, {1, 1, 1, 3}, 1)},
                        {Feature("out", 1, {1, 1, 1, 3}, 2)}, 19, {c.axis});
    const uint8_t* segment = StartAtCpuSegment(m, {{10, 11, 12, 13, 14}, index});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtRunCpuSegmentGatherElements(kRiId, segment), c.status);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + 3), c.want);
    Restart();
  }
}

}  // namespace
}  // namespace qxdk
