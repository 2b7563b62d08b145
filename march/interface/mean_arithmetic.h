// The integer arithmetic of a mean on each march: the constants of its lowerings, the searches for
// convolutions that give the mean rounded toward minus infinity for every sum, and, where a march
// has none, the approximation its lowering computes with the largest error it makes. The compile
// builds its instructions from these and the reference evaluates a march's mean with them, so the
// two cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qxdk {

/// floor(a / b) for b > 0.
int64_t FloorDivide(int64_t a, int64_t b);

/// The first generation's weight w and shift a of a mean of `c` entries: w / 2^a approximates
/// 1 / c with 64 <= w < 128 ({1, 0} for one entry, {0, 6} for none).
std::pair<int8_t, int8_t> FirstGenerationWeight(uint32_t c);

/// Whether floor(S w / 2^a) of FirstGenerationWeight is floor(S / c) for every sum S of c int8 values.
bool ByteReciprocalIsExact(uint32_t c);

/// The second generation's channel sum shifts right by `sum_shift`; `multiplier` / 2^`multiplier_shift`
/// then approximates 2^sum_shift / c.
struct SecondGenerationConstants {
  int32_t sum_shift;
  int16_t multiplier;
  int8_t multiplier_shift;
};
SecondGenerationConstants SecondGenerationConstantsFor(uint32_t c, bool int16_output);

/// The mean of c int8 values rounded toward minus infinity as velna's convolutions give it: the
/// first takes an estimate P = floor(S w / 2^a) of the mean of the channel sum S with a byte w,
/// and the second, over the input with P as one more channel, floor((g S + g_p P + b 2^j) / 2^k)
/// with byte weights g and g_p and a byte bias b: the two weights make a reciprocal finer than a
/// byte, and P's own rounding stays below what the mean leaves over.
struct VelnaMeanForm {
  int8_t estimate_weight = 0;
  int32_t estimate_shift = 0;
  int8_t weight = 0;
  int8_t weight_of_estimate = 0;
  int8_t bias = 0;
  int32_t bias_shift = 0;
  int32_t right = 0;
};

/// The first form that gives the mean of `c` int8 values for every sum, or nothing: the estimate
/// of the byte reciprocal (FirstGenerationWeight) first, then, up to 1024 channels, every byte
/// weight from 64 to 127 over the same shift and one more.
std::optional<VelnaMeanForm> VelnaExactMean(uint32_t c);

/// A 1 x 1 convolution of weight 2^weight_shift on every channel and bias `bias`, whose
/// post-process (sum + bias) >> accu, held to int16, times scale, >> right gives the mean.
struct ExactMeanConv {
  int32_t weight_shift = 0;
  int32_t bias = 0;
  int8_t accu = 0;
  int32_t scale = 1;
  int8_t right = 0;
};

/// The first such convolution that gives the mean of `c` int8 values for every sum, or nothing.
std::optional<ExactMeanConv> ExactChannelMean(uint32_t c);

/// What a march's lowering computes for a mean of `count` entries it cannot give exactly, from
/// the sum S of the entries: the first generation's 1 x 1 convolution floor(S w / 2^a)
/// (kByteReciprocal), or the second generation's channel sum floor(S / 2^s), held to int16, times
/// m, shifted right by k (kChannelSumProduct); either held to the output's range.
struct ApproximateMean {
  enum class Kind { kByteReciprocal, kChannelSumProduct };
  Kind kind = Kind::kByteReciprocal;
  uint32_t count = 0;
  int32_t weight = 0;  // w, or m
  int32_t shift = 0;   // a, or k
  int32_t sum_shift = 0;
  int64_t output_low = 0;
  int64_t output_high = 0;

  /// The value for the sum `sum` of the entries.
  int64_t Of(int64_t sum) const;
  /// The exact mean the layer defines, floor(sum / count), held to the output's range.
  int64_t Exact(int64_t sum) const;
  /// "the channel sum times 65 / 2^16" or "the channel sum shifted right by 6 times 18724 / 2^14".
  std::string Text() const;
};

/// The first generation's 1 x 1 convolution of FirstGenerationWeight for an int8 mean of `count` entries.
ApproximateMean ByteReciprocalMean(uint32_t count);
/// The second generation's channel sum and multiplication for a mean of `count` entries into int16.
ApproximateMean ChannelSumProductMean(uint32_t count);

/// The approximation `march` computes for a mean of `count` entries over `axis` (0..3: N, H, W,
/// C) with integer input and output of `input_bits` and `output_bits` bits and no scale
/// quantisation, or nothing where its lowering gives the exact mean: on velna and velna2 an int8
/// mean over the channels that neither velna2's output scale, nor the byte reciprocal, nor an
/// estimate and a second convolution divide exactly; on the second generation a mean into int16
/// whose count is not a power of two.
std::optional<ApproximateMean> MarchApproximatesMean(uint32_t march, uint32_t count, int32_t axis, uint32_t input_bits,
                                                     uint32_t output_bits);

/// The largest |Of(S) - Exact(S)| over every sum S of `form.count` entries in [input_low,
/// input_high], in units of the output's last place: exact, walking the intervals of S on which
/// the approximation is constant.
int64_t LargestMeanError(const ApproximateMean& form, int64_t input_low, int64_t input_high);

}  // namespace qxdk
