// One second-generation function call through the hardware model's run loop: a convolution made
// by the generator, an element-wise addition and a 2 x 2 max pooling, their words encoded into
// device memory with a check after each unit, decoded and run by RunFunccall; the pooled output in
// SRAM equals plain loops over the same operands.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "backend/assembler/tests/v31_test_support.h"
#include "backend/assembler/v31_generators.h"
#include "common/layout_helpers.h"
#include "common/native_layout_conversion.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/funccall_run_context.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_simulator.h"
#include "inst/all_insts.h"
#include "isa/v31/v31_funccall.h"
#include "march/interface/conv_post_process.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using isa::module_selector_t;
using isa::tensor_selector_t;
using v31_test::PlacedFeature;
using v31_test::PlacedTensor;

// The test leans on these sizes: kH and kW are even, so 2 x 2 windows at stride 2 cover the input
// exactly, and kC matches the eight bias values listed in the test, which are indexed by channel.
constexpr uint32_t kH = 4;
constexpr uint32_t kW = 16;
constexpr uint32_t kC = 8;

// The remainder is 0 to 22, so the value runs from -11 to 11. The subtraction is unsigned and
// wraps below zero; the cast to int8_t brings the sign back: at (0, 0, 0), 0 - 11 becomes -11.
int8_t InputAt(uint32_t h, uint32_t w, uint32_t c) { return static_cast<int8_t>((h * 31 + w * 7 + c * 3) % 23 - 11); }
// Same scheme with values from -4 to 4. With inputs of at most 11 in size, the 72 products of one
// output sum to at most 3168 in size, far inside int32_t.
int8_t WeightAt(uint32_t k, uint32_t kh, uint32_t kw, uint32_t c) {
  return static_cast<int8_t>((k * 5 + kh * 3 + kw + c * 2) % 9 - 4);
}
// Values from -30 to 30, wide enough to push a sum past the int8_t range when the convolution
// output is near its limits.
int8_t AddendAt(uint32_t h, uint32_t w, uint32_t c) { return static_cast<int8_t>((h * 13 + w * 5 + c * 11) % 61 - 30); }

// The 3 x 3 convolution with padding 1 of the input at output (h, w), channel k.
int32_t PlainSum(uint32_t h, uint32_t w, uint32_t k) {
  int32_t sum = 0;
  for (uint32_t kh = 0; kh < 3; ++kh) {
    for (uint32_t kw = 0; kw < 3; ++kw) {
      // Signed on purpose: at h = 0, kh = 0 the row is -1, which the test below must see as
      // negative. Skipping such a position is the same as padding with zeros.
      const int32_t ih = static_cast<int32_t>(h + kh) - 1;
      const int32_t iw = static_cast<int32_t>(w + kw) - 1;
      if (ih < 0 || iw < 0 || ih >= int32_t{kH} || iw >= int32_t{kW}) continue;
      for (uint32_t c = 0; c < kC; ++c) sum += InputAt(ih, iw, c) * WeightAt(k, kh, kw, c);
    }
  }
  return sum;
}

// A tensor's three registers for unit `module` as tensor `tensor`, over `dims` in `series` from
// slice `slice`: one block per row, channels innermost.
struct TensorWords {
  // Shared pointers, because the same register objects go into the instruction list and are read
  // again later to write the operands and to fetch the results.
  std::shared_ptr<isa::V31TensorRange> range = std::make_shared<isa::V31TensorRange>();
  std::shared_ptr<isa::V31TensorSize> size = std::make_shared<isa::V31TensorSize>();
  std::shared_ptr<isa::V31TensorStride> stride = std::make_shared<isa::V31TensorStride>();
};

