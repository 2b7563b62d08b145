// Binding the MXNet parameter arrays: the name map, the lookups, the shift checks of every
// instruction, the dispatch by kind and the kinds that carry shifts and scales from their inputs.
#include "frontend/mxnet/mxnet_param_binding.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/report.h"
#include "common/vector_text.h"
#include "frontend/mxnet/mxnet_kind_binding.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/all_insts.h"
#include "march/interface/support_rules.h"
#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

// Gives the tensors of an instruction graph their shifts and scales, either read by name from the
// parameter arrays or derived from the inputs. BindMxnetParams builds a name map and then takes
// each instruction through an input check, an output check and BindInst, which picks a rule by
// instruction type. What passes from one instruction to the next is the attributes of the tensors
// they share, so a producer has to be bound before its consumers. A tensor with scales is marked
// by use_scale and carries shifts as well, because the rules ask for the shifts first.
constexpr const char* kRootOnly = "attributes must be set from root tensors";
constexpr const char* kInputWithoutShifts = "Input feature should have shifts or scales at this time";

const char* ElementTypeName(uint32_t element_type) {
  // The status of the runtime call is dropped on purpose: if it sets no name, the text stays
  // "unknown", which is good enough for the error messages built from it.
  const char* name = "unknown";
  (void)qxrtGetElementTypeName(&name, element_type);
  return name;
}

bool HasShifts(const Tensor& tensor) { return !tensor.attributes->shifts.empty(); }
bool HasScales(const Tensor& tensor) { return !tensor.attributes->scales.empty(); }

// The rules below read the first shift (or scale) of an input or divide by their number. An
// input the input check does not cover (a parameter feature) may have none: that is a graph
// the converters should never leave, not a list to read past.
std::vector<int8_t> RequiredShifts(const Tensor& input) {
  std::vector<int8_t> shifts = input.GetShifts();
  if (shifts.empty()) QXDK_INTERNAL_ERROR(kInputWithoutShifts);
  return shifts;
}
std::vector<float> RequiredScales(const Tensor& input) {
  std::vector<float> scales = input.GetScales();
  if (scales.empty()) QXDK_INTERNAL_ERROR(kInputWithoutShifts);
  return scales;
}

// Call this before writing scales. The rules for later instructions look at use_scale, not at the
// list, to decide whether scales are carried on, so scales stored without the flag would be
// ignored. The same tensor comes back so that the setter can be chained.
Tensor& RootForScales(Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR(kRootOnly);
  tensor.attributes->use_scale = true;
  return tensor;
}

// Runs before the instruction is bound and mostly just checks, but for one RoiAlign form it also
// writes a shift. Null inputs and inputs that are not features are passed over; rules that need a
// shift from one of those find out through RequiredShifts.
void CheckInputShifts(const Inst& inst) {
  const int32_t type = inst.GetType();
  for (const auto& input : inst.inputs) {
    if (input == nullptr || input->GetTensorType() != kTensorFeature) continue;
    if (type == QUANTI_INPUT) {
      // Quantisation starts at this instruction, so an input that already has shifts means the
      // graph was bound wrongly or twice.
      if (HasShifts(*input)) QXDK_INTERNAL_ERROR("Input feature of QuantiInput should not have shifts at this time");
    } else if (type == ROI_ALIGN) {
      // The count is tested first because the branch below takes the last input to be the ROIs,
      // which holds only when a feature map stands before them.
      if (inst.GetInputNumber() < 2) QXDK_INTERNAL_ERROR("RoiAlign input number should greater than 1");
      if (static_cast<const RoiAlignInst&>(inst).attr_.roi_source == 2) {
        // The ROIs are a model input: nothing quantised them.
        inst.inputs.back()->SetShift(0);
      } else if (!HasShifts(*input)) {
        QXDK_INTERNAL_ERROR("Input feature of RoiAlign should have shifts at this time.");
      }
    } else if (!HasShifts(*input) && !HasScales(*input)) {
      // Either list is enough here, whereas RoiAlign above insists on shifts.
      QXDK_INTERNAL_ERROR(kInputWithoutShifts);
    }
  }
}

