// The tensor lists of the layer-group report.
#include "inst/tensor_residency_report.h"

#include <algorithm>

namespace qxdk {

namespace {

// The marks are separate tests, so one tensor can carry two or three of them, in this fixed order.
// Tensors are matched by address, so an equal tensor at another address gets no mark, and a null
// kept_input or keep_candidate matches no real tensor.
void WriteMarks(const LayerGroupReportWriter& writer, const Tensor* tensor) {
  const auto& independent = writer.independent_outputs;
  if (std::find(independent.begin(), independent.end(), tensor) != independent.end()) {
    writer.out << ", independent output";
  }
  if (tensor == writer.kept_input) writer.out << ", already in RAM";
  if (tensor == writer.keep_candidate) writer.out << ", may be stored in RAM";
}

}  // namespace

std::ostream& PrintTensorResidency(LayerGroupReportWriter& writer, const std::vector<const Tensor*>& tensors,
                                   const std::string& label, bool detailed) {
  std::ostream& out = writer.out;
  if (tensors.empty()) return out;
  out << "  " << label << " (" << tensors.size() << "): ";
  if (!detailed) {
    // Joined by position, so a tensor that a list holds twice is still printed as two labels.
    for (size_t i = 0; i < tensors.size(); ++i) {
      if (i != 0) out << ", ";
      out << tensors[i]->GetKindAndId();
    }
    out << '\n';
    return out;
  }
  if (tensors.size() == 1) {
    out << tensors[0]->ToString();
    WriteMarks(writer, tensors[0]);
    out << '\n';
    return out;
  }
  out << '\n';
  // The 8 is the two leading spaces, " (", one digit and "): ", so a label of 6 characters gives
  // 14 spaces. Lines align with the end of the heading for counts 2 to 9.
  const std::string indent(label.size() + 8, ' ');
  for (const Tensor* tensor : tensors) {
    out << indent << tensor->ToString();
    WriteMarks(writer, tensor);
    out << '\n';
  }
  return out;
}

}  // namespace qxdk
