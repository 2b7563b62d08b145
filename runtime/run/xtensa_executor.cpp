// The DSP task executor of the host build.
#include "runtime/run/xtensa_executor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/source_tag.h"
#include "runtime/base/status.h"
#include "runtime/base/tnx_driver.h"

#if QXDK_VARIANT_HOST

namespace qxdk {
namespace {

// Runs a DSP task on the host: qxrtXtensaForward copies the task data into one reused buffer,
// walks its nodes and hands each parameter block to RunFunccalls, Pool or Scatter by node type.
// Parameter blocks are read at fixed byte offsets, and the addresses in them are DSP addresses
// that have to be turned back with Cpu() or by subtracting the bias. The first node that does not
// succeed ends the task, and what earlier nodes wrote stays. Error lines from the macro go to
// stdout and are flushed at once. The buffer and the core flag are shared by all calls without a
// lock, so calls must not overlap.
#define XTENSA_ERROR(function, ...)                                                                       \
  do {                                                                                                    \
    std::printf("[QXRT XTENSA][ERROR] (line %d in %s from %s): ", __LINE__, (function), QXRT_SOURCE_TAG); \
    std::printf(__VA_ARGS__);                                                                             \
    std::fflush(stdout);                                                                                  \
  } while (0)

// Undoes the bias; the result is a plain host pointer, and no range is checked here.
uint8_t* Cpu(uint64_t dsp) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(dsp - kDspAddressBias)); }

// Grows to the longest task so far and does not shrink. A task's `local_copy` points into it, so
// that address holds only until a later call overwrites or resizes the buffer.
std::vector<uint8_t>* g_copy = nullptr;  // the growing copy of the task data
// Set by the first successful open, after which later function-call nodes skip opening. It stays
// false when both opens fail, so the next such node tries again.
bool g_cores_opened = false;

// Submits the records of a function-call node and waits for them. The block starts with the record
// count, and the records follow at offset 8; the caller has already checked that they all fit in
// the task data.
int32_t RunFunccalls(const uint8_t* params) {
  const uint32_t count = Rd32(params);
  std::vector<qxrt_funccall_t> records(count);
  // The addresses are patched in this copy, so the task data keeps its DSP addresses.
  std::memcpy(records.data(), params + 8, count * sizeof(qxrt_funccall_t));
  for (qxrt_funccall_t& record : records) {
    auto* bytes = reinterpret_cast<uint8_t*>(&record);
    // Byte offsets of the three 64-bit addresses in a record that carry the bias.
    for (uint32_t at : {16u, 1064u, 1072u}) {
      const uint64_t address = Rd64(bytes + at) - kDspAddressBias;
      std::memcpy(bytes + at, &address, 8);
    }
  }
  if (!g_cores_opened) {
    // Core 1 is tried only when core 0 fails to open. A failed open prints a line but does not by
    // itself fail the node.
    for (uint32_t core = 0; core < 2 && !g_cores_opened; ++core) {
      const int32_t opened = qx_tnx_core_open(core);
      if (opened == 0) {
        g_cores_opened = true;
      } else {
        XTENSA_ERROR("xtensa_open_core", "failed to open TNX core %u, return value = %i\n", core, opened);
      }
    }
  }
  bool failed = false;
  const int32_t set = qx_tnx_core_set_fc(records.data(), count, 1, 0);
  if (set != 0) {
    XTENSA_ERROR("qxrtXtensaForward", "cnn core set fc failed! ret = %d\n", set);
    failed = true;
  }
  // The wait runs even after a failed submission, so both lines can appear for one node. Only a
  // negative result counts as a failure here, whereas the submission fails on anything but 0.
  const int32_t waited = qx_tnx_core_wait_fc_done(1, 0x7fffffff);
  if (waited < 0) {
    XTENSA_ERROR("qxrtXtensaForward", "cnn core wait fc done failed! ret = %d\n", waited);
    failed = true;
  }
  // A failed submission is not a result: the task says so after the line.
  return failed ? qxrtErrorSimExecutorFail : qxrtSuccess;
}

