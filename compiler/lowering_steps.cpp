// The Compiler's members for the lowering steps of compiler/lowering/: each hands the step the
// Compiler's march, graph, segments and finished stages.
#include "compiler/compiler.h"
#include "compiler/lowering/compression_estimates.h"

namespace qxdk {

void Compiler::DetermineCompression() { EstimateCompression(*march_config, insts, completed_steps); }

}  // namespace qxdk
