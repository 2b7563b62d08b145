// The convolution words that the second-generation generator makes, executed by the hardware
// model's convolution unit: with the input, the reordered weights and the encoded bias placed in
// SRAM where the words say, the output the unit writes equals a plain convolution followed by the
// march's post-process of the same bias words.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "backend/assembler/tests/v31_test_support.h"
#include "backend/assembler/v31_generators.h"
#include "common/lut_attr.h"
#include "common/native_layout_conversion.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/lut_compute.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "inst/all_insts.h"
#include "march/interface/conv_post_process.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using v31_test::PlacedFeature;
using v31_test::PlacedTensor;

constexpr uint32_t kH = 4;
constexpr uint32_t kW = 16;
constexpr uint32_t kC = 8;
constexpr uint32_t kK = 8;

// Input values: -11 to 11, or -7 to 7 for a 4-bit input.
bool g_four_bit = false;
int8_t InputAt(uint32_t h, uint32_t w, uint32_t c) {
  const uint32_t v = h * 31 + w * 7 + c * 3;
  return static_cast<int8_t>(g_four_bit ? int(v % 15) - 7 : int(v % 23) - 11);
}
int8_t WeightAt(uint32_t k, uint32_t kh, uint32_t kw, uint32_t c) {
  return static_cast<int8_t>((k * 5 + kh * 3 + kw + c * 2) % 9 - 4);
}

// The 3 x 3 convolution with padding 1 of the input at output (h, w), channel k.
int32_t PlainSum(uint32_t h, uint32_t w, uint32_t k) {
  int32_t sum = 0;
  for (uint32_t kh = 0; kh < 3; ++kh) {
    for (uint32_t kw = 0; kw < 3; ++kw) {
      const int32_t ih = static_cast<int32_t>(h + kh) - 1;
      const int32_t iw = static_cast<int32_t>(w + kw) - 1;
      if (ih < 0 || iw < 0 || ih >= int32_t{kH} || iw >= int32_t{kW}) continue;
      for (uint32_t c = 0; c < kC; ++c) sum += InputAt(ih, iw, c) * WeightAt(k, kh, kw, c);
    }
  }
  return sum;
}

// One convolution of 8 channels over 4 x 16 by 8 kernels of 3 x 3, generated and latched into
// the first convolution unit, its operands placed where the registers say.
class ConvUnitRoadTest : public ::testing::Test {
 protected:
  ConvUnitRoadTest()
      : simulator(MakeMarchConfig(kMarchV31)), config(dynamic_cast<const V31Config&>(simulator.march_config())) {}
  ~ConvUnitRoadTest() override { g_four_bit = false; }

