// The tensor lists of the layer-group report: one labelled, counted line (or block) per list,
// with each tensor's residency in the group being reported.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "inst/tensor.h"

namespace qxdk {

/// Where the layer-group report writes and what it knows of the group being reported: the
/// tensor that earlier groups left in RAM, the output that may stay in RAM, and the outputs no
/// later instruction of the group reads. Each may be absent.
struct LayerGroupReportWriter {
  std::ostream& out;
  const Tensor* kept_input = nullptr;
  const Tensor* keep_candidate = nullptr;
  std::vector<const Tensor*> independent_outputs;
};

/// Writes "  " + label + " (" + count + "): " and the tensors. Short form: their kind-and-id
/// labels joined by ", " and a newline. Detailed form: each tensor's full text with the marks
/// ", independent output", ", already in RAM" and ", may be stored in RAM" that apply; one tensor
/// stays on the label's line, several go one per line, indented by the label's length plus 8.
/// An empty list writes nothing.
std::ostream& PrintTensorResidency(LayerGroupReportWriter& writer, const std::vector<const Tensor*>& tensors,
                                   const std::string& label, bool detailed);

}  // namespace qxdk
