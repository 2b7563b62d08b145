// The RoiAlign level driver: per pyramid level of a RoiAlign segment, the instructions of every
// ROI of the level appended to the level's code buffer (first generation through its own
// generators, second generation through the FPN resize or the RoiAlign below), the output slots
// of skipped ROIs cleared, and the ROIs that cannot be generated marked for the CPU. The second
// generation's RoiAlign of one ROI: its size and tile computation and its tile generator.
#pragma once

#include <cstdint>

#include "runtime/base/growable_array.h"
#include "runtime/model/qxm_records.h"
#include "runtime/resize/fpn_resize_v31.h"
#include "runtime/resize/roi_align.h"

namespace qxdk {

/// The sizes of one ROI's RoiAlign on the second generation.
struct QxrtRoiSizeRecord {
  int32_t k = 0;           ///< pooling stages
  int64_t gh = 0, gw = 0;  ///< sample grid rows and columns: the pooled size << k
  int64_t gwa = 0, pca = 0, gha = 0, gwg = 0;
  int64_t sh = 0, sw = 0;         ///< row and column steps, u and v fraction bits
  int32_t u = 0, v = 0;           ///< fraction bits of rows and columns
  int64_t c0 = 0, c1 = 0, f = 0;  ///< first loaded column, last needed column, loaded columns
  uint32_t x8 = 0, x16 = 0;       ///< column start, 8 and 16 fraction bits
  uint32_t sh16 = 0, sw16 = 0;    ///< steps, 16 fraction bits
  int64_t nt = 0;                 ///< tile rows
  int64_t a = 0;                  ///< SRAM units of the settled tile-row count
  bool start_beyond = false;
  bool end_clipped = false;
};

/// The size and tiling of RoiAlign of one box as the size computation below settles it, without a
/// code buffer: 0 with `*size` filled, 42 when the ROI cannot be generated and goes to the CPU, 25
/// and 11 as below. What a generated ROI computes is fixed by this plan, so that whoever must know
/// the values of a segment (the reference evaluation) can tell the ROIs generated from the others.
int32_t qxrtInternalPlanRoiAlignV31(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t max_num_pooling,
                                    int32_t num_pooling, int32_t stride_h, int32_t stride_w, int32_t padding_mode,
                                    int32_t hs, int32_t ws, int32_t ph, int32_t pw, int32_t pc, int32_t aco,
                                    uint32_t budget, QxrtRoiSizeRecord* size, uint32_t march);

/// The size and tiling of RoiAlign of the box (left, top, right, bottom; quarter pixels of the
/// input image) of a level of hs x ws valid pixels to ph x pw x pc (aco aligned channels) on
/// `march`, with `budget` SRAM units. Statuses: 0 with `*size` filled; 42 when the ROI cannot be
/// generated (its start outside the level, no column inside it, no tile of rows fits), the
/// buffer cut back to `rewind`; 25 a working layout above the layout table; 11 a march without
/// the second generation's SRAM geometry.
int32_t qxrt_calculate_roiresize_input_and_output_size(qxrt_vector_t* buffer, int32_t left, int32_t top, int32_t right,
                                                       int32_t bottom, int32_t max_num_pooling, int32_t num_pooling,
                                                       int32_t stride_h, int32_t stride_w, int32_t padding_mode,
                                                       int32_t hs, int32_t ws, int32_t ph, int32_t pw, int32_t pc,
                                                       int32_t aco, uint32_t rewind, uint32_t budget,
                                                       QxrtRoiSizeRecord* size, uint32_t march);

/// Appends the groups of every tile (`tiles` holds each tile's first row position, u fraction
/// bits): load, DSU resize onto the grid, copy into the pooling buffer, `size.k` halving passes
/// (maximum pooling for `pool_method` 1, else average) and the store at `*output_offset` of the
/// block of register `output_register`, which grows by each tile's bytes. The estimate is added to
/// `*cycles`. The first failing group's status (reported); the later groups are still appended.
int32_t qxrtInternalGenRoiAlignTilesV31(qxrt_vector_t* buffer, int32_t pool_method, uint32_t input_register,
                                        const QxrtLevelFeature& level, const QxrtLevelFeature& output,
                                        uint32_t tile_count, const int64_t* tiles, const QxrtRoiSizeRecord& size,
                                        int32_t padding_mode, uint64_t* output_offset, uint32_t output_register,
                                        uint64_t* cycles, uint32_t march);

/// The second generation's RoiAlign of one normal ROI (`roi`'s left, top, right, bottom) of level
/// `level_index` with the parameter block `params`: its size, its tile list and its tiles, the
/// output at `slot_offset` of register `output_register`'s block. The budget is the march's SRAM
/// value. Statuses as the size computation's (42 with the buffer as it was) and the tiles'.
int32_t qxrtInternalGenRoiAlignOneRoiV31(qxrt_vector_t* buffer, const qxrt_decorated_roi_t& roi, const uint8_t* params,
                                         uint32_t level_index, const QxrtLevelFeature& level, uint32_t input_register,
                                         const QxrtLevelFeature& output, uint32_t output_register, uint64_t slot_offset,
                                         uint32_t march, uint64_t* cycles);

/// Generates level `level` of a RoiAlign segment into `buffer`: every decorated ROI of the level
/// of status 0 is generated (status 3) or left to the CPU (status 4, the buffer as it was before
/// it), every one of status 2 has its output slot zeroed (status 1). The level feature is read
/// through register `input_register`, the output written through `output_register`. `*scratch`
/// becomes 0 and `*cycles` the estimate of all groups. Statuses: 0; 42 when some ROI went to the
/// CPU; 8 a missing record; 11 a march without run-time generation; 16 an output in a region that
/// is neither a model output nor the intermediate region; 25 an output layout above the layout
/// table; the statuses of the services and the generators.
int32_t qxrtInternalGRIGenInst(qxrt_vector_t* buffer, uint32_t* scratch, uint64_t level_feature,
                               uint32_t input_register, uint32_t level, uint64_t output_feature,
                               uint32_t output_register, qxrt_decorated_roi_t* rois, uint32_t roi_count,
                               const uint8_t* params, uint32_t ri_id, uint32_t march, uint64_t* cycles);

/// The FeatureInfo entry of `feature` into `*info`: the status of the model lookup.
int32_t qxrtInternalGetFeatureInfoFromHandle(FeatureInfo* info, uint64_t feature);

}  // namespace qxdk
