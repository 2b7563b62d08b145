// RoiInferOptions, the options record that every region-of-interest operation of Inst receives.
#pragma once

#include "common/t4.h"

namespace qxdk {

class MarchConfig;

/// Options of the ROI operations.
struct RoiInferOptions {
  const MarchConfig* march_config = nullptr;  ///< null when the caller has no march at hand
  bool align_touching = false;                ///< touching ROIs respect the tensors' alignment
  bool bloat_to_alignment = false;            ///< regions are to be enlarged to the alignment
  T4<uint32_t> split_count;                   ///< pieces per axis of a split global pooling
  T4<uint32_t> split_index;                   ///< the piece being inferred
};

}  // namespace qxdk
