// The point-cloud gather (voxelisation) operator against a plain walk over the points in both
// parameter versions, on random clouds and on the edges: shared cells, padding points, the voxel
// and slot limits, the two quantisations and the limits of the outputs themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

// The tests run the operator on clouds of x, y, z and intensity and check its two outputs: int8
// features in a blocked layout and int32 cell coordinates. Walk11 and Walk10 compute the expected
// outputs from the same parameter struct that Block11 and Block10 flatten for the operator, so
// each pair must change together. The last argument of CpuSegmentModel is the minor version and
// must match the block's layout. Both walks number voxels in the order their cells are first met,
// so the order of the points matters. Tests with several runs call Restart between them.
extern "C" int32_t qxrtRunCpuSegmentGather(uint32_t ri_id, const uint8_t* segment);

namespace qxdk {
namespace {

using testing_qxm::FixtureFeature;
using testing_qxm::FixtureModel;
using namespace testing_cpu;

class VoxelTest : public CpuSegmentTest {
 protected:
  // Copies raw bytes in storage order, so single features must be looked up through Blocked.
  std::vector<int8_t> Features(size_t count) const {
    std::vector<int8_t> v(count);
    std::memcpy(v.data(), Output(0), count);
    return v;
  }
  // The count is in int32 values, not bytes, and includes any padding columns of the rows.
  std::vector<int32_t> Coordinates(size_t count) const {
    std::vector<int32_t> v(count);
    std::memcpy(v.data(), Output(1), 4 * count);
    return v;
  }
};

// Byte position of feature f of slot s of voxel v. Voxels lie in pairs, each pair in aW / 32
// groups of 256 bytes; in a group the even voxel has the first 128 bytes and the odd one the rest,
// as 32 slots of 4. Voxel 1, slot 33, feature 2 with aW 64 is 256 + 128 + 4 + 2 = 390. aW must be
// a multiple of 32 and s below aW: with aW 32, slot 32 of voxel 0 would be slot 0 of voxel 2.
uint64_t Blocked(uint64_t v, uint64_t s, uint32_t f, uint32_t aW) {
  return (v >> 1) * (aW / 32) * 256 + (s >> 5) * 256 + (v & 1) * 128 + (s & 31) * 4 + f;
}

// The first index where two arrays differ, "" when they are equal (a readable failure).
template <typename T>
std::string Difference(const std::vector<T>& got, const std::vector<T>& want) {
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      return "at " + std::to_string(i) + ": " + std::to_string(got[i]) + " not " + std::to_string(want[i]);
    }
  }
  return "";
}

// The limits are applied before the cast because converting a float outside the int8 range is
// undefined. A NaN comes out as -128, since fmax returns its other argument.
int8_t Clamp(float q) { return static_cast<int8_t>(std::fmin(127.0f, std::fmax(-128.0f, q))); }

// The outputs as the walk leaves them.
struct Expected {
  // Features by Blocked position and coordinate rows; both have the full size of the output, so
  // untouched elements are compared too.
  std::vector<int8_t> vf;
  std::vector<int32_t> vc;
};

// Version 1.1: grid sizes rounded, coordinates rows 0, cz, cy, cx, up to max voxels (-1 none)
// and aW points per voxel, listed features normalised by their bounds, then quantised per feature.
struct Params11 {
  float size[3];
  int32_t max_voxels;
  // Indices of the features to normalise; the others are quantised as they are.
  std::vector<int32_t> listed;
  float min[3], max[3];
  // Looked up by feature number, not by position in the list: with listed {3} and 8 bounds,
  // feature 3 uses bounds[3] and bounds[7]. Each half must therefore reach the largest listed
  // index, and the two bounds must differ.
  std::vector<float> bounds;  // minima, then maxima
};

