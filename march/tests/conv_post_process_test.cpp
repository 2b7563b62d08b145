// The convolution post-process records of both generations: decoding of the encoded bias words,
// the per-output arithmetic, the checks, the rounding biases and the element-wise word decoder.
#include "march/interface/conv_post_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/squanti_inst.h"
#include "march/make_march_config.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;
using Q7Record = Q7Q7AConfig::Q7Q7AConvPostProcess;
using V31Record = V31Config::V31ConvPostProcess;

// The fields every encoded bias word format carries, drawn at random within their widths.
struct Fields {
  int32_t bias = 0;
  uint32_t bias_lshift = 0, out_rshift = 0, accu_rshift = 0, sumin_lshift = 0;
  uint32_t out_scale = 0, sumin_scale = 0, sumin_code = 0;
};

// Each word format written from its table, bit by bit, independently of the encoders.
uint32_t PackVelna(const Fields& f) {
  // Bits 0 to 7 hold the bias, then three 5-bit shifts start at bits 8, 13 and 18. The mask
  // matters for a negative bias: -1 would otherwise set all 32 bits and overwrite the shifts.
  return (static_cast<uint32_t>(f.bias) & 0xFF) | f.bias_lshift << 8 | f.out_rshift << 13 | f.sumin_lshift << 18;
}
uint64_t PackVelna2(const Fields& f) {
  // The fields fill the word without a gap: 16 bits of bias, two 15-bit scales at 16 and 31, two
  // 5-bit shifts at 46 and 51, two 4-bit shifts at 56 and 60. Each field is widened before its
  // shift, because shifting a 32-bit value by 32 or more is undefined.
  return (static_cast<uint64_t>(static_cast<uint32_t>(f.bias)) & 0xFFFF) | uint64_t{f.out_scale} << 16 |
         uint64_t{f.sumin_scale} << 31 | uint64_t{f.accu_rshift} << 46 | uint64_t{f.out_rshift} << 51 |
         uint64_t{f.bias_lshift} << 56 | uint64_t{f.sumin_lshift} << 60;
}
uint64_t PackDoraq(const Fields& f) {
  // The bias takes the low 32 bits whole. It goes through uint32_t first so that a negative one is
  // zero-extended; sign extension would set every bit above it, where the scale, the shifts and
  // the sum-in code lie.
  return uint64_t{static_cast<uint32_t>(f.bias)} | uint64_t{f.out_scale} << 32 | uint64_t{f.accu_rshift} << 48 |
         uint64_t{f.sumin_code} << 53 | uint64_t{f.out_rshift} << 56;
}

