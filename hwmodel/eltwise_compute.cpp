// The element-wise unit's arithmetic: operation selection, the operation codes, broadcasting
// evaluation, narrowing and the reads and writes of one instruction.
#include "hwmodel/eltwise_compute.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "common/report.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/simulator.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/v31_modules.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/v31/eltwise_func_op_mode.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// Data operands and results are in the series of 2 rows, 16 columns and 8 channels per block;
// the per-channel parameter words in the series of 8 columns and 8 channels.
constexpr uint32_t kFeatureSeries = 0;
constexpr uint32_t kParameterSeries = 5;
// Reductions keep their partial sums in the series of whole rows of width.
constexpr uint32_t kPartialSumSeries = 4;

// These codes tag every operand and steer the switches on element type below. Decoded parameter
// words carry kInt32, and MaskOf leaves that width unmasked.
constexpr uint32_t kInt4 = 13;
constexpr uint32_t kInt8 = 1;
constexpr uint32_t kInt16 = 2;
constexpr uint32_t kInt32 = 3;

const T4<uint32_t> kOrigin(0, 0, 0, 0);

// These codes yield 0 or 1, and ComputeEltwiseArithmetic accepts them with an int8 output alone.
bool IsComparison(int32_t code) { return code == 21 || code == 22 || code == 23 || code == 26; }

// x shifted left by -s when s < 0, else arithmetically right by s, in 32 bits.
int32_t Shift(int32_t x, int32_t s) {
  // The unsigned cast lets bits leave at the top without signed overflow, and the guard comes
  // first because C++ leaves a shift by 32 or more undefined. For example x = 3 with s = -2 gives
  // 12, and s = -32 gives 0.
  if (s < 0) return s <= -32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(x) << -s);
  // From 32 on just copies of the sign bit remain, so a negative x gives -1 and any other x gives
  // 0.
  if (s >= 32) return x < 0 ? -1 : 0;
  return x >> s;
}

// Add, Sub and Mul go through unsigned so that overflow wraps, which would be undefined on
// int32_t: 2147483647 + 1 becomes -2147483648.
int32_t Add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t Sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
int32_t Mul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

// The mask strips the sign extension a widened element carries: int8 -1, held as 0xFFFFFFFF,
// becomes 0xFF, that is 255.
uint32_t MaskOf(uint32_t element_type) {
  switch (element_type) {
    case kInt4:
      return 0xF;
    case kInt8:
      return 0xFF;
    case kInt16:
      return 0xFFFF;
    default:
      return 0xFFFFFFFF;
  }
}

// The stream `name` over `extent` at the width of `element_type` (1 or 2), widened.
std::vector<int32_t> ReadWidened(V31EltwiseModule& module, const char* name, uint32_t element_type,
                                 const T4<uint32_t>& extent, const isa::V31TensorRange& range,
                                 const isa::V31TensorStride& stride) {
  // Four-bit data is refused here; the shift, which does take it, reads through
  // ReadEltwiseOperandB instead. Building the int32 vector from the narrow one sign-extends each
  // value.
  switch (element_type) {
    case kInt8: {
      const auto values = V31ReadFeatureUnaligned<int8_t>(module, name, extent, kFeatureSeries, range, stride, kOrigin);
      return std::vector<int32_t>(values.begin(), values.end());
    }
    case kInt16: {
      const auto values =
          V31ReadFeatureUnaligned<int16_t>(module, name, extent, kFeatureSeries, range, stride, kOrigin);
      return std::vector<int32_t>(values.begin(), values.end());
    }
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", element_type);
  }
}

// The element type of a tensor range register whose width is 8 or 16 bits.
uint32_t NarrowTypeOf(const isa::V31TensorRange& range) {
  switch (range.GetElementType()) {
    case isa::element_type_t::BITS_8:
      return kInt8;
    case isa::element_type_t::BITS_16:
      return kInt16;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", static_cast<int32_t>(range.GetElementType()));
  }
}

