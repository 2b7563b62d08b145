// The optical-flow unit model: the unit record with its registers, tables and buffers, the
// process-wide stage registers, the 128-bit word helpers and the stages the engine runs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <ostream>
#include <vector>

#include "sim/image_units/qxsim.h"

namespace qxsim_of {

/// A 128-bit value as four 32-bit words, lowest first.
struct Word128 {
  std::array<uint32_t, 4> w{};
  bool operator==(const Word128&) const = default;
};

unsigned __int128 ToU128(const Word128& word);
Word128 FromU128(unsigned __int128 value);

/// Bits p to p + 31 of the word (bits above 127 read as 0).
uint32_t ReadBits32(const Word128& word, uint32_t p);
/// Bits p to p + 63 of the word.
uint64_t ReadBits64(const Word128& word, uint32_t p);
/// The 32-bit words at p / 32 and p / 32 + 1 (p a multiple of 32) as one 64-bit value.
uint64_t ReadWords64(const Word128& word, uint32_t p);
uint32_t ReadBit(const Word128& word, uint32_t p);
uint32_t ReadField11(const Word128& word, uint32_t p);
uint32_t ReadField5(const Word128& word, uint32_t p);
/// The `width`-bit field at p.
uint32_t ReadField(const Word128& word, uint32_t p, uint32_t width);
/// Writes the low `width` bits of value at p.
void WriteField(Word128& word, uint32_t p, uint32_t width, uint64_t value);
/// Sets bit b of a 16-bit status word to flag & 1.
void SetStatusBit(uint16_t& status, uint32_t b, uint32_t flag);
/// v shifted right arithmetically; n of 32 or more gives 0 or -1.
int32_t ShiftRightSigned32(int32_t v, uint32_t n);
/// For n = 9 to 12: the low 32 bits of a·2^(12 - n) as a signed value, shifted right by 12; any
/// other n as 8.
int32_t ScaleDownFixed(int32_t a, uint32_t n);
/// (a + 2^n - 1) >> n in 64 bits, low 13 bits kept.
uint32_t CeilShift13(int32_t a, uint32_t n);
/// "0x" and upper-case hexadecimal digits without leading zeros.
void WriteWordHex(std::ostream& out, const Word128& word);

/// The low `bits` bits of v as a signed value.
inline int64_t SignExtend(uint64_t v, uint32_t bits) {
  const uint64_t m = uint64_t{1} << (bits - 1);
  v &= (m << 1) - 1;
  return static_cast<int64_t>(v ^ m) - static_cast<int64_t>(m);
}

/// A 128-bit beat of the rectangle reader with its last flag.
struct Beat {
  Word128 data;
  bool last = false;
};

/// A bounding box in level-0 pixels.
struct Box {
  int32_t x_min = 0, y_min = 0, width = 0, height = 0, x_max = 0, y_max = 0;
};

constexpr size_t kPointWords = 1667;
constexpr size_t kErrorWords = 834;
constexpr size_t kRingSize = 5000;
constexpr size_t kImageElements = 65536;
constexpr size_t kInstructions = 128;

/// The operands of a Store.
struct StoreOperands {
  uint64_t address = 0;
  uint32_t count = 0, flags = 0, block_trailer = 0, last_call = 0, chain_trailer = 0;
};

/// The operands of a LoadPt.
struct LoadPtOperands {
  uint64_t address = 0;
  uint32_t count = 0, grid = 0, estimates = 0, aux = 0;
};

struct OpticalFlowUnit {
  // Host-set registers.
  uint64_t inst_base_addr = 0, fc_first_addr = 0;
  std::array<uint64_t, 5> src_layer_addr{}, dst_layer_addr{};
  std::array<uint32_t, 5> layer_stride{}, layer_width{}, layer_height{}, marker_word{};
  uint32_t fc_count = 0;
  uint16_t cfg_error_word = 0, fc_error_word = 0;
  std::array<uint32_t, 6> loop_cond{};
  uint32_t inst_count = 0;
  uint64_t out_pts_addr_list = 0, aux_err_addr_list = 0, final_err_addr_list = 0;

