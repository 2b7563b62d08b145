// qxdk-perf's command line: the options, the checks on the one packed model file, its loading and
// the loop over its models.
#pragma once

#include <string>

namespace qxdk {

/// The tool's body; returns 0 after every model was analysed, 2 when some model's reports failed.
/// Help and version exit 0, every refusal exits 2.
int RunPerfTool(int argc, char** argv);

/// The reports' path base of `model_name` in `output_dir`: every '/' of the name made '.', after
/// the directory and a '/' (none when the directory is empty or already ends with one).
std::string MakeOutputBase(const std::string& output_dir, const std::string& model_name);

}  // namespace qxdk
