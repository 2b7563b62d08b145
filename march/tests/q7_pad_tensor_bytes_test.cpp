// The first generation's pad tensor lowering run on the SRAM byte model over counting data:
// constant and edge padding of the worked shapes and of random small ones, whole outputs and w
// slices of wider ones, give what numpy-style padding gives, and no byte outside the written
// region of the output and the pad's buffers changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "march/tests/q7_pad_fixture.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::MakePadFixture;
using ::qxdk::march_test::PaddedDims;
using ::qxdk::march_test::PadFixture;
using ::qxdk::march_test::PadShape;
using ::qxdk::march_test::RealQ7Config;
using ::qxdk::march_test::ReferencePad;
using ::qxdk::testing::ElementIndex;
using ::qxdk::testing::Iota;
using ::qxdk::testing::SramModel;

constexpr uint8_t kFill = 0xA5;

class Q7PadTensorBytesTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }
};

std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

std::string Describe(const PadShape& s) {
  std::string text = std::string(s.mode == 0 ? "constant " + std::to_string(s.value) : "edge") + " pad of " +
                     s.in_dims.ToString(true) + " by top " + std::to_string(s.top) + ", bottom " +
                     std::to_string(s.bottom) + ", left " + std::to_string(s.left) + ", right " +
                     std::to_string(s.right);
  if (s.slice_w != 0) {
    text += ", slice [" + std::to_string(s.slice_at) + ", " + std::to_string(s.slice_at + s.slice_w) + ")";
  }
  return text;
}

// Runs the lowered pad of `shape` on the model and compares the output root with the reference.
void RunAndCompare(const Q7Q7AConfig& march, const PadShape& shape) {
  SCOPED_TRACE(Describe(shape));
  SramModel model(march, kFill);
  const PadFixture f = MakePadFixture(march, model, shape);
  const std::vector<int64_t> input = Iota(shape.in_dims.reduceMultiply());
  model.Write(*f.x, input);
  if (shape.mode == 0 && shape.value == 0) {
    // Value 0 leaves the padding that shares a block column with data unwritten: the output and
    // the buffers start zeroed.
    for (const auto& t : {f.yr, f.s1, f.s2}) {
      if (t != nullptr) model.Write(*t, std::vector<int64_t>(t->GetRealDim().reduceMultiply(), 0));
    }
  }
  const std::vector<int64_t> out_before = model.Read(*f.yr);
  const std::vector<uint8_t> before = model.bytes();
  const Roi written = f.pad->GetOutputWrittenRoi();

  model.Run(march.TransformInsts({f.pad}));

  const std::vector<int64_t> want = ReferencePad(input, shape);
  const std::vector<int64_t> got = model.Read(*f.yr);
  const T4<uint32_t> dims = PaddedDims(shape);
  const T4<int32_t> end = written.OuterEndCoord();
  for (int32_t n = 0; n < static_cast<int32_t>(dims.n); ++n)
    for (int32_t h = 0; h < static_cast<int32_t>(dims.h); ++h)
      for (int32_t w = 0; w < static_cast<int32_t>(dims.w); ++w)
        for (int32_t c = 0; c < static_cast<int32_t>(dims.c); ++c) {
          const bool inside = w >= written.coord.w && w < end.w;
          const size_t i = ElementIndex(dims, {n, h, w, c});
          ASSERT_EQ(got[i], inside ? want[i] : out_before[i]) << "at " << T4<int32_t>(n, h, w, c).ToString(true);
        }
  EXPECT_EQ(model.Read(*f.x), input);

  std::vector<uint64_t> allowed = model.RegionAddresses(*f.yr, written);
  for (const auto& buffer : {f.s1, f.s2}) {
    if (buffer == nullptr) continue;
    const std::vector<uint64_t> b = model.RegionAddresses(*buffer, Roi({0, 0, 0, 0}, buffer->GetAlignedDim()));
    allowed.insert(allowed.end(), b.begin(), b.end());
  }
  std::sort(allowed.begin(), allowed.end());
  for (uint64_t address : model.ChangedSince(before)) {
    ASSERT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address)) << "byte " << address << " changed";
  }
}

PadShape Shape(T4<uint32_t> in, uint32_t top, uint32_t bottom, uint32_t left, uint32_t right, int32_t mode,
               int32_t value) {
  PadShape s;
  s.in_dims = in;
  s.top = top;
  s.bottom = bottom;
  s.left = left;
  s.right = right;
  s.mode = mode;
  s.value = value;
  s.buffers = 2;
  return s;
}

PadShape Sliced(PadShape s, uint32_t at, uint32_t width) {
  s.slice_at = at;
  s.slice_w = width;
  return s;
}

PadShape WithBuffers(PadShape s, uint32_t buffers) {
  s.buffers = buffers;
  return s;
}

