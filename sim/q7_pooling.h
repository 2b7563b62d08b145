// The pooling both first-generation chips share: the fields of the pooling instruction and its
// settings, the kernel and padding rules, the pooling asked for, and the read, pool and write of
// one feature. What differs between the chips (the walk of a feature in SRAM, the slices the
// pooling holds and the timing) stays in each chip's handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hwmodel/pool_compute.h"
#include "hwmodel/sram_model.h"
#include "sim/q7_roi_handlers.h"

namespace qxdk {

class BInst;
class Q7Q7ASimulator;

/// The value of field `index` of a first-generation instruction or setting.
uint32_t Q7FieldOf(const BInst& inst, size_t index);

/// Field positions of the pooling instruction and of the settings it reads.
namespace q7_fields {
namespace feature_addr {
constexpr size_t kOutputOffset = 0, kInputOffset = 1, kOutputCountM1 = 2, kInputCountM1 = 3, kOutputGroup = 4,
                 kOutputRow = 5, kInputGroup = 6, kInputRow = 7;
}
namespace feature {
constexpr size_t kGroupStride = 0, kRowStride = 1, kHeightM1 = 2, kWidthM1 = 3, kGroupsM1 = 4;
}
namespace pooling {
constexpr size_t kPadLeft = 0, kPadTop = 1, kOutRowStride = 2, kOutGroupStride = 3, kOutLayout = 4, kMode = 5,
                 kKernel = 6;
}
}  // namespace q7_fields

/// One pooling instruction with its SetFeatureAddr and SetFeature: the kernel (0: 2x2, 1: 3x3),
/// its paddings, the input extent, the pooling and the places of input and output.
struct Q7PoolingJob {
  uint32_t kernel_code = 0;
  bool pad_left = false;
  bool pad_top = false;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t channels = 0;
  uint32_t out_layout = 0;
  PoolComputeData data;
  Q7FeaturePlace in;
  Q7FeaturePlace out;
};

/// Decodes `inst` with its settings. A 2x2 kernel with padding, a 3x3 kernel without left padding
/// and another kernel end with an "ERROR: " line and exit status 2.
Q7PoolingJob DecodeQ7Pooling(const BInst& inst, const BInst& addr, const BInst& shape);

/// A chip's walk of a feature in SRAM: reads `bytes` from it (or writes them into it).
using Q7FeatureAccess = SramAccessResult (*)(Q7Q7ASimulator& simulator, const Q7FeaturePlace& place, uint8_t* bytes,
                                             bool read);

/// What the pooling read and wrote.
struct Q7PoolingAccesses {
  SramAccessResult input;
  SramAccessResult output;
};

/// Reads the input through `access`, pools it and writes the output through `access`; an access
/// error of either is reported, then a slice both touched ("Instruction error detected").
Q7PoolingAccesses RunQ7PoolingData(Q7Q7ASimulator& simulator, const Q7PoolingJob& job, Q7FeatureAccess access);

}  // namespace qxdk
