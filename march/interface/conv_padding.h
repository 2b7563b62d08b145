// The padding and kernel checks shared by both generations: one side of a convolution against
// the paddings its kernel size supports on the march.
#pragma once

#include <cstdint>

#include "march/interface/march_config.h"

namespace qxdk {

/// The check of one side (0 top, 2 bottom, 3 right) of a kernel size: the kernel flag of the
/// side's direction when the kernel supports no padding at all, else the side's flag when
/// `padding` is neither kDirectionNotCared nor supported.
ConvPaddingCheck CheckConvPadding(const MarchConfig& march, ConvKind kind, int32_t kernel_size, int32_t padding,
                                  uint32_t side, bool flag);
/// The same for the left side.
ConvPaddingCheck CheckConvLeftPadding(const MarchConfig& march, ConvKind kind, int32_t kernel_size, int32_t padding,
                                      bool flag);

}  // namespace qxdk