TEST_P(Q7PadTensorBytesTest, WorkedShapes) {
  const PadShape kCases[] = {
      Shape({1, 3, 16, 8}, 1, 1, 3, 3, 0, 0),
      Shape({1, 3, 16, 8}, 1, 1, 3, 3, 0, 5),
      Shape({1, 3, 16, 8}, 1, 1, 3, 3, 1, 0),
      Shape({1, 2, 16, 8}, 2, 0, 8, 0, 1, 0),
      Shape({2, 2, 16, 5}, 1, 0, 8, 8, 0, 3),
      Shape({1, 2, 2, 4}, 0, 0, 3, 3, 0, -2),
      Shape({1, 2, 2, 4}, 0, 0, 3, 3, 0, 0),
      Shape({1, 2, 2, 4}, 1, 2, 3, 3, 1, 0),
      Shape({1, 2, 2, 4}, 1, 0, 3, 12, 0, 5),
      Shape({1, 2, 2, 4}, 1, 0, 3, 12, 1, 0),
      Sliced(Shape({1, 2, 22, 8}, 0, 0, 4, 4, 0, 0), 8, 16),
      Sliced(Shape({1, 2, 22, 8}, 0, 0, 4, 4, 0, 5), 8, 16),
      Sliced(Shape({1, 2, 22, 8}, 1, 1, 4, 4, 1, 0), 8, 16),
      // Slices that take a mixed column or the right band with them.
      Sliced(Shape({1, 2, 12, 3}, 1, 1, 13, 5, 0, 5), 8, 16),
      Sliced(Shape({1, 2, 12, 3}, 1, 1, 13, 5, 0, 0), 8, 16),
      Sliced(Shape({1, 2, 12, 3}, 1, 1, 13, 5, 1, 0), 8, 16),
      Sliced(Shape({2, 2, 16, 6}, 1, 0, 4, 6, 0, 7), 8, 18),
      Sliced(Shape({2, 2, 16, 6}, 1, 0, 4, 6, 1, 0), 8, 18),
      // Slices of a pad with right padding that end inside the data (a tile of the pad's output):
      // the column where they end holds data alone, copied without the buffers the pad's right
      // padding needs elsewhere, which a pad whose whole output has no mixed column lacks.
      WithBuffers(Sliced(Shape({1, 2, 32, 4}, 0, 0, 0, 6, 0, 3), 8, 13), 1),
      WithBuffers(Sliced(Shape({1, 2, 32, 4}, 0, 0, 0, 6, 0, 3), 0, 5), 1),
      Sliced(Shape({1, 2, 20, 4}, 0, 0, 0, 6, 0, 5), 8, 13),
      // Slices that lie in a wide left padding alone and end inside a block (the part of the
      // pad's output that a tile reads, as a resize far before its map does): padding to their
      // end, with no block where the padding meets the data, so an edge pad whose padding ends on
      // a block needs no buffer.
      WithBuffers(Sliced(Shape({1, 3, 10, 4}, 2, 1, 24, 0, 1, 0), 0, 11), 0),
      WithBuffers(Sliced(Shape({1, 3, 10, 4}, 2, 1, 24, 0, 1, 0), 8, 13), 0),
      WithBuffers(Sliced(Shape({1, 3, 10, 4}, 2, 1, 24, 0, 1, 0), 0, 24), 0),
      Sliced(Shape({1, 3, 10, 4}, 2, 1, 24, 3, 0, 5), 0, 11),
      Sliced(Shape({1, 3, 10, 4}, 2, 1, 24, 3, 0, 0), 8, 13),
  };
  for (const PadShape& shape : kCases) RunAndCompare(config(), shape);
}

TEST_P(Q7PadTensorBytesTest, RandomSmallShapes) {
  std::mt19937 random(std::string(GetParam()) == "Q7A" ? 77u : 7u);
  const auto pick = [&](uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(random);
  };
  for (int i = 0; i < 60; ++i) {
    const int32_t mode = i % 3 == 2 ? 1 : 0;
    const int32_t value = mode == 1 ? 0 : (i % 3 == 0 ? 0 : 5);
    PadShape shape = Shape({pick(1, 2), pick(1, 3), pick(1, 20), pick(1, 9)}, pick(0, 2), pick(0, 2), pick(0, 12),
                           pick(0, 12), mode, value);
    if (i % 2 == 1) {
      // A w slice of the padded root that starts on a block and holds at least one data column.
      const uint32_t width = PaddedDims(shape).w;
      const uint32_t data_end = shape.left + shape.in_dims.w;
      const uint32_t at = pick(0, (data_end - 1) / 8) * 8;
      const uint32_t first = std::max(at + 1, shape.left + 1);
      shape.slice_at = at;
      shape.slice_w = pick(first, width) - at;
    }
    RunAndCompare(config(), shape);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7PadTensorBytesTest, ::testing::ValuesIn(march_test::kQ7Marches), MarchName);

}  // namespace
}  // namespace qxdk