TEST(ConvPostProcessTest, EncodedWordsDecodeToTheirFields) {
  struct Case {
    const char* name;
    uint32_t march;
  };
  const Case kCases[] = {{"velna", kMarchQ7},
                         {"velna2", kMarchQ7A},
                         {"doraq", kMarchV31},
                         {"doraq-e", kMarchV3E},
                         {"doraq-k317-03", kMarchV3S}};
  std::mt19937 rng(7);
  // Works for widths below 32 only, since 1u << 32 is undefined; the widest field drawn here has
  // 16 bits.
  auto bits = [&](uint32_t width) { return static_cast<uint32_t>(rng()) & ((1u << width) - 1); };
  for (const Case& c : kCases) {
    std::unique_ptr<MarchConfig> config = MakeMarchConfig(c.march);
    std::vector<Fields> fields(64);
    std::vector<uint32_t> words32;
    std::vector<uint64_t> words64;
    for (Fields& f : fields) {
      if (c.march == kMarchQ7) {
        f.bias = static_cast<int8_t>(bits(8));
        f.bias_lshift = bits(5), f.out_rshift = bits(5), f.sumin_lshift = bits(5);
        words32.push_back(PackVelna(f));
      } else if (c.march == kMarchQ7A) {
        f.bias = static_cast<int16_t>(bits(16));
        f.out_scale = bits(15), f.sumin_scale = bits(15), f.accu_rshift = bits(5), f.out_rshift = bits(5);
        f.bias_lshift = bits(4), f.sumin_lshift = bits(4);
        words64.push_back(PackVelna2(f));
      } else {
        f.bias = static_cast<int32_t>(rng());
        f.out_scale = bits(15), f.accu_rshift = bits(5), f.out_rshift = bits(5);
        // Code 1 is left out of the draw. The expectation further down maps 2 to a right shift by
        // 8, 3 to a left shift by 8, written -8, and 0 to no shift.
        f.sumin_code = std::vector<uint32_t>{0, 2, 3}[rng() % 3];
        words64.push_back(PackDoraq(f));
      }
    }
    if (c.march == kMarchQ7 || c.march == kMarchQ7A) {
      auto pp = std::dynamic_pointer_cast<Q7Record>(c.march == kMarchQ7 ? config->GetConvPostProcess(nullptr, words32)
                                                                        : config->GetConvPostProcess(nullptr, words64));
      ASSERT_NE(pp, nullptr) << c.name;
      ASSERT_EQ(pp->bias_data.size(), fields.size()) << c.name;
      for (size_t i = 0; i < fields.size(); ++i) {
        const Fields& f = fields[i];
        EXPECT_EQ(pp->bias_data[i], f.bias) << c.name << " word " << i;
        EXPECT_EQ(static_cast<uint8_t>(pp->bias_lshift[i]), f.bias_lshift) << c.name;
        EXPECT_EQ(static_cast<uint8_t>(pp->out_rshift[i]), f.out_rshift) << c.name;
        EXPECT_EQ(static_cast<uint8_t>(pp->sumin_lshift[i]), f.sumin_lshift) << c.name;
        if (c.march == kMarchQ7A) {
          EXPECT_EQ(pp->out_scale[i], f.out_scale) << c.name;
          EXPECT_EQ(pp->sumin_scale[i], f.sumin_scale) << c.name;
          EXPECT_EQ(static_cast<uint8_t>(pp->accu_rshift[i]), f.accu_rshift) << c.name;
        }
      }
      // Only the second revision carries scales: its flags are on, the first chip's off.
      EXPECT_EQ(pp->enable_out_scale, c.march == kMarchQ7A) << c.name;
      EXPECT_EQ(pp->enable_sumin_scale, c.march == kMarchQ7A) << c.name;
      EXPECT_FALSE(pp->enable_rounding) << c.name;
    } else {
      auto pp = std::dynamic_pointer_cast<V31Record>(config->GetConvPostProcess(nullptr, words64));
      ASSERT_NE(pp, nullptr) << c.name;
      ASSERT_EQ(pp->bias_data.size(), fields.size()) << c.name;
      for (size_t i = 0; i < fields.size(); ++i) {
        const Fields& f = fields[i];
        EXPECT_EQ(pp->bias_data[i], f.bias) << c.name << " word " << i;
        // The word has no field for a bias shift, as the bias is stored in full 32 bits, so each
        // channel gets 0.
        EXPECT_EQ(pp->bias_lshift[i], 0) << c.name;
        EXPECT_EQ(pp->out_scale[i], f.out_scale) << c.name;
        EXPECT_EQ(pp->accu_rshift[i], f.accu_rshift) << c.name;
        EXPECT_EQ(pp->out_rshift[i], f.out_rshift) << c.name;
        EXPECT_EQ(pp->sumin_rshift[i], f.sumin_code == 2 ? 8 : f.sumin_code == 3 ? -8 : 0) << c.name;
      }
      // Decoding fills out_scale but leaves its flag off, so Compute ignores the scale until a
      // caller sets enable_out_scale. The sum-in scale has no field in this word and its list
      // stays empty.
      EXPECT_FALSE(pp->enable_out_scale) << c.name;
      EXPECT_FALSE(pp->enable_sumin_scale) << c.name;
      EXPECT_FALSE(pp->enable_rounding) << c.name;
      EXPECT_TRUE(pp->sumin_scale.empty()) << c.name;
    }
  }
}

