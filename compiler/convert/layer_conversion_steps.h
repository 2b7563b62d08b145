// Steps shared by the converters of the remaining layer kinds: the count checks, the FEATURE
// conversion of both tensor lists, and the report of an attribute that cannot be read safely.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "compiler/convert/convert_qxir.h"
#include "inst/tensor.h"
#include "qxir/layer.h"

namespace qxdk {

struct ConvertedTensors {
  std::vector<std::shared_ptr<Tensor>> inputs, outputs;
};

/// Ends the run unless the layer has `inputs` inputs (message `input_ending`), then `outputs`
/// outputs (" outputs, should be N").
void CheckLayerCounts(const qxir::Layer& layer, size_t inputs, const char* input_ending, size_t outputs = 1);

/// Both lists converted with the role FEATURE for every position; no count is checked.
ConvertedTensors ConvertFeatureLists(ConvertQXIR& converter, const qxir::Layer& layer);

/// The one-in, one-out form: the counts checked, then both lists converted as features.
ConvertedTensors ConvertOneInOneOut(ConvertQXIR& converter, const qxir::Layer& layer);

/// name + " has invalid " + `item`, exit status 2: an attribute or shape the converter would
/// otherwise read past.
[[noreturn]] void ReportInvalidLayerItem(const qxir::Layer& layer, const char* item);

}  // namespace qxdk
