// Tests of the ROI rules of the ROI resizer, reshape, matrix multiply, 3-D convolution, stepwise
// fit and the bundle's SRAM ROI: worked results, the fixed-point conversions and the failure texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/lut_insts.h"
#include "inst/matrix_insts.h"
#include "inst/roi_inference.h"
#include "inst/roi_insts.h"
#include "inst/structure_insts.h"
#include "inst/tests/test_doubles.h"
#include "inst/view_insts.h"
#include "march/interface/march_code.h"
#include "testsupport/fake_march_config.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTensorOfKind;
using testsupport::RegexEscape;

std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

// Starts are signed because the regions below may begin in the padding, at row -1 or even -512.
// The sizes are unsigned and count from that start.
Roi R(int32_t n, int32_t h, int32_t w, int32_t c, uint32_t sn, uint32_t sh, uint32_t sw, uint32_t sc) {
  return Roi(T4<int32_t>(n, h, w, c), T4<uint32_t>(sn, sh, sw, sc));
}

// ---- ROI resize ----

std::shared_ptr<RoiResizeInst> Resize(int32_t start, int32_t step) {
  // Start and step have 8 fractional bits, so a step of 512 is 2.0 source pixels and 128 is half a
  // pixel. Both axes get the same values, which lets one number describe a case.
  return std::make_shared<RoiResizeInst>("resize", MakeFeature("in", {1, 16, 16, 4}), MakeFeature("out", {1, 8, 8, 4}),
                                         HwPair<int32_t>{start, start}, HwPair<int32_t>{16, 16},
                                         HwPair<int32_t>{step, step}, HwPair<int32_t>{8, 8}, 0, 0);
}

TEST(RoiResizeRoiTest, SourceRowsOfOutputRows) {
  // With step 2.0 and start 0 the output rows 3, 4 and 5 sample source rows 6, 8 and 10 exactly,
  // so rows 6 to 10 are five rows. No neighbour is added after a sample that falls on a whole
  // pixel.
  const Roi rows_3_to_5 = R(0, 3, 0, 0, 1, 3, 1, 4);
  EXPECT_EQ(Resize(0, 512)->InferInputRoisBackward({rows_3_to_5})[0], R(0, 6, 0, 0, 1, 5, 1, 4));

  // Centre alignment: the step is computed (2.0) and the start becomes (512 - 256) >> 1 = 128.
  RoiResizeInst centred("c", MakeFeature("in", {1, 16, 16, 4}), MakeFeature("out", {1, 8, 8, 4}), {0, 0}, 1, {8, 8}, 0,
                        0);
  centred.resizing_roi_size_ = {16, 16};
  // The steps are not set yet at this point. The whole output can still be answered, with the
  // whole region of 16 x 16, but a part of it could not.
  EXPECT_EQ(centred.InferInputRoisBackward({R(0, 0, 0, 0, 1, 8, 8, 4)})[0], R(0, 0, 0, 0, 1, 16, 16, 4));
  EXPECT_TRUE(centred.EnsureSteps());
  EXPECT_EQ(centred.resizing_roi_coord_with_decimal_, (HwPair<int32_t>{128, 128}));
  // The start of 128 is half a pixel, so the same rows now sample 6.5, 8.5 and 10.5. Each lies
  // between two source rows, hence rows 6 to 11, and column 0 samples 0.5 and needs columns 0 and
  // 1. EnsureSteps then reports false because there is nothing left to compute.
  EXPECT_EQ(centred.InferInputRoisBackward({rows_3_to_5})[0], R(0, 6, 0, 0, 1, 6, 2, 4));
  EXPECT_FALSE(centred.EnsureSteps());

  // A negative step starts at the far end: 0 + 256 x (8 - 1).
  auto mirrored = Resize(0, -256);
  EXPECT_EQ(mirrored->GetStartOffsets(), (HwPair<int32_t>{1792, 1792}));
  // With step -1.0 the start offset is 7.0, so output column 7 reads source column 0, and output
  // rows 0 and 1 read rows 7 and 6. The region must begin at the sample of the last output row,
  // not of the first.
  EXPECT_EQ(mirrored->InferInputRoisBackward({R(0, 0, 7, 0, 1, 2, 1, 4)})[0], R(0, 6, 0, 0, 1, 2, 1, 4));
}

