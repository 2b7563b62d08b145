// The Q7 and Q7A pyramid models: set-up geometry and buffers, input planes, processing, results,
// the per-plane entry, and the two models against each other.
#include <gtest/gtest.h>

#include <random>

#include "sim/image_units/pyramid_filters.h"
#include "sim/image_units/pyramid_q7.h"
#include "sim/image_units/pyramid_q7a.h"
#include "sim/image_units/qxsim.h"
#include "sim/image_units/tests/pyramid_test_support.h"

namespace qxsim_ipu {
namespace {

using qxsim_q7_ipu::qxsim_pyramid_q7;
using qxsim_q7a_ipu::qxsim_pyramid_q7a;
using testing::BaseConfig;
using testing::FirstGenerationConfig;
using testing::Image;
using testing::RandomImage;

// A refused configuration is recorded as a test failure but does not stop the test, and the
// returned handle is then null. The caller owns the handle and ends it with qxsimPyramidRelease.
qxsim_handle_t Create(uint32_t march, const FirstGenerationConfig& c) {
  qxsim_handle_t handle = nullptr;
  EXPECT_EQ(qxsimPyramidInit(&handle, march, c.control, c.down, c.up), 0);
  return handle;
}

// A model made without the configuration check, for records that only the check refuses.
qxsim_handle_t CreateUnchecked(uint32_t march, const FirstGenerationConfig& c) {
  // The pointer is held as the base class before it becomes a handle, because ModelOf casts the
  // handle back to qxsim_pyramid. Casting the derived pointer directly would rely on both having
  // the same address.
  qxsim_pyramid* model = nullptr;
  if (march == QXSIM_MARCH_Q7) {
    model = new qxsim_pyramid_q7(c.control, c.down, c.up);
  } else {
    model = new qxsim_pyramid_q7a(c.control, c.down, c.up);
  }
  return reinterpret_cast<qxsim_handle_t>(model);
}

// Gives access to the model's own buffers and tables. The handle must hold exactly the class asked
// for, since a failed dynamic_cast yields null and is dereferenced here. The reference ends with
// the release of the handle.
template <typename T>
T& ModelOf(qxsim_handle_t handle) {
  return *dynamic_cast<T*>(reinterpret_cast<qxsim_pyramid*>(handle));
}

TEST(PyramidQ7SetUpTest, BuffersOfTheBaseAndRoiLayers) {
  FirstGenerationConfig c = BaseConfig(1920, 1080, 23);
  qxsim_handle_t handle = Create(QXSIM_MARCH_Q7, c);
  auto& m = ModelOf<qxsim_pyramid_q7>(handle);
  // Layer 4 halves the input to 960 × 540. Its separate chroma planes take a quarter of the luma
  // size each, and the interleaved plane takes half.
  EXPECT_EQ(m.ds_layer_y[4].size(), 540u * 960);
  EXPECT_EQ(m.ds_layer_u[4].size(), 540u * 960 / 4);
  EXPECT_EQ(m.ds_uv[4].size(), 540u * 960 / 2);
  EXPECT_EQ(m.ds_layer_y[20].size(), 2048u);  // 60 × 33: 32 rows of 64 bytes
  for (int k : {1, 2, 3, 5, 23}) EXPECT_TRUE(m.ds_layer_y[k].empty()) << k;
  qxsimPyramidRelease(handle);

  c = BaseConfig(1920, 1080, 4);
  c.down.roi[0] = {7, 5, 1000, 600, 64};  // layer 1
  // Up-sampling 100 × 50 at factor 32 gives 99·64/32 + 1 = 199, even 198, by 98 rows. A row is
  // padded to 208 bytes, so luma needs 98·208 = 20384 bytes, and chroma a quarter and a half of
  // that.
  c.up.roi[0] = {0, 0, 100, 50, 32};
  c.control.us_layer_en = 1;
  handle = Create(QXSIM_MARCH_Q7, c);
  auto& n = ModelOf<qxsim_pyramid_q7>(handle);
  EXPECT_TRUE(n.ds_layer_y[8].empty());
  EXPECT_EQ(n.ds_src_w[7], 960);  // the tables of layers above ds_layer_en are filled
  // 1000 × 600 at factor 64 gives 999·64/128 + 1 = 500 by 300. Rows are padded to 512 bytes, and
  // 300·512 = 153600.
  EXPECT_EQ(n.ds_layer_y[1].size(), 153600u);
  EXPECT_EQ(n.ds_layer_u[1].size(), 38400u);
  EXPECT_EQ(n.ds_uv[1].size(), 76800u);
  // The chroma region is the luma region halved with the remainder dropped: left 7 gives 3 and top
  // 5 gives 2.
  EXPECT_EQ(n.ds_roi_l_uv[0], 3);
  EXPECT_EQ(n.ds_roi_t_uv[0], 2);
  EXPECT_EQ(n.ds_src_w_uv[0], 500);
  EXPECT_EQ(n.us_y[0].size(), 20384u);
  EXPECT_EQ(n.us_u[0].size(), 5096u);
  EXPECT_EQ(n.us_uv[0].size(), 10192u);
  qxsimPyramidRelease(handle);
}

TEST(PyramidQ7ASetUpTest, LayerGeometry) {
  FirstGenerationConfig c = BaseConfig(1920, 1080, 4);
  qxsim_handle_t handle = Create(QXSIM_MARCH_Q7A, c);
  auto& m = ModelOf<qxsim_pyramid_q7a>(handle);
  // In this model the base layers are enabled up to 20 even though ds_layer_en is 4. The Q7 model
  // gives layer 8 no buffer with the same setting.
  for (int k : {0, 4, 8, 12, 16, 20}) EXPECT_EQ(m.ds_layer[k].enable, 1) << k;
  EXPECT_EQ(m.ds_layer[4].out_w, 960);
  EXPECT_EQ(m.ds_layer[4].out_h, 540);
  EXPECT_EQ(m.ds_layer[20].out_w, 60);
  // 1080 rows halved five times leave 33, which is rounded down to 32.
  EXPECT_EQ(m.ds_layer[20].out_h, 32);
  for (int k : {1, 2, 3, 5, 23}) {
    EXPECT_EQ(m.ds_layer[k].enable, 0) << k;
    EXPECT_TRUE(m.ds_y[k].empty()) << k;
  }
  qxsimPyramidRelease(handle);

  // A width of 1936 makes layer 8 484 wide, which is not a multiple of 16, so its rows are padded
  // to 496 and the padding becomes visible in the buffer size.
  c = BaseConfig(1936, 1080, 8);
  c.down.roi[0] = {0, 0, 1000, 600, 64};
  c.down.roi[6] = {0, 0, 100, 100, 16};  // layer 9, above ds_layer_en
  c.control.ds_uv_bypass = 0;
  c.up.roi[0] = {0, 0, 100, 50, 32};
  c.up.roi[1] = {0, 0, 100, 50, 32};
  c.up.roi[2] = {0, 0, 100, 50, 32};
  c.control.us_layer_en = 2;
  handle = Create(QXSIM_MARCH_Q7A, c);
  auto& n = ModelOf<qxsim_pyramid_q7a>(handle);
  EXPECT_EQ(n.ds_layer[8].out_w, 484);
  EXPECT_EQ(n.ds_y[8].size(), static_cast<size_t>(n.ds_layer[8].out_h) * 496);
  EXPECT_EQ(n.ds_layer[1].out_w, 500);
  EXPECT_EQ(n.ds_layer[1].out_h, 300);
  // At set-up the chroma size is two more than the size rule gives: 500 × 300 at factor 64 makes
  // 250 × 150, stored as 252 × 152. The up-sampling layer does the same, with 99 × 49 stored as
  // 101 × 51.
  EXPECT_EQ(n.ds_layer_uv[1].out_w, 252);
  EXPECT_EQ(n.ds_layer_uv[1].out_h, 152);
  EXPECT_EQ(n.ds_y[1].size(), 300u * 512);
  EXPECT_EQ(n.ds_u[1].size(), 152u * 256);
  EXPECT_EQ(n.ds_layer[9].enable, 0);
  EXPECT_EQ(n.us_layer[0].out_w, 198);
  EXPECT_EQ(n.us_layer[0].out_h, 98);
  EXPECT_EQ(n.us_y[0].size(), 98u * 208);
  EXPECT_EQ(n.us_layer_uv[0].out_w, 101);
  EXPECT_EQ(n.us_layer_uv[0].out_h, 51);
  // The width of 101 is padded to 112, a multiple of 16, as for luma.
  EXPECT_EQ(n.us_u[0].size(), 51u * 112);
  // us_layer_en counts layers, so 2 enables layers 0 and 1. Layer 2 has a filled record but gets
  // neither a size nor buffers.
  EXPECT_EQ(n.us_layer[1].enable, 1);
  EXPECT_EQ(n.us_layer[2].enable, 0);
  EXPECT_EQ(n.us_layer[2].out_w, 0);
  EXPECT_TRUE(n.us_y[2].empty());
  EXPECT_TRUE(n.us_u[2].empty());
  qxsimPyramidRelease(handle);

  c = BaseConfig(1920, 1080, 9);
  c.down.roi[6] = {0, 0, 100, 100, 16};
  // The bypass value is a bit mask over the records. Bit 0 is record 0, layer 1, which keeps its
  // luma buffer and loses its chroma.
  c.control.ds_uv_bypass = 1;
  c.down.roi[0] = {0, 0, 100, 100, 16};
  handle = Create(QXSIM_MARCH_Q7A, c);
  auto& b = ModelOf<qxsim_pyramid_q7a>(handle);
  EXPECT_EQ(b.ds_layer[9].enable, 1);
  EXPECT_FALSE(b.ds_y[1].empty());
  EXPECT_TRUE(b.ds_u[1].empty());
  EXPECT_EQ(b.ds_layer_uv[1].enable, 0);
  qxsimPyramidRelease(handle);
}

TEST(PyramidInputTest, ChromaSplitAndNullChroma) {
  const Image image = RandomImage(64, 64, 3);
  qxsim_handle_t q7 = Create(QXSIM_MARCH_Q7, BaseConfig(64, 64, 4));
  ASSERT_EQ(qxsimPyramidSetInput(q7, image.y.data(), image.uv.data()), 0);
  auto& m = ModelOf<qxsim_pyramid_q7>(q7);
  // Even bytes of the interleaved plane go to u and odd bytes to v. A 64 × 64 input has 32 × 32 =
  // 1024 pairs, so the last u sample is byte 2046.
  EXPECT_EQ(m.u_data32[0], image.uv[0]);
  EXPECT_EQ(m.v_data32[0], image.uv[1]);
  EXPECT_EQ(m.u_data32[1023], image.uv[2046]);
  EXPECT_EQ(m.y_data32[4095], image.y[4095]);
  qxsimPyramidRelease(q7);

  qxsim_handle_t q7a = Create(QXSIM_MARCH_Q7A, BaseConfig(64, 64, 4));
  // A null chroma pointer is accepted and leaves both chroma planes zero at full size, while luma
  // is stored as usual.
  ASSERT_EQ(qxsimPyramidSetInput(q7a, image.y.data(), nullptr), 0);
  auto& a = ModelOf<qxsim_pyramid_q7a>(q7a);
  EXPECT_EQ(a.y_data, image.y);
  EXPECT_EQ(a.u_data, std::vector<uint8_t>(1024, 0));
  EXPECT_EQ(a.v_data, std::vector<uint8_t>(1024, 0));
  qxsimPyramidRelease(q7a);
}

TEST(PyramidQ7ProcessTest, LayerZeroBaseLayerAndRoiRows) {
  const Image image = RandomImage(64, 64, 4);
  FirstGenerationConfig c = BaseConfig(64, 64, 7);
  qxsim_handle_t handle = Create(QXSIM_MARCH_Q7, c);
  qxsimPyramidSetInput(handle, image.y.data(), image.uv.data());
  ASSERT_EQ(qxsimPyramidProcess(handle), 0);
  qxsim_pym_result_t result;
  ASSERT_EQ(qxsimPyramidGetResult(handle, &result), 0);
  EXPECT_EQ(testing::LumaBytes(result.ds_image[0]), image.y);
  EXPECT_EQ(result.ds_image[0].width, 64u);
  EXPECT_EQ(result.ds_image[4].width, 32u);
  EXPECT_EQ(result.ds_image[4].height, 32u);
  EXPECT_EQ(result.ds_image[4].stride, 32u);
  const auto* l4 = reinterpret_cast<const uint8_t*>(result.ds_image[4].y_addr);
  // Layer 4 averages two rows first and then two columns, rounding up at both steps. The order and
  // the double rounding matter: samples 0, 0 above 1, 0 give column means 1 and 0 and then 1,
  // whereas one rounded mean of four would give 0.
  for (int x = 0; x < 32; ++x) {
    const int v0 = (image.y[2 * x] + image.y[64 + 2 * x] + 1) >> 1;
    const int v1 = (image.y[2 * x + 1] + image.y[64 + 2 * x + 1] + 1) >> 1;
    ASSERT_EQ(l4[x], (v0 + v1 + 1) >> 1) << x;
  }
  auto& m = ModelOf<qxsim_pyramid_q7>(handle);
  // With ds_layer_en at 7 the Q7 model stops before layer 8: the heights stay 0 and the result
  // carries a null address.
  for (int k = 8; k < 24; ++k) EXPECT_EQ(m.ds_out_h[k], 0) << k;
  EXPECT_EQ(result.ds_image[9].y_addr, 0u);
  qxsimPyramidRelease(handle);

  // A layer-5 region from row 2 of base layer 4: its first row is row 2 of layer 4 alone.
  c = BaseConfig(1920, 1080, 8);
  c.down.roi[3] = {0, 2, 200, 100, 16};
  handle = Create(QXSIM_MARCH_Q7, c);
  const Image big = RandomImage(1920, 1080, 5);
  qxsimPyramidSetInput(handle, big.y.data(), big.uv.data());
  qxsimPyramidProcess(handle);
  qxsimPyramidGetResult(handle, &result);
  // Steps by the stride and not by the width, because rows can be padded.
  const auto* base = reinterpret_cast<const uint8_t*>(result.ds_image[4].y_addr) + 2 * result.ds_image[4].stride;
  const std::vector<uint8_t> want = PyramidClosedForm(base, 200, 16, false);
  const auto* l5 = reinterpret_cast<const uint8_t*>(result.ds_image[5].y_addr);
  EXPECT_EQ(std::vector<uint8_t>(l5, l5 + want.size()), want);
  EXPECT_EQ(result.ds_image[5].width, 160u);
  qxsimPyramidRelease(handle);
}

TEST(PyramidQ7ProcessTest, UpSamplingSizesOddCountsAndStride) {
  FirstGenerationConfig c = BaseConfig(1920, 1080, 23);
  c.control.us_layer_en = 1;
  // 100 samples at factor 64 make 99 outputs, reported as 98, and 50 rows make 49, reported as 48.
  // The stride is 98 padded to 112.
  c.up.roi[0] = {10, 10, 100, 50, 64};
  // The width is 1210·64/80 + 1 = 969, even 968, with a stride of 976. The 45 rows are reported as
  // 44, so the interleaved chroma has 22 rows of 968 bytes.
  c.down.roi[0] = {0, 0, 1211, 57, 16};  // 968 wide, 45 rows
  for (uint32_t march : {QXSIM_MARCH_Q7, QXSIM_MARCH_Q7A}) {
    qxsim_handle_t handle = CreateUnchecked(march, c);  // the check refuses 50 rows at factor 64
    const Image image = RandomImage(1920, 1080, 6);
    qxsimPyramidSetInput(handle, image.y.data(), image.uv.data());
    qxsimPyramidProcess(handle);
    qxsim_pym_result_t result;
    qxsimPyramidGetResult(handle, &result);
    EXPECT_EQ(result.us_image[0].width, 98u) << march;
    EXPECT_EQ(result.us_image[0].height, 48u) << march;
    EXPECT_EQ(result.us_image[0].stride, 112u) << march;
    EXPECT_EQ(result.ds_image[1].width, 968u) << march;
    EXPECT_EQ(result.ds_image[1].stride, 976u) << march;
    EXPECT_EQ(result.ds_image[1].height, 44u) << march;
    EXPECT_EQ(testing::ChromaBytes(result.ds_image[1]).size(), 22u * 968) << march;
    qxsimPyramidRelease(handle);
  }
}

TEST(PyramidQ7AProcessTest, RecordsRewrittenAndBypassedChroma) {
  FirstGenerationConfig c = BaseConfig(1920, 1080, 7);
  c.down.roi[0] = {0, 0, 99, 100, 64};
  c.control.ds_uv_bypass = 2;  // record 1: layer 2
  c.down.roi[1] = {0, 0, 200, 100, 16};
  c.control.us_layer_en = 1;
  c.up.roi[0] = {0, 0, 100, 50, 64};
  qxsim_handle_t handle = CreateUnchecked(QXSIM_MARCH_Q7A, c);
  auto& m = ModelOf<qxsim_pyramid_q7a>(handle);
  // At set-up the size rule gives 98·64/128 + 1 = 50. The filter makes 49 samples from 99, and
  // processing then rewrites the record to the even value 48, so the size must be read after
  // processing.
  EXPECT_EQ(m.ds_layer[1].out_w, 50);
  const Image image = RandomImage(1920, 1080, 7);
  qxsimPyramidSetInput(handle, image.y.data(), image.uv.data());
  qxsimPyramidProcess(handle);
  EXPECT_EQ(m.ds_layer[1].out_w, 48);
  EXPECT_EQ(m.us_layer[0].out_w, 98);
  EXPECT_EQ(m.us_layer[0].out_h, 48);
  // Chroma sizes are not rounded to even: 50 samples at factor 64 make 49, and 25 rows make 24.
  EXPECT_EQ(m.us_layer_uv[0].out_w, 49);
  EXPECT_EQ(m.us_layer_uv[0].out_h, 24);
  // Layer 8 lies above ds_layer_en and still has a luma buffer, but no interleaved chroma plane is
  // made for it.
  EXPECT_FALSE(m.ds_y[8].empty());
  EXPECT_TRUE(m.ds_uv[8].empty());
  EXPECT_TRUE(m.ds_uv[2].empty());
  qxsim_pym_result_t result;
  qxsimPyramidGetResult(handle, &result);
  EXPECT_NE(result.ds_image[2].y_addr, 0u);
  EXPECT_EQ(result.ds_image[2].uv_addr, 0u);
  EXPECT_EQ(result.ds_image[3].y_addr, 0u);
  EXPECT_EQ(result.ds_image[3].width, 0u);
  EXPECT_EQ(result.us_image[1].y_addr, 0u);
  // A second run on the same records gives the same bytes.
  const std::vector<uint8_t> first = testing::LumaBytes(result.ds_image[1]);
  // The first run has already rewritten the sizes in the records. Running again must start from
  // the same input and must not shrink the layer a second time; the earlier bytes were copied out
  // for this comparison.
  qxsimPyramidProcess(handle);
  qxsimPyramidGetResult(handle, &result);
  EXPECT_EQ(testing::LumaBytes(result.ds_image[1]), first);
  qxsimPyramidRelease(handle);
}

// Processing without an input is not an error: it returns 0 and the planes still read as zeros.
TEST(PyramidProcessTest, ProcessBeforeInputLeavesTheOutputs) {
  for (uint32_t march : {QXSIM_MARCH_Q7, QXSIM_MARCH_Q7A}) {
    qxsim_handle_t handle = Create(march, BaseConfig(64, 64, 4));
    EXPECT_EQ(qxsimPyramidProcess(handle), 0);
    qxsim_pym_result_t result;
    qxsimPyramidGetResult(handle, &result);
    const std::vector<uint8_t> luma = testing::LumaBytes(result.ds_image[4]);
    EXPECT_EQ(luma, std::vector<uint8_t>(luma.size(), 0)) << march;
    qxsimPyramidRelease(handle);
  }
}

// A random configuration that passes both checks: every ROI record inside its base layer.
FirstGenerationConfig RandomValidConfig(std::mt19937& random) {
  // The steps of 16 and 4 meet the alignment that the check demands, and the lower ends stay above
  // its minimum of 64.
  const uint32_t w = 128 + 16 * (random() % 25);  // 128 to 512
  const uint32_t h = 96 + 4 * (random() % 49);    // 96 to 288
  FirstGenerationConfig c = BaseConfig(w, h, 4 + random() % 20);
  for (uint32_t k = 0; k < 18; ++k) {
    // About a third of the records keep what BaseConfig gave them, so layers without a region are
    // mixed in.
    if (random() % 3 == 0) continue;
    const uint32_t g = k / 3;
    // The base size is halved g times and rounded down to even: 100 rows at g = 2 give 2·(100 >>
    // 3) = 24, not 25. Using 25 could place a region one row past the base.
    const uint32_t bw = g == 0 ? w : 2 * (w >> (g + 1));
    const uint32_t bh = g == 0 ? h : 2 * (h >> (g + 1));
    // Without this test the moduli below could become zero or wrap around.
    if (bw < 90 || bh < 60) continue;
    // Even the smallest region passes at the largest factor: 89·64/94 + 1 = 61 gives 60 columns,
    // at least 48, and 59·64/94 + 1 = 41 gives 40 rows, at least 32.
    const uint32_t factor = 1 + random() % 30;
    const uint32_t sw = 90 + random() % (bw - 89);
    const uint32_t sh = 60 + random() % (bh - 59);
    c.down.roi[k] = {static_cast<uint32_t>(random() % (bw - sw + 1)), static_cast<uint32_t>(random() % (bh - sh + 1)),
                     sw, sh, factor};
  }
  c.control.us_layer_en = random() % 7;
  for (uint32_t k = 0; k < 6; ++k) {
    // The lower bounds come from the region test with divisor factor + 64. At factor 99, 125
    // columns give 124·64/163 + 1 = 49, even 48, and 84 rows give 33, even 32, which are exactly
    // the minimum sizes.
    const uint32_t factor = 40 + random() % 60;
    const uint32_t sw = 125 + random() % (std::min(w, 300u) - 124);
    const uint32_t sh = 84 + random() % (std::min(h, 300u) - 83);
    c.up.roi[k] = {static_cast<uint32_t>(random() % (w - sw + 1)), static_cast<uint32_t>(random() % (h - sh + 1)), sw,
                   sh, factor};
  }
  return c;
}

TEST(PyramidModelsTest, Q7AndQ7AGiveTheSamePlanes) {
  std::mt19937 random(2026);
  int compared = 0;
  int refused = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const FirstGenerationConfig c = RandomValidConfig(random);
    qxsim_handle_t q7 = nullptr;
    qxsim_handle_t q7a = nullptr;
    ::testing::internal::CaptureStderr();
    const int s7 = qxsimPyramidInit(&q7, QXSIM_MARCH_Q7, c.control, c.down, c.up);
    const int s7a = qxsimPyramidInit(&q7a, QXSIM_MARCH_Q7A, c.control, c.down, c.up);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // A trial counts only if both models accept the configuration. If one was created, it has to
    // be released here before the trial is skipped.
    if (s7 != 0 || s7a != 0) {
      if (s7 == 0) qxsimPyramidRelease(q7);
      if (s7a == 0) qxsimPyramidRelease(q7a);
      ++refused;
      continue;
    }
    const Image image = RandomImage(c.control.src_w, c.control.src_h, trial);
    qxsimPyramidSetInput(q7, image.y.data(), image.uv.data());
    qxsimPyramidSetInput(q7a, image.y.data(), image.uv.data());
    qxsimPyramidProcess(q7);
    qxsimPyramidProcess(q7a);
    qxsim_pym_result_t r7;
    qxsim_pym_result_t r7a;
    qxsimPyramidGetResult(q7, &r7);
    qxsimPyramidGetResult(q7a, &r7a);
    auto& m7 = ModelOf<qxsim_pyramid_q7>(q7);
    auto& m7a = ModelOf<qxsim_pyramid_q7a>(q7a);
    // Indices 0 to 23 are the down-sampling layers and 24 to 29 the six up-sampling layers.
    for (int k = 0; k < 30; ++k) {
      const qxsim_image_t& a = k < 24 ? r7.ds_image[k] : r7.us_image[k - 24];
      const qxsim_image_t& b = k < 24 ? r7a.ds_image[k] : r7a.us_image[k - 24];
      // The models differ in which layers they produce, since Q7A makes base layers above
      // ds_layer_en, so a layer is compared when both results have a plane.
      if (a.y_addr == 0 || b.y_addr == 0) continue;
      ASSERT_EQ(a.width, b.width) << "trial " << trial << " layer " << k;
      ASSERT_EQ(a.height, b.height) << "trial " << trial << " layer " << k;
      ASSERT_EQ(testing::LumaBytes(a), testing::LumaBytes(b)) << "trial " << trial << " layer " << k;
      const std::vector<uint8_t>& u7 = k < 24 ? m7.ds_layer_u[k] : m7.us_u[k - 24];
      const std::vector<uint8_t>& u7a = k < 24 ? m7a.ds_u[k] : m7a.us_u[k - 24];
      const size_t common = std::min(u7.size(), u7a.size());
      // The Q7 chroma planes keep the rows that fit their quarter-size buffers.
      const qxsim_q7a_ipu::qxsim_pym_layer_t& cr = k < 24 ? m7a.ds_layer_uv[k] : m7a.us_layer_uv[k - 24];
      // The size is read after processing, when the record holds the real output size. Set-up
      // values would be too large.
      const size_t chroma_bytes = static_cast<size_t>(cr.out_h) * Align8(static_cast<uint32_t>(cr.out_w));
      // Luma has been compared by this point; layers whose chroma does not fit the Q7 buffer skip
      // the rest and are not counted.
      if (chroma_bytes > u7.size()) continue;
      ASSERT_TRUE(std::equal(u7.begin(), u7.begin() + std::min(common, chroma_bytes), u7a.begin()))
          << "trial " << trial << " layer " << k;
      ASSERT_EQ(testing::ChromaBytes(a), testing::ChromaBytes(b)) << "trial " << trial << " layer " << k;
      ++compared;
    }
    qxsimPyramidRelease(q7);
    qxsimPyramidRelease(q7a);
  }
  // Both bounds guard the test itself: with too many refusals or too few compared layers, the loop
  // could pass without showing much.
  EXPECT_LT(refused, 10);
  EXPECT_GT(compared, 200);
}

TEST(PyramidQ7PlaneTest, PerPlaneEntryGivesTheBaseLayers) {
  // The emulated camera's set-up: layers 3, 7, 11, 15, 19 at factor 64 over their whole base.
  const uint32_t w = 640;
  const uint32_t h = 480;
  qxsim_pym_ds_config_t down{};
  // Record 3·k + 2 is the third region of base layer k. At factor 64 the whole base is halved, so
  // k = 0 turns 640 × 480 into layer 3 at 320 × 240.
  for (uint32_t k = 0; k < 5; ++k) down.roi[3 * k + 2] = {0, 0, w >> k, h >> k, 64};
  qxsim_pym_us_config_t up{};
  const uint32_t factors[6] = {50, 40, 32, 25, 20, 16};
  for (uint32_t i = 0; i < 6; ++i) up.roi[i].factor = factors[i];
  const Image image = RandomImage(w, h, 9);
  const qxsim_q7_ipu::PlanePyramid layers = qxsim_pyramid_q7::ProcessPlane(image.y.data(), w, h, down, up, 23, 0x3f);
  EXPECT_EQ(layers.ds[0].samples, image.y);
  // The same plane through the model's luma pass.
  FirstGenerationConfig c = BaseConfig(w, h, 23);
  c.down = down;
  qxsim_handle_t handle = CreateUnchecked(QXSIM_MARCH_Q7, c);  // layers 15 and 19 are small
  qxsimPyramidSetInput(handle, image.y.data(), image.uv.data());
  qxsimPyramidProcess(handle);
  qxsim_pym_result_t result;
  qxsimPyramidGetResult(handle, &result);
  for (int g = 1; g <= 5; ++g) {
    const qxsim_q7_ipu::PlaneLayer& layer = layers.ds[4 * g];
    EXPECT_EQ(layer.width, w >> g) << g;
    EXPECT_EQ(layer.height, h >> g) << g;
    // The model's result rounds the sizes down to even numbers (15 rows at g = 5 report 14).
    const std::vector<uint8_t> reported = testing::LumaBytes(result.ds_image[4 * g]);
    ASSERT_LE(reported.size(), layer.samples.size());
    // A prefix comparison is enough because both sides have the same row width: at g = 5 the model
    // reports 20 × 14 = 280 bytes and the entry holds 20 × 15 = 300.
    EXPECT_TRUE(std::equal(reported.begin(), reported.end(), layer.samples.begin())) << g;
    // Layer 4·g - 1 is cut from base layer g - 1 at half size, so its width equals that of layer
    // 4·g.
    EXPECT_EQ(layers.ds[4 * g - 1].width, (w >> (g - 1)) / 2) << g;
  }
  qxsimPyramidRelease(handle);
}

TEST(PyramidHandleDeathTest, HandleOfTheWrongClass) {
  qxsim_handle_t handle = Create(QXSIM_MARCH_Q7, BaseConfig(64, 64, 4));
  // The march field selects the class that the exports expect. Changing it makes the dispatch look
  // for a Q7A model in a Q7 object, and the failed cast ends the process. The death check runs in
  // a child, so the handle stays usable here.
  reinterpret_cast<qxsim_pyramid*>(handle)->march = QXSIM_MARCH_Q7A;
  EXPECT_DEATH(qxsimPyramidProcess(handle), "typed != nullptr");
  reinterpret_cast<qxsim_pyramid*>(handle)->march = 0;
  EXPECT_EQ(qxsimPyramidProcess(handle), 51);
  // With an unknown march the release returns 51 and frees nothing, so the right march is restored
  // below for the real release.
  EXPECT_EQ(qxsimPyramidRelease(handle), 51);
  reinterpret_cast<qxsim_pyramid*>(handle)->march = QXSIM_MARCH_Q7;
  qxsim_pym_vorlek_result_t vorlek;
  // The fill pattern shows that a refused call writes nothing into the caller's record, for a
  // first-generation handle as well as for a null one.
  std::memset(&vorlek, 0xab, sizeof(vorlek));
  EXPECT_EQ(qxsimPyramidGetResultVorlek(handle, &vorlek), 51);
  EXPECT_EQ(qxsimPyramidGetResultVorlek(nullptr, &vorlek), 51);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&vorlek)[100], 0xab);
  EXPECT_EQ(qxsimPyramidRelease(handle), 0);
}

}  // namespace
}  // namespace qxsim_ipu