  void Place(bool four_bit, uint32_t out_type = ELEMENT_TYPE_INT8) {
    g_four_bit = four_bit;
    const uint32_t feature_type = four_bit ? ELEMENT_TYPE_INT4 : ELEMENT_TYPE_INT8;
    const uint32_t w_layout = config.GetLayoutBySeries(V31Config::L_16N_8C, 8);
    const uint32_t b_layout = config.GetLayoutBySeries(V31Config::L_2H_16W_8C, 32);
    in = PlacedFeature(config, "in", {1, kH, kW, kC}, V31Config::L_2H_16W_8C, 0, 2, feature_type);
    auto weight = PlacedTensor(config, "w", kTensorWeight, {kK, 3, 3, kC}, w_layout, 2, feature_type);
    auto bias = PlacedTensor(config, "b", kTensorBias, {1, 1, 1, kK}, b_layout, 3, ELEMENT_TYPE_INT32);
    auto out = PlacedFeature(config, "out", {1, kH, kW, kK}, V31Config::L_2H_16W_8C, 4, 1, out_type);
    auto conv = MakeInst<ConvInst>("conv", in, weight, bias, nullptr, out, HwPair<uint32_t>{3, 3},
                                   HwPair<int32_t>{1, 1}, HwPair<uint32_t>{1, 1}, 1);
    conv->conv_selector = CONV_A;
    conv->conv_type = NORMAL;
    const isa::V31BInstList words = v31::assemble_conv(config, *conv, {});

    // Every word but the go word latches into the unit.
    for (const auto& word : words) {
      if (word == nullptr) continue;
      if (dynamic_cast<const isa::V31Conv*>(word.get()) != nullptr) {
        go = word;
        continue;
      }
      simulator.current_inst = word.get();
      unit.WriteConfigRegister(word, true);
    }
    ASSERT_NE(go, nullptr);
    // The function-call assembly marks the last word of an instruction as its go word.
    go->SetGo(true);
    unit.conv = ConvWord();

    // The operands, where the latched registers place them.
    simulator.tqf_records.push_back(MakeTQFForSim(nullptr));
    unit.tqf_index = 0;
    unit.AddSramAccessRecords({"setup"}, false);
    for (uint32_t h = 0; h < kH; ++h) {
      for (uint32_t w = 0; w < kW; ++w) {
        for (uint32_t c = 0; c < kC; ++c) input.push_back(InputAt(h, w, c));
      }
    }
    if (four_bit) {
      WriteFeatureToSram<int4>(unit, "setup", {1, kH, kW, kC}, ConvWord().GetFinFullBlockW() ? 1 : 0, unit.fin_range,
                               unit.fin_stride, input, {0, 0, 0, 1}, {0, 0, 0, 0});
    } else {
      WriteFeatureToSram<int8_t>(unit, "setup", {1, kH, kW, kC}, ConvWord().GetFinFullBlockW() ? 1 : 0, unit.fin_range,
                                 unit.fin_stride, input, {0, 0, 0, 0}, {0, 0, 0, 0});
    }
    std::vector<int8_t> natural;
    for (uint32_t k = 0; k < kK; ++k) {
      for (uint32_t kh = 0; kh < 3; ++kh) {
        for (uint32_t kw = 0; kw < 3; ++kw) {
          for (uint32_t c = 0; c < kC; ++c) natural.push_back(WeightAt(k, kh, kw, c));
        }
      }
    }
    if (four_bit) {
      std::vector<int4> values;
      for (int8_t v : natural) values.push_back(int4{v});
      weight->SetData(values);
    } else {
      weight->SetData(natural);
    }
    const std::shared_ptr<Tensor> reordered =
        config.CreateReorderedWeightTensor(weight, in->GetLayout(), four_bit, false);
    const isa::V31ConvSubKernel& sub = unit.sub_kernels[0];
    const uint32_t series = unit.WeightLayoutSeries();
    const uint32_t layout = config.GetLayoutBySeriesAndElementType(series, ELEMENT_TYPE_INT8, 3);
    const T4<uint32_t> region = reordered->GetRealDim();
    const SramAccessSegment weight_plan =
        BuildMultiOffsetSramAccess(unit, region, layout, 8, sub.GetWeightSliceIdDiv4() * 4, sub.GetWeightSliceOffset(),
                                   {sub.GetWeightStrideN(), 0xffffffff, 0xffffffff, sub.GetWeightStrideC()});
    T4<uint32_t> no_padding(0, 0, 0, 0);
    WriteAlignedFeatureToSram<int8_t>(unit, "setup", region, weight_plan, reordered->GetData<int8_t>(), no_padding,
                                      series, 3, {0, 0, 0, 0});
    const std::vector<int32_t> bias_values = {100, -200, 300, 0, 7, -7, 4000, -4000};
    // 64-bit bias words: the bias in the low half, an output right shift of 4 in bits 56 to 60.
    std::vector<uint64_t> bias_words;
    for (int32_t value : bias_values) bias_words.push_back(uint64_t{static_cast<uint32_t>(value)} | uint64_t{4} << 56);
    // The bias words: eight of layout 99 (one block) from the word's bias slice.
    const T4<uint32_t> bias_dims(16, 1, 1, 1);
    std::vector<int64_t> bias_native(16, 0);
    for (uint32_t k = 0; k < kK; ++k) bias_native[k] = static_cast<int64_t>(bias_words[k]);
    std::vector<uint8_t> bias_bytes(bias_native.size() * 8);
    ASSERT_EQ(ConvertLayoutFromNative(bias_bytes.data(), 99, bias_native.data(), ELEMENT_TYPE_INT64, bias_dims), 0);
    const SramAccessSegment bias_plan =
        BuildMultiOffsetSramAccess(unit, bias_dims, 99, 64, ConvWord().GetBiasSliceIdDiv4() * 4,
                                   ConvWord().GetBiasSliceOffset(), {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff});
    simulator.sram_model.Write(bias_bytes.data(), bias_plan.range, bias_plan.position,
                               uint32_t{bias_plan.range.slice_width} * 8, bias_plan.counts, bias_plan.strides,
                               bias_plan.max_loop_count);
    unit.sram_access_records.clear();
    post = config.GetConvPostProcess(nullptr, bias_words);
    post->saturate_min = out_type == ELEMENT_TYPE_INT16 ? -32768 : -128;
    post->saturate_max = out_type == ELEMENT_TYPE_INT16 ? 32767 : 127;
  }

