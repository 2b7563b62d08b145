// The second-generation softmax, layer-norm, top-k and matrix-product checkers.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "checker/checker_helpers.h"
#include "checker/layer_access.h"
#include "checker/v31_checkers.h"
#include "checker/v31_feature.h"
#include "common/report.h"
#include "qxir/matrix_layers.h"
#include "qxir/movement_layers.h"

namespace qxdk::checker {

namespace {

using qxir::Tensor;
using TypeList = std::vector<Tensor::element_type_t>;

// Tests softmax, layer-norm, top-k and matrix-product layers and records failures in the manager.
// The Check methods settle the number of tensors before indexing them, then run feature checks,
// whose results in several places decide whether deeper tests may dereference a tensor or read a
// fixed dimension. Softmax and layer norm share the test of the constant tables and the rounding
// warning. Top-k and the matrix product build their maximum shapes from the rank of input 0 and of
// the output respectively, so a missing one ends their checks early.
const TypeList kInt8 = {Tensor::INT8};
const TypeList kInt8Int16 = {Tensor::INT8, Tensor::INT16};
const TypeList kInt16Int32 = {Tensor::INT16, Tensor::INT32};
const TypeList kInt8Int16Int32 = {Tensor::INT8, Tensor::INT16, Tensor::INT32};
// The softmax runs over the channels, which the hardware takes up to 8191 at a time.
const std::vector<uint32_t> kSoftmaxMaxShape = {4096, 65536, 65536, 8191};

// The tests of a constant per-channel table input, which must hold values and have the shape
// 1 x 1 x 1 x C. Called only for a table whose feature check passed (four dimensions).
void CheckChannelTable(const Tensor& table, const std::string& layer_kind, const std::string& ordinal,
                       const qxir::Layer& layer, V31CheckerManager& manager) {
  const std::string prefix = "In " + layer_kind + " layer, ";
  if (table.data.empty()) manager.AddErrorMessage(prefix + "the " + ordinal + " input should has value.", layer.name);
  const std::vector<uint32_t>& shape = table.shape;
  // The reads here and in the message rely on the four dimensions promised by the caller. A table
  // for 256 channels passes as 1 x 1 x 1 x 256 and fails as 1 x 1 x 256 x 1.
  if (shape[0] != 1 || shape[1] != 1 || shape[2] != 1) {
    manager.AddErrorMessage(
        FormatToString(prefix, "the shape of ", ordinal, " input should be like 1 x 1 x 1 x C. But the shape is ",
                       shape[0], " x ", shape[1], " x ", shape[2], " x ", shape[3], "."),
        layer.name);
  }
}

// Only the three explicit rounding modes are current; any other (UNSET included) falls back to
// the deprecated flag.
void WarnOnDeprecatedRounding(qxir::round_mode_t round_mode, const qxir::Layer& layer) {
  if (round_mode == qxir::round_mode_t::FLOOR || round_mode == qxir::round_mode_t::ROUND ||
      round_mode == qxir::round_mode_t::CEIL) {
    return;
  }
  // This is a warning and not a manager message, so the rounding mode alone does not add an error
  // to the layer.
  QXDK_WARN(layer.name, " enable_rounding Deprecated. prefer to use round_mode: FLOOR ROUND or CEIL.");
}

// A matrix product's batch dimensions: all of `shape` but its last two, right-aligned in
// `length` entries that start as 1. The shape has at least two and at most length + 2 entries.
std::vector<uint32_t> BatchDims(const std::vector<uint32_t>& shape, size_t length) {
  std::vector<uint32_t> batch(length, 1);
  // Shape {8, 3, 4} with length 3 gives a count of 1 and the result {1, 1, 8}; a shape of rank 2
  // leaves all entries at 1. With fewer than two dimensions the subtraction would wrap, and with
  // more than length + 2 the copy would start before the vector.
  const size_t count = shape.size() - 2;
  std::copy(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(count),
            batch.end() - static_cast<std::ptrdiff_t>(count));
  return batch;
}

bool AllOnes(const std::vector<uint32_t>& values) {
  return std::all_of(values.begin(), values.end(), [](uint32_t v) { return v == 1; });
}

// Input 1's batch dimensions broadcast only where they are 1 in the trailing positions; every
// earlier position must match input 0's.
void CheckBatchBroadcast(const Tensor& a, const Tensor& b, size_t output_rank, const qxir::Layer& layer,
                         V31CheckerManager& manager) {
  // The length output_rank - 2 is enough for both operands because the caller has refused an
  // output of lower rank than either input. Both lists then have the same length and compare
  // position by position.
  const std::vector<uint32_t> batch_a = BatchDims(a.shape, output_rank - 2);
  const std::vector<uint32_t> batch_b = BatchDims(b.shape, output_rank - 2);
  // "Every entry is 1" stands for a product of 1, which could overflow 64 bits.
  if (batch_a == batch_b || AllOnes(batch_b) || AllOnes(batch_a)) return;
  const std::string shapes = "input 0 shape is: [" + JoinWithCommaAndBlank(a.shape) + "], input 1 shape is: [" +
                             JoinWithCommaAndBlank(b.shape) + "].";
  // Two sizes can combine if they are equal or one of them is 1, so 4 against 3 is invalid. A
  // message is added for each failing position.
  for (size_t i = batch_a.size(); i-- > 0;) {
    if (batch_a[i] != 1 && batch_b[i] != 1 && batch_a[i] != batch_b[i]) {
      manager.AddErrorMessage("Invalid gemm input shapes, " + shapes, layer.name);
    }
  }
  // Finds the last entry of batch_b that is not 1; input 1 may broadcast in the positions after
  // it. The early return has excluded an empty list and a list of ones, so size() - 1 does not
  // wrap and the loop stops.
  size_t last = batch_b.size() - 1;  // batch_b holds an entry other than 1
  while (batch_b[last] == 1) --last;
  // With batch_a {4, 3}, a batch_b of {4, 1} gives last = 0 and passes, since position 0 matches.
  // A batch_b of {1, 3} gives last = 1 and is refused, since position 0 holds 4 against 1,
  // although ordinary broadcasting rules would allow it.
  for (size_t i = 0; i <= last; ++i) {
    if (batch_a[i] != batch_b[i]) manager.AddErrorMessage("Unsupported broadcast gemm, " + shapes, layer.name);
  }
}

template <class GemmClass>
void CheckGemmFactors(const qxir::Layer& layer, V31CheckerManager& manager) {
  // Both matrix-product classes carry these two factors, so one template serves them; the caller
  // picks the class from the layer type.
  const auto& gemm = LayerAs<GemmClass>(layer);
  CheckIsOneOf(gemm.alpha_, std::vector<int32_t>{1}, "alpha", layer, manager);
  CheckIsOneOf(gemm.beta_, std::vector<int32_t>{0, 1}, "beta", layer, manager);
}

}  // namespace

void SoftmaxV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 3, 1)) return;
  const auto& softmax = LayerAs<qxir::SoftmaxLayer>(layer);
  const auto& inputs = layer.input_tensors;
  const bool input_ok =
      CheckV31FeatureEntry(inputs[0], "input 0", layer, manager, kInt8Int16, kSoftmaxMaxShape, true, 4, 4);
  const bool table1_ok = CheckV31FeatureEntry(inputs[1], "input 1", layer, manager, {}, kV31MaxShapeNhwc, false, 4, 4);
  const bool table2_ok = CheckV31FeatureEntry(inputs[2], "input 2", layer, manager, {}, kV31MaxShapeNhwc, false, 4, 4);
  const bool output_ok =
      CheckV31FeatureEntry(layer.output_tensors[0], "output 0", layer, manager, {}, kSoftmaxMaxShape, false, 4, 4);
  if (!softmax.preserve_shape) manager.AddErrorMessage("Softmax layer should be preserve shape in doraq", layer.name);
  if (softmax.max_value_only) {
    manager.AddErrorMessage("Softmax layer should not be output max value only in doraq", layer.name);
  }
  // CheckChannelTable dereferences the table and reads four dimensions, which table1_ok and
  // table2_ok vouch for. The input and the output must have passed as well before the table
  // contents are looked at.
  if (input_ok && output_ok) {
    if (table1_ok) CheckChannelTable(*inputs[1], "Softmax", "second", layer, manager);
    if (table2_ok) CheckChannelTable(*inputs[2], "Softmax", "third", layer, manager);
  }
  // The shift is compared, and printed, as the unsigned byte the hardware takes.
  const auto middle_right_shift = static_cast<uint8_t>(softmax.middle_right_shift);
  // A shift of -1 arrives here as 255 and is refused, so negative values need no test of their
  // own. The message widens the byte to 32 bits, since a uint8_t could be printed as a character.
  if (middle_right_shift > 24) {
    manager.AddErrorMessage(FormatToString("middle_right_shift CHECK failed: ", uint32_t{middle_right_shift},
                                           " not in the range of [0,24]"),
                            layer.name);
  }
  const bool enabled = manager.check_quanti_param;
  CheckAllInRange(softmax.output_scale, 0, 32767, "output_scale", layer, manager, enabled);
  CheckAllInRange(softmax.accu_right_shift, 0, 17, "accu_right_shift", layer, manager, enabled);
  CheckAllInRange(softmax.output_right_shift, 0, 31, "output_right_shift", layer, manager, enabled);
  WarnOnDeprecatedRounding(softmax.round_mode, layer);
}

