// The optical-flow unit's memory transfers: function-call records, points, the source ring, the
// destination windows and the stored results.
#include <algorithm>
#include <cstring>

#include "sim/optical_flow/optical_flow_unit.h"

namespace qxsim_of {

namespace {

// Addresses are host pointers. Copying with memcpy allows any alignment, but all 16 bytes must be
// readable.
Word128 ReadWord(uint64_t address) {
  Word128 word;
  std::memcpy(word.w.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), 16);
  return word;
}

void WriteWord(uint64_t address, const Word128& word) {
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), word.w.data(), 16);
}

uint32_t ReadU32(uint64_t address) {
  uint32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), 4);
  return v;
}

uint64_t ReadAddressAt(uint64_t list, uint32_t index) {
  // A missing list yields address 0, which WriteTable takes as nothing to store.
  if (list == 0) return 0;
  uint64_t v = 0;
  std::memcpy(&v, reinterpret_cast<const void*>(static_cast<uintptr_t>(list + 8ull * index)), 8);
  return v;
}

// Sets every slot's status of a point word to binary 10 (valid, not converged).
Word128 WithValidStatus(Word128 word) {
  for (uint32_t slot = 0; slot < 3; ++slot) WriteField(word, 42 * slot + 40, 2, 2);
  WriteField(word, 126, 2, 0);
  return word;
}

}  // namespace

// Rounds n / 3 up, three points to a word: 4 points give 6 * 2731 / 8192 = 2 words, and 5000 give
// 1667, the size of the point tables.
uint32_t PointWords(uint32_t n) { return static_cast<uint32_t>((static_cast<int64_t>(n) + 2) * 2731 / 8192); }

// Unpacks the 64-byte record at fc_cur_addr into the fc_ registers and finds where the next record
// begins. fc_cur_addr and fc_index must already belong to this call, since the output addresses
// are looked up by index.
void DecodeFunccall(OpticalFlowUnit& u) {
  Word128 w[4];
  for (int i = 0; i < 4; ++i) w[i] = ReadWord(u.fc_cur_addr + 16ull * i);
  u.fc_tile_width = ReadField(w[0], 116, 11);
  u.fc_tile_height = ReadField(w[0], 104, 11);
  u.fc_grid_x0 = ReadField(w[0], 91, 11);
  u.fc_grid_y0 = ReadField(w[0], 78, 11);
  u.fc_grid_span_x = ReadField(w[0], 65, 11);
  u.fc_grid_span_y = ReadField(w[0], 52, 11);
  u.fc_roi_x0 = ReadField(w[0], 39, 11);
  u.fc_roi_y0 = ReadField(w[0], 26, 11);
  u.fc_roi_width = ReadField(w[0], 13, 11);
  u.fc_roi_height = ReadField(w[0], 0, 11);
  u.fc_level_mask = ReadField(w[1], 123, 5);
  u.fc_calc_param_a = ReadField(w[1], 91, 8);
  u.fc_calc_param_b = ReadField(w[1], 59, 16);
  u.fc_aux_window = ReadField(w[1], 56, 3);
  u.fc_aux_level_mask = ReadField(w[1], 51, 5);
  u.fc_err_output = ReadField(w[1], 50, 1);
  u.fc_window = ReadField(w[1], 45, 5);
  u.fc_start_level = ReadField(w[1], 42, 3);
  u.fc_end_level = ReadField(w[1], 39, 3);
  u.fc_point_count = ReadField(w[1], 23, 13);
  u.fc_search_range = ReadField(w[1], 15, 5);
  u.fc_iterations = ReadField(w[1], 11, 4);
  u.fc_grid_points = ReadField(w[1], 10, 1);
  u.fc_has_estimates = ReadField(w[1], 9, 1);
  u.fc_point_output = ReadField(w[1], 8, 1);
  u.fc_calc_param_c = ReadField(w[2], 64, 24);
  u.fc_grid_step_x = ReadField(w[3], 108, 11);
  u.fc_grid_step_y = ReadField(w[3], 88, 11);
  u.fc_est_step_x = ReadField(w[3], 68, 11);
  u.fc_est_step_y = ReadField(w[3], 48, 11);
  u.fc_est_x0 = ReadField(w[3], 28, 11);
  u.fc_est_y0 = ReadField(w[3], 8, 11);
  u.fc_out_pts_addr = ReadAddressAt(u.out_pts_addr_list, u.fc_index);
  u.fc_aux_err_addr = ReadAddressAt(u.aux_err_addr_list, u.fc_index);
  u.fc_final_err_addr = ReadAddressAt(u.final_err_addr_list, u.fc_index);
  const uint64_t q = PointWords(u.fc_point_count);
  // Grid calls carry no point lists; others carry one, or two with estimates. Each list is q point
  // words and a 16-byte trailer, so 4 points with estimates put the next record at 64 + 2 * (32 +
  // 16) = 160 bytes.
  const uint64_t n = u.fc_grid_points ? 0 : u.fc_has_estimates + 1;
  u.fc_next_addr = u.fc_cur_addr + 64 + n * (16 * q + 16);
  u.fc_follow_word = ReadU32(u.fc_cur_addr + 64);
  // This must follow the field decoding because it replaces the level mask, iterations, window and
  // level range just read.
  if (u.fc_aux_level_mask != 0 && u.fc_point_output == 0) {
    const uint32_t m = u.fc_aux_level_mask;
    u.fc_level_mask = m;
    u.fc_iterations = 1;
    u.fc_window = u.fc_aux_window;
    // The lowest set bit among bits 1 to 4 picks the level, and bit 0 counts only when none of
    // them is set: mask 12 gives 2, mask 3 gives 1, mask 1 gives 0. Start and end are equal, so a
    // single level remains.
    const uint32_t level = (m & 2) ? 1 : (m & 4) ? 2 : (m & 8) ? 3 : (m & 16) ? 4 : 0;
    u.fc_start_level = u.fc_end_level = level;
  }
}