// A resize reads a region of at least one row and one column, whose padding gives the samples
// outside the input: samples that all lie before the input reach its first row and column.
TEST(RoiResizeRoiTest, SamplesBeforeTheInputReachItsFirstRowAndColumn) {
  struct Case {
    const char* name;
    int32_t start;  // in 1/256 pixels, on both axes
    Roi output;
    Roi source;
  };
  const Case kCases[] = {
      // Steps of half a pixel over 8 outputs span 3.5 pixels.
      {"one pixel before", -256, R(0, 0, 0, 0, 1, 8, 8, 4), R(0, -1, -1, 0, 1, 5, 5, 4)},
      {"the last sample on the first pixel", -3 * 256 - 128, R(0, 0, 0, 0, 1, 8, 8, 4), R(0, -4, -4, 0, 1, 5, 5, 4)},
      {"every sample before", -512 * 256, R(0, 0, 0, 0, 1, 8, 8, 4), R(0, -512, -512, 0, 1, 513, 513, 4)},
      {"the last sample half a pixel before", -4 * 256, R(0, 0, 0, 0, 1, 8, 8, 4), R(0, -4, -4, 0, 1, 5, 5, 4)},
      {"rows 2 to 3 before, from far", -512 * 256, R(0, 2, 2, 0, 1, 2, 2, 4), R(0, -511, -511, 0, 1, 512, 512, 4)},
  };
  // In the first case the samples run from -1.0 to 2.5, so rows -1 to 3 are read. With a start of
  // -512 they run from -512.0 to -508.5, and the region is stretched to row 0, which makes 513
  // rows. Output rows 2 and 3 begin at -512 + 2 x 0.5 = -511, and reaching row 0 then takes 512
  // rows.
  for (const Case& c : kCases) {
    EXPECT_EQ(Resize(c.start, 128)->InferInputRoisBackward({c.output})[0], c.source) << c.name;
  }
}

// The mirror, for a resize that reads its edge past its end (the second generation's): samples
// that all lie past the 16 x 16 input reach its last row and column. Without it (the first
// generation's, whose resizer writes what lies past its input by itself) the region stays where
// the samples are.
TEST(RoiResizeRoiTest, SamplesPastTheInputReachItsLastRowAndColumnWhereTheResizeReadsItsEdge) {
  struct Case {
    const char* name;
    int32_t start;  // in 1/256 pixels, on both axes
    Roi output;
    Roi edge;   // reading its edge past its end
    Roi where;  // else
  };
  const Case kCases[] = {
      // Steps of half a pixel over 8 outputs span 3.5 pixels.
      {"the first sample on the last pixel", 15 * 256, R(0, 0, 0, 0, 1, 8, 8, 4), R(0, 15, 15, 0, 1, 5, 5, 4),
       R(0, 15, 15, 0, 1, 5, 5, 4)},
      {"the first sample half a pixel past", 15 * 256 + 128, R(0, 0, 0, 0, 1, 8, 8, 4), R(0, 15, 15, 0, 1, 5, 5, 4),
       R(0, 15, 15, 0, 1, 5, 5, 4)},
      {"one pixel past", 16 * 256, R(0, 0, 0, 0, 1, 8, 8, 4), R(0, 15, 15, 0, 1, 6, 6, 4), R(0, 16, 16, 0, 1, 5, 5, 4)},
      {"every sample far past", 511 * 256, R(0, 0, 0, 0, 1, 8, 8, 4), R(0, 15, 15, 0, 1, 501, 501, 4),
       R(0, 511, 511, 0, 1, 5, 5, 4)},
      {"rows 2 to 3 past, from far", 511 * 256, R(0, 2, 2, 0, 1, 2, 2, 4), R(0, 15, 15, 0, 1, 499, 499, 4),
       R(0, 512, 512, 0, 1, 2, 2, 4)},
  };
  // One pixel past, the samples run from 16.0 to 19.5 and need rows 16 to 20, five rows. Reading
  // the edge moves the start back to row 15 and keeps the end, so there are six. From 511 the end
  // is row 515, and rows 15 to 515 are 501. A first sample at 15.5 already touches row 15, so
  // there both answers agree.
  for (const Case& c : kCases) {
    const auto resize = Resize(c.start, 128);
    EXPECT_EQ(resize->InferInputRoisBackward({c.output})[0], c.where) << c.name;
    // The flag is set on an instruction that has already answered once, so the second answer also
    // shows that the flag is read at each call.
    resize->reads_edge_past_end_ = true;
    EXPECT_EQ(resize->InferInputRoisBackward({c.output})[0], c.edge) << c.name << ", reading its edge";
  }
}