// Takes 2x2 maxima with stride 2 over int8 planes, one 64x64 input tile to one 32x32 output tile
// at a time. All parameter checks come before the allocations, so a refusal has nothing to
// release.
int32_t Pool(const uint8_t* p) {
  const uint32_t batches = Rd32(p), planes = Rd32(p + 12), rows = Rd32(p + 20), pitch = Rd32(p + 24);
  const uint32_t in_per_batch = Rd32(p + 28), out_rows = Rd32(p + 76), out_pitch = Rd32(p + 80);
  const uint32_t out_per_batch = Rd32(p + 84);
  if (Rd32(p + 44) != 2) {
    XTENSA_ERROR("XtensaPool", "unsupported xtensa pool input layout %u\n", Rd32(p + 44));
    return qxrtErrorFunctionNotImplemented;
  }
  if (Rd32(p + 100) != 2) {
    XTENSA_ERROR("XtensaPool", "unsupported xtensa pool output layout %u\n", Rd32(p + 100));
    return qxrtErrorFunctionNotImplemented;
  }
  if (Rd32(p + 112) != 2 || Rd32(p + 116) != 2) {
    XTENSA_ERROR("XtensaPool", "unsupported xtensa pool kenrel %ux%u\n", Rd32(p + 112), Rd32(p + 116));
    return qxrtErrorFunctionNotImplemented;
  }
  if (Rd32(p + 128) != 2 || Rd32(p + 132) != 2) {
    XTENSA_ERROR("XtensaPool", "unsupported xtensa pool stride %ux%u\n", Rd32(p + 128), Rd32(p + 132));
    return qxrtErrorFunctionNotImplemented;
  }
  // Whole tiles are read and written: the pitches must leave room for them.
  if (pitch % 64 != 0 || out_pitch < pitch / 2 || out_rows != (rows + 1) / 2) {
    XTENSA_ERROR("XtensaPool", "unsupported xtensa pool pitch %ux%u\n", pitch, out_pitch);
    return qxrtErrorFunctionNotImplemented;
  }
  // The tile sizes in bytes: 64 * 64 and 32 * 32. An address of 0 means the allocation failed, and
  // then the other tile, if obtained, is given back.
  const uint64_t in_tile_address = tnx_cpumem_alloc(4096, 1);
  const uint64_t out_tile_address = tnx_cpumem_alloc(1024, 1);
  if (in_tile_address == 0 || out_tile_address == 0) {
    if (in_tile_address != 0) tnx_cpumem_free(in_tile_address);
    if (out_tile_address != 0) tnx_cpumem_free(out_tile_address);
    return qxrtErrorTNXCPUMemAllocFail;
  }
  auto* in_tile = reinterpret_cast<int8_t*>(static_cast<uintptr_t>(in_tile_address));
  auto* out_tile = reinterpret_cast<int8_t*>(static_cast<uintptr_t>(out_tile_address));
  const uint8_t* input = Cpu(Rd64(p + 32));
  uint8_t* output = Cpu(Rd64(p + 88));
  // Rounded up, so 70 rows give 2 row tiles. The pitch is a multiple of 64 by now, so its division
  // is exact.
  const uint32_t row_tiles = (rows + 63) / 64;
  const uint32_t column_tiles = (pitch + 63) / 64;
  for (uint32_t b = 0; b < batches; ++b) {
    for (uint32_t k = 0; k < planes; ++k) {
      // Planes are spaced by the per-batch count, which is a separate field from the number of
      // planes pooled. The 64-bit factor keeps the products from wrapping at 32 bits.
      const uint8_t* plane = input + (uint64_t{b} * in_per_batch + k) * rows * pitch;
      uint8_t* out_plane = output + (uint64_t{b} * out_per_batch + k) * out_rows * out_pitch;
      for (uint32_t rt = 0; rt < row_tiles; ++rt) {
        const bool last = rt + 1 == row_tiles;
        // The last tile takes the remainder, or a full 64 when there is none. With 70 rows it
        // reads 6 rows and writes 35 % 32 = 3.
        const uint32_t tile_rows = last && rows % 64 != 0 ? rows % 64 : 64;
        const uint32_t tile_out_rows = last && out_rows % 32 != 0 ? out_rows % 32 : 32;
        for (uint32_t ct = 0; ct < column_tiles; ++ct) {
          // Clears what the previous tile left, since a short tile fills only its first rows. With
          // an odd row count the last input row is paired with a zero row, so its maxima are never
          // below 0.
          std::memset(in_tile, 0, 4096);
          for (uint32_t r = 0; r < tile_rows; ++r) {
            std::memcpy(in_tile + 64 * r, plane + (uint64_t{64} * rt + r) * pitch + 64 * ct, 64);
          }
          // The whole tile is always computed; the copy below limits how many rows reach the
          // output.
          for (uint32_t r = 0; r < 32; ++r) {
            for (uint32_t c = 0; c < 32; ++c) {
              const int8_t* top = in_tile + 64 * (2 * r) + 2 * c;
              const int8_t* bottom = top + 64;
              out_tile[32 * r + c] = std::max(std::max(top[0], top[1]), std::max(bottom[0], bottom[1]));
            }
          }
          // The last column tile ends at pitch / 2, so bytes of an output row beyond that stay as
          // they were.
          for (uint32_t r = 0; r < tile_out_rows; ++r) {
            std::memcpy(out_plane + (uint64_t{32} * rt + r) * out_pitch + 32 * ct, out_tile + 32 * r, 32);
          }
        }
      }
    }
  }
  // The tiles are released only here, so a return added inside the loops would have to free them
  // too.
  tnx_cpumem_free(in_tile_address);
  tnx_cpumem_free(out_tile_address);
  return qxrtSuccess;
}