// Fills in_points with the source positions and out_points with the starting estimates, either
// from lists in memory or from a generated grid, then clears the error tables for the new call.
void LoadPoints(OpticalFlowUnit& u) {
  const LoadPtOperands& op = u.loadpt_in;
  const uint32_t w = PointWords(op.count) & 0x7ff;
  // The tables hold 1667 point words: words past them are neither read into nor written.
  const uint32_t kept = w < kPointWords ? w : static_cast<uint32_t>(kPointWords);
  if (op.grid == 0) {
    const bool read_estimates = op.estimates == 1 && op.aux == 0;
    for (uint32_t k = 0; k < kept; ++k) {
      Word128 word = ReadWord(op.address + 16ull * k);
      WriteField(word, 126, 2, 0);
      u.in_points[k] = word;
      // An aux call starts from zeroed output. Without estimates the source point itself is the
      // first guess; with them out_points is left for the second list below.
      if (op.aux == 1) {
        u.out_points[k] = Word128{};
      } else if (op.estimates == 0) {
        u.out_points[k] = WithValidStatus(word);
      }
    }
    // Trailers are located with w, not kept, because the list in memory keeps its full length even
    // where the table is cut off.
    u.trailer_read[0] = ReadU32(op.address + 16ull * w);
    u.trailer_read[1] = 0;
    // Without a second list, the word after the trailer is already the one that follows the data.
    // With one, that place holds the first estimate, so the value is read after the second trailer
    // instead.
    u.trailer_read[2] = read_estimates ? 0 : ReadU32(op.address + 16ull * (w + 1));
    u.trailer_read[3] = 0;
    if (read_estimates) {
      const uint64_t block = op.address + 16ull * (w + 1);
      for (uint32_t k = 0; k < kept; ++k) u.out_points[k] = WithValidStatus(ReadWord(block + 16ull * k));
      u.trailer_read[1] = ReadU32(block + 16ull * w);
      u.trailer_read[2] = ReadU32(block + 16ull * (w + 1));
    }
  } else {
    const uint32_t gx0 = u.sample_reg[0], gy0 = u.sample_reg[1], ex0 = u.sample_reg[2], ey0 = u.sample_reg[3];
    const uint32_t span_x = u.sample_reg[4], step_x = u.sample_reg[6], step_y = u.sample_reg[7];
    const uint32_t est_step_x = u.sample_reg[8], est_step_y = u.sample_reg[9];
    uint32_t x = gx0, y = gy0, ex = ex0, ey = ey0;
    const uint32_t x_end = (gx0 + span_x) & 0x7ff;
    for (uint32_t k = 0; k < kept; ++k) {
      Word128 in;
      Word128 est;
      for (uint32_t slot = 0; slot < 3; ++slot) {
        // Coordinates carry 8 fraction bits, so whole grid pixels are shifted up by 8.
        WriteField(in, 42 * slot, 20, static_cast<uint64_t>(x) << 8);
        WriteField(in, 42 * slot + 20, 20, static_cast<uint64_t>(y) << 8);
        WriteField(est, 42 * slot, 20, static_cast<uint64_t>(ex) << 8);
        WriteField(est, 42 * slot + 20, 20, static_cast<uint64_t>(ey) << 8);
        WriteField(est, 42 * slot + 40, 2, 2);
        x = (x + step_x) & 0x7ff;
        ex = (ex + est_step_x) & 0x7ff;
        // The end of a row is judged by x alone, and the estimate grid restarts its row at the
        // same moment. Start 10, span 30 and step 10 give 10, 20, 30, then a new row. Rows run on
        // across word boundaries, and nothing limits y: only the word count ends the grid.
        if (x >= x_end) {
          x = gx0;
          ex = ex0;
          y = (y + step_y) & 0x7ff;
          ey = (ey + est_step_y) & 0x7ff;
        }
      }
      u.in_points[k] = in;
      u.out_points[k] = op.aux == 1 ? Word128{} : op.estimates == 1 ? est : in;
    }
  }
  // One error word serves two point words, the same rounding StoreResults uses; 1667 point words
  // need 834.
  const uint32_t half = (w + 1) / 2;
  for (uint32_t k = 0; k < half && k < kErrorWords; ++k) {
    u.final_err_table[k] = Word128{};
    u.aux_err_table[k] = Word128{};
  }
}