// The per-channel parameter words of (n, 1, 1, channels) from stream "s". 4-bit data with more
// than 8 channels packs them in groups of 16 channels into 8 words: word k of a group serves
// channels k and k + 8.
std::vector<int32_t> ReadParameterWords(V31EltwiseModule& module, const T4<uint32_t>& extent, bool four_bit) {
  (void)CheckTensorBitWidth(module.s_range, {32});
  const uint32_t channels = extent.c;
  const bool grouped = four_bit && channels > 8;
  // The group count rounds up, so a partly filled last group still occupies 8 words: 20 channels
  // take (20 + 15) / 16 * 8 = 16 words.
  const uint32_t words = grouped ? (channels + 15) / 16 * 8 : channels;
  if (grouped && words % 8 != 0) QXDK_INTERNAL_ERROR("parameter words of 4-bit data come in groups of 8");
  module.AddSramReadRecords({"s"});
  const std::vector<int32_t> raw = V31ReadFeatureUnaligned<int32_t>(
      module, "s", T4<uint32_t>(extent.n, 1, 1, words), kParameterSeries, module.s_range, module.s_stride, kOrigin);
  std::vector<int32_t> result(size_t{extent.n} * channels);
  for (uint32_t n = 0; n < extent.n; ++n) {
    for (uint32_t c = 0; c < channels; ++c) {
      // Channel 18 lies in group 1 and reads word 1 * 8 + 18 % 8 = 10, the word channel 26 would
      // read as well. Ungrouped data has one word per channel.
      const uint32_t word = grouped ? (c / 16) * 8 + c % 8 : c;
      result[size_t{n} * channels + c] = raw[size_t{n} * words + word];
    }
  }
  return result;
}

// Appends the decoded per-channel operands of `words` (over (n, 1, 1, channels)).
void AppendParameters(const V31EltwiseModule& module, int32_t code, const std::vector<int32_t>& words,
                      const T4<uint32_t>& extent, std::vector<EltwiseOperand>* operands) {
  // Height and width of 1 make EvaluateEltwise broadcast each parameter over all pixels of its
  // batch and channel.
  const T4<uint32_t> per_channel(extent.n, 1, 1, extent.c);
  // The decoder returns one vector per parameter, and their order fixes the indices at which
  // OperationOf finds them. The data operands must therefore be in the list already.
  for (std::vector<int32_t>& values :
       module.owner->march_config().DecodeEncodedScaleShift(words, static_cast<uint32_t>(code))) {
    operands->push_back({std::move(values), per_channel, kInt32});
  }
}

// The input and output widths may be equal or differ by a factor of two. Equal int4 widths are
// refused, and so is a direct step between int4 and int16.
bool IsAllowedShiftPair(uint32_t in, uint32_t out) {
  return (in == kInt8 && out == kInt4) || (in == kInt16 && out == kInt8) || (in == kInt4 && out == kInt8) ||
         (in == kInt8 && out == kInt16) || (in == kInt8 && out == kInt8) || (in == kInt16 && out == kInt16);
}

template <typename T>
void WriteResults(V31EltwiseModule& module, const T4<uint32_t>& extent, const std::vector<int32_t>& results,
                  uint32_t element_type, bool saturate) {
  std::vector<FeatureValue<T>> narrowed(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    // Narrowing takes place in int32 first, so the cast merely changes the type of a value that
    // already fits the output width.
    narrowed[i] = static_cast<FeatureValue<T>>(NarrowEltwiseResult(results[i], element_type, saturate));
  }
  // The padding of the output blocks keeps what SRAM holds.
  WriteFeatureToSram<T>(module, "fout", extent, kFeatureSeries, module.fout_range, module.fout_stride, narrowed,
                        T4<uint32_t>(0, 2, 2, 2), kOrigin);
}

}  // namespace

int32_t GetEltwiseOperationCode(int32_t func_op, uint32_t mode) {
  // Indexed by operation number; entries 0 and 1 are placeholders that the range check below keeps
  // out of reach. Number 3, for example, gives code 32, the addition.
  static constexpr int32_t kCodes[18] = {0, 0, 33, 32, 31, 38, 41, 40, 16, 17, 27, 23, 21, 26, 22, 18, 19, 20};
  if (func_op < 2 || func_op > 17) QXDK_INTERNAL_ERROR("invalid eltwise func/op/mode");
  // Clearing bit 1 makes modes 1 and 3 alike, and modes 0 and 2 alike. That bit does not affect
  // the kind of shift; ComputeEltwiseArithmetic uses mode >= 2 to take the shift word from the
  // instruction when no parameter stream is given.
  if (func_op == 6) return (mode & ~2u) == 1 ? 42 : 41;
  return kCodes[func_op];
}

