// The scaler models and the chroma conversions: the output layout, the march dispatch, the Q7
// limit lines, the kernels and steps of both chips, and the vector forms against the formulas.
#include "sim/image_units/scaler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "sim/image_units/chroma_conversion.h"
#include "sim/image_units/qxsim.h"

namespace qxsim_ipu {
namespace {

// The window covers the whole image: the start stays 0 from the initialiser and the end is
// exclusive, so ed_w = w is the last permitted value.
crop_config Crop(uint32_t w, uint32_t h, uint32_t format = 3) {
  crop_config c{};
  c.input_format = format;
  c.h = h;
  c.w = w;
  c.ed_w = w;
  c.ed_h = h;
  c.crop_en = 1;
  return c;
}

// Here st_w and st_h hold the scaler's input size and ed_w and ed_h its output size, unlike
// crop_config, where the same names are the start and end of a window. Pre-scales and bypass flags
// stay 0.
scale_config Scale(uint32_t sw, uint32_t sh, uint32_t ow, uint32_t oh) {
  scale_config s{};
  s.st_w = sw;
  s.st_h = sh;
  s.ed_w = ow;
  s.ed_h = oh;
  return s;
}

struct Source {
  std::vector<uint8_t> y, u, v;
};

Source RandomSource(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 random(seed);
  Source s;
  s.y.resize(static_cast<size_t>(w) * h);
  // Both chroma planes have the full luma size, as 4:4:4 input needs. The fixed seed makes the
  // samples repeatable from run to run.
  s.u.resize(s.y.size());
  s.v.resize(s.y.size());
  for (auto* p : {&s.y, &s.u, &s.v}) {
    for (auto& b : *p) b = static_cast<uint8_t>(random());
  }
  return s;
}

TEST(ChromaConversionTest, RoundingEdgesAndSizes) {
  const uint8_t u[4] = {1, 2, 254, 255};
  const uint8_t v[4] = {0, 1, 0, 0};
  uint8_t uo[2] = {};
  uint8_t vo[2] = {};
  // Height comes before width in the arguments. Pairs are averaged with rounding up: (1 + 2 + 1)
  // >> 1 = 2, and (254 + 255 + 1) >> 1 = 255, whose sum of 510 does not fit in a byte.
  EXPECT_EQ(qxsimUvConvertYuv444ToYuv422sp(uo, vo, 1, 4, u, v), 0);
  EXPECT_EQ(uo[0], 2);
  EXPECT_EQ(uo[1], 255);
  EXPECT_EQ(vo[0], 1);
  uint8_t untouched[2] = {7, 7};
  // A single column forms no pair. The call still succeeds, and the 7s show that it writes
  // nothing.
  EXPECT_EQ(qxsimUvConvertYuv444ToYuv422sp(untouched, untouched, 1, 1, u, v), 0);
  EXPECT_EQ(untouched[0], 7);
  // Width 5: two outputs per row from columns 0-1 and 2-3; rows stay 5 long.
  const uint8_t five[10] = {10, 20, 30, 40, 99, 50, 60, 70, 80, 99};
  uint8_t out[4] = {};
  // The second row has to start at index 5, not 4, so that 50 and 60 give 55; starting one early
  // would mix in the 99. Both outputs may share a buffer because both inputs are the same.
  qxsimUvConvertYuv444ToYuv422sp(out, out, 2, 5, five, five);
  EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{15, 35, 55, 75}));
  // 4:2:2 to 4:2:0: height 1 writes nothing; height 3 averages rows 0 and 1 only.
  const uint8_t rows[6] = {10, 20, 11, 22, 200, 200};
  uint8_t r420[2] = {7, 7};
  qxsimUvConvertYuv422spToYuv420sp(r420, r420, 1, 4, rows, rows);
  EXPECT_EQ(r420[0], 7);
  qxsimUvConvertYuv422spToYuv420sp(r420, r420, 3, 4, rows, rows);
  EXPECT_EQ(r420[0], 11);
  EXPECT_EQ(r420[1], 21);
  // The interleaved 4 × 2 row: U0 V0 U1 V1.
  const uint8_t ui[4] = {1, 2, 3, 4};
  const uint8_t vi[4] = {10, 20, 30, 40};
  uint8_t row[4] = {};
  // U and V are averaged over the two rows and then interleaved: U0 = (1 + 3 + 1) >> 1 = 2, V0 =
  // (10 + 30 + 1) >> 1 = 20, then 3 and 30.
  UvConvertYuv422spToInterleaved420(row, ui, vi, 4, 2);
  EXPECT_EQ(std::vector<int>(row, row + 4), (std::vector<int>{2, 20, 3, 30}));
}

