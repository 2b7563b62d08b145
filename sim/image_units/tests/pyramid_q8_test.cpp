// The Q8 pyramid model: the configuration check's lines, the kernels, the processing of both input
// formats and the seventeen result records.
#include "sim/image_units/pyramid_q8.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "sim/image_units/qxsim.h"
#include "sim/image_units/tests/pyramid_test_support.h"

namespace qxsim_q8_ipu {
namespace {

using qxsim_ipu::testing::Image;
using qxsim_ipu::testing::RandomImage;

// The taps of one axis add up to 1 + 4 + 6 + 4 + 1 = 16, so both passes weigh 16 × 16 = 256, which
// the shift of 8 divides out again. That is why a flat plane must come back unchanged in the
// kernel test.
qxsim_pym_filter_coef_t Binomial() { return {{1, 4, 6, 4, 1}, {1, 4, 6, 4, 1}, 8}; }

// A w × h yuv420sp input with both pyramids computed and nothing delivered.
qxsim_pym_vorlek_config_t BaseConfig(uint32_t w = 64, uint32_t h = 64) {
  qxsim_pym_vorlek_config_t c;
  // Zero is the neutral value the tests build on: layer enables, bypass masks, phases and windows
  // stay off unless a test sets them, so a refusal comes from the one field that test changed.
  std::memset(&c, 0, sizeof(c));
  c.input_format = 1;
  c.input_width = w;
  c.input_height = h;
  c.bilinear_layer_num = 5;
  c.gaussian_layer_num = 5;
  c.gaussian_filter_coef_y = Binomial();
  c.gaussian_filter_coef_uv = Binomial();
  return c;
}

struct Outcome {
  int status;
  std::string lines;
};

// Captures stderr around this single call. The status is stored first because the capture may end
// only after the call has returned, and gtest allows one stderr capture at a time, so callers must
// not have one open.
Outcome Init(const qxsim_pym_vorlek_config_t& c, qxsim_handle_t* handle) {
  ::testing::internal::CaptureStderr();
  const int status = qxsimPyramidInitVorlek(handle, &c);
  return {status, ::testing::internal::GetCapturedStderr()};
}

// The range line of a refused configuration, followed by the refusal's own line.
std::string RangeLine(const std::string& expression, int64_t lo, int64_t hi, int64_t value) {
  // The expression goes into the pattern as it stands. Callers whose expression holds brackets,
  // parentheses or operators pass it through Escaped first; a plain config->input_width needs no
  // escaping. The file hash and line number are matched by shape, so they may change freely.
  return "file=[0-9a-f]{40} line [0-9]+ CHECK RANGE FAILED! " + expression + " should be in range \\[" +
         std::to_string(lo) + ", " + std::to_string(hi) + "\\], but " + std::to_string(value) + "\n" +
         "file=[0-9a-f]{40} line [0-9]+ CHECK FAILED! checkVorlekPyramidConfigLegacy\\(config\\)\n";
}

std::string Escaped(const std::string& text) {
  // Puts a backslash before each regex metacharacter; $& stands for the matched character. For
  // example horizon[i] becomes horizon\[i\], which otherwise would match "horizoni".
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

void ExpectRefused(const qxsim_pym_vorlek_config_t& c, const std::string& pattern, const char* name) {
  // A recognisable non-null value: a refused configuration must leave the caller's handle as it
  // was, neither cleared nor pointing to a half-built model.
  qxsim_handle_t handle = reinterpret_cast<qxsim_handle_t>(0x77);
  const Outcome outcome = Init(c, &handle);
  EXPECT_EQ(outcome.status, 44) << name;
  // regex_match has to cover the whole captured text, so an additional or missing line fails the
  // test as well as a wrong one.
  EXPECT_TRUE(std::regex_match(outcome.lines, std::regex(pattern))) << name << ":\n" << outcome.lines;
  EXPECT_EQ(handle, reinterpret_cast<qxsim_handle_t>(0x77)) << name;
}

void ExpectAccepted(const qxsim_pym_vorlek_config_t& c, const char* name) {
  qxsim_handle_t handle = nullptr;
  const Outcome outcome = Init(c, &handle);
  EXPECT_EQ(outcome.status, 0) << name << ":\n" << outcome.lines;
  EXPECT_EQ(outcome.lines, "") << name;
  // After a refusal the handle is still null, so the release is left out and the failed
  // expectation above remains the only report.
  if (outcome.status == 0) qxsimPyramidRelease(handle);
}

TEST(PyramidQ8CheckTest, RangeLinesAndLimits) {
  qxsim_pym_vorlek_config_t c = BaseConfig(32, 32);
  ExpectAccepted(c, "32 × 32");
  // 4096 is the inclusive upper end of the width range, tried here with both pyramids switched
  // off; 31 below is the first width under the lower end.
  c = BaseConfig(4096, 32);
  c.bilinear_layer_num = 0;
  c.gaussian_layer_num = 0;
  ExpectAccepted(c, "4096 wide");
  c = BaseConfig(31, 32);
  ExpectRefused(c, RangeLine("config->input_width", 32, 4096, 31), "width 31");
  c = BaseConfig(33, 32);
  ExpectAccepted(c, "33 × 32");
  // One even side is enough for the parity condition, which is why 33 × 32 passed just above and
  // only the doubly odd size is refused.
  c = BaseConfig(33, 33);
  ExpectRefused(c,
                "file=[0-9a-f]{40} line [0-9]+ CHECK FAILED! " +
                    Escaped("((img_width % 2) == 0) || ((img_height % 2) == 0)") +
                    "\nfile=[0-9a-f]{40} line [0-9]+ CHECK FAILED! checkVorlekPyramidConfigLegacy\\(config\\)\n",
                "33 × 33");
  c = BaseConfig();
  c.input_format = 3;
  ExpectRefused(c,
                "vorlek pyramid input image format illegal\n"
                "file=[0-9a-f]{40} line [0-9]+ CHECK FAILED! checkVorlekPyramidConfigLegacy\\(config\\)\n",
                "format 3");
  c = BaseConfig();
  // The tap range is lopsided, -32 to 31, so 32 is the first value past the top. Using the chroma
  // filter's fourth tap shows that the check reaches beyond the luma filter and the first tap.
  c.gaussian_filter_coef_uv.horizon[3] = 32;
  ExpectRefused(c, RangeLine(Escaped("config->gaussian_filter_coef_uv.horizon[i]"), -32, 31, 32), "tap 32");
  // The layer counts the model holds: 0 to 5.
  c = BaseConfig();
  c.bilinear_layer_num = 6;
  ExpectRefused(c, RangeLine("config->bilinear_layer_num", 0, 5, 6), "six bilinear layers");
  c = BaseConfig();
  c.gaussian_layer_num = -1;
  ExpectRefused(c, RangeLine("config->gaussian_layer_num", 0, 5, -1), "negative Gaussian count");
}

TEST(PyramidQ8CheckTest, BasicLayerAndRoiLines) {
  qxsim_pym_vorlek_config_t c = BaseConfig();
  c.gaussian_out_layer_enable = 1;
  c.gaussian_basic_config[0] = {0, 0, 16, 16, 24};
  // A stride of 24 covers the 16 samples of a row and so passes the range check; alignment alone
  // refuses it. The dot does not match a newline, so the pattern allows exactly one more line.
  ExpectRefused(c, "gaussian basic layer 0 stride should be 16-aligned, but 24\n.*\n", "stride 24");
  c.gaussian_basic_config[0].stride = 32;
  ExpectAccepted(c, "stride 32");
  // A stride of 8 breaks both rules, being below the width and not a multiple of 16. Only the
  // range line is expected, so the range is tested before the alignment and ends the check.
  c.gaussian_basic_config[0] = {0, 0, 16, 16, 8};
  ExpectRefused(c, RangeLine(Escaped("config->gaussian_basic_config[layer].stride"), 16, 2147483647, 8),
                "stride below the width");
  c = BaseConfig();
  c.bilinear_basic_config[3] = {0, 0, -2, 4, 64};  // disabled, but it sizes buffers
  ExpectRefused(c, RangeLine(Escaped("config->bilinear_basic_config[layer].output_length_h"), 0, 2147483647, -2),
                "negative length of a disabled layer");

  c = BaseConfig();
  c.ds_layer_en = 1;
  // The last value is the stride and the seventh the output width. The stride's lower limit is
  // that width, hence 100 in the expected range and not a fixed number.
  c.ds_roi_config[0] = {0, 0, 0, 0, 0, 0, 100, 20, 0, 0, 96};
  ExpectRefused(c, RangeLine(Escaped("config->ds_roi_config[layer].stride"), 100, 2147483647, 96), "stride 96");
  c = BaseConfig(64, 32);
  c.ds_layer_en = 1;
  // A step field of 0 counts as a step of one source row here, so 40 output rows from top 0 reach
  // 40 × 1 + 0 = 40 on an image of 32 rows. The width of 20 fits, which leaves the vertical extent
  // as the cause.
  c.ds_roi_config[0] = {0, 0, 0, 0, 0, 0, 20, 40, 0, 0, 20};
  ExpectRefused(c, RangeLine(Escaped("((out_h * step_v / qxsim_pyramid_q8::SNSTEP_) + top)"), 0, 32, 40),
                "extent 40 on 32 rows");
  c = BaseConfig();
  c.bilinear_layer_num = 2;
  c.ds_layer_en = 1;
  // The tenth value selects the basic layer. With two bilinear layers the valid indices are 0 and
  // 1, so the limit follows the configured count and not the maximum of five.
  c.ds_roi_config[0] = {0, 0, 0, 0, 0, 0, 4, 4, 1, 2, 4};
  ExpectRefused(c, RangeLine("basic_layer", 0, 1, 2), "basic layer 2 of two");
  c = BaseConfig();
  c.bilinear_layer_num = 2;
  // The enable field is a bit mask: 4 is bit 2, the third layer, which does not exist when two
  // layers are computed.
  c.bilinear_out_layer_enable = 4;
  c.bilinear_basic_config[2] = {0, 0, 4, 4, 4};
  ExpectRefused(c, RangeLine("layer", 0, 1, 2), "bilinear output layer 2 of two");
}

TEST(PyramidQ8CheckTest, UpScalingExtentAndPhases) {
  qxsim_pym_vorlek_config_t c = BaseConfig();
  c.us_layer_en = 1;
  // A step of 32768 is half a sample, so 130 outputs span 130 × 32768 / 65536 = 65 columns.
  // Up-scaling may reach one column past the 64 of the image; 132 outputs span 66 and are refused.
  c.us_roi_config[0] = {32768, 32768, 0, 0, 0, 0, 130, 8, 0, 0, 132};
  ExpectAccepted(c, "extent 65, one past the image");
  c.us_roi_config[0].out_w = 132;
  ExpectRefused(c, RangeLine(Escaped("((out_w * step_h / qxsim_pyramid_q8::SNSTEP_) + left)"), 0, 65, 66), "extent 66");
  c.us_roi_config[0].out_w = 130;
  // Phases run from minus one whole sample to just under plus one, -65536 to 65535, so this is the
  // lowest accepted value and the next one down is refused.
  c.us_roi_config[0].phase_horizon = -65536;
  ExpectAccepted(c, "phase -65536");
  c.us_roi_config[0].phase_horizon = -65537;
  ExpectRefused(c, RangeLine(Escaped("config->us_roi_config[layer].phase_horizon"), -65536, 65535, -65537),
                "phase -65537");
  // An out_h whose extent product passes 2^31 is still past the image.
  c.us_roi_config[0].phase_horizon = 0;
  // 131072 × 32768 is 2^32, which is 0 in 32 bits and would pass as an empty extent. The expected
  // 65536 needs the product to be formed in a wider type.
  c.us_roi_config[0].out_h = 131072;
  ExpectRefused(c, RangeLine(Escaped("((out_h * step_v / qxsim_pyramid_q8::SNSTEP_) + top)"), 0, 65, 65536),
                "a wrapping vertical extent");
}

TEST(PyramidQ8KernelTest, BilinearAndGaussianChains) {
  // A 5 × 3 plane: layer 0 is 2 × 1 and ignores the last column and row.
  const uint8_t plane[15] = {1, 2, 0, 0, 9, 3, 4, 0, 1, 9, 9, 9, 9, 9, 9};
  uint8_t layer0[2];
  uint8_t* layers[1] = {layer0};
  BilinearChain(plane, 5, 3, 1, layers);
  EXPECT_EQ(layer0[0], 3);
  EXPECT_EQ(layer0[1], 0);

  std::vector<uint8_t> flat(33 * 33, 200);
  // Gaussian layers round odd sizes up: 33 gives 17, 9, 5, 3 and 2. Each buffer has the size of
  // the first layer, and the fifth holds just 2 × 2 = 4 samples, the number compared below.
  std::vector<std::vector<uint8_t>> out(5, std::vector<uint8_t>(17 * 17));
  uint8_t* g[5];
  for (int k = 0; k < 5; ++k) g[k] = out[k].data();
  for (int mode : {0, 1, 2}) {
    // In mode 2 the value after the mode fills the border. With 200 it equals the plane, so all
    // three border modes must give the same flat result.
    GaussianChain(flat.data(), 33, 33, 5, mode, 200, Binomial(), g);
    EXPECT_EQ(std::vector<uint8_t>(out[0].begin(), out[0].begin() + 17 * 17), std::vector<uint8_t>(17 * 17, 200))
        << mode;
    EXPECT_EQ(std::vector<uint8_t>(out[4].begin(), out[4].begin() + 4), std::vector<uint8_t>(4, 200)) << mode;
  }
  // With a border of 0 the corner keeps 11 of 16 parts on each axis, about 200 × 121 / 256 = 94.
  // Sample (8, 8) of the 17 × 17 layer sits at source (16, 16), too far in for the five taps to
  // meet the border.
  GaussianChain(flat.data(), 33, 33, 1, 2, 0, Binomial(), g);
  EXPECT_LT(out[0][0], 200);
  EXPECT_EQ(out[0][8 * 17 + 8], 200);

  // One tap at a time shows the border rule: pad_mode 0 on 10, 20, 30, 40 reads 30, 20 to the
  // left and 30 at two past the end.
  const uint8_t row[4] = {10, 20, 30, 40};
  // With a vertical centre tap of 1, one horizontal tap of 1 and no shift, the filter simply
  // copies the sample at offset at - 2. The two outputs are centred on source columns 0 and 2, so
  // tap 0 reads columns -2 and 0 and tap 4 reads columns 2 and 4.
  auto tap = [&](int at, int mode) {
    qxsim_pym_filter_coef_t coef = {{0, 0, 1, 0, 0}, {0, 0, 0, 0, 0}, 0};
    coef.horizon[at] = 1;
    uint8_t o[2] = {0, 0};
    uint8_t* dst[1] = {o};
    GaussianChain(row, 4, 1, 1, mode, 7, coef, dst);
    return std::vector<int>{o[0], o[1]};
  };
  EXPECT_EQ(tap(0, 0), (std::vector<int>{30, 10}));
  EXPECT_EQ(tap(1, 0), (std::vector<int>{20, 20}));
  EXPECT_EQ(tap(4, 0), (std::vector<int>{30, 30}));
  EXPECT_EQ(tap(0, 1), (std::vector<int>{10, 10}));
  EXPECT_EQ(tap(4, 1), (std::vector<int>{30, 40}));
  EXPECT_EQ(tap(0, 2), (std::vector<int>{7, 10}));
  // Fewer than three samples: the mirrored positions stay inside the plane.
  const uint8_t pair[2] = {5, 9};
  qxsim_pym_filter_coef_t left2 = {{0, 0, 1, 0, 0}, {1, 0, 0, 0, 0}, 0};
  uint8_t o[1] = {0};
  uint8_t* dst[1] = {o};
  // Column -2 mirrors to column 2, which is still outside a width of 2. The expected 9 is column
  // 1, so the position is held at the last sample; a second reflection would land on column 0 and
  // give 5.
  GaussianChain(pair, 2, 1, 1, 0, 0, left2, dst);
  EXPECT_EQ(o[0], 9);
  // No rounding with s = 0; sums clamp to 0 and 255.
  const uint8_t one[1] = {100};
  // The centre taps give 100 × -1 = -100 here and 100 × 3 = 300 with the next filter. Stored in a
  // byte without clamping they would show up as 156 and 44.
  qxsim_pym_filter_coef_t negative = {{0, 0, 1, 0, 0}, {0, 0, -1, 0, 0}, 0};
  GaussianChain(one, 1, 1, 1, 1, 0, negative, dst);
  EXPECT_EQ(o[0], 0);
  qxsim_pym_filter_coef_t large = {{0, 0, 3, 0, 0}, {0, 0, 1, 0, 0}, 0};
  GaussianChain(one, 1, 1, 1, 1, 0, large, dst);
  EXPECT_EQ(o[0], 255);
}

TEST(PyramidQ8KernelTest, ResamplerWeightsAndEdges) {
  const uint8_t block[4] = {10, 20, 30, 40};
  uint8_t out[4] = {0, 0, 0, 0};
  // Steps and phases are in units of 1/65536 sample. Half a sample in both directions weighs the
  // four inputs equally: (10 + 20 + 30 + 40) / 4 = 25.
  ResampleRoi(block, 2, 2, 2, 0, 0, 1, 1, 65536, 65536, 32768, 32768, out, 1);
  EXPECT_EQ(out[0], 25);
  ResampleRoi(block, 2, 2, 2, 0, 0, 2, 2, 65536, 65536, 0, 0, out, 2);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(block, block + 4));
  uint8_t a = 0;
  uint8_t b = 0;
  uint8_t c = 0;
  const uint8_t ramp[2] = {0, 255};
  ResampleRoi(ramp, 2, 2, 1, 0, 0, 1, 1, 65536, 65536, 32768, 0, &a, 1);
  // A weight covers 256 neighbouring phases: 32768 / 256 and 33023 / 256 both give 128, so a and b
  // must agree, while 33280 / 256 is 130.
  ResampleRoi(ramp, 2, 2, 1, 0, 0, 1, 1, 65536, 65536, 33023, 0, &b, 1);
  ResampleRoi(ramp, 2, 2, 1, 0, 0, 1, 1, 65536, 65536, 33280, 0, &c, 1);  // two weights on
  EXPECT_EQ(a, b);
  EXPECT_NE(b, c);
  // A position on the last column with a weight: its neighbour one past is the last column.
  const uint8_t row[3] = {0, 0, 90};
  // The start is row 0, column 2, given in that order. The plane has one row, so the lower
  // neighbour lies outside too; reading 0 for either neighbour would pull the result below 90.
  ResampleRoi(row, 3, 3, 1, 0, 2, 1, 1, 65536, 65536, 32768, 32768, &a, 1);
  EXPECT_EQ(a, 90);

  const uint8_t src[4] = {1, 2, 3, 4};
  EXPECT_EQ(EdgeReplicatedCopy(src, 2, 2), (std::vector<uint8_t>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
}

qxsim_pym_vorlek_config_t FullConfig(int32_t format) {
  qxsim_pym_vorlek_config_t c = BaseConfig(640, 480);
  c.input_format = format;
  c.bilinear_out_layer_enable = 31;
  c.gaussian_out_layer_enable = 31;
  c.bilinear_out_uv_bypass = 2;
  for (int k = 0; k < 5; ++k) {
    // The values are two offsets, then 8 rows, 12 columns and the stride. After five halvings 640
    // × 480 is only 20 × 15, and this window still fits there, so one setting serves all layers.
    c.bilinear_basic_config[k] = {2, 4, 8, 12, 16};
    c.gaussian_basic_config[k] = {2, 4, 8, 12, 16};
  }
  c.ds_layer_en = 63;
  c.ds_uv_bypass = 4;
  for (uint32_t i = 0; i < 6; ++i) {
    // The layers differ in step, left edge and basic layer, so mixing up two indices shows in the
    // results. Layer 0 has step field 0 and covers the step of one.
    c.ds_roi_config[i] = {1000u * i, 5000, static_cast<int32_t>(3 + i), 4, 0, 0, 40, 30, i % 3, i % 2, 48};
  }
  c.us_layer_en = 1;
  c.us_roi_config[0] = {40000, 50000, 5, 6, -100, -16384, 60, 40, 0, 0, 64};
  return c;
}

TEST(PyramidQ8ProcessTest, ResultRecordsBeforeAndAfterProcessing) {
  qxsim_pym_vorlek_config_t c = FullConfig(1);
  c.ds_layer_en = 62;  // layer 0 disabled
  // 20 rows of 40 samples at stride 64 take 20 × 64 = 1280 bytes, the length checked for zeros
  // below. The 24 bytes behind each row make the padding visible.
  c.bilinear_basic_config[0] = {0, 0, 20, 40, 64};
  qxsim_handle_t handle = nullptr;
  const Outcome created = Init(c, &handle);
  ASSERT_EQ(created.status, 0) << created.lines;
  qxsim_pym_vorlek_result_t before;
  ASSERT_EQ(qxsimPyramidGetResultVorlek(handle, &before), 0);
  const qxsim_image_t& bl0 = before.bilinear_image[0];
  EXPECT_EQ(bl0.width, 40u);
  EXPECT_EQ(bl0.height, 20u);
  EXPECT_EQ(bl0.stride, 64u);
  ASSERT_NE(bl0.y_addr, 0u);
  ASSERT_NE(bl0.uv_addr, 0u);
  const auto* y = reinterpret_cast<const uint8_t*>(bl0.y_addr);
  EXPECT_EQ(std::vector<uint8_t>(y, y + 1280), std::vector<uint8_t>(1280, 0));
  // A disabled layer still reports its size and stride, but has no buffer. Callers must test the
  // address and not the width.
  EXPECT_EQ(before.ds_image[0].y_addr, 0u);
  EXPECT_EQ(before.ds_image[0].width, 40u);
  EXPECT_EQ(before.ds_image[0].stride, 48u);
  EXPECT_NE(before.ds_image[2].y_addr, 0u);
  // Bit 2 of ds_uv_bypass leaves this layer without a chroma buffer. The bilinear bypass differs:
  // its layer keeps a chroma address whose plane stays zero.
  EXPECT_EQ(before.ds_image[2].uv_addr, 0u);
  qxsim_pym_result_t first_generation;
  // The first-generation result call is refused with 51 on this handle, so the two record types
  // cannot be confused through a shared handle.
  EXPECT_EQ(qxsimPyramidGetResult(handle, &first_generation), 51);

  const Image image = RandomImage(640, 480, 21);
  qxsimPyramidSetInput(handle, image.y.data(), image.uv.data());
  EXPECT_EQ(qxsimPyramidProcess(handle), 0);
  qxsim_pym_vorlek_result_t after;
  qxsimPyramidGetResultVorlek(handle, &after);
  // Field by field: the records' padding bytes carry no value.
  const auto images = [](const qxsim_pym_vorlek_result_t& r) {
    std::vector<std::array<uint64_t, 5>> fields;
    const auto add = [&](const qxsim_image_t* list, int count) {
      for (int k = 0; k < count; ++k) {
        fields.push_back({list[k].y_addr, list[k].uv_addr, list[k].width, list[k].height, list[k].stride});
      }
    };
    add(r.bilinear_image, 5);
    add(r.gaussian_image, 5);
    add(r.ds_image, 6);
    add(r.us_image, 1);
    return fields;
  };
  // All 5 + 5 + 6 + 1 = 17 records must be equal, addresses included: processing fills the buffers
  // that creation handed out, so pointers fetched before the run stay valid.
  EXPECT_EQ(images(before), images(after));
  // The bypassed bilinear layer 1 keeps a zero chroma plane; layer 0's window rows are filled.
  const auto* uv1 = reinterpret_cast<const uint8_t*>(after.bilinear_image[1].uv_addr);
  EXPECT_EQ(std::vector<uint8_t>(uv1, uv1 + 4 * 16), std::vector<uint8_t>(4 * 16, 0));
  // The handle carries a base-class pointer, so it is first cast back to the base and only then
  // down to the Q8 model, which gives the test its internal buffers.
  auto& m = *dynamic_cast<qxsim_pyramid_q8*>(reinterpret_cast<qxsim_ipu::qxsim_pyramid*>(handle));
  // Bilinear layer 0 is 320 × 240: row 0 of the window is row 0 of the layer.
  for (int x = 0; x < 40; ++x) {
    const int want = (image.y[2 * x] + image.y[2 * x + 1] + image.y[640 + 2 * x] + image.y[640 + 2 * x + 1] + 2) >> 2;
    ASSERT_EQ(m.bl_y[0][x], want) << x;
  }
  EXPECT_EQ(std::vector<uint8_t>(m.bl_y[0].begin() + 40, m.bl_y[0].begin() + 64), std::vector<uint8_t>(24, 0));
  // Chroma start positions of ds layer 0 (left 3, top 4, phases 0): column 1 at phase 32768, row 2.
  EXPECT_EQ(m.ds_roi_uv[0].left, 1);
  EXPECT_EQ(m.ds_roi_uv[0].phase_horizon, 32768);
  EXPECT_EQ(m.ds_roi_uv[0].top, 2);
  // The up-scaling layer: left 5 with phase -16384 becomes left 4 at 49152, chroma 2 at 24576.
  EXPECT_EQ(m.config.us_roi_config[0].left, 4);
  EXPECT_EQ(m.config.us_roi_config[0].phase_horizon, 49152);
  EXPECT_EQ(m.us_roi_uv.left, 2);
  EXPECT_EQ(m.us_roi_uv.phase_horizon, 24576);
  const std::vector<uint8_t> us_first = m.us_y;
  const std::vector<uint8_t> us_uv_first = m.us_uv;
  qxsimPyramidProcess(handle);
  EXPECT_EQ(m.us_y, us_first);
  EXPECT_EQ(m.us_uv, us_uv_first);
  EXPECT_EQ(qxsimPyramidRelease(handle), 0);
}

TEST(PyramidQ8ProcessTest, SemiPlanar422InputProcessedTwice) {
  const qxsim_pym_vorlek_config_t c = FullConfig(2);
  qxsim_handle_t handle = nullptr;
  const Outcome created = Init(c, &handle);
  ASSERT_EQ(created.status, 0) << created.lines;
  const Image image = RandomImage(640, 480, 22, true);
  qxsimPyramidSetInput(handle, image.y.data(), image.uv.data());
  auto& m = *dynamic_cast<qxsim_pyramid_q8*>(reinterpret_cast<qxsim_ipu::qxsim_pyramid*>(handle));
  // Each chroma plane has 320 columns and the full 480 rows: after SetInput the data is still
  // 4:2:2, and the reduction to 4:2:0 has yet to come.
  EXPECT_EQ(m.u_data.size(), 640u * 480 / 2);
  qxsimPyramidProcess(handle);
  const auto bl = m.bl_uv;
  const auto gs = m.gs_uv;
  const auto ds = m.ds_uv;
  // The second run gets no new input. Had the first run replaced its 4:2:2 chroma by the averaged
  // rows, this one would average them again and the planes would differ.
  qxsimPyramidProcess(handle);
  EXPECT_EQ(m.bl_uv, bl);
  EXPECT_EQ(m.gs_uv, gs);
  EXPECT_EQ(m.ds_uv, ds);
  qxsimPyramidRelease(handle);

  // The 4:2:0 conversion of chroma rows 10 and 11 is 11, of 10 and 12 also 11, of 0 and 0 zero.
  qxsim_pym_vorlek_config_t small = BaseConfig(32, 32);
  small.input_format = 2;
  small.bilinear_out_layer_enable = 0;
  small.ds_layer_en = 1;
  small.ds_roi_config[0] = {0, 0, 0, 0, 0, 0, 16, 2, 0, 0, 16};  // chroma 8 × 1 at (0, 0), step 1
  ASSERT_EQ(Init(small, &handle).status, 0);
  std::vector<uint8_t> y(32 * 32, 0);
  std::vector<uint8_t> uv(32 * 32, 0);
  for (int c2 = 0; c2 < 32; c2 += 2) {
    // Even bytes are U. Columns 0 to 3 average to (10 + 11 + 1) >> 1 = 11 and columns 4 to 7 to
    // (10 + 12 + 1) >> 1 = 11. Columns 8 to 15 would give 6 but lie outside the 8-wide chroma
    // window.
    uv[c2] = c2 < 16 ? 10 : 0;       // U row 0
    uv[32 + c2] = c2 < 8 ? 11 : 12;  // U row 1
  }
  qxsimPyramidSetInput(handle, y.data(), uv.data());
  qxsimPyramidProcess(handle);
  auto& s = *dynamic_cast<qxsim_pyramid_q8*>(reinterpret_cast<qxsim_ipu::qxsim_pyramid*>(handle));
  EXPECT_EQ(std::vector<int>(s.ds_u[0].begin(), s.ds_u[0].begin() + 8),
            (std::vector<int>{11, 11, 11, 11, 11, 11, 11, 11}));
  qxsimPyramidRelease(handle);
}

TEST(PyramidQ8ProcessTest, InputFormatOutsideTheTwoIsReported) {
  qxsim_pym_vorlek_config_t c = BaseConfig(32, 32);
  // The model is built directly and its format changed afterwards, because creation through the
  // handle call refuses format 3 and would never reach SetInput's own check.
  qxsim_pyramid_q8 model(c);
  std::vector<uint8_t> y(32 * 32, 1);
  std::vector<uint8_t> uv(32 * 16, 2);
  model.SetInput(y.data(), uv.data());
  model.config.input_format = 3;
  ::testing::internal::CaptureStderr();
  std::vector<uint8_t> other(32 * 32, 9);
  model.SetInput(other.data(), other.data());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vorlek input image format illegal. Only yuv420sp and yuv422sp are supported.\n");
  // The refused call must not copy anything: the luma of the earlier, accepted input is still in
  // place.
  EXPECT_EQ(model.y_data, y);
}

}  // namespace
}  // namespace qxsim_q8_ipu