// Ranges and strides are counted in layout blocks, sizes in elements. The tensor is packed without
// gaps from offset 0 of the slice, so callers keep the tensors apart by their choice of slice.
TensorWords Place(const MarchConfig& config, module_selector_t module, tensor_selector_t tensor,
                  const T4<uint32_t>& dims, uint32_t series, uint32_t bits, uint32_t slice) {
  const T4<uint32_t> block = GetLayoutBlockShape(config.GetLayoutBySeries(series, bits));
  // Rounds up to whole blocks. With a block of 2 x 16 x 8, the 4 x 16 x 8 tensor is 2 x 1 x 1
  // blocks: range size 2, strides 1 for C, W and H, and 2 for N. The pooled 2 x 8 x 8 tensor still
  // takes one full block.
  const T4<uint32_t> blocks = dims.AlignCeil(block) / block;
  TensorWords t;
  t.range->SetModule(module);
  t.range->SetTensorSelector(tensor);
  t.range->SetRangeSliceId(slice);
  t.range->SetRangeSliceOffset(0);
  t.range->SetRangeSize(blocks.reduceMultiply());
  t.range->SetRangeSizePow2(false);
  t.range->SetRangeStart(0);
  // Any width other than 8 is marked as 32 bits, so callers pass 8 or 32.
  t.range->SetElementType(bits == 8 ? isa::element_type_t::BITS_8 : isa::element_type_t::BITS_32);
  t.size->SetModule(module);
  t.size->SetTensorSelector(tensor);
  // The size fields hold the extent minus one: a height of 4 is stored as 3.
  t.size->SetSizeH(dims.h - 1);
  t.size->SetSizeW(dims.w - 1);
  t.size->SetSizeC(dims.c - 1);
  t.stride->SetModule(module);
  t.stride->SetTensorSelector(tensor);
  t.stride->SetStrideC(1);
  t.stride->SetStrideW(blocks.c);
  t.stride->SetStrideH(blocks.c * blocks.w);
  t.stride->SetStrideN(blocks.c * blocks.w * blocks.h);
  return t;
}

// A repeat word for a single pass, starting at 0. It goes ahead of the unit's other words, so it
// is latched before the go word.
std::shared_ptr<isa::V31Repeat> Once(module_selector_t module) {
  auto repeat = std::make_shared<isa::V31Repeat>();
  repeat->SetModule(module);
  repeat->SetRepeatRegister(15);
  repeat->SetRepeatStart(0);
  repeat->SetRepeatSize(1);
  return repeat;
}