int32_t EltwiseRoundedShift(int64_t x, int32_t s, uint32_t round_mode) {
  if (round_mode > 2) QXDK_UNREACHABLE("Unknown round mode");
  QXDK_CHECK(s >= 0 && s < 32, "rounded shift by ", s);
  // This return has to precede the addends, since round mode 1 would otherwise shift by s - 1 =
  // -1.
  if (s == 0) return static_cast<int32_t>(x);
  // Mode 0 rounds down, mode 1 to nearest with ties upward, mode 2 up. With s = 2, x = 5 gives 1,
  // 1 and 2, while x = -6 gives -2, -1 and -1.
  int64_t addend = 0;
  if (round_mode == 1) addend = int64_t{1} << (s - 1);
  if (round_mode == 2) addend = (int64_t{1} << s) - 1;
  return static_cast<int32_t>((x + addend) >> s);
}

namespace {

// EltwiseRoundedShift in the loops of the operations: a shift and round mode in range take no
// call; any other goes to EltwiseRoundedShift, which reports it.
[[gnu::always_inline]] inline int32_t RoundedShift(int64_t x, int32_t s, uint32_t round_mode) {
  // The accepted path below must keep giving the same results as EltwiseRoundedShift, so a change
  // to the rounding belongs in both.
  if (round_mode > 2 || s < 0 || s >= 32) [[unlikely]] {
    return EltwiseRoundedShift(x, s, round_mode);
  }
  if (s == 0) return static_cast<int32_t>(x);
  const int64_t addend = round_mode == 1 ? int64_t{1} << (s - 1) : round_mode == 2 ? (int64_t{1} << s) - 1 : 0;
  return static_cast<int32_t>((x + addend) >> s);
}

// The operation's body, inlined where the code is a constant so that its switch folds away.
[[gnu::always_inline]] inline int32_t OperationOf(int32_t code, const int32_t* p, uint32_t round_mode,
                                                  uint32_t data_type) {
  // p holds the data operands first and the decoded parameters after them, in the order
  // ComputeEltwiseArithmetic appends them. A changed index here must match that order and the
  // operand counts given to QXDK_ELTWISE_LOOP.
  switch (code) {
    case 16:
      return std::max(p[0], p[1]);
    case 17:
      return std::min(p[0], p[1]);
    case 18:
      return p[0] & p[1];
    case 19:
      return p[0] | p[1];
    case 20:
      return p[0] ^ p[1];
    case 21:
      return p[0] == p[1] ? 1 : 0;
    case 22:
      return p[0] != p[1] ? 1 : 0;
    case 23:
      return p[0] > p[1] ? 1 : 0;
    case 26:
      return p[0] <= p[1] ? 1 : 0;
    case 27:
      // Just the lowest bit of the selector counts, so 2 picks p[1] and 3 picks p[0].
      return (p[2] & 1) != 0 ? p[0] : p[1];
    case 31:
      // The second operand is the minuend, and it alone is shifted before the subtraction. With p
      // = {3, 10, 1, 1} and round mode 0, 10 >> 1 = 5, 5 - 3 = 2, and 2 >> 1 = 1.
      return RoundedShift(Sub(Shift(p[1], p[2]), p[0]), p[3], round_mode);
    case 32:
      return RoundedShift(Add(Shift(p[1], p[2]), p[0]), p[3], round_mode);
    case 33:
      // The product has wrapped to 32 bits before it reaches RoundedShift; the 64-bit parameter
      // there keeps the rounding addend from overflowing, not the product.
      return RoundedShift(Mul(p[0], p[1]), p[2], round_mode);
    case 38:
      // The first operand is multiplied and the second shifted: p = {3, 8, 4, 1, 2} gives 3 * 4 +
      // (8 >> 1) = 16, then 16 >> 2 = 4 in round mode 0.
      return RoundedShift(Add(Mul(p[0], p[2]), Shift(p[1], p[3])), p[4], round_mode);
    case 40:
      // Negating through Sub keeps the most negative int32 defined: it wraps to itself and enters
      // the shift still negative.
      return RoundedShift(p[0] < 0 ? Sub(0, p[0]) : p[0], p[1], round_mode);
    case 41:
      return RoundedShift(Shift(p[0], p[1]), p[2], round_mode);
    case 42: {
      // The unsigned shift works on the element's own bits. An int8 -1 becomes 255, and shifting
      // it right by 4 gives 15, where code 41 would give -1. Operands from ReadEltwiseOperandB are
      // masked already, and masking twice changes nothing.
      const uint32_t masked = static_cast<uint32_t>(p[0]) & MaskOf(data_type);
      uint32_t shifted = 0;
      if (p[1] < 0) {
        // As in Shift, a negative amount moves left, and amounts of 32 or more in either direction
        // are caught first because C++ does not define them.
        shifted = p[1] <= -32 ? 0 : masked << -p[1];
      } else {
        shifted = p[1] >= 32 ? 0 : masked >> p[1];
      }
      return RoundedShift(static_cast<int32_t>(shifted), p[2], round_mode);
    }
    default:
      QXDK_INTERNAL_ERROR("element-wise operation code ", code, " is not evaluated by the unit");
  }
}

// Calls op(p) for every output position in order, p holding each operand's value there: operand
// j's value at (n, h, w, c) is its value at (n % e.n, h % e.h, w % e.w, c % e.c), the offset of its
// row found once per output row and its channel offsets once. `N` is the operand count when the
// caller knows it (the loops over the operands then unroll), else 0.
template <size_t N, typename Op>
void ForEachOutput(const std::vector<EltwiseOperand>& operands, const T4<uint32_t>& output_extent, int32_t* results,
                   Op op) {
  const size_t count = N == 0 ? operands.size() : N;
  // A known N uses the fixed array, and N = 0 uses the vector sized at run time. The array keeps
  // one element in that case so that its type stays valid, though p then points at the vector.
  std::array<int32_t, N == 0 ? 1 : N> fixed{};
  std::vector<int32_t> varying(N == 0 ? count : 0);
  int32_t* const p = N == 0 ? varying.data() : fixed.data();
  std::vector<const int32_t*> row(count);
  const size_t channels = output_extent.c;
  std::vector<uint32_t> channel(count * channels);
  for (size_t j = 0; j < count; ++j) {
    // Operand extents are divisors here and in the row offsets below, so none may be 0 when there
    // are outputs to compute.
    for (uint32_t c = 0; c < channels; ++c) channel[j * channels + c] = c % operands[j].extent.c;
  }
  size_t out = 0;
  for (uint32_t n = 0; n < output_extent.n; ++n) {
    for (uint32_t h = 0; h < output_extent.h; ++h) {
      for (uint32_t w = 0; w < output_extent.w; ++w) {
        for (size_t j = 0; j < count; ++j) {
          const T4<uint32_t>& e = operands[j].extent;
          // An operand over (n, 1, 1, c) has h % 1 = w % 1 = 0, so every pixel of a batch points
          // at the same row of c values.
          row[j] = operands[j].values.data() + ((size_t{n % e.n} * e.h + h % e.h) * e.w + w % e.w) * e.c;
        }
        for (size_t c = 0; c < channels; ++c) {
          for (size_t j = 0; j < count; ++j) p[j] = row[j][channel[j * channels + c]];
          // The loops run in NHWC order, so a running index fills `results` densely; it must have
          // room for the whole output extent.
          results[out++] = op(p);
        }
      }
    }
  }
}

}  // namespace

