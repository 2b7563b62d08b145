// The second-generation instruction classes: their constants, set bits, initial values, words
// and copies.
#include "isa/v31/v31_binst.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qxdk::isa {
namespace {

using M = module_selector_t;

// Positions for `skip`: run every setter, or none.
constexpr int kRunAll = -1;
// Needs its own test in Set: position != -1 holds for each real position, so kRunAll needs no
// special case, but -2 would also pass that comparison and run everything.
constexpr int kRunNone = -2;

// Runs an instruction's setters in the order they are given, all but the one at position `skip`.
template <typename T>
class Filler {
 public:
  // Keeps a reference to the instruction, so the filler must not outlive it; Make creates both in
  // the same call.
  Filler(T& inst, int skip) : inst_(inst), skip_(skip) {}
  template <typename V, typename A>
  Filler& Set(void (T::*setter)(V), A value) {
    // The position advances even when the setter is skipped. That keeps later setters at their own
    // positions and makes count() the number of setters listed, not the number run.
    const int position = next_++;
    // V is deduced from the setter and A from the literal, so the rows can pass plain ints such as
    // 1 or -128. The cast turns them into the bool, integer or enum that the setter takes.
    if (skip_ != kRunNone && position != skip_) (inst_.*setter)(static_cast<V>(value));
    return *this;
  }
  // Meaningful after the whole fill has run; before that it is just the next free position.
  int count() const { return next_; }