// Clears the destination, then copies 64-byte elements from the source to the places named by a
// table of four-word groups. Group g takes the source element at g * f, so source and destination
// share the stride f.
int32_t Scatter(const uint8_t* p) {
  const uint8_t* source = Cpu(Rd64(p + 32));
  const uint64_t words = uint64_t{Rd32(p + 64)} * Rd32(p + 68);
  const uint8_t* table = Cpu(Rd64(p + 88));
  const uint64_t h = Rd32(p + 116), w = Rd32(p + 120), f = Rd32(p + 124);
  uint8_t* destination = Cpu(Rd64(p + 144));
  // 64 bytes are copied per element whatever the stride, so a smaller stride would make neighbours
  // overlap.
  if (f < 64) {
    XTENSA_ERROR("qxrtXtensaForward", "unsupported xtensa scatter element stride %u\n", static_cast<uint32_t>(f));
    return qxrtErrorIllegalStride;
  }
  const uint64_t total = h * w * f;
  // Happens before any index is checked: after a refused index the destination is cleared and
  // holds the elements placed so far.
  std::memset(destination, 0, total);
  bool zero_seen = false;
  uint64_t zero_source = 0;
  uint64_t offset = 0;
  // Words left over after the last full group of four are ignored. The source offset advances in
  // the loop header, so it also moves on for groups that are skipped with `continue`.
  for (uint64_t g = 0; g + 4 <= words; g += 4, offset += f) {
    int32_t group[4];
    std::memcpy(group, table + 4 * g, 16);
    // The second word of the group is not used.
    const int32_t n = group[0], y = group[2], x = group[3];
    if (n == 0 && y == 0 && x == 0) {
      // Only the offset is kept, so of several all-zero groups the last one supplies the element
      // written after the loop.
      zero_seen = true;
      zero_source = offset;
      continue;
    }
    // An element that would land outside the H x W x F destination is refused.
    if (n < 0 || y < 0 || x < 0 || static_cast<uint64_t>(y) >= h || static_cast<uint64_t>(x) >= w ||
        ((static_cast<uint64_t>(n) * h + y) * w + x) * f + 64 > total) {
      XTENSA_ERROR("qxrtXtensaForward", "xtensa scatter index (%d, %d, %d) outside %ux%u\n", n, y, x,
                   static_cast<uint32_t>(h), static_cast<uint32_t>(w));
      return qxrtErrorIllegalGatherIndices;
    }
    std::memcpy(destination + ((static_cast<uint64_t>(n) * h + y) * w + x) * f, source + offset, 64);
  }
  if (zero_seen) {
    // An all-zero group skips the bounds check in the loop, so the room for its 64 bytes is
    // checked here, as when h or w is 0.
    if (total < 64) return qxrtErrorIllegalGatherIndices;
    std::memcpy(destination, source + zero_source, 64);
  }
  return qxrtSuccess;
}

}  // namespace
}  // namespace qxdk

