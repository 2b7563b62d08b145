// The channel-max and heatmap post-process operators against plain loops over random and edge
// inputs, with their shape failures, which still write an all-zero output.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

extern "C" int32_t qxrtRunCpuSegmentChannelmaxPostProcess(uint32_t ri_id, const uint8_t* segment);
extern "C" int32_t qxrtRunCpuSegmentHeatmapPostProcess(uint32_t ri_id, const uint8_t* segment);

namespace qxdk {
namespace {

using testing_qxm::FixtureModel;
using namespace testing_cpu;

class ChannelmaxTest : public CpuSegmentTest {};

// The merge written out: per position the group of the largest value (the first of equal ones),
// its index g x S + local as a byte.
std::vector<int8_t> MergeReference(const std::vector<int8_t>& x, uint32_t n_count, uint32_t h_out, uint32_t w,
                                   uint32_t c_out, int32_t groups, int32_t step, bool index_only, uint32_t in_h) {
  std::vector<int8_t> out(size_t{n_count} * h_out * w * c_out, 0);
  const size_t half = index_only ? x.size() / 2 : 0;
  for (uint32_t n = 0; n < n_count; ++n) {
    for (uint32_t j = 0; j < h_out; ++j) {
      for (uint32_t i = 0; i < w; ++i) {
        int best = 0, max = -128;
        for (int32_t g = 0; g < groups; ++g) {
          const size_t e = ((size_t{n} * in_h + j * groups + g) * w + i) * (index_only ? 1 : 2);
          const int value = index_only ? x[e + half] : x[e + 1];
          if (value > max) {
            max = value;
            best = g * step + x[e];
          }
        }
        const size_t at = ((size_t{n} * h_out + j) * w + i) * c_out;
        out[at] = static_cast<int8_t>(static_cast<uint8_t>(best));
        if (!index_only) out[at + 1] = static_cast<int8_t>(max);
      }
    }
  }
  return out;
}

struct ChannelmaxCase {
  const char* name;
  bool index_only;
  int32_t groups, step;
  uint32_t n, h_out, w, c_out;
  uint32_t in_h;  // 0: groups x h_out
  int32_t status;
};

TEST_F(ChannelmaxTest, MergesTheGroupsAsAPlainLoopDoes) {
  const std::vector<ChannelmaxCase> cases = {
      {"index and value, four groups", false, 4, 16, 1, 3, 5, 2, 0, qxrtSuccess},
      {"index and value, two batches, step 64 wraps", false, 4, 64, 2, 2, 3, 2, 0, qxrtSuccess},
      {"index and value, output C 3 keeps channel 2 zero", false, 3, 8, 1, 2, 4, 3, 0, qxrtSuccess},
      {"index only, three groups", true, 3, 10, 1, 2, 4, 1, 0, qxrtSuccess},
      {"index only, taller input and output C 2: neither checked", true, 3, 10, 1, 2, 4, 2, 8, qxrtSuccess},
      {"one group", false, 1, 5, 1, 4, 4, 2, 0, qxrtSuccess},
      {"input height not G x output height", false, 4, 16, 1, 3, 5, 2, 11, qxrtErrorIllegalCPUOperator},
      {"index only, groups reaching past the input", true, 4, 10, 1, 2, 4, 1, 6, qxrtErrorIllegalCPUOperator},
  };
  std::mt19937 random(99);
  for (const ChannelmaxCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t in_h = c.in_h != 0 ? c.in_h : c.groups * c.h_out;
    const uint32_t in_c = c.index_only ? 1 : 2;
    const uint32_t in_n = c.index_only ? 2 * c.n : c.n;
    std::vector<int8_t> x(size_t{in_n} * in_h * c.w * in_c);
    for (size_t k = 0; k < x.size(); ++k) {
      // Small value range, so that equal values in several groups are common.
      const bool is_index = c.index_only ? k < x.size() / 2 : k % 2 == 0;
      x[k] =
          static_cast<int8_t>(is_index ? random() % 16 : static_cast<int>(random() % 5) - 128 + (random() % 2) * 120);
    }
    const FixtureModel m = CpuSegmentModel(
        {Feature("in", 1, {in_n, in_h, c.w, in_c}, 1)}, {Feature("out", 1, {c.n, c.h_out, c.w, c.c_out}, 2)}, 9,
        {static_cast<uint32_t>(c.groups), c.index_only ? 1u : 0u, static_cast<uint32_t>(c.step)});
    const uint8_t* segment = StartAtCpuSegment(m, {Bytes(x)});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtRunCpuSegmentChannelmaxPostProcess(kRiId, segment), c.status);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const size_t size = size_t{c.n} * c.h_out * c.w * c.c_out;
    std::vector<int8_t> got(size);
    std::memcpy(got.data(), Output(0), size);
    if (c.status == qxrtSuccess) {
      EXPECT_EQ(got, MergeReference(x, c.n, c.h_out, c.w, c.c_out, c.groups, c.step, c.index_only, in_h));
    } else {
      EXPECT_EQ(got, std::vector<int8_t>(size, 0)) << "a shape failure writes zeros";
      EXPECT_NE(errors.find("The input/output dim of channelmax_post_process is incorrect\n"), std::string::npos)
          << errors;
    }
    Restart();
  }
}

TEST_F(ChannelmaxTest, EdgeValues) {
  // Two groups of one position: equal values take the lower group; group 3 of step 64 with local
  // index 5 is 197, stored as -59; all values -128 leave index 0 and value -128.
  struct Edge {
    const char* name;
    std::vector<int8_t> groups;  // index, value per group
    int32_t step;
    int8_t index, value;
  };
  const std::vector<Edge> edges = {
      {"tie", {3, 50, 7, 50}, 10, 3, 50},
      {"wrap", {1, 0, 2, 1, 3, 2, 5, 9}, 64, -59, 9},
      {"all lowest", {4, -128, 6, -128}, 1, 0, -128},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.name);
    const auto g = static_cast<uint32_t>(e.groups.size() / 2);
    const FixtureModel m = CpuSegmentModel({Feature("in", 1, {1, g, 1, 2}, 1)}, {Feature("out", 1, {1, 1, 1, 2}, 2)}, 9,
                                           {g, 0, static_cast<uint32_t>(e.step)});
    const uint8_t* segment = StartAtCpuSegment(m, {Bytes(e.groups)});
    EXPECT_EQ(qxrtRunCpuSegmentChannelmaxPostProcess(kRiId, segment), qxrtSuccess);
    EXPECT_EQ(static_cast<int8_t>(Output(0)[0]), e.index);
    EXPECT_EQ(static_cast<int8_t>(Output(0)[1]), e.value);
    Restart();
  }
  // The element types are int8 alone.
  const FixtureModel m =
      CpuSegmentModel({Feature("in", 2, {1, 4, 3, 2}, 1)}, {Feature("out", 1, {1, 1, 1, 2}, 2)}, 9, {2, 0, 1});
  const uint8_t* segment = StartAtCpuSegment(m, {std::vector<uint8_t>(48, 1)});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRunCpuSegmentChannelmaxPostProcess(kRiId, segment), qxrtErrorIllegalCPUOperator);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Output(0)[0], 0xAB) << "nothing written";
  Restart();
  // An output whose valid region exceeds its aligned one (a fuzzing finding: the merge wrote past
  // the result) does not load, so no operator ever sees it.
  testing_qxm::FixtureFile file;
  file.models = {CpuSegmentModel({Feature("in", 1, {1, 4, 3, 2}, 1)},
                                 {Feature("out", 1, {1, 2, 3, 2}, 2, {1, 2, 2, 2})}, 9, {2, 0, 1})};
  const std::vector<uint8_t> wide = testing_qxm::BuildFixture(file);
  qxrt_qxm_handle_t qxm = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtLoadQXMFromAddr(&qxm, wide.data(), wide.size()), qxrtErrorIllegalQXM);
  ::testing::internal::GetCapturedStderr();
}