TEST(ChromaConversionTest, VectorFormsEqualTheFormulasForEveryWidth) {
  std::mt19937 random(8);
  // Running through all widths from 1 to 64 covers full vector blocks together with every short
  // remainder, where a vector loop and its scalar tail could disagree.
  for (int32_t width = 1; width <= 64; ++width) {
    const int32_t height = 3;
    std::vector<uint8_t> u(static_cast<size_t>(width) * height), v(u.size());
    for (auto& b : u) b = static_cast<uint8_t>(random());
    for (auto& b : v) b = static_cast<uint8_t>(random());
    const int32_t half = width / 2;
    // The extra element keeps the buffers from being empty at width 1, where half is 0.
    std::vector<uint8_t> uo(static_cast<size_t>(half) * height + 1, 0), vo(uo.size(), 0);
    qxsimUvConvertYuv444ToYuv422sp(uo.data(), vo.data(), height, width, u.data(), v.data());
    for (int32_t r = 0; r < height; ++r) {
      for (int32_t c = 0; c < half; ++c) {
        ASSERT_EQ(uo[r * half + c], (u[r * width + 2 * c] + u[r * width + 2 * c + 1] + 1) >> 1) << width;
        ASSERT_EQ(vo[r * half + c], (v[r * width + 2 * c] + v[r * width + 2 * c + 1] + 1) >> 1) << width;
      }
    }
    std::vector<uint8_t> u4(static_cast<size_t>(half) + 1, 0), v4(u4.size(), 0);
    // The same random data is read as two 4:2:2 rows of half samples each, so the second row
    // begins at index half and not at width.
    qxsimUvConvertYuv422spToYuv420sp(u4.data(), v4.data(), 2, width, u.data(), v.data());
    for (int32_t c = 0; c < half; ++c) {
      ASSERT_EQ(u4[c], (u[c] + u[half + c] + 1) >> 1) << width;
      ASSERT_EQ(v4[c], (v[c] + v[half + c] + 1) >> 1) << width;
    }
  }
}

TEST(ScalerKernelTest, LinearRowsStepsAndPreScales) {
  Plane out;
  // A step of 2048 is half a sample in units of 4096, giving positions 0, 0.5, 1, 1.5 and 2.
  // Position 1.5 yields 25.5, which is truncated to 25; the last position falls exactly on the
  // last sample.
  ScaleRowsLinear({10, 20, 31}, out, 2 * 4096 / 4, 1, 5, 3);
  EXPECT_EQ(out, (Plane{10, 15, 20, 25, 31}));
  // The step maps first sample to first and last to last: (in - 1) × 4096 / (out - 1), rounded
  // down. Here 1919 × 4096 / 1279 is 6145.6, whereas a plain ratio of the sizes would give 6144.
  EXPECT_EQ(ResizeStep(1920, 0, 1280), 6145u);
  EXPECT_EQ(ResizeStep(1080, 0, 720), 6146u);
  EXPECT_EQ(ResizeStep(1280, 0, 1920), 2729u);
  EXPECT_EQ(ResizeStep(720, 0, 1080), 2729u);
  EXPECT_EQ(ResizeStep(3840, 0, 1920), 8194u);
  EXPECT_EQ(ResizeStep(5, 0, 3), 8192u);
  // With a step of exactly two samples the Q7A form yields 0, 1, 3 where the common form below
  // yields 0, 2, 4: from the second output on it lies one sample earlier. The column form shows
  // the same shift, so the two kernels are not interchangeable.
  ScaleRowsLinearQ7A({0, 1, 2, 3, 4}, out, 8192, 1, 3, 5);
  EXPECT_EQ(out, (Plane{0, 1, 3}));
  ScaleRowsLinear({0, 1, 2, 3, 4}, out, 8192, 1, 3, 5);
  EXPECT_EQ(out, (Plane{0, 2, 4}));
  ScaleColumnsLinearQ7A({5, 6, 7, 8, 9}, out, 8192, 3, 1);
  EXPECT_EQ(out, (Plane{5, 6, 8}));
  // Rows 2, 3, 3, 4: two pair halvings give 2, the sum of four shifted by 2 gives 3.
  PreScaleRowsByPairs({2, 3, 3, 4}, out, 2, 4, 1);
  EXPECT_EQ(out, (Plane{2}));
  EXPECT_EQ((2 + 3 + 3 + 4) >> 2, 3);
  // Three halvings need eight rows; four rows give 4 >> 3 = 0 outputs and the plane ends up empty.
  PreScaleRowsByPairs({2, 3, 3, 4}, out, 3, 4, 1);
  EXPECT_EQ(out, (Plane{}));
  EXPECT_EQ(WidenChroma422To444({4, 5}, 2, 1), (Plane{4, 4, 5, 5}));
  // A step whose positions wrap below 0 or pass the row reads the row's first or last sample.
  ScaleRowsLinear({7, 8, 9}, out, 0xfffff000u, 1, 4, 3);
  for (int32_t v : out) EXPECT_TRUE(v >= 0 && v <= 9) << v;
  // Positions 0, 3 and 6 on a row of three samples: the last two lie past the end and hold the
  // last sample, 9.
  ScaleRowsLinear({7, 8, 9}, out, 3 * 4096, 1, 3, 3);
  EXPECT_EQ(out, (Plane{7, 9, 9}));
}

