// The first generation's resizer: the bilinear resampler against its fixed-point formula, the
// fill's region handling (padding, nearest edge, even chroma regions), its warnings and refusals,
// and the hand-over of the output planes.
#include "sim/q7_resizer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <numeric>

#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// The resampler's arithmetic written out for a region inside the image: 8 fraction bits, 8 weight
// bits, the horizontal blend floored to pixels, then the vertical blend floored.
uint8_t Expected(const std::vector<uint8_t>& in, int32_t width, int32_t height, int64_t y_pos, int64_t x_pos) {
  const auto at = [&](int64_t r, int64_t c) {
    r = std::min<int64_t>(r, height - 1);
    c = std::min<int64_t>(c, width - 1);
    return int32_t{in[r * width + c]};
  };
  const int64_t r = y_pos / 256;
  const int64_t c = x_pos / 256;
  const int32_t wy = static_cast<int32_t>(y_pos % 256);
  const int32_t wx = static_cast<int32_t>(x_pos % 256);
  const int32_t top = ((256 - wx) * at(r, c) + wx * at(r, c + 1)) / 256;
  const int32_t bottom = ((256 - wx) * at(r + 1, c) + wx * at(r + 1, c + 1)) / 256;
  return static_cast<uint8_t>(((256 - wy) * top + wy * bottom) / 256);
}

TEST(ResampleBilinearTest, RampsFollowTheFixedPointFormula) {
  std::vector<uint8_t> in(64);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) in[r * 8 + c] = static_cast<uint8_t>(29 * r + 3 * c + (r * c) % 7);
  }
  const T4<uint32_t> extent(1, 8, 8, 1);
  for (const auto& [step_h, step_w] : {std::pair{200, 300}, std::pair{256, 256}, std::pair{511, 130}}) {
    const T4<uint32_t> out_extent(1, 5, 6, 1);
    const std::vector<uint8_t> out =
        ResampleBilinear(in, extent, {16, 40}, {0, 0}, {7, 7}, {step_h, step_w}, {8, 8}, 8, true, true, false, {0},
                         out_extent, {T4<uint32_t>(0, 0, 0, 0), out_extent});
    ASSERT_EQ(out.size(), 30u);
    for (uint32_t j = 0; j < 5; ++j) {
      for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(out[j * 6 + i], Expected(in, 8, 8, 16 + int64_t{j} * step_h, 40 + int64_t{i} * step_w))
            << step_h << " " << step_w << " at " << j << "," << i;
      }
    }
  }
  // Only the window is computed; a wrong pad list or input size is refused.
  const T4<uint32_t> out_extent(1, 2, 2, 1);
  const std::vector<uint8_t> part =
      ResampleBilinear(in, extent, {256, 256}, {0, 0}, {7, 7}, {256, 256}, {8, 8}, 8, true, true, false, {0},
                       out_extent, {T4<uint32_t>(0, 1, 0, 0), T4<uint32_t>(1, 1, 2, 1)});
  EXPECT_EQ(part, (std::vector<uint8_t>{0, 0, in[2 * 8 + 1], in[2 * 8 + 2]}));
  EXPECT_DEATH(ResampleBilinear(in, extent, {0, 0}, {0, 0}, {7, 7}, {256, 256}, {8, 8}, 8, true, true, false, {},
                                out_extent, {T4<uint32_t>(0, 0, 0, 0), out_extent}),
               "internal error: Invalid pad_values size");
  EXPECT_DEATH(ResampleBilinear(std::vector<uint8_t>(63), extent, {0, 0}, {0, 0}, {7, 7}, {256, 256}, {8, 8}, 8, true,
                                true, false, {0}, out_extent, {T4<uint32_t>(0, 0, 0, 0), out_extent}),
               "internal error: \n");
}

class Q7ResizerFillTest : public ::testing::Test {
 protected:
  Q7ResizerFillTest() : simulator_(MakeMarchConfig(kMarchQ7), 0), y_(16 * 16), uv_(8 * 16) {
    std::iota(y_.begin(), y_.end(), uint8_t{0});
    for (size_t i = 0; i < uv_.size(); ++i) uv_[i] = static_cast<uint8_t>(i % 2 == 0 ? 10 + i / 2 : 100 + i / 2);
  }
  // A request over the 16 x 16 image (stride 16) for the region top/left .. bottom/right.
  ResizerFillRequest Request(int32_t top, int32_t left, int32_t bottom, int32_t right, bool colour) {
    ResizerFillRequest request;
    request.image = y_.data();
    request.chroma = colour ? uv_.data() : nullptr;
    request.height = 16;
    request.width = 16;
    request.stride = 16;
    request.start_y = top * 256;
    request.start_x = left * 256;
    request.end_y = bottom;
    request.end_x = right;
    request.step_h = 256;
    request.step_w = 256;
    request.dst_height = static_cast<uint32_t>(bottom - top + 1);
    request.dst_width = static_cast<uint32_t>(right - left + 1);
    request.reserved = 0;
    request.padding_value = 128;
    return request;
  }
  void Fill(const ResizerFillRequest& request) {
    simulator_.resizer_buffer_free = 1;
    simulator_.FillResizerBuffer(request);
  }

