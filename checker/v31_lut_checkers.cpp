// The second-generation lookup-table checkers: a table lookup keeps the shape of its feature and
// uses the supported element types; the scale-quantised lookup table is no longer supported.
#include <string>
#include <vector>

#include "checker/checker_helpers.h"
#include "checker/v31_checkers.h"
#include "checker/v31_feature.h"
#include "common/report.h"

namespace qxdk::checker {

namespace {

using qxir::Tensor;

// The steps of both table lookups; `kind` names the layer in the element-type message.
void CheckTableLookup(const qxir::Layer& layer, V31CheckerManager& manager, const char* kind) {
  if (!CheckInputOutputNumber(layer, manager, 1, 1)) return;
  const Tensor* input = layer.input_tensors[0].get();
  const Tensor* output = layer.output_tensors[0].get();
  if (input == nullptr) manager.AddErrorMessage(MakeNullTensorMessage("input 0"), layer.name);
  if (output == nullptr) manager.AddErrorMessage(MakeNullTensorMessage("output 0"), layer.name);
  if (input == nullptr || output == nullptr) return;

  const std::vector<Tensor::element_type_t> types = {Tensor::INT8, Tensor::INT16};
  const std::vector<uint32_t> max_shape = RankSizedMaxShape(*input);
  const bool input_passes = CheckV31Feature(*input, layer, manager, types, max_shape, true, 1, 10);
  const bool output_passes = CheckV31Feature(*output, layer, manager, types, max_shape, true, 1, 10);
  if (!input_passes || !output_passes) return;

  manager.AddErrorMessage(
      CheckEqual(input->shape.size(), output->shape.size(), "Input' shape should equal to output' shape"), layer.name);
  // Dimensions that the output lacks are covered by the rank message.
  for (size_t d = 0; d < input->shape.size() && d < output->shape.size(); ++d) {
    if (input->shape[d] == output->shape[d]) continue;
    manager.AddErrorMessage(
        FormatToString(
            layer.name,
            " layer, the shape of input should be equal with the shape of output. But the shape of input is ",
            input->shape[d], " , the shape of output is ", output->shape[d]),
        layer.name);
  }
  if (input->element_type == Tensor::INT8 && output->element_type == Tensor::INT16) {
    manager.AddErrorMessage(std::string("In ") + kind +
                                " layer, the element type of output should not be set to int16 when the element type "
                                "of input is set to int8",
                            layer.name);
  }
}

}  // namespace

void Lut2V31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  CheckTableLookup(layer, manager, "Lut2");
}

void LutFastV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  CheckTableLookup(layer, manager, "ConvLut");
}

void SLutV31Checker::Check(const qxir::Layer& layer, V31CheckerManager& manager) const {
  manager.AddErrorMessage("Feature number CHECK failed: " + layer.name + ", SLut layer is no longer supported.",
                          layer.name);
}

}  // namespace qxdk::checker