TEST(ConvPostProcessTest, FirstGenerationEncodersThenDecoders) {
  std::mt19937 rng(17);
  auto in = [&](int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(hi - lo + 1));
  };
  // velna: 32-bit words from shifts; every field is a difference against the accumulator shift.
  Q7Q7AConfig velna(false);
  const int8_t input_shift = 5;
  // With weight shifts 0 to 20 the sum-in difference (3 to 23) always fits its field.
  const int8_t sumin_shift = 2;
  std::vector<int32_t> bias;
  std::vector<int8_t> weight_shifts, bias_shifts, output_shifts;
  for (int i = 0; i < 64; ++i) {
    bias.push_back(in(-128, 127));
    weight_shifts.push_back(static_cast<int8_t>(in(0, 20)));
    const int32_t acc = input_shift + weight_shifts.back();
    bias_shifts.push_back(static_cast<int8_t>(in(acc - 31, acc)));
    output_shifts.push_back(static_cast<int8_t>(in(acc - 31, acc)));
  }
  const std::vector<uint32_t> words32 =
      velna.EncodeBiasWords32(bias, input_shift, weight_shifts, bias_shifts, sumin_shift, output_shifts, "conv");
  auto pp32 = std::dynamic_pointer_cast<Q7Record>(velna.GetConvPostProcess(nullptr, words32));
  ASSERT_NE(pp32, nullptr);
  for (size_t i = 0; i < bias.size(); ++i) {
    // With a weight shift of 10 the accumulator shift is 5 + 10 = 15; an output shift of 6 then
    // gives out_rshift 9, and the sum-in shift of 2 gives sumin_lshift 13. Encoding may move
    // factors of two between the bias value and its shift, so only their product is compared.
    const int32_t acc = input_shift + weight_shifts[i];
    // value x 2^(acc - bias shift) is what the word stands for, whatever normalisation chose.
    EXPECT_EQ(int64_t{pp32->bias_data[i]} << pp32->bias_lshift[i], int64_t{bias[i]} << (acc - bias_shifts[i]))
        << "velna channel " << i;
    EXPECT_EQ(pp32->out_rshift[i], acc - output_shifts[i]) << "velna channel " << i;
    EXPECT_EQ(pp32->sumin_lshift[i], acc - sumin_shift) << "velna channel " << i;
  }
  // velna2: 64-bit words packed from quantisation parameters.
  Q7Q7AConfig velna2(true);
  kernel::SQuantiParam p;
  std::vector<int32_t> bias16;
  for (int i = 0; i < 64; ++i) {
    bias16.push_back(in(-32768, 32767));
    p.bias_left_shift.push_back(static_cast<int8_t>(in(0, 15)));
    p.output_right_shift.push_back(static_cast<int8_t>(in(0, 31)));
    p.output_scale.push_back(in(0, 32767));
    p.accu_right_shift.push_back(static_cast<int8_t>(in(0, 31)));
    p.sumin_scale.push_back(in(0, 32767));
    p.sumin_left_shift.push_back(static_cast<int8_t>(in(0, 15)));
  }
  auto pp64 =
      std::dynamic_pointer_cast<Q7Record>(velna2.GetConvPostProcess(nullptr, velna2.PackEncodedBias64(bias16, p)));
  ASSERT_NE(pp64, nullptr);
  EXPECT_EQ(pp64->bias_data, bias16);
  EXPECT_EQ(pp64->bias_lshift, p.bias_left_shift);
  EXPECT_EQ(pp64->out_rshift, p.output_right_shift);
  EXPECT_EQ(pp64->accu_rshift, p.accu_right_shift);
  EXPECT_EQ(pp64->sumin_lshift, p.sumin_left_shift);
  for (size_t i = 0; i < bias16.size(); ++i) {
    EXPECT_EQ(pp64->out_scale[i], p.output_scale[i]) << "velna2 channel " << i;
    EXPECT_EQ(pp64->sumin_scale[i], p.sumin_scale[i]) << "velna2 channel " << i;
  }
}

TEST(ConvPostProcessTest, SignedFieldsOfFirstGenerationWords) {
  Q7Q7AConfig velna(false);
  Q7Q7AConfig velna2(true);
  // The top bit of the bias field is its sign: 0xFF is -1 in 8 bits, and 0x8000 is -32768 in 16.
  EXPECT_EQ(velna.GetConvPostProcess(nullptr, std::vector<uint32_t>{0xFF})->bias_data[0], -1);
  EXPECT_EQ(velna2.GetConvPostProcess(nullptr, std::vector<uint64_t>{0x8000})->bias_data[0], -32768);
}

TEST(ConvPostProcessDeathTest, EncodedBiasNeedsTheWordOverloads) {
  auto conv = march_test::MakeConv({});
  // Input 2 is the bias. Once it is marked encoded, the overload that takes the node aborts rather
  // than read it as plain values; the words have to go in through the other overloads.
  conv->inputs[2]->SetEncoded();
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E, kMarchV3S}) {
    std::unique_ptr<MarchConfig> config = MakeMarchConfig(march);
    EXPECT_EXIT(config->GetConvPostProcess(*conv), KilledBySignal(SIGABRT),
                "encoded bias should call other GetConvPostProcess functions")
        << march;
  }
}

TEST(ConvPostProcessDeathTest, WordWidthOfTheWrongGeneration) {
  Q7Q7AConfig velna(false);
  Q7Q7AConfig velna2(true);
  EXPECT_EXIT(velna.GetConvPostProcess(nullptr, std::vector<uint64_t>{}), KilledBySignal(SIGABRT),
              "only Q7A should have 64-bit encoded bias");
  EXPECT_EXIT(velna2.GetConvPostProcess(nullptr, std::vector<uint32_t>{1}), KilledBySignal(SIGABRT),
              "only Q7 should have 32-bit encoded bias");
}