TEST(RoiResizeRoiTest, CalibratedSteps) {
  // Blocks of 2 output pixels advance by the calibrated step 2.0 + 1/256 (in 16 fractional bits).
  auto resize = Resize(0, 512);
  resize->calibrate_step_block_size_ = 2;
  // 131328 is 2 x 65536 + 256. Without calibration output row 5 would sample row 10 exactly and
  // five rows would do. The small excess puts that sample between rows 10 and 11, so the region
  // must take in row 11 as well.
  resize->step_with_16bit_decimal_ = {131328, 131328};
  // The last row drifts by the calibration: 5 x (2 + 1/256) ends past source row 10.
  EXPECT_EQ(resize->InferInputRoisBackward({R(0, 3, 0, 0, 1, 3, 1, 4)})[0], R(0, 6, 0, 0, 1, 6, 1, 4));
  // One negative calibrated step is enough to be refused, even with the other axis valid.
  resize->step_with_16bit_decimal_ = {-1, 131328};
  EXPECT_DEATH(resize->InferInputRoisBackward({R(0, 3, 0, 0, 1, 3, 1, 4)}), "internal error: \n");
}

TEST(RoiResizeRoiTest, RescaleFixedPointPair) {
  struct Case {
    const char* name;
    uint32_t bits;
    bool ok;
    int32_t start, step;
  };
  const Case kCases[] = {{"6 bits: 129 is not a multiple of 4", 6, false, 129, 512},
                         {"10 bits", 10, true, 516, 2048},
                         {"same bits", 8, true, 129, 512}};
  // Going from 8 to 10 bits multiplies start and step by 4, giving 516 and 2048. Going to 6 bits
  // would divide them by 4, and although 512 allows it, 129 does not. The conversion is then
  // refused as a whole: start, step and bit count keep their old values, so the instruction is
  // never left half converted.
  for (const auto& c : kCases) {
    auto resize = Resize(129, 512);
    EXPECT_EQ(resize->RescaleFixedPointPair(c.bits, c.bits), c.ok) << c.name;
    EXPECT_EQ(resize->resizing_roi_coord_with_decimal_, (HwPair<int32_t>{c.start, c.start})) << c.name;
    EXPECT_EQ(resize->step_with_decimal_, (HwPair<int32_t>{c.step, c.step})) << c.name;
    EXPECT_EQ(resize->step_decimal_bit_num_[0], c.ok ? static_cast<int32_t>(c.bits) : 8) << c.name;
  }
}

TEST(RoiResizeRoiTest, StepsAndChecks) {
  // The step is the input size in 1/256 pixels divided by the output size: 16 x 256 / 8 = 512. A
  // zero on either side dies with its own message.
  EXPECT_EQ(ComputeResizeStep(16, 8, 8), 512);
  EXPECT_DEATH(ComputeResizeStep(0, 8, 8), InternalError("input size is 0 when calculating ROIResize step"));
  EXPECT_DEATH(ComputeResizeStep(16, 0, 8), InternalError("output size is 0 when calculating ROIResize step"));
  RoiResizeInst unset("u", MakeFeature("in", {1, 16, 16, 4}), MakeFeature("out", {1, 8, 8, 4}), {0, 0}, 0, {8, 8}, 0,
                      0);
  // Asking for 4 of the 8 output rows needs a step to place them, and none has been computed. The
  // call dies rather than guess a region.
  EXPECT_DEATH(unset.InferInputRoisBackward({R(0, 0, 0, 0, 1, 4, 8, 4)}),
               InternalError("At the step not set stage, the output roi should the real dim"));
  unset.align_mode_ = 2;
  unset.resizing_roi_size_ = {16, 16};
  EXPECT_DEATH(unset.EnsureSteps(), InternalError("The align mode shold be 'center'"));
  // The forward direction checks the input region against the real input, here 17 rows of 16.
  EXPECT_DEATH(Resize(0, 512)->InferMathRoiForward({R(0, 0, 0, 0, 1, 17, 16, 4)}, {}),
               InternalError("Input ROI exceeds the real input"));
}