class HeatmapTest : public CpuSegmentTest {};

struct HeatmapCase {
  const char* name;
  uint32_t n, h, w, c;     // output valid
  uint32_t out_aligned_c;  // output aligned C
  uint32_t in_h, in_c, in_aligned_w, in_aligned_c;
  int32_t status;
  const char* line;  // the log line of a failure
};

TEST_F(HeatmapTest, RearrangesRowsAsAPlainLoopDoes) {
  const std::vector<HeatmapCase> cases = {
      {"two batches, three channels", 2, 3, 4, 3, 3, 9, 1, 4, 1, qxrtSuccess, nullptr},
      {"one channel copies the rows", 1, 4, 5, 1, 1, 4, 1, 5, 1, qxrtSuccess, nullptr},
      {"padded input columns and output channels", 1, 2, 3, 3, 4, 6, 1, 8, 1, qxrtSuccess, nullptr},
      {"input height not H x C", 1, 2, 3, 3, 3, 5, 1, 3, 1, qxrtErrorIllegalCPUOperator,
       "The input/output dim of heatmapPostProcess is incorrect\n"},
      {"input aligned C 2", 1, 2, 3, 3, 3, 6, 1, 3, 2, qxrtErrorIllegalCPUOperator,
       "The input dim of heatmapPostProcess is incorrect\n"},
  };
  std::mt19937 random(7);
  for (const HeatmapCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int8_t> x(size_t{c.n} * c.in_h * c.in_aligned_w * c.in_aligned_c);
    for (int8_t& v : x) v = static_cast<int8_t>(random());
    const FixtureModel m = CpuSegmentModel(
        {Feature("in", 1, {c.n, c.in_h, c.in_aligned_w, c.in_c}, 1, {c.n, c.in_h, c.in_aligned_w, c.in_aligned_c})},
        {Feature("out", 1, {c.n, c.h, c.w, c.c}, 2, {c.n, c.h, c.w, c.out_aligned_c})}, 13, {});
    // The input's valid W is the output's, its aligned W may be wider.
    FixtureModel narrowed = m;
    narrowed.features[0].dims[2] = c.w;
    const uint8_t* segment = StartAtCpuSegment(narrowed, {Bytes(x)});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtRunCpuSegmentHeatmapPostProcess(kRiId, segment), c.status);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // The plain loop: output (b, h, w, ch) of the compact order, padded to the aligned C.
    std::vector<int8_t> want(size_t{c.n} * c.h * c.w * c.out_aligned_c, 0);
    if (c.status == qxrtSuccess) {
      std::vector<int8_t> compact;
      for (uint32_t b = 0; b < c.n; ++b) {
        for (uint32_t l = 0; l < c.c; ++l) {
          for (uint32_t j = 0; j < c.h; ++j) {
            for (uint32_t k = 0; k < c.w; ++k) compact.push_back(x[(b * c.in_h + j * c.c + l) * c.in_aligned_w + k]);
          }
        }
      }
      for (size_t e = 0; e < compact.size(); ++e) want[e / c.c * c.out_aligned_c + e % c.c] = compact[e];
    } else {
      EXPECT_NE(errors.find(c.line), std::string::npos) << errors;
    }
    std::vector<int8_t> got(want.size());
    std::memcpy(got.data(), Output(0), got.size());
    EXPECT_EQ(got, want);
    Restart();
  }
}

TEST_F(HeatmapTest, ChannelMajorOrderOfSixRows) {
  // Rows r0..r5 of one column, output 2 x 1 x 3: row 0 holds r0, r3, r1 and row 1 r4, r2, r5.
  const FixtureModel m =
      CpuSegmentModel({Feature("in", 1, {1, 6, 1, 1}, 1)}, {Feature("out", 1, {1, 2, 1, 3}, 2)}, 13, {});
  const uint8_t* segment = StartAtCpuSegment(m, {{10, 11, 12, 13, 14, 15}});
  ASSERT_EQ(qxrtRunCpuSegmentHeatmapPostProcess(kRiId, segment), qxrtSuccess);
  EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + 6), (std::vector<uint8_t>{10, 13, 11, 14, 12, 15}));
}

}  // namespace
}  // namespace qxdk