// A one-channel second-generation record with the neutral settings.
V31Record OneChannelV31() {
  // Each list needs one entry per output channel. A scale of 1 and shifts of 0 pass the sum
  // through, and with no sum-in data set nothing is added but the bias.
  V31Record pp;
  pp.bias_data = {0};
  pp.bias_lshift = {0};
  pp.out_rshift = {0};
  pp.accu_rshift = {0};
  pp.out_scale = {1};
  return pp;
}

TEST(ConvPostProcessTest, SecondGenerationCompute) {
  struct Case {
    const char* name;
    int32_t bias;
    int8_t bias_lshift;
    bool out_scale;
    uint16_t scale;
    uint8_t out_rshift;
    bool rounding;
    int32_t accumulator;
    int64_t want;
  };
  // The order is bias shift, sum, optional 16-bit clamp and scale, output shift with optional
  // rounding, then saturation. -9 / 8 is -1.125 and floors to -2. Rounding adds half a unit first,
  // so 3 gives (3 + 1) >> 1 = 2 and -3 gives (-3 + 1) >> 1 = -1. 40000 is cut to 32767 before the
  // scale of 2 doubles it to 65534. The last sum, 2147483648, ends at 2147483647; a 32-bit wrap
  // would have made it negative.
  const Case kCases[] = {
      {"negative bias shift rounds toward minus infinity", -9, -3, false, 1, 0, false, 0, -2},
      {"bias shifted left", 3, 4, false, 1, 0, false, 1, 49},
      {"bias shift taken modulo 32", 1, 33, false, 1, 0, false, 0, 2},
      {"rounding half up", 0, 0, false, 1, 1, true, 3, 2},
      {"rounding half up of a negative sum", 0, 0, false, 1, 1, true, -3, -1},
      {"no rounding", 0, 0, false, 1, 1, false, 3, 1},
      {"16-bit clamp before the output scale", 0, 0, true, 2, 0, false, 40000, 65534},
      {"16-bit clamp of a negative sum", 0, 0, true, 1, 0, false, -40000, -32768},
      {"output scale off ignores the scale", 0, 0, false, 5, 0, false, 40000, 40000},
      {"the sum does not wrap in 32 bits", 1, 0, false, 1, 0, false, 2147483647, 2147483647},
  };
  for (const Case& c : kCases) {
    V31Record pp = OneChannelV31();
    pp.bias_data = {c.bias};
    pp.bias_lshift = {c.bias_lshift};
    pp.enable_out_scale = c.out_scale;
    pp.out_scale = {c.scale};
    pp.out_rshift = {c.out_rshift};
    pp.enable_rounding = c.rounding;
    EXPECT_EQ(pp.Compute({0, 0, 0, 0}, c.accumulator), c.want) << c.name;
  }
  V31Record clamp = OneChannelV31();
  // The bounds are inclusive, so 1000 and -1000 land exactly on 127 and -128.
  clamp.saturate_min = -128;
  clamp.saturate_max = 127;
  EXPECT_EQ(clamp.Compute({0, 0, 0, 0}, 1000), 127);
  EXPECT_EQ(clamp.Compute({0, 0, 0, 0}, -1000), -128);
}

TEST(ConvPostProcessTest, SecondGenerationSumin) {
  V31Record pp = OneChannelV31();
  pp.bias_data = {0, 0};
  pp.bias_lshift = {0, 0};
  pp.out_rshift = {0, 0};
  // The extents are n, h, w, c with the channel running fastest, so column 0 holds 10 and 20 and
  // column 1 holds 30 and 40. Channel 0 at column 1 reads 30, and 30 >> 8 is 0.
  pp.sumin_aligned_dim = T4<uint32_t>(1, 1, 2, 2);
  pp.sumin_data = {10, 20, 30, 40};
  pp.sumin_rshift = {8, -8};
  // Without the scale only the table shifts apply: channel 0 right by 8, channel 1 left by 8.
  EXPECT_EQ(pp.Compute({0, 0, 1, 0}, 7680), 7680 + (30 >> 8));
  EXPECT_EQ(pp.Compute({0, 0, 1, 1}, 0), 40 * 256);
  // An h extent of 1 broadcasts; the w coordinate past the extent takes the last column.
  EXPECT_EQ(pp.Compute({0, 5, 0, 1}, 0), 20 * 256);
  // With the scale on, the value is both scaled and shifted: 10 x 3 >> 1 = 15 for channel 0 and 20
  // x 3 << 2 = 240 for channel 1. Compute then takes shifts other than 0, 8 and -8.
  pp.enable_sumin_scale = true;
  pp.sumin_scale = {3, 3};
  pp.sumin_rshift = {1, -2};
  EXPECT_EQ(pp.Compute({0, 0, 0, 0}, 0), 15);
  EXPECT_EQ(pp.Compute({0, 0, 0, 1}, 0), 240);
  // The sum-in term is truncated to 32 bits before it is added.
  pp.sumin_data = {0x40000000, 0, 0, 0};
  // 0x40000000 x 4 is 2^32, whose low 32 bits are 0, so the accumulator 5 comes out unchanged.
  pp.sumin_scale = {4, 4};
  pp.sumin_rshift = {0, 0};
  EXPECT_EQ(pp.Compute({0, 0, 0, 0}, 5), 5);
}