TEST(RoiResizeRoiTest, TouchingAndGranularityPerMarch) {
  auto resize = Resize(0, 512);
  resize->GetOutput(0)->attributes->layout = 14;
  resize->GetOutput(0)->attributes->min_sram_layout_alignment = {1, 1, 16, 8};
  const Roi o = R(0, 0, 0, 0, 1, 2, 3, 4);
  struct Case {
    const char* name;
    uint32_t code;
  };
  const Case kCases[] = {{"no march", 0}, {"Q7A", kMarchQ7A}, {"V31", kMarchV31}};
  for (const auto& c : kCases) {
    RoiInferOptions options;
    std::unique_ptr<testing::FakeMarchConfig> march;
    // The options hold a plain pointer, so the march object has to stay alive until the calls
    // below are done. With code 0 it stays null, which is a valid setting here and behaves like
    // V31.
    if (c.code != 0) march = std::make_unique<testing::FakeMarchConfig>(c.code, 8, 1);
    options.march_config = march.get();
    // The touching region adds nothing to the math region on any of these marches. What differs is
    // the granularity of the output: Q7A answers 8 columns and 4 channels in spite of the layout
    // alignment of 16 and 8, which the others return.
    EXPECT_EQ(resize->InferTouchingRoiBackward({o}, options), resize->InferInputRoisBackward({o})) << c.name;
    const T4<uint32_t> granularity = resize->GetTensorRoi(march.get(), resize->GetOutput(0));
    EXPECT_EQ(granularity, c.code == kMarchQ7A ? T4<uint32_t>(1, 1, 8, 4) : T4<uint32_t>(1, 1, 16, 8)) << c.name;
  }
}

// ---- Reshape ----

TEST(ReshapeRoiTest, Modes) {
  struct Case {
    const char* name;
    int32_t mode;
    T4<uint32_t> in, out;
    Roi o, want;
  };
  // Mode 2 halves rows and columns outwards: output rows 3 and 4 lie in input rows 1 and 2, so two
  // rows are needed though only two were asked for. Channels can't be split there, so all 16 are
  // read. In mode 9 with equal counts, output rows 2 and 3 of 8 columns are the 16 columns of
  // input row 1.
  const Case kCases[] = {
      {"2x2 to 4C", 0, {1, 8, 8, 4}, {1, 4, 4, 16}, R(0, 1, 1, 0, 1, 2, 2, 16), R(0, 2, 2, 0, 1, 4, 4, 4)},
      {"4C to 2x2", 2, {1, 4, 4, 16}, {1, 8, 8, 4}, R(0, 3, 1, 0, 1, 2, 2, 4), R(0, 1, 0, 0, 1, 2, 2, 16)},
      {"double H", 7, {1, 4, 4, 4}, {1, 8, 4, 4}, R(0, 2, 1, 1, 1, 4, 2, 3), R(0, 1, 1, 1, 1, 2, 2, 3)},
      {"NHWC reinterpret", 9, {1, 2, 16, 8}, {1, 4, 8, 8}, R(0, 2, 0, 1, 1, 2, 8, 3), R(0, 1, 0, 1, 1, 1, 16, 3)},
      // Other counts of elements: the images with the channels padded to blocks of 32, each row
      // of 2 x 5 one pixel of 64 channels, the padding channels left out of the input's region.
      {"rows as pixels", 9, {1, 3, 2, 5}, {1, 1, 3, 64}, R(0, 0, 0, 0, 1, 1, 3, 64), R(0, 0, 0, 0, 1, 3, 2, 5)},
      {"one row as a pixel", 9, {1, 3, 2, 5}, {1, 1, 3, 64}, R(0, 0, 1, 0, 1, 1, 1, 64), R(0, 1, 0, 0, 1, 1, 2, 5)},
      {"part of a row's pixel", 9, {1, 3, 2, 5}, {1, 1, 3, 64}, R(0, 0, 1, 32, 1, 1, 1, 16), R(0, 1, 1, 0, 1, 1, 1, 5)},
      {"pixels across rows", 9, {2, 3, 2, 5}, {2, 1, 3, 64}, R(1, 0, 0, 20, 1, 1, 2, 24), R(1, 0, 0, 0, 1, 2, 2, 5)},
      {"rows folded", 9, {1, 6, 2, 5}, {1, 2, 3, 64}, R(0, 1, 0, 0, 1, 1, 3, 64), R(0, 3, 0, 0, 1, 3, 2, 5)},
      {"a pixel as a row", 9, {1, 1, 1, 64}, {1, 1, 2, 5}, R(0, 0, 1, 0, 1, 1, 1, 5), R(0, 0, 0, 32, 1, 1, 1, 5)},
      {"window partition", 11, {2, 8, 8, 4}, {8, 4, 4, 4}, R(1, 0, 0, 0, 2, 4, 4, 4), R(0, 0, 0, 0, 1, 8, 8, 4)},
      {"window reverse", 12, {8, 4, 4, 4}, {2, 8, 8, 4}, R(0, 4, 0, 0, 1, 4, 8, 4), R(2, 0, 0, 0, 2, 4, 4, 4)},
  };
  // In "part of a row's pixel", channels 32 to 47 of pixel 1 fall in the second block of 32, which
  // is row 1, column 1, and 5 of them are real. In "pixels across rows", channels 20 to 43 span
  // two blocks, so both columns are taken from channel 0. Windows 1 and 2 of the partition are the
  // top right and bottom left quarters of image 0, whose bounding box is the whole image.
  for (const auto& c : kCases) {
    ReshapeInst reshape("r", MakeFeature("in", c.in), MakeFeature("out", c.out));
    reshape.reshape_mode_ = c.mode;
    // The list is compared in full: the input's region first, then the output's region exactly as
    // it was passed in.
    EXPECT_EQ(reshape.InferInputRoisBackward({c.o}), (std::vector<Roi>{c.want, c.o})) << c.name;
  }
}