  Q7Q7ASimulator simulator_;
  std::vector<uint8_t> y_;
  std::vector<uint8_t> uv_;
};

TEST_F(Q7ResizerFillTest, OneToOneCopiesTheRegion) {
  Fill(Request(2, 4, 9, 11, false));
  ASSERT_EQ(simulator_.resizer_y.size(), 64u);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) EXPECT_EQ(simulator_.resizer_y[r * 8 + c], y_[(2 + r) * 16 + 4 + c]);
  }
  EXPECT_EQ(simulator_.resizer_buffer_free, 0);
}

TEST_F(Q7ResizerFillTest, RowsAboveTheImageArePaddedOrRepeated) {
  // Top -2: two padded rows; Y takes 0 and U, V take 128.
  Fill(Request(-2, 0, 5, 7, true));
  EXPECT_EQ(simulator_.resizer_y[0], 0);
  EXPECT_EQ(simulator_.resizer_y[8 + 3], 0);
  EXPECT_EQ(simulator_.resizer_y[2 * 8 + 3], y_[3]);
  EXPECT_EQ(simulator_.resizer_u[0], 128);
  EXPECT_EQ(simulator_.resizer_v[1], 128);
  EXPECT_EQ(simulator_.resizer_u[4], uv_[0]);
  EXPECT_EQ(simulator_.resizer_v[4], uv_[1]);
  // With nearest padding they repeat row 0.
  ResizerFillRequest nearest = Request(-2, 0, 5, 7, true);
  nearest.nearest_padding = true;
  Fill(nearest);
  EXPECT_EQ(simulator_.resizer_y[3], y_[3]);
  EXPECT_EQ(simulator_.resizer_y[8 + 3], y_[3]);
  EXPECT_EQ(simulator_.resizer_u[0], uv_[0]);
}

TEST_F(Q7ResizerFillTest, OddRegionsAndWarnings) {
  // Gray: an odd left is used as it is, silently.
  ::testing::internal::CaptureStderr();
  Fill(Request(0, 3, 7, 10, false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(simulator_.resizer_y[0], y_[3]);
  // Colour: rounded down to even and warned once.
  ::testing::internal::CaptureStderr();
  Fill(Request(0, 3, 7, 10, true));
  Fill(Request(0, 3, 7, 10, true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: Velna resizer needs even ROI left, but 3, so expand to 2\n"
            "WARNING: Velna resizer needs even ROI right (exclusive), but 11, so expand to 12\n");
  EXPECT_EQ(simulator_.resizer_y[0], y_[2]);
  // An output above 256 per side is warned about and still produced whole.
  ResizerFillRequest wide = Request(0, 0, 15, 15, false);
  wide.dst_height = 300;
  wide.dst_width = 60;
  ::testing::internal::CaptureStderr();
  Fill(wide);
  Fill(wide);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: Velna resizer supports output H/W with no more than 256, but 300x60 is given. Will split the "
            "resizer output, but no guarantee that the result is the same as the predictor\n");
  EXPECT_EQ(simulator_.resizer_y.size(), 18000u);
}

TEST_F(Q7ResizerFillTest, RefusedFills) {
  ResizerFillRequest fraction = Request(0, 0, 7, 7, false);
  fraction.start_y = 0x180;
  EXPECT_EXIT(Fill(fraction), ExitedWithCode(2),
              "^ERROR: Velna resizer does not support non-integer ROI, but ROI top=1.5\n");
  // A second fill before the output was taken.
  Fill(Request(0, 0, 7, 7, false));
  EXPECT_EXIT(simulator_.FillResizerBuffer(Request(0, 0, 7, 7, false)), KilledBySignal(SIGABRT),
              "^Funccall error deteced\n$");
}

TEST_F(Q7ResizerFillTest, TakingTheOutput) {
  simulator_.resizer_y.assign(15, 1);
  simulator_.resizer_u = {1, 2, 3, 4, 5, 6};
  simulator_.resizer_v = {7, 8, 9, 10, 11, 12};
  simulator_.resizer_buffer_free = 0;
  const std::vector<uint8_t> image = TakeResizedImage(simulator_, 3, 5, true);
  ASSERT_EQ(image.size(), 45u);
  // Pixel (2, 4) takes chroma (1, 2).
  EXPECT_EQ(image[(2 * 5 + 4) * 3 + 1], 6);
  EXPECT_EQ(image[(2 * 5 + 4) * 3 + 2], 12);
  EXPECT_EQ(simulator_.resizer_buffer_free, 1);
  EXPECT_EQ(simulator_.resizer_u.size(), 6u);
  EXPECT_EXIT(TakeResizedImage(simulator_, 3, 4, true), KilledBySignal(SIGABRT), "^Instruction error detected\n$");
  simulator_.resizer_u.pop_back();
  EXPECT_EXIT(TakeResizedImage(simulator_, 3, 5, true), KilledBySignal(SIGABRT), "^Instruction error detected\n$");
  // Gray: the Y plane is taken over.
  EXPECT_EQ(TakeResizedImage(simulator_, 3, 5, false).size(), 15u);
  EXPECT_TRUE(simulator_.resizer_y.empty());
}

}  // namespace
}  // namespace qxdk