int32_t EvaluateEltwiseOperation(int32_t code, const int32_t* p, uint32_t round_mode, uint32_t data_type) {
  return OperationOf(code, p, round_mode, data_type);
}

std::vector<int32_t> EvaluateEltwise(int32_t code, const std::vector<EltwiseOperand>& operands,
                                     const T4<uint32_t>& output_extent, uint32_t round_mode) {
  // The first operand is dereferenced below for its element type, so the list may not be empty.
  if (operands.empty()) QXDK_INTERNAL_ERROR("an element-wise operation without operands");
  T4<uint32_t> largest(0, 0, 0, 0);
  for (const EltwiseOperand& operand : operands) {
    if (operand.values.size() != operand.extent.reduceMultiply()) {
      QXDK_INTERNAL_ERROR("operand of ", operand.values.size(), " values for extent ", operand.extent.ToShapeString());
    }
    // Taking the maximum per direction lets no single operand span the whole output: (1, 4, 4, 1)
    // with (1, 1, 1, 8) gives (1, 4, 4, 8). Smaller extents need not be 1; an extent of 2 under 4
    // reads positions 0, 1, 0, 1.
    largest = T4<uint32_t>(std::max(largest.n, operand.extent.n), std::max(largest.h, operand.extent.h),
                           std::max(largest.w, operand.extent.w), std::max(largest.c, operand.extent.c));
  }
  if (!(largest == output_extent)) {
    QXDK_INTERNAL_ERROR("output extent ", output_extent.ToShapeString(), " is not the operands' ",
                        largest.ToShapeString());
  }

  std::vector<int32_t> results(output_extent.reduceMultiply());
  // Code 42 masks to this width, so the data operand it shifts has to come first in the list.
  const uint32_t data_type = operands.front().element_type;
  // The usual codes each get a loop of their own, their operation inlined; the others share one.
  switch (code) {
// Passing the code as a literal is what lets the inlined switch fold. If the operand count differs
// from the expected one, the loop sized at run time takes over with the same operation.
#define QXDK_ELTWISE_LOOP(c, operand_count)                                                                         \
  case c: {                                                                                                         \
    const auto op = [round_mode, data_type](const int32_t* p) { return OperationOf(c, p, round_mode, data_type); }; \
    if (operands.size() == (operand_count)) {                                                                       \
      ForEachOutput<operand_count>(operands, output_extent, results.data(), op);                                    \
    } else {                                                                                                        \
      ForEachOutput<0>(operands, output_extent, results.data(), op);                                                \
    }                                                                                                               \
    break;                                                                                                          \
  }
    // Each count is the highest index of p that OperationOf reads for the code, plus one: code 38
    // reads p[0] to p[4] and so has 5.
    QXDK_ELTWISE_LOOP(16, 2)
    QXDK_ELTWISE_LOOP(17, 2)
    QXDK_ELTWISE_LOOP(31, 4)
    QXDK_ELTWISE_LOOP(32, 4)
    QXDK_ELTWISE_LOOP(33, 3)
    QXDK_ELTWISE_LOOP(38, 5)
    QXDK_ELTWISE_LOOP(41, 3)
#undef QXDK_ELTWISE_LOOP
    default:
      // Here the code is a run-time value, so the switch stays in the loop; unknown codes also
      // arrive here and are reported by OperationOf.
      ForEachOutput<0>(operands, output_extent, results.data(), [code, round_mode, data_type](const int32_t* p) {
        return OperationOf(code, p, round_mode, data_type);
      });
      break;
  }
  return results;
}