  // Function-call registers.
  uint32_t fc_start_level = 0, fc_end_level = 0;
  uint64_t fc_out_pts_addr = 0, fc_aux_err_addr = 0, fc_final_err_addr = 0, fc_next_addr = 0;
  uint32_t fc_has_estimates = 0, fc_tile_width = 0, fc_tile_height = 0, fc_search_range = 0, fc_point_count = 0,
           fc_iterations = 0, fc_grid_x0 = 0, fc_grid_y0 = 0, fc_grid_span_x = 0, fc_grid_span_y = 0, fc_roi_x0 = 0,
           fc_roi_y0 = 0, fc_roi_width = 0, fc_roi_height = 0, fc_calc_param_a = 0, fc_calc_param_b = 0,
           fc_calc_param_c = 0, fc_window = 0, fc_level_mask = 0, fc_aux_window = 0, fc_aux_level_mask = 0,
           fc_grid_points = 0, fc_grid_step_x = 0, fc_grid_step_y = 0, fc_est_step_x = 0, fc_est_step_y = 0,
           fc_est_x0 = 0, fc_est_y0 = 0, fc_follow_word = 0, fc_err_output = 0, fc_point_output = 0;

  // Engine registers.
  uint32_t cur_level = 0, part_index = 0, part_last = 0, part_loaded = 0, row_index = 0, row_loaded = 0, iter_index = 0,
           iter_last = 0, fc_index = 0, extra_iter = 0, level_start = 1, aux_mode = 0;
  uint8_t row_done = 0, part_done = 0, parts_exhausted = 0, done = 0;
  std::array<uint32_t, 4> roi_reg{};
  std::array<uint32_t, 10> roipart_in{};
  std::array<uint32_t, 9> param_reg{};
  std::array<uint32_t, 10> sample_reg{};
  std::array<uint32_t, 13> calc_roi{};
  std::array<uint32_t, 12> calc_in{};
  std::array<uint32_t, 16> roi_out{}, roi_next{}, roi_cur{};
  std::array<uint32_t, 4> next_roi{};
  StoreOperands store_in;
  LoadPtOperands loadpt_in;
  uint64_t store_aux_err_addr = 0, store_final_err_addr = 0, fc_cur_addr = 0, fc_load_addr = 0;
  uint16_t check16_fc_flags = 0, check16_cfg_flags = 0;
  std::array<uint32_t, 4> trailer_read{};

  // Source ring registers.
  uint32_t ls_col = 0, ls_group = 0, ls_free_ptr = 0, ls_slot_count = 0, ls_slot_base = 0, loadsrc_bufAvailable = 0,
           ls_tag = 0, ls_window = 0, ls_chunks = 0, ls_slots = 0, newBatchFree = 1, ls_final = 1;

  // Calculation registers.
  uint32_t calc_level = 5, calc_row = 0, calc_iter = 0, calc_src_slot = 0, calc_src_row = 0, calc_done_count = 0;
  Box conv_box, track_box;
  uint32_t iter_skip = 0;
  int32_t src_x0 = 0, src_y0 = 0, src_width = 0, src_last_row = 0, dst_x0 = 0, dst_y0 = 0, dst_width = 0,
          dst_height = 0;
  uint32_t edge_left = 0, edge_top = 0, edge_right = 0, edge_bottom = 0, calc_search_range = 0;

