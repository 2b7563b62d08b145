// The comparison of a finished run's outputs with the reference model of `-r`: the reference model
// file read and parsed, and every output found in it, rebuilt where its stored form differs,
// brought to a comparable element type and compared over its region.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/sim/sim_run_record.h"

namespace qxdk {

/// Reads and parses the reference model file at `path`. A file that cannot be opened or read, or
/// that holds no ONNX model, ends the run with status 2.
std::shared_ptr<ReferenceModel> LoadReferenceModel(const std::string& path);

/// The four values after "\"output_padding_dim\": [" in an output's feature description; four
/// zeros without the key. A list of other than four numbers is an internal error.
std::array<int32_t, 4> ReadOutputPadding(const std::string& description);

/// Every output of run instance `ri_id` against the reference model of `record`: 0 when the
/// comparison is skipped (SKIP_PP_OUTPUT_COMPARE) or every compared output is identical, 1 when it
/// cannot be made (no reference path or model, no reference for an output, a wrong magic output).
/// A differing output is an internal error.
int CompareRunOutputs(int32_t ri_id, const SimRunRecord& record);

}  // namespace qxdk