int32_t NarrowEltwiseResult(int32_t value, uint32_t element_type, bool saturate) {
  switch (element_type) {
    case kInt8:
      // For 200 this gives 127 with saturation and -56 without, where the low byte 0xC8 is
      // sign-extended.
      return saturate ? std::clamp(value, -128, 127) : static_cast<int8_t>(value);
    case kInt16:
      return saturate ? std::clamp(value, -32768, 32767) : static_cast<int16_t>(value);
    case kInt4:
      // Flipping bit 3 and subtracting 8 sign-extends the low four bits: 9 becomes 9 ^ 8 = 1, then
      // 1 - 8 = -7, while 7 becomes 15 - 8 = 7.
      return saturate ? std::clamp(value, -8, 7) : static_cast<int32_t>((static_cast<uint32_t>(value) & 0xF) ^ 8) - 8;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", element_type);
  }
}

std::vector<int32_t> ReadEltwiseOperandB(V31EltwiseModule& module, uint32_t element_type, int32_t code,
                                         const T4<uint32_t>& extent) {
  // Zero stands for no masking, which is unambiguous because MaskOf has no zero result.
  const uint32_t mask = code == 42 ? MaskOf(element_type) : 0;
  std::vector<int32_t> result;
  // A generic lambda, as the three reads below return vectors of different element types. Each
  // value is sign-extended first, and the mask then clears the extension for code 42.
  const auto widen = [&](const auto& values) {
    result.reserve(values.size());
    for (const auto value : values) {
      const auto wide = static_cast<int32_t>(value);
      result.push_back(mask != 0 ? static_cast<int32_t>(static_cast<uint32_t>(wide) & mask) : wide);
    }
  };
  switch (element_type) {
    case kInt4:
      widen(
          V31ReadFeatureUnaligned<int4>(module, "b", extent, kFeatureSeries, module.b_range, module.b_stride, kOrigin));
      break;
    case kInt8:
      widen(V31ReadFeatureUnaligned<int8_t>(module, "b", extent, kFeatureSeries, module.b_range, module.b_stride,
                                            kOrigin));
      break;
    case kInt16:
      widen(V31ReadFeatureUnaligned<int16_t>(module, "b", extent, kFeatureSeries, module.b_range, module.b_stride,
                                             kOrigin));
      break;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", element_type);
  }
  return result;
}

