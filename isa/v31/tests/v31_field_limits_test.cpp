// The limits of the second-generation field setters: the largest (and for a signed field the
// least) value fills exactly the field's bits of the word, and the next value ends the process
// with the setter's assertion.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "isa/v31/v31_binst.h"
#include "testsupport/regex_escape.h"

namespace qxdk::isa {
namespace {

using M = module_selector_t;

// One row of the limits table with the setter's class and argument type hidden behind
// std::function, so that rows for different instruction classes and value types fit one vector and
// one loop can run them all. Row fills it from a member pointer and Limits lists the rows.
struct Limit {
  std::string name;
  // Builds a new instruction at each call. The test calls it twice in a row that has a refused
  // value, so the two checks never share an instruction.
  std::function<std::shared_ptr<V31BInst>()> make;
  // Casts its argument down to the row's own class without a check, so it may only be given an
  // instruction that the same row's make built. The same holds for set_past.
  std::function<void(V31BInst&)> set_limit;
  // The lowest bit of the field, counted from bit 0 of the word. Position and width are written
  // out here by hand and not taken from the class, so a field that moves in the field table fails
  // its row until the row is changed too.
  uint32_t first;
  uint32_t width;
  uint64_t code;                            ///< what the field's bits hold after set_limit
  std::function<void(V31BInst&)> set_past;  ///< empty when every value of the type fits
  // The condition as the assertion prints it, with the field's limit already substituted as a
  // number. It stays empty, and is not read, in a row without a refused value.
  std::string assertion;
};

// One row: `limit` through `setter`, then `past` (if any) must fail with `assertion`.
template <typename T, typename V>
Limit Row(std::string name, void (T::*setter)(V), std::type_identity_t<V> limit, uint32_t first, uint32_t width,
          uint64_t code, std::optional<std::type_identity_t<V>> past = std::nullopt, std::string assertion = "") {
  // V is deduced from the setter alone, because std::type_identity_t keeps the other arguments out
  // of deduction. A plain literal such as 15 therefore converts to the setter's uint32_t instead
  // of causing a conflict. The lambdas capture the setter and the value by copy, since they run
  // after this call has returned.
  Limit row{std::move(name),
            [] { return std::make_shared<T>(); },
            [setter, limit](V31BInst& inst) { (static_cast<T&>(inst).*setter)(limit); },
            first,
            width,
            code,
            nullptr,
            std::move(assertion)};
  // Tests whether a value was given, not whether it is nonzero, so a refused value of 0 or false
  // would still count. Without one, set_past keeps its nullptr and the test skips the death check.
  if (past) row.set_past = [setter, v = *past](V31BInst& inst) { (static_cast<T&>(inst).*setter)(v); };
  return row;
}

// Makes an enumeration value that has no enumerator. The enumerations have int32_t as their fixed
// underlying type, so the cast is defined for every int32_t. Code<M>(17) needs this: 17 is not
// INVALID (16), so it gets past the setter's first assertion and reaches the second, which
// compares with 15.
template <typename E>
E Code(int32_t value) {
  return static_cast<E>(value);
}

// The code column holds the bits as they stand in the word, so a negative limit appears in two's
// complement cut to the field's width: -128 in 8 bits is 0x80, and -256 in 9 bits is 0x100. Some
// limits lie below what the bits could hold: the range slice id stops at 767 although its 10 bits
// reach 1023, so only the assertion refuses 768.
std::vector<Limit> Limits() {
  // A change to a limit in the field table must be repeated in the row's limit, code, refused
  // value and assertion text. An enumeration row normally passes INVALID as the refused value and
  // so expects the first of the setter's two assertions.
  return {
      Row("repeat register", &V31Repeat::SetRepeatRegister, 15, 12, 4, 0xF, 16, "v <= 15"),
      Row("repeat start (its width)", &V31Repeat::SetRepeatStart, 65535, 16, 16, 0xFFFF, 65536, "v <= 65535"),
      Row("repeat size", &V31Repeat::SetRepeatSize, 65535, 32, 16, 0xFFFF, 65536, "v <= 65535"),
      Row("repeat reserved (its width)", &V31Repeat::SetRepeatReserved, 4095, 48, 12, 0xFFF, 4096, "v <= 4095"),
      Row("repeat module", &V31Repeat::SetModule, M::INTERRUPT, 0, 4, 0xF, M::INVALID,
          "v != module_selector_t::INVALID"),
      Row("repeat module wider than its bits", &V31Repeat::SetModule, M::CONV_AB, 0, 4, 9, Code<M>(17),
          "static_cast<uint32_t>(v) <= 15"),
      Row("range slice id", &V31TensorRange::SetRangeSliceId, 767, 12, 10, 767, 768, "v <= 767"),
      Row("range slice offset", &V31TensorRange::SetRangeSliceOffset, 1023, 22, 10, 0x3FF, 1024, "v <= 1023"),
      Row("range size", &V31TensorRange::SetRangeSize, 32767, 32, 15, 0x7FFF, 32768, "v <= 32767"),
      Row("range size power of two", &V31TensorRange::SetRangeSizePow2, true, 47, 1, 1),
      Row("range start", &V31TensorRange::SetRangeStart, 16383, 48, 14, 0x3FFF, 16384, "v <= 16383"),
      Row("range element type", &V31TensorRange::SetElementType, element_type_t::BITS_32, 62, 2, 3,
          element_type_t::INVALID, "v != element_type_t::INVALID"),
      Row("range tensor selector", &V31TensorRange::SetTensorSelector, tensor_selector_t::INPUT_3, 6, 2, 3,
          tensor_selector_t::INVALID, "v != tensor_selector_t::INVALID"),
      Row("size h", &V31TensorSize::SetSizeH, 4095, 12, 12, 0xFFF, 4096, "v <= 4095"),
      Row("size c", &V31TensorSize::SetSizeC, 8191, 44, 13, 0x1FFF, 8192, "v <= 8191"),
      Row("stride w", &V31TensorStride::SetStrideW, 8191, 25, 13, 0x1FFF, 8192, "v <= 8191"),
      Row("stride n", &V31TensorStride::SetStrideN, 8191, 51, 13, 0x1FFF, 8192, "v <= 8191"),
      Row("check count", &V31Check::SetCheckCount, 0xFFFFFFFFu, 32, 32, 0xFFFFFFFF),
      Row("check wait for the second convolution unit", &V31Check::SetWaitConvB, true, 19, 1, 1),
      Row("conv pass (its width)", &V31Conv::SetConvPass, 3, 26, 2, 3, 4, "v <= 3"),
      Row("conv bias slice id / 4", &V31Conv::SetBiasSliceIdDiv4, 191, 40, 8, 191, 192, "v <= 191"),
      Row("conv reserved b, least", &V31Conv::SetConvReservedB, -128, 56, 8, 0x80, -129, "(-128 <= v) && (v <= 127)"),
      Row("conv reserved b, largest", &V31Conv::SetConvReservedB, 127, 56, 8, 0x7F, 128, "(-128 <= v) && (v <= 127)"),
      Row("conv selector", &V31Conv::SetConvSelector, conv_selector_t::CONV_B, 0, 4, 7, conv_selector_t::INVALID,
          "v != conv_selector_t::INVALID"),
      Row("sub-kernel index", &V31ConvSubKernel::SetSubKernelIndex, 3, 4, 2, 3, 4, "v <= 3"),
      Row("sub-kernel kernel h - 1", &V31ConvSubKernel::SetKernelHMinus1, 4, 30, 3, 4, 5, "v <= 4"),
      Row("sub-kernel offset w", &V31ConvSubKernel::SetOffsetW, 6, 39, 3, 6, 7, "v <= 6"),
      Row("sub-kernel weight stride n", &V31ConvSubKernel::SetWeightStrideN, 32767, 49, 15, 0x7FFF, 32768,
          "v <= 32767"),
      Row("test pattern count (its width)", &V31ConvTestPattern::SetPatternCount, 16777215, 40, 24, 0xFFFFFF, 16777216,
          "v <= 16777215"),
      Row("test pattern code", &V31ConvTestPattern::SetPatternEnum, pattern_enum_t::PATTERN_1, 39, 1, 1,
          pattern_enum_t::INVALID, "v != pattern_enum_t::INVALID"),
      Row("eltwise value a, least (its width)", &V31Eltwise::SetEltwiseValueA, -32768, 12, 16, 0x8000, -32769,
          "(-32768 <= v) && (v <= 32767)"),
      Row("eltwise func code a", &V31Eltwise::SetFuncCodeA, 15, 50, 4, 0xF, 16, "v <= 15"),
      Row("eltwise squanti mode", &V31Eltwise::SetSquantiMode, squanti_mode_t::MODE_2, 54, 2, 2,
          squanti_mode_t::INVALID, "v != squanti_mode_t::INVALID"),
      Row("pool size output shift", &V31EltwisePoolSize::SetOutputShift, 24, 52, 5, 24, 25, "v <= 24"),
      Row("pool pad squanti a", &V31EltwisePoolPad::SetSquantiA, 16, 38, 5, 16, 17, "v <= 16"),
      Row("pool pad squanti value, largest", &V31EltwisePoolPad::SetSquantiValue, 32767, 48, 16, 0x7FFF, 32768,
          "(-32768 <= v) && (v <= 32767)"),
      Row("transform mode", &V31Transform::SetTransformMode, transform_mode_t::REORDER_2H_2W_64C_TO_2H_16W_8C, 12, 4,
          0xF, transform_mode_t::INVALID, "v != transform_mode_t::INVALID"),
      Row("transform fout start w", &V31Transform::SetFoutStartW, 31, 32, 5, 0x1F, 32, "v <= 31"),
      Row("transform in place", &V31Transform::SetInPlace, true, 42, 8, 1),
      Row("pad constant", &V31PadConst::SetConstantValue, -1, 12, 32, 0xFFFFFFFF),
      Row("DSU pool global param b, least", &V31DsuPool::SetGlobalParamB, -32768, 28, 16, 0x8000, -32769,
          "(-32768 <= v) && (v <= 32767)"),
      Row("DSU pool mode", &V31DsuPool::SetPoolMode, pool_mode_t::GLOBAL_AVERAGE, 13, 2, 2, pool_mode_t::INVALID,
          "v != pool_mode_t::INVALID"),
      Row("resize step h integer, least", &V31DsuResizeStep::SetStepHInteger, -256, 54, 9, 0x100, -257,
          "(-256 <= v) && (v <= 255)"),
      Row("resize start h integer, largest", &V31DsuResizeStart::SetStartHInteger, 511, 54, 10, 0x1FF, 512,
          "(-512 <= v) && (v <= 511)"),
      Row("DSU padding value", &V31Dsu::SetPaddingValue, -128, 12, 8, 0x80, 128, "(-128 <= v) && (v <= 127)"),
      Row("DSU pad mode", &V31Dsu::SetPadMode, pad_mode_t::MODE_1, 28, 1, 1, pad_mode_t::INVALID,
          "v != pad_mode_t::INVALID"),
      Row("DSU resizing layout", &V31Dsu::SetResizingLayout, resizing_layout_t::NHCW_2H16W4C, 33, 1, 1,
          resizing_layout_t::INVALID, "v != resizing_layout_t::INVALID"),
      Row("DSU interpolation mode", &V31Dsu::SetInterpolationMode, interpolation_mode_t::MODE_1, 34, 1, 1,
          interpolation_mode_t::INVALID, "v != interpolation_mode_t::INVALID"),
      Row("SRAM size 3", &V31LoadStoreSramSize::SetSramSize3, 31, 59, 5, 0x1F, 32, "v <= 31"),
      Row("SRAM stride 2", &V31LoadStoreSramStride::SetSramStride2, 65535, 44, 16, 0xFFFF, 65536, "v <= 65535"),
      Row("DDR size 2", &V31LoadStoreDdrSize::SetDdrSize2, 524287, 44, 19, 0x7FFFF, 524288, "v <= 524287"),
      Row("DDR stride 1", &V31LoadStoreDdrStride::SetDdrStride1, 67108863, 38, 26, 0x3FFFFFF, 67108864,
          "v <= 67108863"),
      Row("N stride", &V31LoadStoreNstride::SetNStride, 268435455, 12, 28, 0xFFFFFFF, 268435456, "v <= 268435455"),
      Row("load address register", &V31Load::SetAddressRegister, 11, 12, 4, 11, 12, "v <= 11"),
      Row("load DDR address, least", &V31Load::SetDdrAddress, -134217728, 16, 28, 0x8000000, -134217729,
          "(-134217728 <= v) && (v <= 134217727)"),
      Row("load DDR address, largest", &V31Load::SetDdrAddress, 134217727, 16, 28, 0x7FFFFFF, 134217728,
          "(-134217728 <= v) && (v <= 134217727)"),
      Row("load mode", &V31Load::SetLoadMode, load_mode_t::PYRAMID_LUMA_OR_NATIVE, 45, 2, 3, load_mode_t::INVALID,
          "v != load_mode_t::INVALID"),
      Row("load stride register", &V31Load::SetStrideRegister, 11, 60, 4, 11, 12, "v <= 11"),
      Row("chroma load stride register", &V31LoadUv::SetStrideRegister, 11, 60, 4, 11, 12, "v <= 11"),
      Row("chroma load compressed size", &V31LoadUv::SetCompressedSize, 16383, 46, 14, 0x3FFF, 16384, "v <= 16383"),
      Row("store mode", &V31Store::SetStoreMode, store_mode_t::MODE_5, 45, 3, 5, store_mode_t::INVALID,
          "v != store_mode_t::INVALID"),
      Row("store compressed size", &V31Store::SetCompressedSize, 16383, 48, 14, 0x3FFF, 16384, "v <= 16383"),
      Row("filter mode", &V31Filter::SetFilterMode, 1, 61, 1, 1, 2, "v <= 1"),
      Row("filter value b (its width)", &V31Filter::SetFilterValueB, 65535, 28, 16, 0xFFFF, 65536, "v <= 65535"),
      Row("interrupt value", &V31Interrupt::SetInterruptValue, interrupt_value_t::VALUE_1, 12, 1, 1,
          interrupt_value_t::INVALID, "v != interrupt_value_t::INVALID"),
      Row("DFS enable 8", &V31DfsEn::SetDfsEnable8, true, 20, 1, 1),
      Row("DFS configuration 3 (its width)", &V31DfsCfg::SetDfsCfg3, 255, 36, 8, 0xFF, 256, "v <= 255"),
      Row("share mode", &V31Conv01ShareMode::SetShareMode, share_mode_t::MODE_3, 12, 2, 3, share_mode_t::INVALID,
          "v != share_mode_t::INVALID"),
  };
}

TEST(V31FieldLimitsTest, TheLimitFillsTheFieldAndTheNextValueIsRefused) {
  for (const Limit& row : Limits()) {
    SCOPED_TRACE(row.name);
    const auto inst = row.make();
    // The word of an untouched instruction is not zero in general: it carries the constant
    // operation code bits and the initial values of the fields. The comparison below therefore
    // uses this word and not 0.
    const uint64_t before = inst->EncodeWord();
    row.set_limit(*inst);
    const uint64_t after = inst->EncodeWord();
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for a full-width field.
    // For the range slice id, width 10 and first 12 give 0x3FF << 12 = 0x3FF000.
    const uint64_t mask = (row.width == 64 ? ~uint64_t{0} : (uint64_t{1} << row.width) - 1) << row.first;
    EXPECT_EQ(after & ~mask, before & ~mask) << "only the field's bits change";
    // Moves the field down to bit 0 before comparing: the slice id limit 767 stands in the word as
    // 0x2FF000 and comes back as 0x2FF. A wrong position or width in the class shows here or in
    // the check above.
    EXPECT_EQ((after & mask) >> row.first, row.code);
    // An empty std::function converts to false. This covers the bool fields and the unsigned and
    // signed 32-bit fields, whose setters have no assertion to trip.
    if (!row.set_past) continue;
    // The refused value goes to an instruction whose field was never set, so the limit stored
    // above cannot influence the outcome.
    const auto fresh = row.make();
    // The statement runs in a child process, whose error output is matched against the pattern.
    // Escaping is needed because conditions such as "(-128 <= v) && (v <= 127)" contain
    // parentheses that a regular expression would take as grouping. The quote marks on both sides
    // pin the whole condition, so "v <= 3" cannot be satisfied by "v <= 31".
    EXPECT_DEATH(row.set_past(*fresh), "Assertion `" + testsupport::RegexEscape(row.assertion) + "' failed");
  }
}

}  // namespace
}  // namespace qxdk::isa