// Has to run before BindInst, which fills the outputs: afterwards nearly every output would have
// shifts and be refused. The types listed may arrive with shifts already set, for instance from a
// layer attribute, and a stepwise fit must.
void CheckOutputShifts(const Inst& inst) {
  const int32_t type = inst.GetType();
  const bool may_have_shifts = type == QUANTI_INPUT || type == DETECTION_POST_PROCESS || type == ELEMENTWISE ||
                               type == CHANNELSUM || type == CORRELATION || type == STEPWISE_FIT;
  for (const auto& output : inst.outputs) {
    if (type == STEPWISE_FIT && !HasShifts(*output)) {
      QXDK_INTERNAL_ERROR("Output feature should have shifts at this time");
    }
    if (!may_have_shifts && HasShifts(*output)) {
      QXDK_INTERNAL_ERROR("Output feature should not have shifts at this time");
    }
  }
}

// The multiply half that the multiply-add converter splits off has no array of its own: its
// shift is the sum of its operands' shifts.
void SetSplitMultiplyShifts(Inst& inst) {
  auto* elementwise = dynamic_cast<ElementwiseInst*>(&inst);
  if (elementwise == nullptr) FailAssertion("elementwise != nullptr", QXDK_SOURCE_ID, __LINE__);
  if (elementwise->mode != ElementwiseInst::MUL) {
    FailAssertion("elementwise->GetElementwiseType() == ElementwiseInst::elementwise_mode_t::MUL", QXDK_SOURCE_ID,
                  __LINE__);
  }
  Tensor& output = *elementwise->GetOutput();
  if (output.GetElementType() != ELEMENT_TYPE_INT32) {
    FailAssertion("elementwise->GetOutput()->GetElementType() == ELEMENT_TYPE_INT32", QXDK_SOURCE_ID, __LINE__);
  }
  const std::vector<int8_t> a = RequiredShifts(*elementwise->GetInput(0));
  const std::vector<int8_t> b = RequiredShifts(*elementwise->GetInput(1));
  // The longer list sets the length. With a = {3, 4} and b = {2} the sum is {5, 6}, b's single
  // entry serving both channels.
  std::vector<int8_t> sum(std::max(a.size(), b.size()));
  for (size_t i = 0; i < sum.size(); ++i) {
    // A list shorter than the other stands for its first entry on every channel.
    sum[i] = static_cast<int8_t>(a[i < a.size() ? i : 0] + b[i < b.size() ? i : 0]);
  }
  output.SetShifts(std::move(sum));
}

