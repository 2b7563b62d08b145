// Reads a first-generation run-time stream back for the tests: each word's kind and fields, and
// each ROI-resize run (SetFeatureAddr, SetFeature, SetOutput, RoiResize) as its places, shapes and
// coordinates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/base/growable_array.h"
#include "runtime/resize/q7_runtime_insts.h"

namespace qxdk {

/// One decoded word: its opcode, its kind (kQ7KindCount for Nop and Return) and its fields.
struct Q7Word {
  uint32_t opcode = 0;
  uint32_t kind = kQ7KindCount;
  std::vector<uint32_t> fields;
};

/// One ROI-resize run.
struct Q7Resize {
  qxrt_q7_sram_loc_t in{};  ///< unit 8; width decoded from the minus-one field
  qxrt_q7_sram_loc_t out{};
  qxrt_q7_feature_geom_t in_shape{};  ///< format 14
  qxrt_q7_feature_geom_t out_shape{};
  uint32_t step_w = 0;
  uint32_t step_h = 0;
  uint32_t x_frac = 0;
  uint32_t mode_flag = 0;
};

std::vector<Q7Word> DecodeQ7Stream(const qxrt_vector_t& buffer, bool is_q7a);
/// The runs of ROI resize in stream order.
std::vector<Q7Resize> Q7Resizes(const std::vector<Q7Word>& words);
/// The stream's kinds as letters, one per word: A SetDdrAddr, F SetFeatureAddr, S SetFeature,
/// O SetOutput, G SetFetchRoi, C Check, L Load, P LoadPyramid, T Store, R Reorder, X FetchRoi,
/// M Pooling, Z RoiResize, N Nop, E Return.
std::string Q7Letters(const std::vector<Q7Word>& words);

}  // namespace qxdk