TEST(ReshapeRoiTest, Checks) {
  ReshapeInst reshape("r", MakeFeature("in", {1, 4, 4, 16}), MakeFeature("out", {1, 4, 16, 4}));
  const Roi o = R(0, 0, 4, 0, 1, 1, 4, 4);
  reshape.reshape_mode_ = 5;
  // The zero factor stays set for the rest of the test. Mode 5 puts it in the third element of the
  // divisor and mode 2 in the second, and both are caught before the division takes place.
  reshape.factor_h_ = 0;
  EXPECT_DEATH(reshape.InferInputRoisBackward({o}), InternalError("rhs of T4 / operation has 0 element. 1x1x0x1"));
  reshape.reshape_mode_ = 2;
  EXPECT_DEATH(reshape.InferInputRoisBackward({o}), InternalError("rhs of T4 / operation has 0 element. 1x0x2x1"));
  reshape.reshape_mode_ = 6;
  // The output has 4 channels, so mode 6 refuses it whatever the region.
  EXPECT_DEATH(reshape.InferInputRoisBackward({o}),
               InternalError("Reshape 'REINTERPRET_CAST' mode only support output channel number is 1"));
  reshape.reshape_mode_ = 13;
  EXPECT_DEATH(reshape.InferInputRoisBackward({o}), "unreachable code: .*invalid reshape mode");
  // Reinterpretations of other counts of elements: a region of padding channels alone, and counts
  // that no padding of the channels makes equal.
  ReshapeInst pixel("p", MakeFeature("in", {1, 2, 1, 5}), MakeFeature("out", {1, 1, 1, 64}));
  pixel.reshape_mode_ = 9;
  // Each of the two input rows fills one block of 32 channels. Channels 40 to 47 are therefore
  // channels 8 to 15 of row 1, which has 5 real ones. No input region could stand for them, so the
  // call dies.
  EXPECT_DEATH(pixel.InferInputRoisBackward({R(0, 0, 0, 40, 1, 1, 1, 8)}),
               InternalError("a region of padding channels of 1x2x1x5"));
  // Padded to 32 channels the input has 2 x 32 = 64 elements, and without padding 10. Neither
  // equals 96.
  ReshapeInst other("q", MakeFeature("in", {1, 2, 1, 5}), MakeFeature("out", {1, 1, 1, 96}));
  other.reshape_mode_ = 9;
  EXPECT_DEATH(other.InferInputRoisBackward({R(0, 0, 0, 0, 1, 1, 1, 8)}),
               InternalError("reinterpreting 1x2x1x5 as 1x1x1x96"));
}

// ---- Matrix multiply ----

TEST(MatrixMultiplyRoiTest, BroadcastBatchAndExtraForms) {
  auto a = MakeFeature("a", {5, 1, 4, 8});
  auto b = MakeFeature("b", {1, 1, 16, 8});
  MatrixMultiplyInst mm("mm", {a, b}, {MakeFeature("out", {5, 1, 4, 16})});
  // Output batches 3 and 4 select the same batches of a, and output channels 4 to 9 select columns
  // 4 to 9 of b. Since b has a single batch, its region stays at batch 0 for every output batch.
  // The 8 channels that are summed over are read whole from both.
  const Roi o = R(3, 0, 0, 4, 2, 1, 4, 6);
  const Roi a_roi = R(3, 0, 0, 0, 2, 1, 4, 8);
  const Roi b_roi = R(0, 0, 4, 0, 1, 1, 6, 8);
  EXPECT_EQ(mm.InferInputRoisBackward({o}), (std::vector<Roi>{a_roi, b_roi, o}));
  const Roi x = R(0, 0, 0, 0, 6, 1, 1, 1);
  // The extra region starts at column 0 rather than at b's column 4. It is 12 columns wide, twice
  // b's 6, when both flags are set, and 6 wide when neither is. The flags also lengthen the list
  // from five entries to seven, so a fixed position does not mean the same thing in both forms.
  const Roi t_wide = R(0, 0, 0, 0, 1, 1, 12, 8);
  EXPECT_EQ(MatrixMultiplyInst::AppendExtraInputRois(a_roi, b_roi, x, o, true, true),
            (std::vector<Roi>{a_roi, b_roi, t_wide, x, t_wide, o, o}));
  EXPECT_EQ(MatrixMultiplyInst::AppendExtraInputRois(a_roi, b_roi, x, o, false, false),
            (std::vector<Roi>{a_roi, b_roi, R(0, 0, 0, 0, 1, 1, 6, 8), x, o}));
  for (uint32_t code : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E, kMarchV3S}) {
    // Index 4 is the fifth place, which holds the second wide region in the longer list above.
    EXPECT_EQ(MatrixMultiplyInst::GetSuminIndex(testing::FakeMarchConfig(code, 8, 1)), 4) << code;
  }
  EXPECT_DEATH(mm.InferMathRoiBackward({o, o}, {}), InternalError("Invalid output roi number"));
}

