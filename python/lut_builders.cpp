// The softmax and lookup-table constructors.
#include "python/lut_builders.h"

#include <memory>

#include "python/argument_checks.h"
#include "python/builder_support.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/tensor_data.h"
#include "qxir/lut_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/zoned_lut_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;

// The softmax output: the channel count 1 for the maximum alone; without the preserved shape,
// [N, 1, 1, H·W·C] (or [N, 1, 1, 1]). The positions are read with checked access: a shape too
// short for them is an index error.
std::vector<std::uint32_t> SoftmaxShape(const std::vector<std::uint32_t>& input, bool preserve_shape,
                                        bool max_value_only) {
  // Example with input {1, 8, 8, 10}: the preserved shape is {1, 8, 8, 10}, or {1, 8, 8, 1} for
  // the maximum alone; without preservation it is {1, 1, 1, 640}, or {1, 1, 1, 1} for the maximum
  // alone. With the shape preserved and all values kept, no position is read, so any rank passes.
  std::vector<std::uint32_t> shape = input;
  if (max_value_only) shape.at(3) = 1;
  if (!preserve_shape) {
    shape.at(1) = 1;
    shape.at(2) = 1;
    // The product is taken from the input because positions 1 and 2 of the copy already hold 1;
    // from the copy, the example would give 10 instead of 640.
    if (!max_value_only) shape.at(3) = input.at(1) * input.at(2) * input.at(3);
  }
  return shape;
}

// The common second half of CreateSoftmax and CreateSoftmaxWithTable. Callers put the feature at
// position 0, where its shape is read without a null check; table entries behind it may be null
// and are passed on as they are. Callers also check the output type first, so that a report can
// carry their own function name.
std::string BuildSoftmax(std::vector<TensorPtr> inputs, const std::string& layer_name, bool preserve_shape,
                         bool max_value_only, const std::vector<std::int32_t>& exp_table, std::int32_t exp_shift,
                         std::int32_t middle_right_shift, const std::string& output_type, const std::string& output,
                         bool enable_rounding, bool table_param_is_str, const std::vector<std::int32_t>& output_scale,
                         const std::vector<std::int32_t>& accu_right_shift,
                         const std::vector<std::int32_t>& output_right_shift) {
  // The output must be made before the next statement, which moves the input list into the layer
  // and leaves nothing to read the shape from.
  const TensorPtr out = GetOrCreateTensor(output, SoftmaxShape(inputs[0]->shape, preserve_shape, max_value_only),
                                          ElementTypeFromName(output_type));
  auto layer = std::make_shared<qxir::SoftmaxLayer>(layer_name, std::move(inputs), std::vector<TensorPtr>{out});
  layer->preserve_shape = preserve_shape;
  layer->max_value_only = max_value_only;
  layer->table_param_is_str = table_param_is_str;
  layer->exp_table = exp_table;
  layer->exp_shift = static_cast<std::int8_t>(exp_shift);
  layer->middle_right_shift = static_cast<std::int8_t>(middle_right_shift);
  layer->output_scale = output_scale;
  layer->accu_right_shift = NarrowShifts(accu_right_shift);
  layer->output_right_shift = NarrowShifts(output_right_shift);
  layer->enable_rounding = enable_rounding;
  // The flag and the mode are both stored and must agree, so the mode is derived from the flag
  // here and not taken as an argument.
  layer->round_mode = RoundModeOf(enable_rounding);
  RegisterLayerInContext(layer);
  return out->name;
}

// The one input of a table layer: every name is looked up, then exactly one must be given.
TensorPtr SingleInput(const std::vector<std::string>& names, const std::string& layer_name) {
  // Used by the fast and the two-table lookup, whose interfaces take a list of names. They read
  // the shape of the result at once, so this function has to return a tensor that is not null.
  std::vector<TensorPtr> inputs;
  for (const auto& name : names) inputs.push_back(LookupTensorByName(name));
  // Refuses an empty list as well as a longer one, which also makes the read of position 0 below
  // valid.
  QXPY_CHECK(inputs.size() == 1, "Layer ", layer_name, "need exactly one input");
  // The lookup used above can yield null for the name "null", so the count alone does not prove
  // that there is a tensor.
  QXPY_CHECK(inputs[0] != nullptr, layer_name, ": input 0 must not be \"null\"");
  return inputs[0];
}