// Every word is a float, counts and indices included, and each list follows its own count. One
// listed feature and 8 bounds make 6 + 1 + 1 + 6 + 1 + 8 = 23 words.
std::vector<uint32_t> Block11(const Params11& p) {
  std::vector<float> w = {
      p.size[0], p.size[1], p.size[2], 0.0f, static_cast<float>(p.max_voxels), static_cast<float>(p.listed.size())};
  for (int32_t i : p.listed) w.push_back(static_cast<float>(i));
  w.push_back(6.0f);
  w.insert(w.end(), {p.min[0], p.min[1], p.min[2], p.max[0], p.max[1], p.max[2]});
  w.push_back(static_cast<float>(p.bounds.size()));
  w.insert(w.end(), p.bounds.begin(), p.bounds.end());
  return FloatWords(w);
}

// Works in two passes: points are first gathered into voxels and slots, and only the kept ones are
// then normalised, quantised and stored.
Expected Walk11(const std::vector<float>& cloud, uint32_t F, const Params11& p, uint32_t aW, size_t vf_bytes,
                size_t vc_values, const std::vector<float>& scales, const std::vector<int8_t>& shifts) {
  Expected e{std::vector<int8_t>(vf_bytes, 0), std::vector<int32_t>(vc_values)};
  // Rows without a voxel read 0, -1, -1, -1. Occupied rows overwrite the last three columns and
  // keep the 0.
  for (size_t i = 0; i < vc_values; ++i) e.vc[i] = i % 4 == 0 ? 0 : -1;
  long N[3];
  for (int j = 0; j < 3; ++j) N[j] = std::lround((p.max[j] - p.min[j]) / p.size[j]);
  std::map<long, int> voxel_of;
  std::vector<std::vector<std::vector<float>>> slots;
  for (size_t at = 0; at + F <= cloud.size(); at += F) {
    long c[3];
    bool inside = true;
    for (int j = 0; j < 3; ++j) {
      // Flooring, not truncation: a coordinate just below the minimum gives cell -1 and is left
      // out instead of falling into cell 0.
      c[j] = static_cast<long>(std::floor((cloud[at + j] - p.min[j]) / p.size[j]));
      inside = inside && c[j] >= 0 && c[j] < N[j];
    }
    if (!inside) continue;
    // x runs fastest. In a 4 x 4 x 2 grid the cell (1, 2, 1) has id 1 + 4 * (2 + 4 * 1) = 25.
    const long cell = c[0] + N[0] * (c[1] + N[1] * c[2]);
    if (voxel_of.count(cell) == 0) {
      // Ends the whole walk, so later points are lost even if their voxel already exists.
      if (p.max_voxels != -1 && static_cast<int>(slots.size()) >= p.max_voxels) break;
      // With 20 values in VC, five rows of 4 fit; the sixth new cell would need 24 and ends the
      // walk.
      if ((slots.size() + 1) * F > vc_values) break;  // the rows VC holds
      voxel_of[cell] = static_cast<int>(slots.size());
      const size_t row = slots.size() * F;
      e.vc[row + F - 1] = static_cast<int32_t>(c[0]);
      e.vc[row + F - 2] = static_cast<int32_t>(c[1]);
      e.vc[row + F - 3] = static_cast<int32_t>(c[2]);
      slots.emplace_back();
    }
    auto& voxel = slots[voxel_of[cell]];
    const size_t v = static_cast<size_t>(voxel_of[cell]);
    // A full voxel drops only this point and the walk goes on. A voxel past the end of VF keeps
    // its id and coordinate row but stores no features; testing the last feature makes sure a slot
    // fits as a whole.
    if (voxel.size() >= aW || Blocked(v, voxel.size(), F - 1, aW) >= vf_bytes) continue;
    voxel.emplace_back(cloud.begin() + at, cloud.begin() + at + F);
  }
  const size_t half = p.bounds.size() / 2;
  for (size_t v = 0; v < slots.size(); ++v) {
    for (size_t s = 0; s < slots[v].size(); ++s) {
      std::vector<float> values = slots[v][s];
      for (int32_t i : p.listed) values[i] = (values[i] - p.bounds[i]) / (p.bounds[half + i] - p.bounds[i]);
      for (uint32_t f = 0; f < F; ++f) {
        // Shifts floor the scaled value, scales round to nearest: 0.35 with shift 3 is 2.8 and
        // gives 2, while with scale 1/8 it gives 3.
        const float q = scales.empty() ? std::floor(values[f] * std::ldexp(1.0f, shifts[f]))
                                       : std::floor(values[f] / scales[f] + 0.5f);
        e.vf[Blocked(v, s, f, aW)] = Clamp(q);
      }
    }
  }
  return e;
}