void ReadRectangle(std::deque<Beat>& queue, uint64_t address, uint32_t row_bytes, uint32_t rows, uint32_t pitch,
                   uint64_t end) {
  const uint32_t chunks = (row_bytes + 15) / 16;
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < chunks; ++j) {
      Beat beat;
      const uint64_t at = address + static_cast<uint64_t>(i) * pitch + 16ull * j;
      // With an end given, a beat that crosses it copies only the bytes before it, and a beat
      // wholly past it keeps the zeros it was created with.
      if (end == 0 || at + 16 <= end) {
        beat.data = ReadWord(at);
      } else if (at < end) {
        // A window past the level's last row (a region left by a level without tracked points)
        // reads zeros there, never past the image.
        uint8_t bytes[16] = {};
        std::memcpy(bytes, reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), end - at);
        std::memcpy(beat.data.w.data(), bytes, 16);
      }
      // Only the final beat is flagged. A rectangle with no rows or no chunks queues nothing, so
      // callers cannot count on seeing the flag.
      beat.last = i + 1 == rows && j + 1 == chunks;
      queue.push_back(beat);
    }
  }
}

namespace {

void WriteBeat(std::vector<uint32_t>& buffer, uint64_t element, const Word128& data) {
  for (uint32_t b = 0; b < 16; ++b) {
    const uint64_t at = element + b;
    // Each buffer element holds one byte: byte 6 comes from bits 16 to 23 of w[1]. Elements past
    // the buffer are skipped.
    if (at < buffer.size()) buffer[at] = (data.w[b / 4] >> (8 * (b % 4))) & 0xffu;
  }
}

}  // namespace

// Feeds the source window into img_src as a ring of rows, up to four rows per call. The queue and
// the ring position stay in the unit between calls, so one window is spread over several calls.
void LoadSourceRows(OpticalFlowUnit& u, const SourceOperands& op) {
  if (u.row_done) return;
  // A new window is opened only when the previous one's last beat was taken and its tag was marked
  // final by bit 0.
  if (u.ls_final && u.newBatchFree) {
    u.ls_window = op.window;
    u.ls_chunks = ((op.x0 + op.width + 15) / 16 - op.x0 / 16) & 0xfff;
    // The start is rounded down to 16 bytes, while the chunk count looks at x0 alone. The two
    // agree when y0 * pitch is a multiple of 16.
    const uint64_t start = op.base + ((static_cast<uint64_t>(op.y0) * op.pitch + op.x0) / 16) * 16;
    ReadRectangle(u.src_beats, start, u.ls_chunks * 16, op.height & 0xfff, op.pitch, op.end);
    u.ls_tag = op.tag;
    u.ls_slot_count = u.ls_slot_base = 0;
    u.newBatchFree = 0;
    // The ring holds 65536 / 16 = 4096 chunks, so rows of 4 chunks give 1024 row slots. The zero
    // test avoids a division by zero for an empty window.
    u.ls_slots = u.ls_chunks == 0 ? 0 : (4096 / u.ls_chunks) & 0x1fff;
    u.loadsrc_bufAvailable = u.ls_slots;
  }
  u.ls_final = u.ls_tag & 1;
  for (;;) {
    bool taken = false;
    Beat beat;
    // An empty queue counts as the last beat, so newBatchFree is set even if no flagged beat
    // arrives.
    beat.last = true;
    if (!u.src_beats.empty()) {
      beat = u.src_beats.front();
      u.src_beats.pop_front();
      taken = true;
    }
    if (u.newBatchFree == 0) u.newBatchFree = beat.last ? 1 : 0;
    if (op.tag != u.ls_tag) {
      u.ls_final = op.tag & 1;
      u.ls_tag = op.tag;
      // A changed tag gives rows back to the ring once ls_free_ptr is more than window + 2. With
      // window 21, pointer 24 frees 1 row and 28 frees 4, so 5 in total, which equals 28 - 21 - 2.
      if (u.ls_free_ptr > u.ls_window + 2) {
        const uint32_t grow = std::min<uint32_t>((u.ls_free_ptr - u.ls_window - 2) & 0x7ff, 4);
        u.loadsrc_bufAvailable = (u.loadsrc_bufAvailable + grow) & 0x1fff;
      }
      u.ls_free_ptr = (u.ls_free_ptr + 4) & 0x7ff;
    }
    // A full ring ends the instruction: the program let it overflow.
    if (u.loadsrc_bufAvailable == 0) return;
    if (taken) {
      WriteBeat(u.img_src, (static_cast<uint64_t>(u.ls_slot_base) + u.ls_col) * 16, beat.data);
      u.ls_col = (u.ls_col + 1) & 0x7f;
      if (u.ls_col == u.ls_chunks) {
        u.ls_col = 0;
        u.ls_slot_count = (u.ls_slot_count + 1) & 0x7ff;
        // ls_slots counts whole rows only, so going back to chunk 0 here means no row is split
        // across the end of the ring.
        if (u.ls_slot_count == u.ls_slots) {
          u.ls_slot_count = u.ls_slot_base = 0;
        } else {
          u.ls_slot_base = (u.ls_slot_base + u.ls_chunks) & 0x1ffff;
        }
        u.ls_group = (u.ls_group + 1) & 7;
        u.loadsrc_bufAvailable = (u.loadsrc_bufAvailable - 1) & 0x1fff;
        // Control returns after four complete rows, or earlier when the window's last row is done.
        if (u.ls_group == 4 || u.newBatchFree) {
          u.ls_group = 0;
          return;
        }
        continue;
      }
    }
    if (u.newBatchFree && u.ls_final) return;
    // Without a beat nothing changes any more: the loop could not end.
    if (!taken) return;
  }
}

