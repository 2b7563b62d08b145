// The second-generation convolution, deconvolution and 3-D convolution checkers: the convolution
// restrictions with the quantisation and sum-in checks they share with the deconvolution, the
// two dispatchers and the 3-D convolution checker.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "checker/checker_helpers.h"
#include "checker/conv_restrictions.h"
#include "checker/v31_checkers.h"
#include "checker/v31_feature.h"
#include "common/report.h"
#include "qxir/conv_layers.h"

namespace qxdk::checker {

namespace {

using qxir::Tensor;

// Tests convolution layers against fixed limits and gathers every finding as a message in the
// manager, so one run can report several faults of a layer. The 2-D path first establishes tensor
// counts, null pointers and ranks, because the later steps index shapes directly. It then tests
// types, kernel size, quantisation, sum-in, stride, padding, groups and dilation, and ends with
// the extra rules of an int16 feature. Shift and scale quantisation are separate helpers, chosen
// by layer type, and the deconvolution restrictions reuse them with their own channel counts. The
// 3-D checker does its own shape tests and shares only the scale lists.
const std::vector<Tensor::element_type_t> kInt8Only = {Tensor::INT8};

// The attributes that the convolution restrictions read, from either layer class.
struct ConvAttributes {
  // All three pairs are copied by value out of the concrete layer class, so the later tests need
  // not know which of the two classes they came from.
  qxir::SpatialPair stride;
  qxir::SpatialPair padding;
  qxir::SpatialPair dilation;
};

// Tests one shift list: it holds either a single value or one value per channel (`count`), and its
// values belong in [0, 24]. Only the range test is given `check_quanti_param`; the size test takes
// no such flag. An empty list fails the size test unless `count` is 0, which is why callers guard
// their own reads of the list.
void CheckShiftList(const Tensor& tensor, const std::string& name, uint32_t count, const qxir::Layer& layer,
                    V31CheckerManager& manager) {
  CheckIsOneOf(uint64_t{tensor.shift.size()}, {1, count}, name + " size", layer, manager);
  CheckAllInRange(tensor.shift, 0, 24, name, layer, manager, manager.check_quanti_param);
}

// The int32 bias values must lie within [-128, 127]; they are read whole, as many as `data` holds.
void CheckInt32BiasValues(const Tensor& bias, const qxir::Layer& layer, CheckerManager& manager) {
  // The division drops trailing bytes that do not fill a whole int32, so the copy below stays
  // inside `data`. Empty data gives a count of 0 and no message.
  const size_t count = bias.data.size() / sizeof(int32_t);
  for (size_t i = 0; i < count; ++i) {
    int32_t value = 0;
    // The data is copied out byte by byte because `data` need not be aligned for int32 reads.
    std::memcpy(&value, bias.data.data() + i * sizeof(int32_t), sizeof(int32_t));
    if (value >= -128 && value <= 127) continue;
    manager.AddErrorMessage(FormatToString("bias (", bias.name, ") data overflow, data[", i, "] = ", value,
                                           " Not in the range of -128 and 127"),
                            layer.name);
    // One message per bias is enough: the first value out of range ends the scan, so a large bias
    // cannot flood the report.
    return;
  }
}

// Builds the name under which a type message refers to a tensor, for example `weight (w0)
// ElementType` for role "weight" and tensor name "w0".
std::string ElementTypeLabel(const char* role, const Tensor& tensor) {
  return std::string(role) + " (" + tensor.name + ") ElementType";
}

// The merged-group restrictions of a convolution whose feature has more channels than one kernel.
void CheckGroupConvolution(uint32_t in_channels, uint32_t out_channels, const std::vector<uint32_t>& weight_shape,
                           const qxir::Layer& layer, V31CheckerManager& manager) {
  // The caller has already established a four-dimensional weight and calls this only when
  // `in_channels` is greater than `kc`. With `kc` nonzero, `in_channels / kc` is therefore at
  // least 1 and can be used as a divisor below.
  const uint32_t kernels = weight_shape[0], kh = weight_shape[1], kw = weight_shape[2], kc = weight_shape[3];
  if (kc == 0) return;  // no group count; the kernel size already failed
  if (in_channels % kc != 0) {
    manager.AddErrorMessage(
        FormatToString("Expected requirement: number of feature channels is multiple of number of kernel channels,",
                       " but provided feature channel number is ", in_channels,
                       " and provided kernel channel number is ", kc),
        layer.name);
  } else if (kernels % (in_channels / kc) != 0) {
    // Reached only when the channels divide evenly, so the group count quoted is exact. With 32
    // feature channels and 8 kernel channels there are 4 groups; 16 kernels pass and 18 are
    // reported.
    manager.AddErrorMessage(FormatToString("Expected requirement: number of kernels is multiple of number of groups,\n"
                                           "but provided ",
                                           "group number equals feature_channel/kernel_channel=", in_channels, "/", kc,
                                           "=", in_channels / kc, " and provided number of kernels is ", kernels),
                            layer.name);
  }
  // A failed divisibility test does not return, so the merge is still computed from the
  // rounded-down group count. For 32 input channels, `kc` 8 and 16 output channels this gives 4
  // groups, `cin` 8 and `cout` 4.
  const uint64_t groups = in_channels / kc;
  const uint64_t cin = in_channels / groups;
  const uint64_t cout = out_channels / groups;
  if (cout == 0) return;  // fewer output channels than groups: the merge is not defined
  // `m1` is the fewest groups whose joint input channels are a multiple of 4. `m2` is the smallest
  // multiple of `m1` whose joint output channels are a multiple of 8. For a depthwise case with 32
  // channels, `cin` and `cout` are 1, so `m1` is 4 and `m2` is 8.
  const uint64_t m1 = std::lcm(cin, uint64_t{4}) / cin;
  const uint64_t m2 = std::lcm(m1 * cout, uint64_t{8}) / cout;
  // No more groups can be merged than exist, hence the minimum. The depthwise case above gives
  // min(32, 8) * 1 = 8; the case with `cin` 8 and `cout` 4 has `m2` 2 and gives min(4, 2) * 8 =
  // 16.
  const uint64_t merged_input = std::min(groups, m2) * cin;
  if (merged_input < 1 || merged_input > 8192) {
    manager.AddErrorMessage(FormatToString("For group conv, final_input_c_per_group should in the range of "
                                           "[1,8192],but you provided: ",
                                           merged_input, "."),
                            layer.name);
  }
  // Saturating arithmetic keeps a huge kernel from wrapping round to a small product that would
  // pass the limit.
  const uint64_t product = SaturatingMultiply(SaturatingProduct({kh, kw}), merged_input);
  if (product > KernelSizeLimit(manager)) {
    manager.AddErrorMessage(FormatToString("For group conv, final_input_c_per_group*kernel_shape[1]*kernel_shape[2] "
                                           "should in the range of [1,65535],but you provided: ",
                                           product, "(", merged_input, "x", kh, "x", kw, ")."),
                            layer.name);
  }
}

// The rules of an int16 feature: no sum-in, a large kernel needs a large right shift, and a
// depthwise kernel an odd stride.
void CheckInt16FeatureRules(const ConvTensors& tensors, const ConvAttributes& attributes, const qxir::Layer& layer,
                            V31CheckerManager& manager) {
  // Reported on its own without returning, so the kernel, shift and stride rules are still tested
  // for the same layer.
  if (tensors.sumin != nullptr) manager.AddErrorMessage("16bit-feature conv not support sumin", layer.name);
  const std::vector<uint32_t>& weight_shape = tensors.weight->shape;
  const uint32_t kh = weight_shape[1], kw = weight_shape[2], kc = weight_shape[3];
  // Kernels of up to 256 elements need no large shift: 3x3x16 is 144 and skips the test, while
  // 3x3x32 is 288 and enters it. The shifts are quantisation parameters, so the test also depends
  // on `check_quanti_param`.
  if (SaturatingProduct({kh, kw, kc}) > 256 && manager.check_quanti_param) {
    bool large_shift = true;
    // The number goes into the message and tells which source the shift came from: 1 for the
    // tensor shifts of a Convolution, 2 for the shift lists of the scale-quantised layer.
    int error = 1;
    if (layer.GetLayerType() == qxir::Layer::Convolution) {
      const std::vector<int32_t>& fin = tensors.feature->shift;
      const std::vector<int32_t>& weight = tensors.weight->shift;
      const std::vector<int32_t>& fout = tensors.output->shift;
      // An empty list has drawn its size message; a list of one value serves every channel, and
      // a list too short for a channel leaves that channel untested.
      if (!fin.empty() && !weight.empty() && !fout.empty()) {
        // The longer of the two lists sets how many channels are visited; the loop stops at the
        // first channel whose shift is too small.
        const size_t channels = std::max(weight.size(), fout.size());
        for (size_t i = 0; i < channels && large_shift; ++i) {
          const size_t w = weight.size() == 1 ? 0 : i, o = fout.size() == 1 ? 0 : i;
          if (w >= weight.size() || o >= fout.size()) continue;
          // The effective right shift must be at least 8. Feature shift 4, weight shift 6 and
          // output shift 2 give 8 and pass; output shift 3 gives 7 and fails. `fin[0]` stands for
          // the whole feature, whose shifts CheckShiftQuantisation requires to be equal. Widening
          // to 64 bits prevents overflow on extreme shift values.
          large_shift = int64_t{fin[0]} + weight[w] - fout[o] > 7;
        }
      }
    } else {
      const auto& scale_layer = LayerAs<qxir::SConvolutionLayer>(layer);
      // The accumulator shifts are tested when there are any; otherwise the output shifts take
      // their place.
      const qxir::ShiftVector& shifts =
          scale_layer.accu_right_shift.empty() ? scale_layer.output_right_shift : scale_layer.accu_right_shift;
      // `all_of` is true for an empty range, so a layer with both lists empty draws no shift
      // message here.
      large_shift = std::all_of(shifts.begin(), shifts.end(), [](int8_t shift) { return shift > 7; });
      error = 2;
    }
    if (!large_shift) {
      manager.AddErrorMessage(FormatToString("16bit conv of v31 is neither small kernel (", kh, "x", kw, "x", kc,
                                             ") or large right shift (error ", error, ")"),
                              layer.name);
    }
  }
  // This rule is independent of kernel size and of `check_quanti_param`. One even axis is enough:
  // a stride of 2x1 is reported, 1x3 is not.
  if (kc == 1 && (attributes.stride.first % 2 == 0 || attributes.stride.second % 2 == 0)) {
    manager.AddErrorMessage(FormatToString("16bit DWS conv of v31 does not support even stride (",
                                           attributes.stride.first, "x", attributes.stride.second, ")"),
                            layer.name);
  }
}

}  // namespace

// Returns an empty string for a size within [1, limit] and the message text otherwise; callers
// hand the result straight to AddErrorMessage. A kernel with a zero dimension has size 0 and fails
// the lower bound.
std::string MakeKernelSizeMessage(uint64_t size, uint32_t limit, const std::string& name) {
  if (size >= 1 && size <= limit) return "";
  return FormatToString(name, " expect range: [1, ", limit, "], but the value is ", size);
}

// Shared by CheckShiftQuantisation and CheckSumin, so that both word the wrong rank of a
// deconvolution sum-in alike.
std::string MakeDeconvSuminRankMessage(const qxir::Layer& layer, const qxir::Tensor& sumin) {
  return FormatToString(layer.name, " layer, the shape of sumin should be 4-dimensional, but the shape is",
                        sumin.shape.size());
}

// Tests the bias first, whatever `check_tensor_shifts` says, then the shifts of feature, weight,
// output and sum-in. `counts` gives the per-channel length allowed for each list, which differs
// between convolution and deconvolution. `family` decides only who reports a sum-in of the wrong
// rank.
void CheckShiftQuantisation(const ConvTensors& tensors, const ConvChannelCounts& counts, bool check_tensor_shifts,
                            ConvFamily family, const qxir::Layer& layer, V31CheckerManager& manager) {
  if (tensors.bias != nullptr) {
    const Tensor& bias = *tensors.bias;
    // An int32 bias is accepted as a container, but its values must still fit in int8. A bias of
    // any other type is compared with int8.
    if (bias.element_type == Tensor::INT32) {
      CheckInt32BiasValues(bias, layer, manager);
    } else {
      manager.AddErrorMessage(
          MakeStringEqualMessage(qxir::ElementTypeName(bias.element_type), "int8", ElementTypeLabel("bias", bias)),
          layer.name);
    }
    CheckShiftList(bias, "bias_shift", counts.bias, layer, manager);
  }
  // A convolution passes false when its feature failed its check or its weight is not int8; a
  // deconvolution always passes true.
  if (!check_tensor_shifts) return;
  const std::vector<int32_t>& fin = tensors.feature->shift;
  // The feature may list one shift per channel, but all of them must be equal. Starting at 1 makes
  // the loop a no-op for empty and single-value lists, and only the first difference is reported.
  for (size_t i = 1; i < fin.size(); ++i) {
    if (fin[i] == fin[0]) continue;
    manager.AddErrorMessage(FormatToString("fin_shift value(", tensors.feature->name,
                                           ") CHECK failed(Not all the same): ", "fin_shift[0] = ", fin[0], "but ",
                                           "fin_shift[", i, "] = ", fin[i]),
                            layer.name);
    break;
  }
  CheckShiftList(*tensors.feature, "fin_shift", counts.in, layer, manager);
  CheckShiftList(*tensors.weight, "weight_shift", counts.weight, layer, manager);
  CheckShiftList(*tensors.output, "fout_shift", counts.out, layer, manager);
  const std::vector<int32_t>& weight = tensors.weight->shift;
  const std::vector<int32_t>& fout = tensors.output->shift;
  // An empty list has no minimum or maximum; it has drawn its size message.
  if (!fin.empty() && !weight.empty() && !fout.empty()) {
    // The smallest feature and weight shifts are set against the largest output shift, whichever
    // channels they belong to, so this is stricter than a test per channel. With feature shift 5,
    // weight shifts {3, 4} and output shifts {7, 9}, 5 + 3 is below 9 and is reported, although
    // the second channel alone has 5 + 4 = 9.
    const int32_t fin_min = *std::min_element(fin.begin(), fin.end());
    const int32_t weight_min = *std::min_element(weight.begin(), weight.end());
    const int32_t fout_max = *std::max_element(fout.begin(), fout.end());
    if (int64_t{fin_min} + weight_min < fout_max) {
      manager.AddErrorMessage(FormatToString("This condition cannot be met:  fin.shift(", fin_min, ")+",
                                             "weight.shift(", weight_min, ") >= fout.shift(", fout_max, ")"),
                              layer.name);
    }
  }
  if (tensors.sumin == nullptr) return;
  if (tensors.sumin->shape.size() != 4) {
    // For a convolution the rank is left to CheckSumin, which has its own wording for it. Either
    // way the function stops here, since the list length below is read from the fourth dimension.
    if (family == ConvFamily::kDeconvolution) {
      manager.AddErrorMessage(MakeDeconvSuminRankMessage(layer, *tensors.sumin), layer.name);
    }
    return;
  }
  CheckShiftList(*tensors.sumin, "sumin_shift", tensors.sumin->shape[3], layer, manager);
}

// Tests the parameters of a scale-quantised layer. Unlike the lists in CheckShiftList, each of
// these may also be empty. A null `bias` skips only the type test; the lists are tested
// regardless.
void CheckScaleQuantisation(const qxir::Tensor* bias, const ScaleQuantisationLists& lists, uint32_t bias_count,
                            uint32_t out_count, const qxir::Layer& layer, V31CheckerManager& manager) {
  if (bias != nullptr) {
    manager.AddErrorMessage(
        MakeStringEqualMessage(qxir::ElementTypeName(bias->element_type), "int32", ElementTypeLabel("bias", *bias)),
        layer.name);
  }
  const bool enabled = manager.check_quanti_param;
  // One body serves all six lists: the size must be 0, 1 or `count`, and the values must lie in
  // [low, high]. Only the range test receives `enabled`.
  const auto check = [&](const auto& list, const std::string& name, uint32_t count, int32_t low, int32_t high) {
    CheckIsOneOf(uint64_t{list.size()}, {0, 1, count}, name + " size", layer, manager);
    CheckAllInRange(list, low, high, name, layer, manager, enabled);
  };
  // The bias shift is counted by `bias_count`, while the other five lists are counted by output
  // channels. A convolution passes its number of kernels here, a deconvolution its output channels
  // for both.
  check(lists.bias_left_shift, "bias_left_shift", bias_count, 0, 15);
  check(lists.output_scale, "output_scale", out_count, 0, 32767);
  check(lists.accu_right_shift, "accu_right_shift", out_count, 0, 17);
  check(lists.output_right_shift, "output_right_shift", out_count, 0, 31);
  // The only list of the six that may hold negative values.
  check(lists.sumin_left_shift, "sumin_left_shift", out_count, -22, 13);
  check(lists.sumin_scale, "sumin_scale", out_count, 0, 32767);
}

// A layer without a sum-in passes. Otherwise the rank is settled first, because the shape
// comparison indexes four dimensions. The output is indexed the same way without a test of its
// own, so callers must have rejected a bad output beforehand.
void CheckSumin(const ConvTensors& tensors, ConvFamily family, const qxir::Layer& layer, CheckerManager& manager) {
  if (tensors.sumin == nullptr) return;
  const Tensor& sumin = *tensors.sumin;
  const bool convolution = family == ConvFamily::kConvolution;
  if (sumin.shape.size() != 4) {
    manager.AddErrorMessage(
        convolution ? FormatToString(layer.name, " layer only support 4-dimensional sumin, but the shape is  ",
                                     sumin.shape.size())
                    : MakeDeconvSuminRankMessage(layer, sumin),
        layer.name);
    return;
  }
  // A convolution also takes an int4 sum-in; a deconvolution does not.
  const std::vector<std::string> allowed =
      convolution ? std::vector<std::string>{"int4", "int8", "int32"} : std::vector<std::string>{"int8", "int32"};
  CheckIsOneOf(std::string(qxir::ElementTypeName(sumin.element_type)), allowed, ElementTypeLabel("Sumin", sumin), layer,
               manager);
  const std::vector<uint32_t>& s = sumin.shape;
  const std::vector<uint32_t>& o = tensors.output->shape;
  // Only the batch dimension may differ, and only by being 1. For an output of 4x8x8x16, a sum-in
  // of 1x8x8x16 passes, but 1x1x1x16 is reported.
  if ((s[0] == 1 || s[0] == o[0]) && s[1] == o[1] && s[2] == o[2] && s[3] == o[3]) return;
  manager.AddErrorMessage(
      FormatToString(layer.name, " sumin shape is inconsistent with output: ", "  sumin_shape[", s[0], ",", s[1], ",",
                     s[2], ",", s[3], "]", "  output_shape[", o[0], ",", o[1], ",", o[2], ",", o[3], "]"),
      layer.name);
}

// Serves both Convolution and SConvolution. The early returns come first and protect the indexing
// of tensors and shapes; after them every rule runs, so a failed one does not hide the next.
void CheckConvolutionRestrictions(const qxir::Layer& layer, V31CheckerManager& manager) {
  // Settles that there are four input slots and one output, which the fixed indices below rely on.
  // A slot may still hold a null pointer.
  if (!CheckInputOutputNumber(layer, manager, 4, 1)) return;
  ConvAttributes attributes;
  const qxir::Layer::layer_type_t type = layer.GetLayerType();
  if (type == qxir::Layer::Convolution) {
    const auto& conv = LayerAs<qxir::ConvolutionLayer>(layer);
    attributes = {conv.stride, conv.padding, conv.dilation};
  } else if (type == qxir::Layer::SConvolution) {
    const auto& conv = LayerAs<qxir::SConvolutionLayer>(layer);
    attributes = {conv.stride, conv.padding, conv.dilation};
  } else {
    QXDK_UNREACHABLE(nullptr);
  }
  // Dilation on either axis is enough. It narrows feature and output to int8 and, further down,
  // the stride to 1x1.
  const bool dilated = std::max(attributes.dilation.first, attributes.dilation.second) > 1;

  const Tensor* output = layer.output_tensors[0].get();
  if (output == nullptr) {
    manager.AddErrorMessage(MakeNullTensorMessage("output 0"), layer.name);
    return;
  }
  const std::vector<Tensor::element_type_t> output_types =
      dilated
          ? kInt8Only
          : std::vector<Tensor::element_type_t>{Tensor::INT4, Tensor::INT8, Tensor::INT16, Tensor::INT32, Tensor::F32};
  // The result is kept rather than acted on at once, so that missing inputs and wrong kernel or
  // feature ranks are reported in the same run.
  const bool output_ok = CheckV31Feature(*output, layer, manager, output_types, kV31MaxShapeNhwc, true, 4, 4);

  // Taking the raw pointers before the presence test is harmless, since neither is dereferenced
  // until that test has passed.
  const Tensor* feature = layer.input_tensors[0].get();
  const Tensor* weight = layer.input_tensors[1].get();
  if (!CheckTensorsPresent(layer, manager, 2, 0)) return;
  if (!CheckKernelAndFeatureRanks(*weight, *feature, layer, manager) || !output_ok) return;

  const std::vector<Tensor::element_type_t> feature_types =
      dilated ? kInt8Only : std::vector<Tensor::element_type_t>{Tensor::INT4, Tensor::INT8, Tensor::INT16};
  // A failed feature check does not end the run; it only turns off the tensor shift tests of a
  // Convolution below.
  const bool feature_ok = CheckV31Feature(*feature, layer, manager, feature_types, kV31MaxShapeNhwc, true, 4, 4);
  manager.AddErrorMessage(
      MakeStringEqualMessage(qxir::ElementTypeName(weight->element_type), "int8", ElementTypeLabel("weight", *weight)),
      layer.name);
  const uint32_t kernels = weight->shape[0], kh = weight->shape[1], kw = weight->shape[2], kc = weight->shape[3];
  // The product saturates, so oversized dimensions cannot wrap into the accepted range.
  manager.AddErrorMessage(
      MakeKernelSizeMessage(SaturatingProduct({kh, kw, kc}), KernelSizeLimit(manager), "Kernel size (kh*kw*kc)"),
      layer.name);

  // The third and fourth inputs, bias and sum-in, are optional and may be null here; the helpers
  // test each before use.
  const ConvTensors tensors = {feature, weight, layer.input_tensors[2].get(), layer.input_tensors[3].get(), output};
  const uint32_t in_channels = feature->shape[3], out_channels = output->shape[3];
  if (type == qxir::Layer::Convolution) {
    const bool tensor_shifts = feature_ok && weight->element_type == Tensor::INT8;
    // A convolution has one bias shift and one weight shift per kernel, so both counts are the
    // number of kernels.
    CheckShiftQuantisation(tensors, {kernels, kernels, in_channels, out_channels}, tensor_shifts,
                           ConvFamily::kConvolution, layer, manager);
  } else {
    CheckScaleQuantisation(tensors.bias, ScaleListsOf(LayerAs<qxir::SConvolutionLayer>(layer)), kernels, out_channels,
                           layer, manager);
  }
  CheckSumin(tensors, ConvFamily::kConvolution, layer, manager);

  manager.AddErrorMessage(CheckPairRange(attributes.stride, {{1, 1}, {256, 256}}, "Stride"), layer.name);
  if (dilated) manager.AddErrorMessage(CheckValueInSet(attributes.stride, {{1, 1}}, "Stride"), layer.name);
  manager.AddErrorMessage(CheckPairRange(attributes.padding, {{0, 0}, {256, 256}}, "Pad"), layer.name);
  // More feature channels than one kernel covers means the layer is grouped. With equal counts
  // there is a single group and nothing to merge.
  if (in_channels > kc) CheckGroupConvolution(in_channels, out_channels, weight->shape, layer, manager);
  manager.AddErrorMessage(CheckPairRange(attributes.dilation, {{1, 1}, {18, 18}}, "Dilation"), layer.name);

  // Runs last and reads the shift lists again, so it has to cope with lists whose size has already
  // been reported.
  if (feature->element_type == Tensor::INT16) CheckInt16FeatureRules(tensors, attributes, layer, manager);
}

// Returns false after reporting, and both the convolution and deconvolution restrictions then
// stop, since they go on to index four dimensions of each shape. It takes references, so the null
// test has to come first.
bool CheckKernelAndFeatureRanks(const qxir::Tensor& weight, const qxir::Tensor& feature, const qxir::Layer& layer,
                                CheckerManager& manager) {
  if (weight.shape.size() == 4 && feature.shape.size() == 4) return true;
  manager.AddErrorMessage(FormatToString(layer.name,
                                         " layer, the shape of the kernel and feature should be 4-dimensional, but the "
                                         "kernel has shape ",
                                         weight.shape.size(), ", and feature has shape ", feature.shape.size()),
                          layer.name);
  return false;
}

// Guards the dispatch: any other layer type reaching this checker is treated as unreachable,
// before a layer is cast to a concrete class.
void ConvV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const qxir::Layer::layer_type_t type = layer.GetLayerType();
  if (type != qxir::Layer::SConvolution && type != qxir::Layer::Convolution) QXDK_UNREACHABLE(nullptr);
  CheckConvolutionRestrictions(layer, manager);
}