TEST(ConvPostProcessTest, SumAfterSuminWrapsTo34Bits) {
  // The range is -2^33 to 2^33 - 1, and a step past either end comes back at the other. The
  // constants need int64_t, since 2^33 does not fit in 32 bits.
  EXPECT_EQ(conv_kernel::WrapToSigned34((int64_t{1} << 33) - 1 + 1), -(int64_t{1} << 33));
  EXPECT_EQ(conv_kernel::WrapToSigned34((int64_t{1} << 33) - 1), (int64_t{1} << 33) - 1);
  EXPECT_EQ(conv_kernel::WrapToSigned34(-(int64_t{1} << 33) - 1), (int64_t{1} << 33) - 1);
}

Q7Record OneChannelQ7() {
  Q7Record pp;
  pp.bias_data = {0};
  pp.bias_lshift = {0};
  pp.out_rshift = {0};
  pp.accu_rshift = {0};
  pp.out_scale = {1};
  return pp;
}

TEST(ConvPostProcessTest, FirstGenerationCompute) {
  struct Case {
    const char* name;
    int32_t bias;
    int8_t bias_lshift;
    bool out_scale;
    int8_t accu_rshift;
    int8_t out_rshift;
    bool rounding;
    int32_t accumulator;
    int64_t want;
  };
  // Shift amounts are not reduced modulo 32 here, unlike in the second generation: a left shift of
  // 40 gives 0, and a right shift of 40 leaves the sign, -1 for -3. An output shift of -56 is read
  // as 200 and acts the same way. 3 << 31 keeps only its low 32 bits, 0x80000000, which is
  // -2147483648. 80000 is shifted to 40000 before the clamp, hence 32767; clamping first would
  // give 32767 >> 1 = 16383.
  const Case kCases[] = {
      {"negative bias shift", -5, -3, false, 0, 0, false, 0, -1},
      {"bias shift wraps in 32 bits", 3, 31, false, 0, 0, false, 0, -2147483648LL},
      {"bias shift of the width or more gives 0", 3, 40, false, 0, 0, false, 1, 1},
      {"right bias shift of the width or more gives the sign", -3, -40, false, 0, 0, false, 0, -1},
      {"output shift 0 with rounding adds nothing", 0, 0, false, 0, 0, true, 7, 7},
      {"rounding half up", 0, 0, false, 0, 2, true, 6, 2},
      {"output shift read unsigned, 200 gives the sign", 0, 0, false, 0, -56, false, -5, -1},
      {"accumulator shift before the 16-bit clamp", 0, 0, true, 1, 0, false, 80000, 32767},
      {"accumulator shift then scale", 0, 0, true, 2, 0, false, 400, 100},
  };
  for (const Case& c : kCases) {
    Q7Record pp = OneChannelQ7();
    pp.bias_data = {c.bias};
    pp.bias_lshift = {c.bias_lshift};
    pp.enable_out_scale = c.out_scale;
    pp.accu_rshift = {c.accu_rshift};
    pp.out_rshift = {c.out_rshift};
    pp.enable_rounding = c.rounding;
    EXPECT_EQ(pp.Compute({0, 0, 0, 0}, c.accumulator), c.want) << c.name;
  }
  Q7Record sumin = OneChannelQ7();
  sumin.sumin_aligned_dim = T4<uint32_t>(1, 1, 1, 1);
  sumin.sumin_data = {3};
  sumin.sumin_lshift = {2};
  sumin.sumin_scale = {5};
  // A 1x1 sum-in serves coordinate (3, 3) as well. The term is 3 << 2 = 12, plus the accumulator
  // 1; the scale of 5 is present but counts only once the flag is on, when 3 x 5 x 4 = 60 is
  // added.
  EXPECT_EQ(sumin.Compute({0, 3, 3, 0}, 1), 13);
  sumin.enable_sumin_scale = true;
  EXPECT_EQ(sumin.Compute({0, 3, 3, 0}, 1), 61);
}