  const isa::V31Conv& ConvWord() const { return static_cast<const isa::V31Conv&>(*go); }
  // The output the unit holds in SRAM.
  std::vector<int8_t> Output() {
    return V31ReadFeatureUnaligned<int8_t>(unit, kDoNotRecordStream, {1, kH, kW, kK},
                                           ConvWord().GetFoutFullBlockW() ? 1 : 0, unit.fout_range, unit.fout_stride,
                                           {0, 0, 0, 0});
  }
  // Each output the plain convolution of the input, through the post-process, with `scale` times
  // the sums.
  void ExpectPlainConvolution(int32_t scale = 1) {
    const std::vector<int8_t> got = Output();
    ASSERT_EQ(got.size(), size_t{kH} * kW * kK);
    for (uint32_t i = 0; i < got.size(); ++i) {
      const uint32_t k = i % kK;
      const uint32_t w = i / kK % kW;
      const uint32_t h = i / kK / kW;
      ASSERT_EQ(got[i], static_cast<int8_t>(post->Compute({0, h, w, k}, scale * PlainSum(h, w, k))))
          << h << "," << w << "," << k;
    }
  }

  V31Simulator simulator;
  const V31Config& config;
  V31ConvModule& unit = simulator.conv_a_module;
  std::shared_ptr<Tensor> in;
  std::shared_ptr<isa::V31BInst> go;
  std::vector<int8_t> input;
  std::shared_ptr<conv_kernel::PostProcess> post;
};

// Latched, then run on the record the operands were placed with (the unit's own timing record
// belongs to the performance records, not to these tests).
TEST_F(ConvUnitRoadTest, FourBitInputConvolutionMatchesAPlainConvolution) {
  Place(true);
  simulator.current_inst = go.get();
  unit.WriteConfigRegister(go, true);
  unit.Execute();
  ExpectPlainConvolution();
}

TEST_F(ConvUnitRoadTest, SixteenBitOutputKeepsTheWholePostProcessedValue) {
  Place(false, ELEMENT_TYPE_INT16);
  simulator.current_inst = go.get();
  unit.WriteConfigRegister(go, true);
  unit.Execute();
  const std::vector<int16_t> got = V31ReadFeatureUnaligned<int16_t>(unit, kDoNotRecordStream, {1, kH, kW, kK},
                                                                    ConvWord().GetFoutFullBlockW() ? 1 : 0,
                                                                    unit.fout_range, unit.fout_stride, {0, 0, 0, 0});
  ASSERT_EQ(got.size(), size_t{kH} * kW * kK);
  bool beyond_int8 = false;
  for (uint32_t i = 0; i < got.size(); ++i) {
    const uint32_t k = i % kK;
    const int64_t want = post->Compute({0, i / kK / kW, i / kK % kW, k}, PlainSum(i / kK / kW, i / kK % kW, k));
    ASSERT_EQ(got[i], want) << i;
    beyond_int8 = beyond_int8 || want > 127 || want < -128;
  }
  EXPECT_TRUE(beyond_int8) << "some output needs the 16 bits";
}

