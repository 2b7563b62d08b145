// The batch loop of the version-3 detection post-process operator and the packing of its kept
// boxes into the output tensor.
#pragma once

#include <cstdint>

#include "runtime/cpu/cpu_kernels.h"

namespace qxdk {

inline constexpr uint32_t kDppMaxCandidates = 4095;

/// The candidates of one batch element, which the level stage appends to.
struct DppCandidates {
  int32_t* boxes;    ///< four i32 per candidate
  int32_t* scores;   ///< one i32 per candidate
  int32_t* classes;  ///< one i32 per candidate
  uint32_t count;
};

/// The operator's context as far as the loop reads it.
struct DppContext {
  uint32_t batch_count;
  uint32_t max_boxes;       ///< M
  const uint32_t* groups;   ///< G of each level
  const uint32_t* classes;  ///< K of each level
  int32_t stage_params[2];  ///< replaced by pair i of `element_pairs` unless `fixed_params`
  uint8_t fixed_params;
  const int32_t* element_pairs;  ///< two i32 per batch element
  SuppressBoxParams suppress;    ///< the suppression stage's parameters
};

/// The three stages the operator installs.
struct DppStages {
  /// Selects candidates of one level from its unpacked entries.
  void (*level)(const int32_t* boxes, const int32_t* score4, const int32_t* class_scores, uint32_t entries,
                uint32_t classes, const void* level_params, const int32_t* stage_params, DppCandidates* out);
  /// Writes the order of the candidates into `order`.
  void (*order)(const int32_t* scores, uint32_t count, uint32_t* order);
  /// The suppression (qxrtInternalSuppressBoxes).
  int32_t (*suppress)(const SuppressBoxParams* params, int32_t* boxes, int32_t* scores, int32_t* class_ids,
                      int32_t count, int32_t size_offset, int32_t iou_den, int32_t* out_boxes, int32_t* out_class_ids,
                      int32_t* out_scores, int32_t* out_count, uint8_t* keep);
};

/// One anchor level's packed records and its unpacking buffers. Record a is read from byte
/// 16 + a x pitch of `records`, which points at the candidate list's 16-byte header: four i16 (the
/// filter's two scores, the row and the column), then G groups of four i8 (the box deltas of each
/// anchor), then G groups of K i8 class scores.
struct DppLevel {
  const uint8_t* records;
  uint32_t descriptor[4];  ///< word 2 the record count, word 3 the record length
  const void* params;      ///< passed to the level stage
  int32_t* box_buffer;     ///< 4 x A x G
  int32_t* score_buffer;   ///< 4 x A x G
  int32_t* class_buffer;   ///< K x A x G
};

/// Runs every batch element: unpack, select, order, suppress, and write at most M kept boxes of six
/// i16 (box, score, class) per element into `box_out`; `kept` receives each element's count.
/// 0, or 7 when its buffers cannot be allocated.
int32_t qxrtInternalDppForwardBatches(const DppContext& context, const DppStages& stages, const DppLevel* levels,
                                      uint32_t level_count, int16_t* box_out, uint32_t* kept);

/// Packs the kept boxes: per element a 16-byte head (16 x kept) and one 16-byte record per box.
int32_t qxrtInternalDppPackOutput(uint8_t* output, const uint32_t* kept, uint32_t batch_count, uint32_t max_boxes,
                                  const int16_t* box_buffer);

}  // namespace qxdk