TEST(ScalerTest, MarchDispatchAndOutputLayout) {
  qxsim_handle_t handle = reinterpret_cast<qxsim_handle_t>(0x99);
  EXPECT_EQ(qxsimScalerInit(&handle, QXSIM_MARCH_V31, Crop(1920, 1080), Scale(1920, 1080, 1280, 720)), 11);
  EXPECT_EQ(handle, reinterpret_cast<qxsim_handle_t>(0x99));
  // A handle whose march word is not served: 11 from every function, nothing changed.
  qxsim_ipu::qxsim_scaler foreign(QXSIM_MARCH_V31, Crop(64, 64), Scale(64, 64, 64, 64));
  auto* f = reinterpret_cast<qxsim_handle_t>(&foreign);
  qxsim_image_t image{};
  EXPECT_EQ(qxsimScalerSetInput(f, nullptr, nullptr, nullptr), 11);
  EXPECT_EQ(qxsimScalerProcess(f), 11);
  EXPECT_EQ(qxsimScalerGetResult(f, &image), 11);
  EXPECT_EQ(qxsimScalerRelease(f), 11);

  const Source src = RandomSource(1920, 1080, 3);
  // 1280 is used as the stride unchanged, while 1300 is padded to 1312 and leaves 12 bytes behind
  // each row. The odd height 721 adds a half row at the end of the buffer.
  for (uint32_t ow : {1280u, 1300u}) {
    for (uint32_t march : {QXSIM_MARCH_Q7, QXSIM_MARCH_Q7A}) {
      scale_config s = Scale(1920, 1080, ow, 721);
      // The flag works in opposite senses on the two chips: on Q7A a value of 0 passes the row
      // through and 1 selects the resize, while on Q7 a value of 1 skips the resize.
      s.bypass_x = march == QXSIM_MARCH_Q7A ? 1 : 0;
      ASSERT_EQ(qxsimScalerInit(&handle, march, Crop(1920, 1080), s), 0);
      ASSERT_EQ(qxsimScalerSetInput(handle, src.y.data(), src.u.data(), src.v.data()), 0);
      ::testing::internal::CaptureStderr();
      ASSERT_EQ(qxsimScalerProcess(handle), 0);
      ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(qxsimScalerGetResult(handle, &image), 0);
      const uint32_t stride = ow == 1280 ? 1280 : 1312;
      EXPECT_EQ(image.stride, stride);
      EXPECT_EQ(image.width, ow);
      EXPECT_EQ(image.height, 721u);
      EXPECT_EQ(image.uv_addr - image.y_addr, static_cast<uint64_t>(stride) * 721);
      const auto* bytes = reinterpret_cast<const uint8_t*>(image.y_addr);
      // The buffer holds 721 × 1.5 = 1081.5 rows. Luma takes 721 of them and chroma 721 / 2 = 360,
      // so half a row remains that no sample fills.
      const size_t total = static_cast<size_t>(721) * 3 * stride / 2;
      int gap_nonzero = 0;
      for (uint32_t r = 0; r < 721 + 360; ++r) {
        for (uint32_t c = ow; c < stride; ++c) gap_nonzero += bytes[static_cast<size_t>(r) * stride + c] != 0;
      }
      EXPECT_EQ(gap_nonzero, 0) << ow;
      // The last half row of an odd height is 0.
      for (size_t i = static_cast<size_t>(721 + 360) * stride; i < total; ++i) ASSERT_EQ(bytes[i], 0) << i;
      // Guards the zero checks above, which a completely empty output would pass as well.
      EXPECT_NE(bytes[0] + bytes[1] + bytes[2], 0);
      EXPECT_EQ(qxsimScalerRelease(handle), 0);
    }
  }
}