// Both deconvolution kinds share one routine, which picks the concrete layer class itself.
void DeconvV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  const qxir::Layer::layer_type_t type = layer.GetLayerType();
  if (type != qxir::Layer::Deconvolution && type != qxir::Layer::SDeconvolution) QXDK_UNREACHABLE(nullptr);
  CheckDeconvolutionRestrictions(layer, manager);
}

// Follows the order of the 2-D check, but with five-dimensional tensors whose last two dimensions
// are depth and channels. The kernel, padding and stride lists have variable length, so their
// sizes are tested before they are indexed.
void Conv3DChecker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  if (!CheckInputOutputNumber(layer, manager, 4, 1)) return;
  const auto& conv = LayerAs<qxir::Conv3dLayer>(layer);
  const Tensor* output = layer.output_tensors[0].get();
  if (output == nullptr) {
    manager.AddErrorMessage(MakeNullTensorMessage("output 0"), layer.name);
    return;
  }
  // Everything after this indexes three entries of each list and the fifth output dimension, so a
  // wrong size in any of them ends the check with one joint message.
  if (output->shape.size() != 5 || conv.kernel_.size() != 3 || conv.padding_.size() != 3 || conv.stride_.size() != 3) {
    manager.AddErrorMessage(
        FormatToString(layer.name, "layer, output should be 5-dimensional, and kernel, pad, stride are 3-dimensional.",
                       "but the shape of the output is ", output->shape.size(), ", the shape of kernel is ",
                       conv.kernel_.size(), ", the shape of pad is ", conv.padding_.size(), ", the shape of stride is ",
                       conv.stride_.size()),
        layer.name);
    return;
  }
  const Tensor* feature = layer.input_tensors[0].get();
  const Tensor* weight = layer.input_tensors[1].get();
  if (!CheckTensorsPresent(layer, manager, 2, 0)) return;
  CheckV31Feature(*feature, layer, manager, kInt8Only, {128, 65536, 65536, 65536, 65536}, true, 5, 5);
  CheckV31Feature(*weight, layer, manager, kInt8Only, {65536, 9, 9, 8191, 65536}, true, 5, 5);
  // The whole list is compared, so a list of another length is reported as well as a value other
  // than 1.
  if (conv.dilation_ != std::vector<uint32_t>{1, 1, 1}) {
    manager.AddErrorMessage("Dilation expect data set: [[1, 1, 1]]", layer.name);
  }
  CheckIsOneOf(std::string(qxir::ElementTypeName(output->element_type)), {"int8", "int16", "int32"},
               ElementTypeLabel("output", *output), layer, manager);

  // The sizes below are read only from tensors of the 3-D layout; other ranks have drawn the
  // feature message above.
  const bool feature_3d = feature->shape.size() == 5, weight_3d = weight->shape.size() == 5;
  if (feature_3d) {
    const std::vector<uint32_t>& f = feature->shape;
    // When depth times channels exceeds 4096, the width is rounded up to a multiple of 256 before
    // the size is taken. Depth 5 with 1000 channels is 5000 and qualifies, and a width of 300 then
    // counts as 512.
    if (uint64_t{f[3]} * f[4] > 4096) {
      const uint64_t aligned_width = (uint64_t{f[2]} + 255) / 256 * 256;
      // The product of two 32-bit sizes fits in 64 bits; the further factors might not, so they go
      // through saturating multiplication.
      const uint64_t size =
          SaturatingMultiply(SaturatingMultiply(uint64_t{f[0]} * f[1], aligned_width), SaturatingMultiply(f[3], f[4]));
      if (size > kMaxFeatureSize) {
        manager.AddErrorMessage(layer.name +
                                    ": the feature size of the intermediate computation exceeds 1G, if D * C is "
                                    "larger than 4096, the W should aligned with 256, and the feature size H * "
                                    "alignCeil(W, 256) * D * C should less than 1G",
                                layer.name);
      }
    }
  }
  const Tensor* sumin = layer.input_tensors[3].get();
  if (sumin != nullptr) {
    CheckIsOneOf(std::string(qxir::ElementTypeName(sumin->element_type)), {"int8"}, ElementTypeLabel("sumin", *sumin),
                 layer, manager);
    // Only the height and width strides are limited by a sum-in, and they must be 1x1 or 2x2;
    // mixed pairs such as 1x2 are reported.
    const qxir::SpatialPair stride = {static_cast<int32_t>(conv.stride_[0]), static_cast<int32_t>(conv.stride_[1])};
    manager.AddErrorMessage(CheckValueInSet(stride, {{1, 1}, {2, 2}}, "Stride"), layer.name);
  }
  // The cast turns a negative padding into a very large number, so one comparison covers both ends
  // of the range: -1 becomes 4294967295 and is reported.
  if (static_cast<uint32_t>(conv.padding_[0]) > 256 || static_cast<uint32_t>(conv.padding_[1]) > 256) {
    manager.AddErrorMessage("Conv3d pad h/w range is [0, 256]", layer.name);
  }
  // Depth padding may be at most half the kernel depth, rounded down: a depth of 3 allows 0 or 1,
  // and a depth of 1 allows only 0.
  const int32_t kernel_d = static_cast<int32_t>(conv.kernel_[2]);
  if (conv.padding_[2] < 0 || conv.padding_[2] > kernel_d / 2) {
    manager.AddErrorMessage("Conv3d pad h/w range is [0, kd/2]", layer.name);
  }
  if (conv.group_number_ != 1) manager.AddErrorMessage("Unsupported group conv3d.", layer.name);
  // Needs both tensors in the 3-D layout. Depth 3 with 2731 channels gives 8193 and is reported;
  // 2730 channels give 8190 and pass.
  if (feature_3d && weight_3d && uint64_t{weight->shape[3]} * feature->shape[4] > 8192) {
    manager.AddErrorMessage(
        layer.name + ": the feature size on C multiplied by the weight size on D should not exceed 8192", layer.name);
  }
  // Gathers the layer's six lists so that the 2-D helper can test them. The bias is passed as
  // null, so this call covers the lists alone.
  const ScaleQuantisationLists lists = {conv.bias_left_shift_,    conv.output_scale_,     conv.accu_right_shift_,
                                        conv.output_right_shift_, conv.sumin_left_shift_, conv.sumin_scale_};
  // A weight without dimensions has no kernel count; it has drawn its feature message.
  CheckScaleQuantisation(nullptr, lists, weight->shape.empty() ? 0 : weight->shape[0], output->shape[4], layer,
                         manager);
}

}  // namespace qxdk::checker