// The lowered product reads its bias buffer from the first entry for as many channels as it
// writes, which a tile widened to B's blocks makes more than its readers use: every tile's region
// of the buffer is all of it, so that a buffer kept in SRAM after the first tile holds them all.
TEST(MatrixMultiplyRoiTest, EveryOutputRegionReadsTheWholeBiasBuffer) {
  auto a = MakeFeature("a", {1, 26, 2, 48});
  auto b = MakeFeature("b", {1, 1, 48, 48});
  MatrixMultiplyInst mm("mm", {a, b, MakeFeature("weight", {1, 1, 48, 48}), MakeFeature("bias", {48, 1, 1, 1})},
                        {MakeFeature("out", {1, 26, 2, 48})});
  // The bias tensor has 48 entries along its first axis, one for each output channel, and this
  // region covers them all from entry 0.
  const Roi whole_bias = R(0, 0, 0, 0, 48, 1, 1, 1);
  const struct {
    const char* name;
    Roi o;
  } kCases[] = {
      {"all channels", R(0, 0, 0, 0, 1, 26, 2, 48)},
      {"first tile", R(0, 0, 0, 0, 1, 26, 2, 24)},
      {"second tile as its readers use it", R(0, 0, 0, 24, 1, 26, 2, 24)},
      {"second tile widened to B's block", R(0, 0, 0, 16, 1, 26, 2, 32)},
      {"last block of rows", R(0, 24, 1, 40, 1, 2, 1, 8)},
  };
  // For the widened second tile, channels 16 to 47, b's region starts at column 16, while the
  // weight's has the same width of 32 but starts at 0. The bias region ignores both the start and
  // the width of the tile.
  for (const auto& c : kCases) {
    const std::vector<Roi> rois = mm.InferInputRoisBackward({c.o});
    // The count must stop the test when it fails, because the lines below index up to entry 4.
    ASSERT_EQ(rois.size(), 5u) << c.name;
    EXPECT_EQ(rois[1], R(0, 0, c.o.coord.c, 0, 1, 1, c.o.size.c, 48)) << c.name;
    EXPECT_EQ(rois[2], R(0, 0, 0, 0, 1, 1, c.o.size.c, 48)) << c.name;
    EXPECT_EQ(rois[3], whole_bias) << c.name;
    EXPECT_EQ(rois[4], c.o) << c.name;
  }
}

// ---- 3-D convolution ----

std::shared_ptr<Tensor> Feature5(const std::string& name, const std::vector<uint32_t>& dims) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  // The last two of the five dimensions share axis 3 of the region, so depth and channels are
  // folded together. An input of 2 depths with 8 channels has 16 entries there, and an output of 2
  // depths with 16 channels has 32.
  t->SetDimVectorMapper({0, 1, 2, 3, 3});
  t->SetRealDimVector(dims);
  return t;
}

