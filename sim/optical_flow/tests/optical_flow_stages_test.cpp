// The optical-flow unit's stages one by one: the transfers over memory the test owns, the
// partition of a level, the window sums of the calculation stage, and the outer loop over a
// chain of two function calls.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "sim/image_units/qxsim.h"
#include "sim/optical_flow/optical_flow_unit.h"
#include "sim/optical_flow/tests/optical_flow_test_support.h"

namespace qxsim_of {
namespace {

using testing::InChild;

struct PointXY {
  int32_t x, y;
};

PointXY SlotOf(const Word128& word, uint32_t slot) {
  return {static_cast<int32_t>(SignExtend(ReadField(word, 42 * slot, 20), 20)),
          static_cast<int32_t>(SignExtend(ReadField(word, 42 * slot + 20, 20), 20))};
}

TEST(OpticalFlowTransfersTest, SourceRowsInGroupsOfFour) {
  OpticalFlowUnit u;
  std::vector<uint8_t> image(64 * 12);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  SourceOperands op = {8, 0, 16, 10, 64, 0, 11, reinterpret_cast<uint64_t>(image.data())};
  LoadSourceRows(u, op);
  EXPECT_EQ(u.ls_chunks, 2u);
  EXPECT_EQ(u.ls_slots, 2048u);
  EXPECT_EQ(u.src_beats.size(), 12u);  // 10 rows of 2 beats read, 4 rows stored
  op.tag = 2;
  LoadSourceRows(u, op);
  EXPECT_EQ(u.src_beats.size(), 4u);
  op.tag = 5;
  LoadSourceRows(u, op);
  EXPECT_TRUE(u.src_beats.empty());
  EXPECT_EQ(u.newBatchFree, 1u);
  // Row 9 of the window lies in slot 9: its chunk 0 is the 16 bytes from column 0 of row 9.
  for (int b = 0; b < 16; ++b) EXPECT_EQ(u.img_src[(9 * 2) * 16 + b], image[9 * 64 + b]) << b;
  EXPECT_EQ(u.img_src[(9 * 2 + 1) * 16], image[9 * 64 + 16]);
}

TEST(OpticalFlowTransfersTest, DestinationWindowAndStoredTables) {
  OpticalFlowUnit u;
  std::vector<uint8_t> image(64 * 8);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  LoadDestinationWindow(u, {20, 2, 10, 3, 64, 1, reinterpret_cast<uint64_t>(image.data())});
  // Rows padded to whole chunks from the chunk holding x0 = 20: 16 to 31, one chunk per row.
  EXPECT_EQ(u.img_dst1[0], image[2 * 64 + 16]);
  EXPECT_EQ(u.img_dst1[16], image[3 * 64 + 16]);
  EXPECT_EQ(u.img_dst0[0], 0u);
  // A window past the end of its level's image reads zeros there.
  const uint64_t base = reinterpret_cast<uint64_t>(image.data());
  LoadDestinationWindow(u, {0, 7, 32, 3, 64, 0, base, base + 64 * 8});
  EXPECT_EQ(u.img_dst0[0], image[7 * 64]);
  EXPECT_EQ(u.img_dst0[2 * 16], 0u);  // row 8 lies past the image

  for (int k = 0; k < 2; ++k) u.out_points[k].w = {1u + k, 2, 3, 0xffffffffu};
  u.final_err_table[0].w = {9, 9, 9, 9};
  u.aux_err_table[0].w = {7, 7, 7, 0xffffffffu};
  std::vector<uint8_t> points(16 * 5, 0xee), final_err(16 * 4, 0xee), aux_err(16 * 4, 0xee);
  u.store_final_err_addr = reinterpret_cast<uint64_t>(final_err.data());
  u.store_aux_err_addr = reinterpret_cast<uint64_t>(aux_err.data());
  StoreResults(u, {reinterpret_cast<uint64_t>(points.data()), 4, 7, 0x1111, 1, 0x2222});
  uint32_t v = 0;
  std::memcpy(&v, points.data() + 16, 4);
  EXPECT_EQ(v, 2u);
  std::memcpy(&v, points.data() + 32, 4);
  EXPECT_EQ(v, 0x1111u);
  std::memcpy(&v, points.data() + 48, 4);
  EXPECT_EQ(v, 0x2222u);
  EXPECT_EQ(points[64], 0xee);
  std::memcpy(&v, final_err.data() + 16, 4);
  EXPECT_EQ(v, 0x1111u);
  std::memcpy(&v, aux_err.data() + 12, 4);
  EXPECT_EQ(v, 0x3fffffffu);  // bits 126 and 127 cleared
  std::memcpy(&v, aux_err.data() + 32, 4);
  EXPECT_EQ(v, 0x2222u);
}

TEST(OpticalFlowTransfersTest, GridPoints) {
  OpticalFlowUnit u;
  u.sample_reg = {0, 0, 10, 20, 4, 9, 2, 3, 1, 1};
  u.loadpt_in = {0, 4, 1, 1, 0};
  LoadPoints(u);
  const PointXY want[] = {{0, 0}, {2, 0}, {0, 3}, {2, 3}};
  for (uint32_t t = 0; t < 4; ++t) {
    const PointXY p = SlotOf(u.in_points[t / 3], t % 3);
    EXPECT_EQ(p.x, want[t].x * 256) << t;
    EXPECT_EQ(p.y, want[t].y * 256) << t;
  }
  const PointXY e = SlotOf(u.out_points[1], 0);  // point 3: the estimate grid moved with it
  EXPECT_EQ(e.x, 11 * 256);
  EXPECT_EQ(e.y, 21 * 256);
  EXPECT_EQ(ReadField(u.out_points[0], 40, 2), 2u);
}

void PutEstimate(OpticalFlowUnit& u, uint32_t t, int32_t x, int32_t y) {
  WriteField(u.out_points[t / 3], 42 * (t % 3), 20, static_cast<uint32_t>(x * 256));
  WriteField(u.out_points[t / 3], 42 * (t % 3) + 20, 20, static_cast<uint32_t>(y * 256));
  WriteField(u.in_points[t / 3], 42 * (t % 3), 20, static_cast<uint32_t>(x * 256));
  WriteField(u.in_points[t / 3], 42 * (t % 3) + 20, 20, static_cast<uint32_t>(y * 256));
}

TEST(OpticalFlowPartitionTest, OnePartTilesAndWindows) {
  InChild([] {
    OpticalFlowUnit u;
    // A small region: one part, every point in order.
    for (uint32_t t = 0; t < 5; ++t) PutEstimate(u, t, 20 + 3 * t, 30);
    u.roi_reg = {10, 20, 40, 30};
    u.roipart_in = {0, 5, 64, 64, 4, 0, 256, 192, 11, 0};
    RoiPartition(u);
    EXPECT_EQ(u.roi_out[3], 1u);
    EXPECT_EQ(u.roi_out[1], 5u);
    for (uint32_t t = 0; t < 5; ++t) EXPECT_EQ(u.point_ring[t], ((t / 3) << 2) | (t % 3)) << t;
    // Source window: x from 20 - 6 to 32 + 7.
    EXPECT_EQ(u.roi_out[4], 14u);
    EXPECT_EQ(u.roi_out[6], 39u - 14 + 1);
    // A point on the last column widens its box one pixel further left.
    PutEstimate(u, 5, 255, 30);
    u.roipart_in[1] = 6;
    RoiPartition(u);
    EXPECT_EQ(u.roi_out[6], 255u - 14 + 1);
    u.roipart_in[1] = 1;
    PutEstimate(u, 0, 255, 30);
    RoiPartition(u);
    EXPECT_EQ(u.roi_out[4], 255u - 6 - 1);

    // A region that does not fit: tiles of 400 × 200, three per row.
    OpticalFlowUnit t;
    t.roi_reg = {0, 0, 1100, 600};
    PutEstimate(t, 0, 500, 300);   // tile 4: row 1, column 1
    PutEstimate(t, 1, 100, 100);   // tile 0
    PutEstimate(t, 2, 1050, 550);  // tile 5
    t.roipart_in = {0, 3, 400, 200, 4, 0, 2047, 2047, 11, 0};
    RoiPartition(t);
    EXPECT_EQ(Stage().rp_tiled, 1u);
    EXPECT_EQ(t.roi_out[3], 3u);
    EXPECT_EQ(t.roi_out[1], 1u);  // tile 0 first
    t.roipart_in[5] = 1;
    RoiPartition(t);
    EXPECT_EQ(t.roi_out[1], 1u);
    EXPECT_EQ(t.point_ring[t.roi_out[0]], 0u);  // point 0 (word 0, slot 0) in tile 4
    EXPECT_EQ(t.roi_out[8], 400u - 4 - 5);      // tile x0 400 minus search range and half window
    EXPECT_EQ(t.roi_out[9], 200u - 4 - 5);
  });
}

TEST(OpticalFlowPartitionTest, PointsOutsideTheBoxJoinNoPart) {
  InChild([] {
    OpticalFlowUnit t;
    t.roi_reg = {100, 100, 1000, 600};
    PutEstimate(t, 0, 50, 300);   // left of the region
    PutEstimate(t, 1, 500, 300);  // inside
    t.roipart_in = {0, 2, 400, 200, 4, 0, 2047, 2047, 11, 0};
    RoiPartition(t);
    EXPECT_EQ(Stage().rp_tiled, 1u);
    EXPECT_EQ(t.roi_out[3], 1u);
    EXPECT_EQ(t.roi_out[1], 1u);
    EXPECT_EQ(t.point_ring[t.roi_out[0]], 1u);
  });
}

// A chain over two images with every setting of the scenario at hand.
struct ChainRun {
  testing::Pyramid src, dst;
  OpticalFlowInitConfig init;
  testing::Chain chain;
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint64_t> lists[3];
  qxsim_handle_t unit = nullptr;
  int64_t status = 0;