// Copies field by field and by name on purpose: the two records order neg_min and neg_max
// differently, so a positional copy would swap them. A field added to both records needs its own
// line here.
qxir::SLutZone ZoneOf(const SLutAttrRange& range) {
  qxir::SLutZone zone;
  zone.k = range.k;
  zone.b = range.b;
  zone.lsh = range.lsh;
  zone.rsh = range.rsh;
  zone.min = range.min;
  zone.max = range.max;
  zone.neg_min = range.neg_min;
  zone.neg_max = range.neg_max;
  zone.neg_k = range.neg_k;
  return zone;
}

}  // namespace

std::string CreateSoftmax(const std::string& input, const std::string& layer_name, bool preserve_shape,
                          bool max_value_only, const std::vector<std::int32_t>& exp_table, std::int32_t exp_shift,
                          std::int32_t middle_right_shift, const std::string& output_type, const std::string& output,
                          bool enable_rounding, const std::vector<std::int32_t>& output_scale,
                          const std::vector<std::int32_t>& accu_right_shift,
                          const std::vector<std::int32_t>& output_right_shift) {
  // Called for its check alone; the result is dropped and BuildSoftmax converts the name again. It
  // stands here because __func__ inside the helper would name the helper, and it runs before the
  // input is looked up.
  ElementTypeArgument(__func__, "output_type", output_type);
  // The fixed false is table_param_is_str: this form has no table inputs, so the layer gets the
  // feature as its single input.
  return BuildSoftmax({LookupRequiredInput(input, layer_name, 0)}, layer_name, preserve_shape, max_value_only,
                      exp_table, exp_shift, middle_right_shift, output_type, output, enable_rounding, false,
                      output_scale, accu_right_shift, output_right_shift);
}

std::string CreateSoftmaxWithTable(const std::string& input, const std::string& table1, const std::string& table2,
                                   const std::string& layer_name, bool preserve_shape, bool max_value_only,
                                   const std::vector<std::int32_t>& exp_table, std::int32_t exp_shift,
                                   std::int32_t middle_right_shift, const std::string& output_type,
                                   const std::string& output, bool enable_rounding, bool table_param_is_str,
                                   const std::vector<std::int32_t>& output_scale,
                                   const std::vector<std::int32_t>& accu_right_shift,
                                   const std::vector<std::int32_t>& output_right_shift) {
  ElementTypeArgument(__func__, "output_type", output_type);
  // Only the feature goes through the required lookup. The tables use the plain one, so either may
  // be absent.
  const TensorPtr feature = LookupRequiredInput(input, layer_name, 0);
  const TensorPtr first = LookupTensorByName(table1);
  const TensorPtr second = LookupTensorByName(table2);
  // An absent table keeps its place as a null entry, so the list has three positions in every
  // case: with table1 "null" and a real table2, the latter is still found at position 2.
  return BuildSoftmax({feature, first, second}, layer_name, preserve_shape, max_value_only, exp_table, exp_shift,
                      middle_right_shift, output_type, output, enable_rounding, table_param_is_str, output_scale,
                      accu_right_shift, output_right_shift);
}

// Builds its layer directly and not through BuildSoftmax, because it has no shifts or scales to
// pass; those fields keep the values the layer was constructed with. The output type is fixed, so
// there is no type argument to check.
std::string CreateSoftmaxQ7Q7A(const std::string& input, const std::string& output, const std::string& layer_name,
                               const std::vector<std::int32_t>& exp_table, bool max_value_only) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  std::vector<std::uint32_t> shape = in->shape;
  // Position 3 is read only for the maximum alone, where a shorter shape is an index error;
  // otherwise any rank passes and the output shape equals the input's.
  if (max_value_only) shape.at(3) = 1;
  const TensorPtr out = GetOrCreateTensor(output, shape, ElementTypeFromName("float32"));
  auto layer =
      std::make_shared<qxir::SoftmaxLayer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  layer->preserve_shape = true;
  layer->max_value_only = max_value_only;
  layer->exp_table = exp_table;
  layer->enable_rounding = false;
  // Set by hand to go with the disabled rounding above.
  layer->round_mode = qxir::round_mode_t::FLOOR;
  RegisterLayerInContext(layer);
  return out->name;
}