// Tries the sources of an output shift in a fixed order: comparison results are left alone, a
// split-off multiply adds its operands' shifts, a shift already on the tensor is kept, and
// otherwise the parameter file supplies a shift or, with use_scale, a scale.
void BindOutputShift(const ParamMap& map, Inst& inst) {
  if (inst.GetType() == ELEMENTWISE) {
    // Comes before the early return below, so comparisons get their constants bound too.
    BindMxnetElementwiseConstants(map, inst);
    const int32_t mode = static_cast<const ElementwiseInst&>(inst).mode;
    // Comparison results keep the shift their converter gave them.
    if (mode >= ElementwiseInst::EQUAL && mode <= ElementwiseInst::LESS_EQUAL) return;
  }
  Tensor& output = *inst.GetOutput();
  // This exact text in shift_history marks a tensor that has no array in the file. It must be
  // tested before the key is built, since a lookup under that name would end the run.
  if (inst.GetType() == ELEMENTWISE && output.attributes->shift_history == "anonymous_tensor_shift_history") {
    SetSplitMultiplyShifts(inst);
    return;
  }
  const std::vector<int8_t> given = output.GetShifts();
  // The array is looked up by shift_history rather than by the tensor's name.
  const std::string key = "aux:" + output.attributes->shift_history;
  if (!given.empty()) {
    // A shift from the layer's own attribute wins over the parameter file.
    if (map.count(key) != 0) {
      const std::vector<int8_t> from_file = GetInt8Param(map, key);
      // A file list with one entry counts as agreeing when it equals the first given shift, so {4,
      // 4, 4} on the layer and {4} in the file raise no warning.
      if (from_file != given && from_file != std::vector<int8_t>{given[0]}) {
        QXDK_WARN("The output shift value of layer(", inst.name,
                  ") is given from auxiliary filed of layer and params file simultaneously. Layer give: [",
                  FormatVectorElided(given), "], params file give: [", FormatVectorElided(from_file), "], use [",
                  FormatVectorElided(given), "].");
      }
    }
    // Setting the tensor's own shifts again puts them through the length check: one value, or one
    // for each shift entry of the tensor.
    SetShiftsFromParam(output, given);
    return;
  }
  if (!output.attributes->use_scale) {
    SetShiftsFromParam(output, GetInt8Param(map, key));
    return;
  }
  const uint32_t element_type = GetParamElementType(map, key);
  if (element_type != ELEMENT_TYPE_FLOAT32) {
    ReportCorruptedMxnetText(FormatToString("Expect \"", key, "\" to be float32, but ", ElementTypeName(element_type)));
  }
  // The file holds the quantisation steps; the tensor keeps their inverses.
  std::vector<float> scales = GetParamRecord(map, key).float32_data;
  // A step of 0.25 in the file becomes a scale of 4.
  for (float& v : scales) v = 1.0f / v;
  if (scales.size() == 1) {
    output.SetScale(scales[0]);
  } else if (scales.size() == output.GetShiftScaleSize()) {
    output.SetScales(std::move(scales));
  } else {
    ReportCorruptedMxnetText("invalid shift/scale number");
  }
  // A scaled output still needs a shift. Consumers such as PropagateShiftScale call RequiredShifts
  // before they look at the scales, and an empty list there ends the run.
  output.SetShift(0);
}

// For instructions whose output gets one shift for the whole tensor. An input whose channels
// differ has no single value to pass on, so it is refused rather than reduced to its first entry.
void BindUniformShift(Inst& inst) {
  const Tensor& input = *inst.GetInput(0);
  const std::vector<int8_t> shifts = RequiredShifts(input);
  if (!input.HasUniformShift()) QXDK_INTERNAL_ERROR("Vector quanti not supported. Requiring all shifts are the same");
  Tensor& output = *inst.GetOutput(0);
  output.SetShift(shifts[0]);
  if (!input.attributes->use_scale) return;
  const std::vector<float> scales = RequiredScales(input);
  // Uniform shifts do not imply uniform scales, as a scaled tensor may have shift 0 throughout, so
  // the scales are compared on their own. The comparison is exact: {0.5, 0.5, 0.25} ends the run.
  for (float scale : input.attributes->scales) {
    if (scale != scales[0]) QXDK_INTERNAL_ERROR("Vector quanti not supported. Requiring all scales are the same");
  }
  RootForScales(output).SetScale(scales[0]);
}