// Loads the whole window in one call and stores its rows back to back, so row r starts at element
// r * chunks * 16, not at the image's pitch.
void LoadDestinationWindow(OpticalFlowUnit& u, const DestinationOperands& op) {
  if (u.part_done) return;
  const uint32_t chunks = ((op.x0 + op.width + 15) / 16 - op.x0 / 16) & 0x7f;
  std::deque<Beat> queue;
  const uint64_t start = op.base + ((static_cast<uint64_t>(op.y0) * op.pitch + op.x0) / 16) * 16;
  ReadRectangle(queue, start, chunks * 16, op.height & 0xfff, op.pitch, op.end);
  std::vector<uint32_t>& buffer = op.select == 1 ? u.img_dst1 : u.img_dst0;
  // Beats up to the one with the last flag; a window without one ends with the queue.
  for (uint32_t k = 0; !queue.empty(); ++k) {
    const Beat beat = queue.front();
    queue.pop_front();
    // The mask wraps at the buffer's 65536 elements, so a larger window would overwrite its own
    // start. RoiPartition compares its untiled window with this same limit.
    WriteBeat(buffer, (16ull * k) & 0xffff, beat.data);
    if (beat.last) break;
  }
}

void WriteTable(const std::vector<Word128>& table, uint32_t count, uint64_t destination, uint32_t block_trailer,
                uint32_t last_call, uint32_t chain_trailer, bool clear_top_bits) {
  if (destination == 0) return;  // an address that was never given (or was rejected)
  uint64_t at = destination;
  for (uint32_t k = 0; k < count; ++k, at += 16) {
    // Counts go up to 2047 words but the tables are shorter. Zero words fill the rest, which keeps
    // the trailer at destination + 16 * count.
    Word128 word = k < table.size() ? table[k] : Word128{};
    if (clear_top_bits) WriteField(word, 126, 2, 0);
    WriteWord(at, word);
  }
  Word128 trailer;
  trailer.w[0] = block_trailer;
  WriteWord(at, trailer);
  at += 16;
  // The destination needs room for count + 1 words, and for one more on the last call.
  if (last_call == 1) {
    Word128 chain;
    chain.w[0] = chain_trailer;
    WriteWord(at, chain);
  }
}

// The flags choose the outputs independently: bit 0 points, bit 1 final errors, bit 2 aux errors.
// The error tables are half as long, rounded up, so 7 points make 3 point words and 2 error words.
void StoreResults(OpticalFlowUnit& u, const StoreOperands& op) {
  const uint32_t r = PointWords(op.count) & 0x7ff;
  if (op.flags & 1u) WriteTable(u.out_points, r, op.address, op.block_trailer, op.last_call, op.chain_trailer);
  if (op.flags & 2u) {
    WriteTable(u.final_err_table, (r + 1) >> 1, u.store_final_err_addr, op.block_trailer, op.last_call,
               op.chain_trailer);
  }
  if (op.flags & 4u) {
    WriteTable(u.aux_err_table, (r + 1) >> 1, u.store_aux_err_addr, op.block_trailer, op.last_call, op.chain_trailer,
               true);
  }
}

}  // namespace qxsim_of