TEST(ConvPostProcessDeathTest, ChecksAgainstTheOutputExtent) {
  V31Record pp = OneChannelV31();
  EXPECT_EXIT(pp.Check({1, 1, 1, 2}), KilledBySignal(SIGABRT), "bias_data.size\\(\\) >= fout_dim.c");
  // Compute would repeat the last sum-in column, but Check demands that the sum-in covers the
  // whole output, so a 1x1 one fails for a 2x2 output.
  pp.sumin_aligned_dim = T4<uint32_t>(1, 1, 1, 1);
  pp.sumin_data = {1};
  EXPECT_EXIT(pp.Check({1, 2, 2, 1}), KilledBySignal(SIGABRT), "fout_dim <= sumin_aligned_dim");
  pp.Check({1, 1, 1, 1});
  // With the sum-in scale off, shifts must be ones that a bias word can carry; decoding yields 0,
  // 8 and -8, and 4 is none of them.
  pp.sumin_rshift = {4};
  EXPECT_EXIT(pp.Check({1, 1, 1, 1}), KilledBySignal(SIGABRT), "all_table_shifts");
  V31Record no_sumin = OneChannelV31();
  no_sumin.enable_sumin_scale = true;
  EXPECT_EXIT(no_sumin.Check({1, 1, 1, 1}), KilledBySignal(SIGABRT), "!enable_sumin_scale");
  // The flag goes back off so that the next failure comes from the bounds alone; an equal pair is
  // refused.
  no_sumin.enable_sumin_scale = false;
  no_sumin.saturate_min = no_sumin.saturate_max;
  EXPECT_EXIT(no_sumin.Check({1, 1, 1, 1}), KilledBySignal(SIGABRT), "saturate_min < saturate_max");

  Q7Record q7 = OneChannelQ7();
  q7.sumin_aligned_dim = T4<uint32_t>(1, 1, 1, 1);
  q7.sumin_data = {1};
  EXPECT_EXIT(q7.Check({1, 1, 1, 1}), KilledBySignal(SIGABRT), "sumin_lshift.size\\(\\) >= fout_dim.c");
}

TEST(ConvPostProcessTest, RoundingBiasFromShifts) {
  Q7Q7AConfig velna(false);
  std::vector<int32_t> values;
  std::vector<int8_t> shifts;
  // r = 2, r = 1 and r = 0: half an output unit whenever the output drops bits, nothing otherwise.
  velna.ComputeRoundingBias({4, 4, 4}, {3, 2, 1}, {5, 5, 5}, &values, &shifts, nullptr);
  // The dropped bits are the first two shifts less the third: 4 + 3 - 5 = 2, 4 + 2 - 5 = 1 and 4 +
  // 1 - 5 = 0. Half of an output unit of 2^-5 is 1 x 2^-6, hence value 1 with shift 6; with no
  // bits dropped the value is 0 and the shift stays 5.
  EXPECT_EQ(values, (std::vector<int32_t>{1, 1, 0}));
  EXPECT_EQ(shifts, (std::vector<int8_t>{6, 6, 5}));
}

TEST(ConvPostProcessTest, ScaledRoundingBias) {
  Q7Q7AConfig velna2(true);
  kernel::SQuantiParam p;
  p.output_right_shift = {0, 17, 3};
  p.output_scale = {1, 1, 2};
  p.accu_right_shift = {0, 0, 1};
  p.bias_left_shift = {9, 9, 9};
  std::vector<int32_t> mantissas;
  std::vector<int8_t> shifts;
  velna2.ComputeScaledRoundingBias(p, &mantissas, &shifts);
  // 0; 2^16 = 0.5 x 2^17 gives 16384 x 2^2; 4 / 2 x 2 = 4.
  EXPECT_EQ(mantissas, (std::vector<int32_t>{0, 16384, 4}));
  EXPECT_EQ(shifts, (std::vector<int8_t>{0, 2, 0}));
  std::vector<int32_t> values;
  // On the scaled path the three shift lists may be empty. The shifts go into p.bias_left_shift,
  // replacing the 9s, and value_shifts changes from its single 7 to one 0 per channel.
  std::vector<int8_t> value_shifts{7};
  velna2.ComputeRoundingBias({}, {}, {}, &values, &value_shifts, &p);
  EXPECT_EQ(values, mantissas);
  EXPECT_EQ(p.bias_left_shift, shifts);
  EXPECT_EQ(value_shifts, (std::vector<int8_t>{0, 0, 0}));
}

TEST(ConvPostProcessDeathTest, ScaledRoundingBiasOfAnInvalidScale) {
  Q7Q7AConfig velna2(true);
  kernel::SQuantiParam p;
  p.output_right_shift = {1};
  p.output_scale = {0};
  p.accu_right_shift = {0};
  p.output_scale_name = "conv1_scale";
  std::vector<int32_t> mantissas;
  std::vector<int8_t> shifts;
  EXPECT_EXIT(velna2.ComputeScaledRoundingBias(p, &mantissas, &shifts), KilledBySignal(SIGABRT),
              "output scale\\[0\\] \\(conv1_scale\\) is invalid \\(0\\)");
}