TEST(V31UnitFunccallRoadTest, ConvolutionAdditionAndPoolingMatchPlainLoops) {
  V31Simulator simulator(MakeMarchConfig(kMarchV31));
  // The simulator keeps a raw pointer into this vector, so the vector must not be resized and must
  // live until the run is over.
  std::vector<uint8_t> memory(0x10000, 0);
  simulator.tnx_memory_base = memory.data();
  simulator.tnx_memory_size = static_cast<uint32_t>(memory.size());
  const auto& config = dynamic_cast<const V31Config&>(simulator.march_config());

  // The convolution as the generator makes it (input in slices 0-63, weights from 64, bias from
  // 96, output from 256).
  const uint32_t w_layout = config.GetLayoutBySeries(V31Config::L_16N_8C, 8);
  const uint32_t b_layout = config.GetLayoutBySeries(V31Config::L_2H_16W_8C, 32);
  // The trailing placement numbers count groups of 32 slices: start 0 with 2 groups gives slices
  // 0-63, and starts 2, 3 and 8 give slices 64, 96 and 256.
  auto in = PlacedFeature(config, "in", {1, kH, kW, kC}, V31Config::L_2H_16W_8C, 0, 2);
  auto weight = PlacedTensor(config, "w", kTensorWeight, {kC, 3, 3, kC}, w_layout, 2, ELEMENT_TYPE_INT8);
  auto bias = PlacedTensor(config, "b", kTensorBias, {1, 1, 1, kC}, b_layout, 3, ELEMENT_TYPE_INT32);
  auto out = PlacedFeature(config, "out", {1, kH, kW, kC}, V31Config::L_2H_16W_8C, 8, 1);
  auto conv = MakeInst<ConvInst>("conv", in, weight, bias, nullptr, out, HwPair<uint32_t>{3, 3}, HwPair<int32_t>{1, 1},
                                 HwPair<uint32_t>{1, 1}, 1);
  conv->conv_selector = CONV_A;
  conv->conv_type = NORMAL;
  isa::V31BInstList words;
  // Null entries are dropped because the words are later dereferenced one by one, to be latched
  // and to be encoded.
  for (const auto& word : v31::assemble_conv(config, *conv, {})) {
    if (word != nullptr) words.push_back(word);
  }
  // The go flag must land on the convolution word, after the registers it depends on, so the test
  // stops here if the generator ends with another word.
  ASSERT_NE(dynamic_cast<const isa::V31Conv*>(words.back().get()), nullptr);
  words.back()->SetGo(true);

  // Latched once to find where the words place the operands, which are put there.
  V31ConvModule& conv_unit = simulator.conv_a_module;
  for (const auto& word : words) {
    simulator.current_inst = word.get();
    conv_unit.WriteConfigRegister(word, true);
  }
  // The code below writes the input under series 0 and hands the output's range and stride to the
  // addition as they are; it goes ahead only when neither full-block flag is set.
  ASSERT_FALSE(conv_unit.conv.GetFinFullBlockW());
  ASSERT_FALSE(conv_unit.conv.GetFoutFullBlockW());
  // The set-up writes go through the unit's own access helpers, which are given a record to index
  // and a stream called "setup". Both are cleared again before the run.
  simulator.tqf_records.push_back(MakeTQFForSim(nullptr));
  conv_unit.tqf_index = 0;
  conv_unit.AddSramAccessRecords({"setup"}, false);
  std::vector<int8_t> input;
  std::vector<int8_t> addend;
  // Filled with channels innermost, so element (h, w, c) is at (h * kW + w) * kC + c, the order
  // that the expected vectors use too.
  for (uint32_t h = 0; h < kH; ++h) {
    for (uint32_t w = 0; w < kW; ++w) {
      for (uint32_t c = 0; c < kC; ++c) {
        input.push_back(InputAt(h, w, c));
        addend.push_back(AddendAt(h, w, c));
      }
    }
  }
  WriteFeatureToSram<int8_t>(conv_unit, "setup", {1, kH, kW, kC}, 0, conv_unit.fin_range, conv_unit.fin_stride, input,
                             {0, 0, 0, 0}, {0, 0, 0, 0});
  std::vector<int8_t> natural;
  for (uint32_t k = 0; k < kC; ++k) {
    for (uint32_t kh = 0; kh < 3; ++kh) {
      for (uint32_t kw = 0; kw < 3; ++kw) {
        for (uint32_t c = 0; c < kC; ++c) natural.push_back(WeightAt(k, kh, kw, c));
      }
    }
  }
  weight->SetData(natural);
  // The unit reads weights in an order that depends on the input's layout, so the naturally
  // ordered k, kh, kw, c data is rearranged by the config before it is written.
  const std::shared_ptr<Tensor> reordered = config.CreateReorderedWeightTensor(weight, in->GetLayout(), false, false);
  // The weights' address is taken from the latched registers, not assumed. The slice is held
  // divided by 4: slice 64 is stored as 16 and multiplied back below.
  const isa::V31ConvSubKernel& sub = conv_unit.sub_kernels[0];
  const uint32_t series = conv_unit.WeightLayoutSeries();
  const uint32_t layout = config.GetLayoutBySeriesAndElementType(series, ELEMENT_TYPE_INT8, 3);
  const SramAccessSegment weight_plan = BuildMultiOffsetSramAccess(
      conv_unit, reordered->GetRealDim(), layout, 8, sub.GetWeightSliceIdDiv4() * 4, sub.GetWeightSliceOffset(),
      {sub.GetWeightStrideN(), 0xffffffff, 0xffffffff, sub.GetWeightStrideC()});
  T4<uint32_t> no_padding(0, 0, 0, 0);
  WriteAlignedFeatureToSram<int8_t>(conv_unit, "setup", reordered->GetRealDim(), weight_plan,
                                    reordered->GetData<int8_t>(), no_padding, series, 3, {0, 0, 0, 0});
  // 64-bit bias words: the bias in the low half, an output right shift of 4 in bits 56 to 60.
  std::vector<uint64_t> bias_words;
  for (const int32_t value : {100, -200, 300, 0, 7, -7, 1000, -1000}) {
    // The cast to uint32_t keeps a negative bias from sign-extending over the shift field: -200
    // gives 0x04000000FFFFFF38, where the low half is the bias and the top byte is the shift of 4.
    bias_words.push_back(uint64_t{static_cast<uint32_t>(value)} | uint64_t{4} << 56);
  }
  const T4<uint32_t> bias_dims(16, 1, 1, 1);
  // The block written has 16 entries; the first kC carry the bias words and the rest stay zero.
  std::vector<int64_t> bias_native(16, 0);
  for (uint32_t k = 0; k < kC; ++k) bias_native[k] = static_cast<int64_t>(bias_words[k]);
  std::vector<uint8_t> bias_bytes(bias_native.size() * 8);
  ASSERT_EQ(ConvertLayoutFromNative(bias_bytes.data(), 99, bias_native.data(), ELEMENT_TYPE_INT64, bias_dims), 0);
  const SramAccessSegment bias_plan =
      BuildMultiOffsetSramAccess(conv_unit, bias_dims, 99, 64, conv_unit.conv.GetBiasSliceIdDiv4() * 4,
                                 conv_unit.conv.GetBiasSliceOffset(), {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff});
  simulator.sram_model.Write(bias_bytes.data(), bias_plan.range, bias_plan.position,
                             uint32_t{bias_plan.range.slice_width} * 8, bias_plan.counts, bias_plan.strides,
                             bias_plan.max_loop_count);

  // The addition: the convolution's output plus the addend from slice 160, with shifts of 0 from
  // the parameter words at slice 192, saturated, into slices from 320.
  const T4<uint32_t> dims(1, kH, kW, kC);
  const module_selector_t eltwise = module_selector_t::ELTWISE;
  TensorWords sum = Place(config, eltwise, tensor_selector_t::OUTPUT, dims, 0, 8, 320);
  // Copies of the convolution's output registers, so that changing the module and selector below
  // leaves the convolution unit's own state untouched. The addition therefore reads exactly where
  // the convolution writes.
  auto a_range = std::make_shared<isa::V31TensorRange>(conv_unit.fout_range);
  auto a_stride = std::make_shared<isa::V31TensorStride>(conv_unit.fout_stride);
  a_range->SetModule(eltwise);
  a_range->SetTensorSelector(tensor_selector_t::INPUT_1);
  a_stride->SetModule(eltwise);
  a_stride->SetTensorSelector(tensor_selector_t::INPUT_1);
  // Only the size word of this placement is used: the range and stride are the convolution's.
  TensorWords a_words = Place(config, eltwise, tensor_selector_t::INPUT_1, dims, 0, 8, 0);
  TensorWords b = Place(config, eltwise, tensor_selector_t::INPUT_2, dims, 0, 8, 160);
  // One 32-bit parameter per channel, placed in slices clear of the addend at 160 and the sum at
  // 320.
  TensorWords s = Place(config, eltwise, tensor_selector_t::INPUT_3, {1, 1, 1, kC}, 5, 32, 192);
  auto add = std::make_shared<isa::V31Eltwise>();
  add->SetEltwiseValueA(0);
  add->SetEltwiseValueB(0);
  add->SetBroadcastFuncOp(3, 0);
  add->SetSquantiMode(isa::squanti_mode_t::MODE_0);
  add->SetEltwiseCount(1);
  add->SetGo(true);
  // The go word comes last, since the unit must have its registers latched before it starts. Size
  // words are sent for the output and the first input; the other two inputs get a range and a
  // stride.
  const isa::V31BInstList add_words = {Once(eltwise), sum.range, sum.size, sum.stride, a_range,  a_words.size,
                                       a_stride,      b.range,   b.stride, s.range,    s.stride, add};

  // The pooling: 2 x 2, stride 2, from the sum into slices from 352.
  const module_selector_t dsu = module_selector_t::DSU;
  const T4<uint32_t> pooled(1, kH / 2, kW / 2, kC);
  TensorWords pool_out = Place(config, dsu, tensor_selector_t::OUTPUT, pooled, 0, 8, 352);
  // Must repeat the placement arguments of `sum`, slice 320 included, because the pooling reads
  // what the addition wrote; the unit and the selector are what differ.
  TensorWords pool_in = Place(config, dsu, tensor_selector_t::INPUT_1, dims, 0, 8, 320);
  auto pool = std::make_shared<isa::V31DsuPool>();
  pool->SetPoolKernel(0);
  pool->SetPoolMode(isa::pool_mode_t::MAX);
  // Stride 2 without padding makes output row h cover input rows 2h and 2h + 1, so 4 x 16 becomes
  // 2 x 8, as in the plain loops.
  pool->SetPoolStride2(true);
  pool->SetPoolPadH(false);
  pool->SetPoolPadW(false);
  auto dsu_word = std::make_shared<isa::V31Dsu>();
  // The lowest int8_t value can never win a maximum. No padding is asked for here, so it does not
  // enter the result.
  dsu_word->SetPaddingValue(-128);
  dsu_word->SetPadMode(isa::pad_mode_t::MODE_0);
  dsu_word->SetDsuFlagA(isa::dsu_flag_t::OFF);
  dsu_word->SetGo(true);
  const isa::V31BInstList pool_words = {Once(dsu),    pool_out.range, pool_out.size, pool_out.stride, pool_in.range,
                                        pool_in.size, pool_in.stride, pool,          dsu_word};

  // Put the addend and the parameter words (zero shifts), then forget the set-up's records.
  V31StoreModule& helper = simulator.store_module;
  // The store module merely lends its access helpers here. Index 0 is the record pushed for the
  // convolution's set-up, so this has to come before the records are cleared.
  helper.tqf_index = 0;
  helper.repeat.SetRepeatRegister(15);
  helper.AddSramAccessRecords({"setup"}, false);
  WriteFeatureToSram<int8_t>(helper, "setup", dims, 0, *b.range, *b.stride, addend, {1, 1, 1, 1}, {0, 0, 0, 0});
  WriteFeatureToSram<int32_t>(helper, "setup", {1, 1, 1, kC}, 5, *s.range, *s.stride, std::vector<int32_t>(kC, 0),
                              {1, 1, 1, 1}, {0, 0, 0, 0});
  // Done after the last set-up write and before the run, so that the function call starts with no
  // records of its own operands being put in place.
  helper.sram_access_records.clear();
  conv_unit.sram_access_records.clear();
  simulator.tqf_records.clear();

  // The function call: each unit followed by the check that waits for it.
  auto check = [](bool conv_a, bool elt, bool pool_unit) {
    auto c = std::make_shared<isa::V31Check>();
    c->SetWaitConvA(conv_a);
    c->SetWaitEltwise(elt);
    c->SetWaitDsu(pool_unit);
    c->SetGo(true);
    return c;
  };
  isa::V31BInstList program = words;
  // The addition reads the convolution's output and the pooling reads the sum, so each must wait
  // for the unit before it to finish.
  program.push_back(check(true, false, false));
  program.insert(program.end(), add_words.begin(), add_words.end());
  program.push_back(check(false, true, false));
  program.insert(program.end(), pool_words.begin(), pool_words.end());
  program.push_back(check(false, false, true));
  program.push_back(check(false, false, false));
  constexpr uint32_t kAddress = 0x100;
  // Words are 8 bytes apart: word 0 at 0x100, word 1 at 0x108. The 64 KiB memory has room for 8160
  // words from that address.
  for (size_t i = 0; i < program.size(); ++i) program[i]->Encode(memory.data() + kAddress + 8 * i);
  isa::V31Funccall call;
  // An offset into the device memory set above, not a host pointer.
  call.SetInstructionAddr(kAddress);
  call.SetInstructionNum(static_cast<uint32_t>(program.size()));
  FunccallRunContext context;
  context.funccall = &call;
  simulator.RunFunccall(context);

  // Plain loops: the convolution with its post-process, the saturated sum, the window maximum.
  std::shared_ptr<conv_kernel::PostProcess> post = config.GetConvPostProcess(nullptr, bias_words);
  // The limits are set to the int8_t range, so the cast of the computed value below cannot wrap.
  post->saturate_min = -128;
  post->saturate_max = 127;
  std::vector<int8_t> summed(dims.reduceMultiply());
  for (uint32_t h = 0; h < kH; ++h) {
    for (uint32_t w = 0; w < kW; ++w) {
      for (uint32_t k = 0; k < kC; ++k) {
        const int32_t y = static_cast<int8_t>(post->Compute({0, h, w, k}, PlainSum(h, w, k)));
        // Added in 32 bits and then clamped: 120 + 20 = 140 becomes 127 and does not wrap to -116.
        summed[(h * kW + w) * kC + k] = static_cast<int8_t>(std::clamp(y + AddendAt(h, w, k), -128, 127));
      }
    }
  }
  std::vector<int8_t> expected;
  for (uint32_t h = 0; h < kH / 2; ++h) {
    for (uint32_t w = 0; w < kW / 2; ++w) {
      for (uint32_t c = 0; c < kC; ++c) {
        int8_t m = -128;
        for (uint32_t r = 0; r < 2; ++r) {
          // For h = 1, w = 3 the window is rows 2-3 and columns 6-7. With r = 1, q = 0, c = 5 the
          // index is (3 * 16 + 6) * 8 + 5 = 437.
          for (uint32_t q = 0; q < 2; ++q) m = std::max(m, summed[((2 * h + r) * kW + 2 * w + q) * kC + c]);
        }
        expected.push_back(m);
      }
    }
  }
  // Guards against a pass that proves little: if nearly all of the 128 pooled values were equal,
  // for instance all saturated, a wrong run could still match.
  ASSERT_GT(std::set<int8_t>(expected.begin(), expected.end()).size(), 8u) << "a pooled output worth comparing";
  // The set-up's record is gone, so reading back needs a fresh one; the index points at the last
  // entry, whatever the run has added before it.
  simulator.tqf_records.push_back(MakeTQFForSim(nullptr));
  helper.tqf_index = simulator.tqf_records.size() - 1;
  // The sum is compared as well as the pooled output, and without stopping the test, so a failure
  // shows whether it began before the pooling or in it.
  EXPECT_EQ(V31ReadFeatureUnaligned<int8_t>(helper, kDoNotRecordStream, dims, 0, *sum.range, *sum.stride, {0, 0, 0, 0}),
            summed);
  EXPECT_EQ(V31ReadFeatureUnaligned<int8_t>(helper, kDoNotRecordStream, pooled, 0, *pool_out.range, *pool_out.stride,
                                            {0, 0, 0, 0}),
            expected);
  // Every unit left idle by its check.
  EXPECT_EQ(simulator.dsu_module.pending_work, 0u);
  EXPECT_EQ(simulator.eltwise_module.pending_work, 0u);
}

}  // namespace
}  // namespace qxdk