TEST(Conv3dRoiTest, DepthsChannelsAndParameters) {
  Conv3dInst conv("c3d",
                  {Feature5("in", {1, 4, 4, 2, 8}), MakeTensorOfKind("w", kTensorWeight, {16, 3, 3, 24}),
                   MakeTensorOfKind("b", kTensorBias, {16, 1, 1, 1})},
                  {Feature5("out", {1, 4, 4, 2, 16})});
  conv.kernel_d_ = conv.kernel_h_ = conv.kernel_w_ = 3;
  conv.pad_d_ = conv.pad_h_ = conv.pad_w_ = 1;
  conv.stride_d_ = conv.stride_h_ = conv.stride_w_ = 1;
  conv.depth_factor_ = 1;
  struct Case {
    const char* name;
    Roi o;
    std::vector<Roi> want;
  };
  // Channels 20 to 27 are channels 4 to 11 of depth 1, so weights 4 to 11 are enough. The kernel
  // reads depths 0 to 2, which is 3 x 8 = 24 input channels from 0. Channels 8 to 23 touch depths
  // 0 and 1, so all 16 weights are needed. The input then starts at depth -1, channel -8, and
  // spans 4 depths or 32 channels. Rows and columns grow by the padding to -1 and size 6.
  const Case kCases[] = {
      {"one depth from channel 4",
       R(0, 0, 0, 20, 1, 4, 4, 8),
       {R(0, -1, -1, 0, 1, 6, 6, 24), R(4, 0, 0, 0, 8, 3, 3, 24), R(4, 0, 0, 0, 8, 1, 1, 1),
        R(0, 0, 0, 20, 1, 4, 4, 8)}},
      {"two depths, input C at -Ci",
       R(0, 0, 0, 8, 1, 4, 4, 16),
       {R(0, -1, -1, -8, 1, 6, 6, 32), R(0, 0, 0, 0, 16, 3, 3, 24), R(0, 0, 0, 0, 16, 1, 1, 1),
        R(0, 0, 0, 8, 1, 4, 4, 16)}},
  };
  for (const auto& c : kCases) EXPECT_EQ(conv.InferMathRoiBackward({c.o}, {}), c.want) << c.name;
  // The aligned inference leaves the weight region where the math rule put it, at output channel
  // 4.
  EXPECT_EQ(conv.InferAlignedRoiBackward({kCases[0].o}, {})[1], R(4, 0, 0, 0, 8, 3, 3, 24));
  Conv3dInst flat("flat",
                  {MakeFeature("in", {1, 4, 4, 8}), MakeTensorOfKind("w", kTensorWeight, {8, 3, 3, 8}),
                   MakeTensorOfKind("b", kTensorBias, {8, 1, 1, 1})},
                  {MakeFeature("out", {1, 4, 4, 8})});
  // Tensors made by MakeFeature do not have the five dimensions that the rule needs to separate
  // depth from channels, so it dies before computing a region.
  EXPECT_DEATH(flat.InferMathRoiBackward({kCases[0].o}, {}),
               InternalError("flat: Invalid real dim vector size, should be 5"));
}

// ---- Stepwise fit ----

TEST(StepwiseFitRoiTest, ConvolutionFormRegions) {
  const Roi o = R(0, 0, 0, 0, 1, 4, 8, 8);
  // The input view rearranges the 4 x 8 x 8 = 256 elements as 8 x 8 x 4 without changing their
  // number. The result view keeps the 8 x 8 extent but has 8 channels, twice as many.
  const StepwiseFitConvParams p = BuildStepwiseFitParams(o, false);
  EXPECT_FALSE(p.channel_major);
  EXPECT_EQ(p.input_view, R(0, 0, 0, 0, 1, 8, 8, 4));
  EXPECT_EQ(p.result_view, R(0, 0, 0, 0, 1, 8, 8, 8));
  EXPECT_EQ(p.buffer_rois,
            (std::vector<Roi>{R(0, 0, 0, 0, 1, 8, 8, 1024), R(0, 0, 0, 0, 1, 8, 8, 1024), R(0, 0, 0, 0, 1, 8, 8, 1024),
                              R(0, 0, 0, 0, 5184, 1, 1, 4), R(0, 0, 0, 0, 1048, 1, 1, 1)}));
  EXPECT_TRUE(BuildStepwiseFitParams(R(0, 0, 0, 0, 1, 1, 1, 32), false).channel_major);
  // A table of int8 rises writes only the result into the second buffer.
  const StepwiseFitConvParams r = BuildStepwiseFitParams(o, true);
  // The expected list is a copy with one entry changed, so the check also proves that the other
  // four buffers do not depend on the rises. The second buffer shrinks from 1024 channels to the 8
  // of the result view.
  std::vector<Roi> rises_buffers = p.buffer_rois;
  rises_buffers[1] = R(0, 0, 0, 0, 1, 8, 8, 8);
  EXPECT_EQ(r.buffer_rois, rises_buffers);
  EXPECT_EQ(r.stage_views, p.stage_views);

  std::vector<std::shared_ptr<Tensor>> ins{MakeFeature("in", {1, 4, 8, 8})};
  auto fit = MakeStepwiseFitInst("fit", ins, {MakeFeature("out", {1, 4, 8, 8})});
  fit->fit_mode_ = 1;
  EXPECT_DEATH(fit->InferMathRoiBackward({o}, {}), InternalError("stepwise fit Q7CONV mode input number error"));
  // Mode 1 needs the five buffers as inputs after the data input, in the order of buffer_rois.
  // Before this loop the single input made the call die.
  for (int i = 0; i < 5; ++i) fit->inputs.push_back(MakeTensorOfKind("buf", kTensorSramBuffer, {1, 1, 1, 1}));
  // Without a table of 256 values the fit has no rises; a zero table rises by 0 throughout.
  for (const bool rises : {false, true}) {
    if (rises) fit->stepwise_values_.assign(StepwiseFitInst::kValueCount, 0);
    const std::vector<Roi>& buffers = rises ? r.buffer_rois : p.buffer_rois;
    // The result has one entry for each operand in order: the data input, the five buffers, then
    // the output, seven in all.
    std::vector<Roi> want{o};
    want.insert(want.end(), buffers.begin(), buffers.end());
    want.push_back(o);
    EXPECT_EQ(fit->InferMathRoiBackward({o}, {}), want) << "rises " << rises;
  }
  fit->fit_mode_ = 0;
  // Mode 0 on the same operands must still give one entry for each, so the count is 6 + 1 here
  // too.
  EXPECT_EQ(fit->InferMathRoiBackward({o}, {}).size(), 7u);
}