void LayerNormV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 2, 1)) return;
  const auto& norm = LayerAs<qxir::LayerNormLayer>(layer);
  const bool input_ok =
      CheckV31FeatureEntry(layer.input_tensors[0], "input 0", layer, manager, kInt8Int16, kV31MaxShapeNhwc, true, 4, 4);
  const bool output_ok = CheckV31FeatureEntry(layer.output_tensors[0], "output 0", layer, manager, kInt8Int16,
                                              kV31MaxShapeNhwc, true, 4, 4);
  // The list sizes below are compared with shape[3] of the output, which needs a tensor that is
  // present and has four dimensions.
  if (!input_ok || !output_ok) return;
  const std::shared_ptr<Tensor>& table = layer.input_tensors[1];
  // A failing table skips just its own content tests; the scales and shifts are still examined.
  if (CheckV31FeatureEntry(table, "input 1", layer, manager, kInt8Int16, kV31MaxShapeNhwc, true, 4, 4)) {
    CheckChannelTable(*table, "LayerNorm", "second", layer, manager);
  }
  WarnOnDeprecatedRounding(norm.round_mode, layer);
  // A list holds either one value or one per output channel. With 256 channels, 1 and 256 entries
  // pass and 4 are refused.
  const std::vector<uint64_t> sizes = {1, layer.output_tensors[0]->shape[3]};
  const bool enabled = manager.check_quanti_param;
  // An empty list leaves the values undefined: the conversion names it, as qxdk-cc does.
  const auto check_size = [&](std::size_t size, const char* name) {
    if (size != 0) CheckIsOneOf(uint64_t{size}, sizes, name, layer, manager);
  };
  check_size(norm.output_scale.size(), "output_scale size");
  CheckAllInRange(norm.output_scale, 0, 32767, "output_scale", layer, manager, enabled);
  check_size(norm.accu_right_shift.size(), "accu_right_shift size");
  CheckAllInRange(norm.accu_right_shift, 0, 17, "accu_right_shift", layer, manager, enabled);
  check_size(norm.output_right_shift.size(), "output_right_shift size");
  CheckAllInRange(norm.output_right_shift, 0, 31, "output_right_shift", layer, manager, enabled);
}