// Direction 3 works along the channels: the input shift lists are laid end to end and dealt out to
// the outputs in order. In any other direction the channels stay as they are, so the inputs must
// agree on their lists and each output takes a copy.
void BindConcatSplit(Inst& inst) {
  const auto& concat = static_cast<const ConcatSplitInst&>(inst);
  if (concat.direction == 3) {
    std::vector<int8_t> joined;
    size_t expected = 0;
    for (const auto& input : inst.inputs) {
      const std::vector<int8_t> shifts = input->GetShifts();
      joined.insert(joined.end(), shifts.begin(), shifts.end());
      // Counts the entries the input ought to contribute, so that an input with a missing or short
      // shift list is caught by the comparison below instead of moving the shifts of later
      // channels.
      expected += input->attributes->use_scale ? input->GetScales().size() : input->GetShiftScaleSize();
    }
    if (joined.size() != expected) QXDK_INTERNAL_ERROR();
    size_t used = 0;
    for (const auto& output : inst.outputs) {
      // Inputs with shifts {4, 4} and {5, 5, 5} join to {4, 4, 5, 5, 5}. Two outputs of 3 and 2
      // entries then get {4, 4, 5}, which is not uniform, and {5, 5}, which is.
      const size_t count = output->GetShiftScaleSize();
      // The subtraction cannot wrap: used starts at 0 and grows by counts that passed this test,
      // so it stays at or below joined.size().
      if (count > joined.size() - used) QXDK_INTERNAL_ERROR();
      std::vector<int8_t> piece(joined.begin() + static_cast<std::ptrdiff_t>(used),
                                joined.begin() + static_cast<std::ptrdiff_t>(used + count));
      // Channels joined from inputs of different shifts keep their own: the output is then
      // quantised per channel, as a layer-IR tensor of differing shifts is.
      const bool uniform = std::all_of(piece.begin(), piece.end(), [&](int8_t s) { return s == piece.front(); });
      output->SetShifts(std::move(piece));
      if (!uniform) {
        if (!output->IsRoot()) QXDK_INTERNAL_ERROR(kRootOnly);
        output->attributes->per_channel_quanti = true;
      }
      used += count;
    }
    // Shifts left over mean that the outputs hold fewer channels than the inputs brought in.
    if (used != joined.size()) QXDK_INTERNAL_ERROR();
    return;
  }
  if (inst.inputs.empty()) QXDK_INTERNAL_ERROR();
  const Tensor& first = *inst.GetInput(0);
  const std::vector<int8_t> shifts = first.GetShifts();
  const std::vector<float> scales = first.GetScales();
  for (const auto& input : inst.inputs) {
    if (input->GetShifts() != shifts) QXDK_INTERNAL_ERROR();
    if (input->GetScales() != scales) QXDK_INTERNAL_ERROR();
  }
  for (const auto& output : inst.outputs) {
    output->SetShifts(shifts);
    // The test keeps use_scale unset on outputs whose inputs have shifts alone.
    if (!scales.empty()) RootForScales(*output).SetScales(scales);
  }
}

// Repeats the whole list until it has `size` entries: {3, 5} for size 6 gives {3, 5, 3, 5, 3, 5}.
// The list must not be empty, since its length is a divisor here; callers pass the result of
// RequiredShifts or RequiredScales, which guarantees that.
template <typename T>
std::vector<T> Repeated(const std::vector<T>& values, uint32_t size) {
  if (size % values.size() != 0) QXDK_INTERNAL_ERROR();
  std::vector<T> result;
  result.reserve(size);
  for (uint32_t i = 0; i < size / values.size(); ++i) result.insert(result.end(), values.begin(), values.end());
  return result;
}

