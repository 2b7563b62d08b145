// The post-process of the convolution-like kinds and of the reductions.
#include "reference/requantise.h"

#include <limits>
#include <string>

#include "reference/values.h"

namespace qxdk::reference {

namespace {

// Both ends are compared with 128-bit intermediates in SaturatingProduct and SaturatingSum::Value,
// before the value is narrowed back to 64 bits.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::string TensorText(const qxir::Tensor& tensor) { return "tensor " + tensor.name; }

// The per-channel vector `vector` checked for `channels` output channels.
template <class T>
void CheckVector(const LayerValues& values, const std::string& name, const std::vector<T>* vector, std::size_t channels,
                 bool required) {
  // A null pointer is passed on as size 0, so a vector that is not given and an empty one are
  // treated alike: accepted when optional, refused when required. A required vector that passes
  // can therefore be dereferenced.
  CheckChannelVector(values, name, vector == nullptr ? 0 : vector->size(), channels, required);
}

template <class T>
bool Given(const std::vector<T>* vector) {
  return vector != nullptr && !vector->empty();
}

// A right shift of a stage must not be negative.
int RightShiftEntry(const LayerValues& values, const std::string& name, const std::vector<std::int8_t>* vector,
                    std::size_t c) {
  // A null or an empty vector both yield 0. A negative entry has to be stopped here because
  // ShiftRound would take it as a multiplication: -3 would scale by 8 instead of dividing.
  const std::int64_t shift = vector == nullptr ? 0 : ChannelEntry(*vector, c);
  if (shift < 0) values.Fail(name + " " + std::to_string(shift) + " of channel " + std::to_string(c) + " is negative");
  return static_cast<int>(shift);
}

// The one scale stage rule: the stage applies when `scale` or `accu` is given, and then both must be.
bool ScaleStage(const LayerValues& values, const std::string& suffix, const std::vector<std::int32_t>* scale,
                const std::vector<std::int8_t>* accu) {
  const bool has_scale = Given(scale);
  const bool has_accu = Given(accu);
  // Equal flags mean both vectors are given (stage on) or neither is (stage off). Only the mixed
  // case goes on to Fail, and with no return after it the function relies on Fail not coming back.
  if (has_scale == has_accu) return has_scale;
  values.Fail(std::string(has_scale ? "accu_right_shift" : "output_scale") + suffix + " is empty while " +
              (has_scale ? "output_scale" : "accu_right_shift") + suffix +
              " is given: the scale stage of the output is not defined");
}

}  // namespace

std::int64_t Wrap32(std::int64_t value) {
  // The bits are dropped in unsigned types, where the cut is modular, and only then read as
  // signed: 4294967301 becomes 5, and 2147483648 becomes -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

std::int64_t Clamp16(std::int64_t value) { return value < -32768 ? -32768 : value > 32767 ? 32767 : value; }

void CheckChannelVector(const LayerValues& values, const std::string& name, std::size_t size, std::size_t channels,
                        bool required) {
  // Size 0 is settled before the length test, which would otherwise refuse an empty optional
  // vector for being neither 1 nor `channels` long.
  if (size == 0) {
    if (required) values.Fail(name + " is empty");
    return;
  }
  if (size != 1 && size != channels) {
    values.Fail(name + " holds " + std::to_string(size) + " entries for " + std::to_string(channels) +
                " channels (one entry, or one per channel)");
  }
}

int RequiredShift(const LayerValues& values, const qxir::Tensor& tensor, std::size_t c, std::size_t channels) {
  const auto& shift = tensor.shift;
  if (shift.empty()) values.Fail(TensorText(tensor) + " has no shift");
  if (shift.size() != 1 && shift.size() != channels) {
    values.Fail(TensorText(tensor) + " has " + std::to_string(shift.size()) + " shifts for " +
                std::to_string(channels) + " channels (one shift, or one per channel)");
  }
  // `c` itself is not tested, so callers must keep it below `channels`.
  return shift.size() == 1 ? shift[0] : shift[c];
}

void RequireSameShifts(const LayerValues& values, const qxir::Tensor& input, const qxir::Tensor& output,
                       bool per_channel) {
  // A tensor without shifts is taken at shift 0; a tensor with one shift has it on every channel.
  auto at = [](const qxir::Tensor& t, std::size_t c) -> std::int32_t {
    if (t.shift.empty()) return 0;
    return t.shift[t.shift.size() == 1 ? 0 : c];
  };
  // An empty list counts as one shift, matching the lambda's 0, so it is repeated over the other
  // tensor's channels like a one-entry list.
  const std::size_t in_count = input.shift.empty() ? 1 : input.shift.size();
  const std::size_t out_count = output.shift.empty() ? 1 : output.shift.size();
  // Past this test two per-channel lists have equal length or one of them has a single entry,
  // which keeps the indexing in the last loop inside both.
  if (per_channel && in_count != 1 && out_count != 1 && in_count != out_count) {
    values.Fail("input " + input.name + " has " + std::to_string(in_count) + " shifts and output " + output.name + " " +
                std::to_string(out_count));
  }
  if (!per_channel) {
    // A longer list is accepted as long as its entries agree: {4, 4, 4} passes and {4, 5} fails at
    // channel 1.
    for (std::size_t c = 1; c < in_count; ++c) {
      if (at(input, c) != at(input, 0)) {
        values.Fail("input " + input.name + " has shifts that differ by channel, which the output cannot keep");
      }
    }
  }
  // Without a per-channel rule the output's channels need not be the input's (a channel argmax
  // writes two from many): each output shift is held to the input's one shift.
  const std::size_t count = !per_channel ? out_count : in_count > out_count ? in_count : out_count;
  // Per channel, the longer list sets the count. Input {3} against output {3, 3, 4} runs over
  // three channels and fails at channel 2, where 3 is wanted.
  for (std::size_t c = 0; c < count; ++c) {
    const std::int32_t want = at(input, per_channel ? c : 0);
    if (at(output, c) != want) {
      values.Fail("output " + output.name + " has shift " + std::to_string(at(output, c)) + " where input " +
                  input.name + " has " + std::to_string(want) + ": the layer does not requantise");
    }
  }
}

// The bias and sum-in terms are each cut to 32 bits, but their sum with `acc` stays in 64 bits and
// is not wrapped again. `c` must be below the size of `channels`.
std::int64_t PostProcess::Apply(std::size_t c, std::int64_t acc, std::int64_t sumin) const {
  const Channel& p = channels[c];
  std::int64_t bias_term;
  if (p.bias_left_shift >= 0) {
    // Shifting as unsigned lets high bits fall off without signed overflow, and Wrap32 restores
    // the sign: -3 shifted by 4 gives -48, while 1 shifted by 31 wraps to -2147483648. The
    // builders keep the shift within -31 .. 31.
    bias_term = Wrap32(static_cast<std::int64_t>(static_cast<std::uint64_t>(p.bias) << p.bias_left_shift));
  } else {
    // The bias is wrapped before it is shifted, so bits above the low 32 cannot move down into the
    // result. The shift rounds down: -5 with a shift of -1 gives -3.
    bias_term = Wrap32(p.bias) >> (-p.bias_left_shift);
  }
  std::int64_t sumin_term = 0;
  if (sumin != 0) {
    // ShiftRound counts to the right, hence the negated shift. Sum-in 7 with scale 3 and left
    // shift 2 gives 84; with left shift -2 it gives 21 / 4, floored to 5.
    sumin_term = Wrap32(ShiftRound(SaturatingProduct(sumin, p.sumin_scale), -p.sumin_left_shift, Rounding::kFloor));
  }
  std::int64_t v = acc + bias_term + sumin_term;
  // Clamping before the multiplication bounds the product of a 16-bit value and a 32-bit scale to
  // 48 bits. With v = 1004, shift 3 and floor rounding the stage gives 125, and scale 40 makes it
  // 5000; an output shift of 6 then gives 78, half up.
  if (scale_stage) v = Clamp16(ShiftRound(v, p.accu_right_shift, accu_rounding)) * p.output_scale;
  v = ShiftRound(v, p.output_right_shift, output_rounding);
  return Saturate(v, output_type);
}

// Shifts act as fraction bits, so a feature-weight product carries the sum of both. Feature shift
// 5 and weight shift 7 give 12: a bias at 10 moves left by 2, and an output at 4 is reached by
// shifting right by 8.
PostProcess ShiftPostProcess(const LayerValues& values, const ConvOperands& operands, Rounding output_rounding) {
  PostProcess post;
  post.output_type = operands.output->element_type;
  post.output_rounding = output_rounding;
  const std::size_t k = operands.channels;
  if (operands.feature->shift.empty()) values.Fail(TensorText(*operands.feature) + " has no shift");
  const std::int64_t input_shift = operands.feature->shift[0];
  post.channels.resize(k);
  // Shift differences beyond 64 bits act as 64; the bound keeps them in an int.
  auto bounded = [](std::int64_t shift) { return static_cast<int>(shift < -64 ? -64 : shift > 64 ? 64 : shift); };
  for (std::size_t c = 0; c < k; ++c) {
    PostProcess::Channel& p = post.channels[c];
    const std::int64_t product = input_shift + RequiredShift(values, *operands.weight, c, k);
    if (operands.bias != nullptr) {
      p.bias = GetInt(*operands.bias, c);
      const std::int64_t shift = product - RequiredShift(values, *operands.bias, c, k);
      // The range is tested on the 64-bit difference before the cast to int. An excessive bias
      // shift fails the layer, whereas the sum-in and output shifts below are clamped.
      if (shift > 31 || shift < -31) {
        values.Fail("bias " + operands.bias->name + " of channel " + std::to_string(c) + " is " +
                    std::to_string(shift) + " bits away from the accumulator");
      }
      p.bias_left_shift = static_cast<int>(shift);
    }
    if (operands.sumin != nullptr) p.sumin_left_shift = bounded(product - RequiredShift(values, *operands.sumin, c, k));
    // A negative difference is legitimate here: product 6 and output shift 8 give -2, and Apply
    // then multiplies by 4 before saturating.
    p.output_right_shift = bounded(product - RequiredShift(values, *operands.output, c, k));
  }
  return post;
}

PostProcess ScaledPostProcess(const LayerValues& values, const ConvOperands& operands, const ScaleVectors& vectors,
                              Rounding output_rounding) {
  PostProcess post;
  post.output_type = operands.output->element_type;
  post.output_rounding = output_rounding;
  const std::size_t k = operands.channels;
  const std::string& s = vectors.suffix;
  // All lengths are checked before the loop, so ChannelEntry can index by channel without further
  // tests.
  CheckVector(values, "bias_left_shift" + s, vectors.bias_left_shift, k, false);
  CheckVector(values, "output_scale" + s, vectors.output_scale, k, false);
  CheckVector(values, "accu_right_shift" + s, vectors.accu_right_shift, k, false);
  CheckVector(values, "output_right_shift" + s, vectors.output_right_shift, k, true);
  if (operands.sumin != nullptr) {
    CheckVector(values, "sumin_scale" + s, vectors.sumin_scale, k, true);
    CheckVector(values, "sumin_left_shift" + s, vectors.sumin_left_shift, k, true);
  }
  // Outputs wider than 16 bits take the accumulator without the scale stage.
  post.scale_stage =
      ElementBytes(post.output_type) <= 2 && ScaleStage(values, s, vectors.output_scale, vectors.accu_right_shift);
  post.channels.resize(k);
  for (std::size_t c = 0; c < k; ++c) {
    PostProcess::Channel& p = post.channels[c];
    if (operands.bias != nullptr) {
      p.bias = GetInt(*operands.bias, c);
      // The bias shift may be negative, meaning a right shift in Apply, so it is range-checked
      // rather than passed through RightShiftEntry.
      p.bias_left_shift =
          static_cast<int>(vectors.bias_left_shift == nullptr ? 0 : ChannelEntry(*vectors.bias_left_shift, c));
      if (p.bias_left_shift > 31 || p.bias_left_shift < -31) {
        values.Fail("bias_left_shift" + s + " " + std::to_string(p.bias_left_shift) + " of channel " +
                    std::to_string(c) + " lies outside -31 .. 31");
      }
    }
    if (operands.sumin != nullptr) {
      p.sumin_scale = ChannelEntry(*vectors.sumin_scale, c);
      p.sumin_left_shift = static_cast<int>(ChannelEntry(*vectors.sumin_left_shift, c));
    }
    // With the stage on, both vectors are known to be non-empty, so `output_scale` can be
    // dereferenced. For an output wider than 16 bits ScaleStage is not even called, and a lone
    // scale or accumulator shift is not refused.
    if (post.scale_stage) {
      p.accu_right_shift = RightShiftEntry(values, "accu_right_shift" + s, vectors.accu_right_shift, c);
      p.output_scale = ChannelEntry(*vectors.output_scale, c);
    }
    p.output_right_shift = RightShiftEntry(values, "output_right_shift" + s, vectors.output_right_shift, c);
  }
  return post;
}

PostProcess SumRequantisation(const LayerValues& values, std::size_t channels, const std::vector<std::int32_t>& scale,
                              const std::vector<std::int8_t>& accu_right_shift,
                              const std::vector<std::int8_t>& output_right_shift, Rounding rounding,
                              qxir::Tensor::element_type_t output_type) {
  PostProcess post;
  post.output_type = output_type;
  // Both stages round alike here, while ScaledPostProcess leaves the accumulator shift at floor.
  post.accu_rounding = rounding;
  post.output_rounding = rounding;
  CheckVector(values, "output_scale", &scale, channels, false);
  CheckVector(values, "accu_right_shift", &accu_right_shift, channels, false);
  CheckVector(values, "output_right_shift", &output_right_shift, channels, true);
  // Unlike ScaledPostProcess, the output width plays no part: the vectors alone decide. The bias
  // fields keep their zero defaults, so Apply with a sum-in of 0 requantises the bare sum.
  post.scale_stage = ScaleStage(values, "", &scale, &accu_right_shift);
  post.channels.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    PostProcess::Channel& p = post.channels[c];
    if (post.scale_stage) {
      p.accu_right_shift = RightShiftEntry(values, "accu_right_shift", &accu_right_shift, c);
      p.output_scale = ChannelEntry(scale, c);
    }
    p.output_right_shift = RightShiftEntry(values, "output_right_shift", &output_right_shift, c);
  }
  return post;
}

void RequireIntegerValues(const LayerValues& values, const qxir::Tensor& tensor, const char* role) {
  if (!IsIntegerType(tensor.element_type)) {
    values.Fail(std::string(role) + " " + tensor.name + " has element type " +
                std::to_string(static_cast<std::int32_t>(tensor.element_type)) + " (" +
                qxir::ElementTypeName(tensor.element_type) + "), which the evaluation does not compute");
  }
  // The byte count must match exactly, longer data being refused too: 12 elements of 2 bytes need
  // 24 bytes.
  const std::size_t want = ElementCount(tensor.shape) * ElementBytes(tensor.element_type);
  if (tensor.data.size() != want) {
    values.Fail(std::string(role) + " " + tensor.name + " holds " + std::to_string(tensor.data.size()) +
                " bytes for its " + std::to_string(want) + " bytes of elements");
  }
}

std::int64_t SaturatingProduct(std::int64_t a, std::int64_t b) {
  // The product of two 64-bit values has a magnitude of at most 2^126, so it is exact in 128 bits.
  // The lowest 64-bit value times -1 is 2^63 and is held at the highest.
  const __int128 p = static_cast<__int128>(a) * b;
  return p > kInt64Max ? kInt64Max : p < kInt64Min ? kInt64Min : static_cast<std::int64_t>(p);
}

std::int64_t SaturatingSum::Value() const {
  // Saturation happens only on reading; the running sum keeps its excess. Adding the 64-bit
  // maximum, 5 and -10 yields the maximum minus 5, whatever the order of the additions.
  return sum_ > kInt64Max ? kInt64Max : sum_ < kInt64Min ? kInt64Min : static_cast<std::int64_t>(sum_);
}

}  // namespace qxdk::reference