// Register checks come before the operand reads they govern. Operands are collected as data first
// and parameters second, then evaluated in 32 bits, and the result is narrowed at the write.
void ComputeEltwiseArithmetic(V31EltwiseModule& module, uint32_t input_count, bool parameter_flag) {
  const isa::V31Eltwise& word = module.eltwise;
  const uint32_t mode = word.GetModeValue();
  const int32_t func_op = isa::EltwiseFuncOpMode::FindFuncOp(word.GetFuncCodeA(), word.GetFuncCodeB(), mode).first;
  const int32_t code = GetEltwiseOperationCode(func_op, mode);

  if (module.fout_range.GetRangeSize() == 0) AbortInstructionError();
  const uint32_t out_type = GetHardwareBitWidthIndex(module, module.fout_range, {4, 8, 16});
  // The code generator gives the unit's extent in its first input's size register.
  const T4<uint32_t> extent(module.GetRepeatCount(), module.a_size.GetSizeH() + 1, module.a_size.GetSizeW() + 1,
                            module.a_size.GetSizeC() + 1);
  if (IsComparison(code) && out_type != kInt8) AbortInstructionError();
  const auto round_mode = static_cast<uint32_t>(word.GetSquantiMode());
  // Refusing the mode here makes it an instruction error; passed on, it would end in the internal
  // "Unknown round mode" report.
  if (round_mode > 2) AbortInstructionError();
  module.AddSramAccessRecords({"fout"}, false);

  std::vector<EltwiseOperand> operands;
  // The shift takes its data from stream "b" rather than "a", and it is the one operation here
  // that admits 4-bit input or output.
  if (func_op == 6) {
    if (input_count != 1) QXDK_INTERNAL_ERROR("the shift takes one data operand, not ", input_count);
    const uint32_t in_type = GetHardwareBitWidthIndex(module, module.b_range, {4, 8, 16});
    if (!IsAllowedShiftPair(in_type, out_type)) AbortInstructionError();
    module.AddSramReadRecords({"b"});
    operands.push_back({ReadEltwiseOperandB(module, in_type, code, extent), extent, in_type});
  } else {
    if (out_type == kInt4) AbortInstructionError();
    const uint32_t a_type = GetHardwareBitWidthIndex(module, module.a_range, {8, 16});
    module.AddSramReadRecords({"a"});
    operands.push_back({ReadWidened(module, "a", a_type, extent, module.a_range, module.a_stride), extent, a_type});
    if (input_count >= 2) {
      EltwiseOperand b;
      switch (mode) {
        case 0:
        case 1: {
          b.element_type = GetHardwareBitWidthIndex(module, module.b_range, {8, 16});
          // In mode 1 "b" holds one pixel of channels per batch, which the evaluation broadcasts
          // over rows and columns.
          b.extent = mode == 0 ? extent : T4<uint32_t>(extent.n, 1, 1, extent.c);
          module.AddSramReadRecords({"b"});
          b.values = ReadWidened(module, "b", b.element_type, b.extent, module.b_range, module.b_stride);
          break;
        }
        case 2: {
          b.element_type = NarrowTypeOf(module.b_range);
          b.extent = T4<uint32_t>(1, 1, 1, 1);
          const int32_t constant = word.GetEltwiseValueA();
          // The constant is cut to the width of "b" and sign-extended, so 0x1FF gives -1 for int8
          // and 511 for int16. Its extent of 1 in all directions broadcasts it everywhere.
          b.values = {b.element_type == kInt8 ? static_cast<int8_t>(constant) : static_cast<int16_t>(constant)};
          break;
        }
        default:
          // In the remaining modes the first operand serves as the second too, without another
          // SRAM read. Multiplication, addition and subtraction alone allow this.
          if (code != 33 && code != 32 && code != 31) AbortInstructionError();
          b = operands.front();
          break;
      }
      // Maximum, minimum, logic and comparison work on the raw values with no scale to align them,
      // so both types must match. Codes 27, 31, 32, 33 and 38 may mix int8 and int16.
      if (((code >= 16 && code <= 23) || code == 26) && b.element_type != operands.front().element_type) {
        AbortInstructionError();
      }
      operands.push_back(std::move(b));
    }
    if (input_count == 3) {
      // The selector occupies stream "s", the same one the parameter words would come from, so the
      // two exclude each other.
      if (parameter_flag || code != 27) QXDK_INTERNAL_ERROR("three data operands are the select's alone");
      module.AddSramReadRecords({"s"});
      operands.push_back({ReadWidened(module, "s", kInt8, extent, module.s_range, module.s_stride), extent, kInt8});
    }
  }

  if (parameter_flag) {
    // Four bits on either side of the operation are enough to switch the parameter words to the
    // grouped layout.
    const bool four_bit = operands.front().element_type == kInt4 || out_type == kInt4;
    AppendParameters(module, code, ReadParameterWords(module, extent, four_bit), extent, &operands);
  } else if (func_op == 6 && mode >= 2) {
    // One instruction word is repeated for each batch and channel, so it passes through the same
    // decoder and broadcast as words read from SRAM.
    const std::vector<int32_t> words(size_t{extent.n} * extent.c, word.GetEltwiseValueA());
    AppendParameters(module, code, words, extent, &operands);
  }

  const std::vector<int32_t> results = EvaluateEltwise(code, operands, extent, round_mode);
  // Despite its name, the field acts as a flag here: any nonzero value clamps the results, and
  // zero keeps their low bits.
  const bool saturate = word.GetEltwiseCount() != 0;
  switch (out_type) {
    case kInt8:
      return WriteResults<int8_t>(module, extent, results, out_type, saturate);
    case kInt16:
      return WriteResults<int16_t>(module, extent, results, out_type, saturate);
    case kInt4:
      return WriteResults<int4>(module, extent, results, out_type, saturate);
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", out_type);
  }
}

std::vector<int32_t> ReadCorrInitSums(V31EltwiseModule& module, const T4<uint32_t>& extent) {
  switch (module.eltwise.GetModeValue()) {
    case 0:
      // An empty vector means the sums start from 0, the convention that ChannelSum documents for
      // its `init`.
      return {};
    case 1:
      module.AddSramReadRecords({"fs"});
      // Both pairings are registered before the read, so the permitted sharing is known when "fs"
      // is accessed. The range registers used are those of "s", as the stream has none of its own
      // here.
      module.RegisterStreamPair("fs", "fa");
      module.RegisterStreamPair("fs", "fb");
      if (module.s_range.GetRangeSize() == 0) AbortInstructionError();
      return V31ReadFeatureUnaligned<int32_t>(module, "fs", extent, kPartialSumSeries, module.s_range, module.s_stride,
                                              kOrigin);
    default:
      QXDK_UNREACHABLE("unrecognized reudce corr mode.");
  }
}

}  // namespace qxdk