// Flattening turns each position of the input into an output channel of its own. Repeating the
// list channel by channel fits an order in which the channel index runs fastest.
void BindQuantiFlatten(Inst& inst) {
  if (inst.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Tensor& input = *inst.GetInput(0);
  Tensor& output = *inst.GetOutput();
  const uint32_t size = output.GetShiftScaleSize();
  output.SetShifts(Repeated(RequiredShifts(input), size));
  if (input.attributes->use_scale) RootForScales(output).SetScales(Repeated(RequiredScales(input), size));
}

// The entries of `values` at the channels the slice keeps.
template <typename T>
std::vector<T> SelectChannels(const SliceFillInst& slice, const std::vector<T>& values) {
  const int32_t step = slice.step_.c;
  // A step that does not advance would never leave the selection loop.
  if (step <= 0 || slice.begin_.c < 0) QXDK_INTERNAL_ERROR();
  std::vector<T> selected;
  // Begin 1, end 6 and step 2 select channels 1, 3 and 5; the end is excluded. The 64-bit position
  // cannot wrap when a 32-bit step is added to it close to the 32-bit limit.
  for (int64_t position = slice.begin_.c; position < slice.end_.c; position += step) {
    if (static_cast<uint64_t>(position) >= values.size()) QXDK_INTERNAL_ERROR();
    selected.push_back(values[static_cast<size_t>(position)]);
  }
  return selected;
}

// Picks the shifts, and the scales if there are any, of the channels the slice keeps. It handles
// the form with one input and an output step of 1 in each dimension, where output channels
// correspond one to one to selected input channels.
void BindSliceFill(Inst& inst) {
  const auto& slice = static_cast<const SliceFillInst&>(inst);
  if (inst.GetInputNumber() == 2) {
    const std::string message =
        FormatToString("setting shift for SLICE_FILL layer (\"", inst.name, "\") with 2 inputs");
    QXDK_NOT_IMPLEMENTED(message.c_str());
  }
  if (inst.GetInputNumber() != 1) QXDK_UNREACHABLE("slice_fill only has 1 or 2 inputs");
  if (!(slice.output_step_ == T4<int32_t>(1, 1, 1, 1))) QXDK_INTERNAL_ERROR();
  const Tensor& input = *inst.GetInput(0);
  // The real dimensions are read next and exist once shape inference has run.
  if (input.attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("After infer shape");
  const uint32_t channels = input.GetRealDim().c;
  Tensor& output = *inst.GetOutput();
  const std::vector<int8_t> shifts = input.GetShifts();
  // The selection indexes by channel, so a list with one shift for the whole tensor would not do
  // unless there is a single channel.
  if (channels != shifts.size()) QXDK_INTERNAL_ERROR("After infer shape");
  std::vector<int8_t> selected_shifts = SelectChannels(slice, shifts);
  // Guards against a slice whose bounds disagree with the inferred output shape.
  if (selected_shifts.size() != output.GetShiftScaleSize()) QXDK_INTERNAL_ERROR();
  output.SetShifts(std::move(selected_shifts));
  if (!input.attributes->use_scale) return;
  const std::vector<float> scales = input.GetScales();
  if (channels != scales.size()) QXDK_INTERNAL_ERROR("After infer shape");
  std::vector<float> selected_scales = SelectChannels(slice, scales);
  if (selected_scales.size() != output.GetShiftScaleSize()) QXDK_INTERNAL_ERROR();
  RootForScales(output).SetScales(std::move(selected_scales));
}

// Instructions that need arrays from the file are handed the map; the rest work from their inputs
// alone. A new instruction type needs a case here, otherwise it ends in the refusal at the bottom.
void BindInst(const ParamMap& map, Inst& inst) {
  switch (inst.GetType()) {
    case QUANTI_INPUT:
    case ELEMENTWISE:
    case CHANNELSUM:
    case CORRELATION:
      return BindOutputShift(map, inst);
    case CONV:
      return BindMxnetConv(map, inst);
    case POOLING:
    case ROI_RESIZE:
    case ROI_ALIGN:
    case WARPING:
    case RESHAPE:
    case PAD_TENSOR:
      return PropagateShiftScale(inst);
    case RCNN_POST_PROCESS:
      return BindMxnetRcnnPostProcess(inst);
    case DETECTION_POST_PROCESS:
      return BindMxnetDetectionPostProcess(map, inst);
    case SOFTMAX_OUTPUT:
      return BindMxnetSoftmaxOutput(map, inst);
    case CHANNEL_MAX:
    case FILTER:
    case MEAN:
      return BindUniformShift(inst);
    case CONCAT_SPLIT:
      return BindConcatSplit(inst);
    case QUANTIFLATTEN:
      return BindQuantiFlatten(inst);
    case SLICE_FILL:
      return BindSliceFill(inst);
    case LUT:
      return BindMxnetLut(map, inst);
    case DECONV:
      return BindMxnetDeconv(map, inst);
    case SCALE_RELU:
      return BindMxnetScaleRelu(map, inst);
    case LINEAR_POLYNOMIAL:
      return BindMxnetLinearPolynomial(map, inst);
    case SHUFFLE:
      return BindMxnetShuffle(map, inst);
    case STEPWISE_FIT:
      return BindMxnetStepwiseFit(map, inst);
    default:
      RefuseByRule(SupportRuleId::kMxnetLayerShift, "setting shift for ", inst.GetTypeName(), " layer (\"", inst.name,
                   "\")");
  }
}

}  // namespace

void BindMxnetParams(const std::vector<Inst*>& insts, const std::vector<std::string>& names,
                     const std::vector<MxnetParamArray>& arrays) {
  if (names.size() != arrays.size()) {
    ReportCorruptedMxnetText(
        FormatToString(arrays.size(), " params but ", names.size(), "names, is this a valid MXNet param file?"));
  }
  ParamMap map;
  // The map stores pointers into `arrays`, so the list must not be resized while the map is in
  // use.
  for (size_t i = 0; i < names.size(); ++i) map[names[i]] = &arrays[i];
  // In graph order a producer's outputs have their shifts before a consumer's inputs are checked.
  for (Inst* inst : insts) {
    CheckInputShifts(*inst);
    CheckOutputShifts(*inst);
    BindInst(map, *inst);
  }
}

const MxnetParamArray& GetParamRecord(const ParamMap& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) ReportCorruptedMxnetText(FormatToString("Node \"", key, "\" not found in the param file"));
  return *found->second;
}

