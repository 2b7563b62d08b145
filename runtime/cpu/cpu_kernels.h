// The numeric kernels of the CPU operators: softmax, the decoding of quantised box deltas, the
// per-class suppression of overlapping boxes, and the two quantised division kernels.
#pragma once

#include <cstdint>

#include "runtime/model/qxm_records.h"

extern "C" {

/// Softmax of float data of dimensions N, H, W, C: over C at every position when `per_position` is
/// set, else over the H x W x C values of each batch element.
void qxrtInternalSoftmax(const float* input, int32_t n, int32_t h, int32_t w, int32_t c, float* output,
                         uint8_t per_position);

}  // extern "C"

namespace qxdk {

/// What the box decoder reads of its post-process operator's parameters.
struct DecodeBoxParams {
  const int32_t* zero_points;  ///< four, for dx, dy, dw, dh
  const int32_t* scales;       ///< four
  int32_t stride_y;
  int32_t stride_x;
  int32_t image_height;
  int32_t image_width;
  uint32_t shift;  ///< dequantisation shift
  uint8_t from_roi;
  uint8_t dequantise;
};

/// What the suppression reads of its parameters.
struct SuppressBoxParams {
  int32_t* work;  ///< at least 3 x count entries; the third block holds the suppressed flags
  int32_t iou_num;
  int32_t score_gap;
};

}  // namespace qxdk

extern "C" {

/// Decodes `count` boxes from their deltas (four i32 each; rewritten when dequantising), anchor
/// references (grid row, grid column, anchor index), anchors (height, width, centre-y and
/// centre-x offsets) or the region `roi`, and the exponential table (delta + 128), into `out`
/// (left, top, right, bottom).
void qxrtInternalDecodeBoxes(const qxdk::DecodeBoxParams* params, int32_t* deltas, const int32_t* anchor_refs,
                             int32_t count, const int32_t* anchors, const int32_t* roi, const int32_t* exp_table,
                             uint8_t clip, int32_t unit, int32_t x_scale, int32_t delta_scale, int32_t* out);

/// Per-class suppression of boxes given in descending score order: every kept box goes to the
/// outputs in order, and suppresses each later box of its class whose score is at least
/// `score_gap` below and whose overlap reaches iou_num / iou_den. The input arrays may be
/// compacted in place. 0; 44 for a count below 1; 7 when the areas cannot be allocated.
int32_t qxrtInternalSuppressBoxes(const qxdk::SuppressBoxParams* params, int32_t* boxes, int32_t* scores,
                                  int32_t* class_ids, int32_t count, int32_t size_offset, int32_t iou_den,
                                  int32_t* out_boxes, int32_t* out_class_ids, int32_t* out_scores, int32_t* out_count,
                                  uint8_t* keep);

}  // extern "C"

namespace qxdk {

/// One input of the quantised division: its feature entry, its bytes and its shift.
struct QuantDivisionInput {
  const FeatureInfo* info;
  const void* data;
  int8_t shift;
};

/// The multi-channel kernel: every channel of a pixel of the int8 numerator divided by the
/// pixel's int32 denominator; N x H x W x C floats into `out`. 0 or 24. `allow_vector` false
/// runs the scalar path alone (the vector path gives the same values).
int32_t QuantDivideMultiChannel(const QuantDivisionInput& numerator, const QuantDivisionInput& denominator, int32_t d,
                                int32_t e, float* out, bool allow_vector = true);
/// The single-channel kernel: channel 0 only; N x H x W floats.
int32_t QuantDivideSingleChannel(const QuantDivisionInput& numerator, const QuantDivisionInput& denominator, int32_t d,
                                 int32_t e, float* out);

}  // namespace qxdk