  // Tables and buffers.
  std::vector<Word128> in_points = std::vector<Word128>(kPointWords);
  std::vector<Word128> out_points = std::vector<Word128>(kPointWords);
  std::vector<Word128> final_err_table = std::vector<Word128>(kErrorWords);
  std::vector<Word128> aux_err_table = std::vector<Word128>(kErrorWords);
  std::vector<uint32_t> point_ring = std::vector<uint32_t>(kRingSize);
  std::vector<uint32_t> img_src = std::vector<uint32_t>(kImageElements);
  std::vector<uint32_t> img_dst0 = std::vector<uint32_t>(kImageElements);
  std::vector<uint32_t> img_dst1 = std::vector<uint32_t>(kImageElements);
  std::vector<Word128> inst_buf = std::vector<Word128>(kInstructions);
  std::deque<Beat> src_beats;
};

/// The registers of the partition and calculation stages that live once per process: they carry
/// over from one run and one unit to the next.
struct StageRegisters {
  std::array<uint32_t, 72> rp_bin_pos{};
  uint32_t rp_part_count = 0, rp_tiled = 0, rp_cursor = 0;
  uint32_t rp_box_x0 = 0, rp_box_y0 = 0, rp_box_w = 0, rp_box_h = 0;
  std::array<uint32_t, 13> calc_window_latch{};
  uint32_t ring_pos = 0, ring_pending = 0;
  std::array<std::array<int32_t, 3>, 25> grad_rows{};
  int32_t sum_gxx = 0, sum_gxy = 0, sum_gyy = 0, sum_bx = 0, sum_by = 0;
  int32_t aux_gxx = 0, aux_gxy = 0, aux_gyy = 0;
};
StageRegisters& Stage();

/// The 32 instructions of the embedded program.
const std::array<Word128, 32>& EmbeddedProgram();

/// Runs the engine from instruction 0 until `done` and returns the run's status.
int64_t RunEngine(OpticalFlowUnit& unit);

// Memory transfers.
void DecodeFunccall(OpticalFlowUnit& unit);
void LoadPoints(OpticalFlowUnit& unit);
/// Appends the beats of a rectangle; bytes at or past `end` (the end of the image the rectangle
/// lies in, 0 for none) read as 0.
void ReadRectangle(std::deque<Beat>& queue, uint64_t address, uint32_t row_bytes, uint32_t rows, uint32_t pitch,
                   uint64_t end = 0);
struct SourceOperands {
  uint32_t x0, y0, width, height, pitch, tag, window;
  uint64_t base;
  uint64_t end = 0;  // the end of the level's image
};
void LoadSourceRows(OpticalFlowUnit& unit, const SourceOperands& op);
struct DestinationOperands {
  uint32_t x0, y0, width, height, pitch, select;
  uint64_t base;
  uint64_t end = 0;  // the end of the level's image
};
void LoadDestinationWindow(OpticalFlowUnit& unit, const DestinationOperands& op);
void StoreResults(OpticalFlowUnit& unit, const StoreOperands& op);
void WriteTable(const std::vector<Word128>& table, uint32_t count, uint64_t destination, uint32_t block_trailer,
                uint32_t last_call, uint32_t chain_trailer, bool clear_top_bits = false);
/// The point words of a list of n points: ((n + 2)·2731) >> 13.
uint32_t PointWords(uint32_t n);

// Partition and calculation.
void RoiPartition(OpticalFlowUnit& unit);
void CalcStep(OpticalFlowUnit& unit);

struct CalcPoint {
  int32_t x = 0, y = 0, est_x = 0, est_y = 0;
  uint32_t est_status = 0, keep = 0, slot = 0, word = 0, end = 0;
};
void TrackPoints(OpticalFlowUnit& unit, const std::vector<CalcPoint>& list);
uint32_t MirrorIndex(int32_t a, int32_t b);
int32_t DivSat22(int64_t a, int64_t b);
int32_t Saturate20(int32_t v);
void WritePointSlot(Word128& word, uint32_t slot, uint64_t value42);
void WriteSlotStatus(Word128& word, uint32_t slot, uint32_t status);

/// The result of one normal-pass solve.
struct SolveResult {
  int32_t est_x, est_y;
  uint32_t status;
  int32_t response;
};
struct SolveInputs {
  int32_t sum_gxx, sum_gxy, sum_gyy, sum_bx, sum_by, aux_gxx, aux_gxy, aux_gyy;
};
SolveResult SolveStep(const OpticalFlowUnit& unit, int32_t est_x, int32_t est_y, uint32_t keep, uint32_t level,
                      const SolveInputs& sums);

}  // namespace qxsim_of