uint32_t GetParamElementType(const ParamMap& map, const std::string& key) {
  switch (GetParamRecord(map, key).type_flag) {
    case 0:
      return ELEMENT_TYPE_FLOAT32;
    case 3:
      return ELEMENT_TYPE_UINT8;
    case 4:
      return ELEMENT_TYPE_INT32;
    case 5:
      return ELEMENT_TYPE_INT8;
    default:
      // The reader admits no other code.
      QXDK_INTERNAL_ERROR("unexpected MXNet data type ", GetParamRecord(map, key).type_flag, " of ", key);
  }
}

std::vector<int32_t> GetInt32Param(const ParamMap& map, const std::string& key) {
  const uint32_t element_type = GetParamElementType(map, key);
  if (element_type != ELEMENT_TYPE_INT32) {
    ReportCorruptedMxnetText(FormatToString("Expect \"", key, "\" to be int32, but ", ElementTypeName(element_type)));
  }
  return GetParamRecord(map, key).int32_data;
}

std::vector<int8_t> GetInt8Param(const ParamMap& map, const std::string& key) {
  const MxnetParamArray& record = GetParamRecord(map, key);
  const uint32_t element_type = GetParamElementType(map, key);
  const std::string expect = "Expect \"" + key + "\" to be int8, but ";
  std::vector<int8_t> result;
  switch (element_type) {
    case ELEMENT_TYPE_INT8:
      return record.int8_data;
    case ELEMENT_TYPE_INT32:
      result.reserve(record.int32_data.size());
      for (int32_t v : record.int32_data) {
        // Tested before the narrowing below, which would otherwise turn 200 into -56 without
        // notice.
        if (v < -128 || v > 127) ReportCorruptedMxnetText(FormatToString(expect, "inconvertible int32 value", v));
        result.push_back(static_cast<int8_t>(v));
      }
      return result;
    case ELEMENT_TYPE_FLOAT32:
      result.reserve(record.float32_data.size());
      for (float v : record.float32_data) {
        // Only finite values inside the 64-bit range have an integer to truncate to.
        constexpr float kLimit = 9223372036854775808.0f;  // 2^63
        // The lower bound itself passes, since -2^63 is a valid 64-bit integer; the comparison
        // with the low byte rejects it afterwards.
        if (!std::isfinite(v) || v >= kLimit || v < -kLimit) {
          ReportCorruptedMxnetText(FormatToString(expect, "inconvertible float32 value ", v));
        }
        // Keeps the low eight bits and reads them as signed, so -3.0 becomes 253 and then -3. A
        // value out of range changes on the way, which the next test detects: 300.0 becomes 44 and
        // differs by 256.
        const auto low_byte = static_cast<int8_t>(static_cast<uint8_t>(static_cast<int64_t>(v) & 0xFF));
        // Also catches fractions: 2.5 truncates to 2 and is off by 0.5. From magnitude 2 upwards
        // neighbouring floats lie further apart than this tolerance, so just whole numbers pass
        // there.
        if (std::fabs(v - static_cast<float>(low_byte)) > std::numeric_limits<float>::epsilon()) {
          ReportCorruptedMxnetText(FormatToString(expect, "inconvertible float32 value ", v));
        }
        result.push_back(low_byte);
      }
      return result;
    default:
      ReportCorruptedMxnetText(expect + ElementTypeName(element_type));
  }
}

T4<uint32_t> GetParamDims(const MxnetParamArray& record) {
  return T4<uint32_t>::FromUint64(record.dims[0], record.dims[1], record.dims[2], record.dims[3]);
}