TEST_F(ConvUnitRoadTest, GeneratedConvolutionMatchesAPlainConvolution) {
  Place(false);
  simulator.current_inst = go.get();
  unit.WriteConfigRegister(go, true);
  unit.Execute();
  ExpectPlainConvolution();
  EXPECT_TRUE(unit.sram_access_records.count("fout") != 0);

  // Two sub-kernels over the same weights and offsets: the first one's sums start the second's,
  // so the accumulator doubles (the input range is circular, as sub-kernels need).
  if ((unit.fin_range.GetRangeSize() & (unit.fin_range.GetRangeSize() - 1)) == 0) {
    unit.fin_range.SetRangeSizePow2(true);
    unit.sub_kernels[1] = unit.sub_kernels[0];
    unit.sub_kernels[1].SetSubKernelIndex(1);
    unit.conv.SetSubKernelCount(1);
    unit.sram_access_records.clear();
    unit.Execute();
    ExpectPlainConvolution(2);
    unit.conv.SetSubKernelCount(0);
  } else {
    ADD_FAILURE() << "the input range " << unit.fin_range.GetRangeSize() << " is no power of two";
  }

  // Through a lookup table of 76 entries (mode 1): the sums limited to 16 bits, then the table,
  // keeping the low 8 bits.
  {
    std::vector<int16_t> entries(76, 0);
    entries[0] = -50;  // left boundary
    entries[1] = 50;   // right boundary
    unit.lut_table = entries;
    unit.conv.SetConvPass(1);
    unit.sram_access_records.clear();
    unit.Execute();
    unit.conv.SetConvPass(0);
    auto table = Tensor::CreateLiteral("table", ELEMENT_TYPE_INT16);
    table->SetDimVectorMapper({3});
    table->SetRealDimVector({76});
    table->SetData(entries);
    const std::shared_ptr<lut::LutAttrForTnx> attr = config.DecodeLutTable(*table, 3);
    std::vector<int32_t> sums;
    for (uint32_t h = 0; h < kH; ++h) {
      for (uint32_t w = 0; w < kW; ++w) {
        for (uint32_t k = 0; k < kK; ++k) {
          const int64_t value = post->Compute({0, h, w, k}, PlainSum(h, w, k));
          sums.push_back(static_cast<int32_t>(std::clamp<int64_t>(value, -32768, 32767)));
        }
      }
    }
    const std::vector<int32_t> mapped = EvaluateV31Lut(sums, {1, kH, kW, kK}, *attr, 2, 1, Roi());
    const std::vector<int8_t> through_table = Output();
    for (size_t i = 0; i < mapped.size(); ++i) ASSERT_EQ(through_table[i], static_cast<int8_t>(mapped[i])) << i;
  }

  // Without the write-fout flag the convolution of a zero input runs and its output stays away.
  const std::vector<int8_t> before = Output();
  unit.sram_access_records.clear();
  unit.AddSramAccessRecords({"setup"}, false);
  WriteFeatureToSram<int8_t>(unit, "setup", {1, kH, kW, kC}, ConvWord().GetFinFullBlockW() ? 1 : 0, unit.fin_range,
                             unit.fin_stride, std::vector<int8_t>(input.size(), 0), {0, 0, 0, 0}, {0, 0, 0, 0});
  unit.sram_access_records.clear();
  unit.conv.SetConvFlag7(false);
  unit.Execute();
  EXPECT_EQ(Output(), before);
  EXPECT_EQ(unit.sram_access_records.count("fin"), 1u);
  EXPECT_EQ(unit.sram_access_records.at("fout").positions.size(), 0u);
}

}  // namespace
}  // namespace qxdk