TEST(ConvPostProcessTest, OutputScaleFoldOfAScaledAverage) {
  Q7Q7AConfig velna2(true);
  struct Case {
    const char* name;
    int32_t scale;
    // accu is a and out is t in the formula below. A shift of 0 contributes no half, so scale 5
    // without shifts gives 0. With scale 5, a = 1 and t = 4 the halves are 1 and round(8 / 5) x 2
    // = 4, in sum 5.
    int8_t accu, out;
    int32_t value;
    int8_t shift;
  };
  // The bias is 2^(a-1) + round(2^(t-1) / s) x 2^a, as the nearest word of a 16-bit value and a
  // left shift of 0 .. 15.
  const Case kCases[] = {
      {"no shifts", 5, 0, 0, 0, 0},
      {"output half of two units", 4, 0, 4, 2, 0},
      {"both halves", 5, 1, 4, 1 + 2 * 2, 0},
      {"a scale of 15 bits", 24576, 3, 21, 4 + 43 * 8, 0},
      // 8 + 174763 x 16 = 2796216, which a shift of 7 holds as 21845.
      {"a value wider than 16 bits", 3, 4, 20, 21845, 7},
      {"beyond the widest word", 1, 31, 31, 32767, 15},
  };
  // One call with per-channel lists, then each case alone with lists of one entry for 3 channels.
  kernel::SQuantiParam all;
  for (const Case& c : kCases) {
    all.output_scale.push_back(c.scale);
    all.accu_right_shift.push_back(c.accu);
    all.output_right_shift.push_back(c.out);
  }
  std::vector<int32_t> values(std::size(kCases), 0);
  std::vector<int8_t> shifts(std::size(kCases), 0);
  velna2.ComputeOutputScale(all, &values, &shifts);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(values.at(i), kCases[i].value) << kCases[i].name;
    EXPECT_EQ(shifts.at(i), kCases[i].shift) << kCases[i].name;
  }
  for (const Case& c : kCases) {
    kernel::SQuantiParam one;
    one.output_scale = {c.scale};
    one.accu_right_shift = {c.accu};
    one.output_right_shift = {c.out};
    // The outputs are sized by the caller, one entry per channel; the single parameter entry is
    // applied to all three.
    std::vector<int32_t> v(3, 0);
    std::vector<int8_t> sh(3, 0);
    velna2.ComputeOutputScale(one, &v, &sh);
    EXPECT_EQ(v, std::vector<int32_t>(3, c.value)) << c.name;
    EXPECT_EQ(sh, std::vector<int8_t>(3, c.shift)) << c.name;
  }
}

// The fold packed into velna2's bias words and run through the post-process they decode to, for
// every accumulator a 3 x 3 window of int8 values sums to, against the average's rounding: half up
// at the accumulator shift into a 16-bit intermediate, times the scale, half up at the output
// shift, saturated to int8.
TEST(ConvPostProcessTest, OutputScaleFoldRoundsAScaledAverageHalfUp) {
  Q7Q7AConfig velna2(true);
  // A shift of 0 is handled apart, since 1 << -1 is undefined.
  const auto half_up = [](int64_t v, int s) { return s == 0 ? v : (v + (int64_t{1} << (s - 1))) >> s; };
  struct Case {
    const char* name;
    int32_t scale;
    int8_t accu, out;
    bool exact;  // else within one of the rounded average
  };
  const Case kCases[] = {
      {"power-of-two scale", 4, 1, 4, true},          {"scale 1, one output bit", 1, 3, 1, true},
      {"scale 2^6, shift 9", 64, 2, 9, true},         {"scale 3, no output shift", 3, 2, 0, true},
      {"scale 24576, shift 21", 24576, 0, 21, false}, {"scale 5, shift 4", 5, 1, 4, false},
  };
  for (const Case& c : kCases) {
    kernel::SQuantiParam param;
    param.output_scale = {c.scale};
    param.accu_right_shift = {c.accu};
    param.output_right_shift = {c.out};
    std::vector<int32_t> values(1, 0);
    std::vector<int8_t> shifts(1, 0);
    velna2.ComputeOutputScale(param, &values, &shifts);
    // PackEncodedBias64 gets the bias shift through the parameters, so the computed one has to be
    // stored there first; the value alone lacks its factor of 2^shift.
    param.bias_left_shift = shifts;
    const auto record = velna2.GetConvPostProcess(nullptr, velna2.PackEncodedBias64(values, param));
    // Decoded records have rounding off, so the rounding seen below comes from the bias itself.
    // The int8 bounds are not in the words and must be set here.
    record->saturate_min = -128;
    record->saturate_max = 127;
    int differing = 0;
    for (int32_t acc = -128 * 9; acc <= 127 * 9; ++acc) {
      const int64_t q = std::clamp<int64_t>(half_up(acc, c.accu), -32768, 32767);
      const int64_t want = std::clamp<int64_t>(half_up(q * c.scale, c.out), -128, 127);
      const int64_t got = record->Compute({0, 0, 0, 0}, acc);
      ASSERT_LE(std::abs(got - want), 1) << c.name << " at accumulator " << acc;
      if (got != want) ++differing;
    }
    // The fold is exact when 2^(out - 1) / scale is whole, as in 256 / 64 = 4, or when no output
    // bits are dropped. For 24576 it is 42.67 and is stored as 43, so some accumulators land one
    // off; finding none would contradict the flag in the table.
    if (c.exact) {
      EXPECT_EQ(differing, 0) << c.name;
    } else {
      EXPECT_GT(differing, 0) << c.name << ": the output half is no whole number of units";
    }
  }
}

