// What the command line of qxdk-cc resolved, as a few lines for a person to read.
#pragma once

#include <string>

#include "compiler/compiler_options.h"

namespace qxdk {

/// The front end and its files, the march, the output file, every model input with its shape
/// (and its name and source where known), the data layouts, the optimisation level with the
/// switches that are on, and the thread and core counts: one item a line, each line ending in
/// '\n', under the heading "qxdk-cc read the command line:".
std::string DescribeCommandLine(const CompilerCommandLine& record);

}  // namespace qxdk