// Non-empty scales win and the shifts are then ignored. Four groups of aW 32 make 4 * 32 * 8 =
// 1024 bytes, room for 8 voxels.
FixtureFeature VoxelFeatures(uint32_t aW, uint32_t groups, const std::vector<float>& scales,
                             const std::vector<int8_t>& shifts) {
  // VF: `groups` pairs of voxels of aW slots (aW x 8 bytes a pair); its valid C carries one quantisation value per
  // feature.
  FixtureFeature vf = Feature("vf", 1, {1, groups, aW, 4}, 2, {1, groups, aW, 8});
  if (!scales.empty()) {
    // Set together with float values; without it the values are one-byte shifts.
    vf.flags = 0x10;
    vf.values = Bytes(scales);
  } else {
    vf.values.assign(shifts.begin(), shifts.end());
  }
  return vf;
}

TEST_F(VoxelTest, VersionOneOneMatchesTheWalk) {
  // A fixed seed repeats the same clouds on each run. The generator lives outside the loop, so
  // each case draws a different one.
  std::mt19937 random(146);
  std::uniform_real_distribution<float> coordinate(-1.0f, 9.0f);
  struct Case {
    const char* name;
    int32_t max_voxels;
    uint32_t vc_rows;
    bool scale;
  };
  const std::vector<Case> cases = {
      {"scales, max voxels 6", 6, 8, true},
      {"shifts, no limit, the rows VC holds stop the ids", -1, 5, false},
      {"max voxels 2", 2, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t F = 4, aW = 32;
    std::vector<float> cloud;
    for (int k = 0; k < 60; ++k) {
      // The range -1 to 9 overshoots the 0 to 8 grid on both sides, so some points fall outside; z
      // is divided to straddle 0 to 2 the same way. A braced list is evaluated left to right,
      // which fixes the order of the draws.
      cloud.insert(cloud.end(), {coordinate(random), coordinate(random), coordinate(random) / 4.0f,
                                 static_cast<float>(random() % 100) / 10.0f});
    }
    // Many points in one cell, past the 32 slots of a voxel.
    for (int k = 0; k < 40; ++k) cloud.insert(cloud.end(), {0.5f, 0.5f, 0.25f, static_cast<float>(k) / 8.0f});
    const Params11 p{{2.0f, 2.0f, 1.0f}, c.max_voxels,       {3},
                     {0.0f, 0.0f, 0.0f}, {8.0f, 8.0f, 2.0f}, {0.0f, 0.0f, 0.0f, -2.0f, 1.0f, 1.0f, 1.0f, 12.0f}};
    const std::vector<float> scales =
        c.scale ? std::vector<float>{0.25f, 0.5f, 0.125f, 1.0f / 128} : std::vector<float>{};
    const std::vector<int8_t> shifts = {3, 2, 4, 7};
    const FixtureFeature vf = VoxelFeatures(aW, 4, scales, shifts);
    const FixtureModel m = CpuSegmentModel({Feature("points", 5, {1, 1, 100, F}, 1)},
                                           {vf, Feature("vc", 3, {1, 1, c.vc_rows, 4}, 2)}, 17, Block11(p), 1, 1);
    const uint8_t* segment = StartAtCpuSegment(m, {Bytes(cloud)}, 8192);
    ASSERT_EQ(qxrtRunCpuSegmentGather(kRiId, segment), qxrtSuccess);
    // Four pairs of voxels, aW slots each, two voxels a pair and four features a slot.
    const size_t vf_bytes = 4 * aW * 2 * 4;
    const Expected want = Walk11(cloud, F, p, aW, vf_bytes, c.vc_rows * 4, scales, shifts);
    EXPECT_EQ(Difference(Features(vf_bytes), want.vf), "");
    EXPECT_EQ(Difference(Coordinates(c.vc_rows * 4), want.vc), "");
    Restart();
  }
}

TEST_F(VoxelTest, VersionOneOneEdges) {
  // Two points of one cell take voxel 0, slots 0 and 1; the next cell voxel 1. A normalised 0.5
  // gives 64 with shift 7 and with scale 1/128.
  for (const bool scale : {true, false}) {
    SCOPED_TRACE(scale ? "scale" : "shift");
    const Params11 p{{1.0f, 1.0f, 1.0f}, 4, {3}, {0.0f, 0.0f, 0.0f}, {4.0f, 4.0f, 4.0f}, {0, 0, 0, 0, 1, 1, 1, 2}};
    const std::vector<float> cloud = {1.5f, 2.5f, 0.5f, 0.0f, 1.2f, 2.9f, 0.1f, 1.0f, 3.5f, 0.5f, 2.5f, 2.0f};
    const FixtureFeature vf =
        VoxelFeatures(32, 2, scale ? std::vector<float>(4, 1.0f / 128) : std::vector<float>{}, {7, 7, 7, 7});
    const FixtureModel m = CpuSegmentModel({Feature("points", 5, {1, 1, 3, 4}, 1)},
                                           {vf, Feature("vc", 3, {1, 1, 4, 4}, 2)}, 17, Block11(p), 1, 1);
    const uint8_t* segment = StartAtCpuSegment(m, {Bytes(cloud)});
    ASSERT_EQ(qxrtRunCpuSegmentGather(kRiId, segment), qxrtSuccess);
    // Rows are 0, z, y, x: cell (1, 2, 0), then cell (3, 0, 2), then the first unused row.
    EXPECT_EQ(Coordinates(12), (std::vector<int32_t>{0, 0, 2, 1, 0, 2, 0, 3, 0, -1, -1, -1}));
    const std::vector<int8_t> f = Features(256);
    // Voxel 0 slot 1: x 1.2 -> floor(1.2 x 128) = 153 -> 127; intensity 1.0 / 2 = 0.5 -> 64.
    EXPECT_EQ(f[Blocked(0, 1, 3, 32)], 64);
    EXPECT_EQ(f[Blocked(0, 0, 3, 32)], 0);
    // 1.0 x 128 is 128, one above the int8 range, and saturates.
    EXPECT_EQ(f[Blocked(1, 0, 3, 32)], 127) << "intensity 2.0 normalised to 1.0";
    EXPECT_EQ(f[Blocked(0, 1, 0, 32)], 127);
    Restart();
  }
}

// Version 1.0: grid sizes kept as floats, rows cz, 0, cy, cx, four values per point normalised
// by the ranges (intensity kept), quantised by the first scale value.
struct Params10 {
  float size[3], min[3], max[3];
  // Limits are kept and compared as floats, as they stand in the block.
  float max_points, max_voxels;
};

// vc_c is the stored row width, padding included. Neither aW nor the output sizes are checked
// here, so the caller's cloud and limits must keep voxels and slots within them. Unused rows stay
// 0, unlike in version 1.1.
Expected Walk10(const std::vector<float>& cloud, const Params10& p, uint32_t aW, size_t vf_bytes, size_t vc_values,
                uint32_t vc_c, float scale) {
  Expected e{std::vector<int8_t>(vf_bytes, 0), std::vector<int32_t>(vc_values, 0)};
  float N[3];
  for (int j = 0; j < 3; ++j) N[j] = (p.max[j] - p.min[j]) / p.size[j];
  std::map<long, int> voxel_of;
  std::vector<int> held;
  for (size_t at = 0; at + 4 <= cloud.size(); at += 4) {
    long c[3];
    bool skip = false, stop = false;
    for (int j = 0; j < 3 && !skip; ++j) {
      c[j] = static_cast<long>(std::floor((cloud[at + j] - p.min[j]) / p.size[j]));
      // The size is truncated for the range test: 2.6 admits cells 0 and 1, where version 1.1
      // would round to 3 cells.
      if (c[j] < 0 || c[j] >= static_cast<long>(N[j])) {
        skip = true;
        // Looks three values on from the first axis that is out of range. For x that is the
        // point's own intensity; for y and z it lies in the next point, hence the test against the
        // cloud's end.
        stop = cloud[at + j] < -99.99f && at + j + 3 < cloud.size() && cloud[at + j + 3] < -99.99f;
      }
    }
    if (stop) break;
    if (skip) continue;
    // The id is summed in float from the untruncated sizes. Beyond 2^24 a float no longer holds
    // every integer, so neighbouring cells of a huge grid can share an id.
    const long cell = static_cast<long>(static_cast<float>(c[2]) * N[1] * N[0] + static_cast<float>(c[1]) * N[0] +
                                        static_cast<float>(c[0]));
    if (voxel_of.count(cell) == 0) {
      if (static_cast<float>(held.size()) >= p.max_voxels) break;
      voxel_of[cell] = static_cast<int>(held.size());
      const size_t row = held.size() * vc_c;
      e.vc[row] = static_cast<int32_t>(c[2]);
      // Column 1 is skipped and keeps its 0.
      e.vc[row + 2] = static_cast<int32_t>(c[1]);
      e.vc[row + 3] = static_cast<int32_t>(c[0]);
      held.push_back(0);
    }
    const auto v = static_cast<size_t>(voxel_of[cell]);
    // Points over the limit are dropped one by one; the walk continues for other voxels.
    if (static_cast<float>(held[v]) >= p.max_points) continue;
    const size_t s = static_cast<size_t>(held[v]++);
    const float values[4] = {(cloud[at] - p.min[0]) / (p.max[0] - p.min[0]),
                             (cloud[at + 1] - p.min[1]) / (p.max[1] - p.min[1]),
                             (cloud[at + 2] - p.min[2]) / (p.max[2] - p.min[2]), cloud[at + 3]};
    // One scale serves all four features, so x, y and z, already brought to 0..1, and the raw
    // intensity share a step.
    for (uint32_t f = 0; f < 4; ++f) e.vf[Blocked(v, s, f, aW)] = Clamp(std::floor(values[f] / scale + 0.5f));
  }
  return e;
}

// Eleven words in fixed places, without counts or lists.
std::vector<uint32_t> Block10(const Params10& p) {
  return FloatWords({p.size[0], p.size[1], p.size[2], p.min[0], p.min[1], p.min[2], p.max[0], p.max[1], p.max[2],
                     p.max_points, p.max_voxels});
}

TEST_F(VoxelTest, VersionOneZeroMatchesTheWalk) {
  std::mt19937 random(1460);
  std::uniform_real_distribution<float> coordinate(-2.0f, 7.0f);
  std::vector<float> cloud;
  for (int k = 0; k < 80; ++k) {
    cloud.insert(cloud.end(), {coordinate(random), coordinate(random), coordinate(random) / 3.0f,
                               static_cast<float>(random() % 50) / 50.0f});
  }
  // A point with x -100 and intensity 0 is skipped; one with both -100 ends the cloud.
  cloud.insert(cloud.end(), {-100.0f, 1.0f, 0.5f, 0.0f, 1.0f, 1.0f, 0.5f, 0.3f, -100.0f, 0.0f, 0.0f, -100.0f, 2.0f,
                             2.0f, 0.5f, 0.9f});
  const Params10 p{{1.5f, 1.5f, 0.7f}, {0.0f, 0.0f, 0.0f}, {6.0f, 6.0f, 2.1f}, 5.0f, 7.0f};
  const uint32_t aW = 32;
  // Only the first scale counts in version 1.0. The others are 1.0, so using them by mistake would
  // change the results.
  FixtureFeature vf = VoxelFeatures(aW, 4, {1.0f / 64, 1.0f, 1.0f, 1.0f}, {});
  const FixtureModel m = CpuSegmentModel({Feature("points", 5, {1, 1, 84, 4}, 1)},
                                         {vf, Feature("vc", 3, {1, 1, 8, 4}, 2, {1, 1, 8, 5})}, 17, Block10(p), 1, 0);
  const uint8_t* segment = StartAtCpuSegment(m, {Bytes(cloud)}, 8192);
  ASSERT_EQ(qxrtRunCpuSegmentGather(kRiId, segment), qxrtSuccess);
  const size_t vf_bytes = 4 * aW * 2 * 4;
  // VC has 8 rows of 4 valid columns stored 5 wide, hence 40 values and a row width of 5.
  const Expected want = Walk10(cloud, p, aW, vf_bytes, 40, 5, 1.0f / 64);
  EXPECT_EQ(Difference(Features(vf_bytes), want.vf), "");
  EXPECT_EQ(Difference(Coordinates(40), want.vc), "");
}

TEST_F(VoxelTest, TheThirtyThirdPointAndTheSlotsVFHolds) {
  // 40 points of one cell, aW 64: slot 32 lies in the second 256-element group of the pair; with
  // aW 32 the slots stop at 32.
  for (const uint32_t aW : {64u, 32u}) {
    SCOPED_TRACE("aW " + std::to_string(aW));
    std::vector<float> cloud;
    // The intensity equals the point's number and the scale is 1, so each stored intensity names
    // the slot it came from.
    for (int k = 0; k < 40; ++k) cloud.insert(cloud.end(), {0.5f, 0.5f, 0.5f, static_cast<float>(k)});
    // 100 points per voxel exceeds the 40 given, which leaves the slots of VF as the only limit.
    const Params10 p{{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, {2.0f, 2.0f, 2.0f}, 100.0f, 4.0f};
    const FixtureFeature vf = VoxelFeatures(aW, 1, {1.0f, 1.0f, 1.0f, 1.0f}, {});
    const FixtureModel m = CpuSegmentModel({Feature("points", 5, {1, 1, 40, 4}, 1)},
                                           {vf, Feature("vc", 3, {1, 1, 4, 4}, 2)}, 17, Block10(p), 1, 0);
    const uint8_t* segment = StartAtCpuSegment(m, {Bytes(cloud)});
    ASSERT_EQ(qxrtRunCpuSegmentGather(kRiId, segment), qxrtSuccess);
    const std::vector<int8_t> f = Features(aW * 8);
    if (aW == 64) {
      EXPECT_EQ(f[256 + 3], 32) << "slot 32: the second group";
      EXPECT_EQ(f[256 + 7 * 4 + 3], 39);
    } else {
      EXPECT_EQ(f[31 * 4 + 3], 31);
      // Byte 131 is the intensity of slot 0 of voxel 1, which no point occupies.
      EXPECT_EQ(f[128 + 3], 0) << "no slot 32 spills into the odd voxel's half";
    }
    Restart();
  }
}

TEST_F(VoxelTest, DegenerateGridsHoldNoVoxel) {
  // A voxel size of 0 makes every grid size infinite: no point lies in a cell (a fuzzing finding,
  // where the infinite size was converted to an integer).
  const std::vector<float> cloud = {0.5f, 0.5f, 0.5f, 1.0f, 1.5f, 0.5f, 0.5f, 1.0f};
  for (const uint8_t minor : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(minor);
    // Same zero sizes in either layout; the 1.1 block has both lists empty.
    const std::vector<uint32_t> block = minor == 1
                                            ? Block11(Params11{{0.0f, 0.0f, 0.0f}, 4, {}, {0, 0, 0}, {2, 2, 2}, {}})
                                            : Block10(Params10{{0.0f, 0.0f, 0.0f}, {0, 0, 0}, {2, 2, 2}, 4.0f, 4.0f});
    const FixtureFeature vf = VoxelFeatures(32, 1, {1.0f, 1.0f, 1.0f, 1.0f}, {});
    const FixtureModel m = CpuSegmentModel({Feature("points", 5, {1, 1, 2, 4}, 1)},
                                           {vf, Feature("vc", 3, {1, 1, 2, 4}, 2)}, 17, block, 1, minor);
    const uint8_t* segment = StartAtCpuSegment(m, {Bytes(cloud)});
    ASSERT_EQ(qxrtRunCpuSegmentGather(kRiId, segment), qxrtSuccess);
    EXPECT_EQ(Features(256), std::vector<int8_t>(256, 0));
    // Success with untouched outputs: each version leaves its own fill for rows without a voxel.
    EXPECT_EQ(Coordinates(8),
              minor == 1 ? (std::vector<int32_t>{0, -1, -1, -1, 0, -1, -1, -1}) : std::vector<int32_t>(8, 0));
    Restart();
  }
}

TEST_F(VoxelTest, AGridOfMoreCellsThanMemoryHolds) {
  // 2^63 cells: the ids of the occupied cells are those of a small grid (a fuzzing finding, where
  // the map of every cell was asked for at once).
  const std::vector<float> cloud = {1.25f,   1.25f, 3000.25f, 0.5f,  1.3f,     1.2f,
                                    3000.4f, 0.25f, 1.25f,    1.25f, 5000.25f, 1.0f};
  // 1048576 / 0.5 is 2^21 cells an axis. The cloud occupies just two of them, which is all that
  // VF's 256 bytes hold.
  const Params10 p{{0.5f, 0.5f, 0.5f}, {0.0f, 0.0f, 0.0f}, {1048576.0f, 1048576.0f, 1048576.0f}, 8.0f, 4.0f};
  const FixtureFeature vf = VoxelFeatures(32, 1, {1.0f / 64, 1.0f, 1.0f, 1.0f}, {});
  const FixtureModel m = CpuSegmentModel({Feature("points", 5, {1, 1, 3, 4}, 1)},
                                         {vf, Feature("vc", 3, {1, 1, 4, 4}, 2)}, 17, Block10(p), 1, 0);
  const uint8_t* segment = StartAtCpuSegment(m, {Bytes(cloud)});
  ASSERT_EQ(qxrtRunCpuSegmentGather(kRiId, segment), qxrtSuccess);
  const Expected want = Walk10(cloud, p, 32, 256, 16, 4, 1.0f / 64);
  EXPECT_EQ(Difference(Features(256), want.vf), "");
  EXPECT_EQ(Coordinates(16), want.vc);
  // Rows are z, 0, y, x. The first two points share a cell: 3000.25 and 3000.4 both give z 6000,
  // while 1.25, 1.3 and 1.2 all give 2.
  EXPECT_EQ(Coordinates(8), (std::vector<int32_t>{6000, 0, 2, 2, 10000, 0, 2, 2}));
}

TEST_F(VoxelTest, Refusals) {
  // The segment's own counts give 52; a block too short for its lists 24.
  const Params10 p{{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, {2.0f, 2.0f, 2.0f}, 4.0f, 4.0f};
  std::vector<uint32_t> short_block = Block10(p);
  // Cuts off the last two words, the point and voxel limits.
  short_block.resize(9);
  const FixtureFeature vf = VoxelFeatures(32, 1, {1.0f, 1.0f, 1.0f, 1.0f}, {});
  FixtureModel m = CpuSegmentModel({Feature("points", 5, {1, 1, 4, 4}, 1)}, {vf, Feature("vc", 3, {1, 1, 4, 4}, 2)}, 17,
                                   short_block, 1, 0);
  const uint8_t* segment = StartAtCpuSegment(m, {Bytes(std::vector<float>(16, 0.5f))});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRunCpuSegmentGather(kRiId, segment), qxrtErrorIllegalCPUOperator);
  ::testing::internal::GetCapturedStderr();
  Restart();
  // The block is whole again and VC is left out, so the number of outputs alone causes this
  // refusal.
  m = CpuSegmentModel({Feature("points", 5, {1, 1, 4, 4}, 1)}, {vf}, 17, Block10(p), 1, 0);
  segment = StartAtCpuSegment(m, {Bytes(std::vector<float>(16, 0.5f))});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRunCpuSegmentGather(kRiId, segment), qxrtErrorIncompatibleVersion);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Output(0)[0], 0xAB);
}

}  // namespace
}  // namespace qxdk
