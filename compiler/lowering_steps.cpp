// The Compiler's members for the steps of compiler/splitting/ and the compression estimates of
// compiler/memory/: each hands the step the Compiler's march, graph, segments and finished stages.
#include <algorithm>
#include <thread>

#include "compiler/compiler.h"
#include "compiler/memory/compression_estimates.h"
#include "compiler/splitting/compressed_feature_splits.h"
#include "compiler/splitting/consecutive_sram_splitting.h"
#include "compiler/splitting/group_conv_splitting.h"
#include "compiler/splitting/reorder_sram_splitting.h"
#include "compiler/splitting/s2d_fetch_roi_lowering.h"

namespace qxdk {

namespace {

// The threads the search is given, on which the steps that measure or compress every weight of a
// network work too.
uint32_t CompileThreads(const CompilerOptions& options) {
  return options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void Compiler::DetermineCompression() {
  EstimateCompression(*march_config, insts, completed_steps, CompileThreads(options));
}

void Compiler::SplitFetchRoi() { LowerS2dFetchRoi(*march_config, segments, completed_steps); }

void Compiler::RecordTensorSplits() {
  // The tensors PrepareCodeGeneration judged keep its answer; the march decides the others.
  const bool compress = options.detailed_optimizations[kCompress].enabled != 0;
  SplitCompressedFeatures(*march_config, compress, segments, compression_choices, completed_steps,
                          &ConvertLayoutRoiFromNative, CompileThreads(options));
}

void Compiler::SplitRoisForSram() {
  SplitForConsecutiveSram(*march_config, segments, completed_steps);
  SplitReordersPastSram(*march_config, segments);
}

void Compiler::CheckHardwareGroupConvs() { SplitGroupConvolutions(*march_config, segments, completed_steps); }

}  // namespace qxdk
