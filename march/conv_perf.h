// The second-generation convolution cost model: the context one convolution is priced in, the
// working-mode test of an option combination, the pipeline estimate and the kernel pieces.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/t4.h"
#include "common/tqf_base.h"
#include "march/interface/conv_unit_records.h"

namespace qxdk {

class Conv3dInst;
class ConvInst;
class Tensor;
class Inst;
class MarchConfig;

/// Whether the performance record of an Inst keeps its operation count: CONV, DECONV, GEMM,
/// MATRIX_MULTIPLY and CONV3D.
bool IsMacInst(const Inst& inst);

/// The kernel pieces (ph, pw) the hardware takes, H pieces outer, and the offset (oh, ow) of each.
struct ConvKernelPieces {
  std::vector<std::pair<uint32_t, uint32_t>> pieces;
  std::vector<std::pair<uint32_t, uint32_t>> offsets;
};

/// A side of more than 5 is cut into 4 and the rest.
ConvKernelPieces SplitConvKernel(uint32_t kernel_h, uint32_t kernel_w);

/// Working-mode codes of SelectConvWorkingMode; 14 means the combination cannot run.
inline constexpr uint32_t kConvModeInvalid = 14;

/// The context of a convolution Inst on a second-generation configuration.
ConvPerfContext MakeConvPerfContext(const ConvInst& conv, const MarchConfig& config);

/// The context of a three-dimensional convolution, priced on its H and W plane.
ConvPerfContext MakeConv3dPerfContext(const Conv3dInst& conv, const MarchConfig& config);

/// The sum-in of a three-dimensional convolution: its fourth input when that is a feature or the
/// SRAM buffer standing for one; null otherwise.
const Tensor* GetConv3dSuminInputOrBuffer(const Conv3dInst& conv);

/// The working mode of the context's option combination: 7 to 13, or 14 when it cannot run.
uint32_t SelectConvWorkingMode(const ConvPerfContext& context);

/// Cycles and operations of the context's option combination (`cost`, `first_quantity`); the
/// first further value is cycles x slice word x 40.
TQFBase EstimateConvCycles(const ConvPerfContext& context);

}  // namespace qxdk
