// The table-driven kinds: LookupTable, Lut2 and LutFast to LutInst, STEPWISE_FIT to
// StepwiseFitInst.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "common/report.h"
#include "compiler/convert/layer_conversion_steps.h"
#include "compiler/convert/layer_converters.h"
#include "march/interface/support_rules.h"

namespace qxdk {
namespace {

// Builds the instruction for each table-driven layer kind from that layer's attributes and its one
// input and one output. Three kinds end in a LutInst, and each first copies its attributes into
// the parameter form that instruction takes; the stepwise kind has its own instruction, and its
// tables are checked here. ConvertOneInOneOut checks the tensor counts before the lists are
// converted, which is what makes the later front() calls valid. Attribute copying comes before
// that step, so a refused attribute of the Lut2 kind is reported ahead of a wrong tensor count.
LutParams ToLutParams(const qxir::LutLayerAttr& a) {
  LutParams p;
  p.dense_shift = a.dense_shift;
  p.dense_scale = a.dense_scale;
  p.dense_beta = a.dense_beta;
  p.dense_min = a.dense_min;
  p.dense_max = a.dense_max;
  p.dense_table = a.dense_table;
  p.sparse_shift = a.sparse_shift;
  p.sparse_scale = a.sparse_scale;
  p.sparse_beta = a.sparse_beta;
  p.sparse_min = a.sparse_min;
  p.sparse_max = a.sparse_max;
  p.sparse_table = a.sparse_table;
  p.left_shift = a.left_shift;
  p.left_scale = a.left_scale;
  p.left_beta = a.left_beta;
  p.right_shift = a.right_shift;
  p.right_scale = a.right_scale;
  p.right_beta = a.right_beta;
  p.x_min = a.x_min;
  p.x_max = a.x_max;
  p.enable_symmetry = a.enable_symmetry ? 1 : 0;
  // The mirrored side is y = k * f(-x) + b: k is -1 for the odd tables, 1 for the others.
  p.lut_kind = a.symmetry_k;
  // This is the b of that formula. In real terms a sigmoid has k = -1 and b = 1, so f(-2) follows
  // from f(2) = 0.88 as 1 - 0.88 = 0.12.
  p.symmetry_value = a.symmetry_b;
  p.idx_bits = a.idx_bits;
  p.share_table = a.share_table ? 1 : 0;
  p.pointwise_shift = a.pointwise_shift ? 1 : 0;
  // The float bounds travel beside the integer ones, with use_float_min_max to tell them apart; no
  // choice between the two sets is made here.
  p.dense_min_float = a.dense_min_float;
  p.dense_max_float = a.dense_max_float;
  p.sparse_min_float = a.sparse_min_float;
  p.sparse_max_float = a.sparse_max_float;
  p.x_min_float = a.x_min_float;
  p.x_max_float = a.x_max_float;
  p.use_float_min_max = a.use_float_min_max ? 1 : 0;
  return p;
}

// Copies the tables and ranges unchanged and translates the two enums to integers, ending the run
// on a value outside the accepted range.
std::shared_ptr<lut::LutAttrV31ForInt16> ToInt16Attr(const qxir::Lut2LayerAttr& a) {
  auto attr = lut::LutAttrV31ForInt16::Create();
  attr->tables = a.tables;
  attr->left_line_range = a.left_line_range;
  attr->table_zone_ranges = a.table_zone_ranges;
  attr->right_line_range = a.right_line_range;
  const auto symmetry = static_cast<int32_t>(a.symmetry_mode);
  // Modes 0 to 2 are stored with the same number, unlike the round mode below, which is shifted by
  // one.
  if (symmetry < 0 || symmetry > 2) ReportErrorAndExit("cannot handle qxir symmetry mode ", symmetry);
  attr->symmetry_mode = symmetry;
  // The table has no older rounding flag to fall back on: UNSET is refused.
  const auto round = static_cast<int32_t>(a.round_mode);
  // The accepted values 1 to 3 become 0 to 2, so a round mode of 2 is stored as 1. Without the
  // check, 0 would be stored as -1.
  if (round < 1 || round > 3) ReportErrorAndExit("cannot handle qxir round mode ", round);
  attr->round_mode = round - 1;
  attr->enable_saturate = a.enable_saturate;
  return attr;
}

// A field-by-field copy in which only the three shifts change type, to int32_t. It has no check of
// its own, so the count check in ConvertLutFast is the first that can end the run.
std::shared_ptr<lut::LutAttrV31ConvLut> ToConvLutAttr(const qxir::LutFastLayerAttr& a) {
  auto attr = lut::LutAttrV31ConvLut::Create();
  attr->boundary_left = a.boundary_left;
  attr->boundary_right = a.boundary_right;
  attr->left_ploy_k = a.left_ploy_k;
  attr->left_ploy_b = a.left_ploy_b;
  attr->left_ploy_shift = static_cast<int32_t>(a.left_ploy_shift);
  attr->mapping_k = a.mapping_k;
  attr->mapping_b = a.mapping_b;
  attr->mapping_shift = static_cast<int32_t>(a.mapping_shift);
  attr->params_list = a.params_list;
  attr->right_ploy_k = a.right_ploy_k;
  attr->right_ploy_b = a.right_ploy_b;
  attr->right_ploy_shift = static_cast<int32_t>(a.right_ploy_shift);
  return attr;
}

}  // namespace

InstList ConvertLut(ConvertQXIR& converter, const qxir::LutLayer& layer) {
  const LutParams params = ToLutParams(layer.attr);
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  return {MakeLutInst(layer.name, t.inputs.front(), t.outputs.front(), params)};
}

InstList ConvertLut2(ConvertQXIR& converter, const qxir::Lut2Layer& layer) {
  // The attributes are checked before the counts.
  auto attr = ToInt16Attr(layer.attr);
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  return {std::make_shared<LutInst>(layer.name, t.inputs.front(), t.outputs.front(), attr)};
}

InstList ConvertLutFast(ConvertQXIR& converter, const qxir::LutFastLayer& layer) {
  auto attr = ToConvLutAttr(layer.attr);
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  return {std::make_shared<LutInst>(layer.name, t.inputs.front(), t.outputs.front(), attr)};
}

InstList ConvertStepwiseFit(ConvertQXIR& converter, const qxir::StepwiseFit& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  auto fit = MakeStepwiseFitInst(layer.name, t.inputs, t.outputs);
  const std::vector<int32_t>& bounds = layer.boundary_table;
  // An empty boundary table is also accepted and is stored empty below; any other length is
  // refused.
  if (bounds.size() == StepwiseFitInst::kBoundaryCount) {
    // INT32_MIN is treated as the bound before the first, so the strict order also holds at the
    // low end. The loop stops at the first pair out of order, and equal neighbours such as 5, 5
    // fail too.
    bool increasing = bounds.front() > std::numeric_limits<int32_t>::min();
    for (size_t i = 1; increasing && i < bounds.size(); ++i) increasing = bounds[i] > bounds[i - 1];
    if (!increasing)
      RefuseByRuleAsError(SupportRuleId::kStepwiseFitBoundaries,
                          "stepwise fit layer boundary table is not strictly increasing.");
  } else if (!bounds.empty()) {
    RefuseByRuleAsError(SupportRuleId::kStepwiseFitBoundaries,
                        "stepwise fit layer boundary table length illegal. should be 255-element, but ", bounds.size());
  }
  fit->boundary_table_ = bounds;
  // There is one value more than there are bounds, since 255 increasing bounds split the int32
  // range into 256 steps. Unlike the boundary table, this one may not be empty.
  if (layer.output_table.size() != StepwiseFitInst::kValueCount) {
    RefuseByRuleAsError(SupportRuleId::kStepwiseFitTableLength,
                        "stepwise fit layer output table length illegal. should be 256-element, but ",
                        layer.output_table.size());
  }
  fit->stepwise_values_ = layer.output_table;
  return {fit};
}

}  // namespace qxdk
