// The optical-flow unit's instruction engine: fetch and decode, the set, check and jump
// instructions, the embedded program and the run's final status.
#include <iostream>

#include "runtime/base/status.h"
#include "sim/optical_flow/optical_flow_unit.h"

namespace qxsim_of {

// The registers sit in a function-local static built on the first call, so callers across the
// process share one object and see whatever an earlier user left in it.
StageRegisters& Stage() {
  static StageRegisters registers;
  return registers;
}

namespace {

// Arguments run from the most significant 32 bits down, while w[0] holds the least significant, so
// the order is reversed on storing. Hex(0x80000000, 0, 0, 0) sets bit 127 and reads back as opcode
// 16 from bits 123 to 127.
Word128 Hex(uint32_t w3, uint32_t w2, uint32_t w1, uint32_t w0) {
  Word128 word;
  word.w = {w0, w1, w2, w3};
  return word;
}

}  // namespace

// Five nested loops, each closed by an opcode 2 jump on its loop_cond entry: iterations at indices
// 19 to 21, rows 18 to 23, parts 11 to 25, levels 6 to 26 and function calls 0 to 30. Index 31
// ends the run. Jump targets are absolute indices, so inserting or removing an entry means
// encoding the targets beyond it again. A target starts at bit 7 of the second argument: 0x980 >>
// 7 = 19.
const std::array<Word128, 32>& EmbeddedProgram() {
  static const std::array<Word128, 32> program = {
      Hex(0x80000000, 0, 0, 0),          Hex(0x7a000000, 0, 0, 0),          Hex(0x18000000, 0, 0, 0),
      Hex(0x20000000, 0, 0, 0),          Hex(0x88000000, 0, 0, 0),          Hex(0x7a200000, 0, 0, 0),
      Hex(0x28000000, 0, 0, 0),          Hex(0xa8000000, 0, 0, 0),          Hex(0x7aa00000, 0, 0, 0),
      Hex(0x98000000, 0, 0, 0),          Hex(0x7a600000, 0, 0, 0),          Hex(0x30000000, 0, 0, 0),
      Hex(0x28000000, 0, 0, 0),          Hex(0xa8000000, 0, 0, 0),          Hex(0x7aa00000, 0, 0, 0),
      Hex(0x98000000, 0, 0, 0),          Hex(0x90000000, 0, 0, 0),          Hex(0x7a400000, 0, 0, 0),
      Hex(0x90000000, 0, 0, 0),          Hex(0xb0000000, 0, 0, 0),          Hex(0x7ac00000, 0, 0, 0),
      Hex(0x10000000, 0x00000980, 0, 0), Hex(0x7a400000, 0, 0, 0),          Hex(0x10800000, 0x00000900, 0, 0),
      Hex(0x7a600000, 0, 0, 0),          Hex(0x11000000, 0x00000580, 0, 0), Hex(0x11800000, 0x00000300, 0, 0),
      Hex(0x40000000, 0, 0, 0),          Hex(0xa0000000, 0, 0, 0),          Hex(0x7a800000, 0, 0, 0),
      Hex(0x12000000, 0, 0, 0),          Hex(0x08000000, 0, 0, 0),
  };
  return program;
}

namespace {

// A level above 4 reads as zero instead of running past the array. Check22 steps cur_level modulo
// 8, a wider range than the five layers.
uint32_t LayerValue(const std::array<uint32_t, 5>& values, uint32_t level) { return level < 5 ? values[level] : 0; }
uint64_t LayerAddress(const std::array<uint64_t, 5>& values, uint32_t level) { return level < 5 ? values[level] : 0; }

// The end of the current level's image in one of the pyramids: its rows at the level's pitch.
uint64_t LayerEnd(const OpticalFlowUnit& u, const std::array<uint64_t, 5>& pyramid) {
  const uint64_t base = LayerAddress(pyramid, u.cur_level);
  // A layer without an address gets the end 0, not the bare image size. Otherwise the end is
  // exclusive: base 0x1000, pitch 64 and 48 rows give 0x1000 + 3072 = 0x1c00.
  if (base == 0) return 0;
  return base +
         static_cast<uint64_t>(LayerValue(u.layer_stride, u.cur_level)) * LayerValue(u.layer_height, u.cur_level);
}

// fc_index counts from zero, so with three calls this holds at index 2. Check code 20 advances the
// index, so the marker checks and the store have to ask before it runs.
bool LastCall(const OpticalFlowUnit& u) { return u.fc_index + 1 == u.fc_count; }

// Writes a message only. The status words and done stay as they are, so the run goes on and the
// caller decides what the rejected instruction leaves undone.
void Malformed(const char* what) {
  std::cerr << "[QXSim][ERROR] malformed " << what << ", should not set by inst fields." << std::endl;
}

void InvalidInstruction(OpticalFlowUnit& u, uint32_t pc, const Word128& word) {
  // An index past the buffer has no slot whose address could be taken, so null is printed for it.
  const void* address = pc < kInstructions ? static_cast<const void*>(&u.inst_buf[pc]) : nullptr;
  std::cerr << "[QXSim][ERROR]: invalid instruction operation code encountered!" << std::endl;
  std::cerr << "[QXSim][ERROR]: instruction address: " << address << std::endl;
  std::cerr << "[QXSim][ERROR]: instruction index: " << pc << std::endl;
  std::cerr << "[QXSim][ERROR]: instruction binary: ";
  WriteWordHex(std::cerr, word);
  std::cerr << std::endl;
  // The run cannot go on: a configuration error of the program.
  SetStatusBit(u.cfg_error_word, 13, 1);
  u.done = 1;
}

// Validates the decoded call, then sets the loop counters to the start of its first level. The
// counters are set even after a failed check; done is what stops RunEngine before the next
// instruction.
void Check16(OpticalFlowUnit& u) {
  uint16_t& f = u.check16_fc_flags;
  if (u.fc_point_count == 0) f |= 1u << 14;
  // Levels are worked downwards, from fc_start_level to fc_end_level, so the start may not be the
  // smaller number.
  if (u.fc_start_level < u.fc_end_level) f |= 1u << 13;
  if (u.fc_iterations == 0) f |= 1u << 12;
  if (u.fc_window > 23) f |= 1u << 11;
  if (u.fc_aux_window != 3 && u.fc_aux_window != 5) f |= 1u << 10;
  // Together with the two checks above, an accepted window lies between the aux window (3 or 5)
  // and 23.
  if (u.fc_window < u.fc_aux_window) f |= 1u << 9;
  if (u.fc_point_output == 0 && u.fc_err_output == 1) f |= 1u << 8;
  // The unit's tables hold 5000 points and its partition divides by the tile sizes.
  // Levels above 4 have no image layer.
  if (u.fc_point_count > 5000 || u.fc_tile_width == 0 || u.fc_tile_height == 0 || u.fc_start_level > 4) {
    f |= 1u << 3;
  }
  u.fc_error_word |= f;
  if (f != 0) u.done = 1;
  for (uint32_t l = 0; l < 5; ++l) {
    // Layers the call does not visit may be empty. For visited ones a zero height sets bit 1 + l
    // and a zero width bit 6 + l, so level 2 reports in bits 3 and 8.
    if (l < u.fc_end_level || l > u.fc_start_level) continue;
    if (u.layer_height[l] == 0) u.check16_cfg_flags |= static_cast<uint16_t>(1u << (1 + l));
    if (u.layer_width[l] == 0) u.check16_cfg_flags |= static_cast<uint16_t>(1u << (6 + l));
    if (u.layer_height[l] == 0 || u.layer_width[l] == 0) u.done = 1;
  }
  u.cfg_error_word |= u.check16_cfg_flags;
  // Grid points bring no point trailer to compare, so the closing marker of the last call is
  // checked here. Check17 does it for listed points and raises the same bit 2.
  if (LastCall(u) && u.fc_grid_points == 1 && u.fc_follow_word != u.marker_word[2]) {
    SetStatusBit(u.fc_error_word, 2, 1);
    u.done = 1;
  }
  u.cur_level = u.fc_start_level;
  u.part_index = u.part_loaded = 0;
  u.row_index = u.row_loaded = 0;
  u.iter_index = 0;
  u.level_start = 1;
  // Index of the last iteration in a 4-bit counter: 5 iterations give 4. Check21 works it out
  // again for each part, adding the extra iteration.
  u.iter_last = (u.fc_iterations - 1) & 15;
  u.aux_mode = u.fc_aux_level_mask != 0 && u.fc_point_output == 0 ? 1 : 0;
  // Opcode 16 fetches from fc_load_addr, so this makes the next fetch take the following call.
  u.fc_load_addr = u.fc_next_addr;
}

// Compares the markers behind listed points; grid calls skip all three tests. The estimates marker
// counts only when estimates are present and aux mode is off, the closing one only on the last
// call. They report in bits 0, 1 and 2.
void Check17(OpticalFlowUnit& u) {
  uint32_t m0 = 0;
  uint32_t m1 = 0;
  uint32_t m2 = 0;
  if (u.fc_grid_points == 0) {
    m0 = u.trailer_read[0] != u.marker_word[0];
    if (u.fc_has_estimates && !u.aux_mode) m1 = u.trailer_read[1] != u.marker_word[1];
  }
  if (LastCall(u) && u.fc_grid_points == 0) m2 = u.trailer_read[2] != u.marker_word[2];
  // Sticky: a mismatch sets its bit, nothing clears one.
  u.fc_error_word |= static_cast<uint16_t>(m0 | m1 << 1 | m2 << 2);
  if (m0 || m1 || m2) u.done = 1;
}

// Takes over the result of opcode 21 and prepares the load flags for the next part. The first
// check of a level also clears the part flags and consumes level_start, which opcode 21 must have
// seen before.
void Check21(OpticalFlowUnit& u) {
  if (u.level_start) {
    u.parts_exhausted = u.part_done = 0;
    u.level_start = 0;
    u.row_done = 0;
  } else {
    u.row_done = 0;
  }
  if (u.aux_mode) u.part_done = 1;
  if (!u.parts_exhausted) {
    u.roi_next = u.roi_out;
    // Entry 2 is turned from a row count into the index of the last row, the form that the row
    // tests in Check and Check22 compare with. 8 rows become 7.
    u.roi_next[2] = (u.roi_next[2] - 1) & 0x1ff;
    // With no parts at all, both done flags go up, so opcodes 18 and 19 load nothing.
    if (u.roi_next[3] == 0) {
      u.row_done = u.part_done = 1;
      u.part_last = 0;
    } else {
      u.part_last = (u.roi_next[3] - 1) & 0x7f;
    }
  }
  // When errors are output, the end level runs one iteration more. With 5 iterations, iter_last is
  // 5 there and 4 on the other levels.
  u.extra_iter = u.fc_err_output && u.cur_level == u.fc_end_level ? 1 : 0;
  u.iter_last = (u.fc_iterations - 1 + u.extra_iter) & 15;
  // Has to follow the block above, which would otherwise skip taking over roi_out. In aux mode one
  // partition per level is enough.
  if (u.aux_mode) u.parts_exhausted = 1;
  u.row_index = u.row_loaded = u.iter_index = 0;
}

// Advances iteration, row, part and level like an odometer: an inner counter wraps to zero before
// the next one moves. The loop conditions are taken from the old values first, so each is zero
// exactly on the last pass of its loop, which is where the program's jumps fall through.
void Check22(OpticalFlowUnit& u) {
  uint32_t i = u.iter_index;
  // Skips to the last regular iteration but keeps the extra one. With iter_last 5 and extra_iter
  // 1, i becomes 4, loop_cond[0] is 1 and one more pass follows.
  if (u.iter_skip) i = (u.iter_last - u.extra_iter) & 15;
  u.loop_cond[0] = (u.iter_last - i) & 0x1ff;
  u.loop_cond[1] = (u.roi_cur[2] - u.row_index) & 0x1ff;
  u.loop_cond[2] = (u.part_last - u.part_index) & 0x1ff;
  u.loop_cond[3] = (u.cur_level - u.fc_end_level) & 0x1ff;
  u.iter_index = (i + 1) & 15;
  if (i != u.iter_last) return;
  u.iter_index = 0;
  const uint32_t old_row = u.row_index;
  u.row_index = (u.row_index + 1) & 0x1ff;
  if (old_row != u.roi_cur[2]) return;
  u.row_index = u.row_loaded = 0;
  const uint32_t old_part = u.part_index;
  u.part_index = (u.part_index + 1) & 0x7f;
  if (old_part != u.part_last) return;
  u.part_index = u.part_loaded = 0;
  u.level_start = 1;
  // The region prepared for the next level replaces the current one before opcode 5 reads it again
  // at the top of the level loop.
  u.fc_roi_x0 = u.next_roi[0];
  u.fc_roi_y0 = u.next_roi[1];
  u.fc_roi_width = u.next_roi[2];
  u.fc_roi_height = u.next_roi[3];
  // After the end level the counter returns to the start level. loop_cond[3] was computed from the
  // old level and is already zero then.
  u.cur_level = u.cur_level == u.fc_end_level ? u.fc_start_level : (u.cur_level - 1) & 7;
}

void Check(OpticalFlowUnit& u, uint32_t code) {
  switch (code) {
    case 16:
      Check16(u);
      return;
    case 17:
      Check17(u);
      return;
    case 18:
      if (!u.row_done) {
        u.row_loaded = (u.row_loaded + 1) & 0x1ff;
        // roi_cur[2] is the last row's index, so the flag rises once the count passes it: with 8
        // rows, at 8 > 7.
        if (u.row_loaded > u.roi_cur[2]) u.row_done = 1;
      }
      return;
    case 19:
      if (!u.part_done) {
        u.part_loaded = (u.part_loaded + 1) & 0x7f;
        // roi_next[3] is a plain count, hence >= here. Once the parts are used up, opcode 21 stops
        // partitioning until the next level starts.
        if (u.part_loaded >= u.roi_next[3]) u.part_done = u.parts_exhausted = 1;
      }
      return;
    case 20:
      u.fc_index = (u.fc_index + 1) & 0x1ff;
      // loop_cond[4] holds the calls still to run: with three calls it goes 2, 1, 0. After the
      // last one, index and load address return to the first call.
      if (u.fc_index == u.fc_count) {
        u.loop_cond[4] = 0;
        u.loop_cond[5] = u.fc_count;
        u.fc_index = 0;
        u.fc_load_addr = u.fc_first_addr;
      } else {
        u.loop_cond[4] = (u.fc_count - u.fc_index) & 0x1ff;
      }
      return;
    case 21:
      Check21(u);
      return;
    case 22:
      Check22(u);
      return;
    default:
      std::cerr << "Invalid Instruction check!\n";
      SetStatusBit(u.cfg_error_word, 13, 1);
      u.done = 1;
  }
}

void Execute(OpticalFlowUnit& u, uint32_t& pc, const Word128& word) {
  const uint32_t opcode = ReadField(word, 123, 5);
  // Bit 122 selects the operand source: fields of the instruction itself when set, the unit's
  // registers when clear. Opcodes that work on memory addresses reject the field form.
  const bool fields = ReadBit(word, 122) != 0;
  auto field = [&](uint32_t p, uint32_t width) { return ReadField(word, p, width); };
  switch (opcode) {
    case 1:
      u.done = 1;
      return;
    case 2: {
      const uint32_t k = field(119, 3);
      const uint32_t value = field(103, 16);
      const uint32_t target = field(71, 32);
      const uint32_t cond = k < 6 ? u.loop_cond[k] : k == 6 ? u.inst_count : 0;
      // Jumps while the condition differs from the value. RunEngine increments pc after each
      // instruction, hence the minus one; target 0 wraps to the largest uint32_t and back to 0.
      if (cond != value) pc = target - 1;
      return;
    }
    case 3: {
      // regs, pos and width are parallel arrays whose order is also that of param_reg, so an entry
      // has to be changed in all three. Opcodes 21 and 22 follow the same pattern.
      const uint32_t regs[9] = {u.fc_level_mask,     u.fc_calc_param_b, u.fc_aux_window,
                                u.fc_aux_level_mask, u.fc_window,       u.fc_calc_param_a,
                                u.fc_calc_param_c,   u.fc_start_level,  u.fc_end_level};
      const uint32_t pos[9] = {117, 101, 98, 93, 88, 80, 56, 53, 50};
      const uint32_t width[9] = {5, 16, 3, 5, 5, 8, 24, 3, 3};
      for (int k = 0; k < 9; ++k) u.param_reg[k] = fields ? field(pos[k], width[k]) : regs[k];
      return;
    }
    case 4: {
      const uint32_t regs[10] = {u.fc_grid_x0,     u.fc_grid_y0,     u.fc_est_x0,      u.fc_est_y0,
                                 u.fc_grid_span_x, u.fc_grid_span_y, u.fc_grid_step_x, u.fc_grid_step_y,
                                 u.fc_est_step_x,  u.fc_est_step_y};
      for (uint32_t k = 0; k < 10; ++k) u.sample_reg[k] = fields ? field(111 - 11 * k, 11) : regs[k];
      return;
    }
    case 5: {
      const uint32_t regs[4] = {u.fc_roi_x0, u.fc_roi_y0, u.fc_roi_width, u.fc_roi_height};
      const uint32_t pos[4] = {111, 100, 89, 78};
      for (int k = 0; k < 4; ++k) u.roi_reg[k] = fields ? field(pos[k], 11) : regs[k];
      return;
    }
    case 6: {
      // The part loaded ahead becomes the current one. This must come before the next opcode 21
      // and its check, which overwrite roi_next with the part after it.
      u.roi_cur = u.roi_next;
      for (uint32_t k = 0; k < 13; ++k) {
        if (!fields) {
          u.calc_roi[k] = k < 12 ? u.roi_cur[4 + k] : u.fc_search_range;
        } else if (k < 8) {
          u.calc_roi[k] = field(111 - 11 * k, 11);
        } else if (k < 12) {
          u.calc_roi[k] = field(33 - (k - 8), 1);
        } else {
          u.calc_roi[k] = field(25, 5);
        }
      }
      return;
    }
    case 8:
      if (fields) {
        Malformed("set store param address");
        u.store_aux_err_addr = u.store_final_err_addr = 0;
      } else {
        u.store_aux_err_addr = u.fc_aux_err_addr;
        u.store_final_err_addr = u.fc_final_err_addr;
      }
      return;
    case 15:
      Check(u, field(117, 5));
      return;
    case 16:
      if (fields) {
        Malformed("function call address");
        return;
      }
      u.fc_cur_addr = u.fc_load_addr;
      DecodeFunccall(u);
      return;
    case 17:
      if (fields) {
        Malformed("src pt address");
        return;
      }
      // The point data starts 64 bytes in, behind the four 16-byte words of the call.
      u.loadpt_in = {u.fc_cur_addr + 64, u.fc_point_count, u.fc_grid_points, u.fc_has_estimates, u.aux_mode};
      LoadPoints(u);
      return;
    case 18: {
      if (fields) {
        Malformed("load src address");
        return;
      }
      if (u.row_done) return;
      // The row number sits above a flag for the last row: with last row 7, row 3 gives 6 and row
      // 7 gives 15.
      const uint32_t tag = ((u.row_loaded << 1) + (u.row_loaded == u.roi_cur[2] ? 1 : 0)) & 0x1ff;
      const SourceOperands op = {u.roi_cur[4],
                                 u.roi_cur[5],
                                 u.roi_cur[6],
                                 u.roi_cur[7],
                                 LayerValue(u.layer_stride, u.cur_level),
                                 tag,
                                 u.fc_window,
                                 LayerAddress(u.src_layer_addr, u.cur_level),
                                 LayerEnd(u, u.src_layer_addr)};
      LoadSourceRows(u, op);
      return;
    }
    case 19: {
      if (fields) {
        Malformed("load dst address");
        return;
      }
      if (u.part_done) return;
      // Uses roi_next, not roi_cur, because destination windows are loaded one part ahead of the
      // calculation. The low bit of part_loaded alternates between parts, and opcode 22 passes the
      // low bit of part_index to match.
      const DestinationOperands op = {u.roi_next[8],
                                      u.roi_next[9],
                                      u.roi_next[10],
                                      u.roi_next[11],
                                      LayerValue(u.layer_stride, u.cur_level),
                                      u.part_loaded & 1u,
                                      LayerAddress(u.dst_layer_addr, u.cur_level),
                                      LayerEnd(u, u.dst_layer_addr)};
      LoadDestinationWindow(u, op);
      return;
    }
    case 20:
      if (fields) {
        Malformed("store address");
        return;
      }
      // The third operand packs three flags: bit 0 point output, bit 1 error output, bit 2 a
      // nonzero aux level mask.
      u.store_in = {u.fc_out_pts_addr,
                    u.fc_point_count,
                    u.fc_point_output | (u.fc_err_output << 1) | (u.fc_aux_level_mask != 0 ? 4u : 0u),
                    u.marker_word[3],
                    LastCall(u) ? 1u : 0u,
                    u.marker_word[4]};
      StoreResults(u, u.store_in);
      return;
    case 21: {
      const uint32_t regs[10] = {u.cur_level,
                                 u.fc_point_count,
                                 u.fc_tile_width,
                                 u.fc_tile_height,
                                 u.fc_search_range,
                                 u.part_loaded,
                                 LayerValue(u.layer_width, u.cur_level) & 0x7ff,
                                 LayerValue(u.layer_height, u.cur_level) & 0x7ff,
                                 u.fc_window,
                                 u.aux_mode};
      const uint32_t pos[10] = {119, 106, 95, 84, 79, 72, 61, 50, 45, 44};
      const uint32_t width[10] = {3, 13, 11, 11, 5, 7, 11, 11, 5, 1};
      for (int k = 0; k < 10; ++k) u.roipart_in[k] = fields ? field(pos[k], width[k]) : regs[k];
      // level_start forces a partition even though parts_exhausted is still set from the level
      // before; Check21 clears that flag only afterwards.
      if (u.level_start || !u.parts_exhausted) RoiPartition(u);
      return;
    }
    case 22: {
      const uint32_t regs[12] = {u.roi_cur[0],
                                 u.roi_cur[1],
                                 u.cur_level,
                                 u.row_index,
                                 u.iter_index,
                                 u.iter_index == ((u.extra_iter + u.fc_iterations - 1) & 15) ? 1u : 0u,
                                 u.part_index & 1u,
                                 u.layer_height[0] & 0x7ff,
                                 u.layer_width[0] & 0x7ff,
                                 u.fc_err_output && u.cur_level == u.fc_end_level ? 1u : 0u,
                                 u.fc_point_output,
                                 0};
      const uint32_t pos[12] = {109, 96, 93, 84, 80, 79, 78, 67, 56, 55, 54, 53};
      const uint32_t width[12] = {13, 13, 3, 9, 4, 1, 1, 11, 11, 1, 1, 1};
      for (int k = 0; k < 12; ++k) u.calc_in[k] = fields ? field(pos[k], width[k]) : regs[k];
      CalcStep(u);
      return;
    }
    default:
      InvalidInstruction(u, pc, word);
  }
}

}  // namespace

// Runs the program until done is set, then turns the status words into a return code. A unit that
// is already done skips the loop and reports its stored status again.
int64_t RunEngine(OpticalFlowUnit& u) {
  if (!u.done) {
    // A count of function calls that the 9-bit call index cannot reach ends the run at once.
    if (u.fc_count == 0 || u.fc_count > 511) {
      SetStatusBit(u.fc_error_word, 3, 1);
      u.done = 1;
    }
    uint32_t pc = 0;
    while (!u.done) {
      // The buffer beyond the loaded program holds zero words, invalid instructions.
      const Word128 word = pc < kInstructions ? u.inst_buf[pc] : Word128{};
      if (pc >= kInstructions) {
        InvalidInstruction(u, pc, word);
        break;
      }
      Execute(u, pc, word);
      ++pc;
    }
  }
  // Configuration errors take precedence: with both words nonzero, only this one is reported.
  if (u.cfg_error_word != 0) {
    std::cerr << "[QXSim][ERROR] optical flow config error. " << std::endl;
    return qxrtErrorInvalidConfig;
  }
  if (u.fc_error_word != 0) {
    std::cerr << "[QXSim][ERROR] optical flow function call error. " << std::endl;
    return qxrtErrorInvalidFunccall;
  }
  return qxrtSuccess;
}

}  // namespace qxsim_of
