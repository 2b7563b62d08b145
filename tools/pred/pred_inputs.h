// The model inputs' values of qxdk-pred, read from input files as qxdk-sim takes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qxir/tensor.h"
#include "reference/evaluate.h"
#include "tools/sim/sim_run_record.h"

namespace qxdk {

/// The n, h, w, c of a tensor of `shape` as the compiler maps a shape onto them: from the right (c
/// last), a missing dimension 1, and the dimensions before the last three multiplied into n.
ShapeNhwc NhwcOfShape(const std::vector<uint32_t>& shape);

/// The values of the model inputs `inputs` (in the compiled model's input order) from `files`, the
/// list of qxdk-sim's -i: one file per input holding its whole batch, or one file per frame, input
/// after input (the refusal of another count is qxdk-sim's). A file holds its elements as the
/// input's element type in host byte order, row-major over n, h, w, c, and exactly the bytes of
/// its batch or frame (else the run ends with qxdk-sim's size message, status 2). Image files
/// (".yuv", ".y") and inputs of element types narrower than a byte are not read yet.
reference::TensorValues ReadPredInputs(const std::vector<std::string>& files,
                                       const std::vector<std::shared_ptr<qxir::Tensor>>& inputs);

}  // namespace qxdk
