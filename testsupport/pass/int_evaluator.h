// A test-only evaluator of small instruction graphs in 64-bit integers: grouped convolutions of stride 1
// with sum-in, ReLU and saturation, element-wise maxima and minima, slice fills, int8 lookup
// tables, the consecutive and interleaved reshapes, concatenations and splits, MinMax instructions, the exact leaky
// ReLU, sums, channel sums, transposes, element-wise products and element-type casts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk::testing {

/// The int8, int16 or int32 data of `t`'s root, widened to 64 bits; another element type fails the
/// test and gives nothing.
std::vector<int64_t> DataOf(const Tensor& t);

/// The values of the tensors of one evaluation, in NHWC order of their real dims.
class IntEvaluator {
 public:
  /// Gives `tensor` its values (a model input, or a buffer's initial contents).
  void Set(const Tensor& tensor, std::vector<int64_t> values) { values_[&tensor] = std::move(values); }
  /// The values of `tensor`: set, computed, or the data of a constant.
  const std::vector<int64_t>& Get(const Tensor& tensor);
  /// Evaluates the instructions in list order. A kind it does not know fails the test.
  void Run(const std::vector<std::shared_ptr<Inst>>& insts);

  /// ScaleRelu computes x * k / 2^s exactly, as a fraction: value[i] / 2^fraction_bits.
  static constexpr int32_t kScaleReluFractionBits = 16;

 private:
  void RunConv(const Inst& inst);
  void RunSliceFill(const Inst& inst);
  void RunReshape(const Inst& inst);
  void RunConcatSplit(const Inst& inst);
  // Sums, channel sums, transposes, element-wise products and casts (int_evaluator_sums.cpp).
  void RunSum(const Inst& inst);
  void RunChannelSum(const Inst& inst);
  void RunTranspose(const Inst& inst);
  void RunProductOrCast(const Inst& inst);
  std::map<const Tensor*, std::vector<int64_t>> values_;
};

/// Random int8 values, the same for every run with the same seed.
std::vector<int64_t> RandomInt8(size_t count, uint32_t seed);

}  // namespace qxdk::testing