// Translates the Python record into the layer's record, zone by zone and table by table, since the
// two are different types. The lookup works value by value, so the output takes the input's shape.
std::string CreateSLutLayer(const std::string& input, const std::string& layer_name, const std::string& output,
                            const std::string& output_type, const SLutAttr& attr) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const TensorPtr out = GetOrCreateTensor(output, in->shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = std::make_shared<qxir::SLutLayer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  // The zones in the order the layer's record keeps them.
  qxir::SLutZone* zones[] = {&layer->attr.dense, &layer->attr.sparse, &layer->attr.left,
                             &layer->attr.right, &layer->attr.xmin,   &layer->attr.xmax};
  // Both sides have exactly six entries, which keeps the index in range; a change to the number of
  // zones must be made in both. Each pointer aims into the layer's own record, so the assignment
  // fills the layer in place.
  for (std::size_t i = 0; i < attr.table_zone_ranges.size(); ++i) *zones[i] = ZoneOf(attr.table_zone_ranges[i]);
  layer->attr.symmetry_k = attr.symmetry_k;
  layer->attr.symmetry_b = attr.symmetry_b;
  // All 256 entries of each table are copied, including those that Python left at their initial
  // zero.
  layer->attr.sparse_table.assign(attr.sparse_table.begin(), attr.sparse_table.end());
  layer->attr.dense_table.assign(attr.dense_table.begin(), attr.dense_table.end());
  layer->attr.enable_symmetry = attr.enable_symmetry;
  layer->attr.enable_rounding = attr.enable_rounding;
  RegisterLayerInContext(layer);
  return out->name;
}

// The record type is the layer's own under another name, so it is stored in one assignment without
// translation. The output takes the input's shape.
std::string CreateLutFast(const std::vector<std::string>& inputs, const std::string& layer_name,
                          const std::string& output, const LutFastAttr& attr, const std::string& output_type) {
  const TensorPtr in = SingleInput(inputs, layer_name);
  const TensorPtr out = GetOrCreateTensor(output, in->shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer =
      std::make_shared<qxir::LutFastLayer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  layer->attr = attr;
  RegisterLayerInContext(layer);
  return out->name;
}

std::string CreateLut2(const std::vector<std::string>& inputs, const std::string& layer_name, const std::string& output,
                       const Lut2Attr& attr, const std::string& output_type) {
  // Converts the Python type to the layer's base record. The derived type adds only a constructor,
  // so no field is lost, and the saturation setting travels along with whatever value it holds by
  // now.
  const qxir::Lut2LayerAttr copy = attr;
  const TensorPtr in = SingleInput(inputs, layer_name);
  const TensorPtr out = GetOrCreateTensor(output, in->shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = std::make_shared<qxir::Lut2Layer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  layer->attr = copy;
  RegisterLayerInContext(layer);
  return out->name;
}

// The boundaries are stored at full width, while the output values are narrowed to int8 after a
// range check on each one.
std::string CreateStepwiseFitLayer(const std::string& input, const std::string& layer_name,
                                   const std::vector<std::int32_t>& boundary_table,
                                   const std::vector<std::int32_t>& output_table, const std::string& output_type,
                                   const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const TensorPtr out = GetOrCreateTensor(output, in->shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = std::make_shared<qxir::StepwiseFit>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  layer->boundary_table = boundary_table;
  for (std::int32_t value : output_table) {
    // The limits themselves pass: -128 and 127 are stored, 128 is refused. The check has to
    // precede the cast, which would turn 128 into -128. Registration comes after the loop, so a
    // layer with a refused value never enters the context.
    QXPY_CHECK(value >= -128 && value <= 127,
               "stepwise fit layer output table value overflow. should be in int8 range, but ", value);
    layer->output_table.push_back(static_cast<std::int8_t>(value));
  }
  RegisterLayerInContext(layer);
  return out->name;
}

}  // namespace qxir_helper