void TopKV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const size_t input_count = layer.input_tensors.size();
  const size_t output_count = layer.output_tensors.size();
  // The return protects the indexing below: entry 0 of both lists is read unconditionally, and
  // entry 1 when there are two outputs.
  if (input_count != 1 || output_count < 1 || output_count > 2) {
    manager.AddErrorMessage(FormatToString("should only be 1 input and 1 or 2 outputs, but the input number is : ",
                                           input_count, ", and the output number is : ", output_count),
                            layer.name);
    return;
  }
  const auto& top_k = LayerAs<qxir::TopKElementsLayer>(layer);
  if (!top_k.sorted) manager.AddErrorMessage("only sorted selection can be supported", layer.name);
  const std::shared_ptr<Tensor>& input = layer.input_tensors[0];
  const std::shared_ptr<Tensor>& values = layer.output_tensors[0];
  if (input == nullptr) {
    // Every maximum shape follows input 0's rank, so nothing further can be checked.
    manager.AddErrorMessage(MakeNullTensorMessage("input 0"), layer.name);
    if (values == nullptr) manager.AddErrorMessage(MakeNullTensorMessage("output 0"), layer.name);
    return;
  }
  const std::vector<uint32_t> max_shape = RankSizedMaxShape(*input);
  // The input is known to be present and goes straight to CheckV31Feature, while the values output
  // may still be null and takes the entry form. Neither result is kept, so the later tests make
  // their own null and rank tests.
  CheckV31Feature(*input, layer, manager, kInt8Int16Int32, max_shape, true, 1, 10);
  CheckV31FeatureEntry(values, "output 0", layer, manager, kInt8Int16Int32, max_shape, true, 1, 10);
  // The index output is optional: a null second entry is an absent one.
  if (output_count == 2 && layer.output_tensors[1] != nullptr) {
    const Tensor& indices = *layer.output_tensors[1];
    CheckV31Feature(indices, layer, manager, kInt16Int32, max_shape, true, 1, 10);
    if (values != nullptr && values->shape != indices.shape) {
      manager.AddErrorMessage("the shape of indices and output must be equal. ", layer.name);
    }
  }
  const size_t rank = input->shape.size();
  // The rank test has to come first because the next branch indexes the shape with dim. An input
  // without dimensions ends here too, whatever dim is. For {1, 1000} and dim 1, a k of 1000 passes
  // and 1001 is refused; dim 2 is already refused here.
  if (top_k.dim >= rank) {
    manager.AddErrorMessage(FormatToString("the value of dim shouldn't larger than the size of input_shape, the size "
                                           "of input_shape is ",
                                           rank, ", and dim is ", top_k.dim),
                            layer.name);
  } else if (top_k.k > input->shape[top_k.dim]) {
    manager.AddErrorMessage(FormatToString("the value of k shouldn't larger than the size of input_shape[dim], the "
                                           "input_shape[dim] is ",
                                           input->shape[top_k.dim], ", and k is ", top_k.k),
                            layer.name);
  }
}

