// Which sides of a convolution's implicit padding the hardware cannot take as it is, so that the
// input must be padded explicitly there.
#pragma once

#include "inst/conv_insts.h"
#include "inst/stencil2d_inst.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

/// The verdict for one convolution, in the order of the march's input-alignment flags.
struct ConvPaddingNeeds {
  bool needs_top = false;
  bool needs_left = false;
  bool needs_right = false;
  bool needs_bottom = false;
  bool h_misaligned = false;
  bool w_misaligned = false;
  bool operator==(const ConvPaddingNeeds&) const = default;
};

/// The padding needs of `conv` on `march`. Kernels beyond the march's limit are judged piece by
/// piece; stride-2 convolutions of a kind the march cannot run are judged as their stride-1
/// equivalents. `alignment_flag` goes unchanged to the march's alignment queries. A kernel the
/// march cannot run at all rejects the model.
ConvPaddingNeeds GetConvPaddingNeeds(const MarchConfig& march, const ConvInst& conv, bool alignment_flag);

/// The stride-1 window equivalent to `window` in every direction of stride 2 (half the input, the
/// kernel and the padding before, rounded up to even first); the paddings after recomputed. A
/// stride other than 1 or 2 is an assertion failure.
WindowParams RewriteStrideTwoAsStrideOne(const WindowParams& window);

}  // namespace qxdk::pass