TEST(ConvPostProcessDeathTest, OutputScaleFoldOfAnInvalidScale) {
  Q7Q7AConfig velna2(true);
  // Valid scales run from 1 to 32767, the limit of the 15-bit field: 32768 is the first value too
  // large.
  for (int32_t scale : {0, -3, 32768}) {
    kernel::SQuantiParam p;
    p.output_scale = {scale};
    p.accu_right_shift = {0};
    p.output_right_shift = {4};
    std::vector<int32_t> values(2, 0);
    std::vector<int8_t> shifts(2, 0);
    EXPECT_EXIT(velna2.ComputeOutputScale(p, &values, &shifts), KilledBySignal(SIGABRT),
                "output scale\\[0\\] \\(\\) is invalid \\(" + std::to_string(scale) + "\\)")
        << scale;
  }
}

TEST(ConvPostProcessTest, DecodeEncodedScaleShiftByMode) {
  V31Config doraq(kMarchV31);
  const std::vector<int32_t> words{static_cast<int32_t>(0xFFFF2D05u), 0x00000203};
  struct Case {
    const char* name;
    uint32_t mode;
    std::vector<std::vector<int32_t>> want;
  };
  // Each word splits into a signed scale in the upper 16 bits, shift A in the second byte and
  // shift B in the lowest. Shift A is sign and magnitude: 0x2D is the sign bit 0x20 plus 13, so
  // -13. The mode selects which fields come back, in the order scale, A, B, as one list per field
  // with one entry per word.
  const Case kCases[] = {
      {"31 shifts A and B", 31, {{-13, 2}, {5, 3}}},
      {"32 shifts A and B", 32, {{-13, 2}, {5, 3}}},
      {"41 shifts A and B", 41, {{-13, 2}, {5, 3}}},
      {"42 shifts A and B", 42, {{-13, 2}, {5, 3}}},
      {"33 shift B", 33, {{5, 3}}},
      {"39 shift B", 39, {{5, 3}}},
      {"40 shift B", 40, {{5, 3}}},
      {"36 shift A", 36, {{-13, 2}}},
      {"38 scale and both shifts", 38, {{-1, 0}, {-13, 2}, {5, 3}}},
  };
  for (const Case& c : kCases) EXPECT_EQ(doraq.DecodeEncodedScaleShift(words, c.mode), c.want) << c.name;
  // Mode 37 merges both shifts into one signed list: 0x2300 holds a shift A of -3, and 5 is a
  // shift B.
  EXPECT_EQ(doraq.DecodeEncodedScaleShift({0x00002300, 0, 5}, 37), (std::vector<std::vector<int32_t>>{{-3, 0, 5}}));
}

TEST(ConvPostProcessDeathTest, DecodeEncodedScaleShiftRejects) {
  V31Config doraq(kMarchV31);
  EXPECT_EXIT(doraq.DecodeEncodedScaleShift({0}, 34), KilledBySignal(SIGABRT), "Invalid elementwise type");
  EXPECT_EXIT(doraq.DecodeEncodedScaleShift({0}, 35), KilledBySignal(SIGABRT), "Invalid elementwise type");
  // Mode 37 words carry one shift at most, and never a positive shift A.
  EXPECT_EXIT(doraq.DecodeEncodedScaleShift({0x00002301}, 37), KilledBySignal(SIGABRT), "internal error");
  EXPECT_EXIT(doraq.DecodeEncodedScaleShift({0x00000300}, 37), KilledBySignal(SIGABRT), "internal error");
}

}  // namespace
}  // namespace qxdk