using namespace qxdk;

extern "C" int32_t qxrtXtensaForward(qxrt_dsp_task_t* task) {
  uint32_t length = task->length;
  if (length == 0) return qxrtSuccess;
  // A longer task is cut to 256 MB and still run; nodes that reach past the cut are refused by the
  // checks below.
  if (length > 0x10000000u) {
    std::fprintf(stderr, "trying to map more than 256MB memory by dsp litemmu. may cause undefined behavior!\n");
    length = 0x10000000u;
  }
  if (g_copy == nullptr) g_copy = new std::vector<uint8_t>();
  if (g_copy->size() < length) g_copy->resize(length);
  std::memcpy(g_copy->data(), Cpu(task->data), length);
  task->local_copy = reinterpret_cast<uintptr_t>(g_copy->data());
  const uint8_t* data = g_copy->data();
  // The header takes 16 bytes. The copy and `local_copy` are already in place when a shorter task
  // is refused.
  if (length < 16) return qxrtErrorFunctionNotImplemented;
  const uint32_t nodes = Rd32(data + 4);
  uint64_t running = 16;
  uint64_t node_at = 16;
  for (uint32_t i = 0; i < nodes; ++i) {
    // Every node header and parameter block lies inside the copied data.
    if (node_at + 32 > length) return qxrtErrorFunctionNotImplemented;
    const uint8_t* node = data + node_at;
    const uint32_t type = Rd32(node);
    // The offset counts from the node. A sum that wraps around comes out below `node_at` and is
    // refused next.
    const uint64_t params_at = node_at + Rd64(node + 8);
    if (params_at < node_at || params_at + 160 > length) {
      // 160 bytes cover the fields Pool and Scatter read, the furthest ending at 152. A
      // function-call block may be shorter: it needs 8 bytes for its head, and its records are
      // measured once the count is known.
      if (!(type == 0 && params_at + 8 <= length)) return qxrtErrorFunctionNotImplemented;
    }
    const uint8_t* params = data + params_at;
    int32_t status = qxrtSuccess;
    if (type == 0) {
      if (params_at + 8 + uint64_t{Rd32(params)} * sizeof(qxrt_funccall_t) > length) {
        return qxrtErrorFunctionNotImplemented;
      }
      status = RunFunccalls(params);
    } else if (type == 11) {
      status = Pool(params);
      // Adds a second line after Pool's own; a failed tile allocation returns another status and
      // gets no line.
      if (status == qxrtErrorFunctionNotImplemented) {
        XTENSA_ERROR("qxrtXtensaForward", "error occurred when forward xtensa pool.\n");
      }
    } else if (type == 15) {
      status = Scatter(params);
    } else {
      XTENSA_ERROR("qxrtXtensaForward", "unsupported xtensa node type: %u\n", type);
      return qxrtErrorFunctionNotImplemented;
    }
    if (status != qxrtSuccess) return status;
    // Node sizes add up from the end of the header: a first node of 192 bytes puts the sum at 16 +
    // 192 = 208. The word at offset 28 chooses between that position and offset 16 for the next
    // pass.
    running += Rd64(node + 16);
    node_at = Rd32(node + 28) != 0 ? running : 16;
  }
  return qxrtSuccess;
}

#endif  // QXDK_VARIANT_HOST
