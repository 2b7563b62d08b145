// The lookup-table evaluators against hand-worked tables: which zone serves an input, the
// interpolation between entries with its rounding, symmetry, saturation and wrap-around, the
// step function, and the division through a reciprocal table given as values or as text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "reference/tests/layer_run.h"

namespace qxdk::reference {
namespace {

using namespace evaltest;  // NOLINT(google-build-using-namespace): the fixtures of these tests
using Ints = std::vector<std::int64_t>;
using qxir::round_mode_t;
using qxir::symmetry_mode_t;
constexpr auto kInt8 = qxir::Tensor::INT8;
constexpr auto kInt16 = qxir::Tensor::INT16;

template <class Kind>
std::shared_ptr<Kind> Make(TensorPtr in, TensorPtr out) {
  return std::make_shared<Kind>("l", std::vector<TensorPtr>{std::move(in)}, std::vector<TensorPtr>{std::move(out)});
}

// Lut2 with a left line y = x up to -1, one zone up to 100 whose position is x * 128 (half an
// entry per input, 8 fraction bits) over a table of `step` * i, and a right line
// (2x + (1 << 2)) >> 1 above 100.
std::shared_ptr<qxir::Lut2Layer> Lut2(TensorPtr in, TensorPtr out, int step, round_mode_t round,
                                      symmetry_mode_t symmetry = symmetry_mode_t::NONE, bool saturate = false) {
  auto layer = Make<qxir::Lut2Layer>(std::move(in), std::move(out));
  auto& a = layer->attr;
  a.left_line_range = {0, 1, 0, 0, -1};
  for (auto& zone : a.table_zone_ranges) zone = {0, 128, 0, 0, 100};
  for (std::size_t i = 0; i < 64; ++i) a.tables[0][i] = static_cast<std::int16_t>(step * static_cast<int>(i));
  a.right_line_range = {1, 2, 1, 2, 0};
  a.round_mode = round;
  a.symmetry_mode = symmetry;
  a.enable_saturate = saturate;
  return layer;
}

TEST(LutEvalTest, Lut2ZonesInterpolateRoundAndMirror) {
  auto x = Tensor("x", {1, 1, 1, 6}, kInt16);
  auto y = Tensor("y", {1, 1, 1, 6}, kInt16);
  auto y8 = Tensor("y8", {1, 1, 1, 6}, kInt8);
  // Table 10 i: 1 is position 0.5, (10 * 128) >> 8 = 5; 3 is position 1.5, an odd position
  // interpolated down from entry 2: 20 + (-10 * 128 >> 8) = 15; 100 is entry 50 = 500; 200 takes
  // the right line (400 + 4) >> 1 = 202; -5 the left line.
  const Ints inputs = {-5, 1, 3, 100, 200, 0};
  // Table 3 i: position 0.5 is 1.5 and position 1.5 is 4.5, by floor, half up and ceiling.
  const Ints halves = {1, 3, 1, 3, 1, 3};
  // Position 15 of table 10 i: 150, saturated into int8 or wrapped to -106.
  const Ints thirty = {30, 30, 30, 30, 30, 30};
  const struct {
    const char* name;
    LayerPtr layer;
    Ints in;
    Ints want;
  } kCases[] = {
      {"zones and lines", Lut2(x, y, 10, round_mode_t::FLOOR), inputs, {-5, 5, 15, 500, 202, 0}},
      {"floor", Lut2(x, y, 3, round_mode_t::FLOOR), halves, {1, 4, 1, 4, 1, 4}},
      {"half up", Lut2(x, y, 3, round_mode_t::ROUND), halves, {2, 5, 2, 5, 2, 5}},
      {"ceiling", Lut2(x, y, 3, round_mode_t::CEIL), halves, {2, 5, 2, 5, 2, 5}},
      {"origin symmetric",
       Lut2(x, y, 10, round_mode_t::FLOOR, symmetry_mode_t::ORIGIN_SYMMETRIC),
       {-1, -3, 3, -100, -200, -50},
       {-5, -15, 15, -500, -202, -250}},
      {"y symmetric",
       Lut2(x, y, 10, round_mode_t::FLOOR, symmetry_mode_t::Y_SYMMETRIC),
       {-1, -3, 3, 0, 1, -100},
       {5, 15, 15, 0, 5, 500}},
      {"saturated",
       Lut2(x, y8, 10, round_mode_t::FLOOR, symmetry_mode_t::NONE, true),
       thirty,
       {127, 127, 127, 127, 127, 127}},
      {"wrapped", Lut2(x, y8, 10, round_mode_t::FLOOR), thirty, {-106, -106, -106, -106, -106, -106}},
  };
  for (const auto& c : kCases) EXPECT_EQ(RunLayer(c.layer, {{x, c.in}}), c.want) << c.name;
}

TEST(LutEvalTest, LutFastTakesPolynomialsOutsideItsBoundaries) {
  auto x = Tensor("x", {1, 1, 1, 6}, kInt16);
  auto y = Tensor("y", {1, 1, 1, 6}, kInt16);
  auto y8 = Tensor("y8", {1, 1, 1, 6}, kInt8);
  // Position x * 256 >> 3 = 32 x with 10 fraction bits over entries 100 i (slots 0..31) and
  // -100 (64 - i) (slots 32..63, the negative positions). 16 is position 0.5: 50; 48 is
  // position 1.5, odd, from entry 2 down: 200 - 50 = 150; -16 is position -0.5, slot 63: -50.
  // Outside -100..100: left x >> 3, right (2x + 16) >> 3.
  auto fast = [&](TensorPtr out, std::int16_t right_k, std::int32_t right_b) {
    auto layer = Make<qxir::LutFastLayer>(x, std::move(out));
    auto& a = layer->attr;
    a.boundary_left = -100;
    a.boundary_right = 100;
    a.left_ploy_k = 1;
    a.left_ploy_shift = qxir::LutFastLayerAttr::THREE;
    a.mapping_k = 256;
    a.mapping_shift = qxir::LutFastLayerAttr::THREE;
    for (std::size_t i = 0; i < 64; ++i) {
      a.params_list[i] =
          static_cast<std::int16_t>(i < 32 ? 100 * static_cast<int>(i) : -100 * (64 - static_cast<int>(i)));
    }
    a.right_ploy_k = right_k;
    a.right_ploy_b = right_b;
    a.right_ploy_shift = qxir::LutFastLayerAttr::THREE;
    return layer;
  };
  EXPECT_EQ(RunLayer(fast(y, 2, 16), {{x, {16, 48, -16, -200, 200, 0}}}), (Ints{50, 150, -50, -25, 52, 0}));
  // 200 * 2800 >> 3 = 70000 keeps 17 bits, -61072, and saturates to -32768.
  EXPECT_EQ(RunLayer(fast(y, 2800, 0), {{x, {200, 200, 200, 200, 200, 200}}}),
            (Ints{-32768, -32768, -32768, -32768, -32768, -32768}));
  // An 8-bit output keeps the upper byte: (400 + 256000) >> 3 = 32050, >> 8 = 125.
  EXPECT_EQ(RunLayer(fast(y8, 2, 256000), {{x, {200, 200, 200, 200, 200, 16}}}), (Ints{125, 125, 125, 125, 125, 0}));
}

// SLookupTable zones: dense 0..10 at position 8x (4 fraction bits, half an entry per input) over
// `table`; left -32768..-1 is y = x; right 21..32767 is ((3 << 1) + 2x) >> 1 = x + 3; nothing
// serves 11..20.
std::shared_ptr<qxir::SLutLayer> Slut(TensorPtr in, TensorPtr out, std::vector<std::int32_t> table, bool rounding) {
  auto layer = Make<qxir::SLutLayer>(std::move(in), std::move(out));
  auto& a = layer->attr;
  a.dense = {8, 0, 0, 0, 0, 10, 0, -10, -8};
  a.left = {1, 0, 0, 0, -32768, -1, 1, 0, 1};
  a.right = {2, 3, 1, 1, 21, 32767, 1, 0, 2};
  a.sparse = {0, 0, 0, 0, 1, 0, 1, 0, 0};
  a.xmin = {0, 0, 0, 0, 1, 0, 1, 0, 0};
  a.xmax = {0, 0, 0, 0, 1, 0, 1, 0, 0};
  a.dense_table = std::move(table);
  a.enable_rounding = rounding;
  return layer;
}

TEST(LutEvalTest, SixZoneTablesOfSLookupTableAndLookupTable) {
  auto x = Tensor("x", {1, 1, 1, 4}, kInt16);
  auto y = Tensor("y", {1, 1, 1, 4}, kInt16);
  auto y8 = Tensor("y8", {1, 1, 1, 4}, kInt8);
  const std::vector<std::int32_t> hundreds = {0, 100, 200, 300, 400, 500, 600};
  // 5 is position 2.5: ((200 << 4) + 8 * 100) >> 4 = 250; with entries 3 i, 1 is position 0.5,
  // 24 >> 4: 1 by floor and 2 by half up.
  EXPECT_EQ(RunLayer(Slut(x, y, hundreds, false), {{x, {5, -7, 30, 0}}}), (Ints{250, -7, 33, 0}));
  EXPECT_EQ(RunLayer(Slut(x, y, {0, 3, 6}, false), {{x, {1, 1, 1, 1}}}), (Ints{1, 1, 1, 1}));
  EXPECT_EQ(RunLayer(Slut(x, y, {0, 3, 6}, true), {{x, {1, 1, 1, 1}}}), (Ints{2, 2, 2, 2}));
  // An 8-bit output is the 16-bit value shifted right by 8: 250 and 500 give 0 and 1 by floor,
  // 1 and 2 by half up; 33 gives 0 either way.
  EXPECT_EQ(RunLayer(Slut(x, y8, hundreds, false), {{x, {5, 10, 30, 0}}}), (Ints{0, 1, 0, 0}));
  EXPECT_EQ(RunLayer(Slut(x, y8, hundreds, true), {{x, {5, 10, 30, 0}}}), (Ints{1, 2, 0, 0}));
  // The mirrored form: -5 is served by the dense zone's negative range with slope -8, then
  // multiplied by symmetry_k -1.
  auto mirrored = Slut(x, y, hundreds, false);
  mirrored->attr.enable_symmetry = true;
  mirrored->attr.symmetry_k = -1;
  mirrored->attr.symmetry_b = 3;
  EXPECT_EQ(RunLayer(mirrored, {{x, {-5, 5, 30, 0}}}), (Ints{-247, 250, 33, 0}));

  // LookupTable at shifts 0: dense 0..10 at position 16x over 100 i, sparse 11..20 at
  // position 16x - 176 over 7, 8, ..., left x on -100..0, right x + 5 on 20..100, and beyond
  // x_min and x_max the lines' values there (-100 and 105).
  auto lut = Make<qxir::LutLayer>(Tensor("lx", {1, 1, 1, 7}, kInt16, {0}), Tensor("ly", {1, 1, 1, 7}, kInt16, {0}));
  auto& a = lut->attr;
  a.dense_scale = 16;
  a.dense_min = 0;
  a.dense_max = 10;
  a.dense_table = {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100};
  a.sparse_scale = 16;
  a.sparse_beta = -176;
  a.sparse_min = 11;
  a.sparse_max = 20;
  a.sparse_table = {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  a.left_scale = 1;
  a.right_scale = 1;
  a.right_beta = 5;
  a.x_min = -100;
  a.x_max = 100;
  EXPECT_EQ(RunLayer(lut, {{lut->input_tensors[0], {3, -50, 50, -200, 300, 12, 0}}}),
            (Ints{300, -50, 55, -100, 105, 8, 0}));
  // The index bits the table hardware takes, 4, move no shift: the table positions carry them.
  a.idx_bits = 4;
  EXPECT_EQ(RunLayer(lut, {{lut->input_tensors[0], {3, -50, 50, -200, 300, 12, 0}}}),
            (Ints{300, -50, 55, -100, 105, 8, 0}));

  // Mirrored from x_min 0: a negative input takes the zones of its magnitude, and an odd table
  // (symmetry_k -1) gives symmetry_b less that value, an even one (symmetry_k 1) the value itself.
  a.x_min = 0;
  a.enable_symmetry = true;
  a.symmetry_b = 3;
  const Ints inputs = {3, -3, -50, -200, 12, -12, 0};
  a.symmetry_k = -1;
  EXPECT_EQ(RunLayer(lut, {{lut->input_tensors[0], inputs}}), (Ints{300, -297, -52, -102, 8, -5, 0}));
  a.symmetry_k = 1;
  EXPECT_EQ(RunLayer(lut, {{lut->input_tensors[0], inputs}}), (Ints{300, 300, 55, 105, 8, 8, 0}));
}

TEST(LutEvalTest, StepwiseFitByteTableAndBoundaries) {
  auto x8 = Tensor("x8", {1, 1, 1, 3}, kInt8);
  auto x32 = Tensor("x32", {1, 1, 1, 5}, qxir::Tensor::INT32);
  auto fit8 = Make<qxir::StepwiseFit>(x8, Tensor("y8", {1, 1, 1, 3}, kInt8));
  for (int i = 0; i < 256; ++i) fit8->output_table.push_back(static_cast<std::int8_t>(255 - i));
  // Entry k for the number k of boundaries 10 i below x.
  auto fit32 = Make<qxir::StepwiseFit>(x32, Tensor("y32", {1, 1, 1, 5}, kInt8));
  for (int i = 0; i < 256; ++i) fit32->output_table.push_back(static_cast<std::int8_t>(i - 128));
  for (int i = 0; i < 255; ++i) fit32->boundary_table.push_back(10 * i);
  EXPECT_EQ(RunLayer(fit8, {{x8, {-128, 0, 127}}}), (Ints{-1, 127, 0}));
  EXPECT_EQ(RunLayer(fit32, {{x32, {0, 5, 10, 11, 5000}}}), (Ints{-128, -127, -127, -126, 127}));
}

TEST(LutEvalTest, DivisionMultipliesByTheReciprocalTable) {
  // A kind-1 table: odd channels read 32, even channels 64, whatever the divisor byte. Then
  // 10 * 64 >> 2 = 160, * 3 = 480 >> 1 = 240 in channel 0 and 10 * 32 >> 2 = 80, 120 in channel 1.
  std::vector<std::int64_t> params = {1};
  for (int i = 0; i < 256; ++i) params.push_back(32);
  for (int i = 0; i < 256; ++i) params.push_back(64);
  std::string text = "1";
  for (std::size_t i = 1; i < params.size(); ++i) text += "#" + std::to_string(params[i]);
  std::vector<std::int64_t> text_bytes(text.begin(), text.end());

  auto a = Tensor("a", {1, 1, 1, 2}, kInt8);
  auto b = Tensor("b", {1, 1, 1, 2}, kInt8);
  auto div = [&](TensorPtr table) {
    auto layer = std::make_shared<qxir::SElementwiseDiv>("l", std::vector<TensorPtr>{a, b, std::move(table)},
                                                         std::vector<TensorPtr>{Tensor("q", {1, 1, 1, 2}, kInt16)});
    layer->accu_right_shift = {2};
    layer->output_scale = {3};
    layer->output_right_shift = {1};
    return layer;
  };
  const std::vector<Given> operands = {{a, {10, 10}}, {b, {-3, 7}}};
  EXPECT_EQ(RunLayer(div(Constant("t16", {static_cast<std::uint32_t>(params.size())}, kInt16, params)), operands),
            (Ints{240, 120}));
  EXPECT_EQ(RunLayer(div(Constant("t8", {static_cast<std::uint32_t>(text_bytes.size())}, kInt8, text_bytes)), operands),
            (Ints{240, 120}));
  EXPECT_EQ(ErrorOf([&] {
              RunLayer(div(Constant("bad", {4}, kInt8, {'1', '#', '-', '0'})), operands);
            }),
            "ERROR: layer l (SElementwiseDiv): table bad holds the field \"-0\" at byte 2, which is no decimal number");
  EXPECT_EQ(ErrorOf([&] {
              RunLayer(div(Constant("t7", {3}, kInt16, {7, 0, 0})), operands);
            }),
            "ERROR: layer l (SElementwiseDiv): table t7 is of kind 7, none of the table kinds 0 (six zones), 1 (a "
            "byte table) and 2 (six zones of int16 tables)");
  EXPECT_EQ(ErrorOf([&] {
              RunLayer(div(Constant("t1", {3}, kInt16, {1, 0, 0})), operands);
            }),
            "ERROR: layer l (SElementwiseDiv): table t1 of kind 1 holds 3 values, but its kind needs 513");
}

TEST(LutEvalTest, RefusesWhatTheTablesDoNotDefine) {
  auto x16 = Tensor("x16", {1, 1, 1, 1}, kInt16);
  auto x8 = Tensor("x8", {1, 1, 1, 1}, kInt8);
  auto y16 = Tensor("y16", {1, 1, 1, 1}, kInt16);
  auto unset = Lut2(x16, y16, 1, round_mode_t::UNSET);
  auto byte_input = Lut2(x8, y16, 1, round_mode_t::FLOOR);
  auto bad_shift = Make<qxir::LutFastLayer>(x16, y16);
  bad_shift->attr.boundary_left = -5;
  bad_shift->attr.boundary_right = 5;
  bad_shift->attr.left_ploy_shift = qxir::LutFastLayerAttr::THREE;
  bad_shift->attr.right_ploy_shift = qxir::LutFastLayerAttr::THREE;
  bad_shift->attr.mapping_shift = static_cast<qxir::LutFastLayerAttr::Shift>(4);
  auto gap = Slut(x16, y16, {0, 1}, false);
  auto wide = Slut(x16, y16, {0, 40000}, false);
  auto short_fit = Make<qxir::StepwiseFit>(Tensor("w", {1}, qxir::Tensor::INT32), Tensor("s", {1}));
  short_fit->output_table.assign(256, 0);
  auto mirrored_by_two = Make<qxir::LutLayer>(x16, y16);
  mirrored_by_two->attr.enable_symmetry = true;
  mirrored_by_two->attr.symmetry_k = 2;
  const struct {
    const char* name;
    LayerPtr layer;
    std::vector<Given> in;
    const char* text;
  } kRefusals[] = {
      {"Lut2 without a round mode",
       unset,
       {{x16, {1}}},
       "ERROR: layer l (Lut2): round_mode 0 is none of FLOOR, ROUND and CEIL"},
      {"Lut2 of int8",
       byte_input,
       {{x8, {1}}},
       "ERROR: layer l (Lut2): input x8 has element type int8; the table takes int16"},
      {"LutFast shift",
       bad_shift,
       {{x16, {1}}},
       "ERROR: layer l (LutFast): mapping_shift 4 is none of 3, 7, 11 and 15"},
      {"input in no zone", gap, {{x16, {15}}}, "ERROR: layer l (SLookupTable): input 15 lies in no zone of the table"},
      {"table beyond int16",
       wide,
       {{x16, {1}}},
       "ERROR: layer l (SLookupTable): dense_table value 40000 lies outside the int16 range of the table"},
      {"int32 step function without boundaries",
       short_fit,
       {{short_fit->input_tensors[0], {1}}},
       "ERROR: layer l (STEPWISE_FIT): boundary_table holds 0 values, needs 255"},
      {"mirrored table of factor 2",
       mirrored_by_two,
       {{x16, {1}}},
       "ERROR: layer l (LookupTable): symmetry_k 2 is neither 1 nor -1"},
  };
  for (const auto& r : kRefusals) EXPECT_EQ(ErrorOf([&] { RunLayer(r.layer, r.in); }), r.text) << r.name;
}

}  // namespace
}  // namespace qxdk::reference