 private:
  T& inst_;
  int skip_;
  int next_ = 0;
};

using Maker = std::function<std::shared_ptr<V31BInst>(int skip, int* setter_count)>;

// A maker of T whose fill runs every setter of the class, in field order.
template <typename T>
Maker Make(void (*fill)(Filler<T>&)) {
  // The fill is captured as a plain function pointer. The rows' generic lambdas capture nothing,
  // so they convert to it, and because T is spelled out in Make<T> their auto parameter becomes
  // Filler<T>. A lambda with captures would not compile here.
  return [fill](int skip, int* setter_count) {
    // A new object per call, so set bits and values from one run cannot leak into the next. It is
    // held by a shared_ptr from the start, which shared_from_this relies on.
    auto inst = std::make_shared<T>();
    Filler<T> filler(*inst, skip);
    fill(filler);
    // Read after the fill, when the count is final. Callers that already know the count pass
    // nullptr.
    if (setter_count != nullptr) *setter_count = filler.count();
    return inst;
  };
}

// One class with its expected results. Some numbers describe the filled instruction and some the
// untouched one, so changing a value in a fill can also change module_selector or group_code in
// the same row.
struct ClassRow {
  const char* name;
  Maker make;
  // Not the low bits of the word: V31Conv has opcode 0x101, while its filled word ends in 0x107
  // because the selector became CONV_B.
  uint32_t opcode;
  uint32_t module_selector;  ///< after the fill
  uint32_t group_code;       ///< after the fill
  // Must equal the number of Set calls in the row's fill; the test also uses it as the bound for
  // its set-bit loops.
  uint32_t field_count;
  uint64_t fresh_word;  ///< the word of a new instruction: its initial values' low bits
};

// The table is built on the first call and kept for the life of the process. Callers get a
// reference to it, and each maker can be called repeatedly.
const std::vector<ClassRow>& ClassRows() {
  static const std::vector<ClassRow> rows = {
      {"V31Check", Make<V31Check>([](auto& f) {
         // The order of this chain is part of the test. The setter at position k must belong to
         // the field with index k, because the test leaves out position k and then expects exactly
         // IsFieldSet(k) to be false. The same holds for the rows below.
         f.Set(&V31Check::SetWaitConvA, 1)
             .Set(&V31Check::SetWaitEltwise, 1)
             .Set(&V31Check::SetWaitTransform, 1)
             .Set(&V31Check::SetWaitDsu, 1)
             .Set(&V31Check::SetWaitLoad, 1)
             .Set(&V31Check::SetWaitStore, 1)
             .Set(&V31Check::SetWaitConvB, 1)
             .Set(&V31Check::SetExtTnx, 0)
             .Set(&V31Check::SetState0, 0)
             .Set(&V31Check::SetState1, 0)
             .Set(&V31Check::SetCheckCount, 7);
       }),
       0, 0, 0, 11, 0x0},
      {"V31Conv", Make<V31Conv>([](auto& f) {
         // CONV_B puts 7 in the module bits, so the filled word ends in 0x107, where the new word
         // ends in 0x10A.
         f.Set(&V31Conv::SetConvSelector, conv_selector_t::CONV_B)
             .Set(&V31Conv::SetConvFlag0, 1)
             .Set(&V31Conv::SetConvFlag1, 0)
             .Set(&V31Conv::SetConvFlag2, 1)
             .Set(&V31Conv::SetConvFlag3, 0)
             .Set(&V31Conv::SetSuminEnable, 1)
             .Set(&V31Conv::SetFinFullBlockW, 0)
             .Set(&V31Conv::SetFoutFullBlockW, 1)
             .Set(&V31Conv::SetConvFlag7, 0)
             .Set(&V31Conv::SetOutputScaleEnable, 1)
             .Set(&V31Conv::SetConvFlag9, 0)
             .Set(&V31Conv::SetConvFlag10, 0)
             .Set(&V31Conv::SetConvFlag11, 0)
             .Set(&V31Conv::SetConvFlag12, 0)
             .Set(&V31Conv::SetFusaCompEnable, 0)
             .Set(&V31Conv::SetConvPass, 1)
             .Set(&V31Conv::SetSubKernelCount, 3)
             .Set(&V31Conv::SetBiasSliceOffset, 9)
             .Set(&V31Conv::SetBiasSliceIdDiv4, 191)
             .Set(&V31Conv::SetConvReservedA, 0)
             .Set(&V31Conv::SetConvReservedB, 0);
       }),
       // A new word's selector is the invalid value 10, as every convolution word's.
       0x101, 7, 16, 21, 0x10A},
      {"V31Conv01ShareMode",
       Make<V31Conv01ShareMode>([](auto& f) { f.Set(&V31Conv01ShareMode::SetShareMode, share_mode_t::MODE_1); }), 0x28,
       8, 2, 1, 0x28},
      {"V31ConvSubKernel", Make<V31ConvSubKernel>([](auto& f) {
         // The sub-kernel index is part of the operation code. The new word 0x14A has code 20, and
         // index 3 raises it to the 23 expected here. CONV_A gives module selector 1.
         f.Set(&V31ConvSubKernel::SetConvSelector, conv_selector_t::CONV_A)
             .Set(&V31ConvSubKernel::SetSubKernelIndex, 3)
             .Set(&V31ConvSubKernel::SetWeightSliceIdDiv4, 2)
             .Set(&V31ConvSubKernel::SetWeightSliceOffset, 3)
             .Set(&V31ConvSubKernel::SetKernelHMinus1, 4)
             .Set(&V31ConvSubKernel::SetKernelWMinus1, 4)
             .Set(&V31ConvSubKernel::SetOffsetH, 0)
             .Set(&V31ConvSubKernel::SetOffsetW, 5)
             .Set(&V31ConvSubKernel::SetWeightStrideC, 8)
             .Set(&V31ConvSubKernel::SetWeightStrideN, 72);
       }),
       0x2141, 1, 23, 10, 0x14A},
      {"V31ConvTestPattern", Make<V31ConvTestPattern>([](auto& f) {
         // The selector changes the module bits alone: 0x18A in the new word becomes 0x187 after
         // the fill, and the code stays 24.
         f.Set(&V31ConvTestPattern::SetConvSelector, conv_selector_t::CONV_B)
             .Set(&V31ConvTestPattern::SetPatternValueA, 0)
             .Set(&V31ConvTestPattern::SetPatternValueB, 4)
             .Set(&V31ConvTestPattern::SetPatternFlagA, 1)
             .Set(&V31ConvTestPattern::SetPatternFlagB, 1)
             .Set(&V31ConvTestPattern::SetPatternMode, 2)
             .Set(&V31ConvTestPattern::SetPatternFlagC, 0)
             .Set(&V31ConvTestPattern::SetPatternEnum, pattern_enum_t::PATTERN_1)
             .Set(&V31ConvTestPattern::SetPatternCount, 0);
       }),
       0x181, 7, 24, 9, 0x18A},
      {"V31DfsCfg", Make<V31DfsCfg>([](auto& f) {
         // The four values differ, but this table checks set bits and the low eleven bits of the
         // word, not where the values land.
         f.Set(&V31DfsCfg::SetDfsCfg0, 1)
             .Set(&V31DfsCfg::SetDfsCfg1, 2)
             .Set(&V31DfsCfg::SetDfsCfg2, 3)
             .Set(&V31DfsCfg::SetDfsCfg3, 4);
       }),
       0x18, 8, 1, 4, 0x18},
      {"V31DfsEn", Make<V31DfsEn>([](auto& f) {
         f.Set(&V31DfsEn::SetDfsEnable0, 1)
             .Set(&V31DfsEn::SetDfsEnable1, 1)
             .Set(&V31DfsEn::SetDfsEnable2, 1)
             .Set(&V31DfsEn::SetDfsEnable3, 1)
             .Set(&V31DfsEn::SetDfsEnable4, 1)
             .Set(&V31DfsEn::SetDfsEnable5, 1)
             .Set(&V31DfsEn::SetDfsEnable6, 1)
             .Set(&V31DfsEn::SetDfsEnable7, 1)
             .Set(&V31DfsEn::SetDfsEnable8, 1);
       }),
       0x8, 8, 0, 9, 0x8},
      {"V31Dsu", Make<V31Dsu>([](auto& f) {
         // Several enum fields start at INVALID, yet the new word is plain 0x134, so the bits
         // those values leave in the word are all zero.
         f.Set(&V31Dsu::SetPaddingValue, -128)
             .Set(&V31Dsu::SetPaddingValueUv, 0)
             .Set(&V31Dsu::SetPadMode, pad_mode_t::MODE_1)
             .Set(&V31Dsu::SetDsuFlagA, dsu_flag_t::ON)
             .Set(&V31Dsu::SetDsuFlagB, 1)
             .Set(&V31Dsu::SetDsuFlagC, 0)
             .Set(&V31Dsu::SetDsuFlagD, 0)
             .Set(&V31Dsu::SetResizingLayout, resizing_layout_t::NHCW_2H16W4C)
             .Set(&V31Dsu::SetInterpolationMode, interpolation_mode_t::MODE_0)
             .Set(&V31Dsu::SetDsuFlagE, 0)
             .Set(&V31Dsu::SetMvShift, 3)
             .Set(&V31Dsu::SetDsuFlagF, 0)
             .Set(&V31Dsu::SetDsuFlagG, 0)
             .Set(&V31Dsu::SetStrideMinus1, 1);
       }),
       0x134, 4, 19, 14, 0x134},
      {"V31DsuPool", Make<V31DsuPool>([](auto& f) {
         f.Set(&V31DsuPool::SetPoolKernel, 1)
             .Set(&V31DsuPool::SetPoolMode, pool_mode_t::AVERAGE)
             .Set(&V31DsuPool::SetPoolStride2, 1)
             .Set(&V31DsuPool::SetPoolPadH, 1)
             .Set(&V31DsuPool::SetPoolPadW, 0)
             .Set(&V31DsuPool::SetFinOffsetH, 1)
             .Set(&V31DsuPool::SetFinOffsetW, 3)
             .Set(&V31DsuPool::SetGlobalSingleInput, 0)
             .Set(&V31DsuPool::SetGlobalOutputNotInt32, 0)
             .Set(&V31DsuPool::SetGlobalParamA, 0)
             .Set(&V31DsuPool::SetGlobalParamB, 0)
             .Set(&V31DsuPool::SetGlobalShift, 0);
       }),
       0x104, 4, 16, 12, 0x104},
      {"V31DsuResizeStart", Make<V31DsuResizeStart>([](auto& f) {
         // A negative integer part is given here for the width, and in the step row below for the
         // height, so signed input passes through both classes.
         f.Set(&V31DsuResizeStart::SetStartWFraction, 1)
             .Set(&V31DsuResizeStart::SetStartHFraction, 2)
             .Set(&V31DsuResizeStart::SetStartWInteger, -3)
             .Set(&V31DsuResizeStart::SetStartHInteger, 4);
       }),
       0x124, 4, 18, 4, 0x124},
      {"V31DsuResizeStep", Make<V31DsuResizeStep>([](auto& f) {
         f.Set(&V31DsuResizeStep::SetStepWFraction, 1)
             .Set(&V31DsuResizeStep::SetStepHFraction, 2)
             .Set(&V31DsuResizeStep::SetStepWInteger, 3)
             .Set(&V31DsuResizeStep::SetStepHInteger, -4);
       }),
       0x114, 4, 17, 4, 0x114},
      {"V31Eltwise", Make<V31Eltwise>([](auto& f) {
         // The new word is not just the low bits here: it also carries 3 at bit 54, so something
         // in this class starts at a non-zero value.
         f.Set(&V31Eltwise::SetEltwiseValueA, -1)
             .Set(&V31Eltwise::SetEltwiseValueB, 2)
             .Set(&V31Eltwise::SetModeValue, 3)
             .Set(&V31Eltwise::SetFuncCodeB, 8)
             .Set(&V31Eltwise::SetFuncCodeA, 1)
             .Set(&V31Eltwise::SetSquantiMode, squanti_mode_t::MODE_2)
             .Set(&V31Eltwise::SetEltwiseCount, 1);
       }),
       0x102, 2, 16, 7, 0x102 | uint64_t{3} << 54},
      {"V31EltwisePoolPad", Make<V31EltwisePoolPad>([](auto& f) {
         // The padding and squanti values are the smallest signed 8-bit and 16-bit numbers, -128
         // and -32768. The low eleven bits must still read as module 2 and code 18.
         f.Set(&V31EltwisePoolPad::SetPadH, 1)
             .Set(&V31EltwisePoolPad::SetPadW, 1)
             .Set(&V31EltwisePoolPad::SetPadValue, -128)
             .Set(&V31EltwisePoolPad::SetSquantiA, 16)
             .Set(&V31EltwisePoolPad::SetSquantiShift, 24)
             .Set(&V31EltwisePoolPad::SetSquantiValue, -32768);
       }),
       0x122, 2, 18, 6, 0x122},
      {"V31EltwisePoolSize", Make<V31EltwisePoolSize>([](auto& f) {
         f.Set(&V31EltwisePoolSize::SetKernelHMinus1, 2)
             .Set(&V31EltwisePoolSize::SetKernelWMinus1, 2)
             .Set(&V31EltwisePoolSize::SetStrideHMinus1, 1)
             .Set(&V31EltwisePoolSize::SetStrideWMinus1, 1)
             .Set(&V31EltwisePoolSize::SetPoolSizeReserved, 0)
             .Set(&V31EltwisePoolSize::SetOutputShift, 24);
       }),
       0x112, 2, 17, 6, 0x112},
      {"V31Filter", Make<V31Filter>([](auto& f) {
         // Shares module selector 6 with the store words and is told apart by code 22, which gives
         // 0x166 against the 0x156 of V31Store.
         f.Set(&V31Filter::SetFilterValueA, -5)
             .Set(&V31Filter::SetFilterValueB, 6)
             .Set(&V31Filter::SetFilterValueC, 7)
             .Set(&V31Filter::SetFilterFlag, 1)
             .Set(&V31Filter::SetFilterMode, 1);
       }),
       0x166, 6, 22, 5, 0x166},
      {"V31Interrupt",
       Make<V31Interrupt>([](auto& f) { f.Set(&V31Interrupt::SetInterruptValue, interrupt_value_t::RETURN); }), 0xf, 15,
       0, 1, 0xF},
      {"V31Load", Make<V31Load>([](auto& f) {
         // An address of -1 sets all the bits of its field, and 8191 is thirteen one bits. Either
         // would disturb the module and code checks if it spilled into bits 0-10.
         f.Set(&V31Load::SetAddressRegister, 3)
             .Set(&V31Load::SetDdrAddress, -1)
             .Set(&V31Load::SetAbsoluteAddress, 0)
             .Set(&V31Load::SetLoadMode, load_mode_t::PYRAMID_WITH_CHROMA)
             .Set(&V31Load::SetStartRow, 8191)
             .Set(&V31Load::SetStrideRegister, 11);
       }),
       0x155, 5, 21, 6, 0x155},
      {"V31LoadStoreDdrSize", Make<V31LoadStoreDdrSize>([](auto& f) {
         // The module is itself a field in this family of words, so one class serves both units.
         // STORE gives selector 6 here, and the LOAD rows give 5. A new word of this class has 0
         // there.
         f.Set(&V31LoadStoreDdrSize::SetModule, M::STORE)
             .Set(&V31LoadStoreDdrSize::SetDdrSize0, 1)
             .Set(&V31LoadStoreDdrSize::SetDdrSize1, 2)
             .Set(&V31LoadStoreDdrSize::SetDdrSize2, 3);
       }),
       0x3120, 6, 18, 4, 0x120},
      {"V31LoadStoreDdrStride", Make<V31LoadStoreDdrStride>([](auto& f) {
         f.Set(&V31LoadStoreDdrStride::SetModule, M::LOAD)
             .Set(&V31LoadStoreDdrStride::SetDdrStride0, 2)
             .Set(&V31LoadStoreDdrStride::SetDdrStride1, 2);
       }),
       0x3130, 5, 19, 3, 0x130},
      {"V31LoadStoreNstride", Make<V31LoadStoreNstride>([](auto& f) {
         f.Set(&V31LoadStoreNstride::SetModule, M::LOAD)
             .Set(&V31LoadStoreNstride::SetNStride, 100)
             .Set(&V31LoadStoreNstride::SetNParam, 1)
             .Set(&V31LoadStoreNstride::SetNParamB, 0);
       }),
       0x3140, 5, 20, 4, 0x140},
      {"V31LoadStoreSramSize", Make<V31LoadStoreSramSize>([](auto& f) {
         // Unlike the other load and store shape words, this one starts with its module at CONV_B,
         // which is the 7 at the end of the new word 0x107.
         f.Set(&V31LoadStoreSramSize::SetModule, M::STORE)
             .Set(&V31LoadStoreSramSize::SetSramSize0, 0)
             .Set(&V31LoadStoreSramSize::SetSramSize1, 0)
             .Set(&V31LoadStoreSramSize::SetSramSize2, 0)
             .Set(&V31LoadStoreSramSize::SetSramSize3, 3);
       }),
       0x3100, 6, 16, 5, 0x107},
      {"V31LoadStoreSramStride", Make<V31LoadStoreSramStride>([](auto& f) {
         f.Set(&V31LoadStoreSramStride::SetModule, M::LOAD)
             .Set(&V31LoadStoreSramStride::SetSramStride0, 1)
             .Set(&V31LoadStoreSramStride::SetSramStride1, 1)
             .Set(&V31LoadStoreSramStride::SetSramStride2, 0);
       }),
       0x3110, 5, 17, 4, 0x110},
      {"V31LoadUv", Make<V31LoadUv>([](auto& f) {
         f.Set(&V31LoadUv::SetAddressRegister, 0)
             .Set(&V31LoadUv::SetDdrAddress, 0)
             .Set(&V31LoadUv::SetAbsoluteAddress, 0)
             .Set(&V31LoadUv::SetIsPyramid, 1)
             .Set(&V31LoadUv::SetCompressedSize, 0)
             .Set(&V31LoadUv::SetStrideRegister, 0);
       }),
       0x165, 5, 22, 6, 0x165},
      {"V31PadConst", Make<V31PadConst>([](auto& f) { f.Set(&V31PadConst::SetConstantValue, -7); }), 0x113, 3, 17, 1,
       0x113},
      {"V31Repeat", Make<V31Repeat>([](auto& f) {
         // The operation code is 0, so the low eleven bits hold nothing but the module and a new
         // word is entirely zero.
         f.Set(&V31Repeat::SetModule, M::LOAD)
             .Set(&V31Repeat::SetRepeatRegister, 15)
             .Set(&V31Repeat::SetRepeatStart, 0)
             .Set(&V31Repeat::SetRepeatSize, 1)
             .Set(&V31Repeat::SetRepeatReserved, 0);
       }),
       0x1000, 5, 0, 5, 0x0},
      {"V31Store", Make<V31Store>([](auto& f) {
         f.Set(&V31Store::SetAddressRegister, 1)
             .Set(&V31Store::SetDdrAddress, 0)
             .Set(&V31Store::SetAbsoluteAddress, 0)
             .Set(&V31Store::SetStoreMode, store_mode_t::PLAIN)
             .Set(&V31Store::SetCompressedSize, 0);
       }),
       // store_mode starts at INVALID (6), which its three bits hold as they are.
       0x156, 6, 21, 5, 0x156 | uint64_t{6} << 45},
      {"V31TensorRange", Make<V31TensorRange>([](auto& f) {
         // The operation code combines the tensor selector with the kind of word: four times the
         // selector, plus 1 for a range, 2 for a size and 3 for a stride. OUTPUT counts as 0 and
         // INPUT_1 to INPUT_3 as 1 to 3, so INPUT_2 here gives 4 * 2 + 1 = 9.
         f.Set(&V31TensorRange::SetModule, M::STORE)
             .Set(&V31TensorRange::SetTensorSelector, tensor_selector_t::INPUT_2)
             .Set(&V31TensorRange::SetRangeSliceId, 767)
             .Set(&V31TensorRange::SetRangeSliceOffset, 1)
             .Set(&V31TensorRange::SetRangeSize, 64)
             .Set(&V31TensorRange::SetRangeSizePow2, 1)
             .Set(&V31TensorRange::SetRangeStart, 0)
             .Set(&V31TensorRange::SetElementType, element_type_t::BITS_8);
       }),
       0x1010, 6, 9, 8, 0x010},
      {"V31TensorSize", Make<V31TensorSize>([](auto& f) {
         // INPUT_3 in a size word gives 4 * 3 + 2 = 14.
         f.Set(&V31TensorSize::SetModule, M::ELTWISE)
             .Set(&V31TensorSize::SetTensorSelector, tensor_selector_t::INPUT_3)
             .Set(&V31TensorSize::SetSizeH, 1)
             .Set(&V31TensorSize::SetSizeW, 2)
             .Set(&V31TensorSize::SetSizeC, 3);
       }),
       0x1020, 2, 14, 5, 0x020},
      {"V31TensorStride", Make<V31TensorStride>([](auto& f) {
         // OUTPUT adds nothing, so the code stays at the 3 of a stride word. The fields run C, W,
         // H, N, which is not the usual N, C, H, W order. CONV_AB is module selector 9.
         f.Set(&V31TensorStride::SetModule, M::CONV_AB)
             .Set(&V31TensorStride::SetTensorSelector, tensor_selector_t::OUTPUT)
             .Set(&V31TensorStride::SetStrideC, 1)
             .Set(&V31TensorStride::SetStrideW, 2)
             .Set(&V31TensorStride::SetStrideH, 3)
             .Set(&V31TensorStride::SetStrideN, 4);
       }),
       0x1030, 9, 3, 6, 0x030},
      {"V31Transform", Make<V31Transform>([](auto& f) {
         f.Set(&V31Transform::SetTransformMode, transform_mode_t::REORDER_2H_16W_8C_TO_ALL_W)
             .Set(&V31Transform::SetFinStepH, 1)
             .Set(&V31Transform::SetFoutStepHMinus1, 0)
             .Set(&V31Transform::SetFinStepW, 1)
             .Set(&V31Transform::SetFoutStepWMinus1, 0)
             .Set(&V31Transform::SetFinStartW, 0)
             .Set(&V31Transform::SetFoutStartW, 31)
             .Set(&V31Transform::SetFinStartH, 0)
             .Set(&V31Transform::SetFoutStartH, 1)
             .Set(&V31Transform::SetInPlace, 1);
       }),
       0x103, 3, 16, 10, 0x103},
  };
  return rows;
}

// Opcode, name, module selector, group code and completeness of every class: it is complete
// after all of its setters and not after all but any one, each setter turns on the set bit of its
// own position, and a new instruction has no set bit and holds its initial values.
TEST(V31BInstTest, TheThirtyClasses) {
  // An assertion on the table itself: a row dropped by mistake would otherwise just mean fewer
  // checks.
  ASSERT_EQ(ClassRows().size(), 30u);
  for (const ClassRow& row : ClassRows()) {
    // Adds the class name to failure messages from the loop, which would otherwise look alike for
    // all the rows.
    SCOPED_TRACE(row.name);
    int setters = 0;
    const auto full = row.make(kRunAll, &setters);
    // Fatal on purpose: the loops below use field_count both as a setter position and as a set-bit
    // index, so they mean nothing if the fill and the row disagree.
    ASSERT_EQ(static_cast<uint32_t>(setters), row.field_count);
    EXPECT_EQ(full->GetOpcode(), row.opcode);
    EXPECT_EQ(full->GetName(), row.name);
    EXPECT_EQ(full->GetEncodedSize(), 8u);
    EXPECT_TRUE(full->AllFieldsAreSet());
    // The selector is checked through two getters here and again in the word below, so the getters
    // and the encoder cannot drift apart. The same is done for the group code.
    EXPECT_EQ(full->GetModuleSelector(), row.module_selector);
    EXPECT_EQ(full->GetModuleId(), row.module_selector);
    EXPECT_EQ(full->GetGroupCode(), row.group_code);
    EXPECT_EQ(full->GetOperationCode(), row.group_code);
    EXPECT_EQ(full->EncodeWord() & 0xF, row.module_selector) << "bits 0-3 are the module selector";
    // Seven bits, so codes run from 0 to 127. For V31Conv the filled word ends in 0x107, which
    // splits into module 7 and code 16.
    EXPECT_EQ((full->EncodeWord() >> 4) & 0x7F, row.group_code) << "bits 4-10 are the operation code";

    for (uint32_t k = 0; k < row.field_count; ++k) {
      const auto missing = row.make(static_cast<int>(k), nullptr);
      EXPECT_FALSE(missing->AllFieldsAreSet()) << "field " << k << " missing";
      // Checks all the bits, not just the missing one. A setter that marks a neighbour's bit, or
      // marks two bits, shows up here even if AllFieldsAreSet still gives the right answer.
      for (uint32_t j = 0; j < row.field_count; ++j) EXPECT_EQ(missing->IsFieldSet(j), j != k) << k << ", " << j;
    }

    const auto fresh = row.make(kRunNone, nullptr);
    EXPECT_FALSE(fresh->AllFieldsAreSet());
    // Initial values do not count as set, even where they are valid or leave bits in the word.
    for (uint32_t k = 0; k < row.field_count; ++k) EXPECT_FALSE(fresh->IsFieldSet(k)) << k;
    EXPECT_EQ(fresh->EncodeWord(), row.fresh_word) << "a new instruction's word";
    // Done on the untouched instruction, so the one expected change is bit 11. The comparison by
    // OR works because none of the fresh words has that bit already.
    fresh->SetGo(true);
    EXPECT_FALSE(fresh->AllFieldsAreSet()) << "go is no field";
    EXPECT_EQ(fresh->EncodeWord(), row.fresh_word | 0x800) << "go is bit 11";
  }
}

// Bytes of a little-endian word, as Encode writes them.
std::vector<uint8_t> WordBytes(uint64_t word) {
  std::vector<uint8_t> bytes(8);
  // The lowest byte comes first: 0xf005 becomes 05 f0 followed by six zero bytes. Shifting instead
  // of copying memory keeps the expected bytes the same on any host.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
  return bytes;
}

// Encode receives a bare pointer without a length, so the buffer must be sized from GetEncodedSize
// before the call.
std::vector<uint8_t> EncodedBytes(const V31BInst& inst) {
  std::vector<uint8_t> bytes(inst.GetEncodedSize());
  inst.Encode(bytes.data());
  return bytes;
}

// The zero fields are set explicitly because the block test requires complete words. Register 15
// lands in bits 12-15, giving 0xf005 for the load unit and 0xf006 for the store unit.
std::shared_ptr<V31Repeat> Repeat(M module) {
  auto r = std::make_shared<V31Repeat>();
  r->SetModule(module);
  r->SetRepeatRegister(15);
  r->SetRepeatStart(0);
  r->SetRepeatSize(0);
  r->SetRepeatReserved(0);
  return r;
}

// Builds a complete check word whose only variable parts are two wait bits and go. Waiting for the
// load sets bit 17 and for the store bit 18, so with go the words are 0x20800 and 0x40800. With
// all three false the word is 0.
std::shared_ptr<V31Check> CheckWaiting(bool load, bool store, bool go) {
  auto c = std::make_shared<V31Check>();
  c->SetWaitConvA(false);
  c->SetWaitEltwise(false);
  c->SetWaitTransform(false);
  c->SetWaitDsu(false);
  c->SetWaitLoad(load);
  c->SetWaitStore(store);
  c->SetWaitConvB(false);
  c->SetExtTnx(false);
  c->SetState0(false);
  c->SetState1(false);
  c->SetCheckCount(0);
  c->SetGo(go);
  return c;
}

// The transfer words of the load or the store unit in the runtime's fixed instruction block: one
// repeat, the SRAM tensor's range with a power-of-two range of 8-bit elements, and the shapes.
V31BInstList TransferWords(M module, tensor_selector_t selector, uint32_t sram_stride_1, uint32_t sram_stride_2) {
  // With the other values at zero, the power-of-two flag and BITS_8 supply the two high bits, 47
  // and 62, of 0x4000800000000015.
  auto range = std::make_shared<V31TensorRange>();
  range->SetModule(module);
  range->SetTensorSelector(selector);
  range->SetRangeSliceId(0);
  range->SetRangeSliceOffset(0);
  range->SetRangeSize(0);
  range->SetRangeSizePow2(true);
  range->SetRangeStart(0);
  range->SetElementType(element_type_t::BITS_8);
  // The 3 in the last size starts at bit 59, which gives 0x18 as the top byte of the word.
  auto sram_size = std::make_shared<V31LoadStoreSramSize>();
  sram_size->SetModule(module);
  sram_size->SetSramSize0(0);
  sram_size->SetSramSize1(0);
  sram_size->SetSramSize2(0);
  sram_size->SetSramSize3(3);
  // The three strides start at bits 12, 28 and 44. For the load, 1, 1, 0 gives 0x10001115; for the
  // store, 1, 3, 1 gives 0x100030001116.
  auto sram_stride = std::make_shared<V31LoadStoreSramStride>();
  sram_stride->SetModule(module);
  sram_stride->SetSramStride0(1);
  sram_stride->SetSramStride1(sram_stride_1);
  sram_stride->SetSramStride2(sram_stride_2);
  // The last size starts at bit 44, so a 1 there gives 0x100000000125 for the load unit.
  auto ddr_size = std::make_shared<V31LoadStoreDdrSize>();
  ddr_size->SetModule(module);
  ddr_size->SetDdrSize0(0);
  ddr_size->SetDdrSize1(0);
  ddr_size->SetDdrSize2(1);
  // The first stride starts at bit 12 and the second at bit 38. Two 2s therefore appear as 0x2000
  // and 0x8000000000 in 0x8000002135.
  auto ddr_stride = std::make_shared<V31LoadStoreDdrStride>();
  ddr_stride->SetModule(module);
  ddr_stride->SetDdrStride0(2);
  ddr_stride->SetDdrStride1(2);
  // The order matters: the block test compares these six words position by position with its
  // table.
  return {Repeat(module), range, sram_size, sram_stride, ddr_size, ddr_stride};
}

// Words worked out by hand from the bit tables, and the runtime's fixed instruction block of the
// second generation (a load, a store, their checks, a no-operation and the interrupt) rebuilt
// from the classes word by word.
TEST(V31BInstTest, GoldenWords) {
  auto load = std::make_shared<V31Load>();
  load->SetAddressRegister(3);
  // The address field is signed and narrower than the argument, so -1 shows both that the sign is
  // cut to 28 bits and that it does not run into the mode above.
  load->SetDdrAddress(-1);
  load->SetAbsoluteAddress(false);
  load->SetLoadMode(load_mode_t::PYRAMID_WITH_CHROMA);
  load->SetStartRow(0);
  load->SetStrideRegister(0);
  // 0x155 in bits 0-10, register 3 in bits 12-15, the 28-bit two's complement of -1 in bits 16-43,
  // load mode 2 in bits 45-46.
  EXPECT_EQ(load->EncodeWord(), 0x00004FFFFFFF3155u);
  EXPECT_EQ(EncodedBytes(*load), WordBytes(0x00004FFFFFFF3155u));
  // The negative address must leave the module and code bits below it alone.
  EXPECT_EQ(load->EncodeWord() & 0x7FF, 0x155u);
  EXPECT_EQ((load->EncodeWord() >> 16) & 0xFFFFFFF, 0xFFFFFFFu);

  // Two setters are enough, since the low eleven bits depend on the module and the selector.
  // INPUT_2 in a stride word is 4 * 2 + 3 = 11, and 11 << 4 with module 6 is 0xB6.
  auto stride = std::make_shared<V31TensorStride>();
  stride->SetModule(M::STORE);
  stride->SetTensorSelector(tensor_selector_t::INPUT_2);
  EXPECT_EQ(stride->EncodeWord() & 0x7FF, 0xB6u);
  EXPECT_EQ(stride->GetOperationCode(), 11u);

  auto sub_kernel = std::make_shared<V31ConvSubKernel>();
  sub_kernel->SetConvSelector(conv_selector_t::CONV_B);
  // The index fills the two lowest bits of the operation code, bits 4-5 of the word: 20 + 3 = 23,
  // and 23 << 4 with module 7 is 0x177.
  sub_kernel->SetSubKernelIndex(3);
  EXPECT_EQ(sub_kernel->GetOperationCode(), 23u);
  EXPECT_EQ((sub_kernel->EncodeWord() >> 4) & 3, 3u);
  EXPECT_EQ(sub_kernel->EncodeWord() & 0x7FF, 0x177u);

  // The shape words come before the load that carries go, and the check that waits for it comes
  // after. The store half below has the same pattern.
  V31BInstList block = TransferWords(M::LOAD, tensor_selector_t::OUTPUT, 1, 0);
  auto plain_load = std::make_shared<V31Load>();
  plain_load->SetAddressRegister(0);
  plain_load->SetDdrAddress(0);
  plain_load->SetAbsoluteAddress(false);
  plain_load->SetLoadMode(load_mode_t::PLAIN);
  plain_load->SetStartRow(0);
  plain_load->SetStrideRegister(0);
  // Go is what turns 0x155 into 0x955; the shape words of the block are left without it.
  plain_load->SetGo(true);
  block.push_back(plain_load);
  block.push_back(CheckWaiting(true, false, true));
  // The store half reads INPUT_1 where the load half writes OUTPUT, so its range word has code 4 *
  // 1 + 1 = 5 and ends in 0x56.
  for (const auto& word : TransferWords(M::STORE, tensor_selector_t::INPUT_1, 3, 1)) block.push_back(word);
  auto store = std::make_shared<V31Store>();
  store->SetAddressRegister(1);
  store->SetDdrAddress(0);
  store->SetAbsoluteAddress(false);
  store->SetStoreMode(store_mode_t::PLAIN);
  store->SetCompressedSize(0);
  // Address register 1 at bit 12 and go at bit 11 give 0x1956 from 0x156.
  store->SetGo(true);
  block.push_back(store);
  block.push_back(CheckWaiting(false, true, true));
  // A check that waits for nothing and has no go serves as the no-operation; its word is 0.
  block.push_back(CheckWaiting(false, false, false));
  auto interrupt = std::make_shared<V31Interrupt>();
  // RETURN leaves the word at 0xf, the same as in a new instruction. The setter still matters,
  // because without it the completeness check below would fail.
  interrupt->SetInterruptValue(interrupt_value_t::RETURN);
  block.push_back(interrupt);

  // The first eight words are the load half, the next eight the store half, then the no-operation
  // and the interrupt. The two halves differ in module, selector, SRAM strides, address register
  // and wait bit.
  const uint64_t kBlock[] = {0xf005,
                             0x4000800000000015,
                             0x1800000000000105,
                             0x10001115,
                             0x100000000125,
                             0x8000002135,
                             0x955,
                             0x20800,
                             0xf006,
                             0x4000800000000056,
                             0x1800000000000106,
                             0x100030001116,
                             0x100000000126,
                             0x8000002136,
                             0x1956,
                             0x40800,
                             0x0,
                             0xf};
  // Must stop the test on a mismatch, because the loop indexes kBlock by the size of the block.
  ASSERT_EQ(block.size(), std::size(kBlock));
  for (size_t i = 0; i < block.size(); ++i) {
    SCOPED_TRACE(i);
    // Checked beside the bytes because a forgotten setter can leave the word unchanged when the
    // initial value already encodes to the same bits.
    EXPECT_TRUE(block[i]->AllFieldsAreSet()) << block[i]->GetName();
    EXPECT_EQ(EncodedBytes(*block[i]), WordBytes(kBlock[i])) << block[i]->GetName();
  }
}

// Without go the kind is 3 whatever the unit, except for a check, which gives 4 either way. With
// go the unit decides, and both convolution units share 9.
TEST(V31BInstTest, InstKindFollowsTheUnitAndGo) {
  struct Case {
    const char* name;
    std::shared_ptr<V31BInst> inst;
    bool go;
    uint32_t kind;
  };
  // The other fields stay unset, which shows that the kind does not depend on the word being
  // complete.
  auto size_for = [](M module) {
    auto s = std::make_shared<V31TensorSize>();
    s->SetModule(module);
    return s;
  };
  auto conv = [](conv_selector_t selector) {
    auto c = std::make_shared<V31Conv>();
    c->SetConvSelector(selector);
    return c;
  };
  // The filter expects the store's 5 because it sits on module 6. The register interface unit and
  // the interrupt stay at 3 even with go, so go alone does not give a word a kind of its own.
  const Case kCases[] = {
      {"check", std::make_shared<V31Check>(), false, 4},
      {"check with go", std::make_shared<V31Check>(), true, 4},
      {"size word of the load unit", size_for(M::LOAD), false, 3},
      {"convolution A with go", conv(conv_selector_t::CONV_A), true, 9},
      {"convolution B with go", conv(conv_selector_t::CONV_B), true, 9},
      {"convolution without go", conv(conv_selector_t::CONV_A), false, 3},
      {"both convolution units", size_for(M::CONV_AB), true, 9},
      {"eltwise", std::make_shared<V31Eltwise>(), true, 12},
      {"transform", std::make_shared<V31Transform>(), true, 15},
      {"DSU", std::make_shared<V31Dsu>(), true, 16},
      {"load", std::make_shared<V31Load>(), true, 6},
      {"store", std::make_shared<V31Store>(), true, 5},
      {"filter on the store unit", std::make_shared<V31Filter>(), true, 5},
      {"register interface unit", std::make_shared<V31DfsEn>(), true, 3},
      {"interrupt", std::make_shared<V31Interrupt>(), true, 3},
  };
  for (const Case& c : kCases) {
    // The table is const, but its shared_ptr members still point to mutable instructions, so go
    // can be set here.
    c.inst->SetGo(c.go);
    EXPECT_EQ(c.inst->GetInstKind(), c.kind) << c.name;
  }
}

// A copy, by Clone or by assignment, has the base part, go, every field and exactly the set bits
// of its source, and shares nothing with it.
TEST(V31BInstTest, CopiesAreIndependentAndKeepTheBasePart) {
  // Just three of the 21 fields are set, so a copy that marked all the fields as set, or none,
  // would be noticed.
  auto conv = std::make_shared<V31Conv>();
  conv->SetConvSelector(conv_selector_t::CONV_B);
  conv->SetSuminEnable(true);
  conv->SetBiasSliceIdDiv4(40);
  conv->SetGo(true);
  conv->annotation = "conv_1";
  // These members are not part of the encoded word. Comparing words would not show that they were
  // lost, so they are checked one by one below.
  conv->origin_id = 77;
  conv->marker = 0x12345;
  conv->debug_dims[3] = 64;
  conv->source_layer_name = "layer";

  // Clone returns the base type; the dynamic_cast below proves that the object behind it is still
  // a V31Conv and not a sliced base.
  const std::shared_ptr<BInst> clone = conv->Clone();
  ASSERT_NE(clone, conv);
  auto* copy = dynamic_cast<V31Conv*>(clone.get());
  ASSERT_NE(copy, nullptr);
  // A copied self pointer would still lead to the source, so this must yield the clone's own
  // shared_ptr.
  EXPECT_EQ(copy->shared_from_this(), clone) << "the clone owns its own self pointer";
  EXPECT_EQ(copy->origin_id, 77);
  EXPECT_EQ(copy->annotation, "conv_1");
  EXPECT_EQ(copy->marker, 0x12345);
  EXPECT_EQ(copy->debug_dims[3], 64);
  EXPECT_EQ(copy->source_layer_name, "layer");
  EXPECT_TRUE(copy->GetGo());
  EXPECT_EQ(copy->EncodeWord(), conv->EncodeWord());
  // The set bits need their own comparison: a field set to its initial value has the same word as
  // one left alone.
  for (uint32_t k = 0; k < V31Conv::kFieldCount; ++k) EXPECT_EQ(copy->IsFieldSet(k), conv->IsFieldSet(k)) << k;
  EXPECT_FALSE(copy->AllFieldsAreSet());

  // The word is taken before the copy is changed, then compared with the source again, so shared
  // storage for values would show. The set bit of kConvFlag0 and origin_id do the same for the
  // other two kinds of state.
  const uint64_t before = conv->EncodeWord();
  copy->SetBiasSliceIdDiv4(1);
  copy->SetConvFlag0(true);
  copy->origin_id = 5;
  EXPECT_EQ(conv->EncodeWord(), before);
  EXPECT_FALSE(conv->IsFieldSet(V31Conv::kConvFlag0));
  EXPECT_EQ(conv->origin_id, 77);

  // The unit models latch words by assignment.
  V31TensorSize latched;
  auto size = std::make_shared<V31TensorSize>();
  size->SetModule(M::DSU);
  size->SetSizeW(100);
  size->origin_id = 9;
  // Assigns into an existing object on the stack, unlike Clone, so the values, the set bits and
  // the base members must all arrive by operator=.
  latched = *size;
  EXPECT_EQ(latched.EncodeWord(), size->EncodeWord());
  EXPECT_EQ(latched.origin_id, 9);
  EXPECT_TRUE(latched.IsFieldSet(V31TensorSize::kSizeW));
  // The unset height must stay unset: assignment carries over the gaps of the source as well as
  // its values.
  EXPECT_FALSE(latched.IsFieldSet(V31TensorSize::kSizeH));
}

// Getters return the full INVALID value while the word keeps just the bits that fit, so INVALID
// cannot in general be recognised from an encoded word.
TEST(V31BInstTest, FieldsStillAtTheirInvalidValueEncodeTheirLowBits) {
  V31Dsu dsu;
  EXPECT_EQ(dsu.GetPadMode(), pad_mode_t::INVALID);
  EXPECT_EQ(dsu.GetDsuFlagA(), dsu_flag_t::INVALID);
  EXPECT_EQ(dsu.GetResizingLayout(), resizing_layout_t::INVALID);
  EXPECT_EQ(dsu.GetInterpolationMode(), interpolation_mode_t::INVALID);
  EXPECT_EQ(dsu.EncodeWord(), 0x134u);
  // Its new word equals the RETURN word, so the getter and the set bit are what tell an unset
  // interrupt from a finished one.
  V31Interrupt interrupt;
  EXPECT_EQ(interrupt.GetInterruptValue(), interrupt_value_t::INVALID);
  EXPECT_FALSE(interrupt.AllFieldsAreSet());
  // The starting module differs between classes: CONV_B here, INVALID for the tensor range below.
  // The CONV_B start is visible as 7 in the word; the INVALID one encodes as 0.
  EXPECT_EQ(V31LoadStoreSramSize().GetModule(), M::CONV_B);
  EXPECT_EQ(V31TensorRange().GetTensorSelector(), tensor_selector_t::INVALID);
  EXPECT_EQ(V31TensorRange().GetModule(), M::INVALID);
}

// The separator goes between numbers, so an empty list and a single number have none. The last
// case is the two numbers 0 and 4294967295 joined by x, not a hexadecimal value; it also shows
// that the largest 32-bit value is not printed as negative.
TEST(JoinDimsTest, JoinsWithX) {
  EXPECT_EQ(JoinDims({}), "");
  EXPECT_EQ(JoinDims({7}), "7");
  EXPECT_EQ(JoinDims({1, 64, 56}), "1x64x56");
  EXPECT_EQ(JoinDims({0, 4294967295u}), "0x4294967295");
}

}  // namespace
}  // namespace qxdk::isa