TEST(ScalerDeathTest, HandleOfTheWrongClass) {
  qxsim_handle_t handle = nullptr;
  ASSERT_EQ(qxsimScalerInit(&handle, QXSIM_MARCH_Q7, Crop(64, 64), Scale(64, 64, 64, 64)), 0);
  // Changing the march word sends a Q7 object down the Q7A path, where the class check must stop
  // the program before the object is used as the wrong type.
  reinterpret_cast<qxsim_ipu::qxsim_scaler*>(handle)->march = QXSIM_MARCH_Q7A;
  EXPECT_DEATH(qxsimScalerProcess(handle), "q7a scaler handle is uninitialized when calling process function!");
  EXPECT_DEATH(qxsimScalerRelease(handle), "q7 scaler handle is uninitialized when calling process function!");
  // The death statements run in a child process, so the handle still exists here. The march has to
  // be restored first, or this release would end the test program too.
  reinterpret_cast<qxsim_ipu::qxsim_scaler*>(handle)->march = QXSIM_MARCH_Q7;
  EXPECT_EQ(qxsimScalerRelease(handle), 0);
}

std::string Q7Lines(const crop_config& crop, const scale_config& scale, int* status = nullptr) {
  const Source src = RandomSource(std::min(crop.w, 4096u), std::min(crop.h, 4096u), 1);
  std::vector<uint8_t> luma(static_cast<size_t>(scale.ed_w) * scale.ed_h), chroma(luma.size());
  ::testing::internal::CaptureStderr();
  // Calls the model directly, without a handle, so stderr holds the model's own lines. The source
  // planes follow the crop input size and the outputs the scaler's output size.
  const int s =
      qxsim_q7_ipu::Q7ScalerModel(luma.data(), chroma.data(), src.y.data(), src.u.data(), src.v.data(), crop, scale);
  if (status != nullptr) *status = s;
  return ::testing::internal::GetCapturedStderr();
}

TEST(ScalerQ7Test, LimitLinesAndTheSizeWarning) {
  // The odd height carries over into the window, since Crop sets the end to the image height. Both
  // lines are expected, so the check goes on after the first violation and reports all it finds.
  crop_config crop = Crop(1920, 1081);
  int status = 0;
  EXPECT_EQ(Q7Lines(crop, Scale(1920, 1080, 1280, 720), &status),
            "IPU crop module input image height is odd! 1081%2 != 0 \n"
            "IPU crop module output height or width is odd! output h = 1081, output w = 1920\n");
  EXPECT_EQ(status, 44);
  crop = Crop(1920, 1080);
  // Only the window end moves: it is one past the 1080 rows of the image and at the same time
  // makes the window height odd, which gives two lines from one change.
  crop.ed_h = 1081;
  EXPECT_EQ(Q7Lines(crop, Scale(1920, 1080, 1280, 720)),
            "IPU crop module end h exceeded limit! 1081 > 1080\n"
            "IPU crop module output height or width is odd! output h = 1081, output w = 1920\n");
  struct Case {
    uint32_t ow, oh;
    std::string want;
  };
  // The accepted output runs from 1280 × 720 to 2560 × 1440, both ends included. The first case
  // sits on the upper limit and the others step past one limit by a single sample, so each gives
  // just one line.
  const Case kCases[] = {
      {2560, 1440, ""},
      {2561, 1440, "IPU scaler output image width exceed limit! 2561 > 2560\n"},
      {2560, 1441, "IPU scaler output image height exceed limit! 1441 > 1440\n"},
      {1279, 720, "IPU scaler output image width exceed limit! 1279 < 1280\n"},
      {1280, 719, "IPU scaler output image height exceed limit! 719 < 720\n"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Q7Lines(Crop(1920, 1080), Scale(1920, 1080, c.ow, c.oh), &status), c.want) << c.ow << "x" << c.oh;
    EXPECT_EQ(status, c.want.empty() ? 0 : 44);
  }
  // A crop window of 1920 × 1088 for a scaler input of 1920 × 1080: the warning, then the run.
  crop = Crop(1920, 1088);
  // The crop window has eight rows more than the scaler reads. All reads stay inside the window,
  // so the mismatch is reported but the run still returns 0.
  EXPECT_EQ(Q7Lines(crop, Scale(1920, 1080, 1280, 720), &status),
            "WARNING: IPU scaler input size does not match crop module output size! 1088x1920 != 1080x1920. This may "
            "cause undefined IPU behavior! \n");
  EXPECT_EQ(status, 0);
  // An input larger than the window would read past it: the warning, then no output.
  EXPECT_THAT(Q7Lines(Crop(1920, 1080), Scale(1920, 1088, 1280, 720), &status), ::testing::StartsWith("WARNING"));
  EXPECT_EQ(status, 44);
}

