// The conv3d preparation stage of a compile, forwarded to the pass library.
#include "compiler/compiler.h"
#include "pass/lowering/conv3d_preprocess.h"

namespace qxdk {

void Compiler::PreprocessConv3d() { pass::PreProcessConv3d(*march_config, insts); }

}  // namespace qxdk
