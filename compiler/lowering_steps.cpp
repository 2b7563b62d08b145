// The Compiler's members for the lowering steps of compiler/lowering/: each hands the step the
// Compiler's march, graph, segments and finished stages.
#include "compiler/compiler.h"
#include "compiler/lowering/compressed_feature_splits.h"
#include "compiler/lowering/consecutive_sram_splitting.h"
#include "compiler/lowering/group_conv_splitting.h"
#include "compiler/lowering/s2d_fetch_roi_lowering.h"
#include "compiler/memory/compression_estimates.h"

namespace qxdk {

void Compiler::DetermineCompression() { EstimateCompression(*march_config, insts, completed_steps); }

void Compiler::SplitFetchRoi() { LowerS2dFetchRoi(*march_config, segments, completed_steps); }

void Compiler::RecordTensorSplits() {
  // No step before this one decides compression per tensor yet: the march decides every tensor.
  const bool compress = options.detailed_optimizations[kCompress].enabled != 0;
  SplitCompressedFeatures(*march_config, compress, segments, CompressionChoices{}, completed_steps);
}

void Compiler::SplitRoisForSram() { SplitForConsecutiveSram(*march_config, segments, completed_steps); }

void Compiler::CheckHardwareGroupConvs() { SplitGroupConvolutions(*march_config, segments, completed_steps); }

}  // namespace qxdk