TEST(ScalerQ7Test, UnscaledCopyKeepsTheImage) {
  // Output equal to the input (1280 × 720), steps of 4096: the luma is the source.
  const Source src = RandomSource(1280, 720, 4);
  std::vector<uint8_t> luma(1280 * 720), chroma(1280 * 360);
  crop_config crop = Crop(1280, 720);
  // Equal sizes give 1279 × 4096 / 1279 = 4096, one sample per output with no fraction, so
  // interpolation never mixes neighbours.
  EXPECT_EQ(qxsim_q7_ipu::Q7ScalerModel(luma.data(), chroma.data(), src.y.data(), src.u.data(), src.v.data(), crop,
                                        Scale(1280, 720, 1280, 720)),
            0);
  EXPECT_EQ(luma, src.y);
  // Pre-scale 1 with a bypassed resize: pair sums shifted by one, truncating (3 and 4 give 3).
  scale_config s = Scale(2560, 720, 1280, 720);
  // One pair halving already takes 2560 columns to the 1280 wanted, so the resize can be bypassed.
  // The first two samples are set by hand: (3 + 4) >> 1 = 3, where rounding would give 4.
  s.pre_scale_x = 1;
  s.bypass_x = 1;
  Source wide = RandomSource(2560, 720, 5);
  wide.y[0] = 3;
  wide.y[1] = 4;
  std::vector<uint8_t> l2(1280 * 720), c2(1280 * 360);
  EXPECT_EQ(qxsim_q7_ipu::Q7ScalerModel(l2.data(), c2.data(), wide.y.data(), wide.u.data(), wide.v.data(),
                                        Crop(2560, 720), s),
            0);
  EXPECT_EQ(l2[0], 3);
}

TEST(ScalerQ7ATest, PathsAndRefusals) {
  const Source src = RandomSource(1280, 720, 6);
  std::vector<uint8_t> luma(1280 * 720, 0), chroma(1280 * 360, 0);
  scale_config s = Scale(1280, 720, 1280, 720);  // pass-through: bypass_x 0
  EXPECT_EQ(qxsim_q7a_ipu::Q7AScalerModel(luma.data(), chroma.data(), src.y.data(), src.u.data(), src.v.data(),
                                          Crop(1280, 720), s),
            0);
  EXPECT_EQ(luma, src.y);
  // Configurations without a defined result give no output.
  std::vector<uint8_t> untouched(1280 * 720, 5);
  // An output of 1 leaves 1 - 1 = 0 as the divisor in the step formula, for columns and for rows.
  // The third case asks for half the width while bypass_x is 0, which passes rows through and
  // cannot change their length.
  for (scale_config bad : {Scale(1280, 720, 1, 720), Scale(1280, 720, 1280, 1), Scale(1280, 720, 640, 720)}) {
    EXPECT_EQ(qxsim_q7a_ipu::Q7AScalerModel(untouched.data(), chroma.data(), src.y.data(), src.u.data(), src.v.data(),
                                            Crop(1280, 720), bad),
              44);
  }
  crop_config backwards = Crop(1280, 720);
  // The window ends before it starts. Text printed for it is captured and dropped, as this test
  // fixes only the status and the unchanged output.
  backwards.st_w = 100;
  backwards.ed_w = 50;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxsim_q7a_ipu::Q7AScalerModel(untouched.data(), chroma.data(), src.y.data(), src.u.data(), src.v.data(),
                                          backwards, s),
            44);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(untouched, std::vector<uint8_t>(1280 * 720, 5));
  // Reducing with PY = 3: the pair pre-scale leaves zeros.
  scale_config reduce = Scale(1280, 720, 640, 90);
  reduce.bypass_x = 1;
  reduce.pre_scale_y = 3;
  // Filling the buffers with 9 shows that the zeros are written by the model and not left over
  // from the allocation. The height fits the pre-scale: 720 >> 3 = 90 rows.
  std::vector<uint8_t> l3(640 * 90, 9), c3(640 * 45, 9);
  EXPECT_EQ(qxsim_q7a_ipu::Q7AScalerModel(l3.data(), c3.data(), src.y.data(), src.u.data(), src.v.data(),
                                          Crop(1280, 720), reduce),
            0);
  EXPECT_EQ(l3, std::vector<uint8_t>(640 * 90, 0));
}

}  // namespace
}  // namespace qxsim_ipu