// ---- Bundle ----

// A sub-instruction whose SRAM ROI of every tensor is a fixed region.
class SramRoiInst : public testing::FakeInst {
 public:
  SramRoiInst(std::vector<std::shared_ptr<Tensor>> in, std::vector<std::shared_ptr<Tensor>> out, Roi roi)
      : FakeInst(CONV, "conv", std::move(in), std::move(out)), roi_(roi) {}
  // Both arguments are ignored, so the bundle's answer can be traced to the fixed region of one
  // sub-instruction or the other.
  Roi GetTensorSramRoi(const Tensor*, const MarchConfig*) const override { return roi_; }

 private:
  Roi roi_;
};

TEST(BundleRoiTest, DoubleConvolutionSharesOneSramExtent) {
  auto a = MakeFeature("a", {1, 8, 8, 8});
  auto b = MakeFeature("b", {1, 8, 8, 8});
  auto c = MakeFeature("c", {1, 8, 8, 8});
  // Each call builds a new bundle around the same three tensors. A change to an attribute of c is
  // therefore seen by every bundle built after it. The bundle may be a temporary because the ROI
  // is returned by value.
  const auto bundle = [&](const Roi& second) {
    return BundleInst(
        "bundle",
        {std::make_shared<SramRoiInst>(std::vector<std::shared_ptr<Tensor>>{a}, std::vector<std::shared_ptr<Tensor>>{b},
                                       R(0, 0, 0, 0, 1, 8, 8, 8)),
         std::make_shared<SramRoiInst>(std::vector<std::shared_ptr<Tensor>>{b}, std::vector<std::shared_ptr<Tensor>>{c},
                                       second)},
        0);
  };
  // The second sub-instruction reports rows 2 to 5. The bundle keeps its start of 2 but takes the
  // size from the first one, 8 rows, so that both halves use one extent. The end, row 9, may lie
  // past the tensor's own 8 rows.
  EXPECT_EQ(bundle(R(0, 2, 0, 0, 1, 4, 8, 8)).GetTensorSramRoi(c.get(), nullptr), R(0, 2, 0, 0, 1, 8, 8, 8));
  EXPECT_EQ(bundle(R(0, 2, 0, 0, 1, 4, 8, 8)).GetTensorSramRoi(a.get(), nullptr), R(0, 0, 0, 0, 1, 8, 8, 8));
  c->attributes->is_sram_needed = false;
  EXPECT_EQ(bundle(R(0, 2, 0, 0, 1, 4, 8, 8)).GetTensorSramRoi(c.get(), nullptr), Roi());
  // The flag is set back because c is shared: a tensor that needs no SRAM gets the default Roi(),
  // and the size check below is about one that does.
  c->attributes->is_sram_needed = true;
  // The second extent may be smaller than the first, as 4 rows against 8 above, but 9 rows would
  // not fit in the shared one and the call dies.
  EXPECT_DEATH(bundle(R(0, 0, 0, 0, 1, 9, 8, 8)).GetTensorSramRoi(c.get(), nullptr),
               InternalError("invalid roi sizes of sub-inst of bundle inst"));
}

}  // namespace
}  // namespace qxdk
