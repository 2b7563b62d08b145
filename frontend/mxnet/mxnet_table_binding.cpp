// Binding the parameters that instructions keep in their own fields: post-process output shifts
// and tables, softmax exponent tables, lookup-table parameters, scale-ReLU scales, shuffle
// indices and stepwise-fit tables. Tables that rode along as inputs only to be named are removed.
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "frontend/mxnet/mxnet_kind_binding.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/all_insts.h"
#include "march/interface/support_rules.h"

namespace qxdk {
namespace {

// A scalar parameter is the first element of its array.
// The reader never keeps an array without elements.
int32_t FirstValue(const std::vector<int32_t>& values) {
  if (values.empty()) QXDK_INTERNAL_ERROR();
  return values[0];
}

// Copies the array stored under "arg:" plus the tensor's name into the table. The mapper check
// comes before the real dimensions are asked for, and the data is set only after both the shape
// and the data length agree.
void BindDetectionTable(const ParamMap& map, const Inst& inst, Tensor& table) {
  const MxnetParamArray& record = GetParamRecord(map, "arg:" + table.name);
  if (table.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const T4<uint32_t>& real = table.GetRealDim();
  const T4<uint32_t> stored = GetParamDims(record);
  // Only the element counts must agree: a 4x1x1x2 table takes an array of 8.
  if (CountElements(stored) != CountElements(real)) {
    ReportUnsupportedModel("Layer \"", inst.name, "\": Feature shape \"", real.ToString(true), "\" != param sharp \"",
                           stored.ToString(true));
  }
  // The stored shape can match while the int32 data does not, for instance when the array holds
  // another type, so the data length is checked on its own.
  if (record.int32_data.size() != CountElements(real)) {
    ReportUnsupportedModel("Layer \"", inst.name, "\":", table.name, "'s inferred shape is ", real.ToShapeString(),
                           ", but param data has ", record.int32_data.size(), " elements\nHint: only int32 type param ",
                           "data accepted for ", table.name);
  }
  table.SetData(record.int32_data);
}

}  // namespace

// Needs no parameters from the file: the int16 output 0 and the float32 output 1 both get shift 0.
// Further outputs are left alone.
void BindMxnetRcnnPostProcess(Inst& inst) {
  if (inst.GetOutputNumber() < 2) QXDK_INTERNAL_ERROR();
  if (inst.GetOutput(0)->GetElementType() != ELEMENT_TYPE_INT16) QXDK_INTERNAL_ERROR();
  if (inst.GetOutput(1)->GetElementType() != ELEMENT_TYPE_FLOAT32) QXDK_INTERNAL_ERROR();
  inst.GetOutput(0)->SetShift(0);
  inst.GetOutput(1)->SetShift(0);
}

// Takes the output shifts from the instruction's own attributes and fills the two table inputs
// from the file. The tables stay inputs here, unlike those of softmax or stepwise fit.
void BindMxnetDetectionPostProcess(const ParamMap& map, Inst& inst) {
  auto& dpp = static_cast<DetectionPostProcessInst&>(inst);
  const int8_t input_shift = CheckedCast<int8_t>(dpp.attributes.score_shift);
  for (const auto& output : inst.outputs) {
    // Each output gets the same six shifts, of which only the fifth varies: a score_shift of 4
    // gives 2,2,2,2,4,0.
    output->SetShifts({2, 2, 2, 2, input_shift, 0});
    if (!output->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    output->attributes->per_channel_quanti = true;
  }
  if (dpp.flag_d != 0) QXDK_INTERNAL_ERROR();
  // Without a fixed image size an image-information input follows the two tables.
  const uint32_t trailing = dpp.attributes.image_size_fixed ? 2 : 3;
  const uint32_t count = inst.GetInputNumber();
  // The counts are unsigned, so with too few inputs the subtraction below would wrap to a huge
  // index.
  if (count < trailing) QXDK_INTERNAL_ERROR();
  // The tables are found by counting from the end. With five inputs they are 3 and 4 when the
  // image size is fixed, and 2 and 3 when the image information comes last.
  BindDetectionTable(map, inst, *inst.GetInput(count - trailing));
  BindDetectionTable(map, inst, *inst.GetInput(count - trailing + 1));
}

// Moves the exponent table and its shift from the file into the instruction and then drops the two
// inputs that named them, leaving the data input.
void BindMxnetSoftmaxOutput(const ParamMap& map, Inst& inst) {
  auto& softmax = static_cast<SoftmaxOutputInst&>(inst);
  if (inst.GetOutput()->GetElementType() != ELEMENT_TYPE_FLOAT32) QXDK_INTERNAL_ERROR();
  // Only the three-input form, made up of data, table and shift, has anything to bind. Other forms
  // leave after the output type check.
  if (inst.GetInputNumber() != 3) return;
  Tensor* table_input = inst.GetInput(1);
  Tensor* shift_input = inst.GetInput(2);
  const MxnetParamArray& table = GetParamRecord(map, "aux:" + table_input->name);
  const MxnetParamArray& shift = GetParamRecord(map, "aux:" + shift_input->name);
  if (table.type_flag != 3 && table.type_flag != 5) {
    ReportErrorAndExit("Layer ", inst.name, " exp table data type should be 5 (int8) or 3 (uint8), but get ",
                       table.type_flag);
  }
  if (shift.type_flag != 5) {
    ReportErrorAndExit("Layer ", inst.name, " exp shift data type should be 5 (int8), but get ", shift.type_flag);
  }
  // The type flag alone does not prove that there is an element, and int8_data[0] is read below.
  if (shift.int8_data.empty()) QXDK_INTERNAL_ERROR();
  // The array keeps uint8 and int8 data in separate members, so the flag decides which one to
  // copy. Both end in the same field.
  if (table.type_flag == 3) {
    softmax.exp_table_.assign(table.uint8_data.begin(), table.uint8_data.end());
  } else {
    softmax.exp_table_.assign(table.int8_data.begin(), table.int8_data.end());
  }
  softmax.exp_shift_ = shift.int8_data[0];
  // Comes after the lookups, which need the tensors' names. Both pointers were fetched earlier, so
  // the first removal cannot shift the second one.
  inst.RemoveInput(shift_input);
  inst.RemoveInput(table_input);
}

// Finds its arrays by the instruction's name plus a fixed suffix and not by input tensors, so no
// input has to be removed.
void BindMxnetLut(const ParamMap& map, Inst& inst) {
  auto& lut = static_cast<LutInst&>(inst);
  // Works on a copy, so fields not read below keep their values and the instruction changes only
  // once everything has been read.
  LutParams params = lut.params;
  // For a layer lut0 the suffix _x_min reads "aux:lut0_x_min" and keeps its first element.
  auto scalar = [&](const char* suffix) { return FirstValue(GetInt32Param(map, "aux:" + inst.name + suffix)); };
  auto table = [&](const char* suffix, const char* which) {
    std::vector<int32_t> values = GetInt32Param(map, "aux:" + inst.name + suffix);
    // Both tables must have exactly 256 entries; `which` serves only to name the table in the
    // message.
    if (values.size() != 256) {
      RefuseByRule(SupportRuleId::kMxnetLutTableSize, "The size of ", which, " table for Lut operator must be 256");
    }
    return values;
  };
  params.dense_shift = scalar("_dense_shift");
  params.dense_scale = scalar("_dense_scale");
  params.dense_beta = scalar("_dense_beta");
  params.dense_min = scalar("_dense_min");
  params.dense_max = scalar("_dense_max");
  params.dense_table = table("_dense_table", "dense");
  params.sparse_shift = scalar("_sparse_shift");
  params.sparse_scale = scalar("_sparse_scale");
  params.sparse_beta = scalar("_sparse_beta");
  params.sparse_min = scalar("_sparse_min");
  params.sparse_max = scalar("_sparse_max");
  params.sparse_table = table("_sparse_table", "sparse");
  params.left_shift = scalar("_left_shift");
  params.left_scale = scalar("_left_scale");
  params.left_beta = scalar("_left_beta");
  params.right_shift = scalar("_right_shift");
  params.right_scale = scalar("_right_scale");
  params.right_beta = scalar("_right_beta");
  params.x_min = scalar("_x_min");
  params.x_max = scalar("_x_max");
  // Belongs to the output tensor and not to params. A value of 12 becomes shift 4 for an int8
  // output and stays 12 for other types.
  const int32_t out_shift = scalar("_out_shift");
  Tensor& output = *inst.GetOutput();
  // An int8 result drops eight more bits than the table's output shift says.
  output.SetShift(static_cast<int8_t>(output.GetElementType() == ELEMENT_TYPE_INT8 ? out_shift - 8 : out_shift));
  lut.params = std::move(params);
}

// Stores one scale and one shift for each output channel. The file may hold a single pair, which
// then stands for all channels, or exactly as many pairs as there are channels.
void BindMxnetScaleRelu(const ParamMap& map, Inst& inst) {
  auto& relu = static_cast<ScaleRelu&>(inst);
  const Tensor& output = *inst.GetOutput();
  if (output.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  // The channel count comes from the real dimensions, which is why the mapper is checked first.
  const uint32_t channels = output.GetRealDim().c;
  std::vector<int32_t> scales = GetInt32Param(map, "aux:" + relu.scale_name_);
  std::vector<int8_t> shifts = GetInt8Param(map, "aux:" + relu.scale_shift_name_);
  // Scales and shifts are paired by index. Once their counts are equal, testing the number of
  // scales below covers the shifts too.
  if (scales.size() != shifts.size()) {
    ReportCorruptedMxnetText(
        FormatToString("Layer ", inst.name, " has ", scales.size(), " scales, but get ", shifts.size(), " shifts"));
  }
  if (scales.size() == 1) {
    scales.assign(channels, scales[0]);
    shifts.assign(channels, shifts[0]);
  } else if (scales.size() != channels) {
    ReportCorruptedMxnetText(
        FormatToString("Layer ", inst.name, " need ", channels, " scale values, but get ", scales.size()));
  }
  relu.scale_values_ = std::move(scales);
  relu.scale_shifts_ = std::move(shifts);
  // Runs last, when the instruction already holds its final lists.
  PropagateShiftScale(inst);
}

// Moves the index array into the instruction, drops the input that named it, and then settles the
// output's shifts from those of the data input.
void BindMxnetShuffle(const ParamMap& map, Inst& inst) {
  if (inst.GetInputNumber() != 2) QXDK_INTERNAL_ERROR("input 1 is shuffle index, will delete it here");
  Tensor* index_input = inst.GetInput(1);
  // Read before the removal, because the key is built from the index tensor's name.
  std::vector<int32_t> index = GetInt32Param(map, "aux:" + index_input->name);
  inst.RemoveInput(index_input);
  static_cast<ShuffleInst&>(inst).SetShuffleIndex(std::move(index));
  // The output's shift is the one its input was quantised with. An input that no array of the
  // file quantised (the output of a pooling, a padding or a split, whose shift was passed on to it
  // when its producer was bound) carries that shift already.
  const Tensor& input = *inst.GetInput(0);
  const std::string key = "aux:" + input.attributes->shift_history;
  // An array in the file takes precedence over shifts already on the input. If neither exists,
  // control falls through to the lookup at the end.
  if (map.count(key) == 0 && !input.attributes->shifts.empty()) {
    SetShiftsFromParam(*inst.GetOutput(), input.attributes->shifts);
    return;
  }
  SetShiftsFromParam(*inst.GetOutput(), GetInt8Param(map, key));
}

// Moves the table from the file into the instruction and drops its input. The output's shifts are
// not read from the file; they must already be on the tensor.
void BindMxnetStepwiseFit(const ParamMap& map, Inst& inst) {
  if (inst.GetInputNumber() != 2) QXDK_INTERNAL_ERROR("one input and one table");
  Tensor* table_input = inst.GetInput(1);
  std::vector<int8_t> table = GetInt8Param(map, "aux:" + table_input->name);
  // The length is checked before the move, so a table of the wrong size never reaches the
  // instruction.
  if (table.size() != StepwiseFitInst::kValueCount) {
    ReportErrorAndExit("stepwise fit layer output table length illegal. should be 256-element, but ", table.size());
  }
  static_cast<StepwiseFitInst&>(inst).stepwise_values_ = std::move(table);
  inst.RemoveInput(table_input);
  Tensor& output = *inst.GetOutput();
  if (output.attributes->shifts.empty()) QXDK_INTERNAL_ERROR("shift should be set in MxnetBuildir from node attr");
  // A copy, because the call below is given the same output whose shifts it sets; a reference
  // would point into the list being replaced.
  const std::vector<int8_t> shifts = output.attributes->shifts;
  SetShiftsFromParam(output, shifts);
}

}  // namespace qxdk