uint64_t CountElements(const T4<uint32_t>& dims) {
  // Four 32-bit extents can pass 64 bits; such a count matches no list that exists.
  uint64_t count = 1;
  for (uint32_t d : {dims.n, dims.h, dims.w, dims.c}) {
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) return UINT64_MAX;
  }
  return count;
}

const MxnetParamArray& GetCheckedArgParam(const ParamMap& map, const Inst& inst, const Tensor& tensor) {
  const MxnetParamArray& record = GetParamRecord(map, "arg:" + tensor.name);
  const T4<uint32_t>& real = tensor.GetRealDim();
  const T4<uint32_t> dims = GetParamDims(record);
  // Compares dimension by dimension, not by element count: (8, 1, 1, 4) against (4, 1, 1, 8) is
  // refused although both hold 32 elements.
  if (!(dims == real)) {
    ReportUnsupportedModel("Layer \"", inst.name, "\": Feature shape ", real.ToString(true), " != param shape ",
                           dims.ToString(true));
  }
  return record;
}

void CheckParamElementCount(const Inst& inst, uint64_t count, const Tensor& tensor, const std::string& hint) {
  const T4<uint32_t>& real = tensor.GetRealDim();
  // The looser check beside GetCheckedArgParam: a different shape with the same number of elements
  // passes.
  if (count == CountElements(real)) return;
  ReportUnsupportedModel("Layer \"", inst.name, "\": ", tensor.name, "'s inferred shape is ", real.ToShapeString(),
                         ", but param data has ", count, " elements", hint.empty() ? "" : "\n", hint);
}

const MxnetParamArray& GetSQuantiAuxParam(const ParamMap& map, const std::string& name, uint64_t count, int32_t code) {
  const std::string key = "aux:" + name;
  const MxnetParamArray& record = GetParamRecord(map, key);
  if (record.type_flag != code) {
    ReportUnsupportedModel("SAlphaPlusConvoluton ", key, " dtype expected ", code, ", but get ", record.type_flag);
  }
  uint64_t actual = 0;
  // The code equals the record's type_flag by now, so it names the vector that was filled. A code
  // without a case is a mistake of the caller, hence an internal error and not a complaint about
  // the model.
  switch (code) {
    case 0:
      actual = record.float32_data.size();
      break;
    case 4:
      actual = record.int32_data.size();
      break;
    case 5:
      actual = record.int8_data.size();
      break;
    default:
      QXDK_INTERNAL_ERROR("no quantisation array of MXNet type ", code);
  }
  if (actual != count) {
    ReportUnsupportedModel("SAlphaPlusConvoluton ", key, " dim should be [", count, "], but get [", actual, "]");
  }
  return record;
}

void SetShiftsFromParam(Tensor& tensor, const std::vector<int8_t>& values) {
  // A single value is taken first, whatever the number of entries the tensor has. A list of 8 fits
  // a tensor with 8 entries; any other length is reported as a corrupted file.
  if (values.size() == 1) {
    tensor.SetShift(values[0]);
  } else if (values.size() == tensor.GetShiftScaleSize()) {
    tensor.SetShifts(values);
  } else {
    ReportCorruptedMxnetText("invalid shift/scale number");
  }
}

void PropagateShiftScale(Inst& inst) {
  const Tensor& input = *inst.GetInput(0);
  Tensor& output = *inst.GetOutput();
  const std::vector<int8_t> shifts = RequiredShifts(input);
  const bool per_channel = input.attributes->per_channel_quanti;
  if (per_channel) {
    // With per-channel quantisation the full list must survive; otherwise the first entry stands
    // for the whole tensor, so an input with {5, 5, 5} gives its output the single shift 5.
    output.SetShifts(shifts);
  } else {
    output.SetShift(shifts[0]);
  }
  if (!input.attributes->use_scale) return;
  const std::vector<float> scales = RequiredScales(input);
  Tensor& root = RootForScales(output);
  if (per_channel) {
    root.SetScales(scales);
  } else {
    root.SetScale(scales[0]);
  }
}

}  // namespace qxdk