  ChainRun(testing::Pyramid s, testing::Pyramid d, const std::vector<OpticalFlowFunccallConfig>& calls,
           const std::vector<std::pair<int32_t, int32_t>>& points)
      : src(std::move(s)), dst(std::move(d)), init(testing::InitConfig(src)) {
    for (const auto& call : calls) testing::AppendRecord(chain, call, points, init);
    testing::CloseChain(chain, init);
    qxsimOpticalFlowInitVorlek(&unit, &init);
    OpticalFlowInput input{};
    for (int l = 0; l < 5; ++l) {
      input.src_layer_addr[l] = reinterpret_cast<uint64_t>(src.levels[l].data());
      input.dst_layer_addr[l] = reinterpret_cast<uint64_t>(dst.levels[l].data());
    }
    input.fc_count = static_cast<uint32_t>(calls.size());
    qxsimOpticalFlowSetInputVorlek(unit, &input);
    out.assign(3 * calls.size(), std::vector<uint8_t>(16 * 64, 0xee));
    for (size_t i = 0; i < calls.size(); ++i) {
      for (int k = 0; k < 3; ++k) lists[k].push_back(reinterpret_cast<uint64_t>(out[3 * i + k].data()));
    }
    status = qxsimOpticalFlowProcessVorlek(
        unit, reinterpret_cast<uint64_t>(chain.bytes.data()), reinterpret_cast<uint64_t>(lists[0].data()),
        reinterpret_cast<uint64_t>(lists[1].data()), reinterpret_cast<uint64_t>(lists[2].data()));
  }
};

std::vector<std::pair<int32_t, int32_t>> SixPoints() {
  std::vector<std::pair<int32_t, int32_t>> p;
  for (int i = 0; i < 6; ++i) p.push_back({(70 + 20 * i) * 256, (60 + 10 * i) * 256});
  return p;
}

TEST(OpticalFlowChainTest, TwoCallsRunTheOuterLoopTwice) {
  InChild([] {
    OpticalFlowFunccallConfig call = testing::CallConfig(6);
    call.start_level = 1;
    ChainRun run(testing::MakePyramid(256, 192, 0, 0), testing::MakePyramid(256, 192, 1, 0), {call, call}, SixPoints());
    ASSERT_EQ(run.status, 0);
    OpticalFlowUnit& u = *reinterpret_cast<OpticalFlowUnit*>(run.unit);
    EXPECT_EQ(u.fc_index, 0u);
    EXPECT_EQ(u.loop_cond[5], 2u);
    EXPECT_EQ(u.fc_load_addr, u.fc_first_addr);
    uint32_t v = 0;
    std::memcpy(&v, run.out[0].data() + 32, 4);  // first call: its block trailer, no chain trailer
    EXPECT_EQ(v, static_cast<uint32_t>(run.init.marker_word[3]));
    EXPECT_EQ(run.out[0][48], 0xee);
    std::memcpy(&v, run.out[3].data() + 48, 4);  // second call: the chain trailer as well
    EXPECT_EQ(v, static_cast<uint32_t>(run.init.marker_word[4]));
  });
}

TEST(OpticalFlowSumsTest, ConstantAndEqualImagesAndTheErrorPass) {
  InChild([] {
    OpticalFlowFunccallConfig call = testing::CallConfig(6);
    call.start_level = 0;
    call.iterations = 1;
    ChainRun constant(testing::MakePyramid(256, 192, 0, 0, true), testing::MakePyramid(256, 192, 0, 0, true), {call},
                      SixPoints());
    EXPECT_EQ(constant.status, 0);
    EXPECT_EQ(Stage().sum_gxx, 0);
    EXPECT_EQ(Stage().sum_gyy, 0);
    EXPECT_EQ(Stage().sum_bx, 0);
  });
  InChild([] {
    OpticalFlowFunccallConfig call = testing::CallConfig(6);
    call.start_level = 0;
    call.iterations = 1;
    ChainRun equal(testing::MakePyramid(256, 192, 0, 0), testing::MakePyramid(256, 192, 0, 0), {call}, SixPoints());
    EXPECT_EQ(equal.status, 0);
    EXPECT_GT(Stage().sum_gxx, 0);
    EXPECT_EQ(Stage().sum_bx, 0);
    EXPECT_EQ(Stage().sum_by, 0);
  });
  InChild([] {
    // The error pass: a destination one grey level brighter gives the mean absolute difference
    // 1.0, stored with 12 fraction bits. A search range of 0 keeps the estimates in place.
    OpticalFlowFunccallConfig call = testing::CallConfig(6);
    call.start_level = 0;
    call.iterations = 1;
    call.err_output = 1;
    call.search_range = 0;
    testing::Pyramid dst = testing::MakePyramid(256, 192, 0, 0);
    for (auto& level : dst.levels) {
      for (auto& v : level) v = static_cast<uint8_t>(v + 1);
    }
    ChainRun run(testing::MakePyramid(256, 192, 0, 0), dst, {call}, SixPoints());
    EXPECT_EQ(run.status, 0);
    Word128 word;
    std::memcpy(word.w.data(), run.out[2].data(), 16);
    for (uint32_t f = 0; f < 6; ++f) EXPECT_EQ(ReadField(word, 21 * f, 21), 4096u) << f;
  });
}

TEST(OpticalFlowExportsTest, PlainNames) {
  for (const char* name :
       {"qxsimOpticalFlowInitVorlek", "qxsimOpticalFlowSetInputVorlek", "qxsimOpticalFlowProcessVorlek",
        "qxsimOpticalFlowGenFunccallVorlek", "qxsimOpticalFlowReadAPB", "qxsimOpticalFlowReleaseVorlek"}) {
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  }
}

}  // namespace
}  // namespace qxsim_of