void GemmLayerV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const auto& inputs = layer.input_tensors;
  if (inputs.size() < 2) {
    manager.AddErrorMessage(
        FormatToString(layer.name, " layer must have at least two input tensors. But This layer has ", inputs.size(),
                       " input tensors."),
        layer.name);
    return;
  }
  if (layer.output_tensors.size() != 1) {
    manager.AddErrorMessage(FormatToString("Gemm layer must have exactly one output tensor. But This layer has ",
                                           layer.output_tensors.size(), " output tensors."),
                            layer.name);
    return;
  }
  const std::shared_ptr<Tensor>& output = layer.output_tensors[0];
  if (output == nullptr) {
    // Every maximum shape follows the output's rank.
    manager.AddErrorMessage(MakeNullTensorMessage("output 0"), layer.name);
    return;
  }
  const size_t rank = output->shape.size();
  // The limits below index rank - 2, and the batch lists have rank - 2 entries; the subtraction
  // would wrap for a smaller rank.
  if (rank < 2) {
    manager.AddErrorMessage("Gemm layer output must have at least 2 dimensions", layer.name);
    return;
  }
  size_t input_rank = 0;
  for (size_t i = 0; i < 2; ++i) {
    // A null input counts as rank 0 here; it is left to the feature checks further down.
    if (inputs[i] != nullptr) input_rank = std::max(input_rank, inputs[i]->shape.size());
  }
  if (rank < input_rank) {
    manager.AddErrorMessage(
        "Gemm layer, the maximum number of dimensions of the input cannot be greater than the number of dimensions "
        "of the output",
        layer.name);
    return;
  }
  // The output's matrix dimensions reach 65536, the batch dimensions 4096; the reduced dimension
  // of each operand (input 0's last, input 1's second-last) 8192.
  std::vector<uint32_t> output_max(rank, 4096);
  // For rank 4 the results are output_max {4096, 4096, 65536, 65536}, a_max {4096, 4096, 65536,
  // 8192} and b_max {4096, 4096, 8192, 65536}.
  output_max[rank - 1] = output_max[rank - 2] = 65536;
  std::vector<uint32_t> a_max = output_max;
  a_max[rank - 1] = 8192;
  std::vector<uint32_t> b_max = output_max;
  b_max[rank - 2] = 8192;
  const bool a_ok = CheckV31FeatureEntry(inputs[0], "input 0", layer, manager, kInt8, a_max, true, 2, 10);
  const bool b_ok = CheckV31FeatureEntry(inputs[1], "input 1", layer, manager, kInt8, b_max, true, 2, 10);
  const bool output_ok = CheckV31Feature(*output, layer, manager, kInt8Int16Int32, output_max, true, 2, 10);
  // The third input is optional: a null entry is an absent one.
  if (inputs.size() >= 3 && inputs[2] != nullptr) {
    // The third input is held to the output's maximum shape. Its result is not kept, because the
    // batch test below concerns inputs 0 and 1.
    CheckV31Feature(*inputs[2], layer, manager, kInt8, output_max, true, 2, 10);
  }
  switch (layer.GetLayerType()) {
    case qxir::Layer::GEMM:
      CheckGemmFactors<qxir::GemmLayer>(layer, manager);
      break;
    case qxir::Layer::SGemm:
      CheckGemmFactors<qxir::SGemmLayer>(layer, manager);
      break;
    default:
      QXDK_UNREACHABLE("a matrix product of another kind");
  }
  // BatchDims needs inputs that are present and have at least two dimensions, which the feature
  // checks establish, and at most the rank of the output, which the comparison further up
  // establishes.
  if (a_ok && b_ok && output_ok) CheckBatchBroadcast(*inputs[0], *inputs[1], rank, layer, manager);
}

}  // namespace qxdk::checker
