// The batch loop of the version-3 detection post-process operator and the packing of its output.
#include "runtime/cpu/dpp_batches.h"

#include <cstring>
#include <vector>

#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {

// Turns the raw detection records of several levels into a short list of boxes per batch, then
// packs those lists into 16-byte slots. For each batch the records are widened into the levels'
// int32 buffers, the level stage collects candidates, and the order and suppress stages sort and
// thin them. Survivors are stored as six int16 values each, with their number in kept. The packing
// step reads these two arrays, so it must run afterwards and with the same max_boxes.
int32_t qxrtInternalDppForwardBatches(const DppContext& context, const DppStages& stages, const DppLevel* levels,
                                      uint32_t level_count, int16_t* box_out, uint32_t* kept) {
  if (context.batch_count == 0) return qxrtSuccess;
  auto* counts = static_cast<uint32_t*>(g_qxrt_memory_hook.malloc_hook(context.batch_count * sizeof(uint32_t)));
  auto* kept_boxes = static_cast<int32_t*>(g_qxrt_memory_hook.malloc_hook(kDppMaxCandidates * 16));
  if (counts == nullptr || kept_boxes == nullptr) {
    if (counts != nullptr) g_qxrt_memory_hook.free_hook(counts);
    if (kept_boxes != nullptr) g_qxrt_memory_hook.free_hook(kept_boxes);
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  const uint32_t n = kDppMaxCandidates;
  std::vector<int32_t> boxes(4 * n), scores(n), classes(n), sorted_boxes(4 * n), sorted_scores(n), sorted_classes(n);
  std::vector<int32_t> kept_scores(n), kept_classes(n);
  std::vector<uint32_t> order(n);
  std::vector<uint8_t> valid(n);
  for (uint32_t i = 0; i < context.batch_count; ++i) {
    std::memset(valid.data(), 1, n);
    // Created once per batch and handed to every level, so the candidates of all levels meet in
    // the same arrays; the count starts again at 0 for the next batch.
    DppCandidates candidates{boxes.data(), scores.data(), classes.data(), 0};
    int32_t stage_params[2] = {context.stage_params[0], context.stage_params[1]};
    if (!context.fixed_params) {
      stage_params[0] = context.element_pairs[2 * i];
      stage_params[1] = context.element_pairs[2 * i + 1];
    }
    for (uint32_t l = 0; l < level_count; ++l) {
      const DppLevel& level = levels[l];
      const uint32_t a_count = level.descriptor[2];
      if (a_count == 0) continue;
      // Records lie at multiples of 16 bytes, so a record length of 33 gives a pitch of 48.
      const uint32_t pitch = (level.descriptor[3] + 15) / 16 * 16;
      const uint32_t g_count = context.groups[l];
      const uint32_t k_count = context.classes[l];
      for (uint32_t g = 0; g < g_count; ++g) {
        for (uint32_t a = 0; a < a_count; ++a) {
          // Entries are laid out group by group: with a_count 100, group 2 and record 5 give entry
          // 205, whose box starts at element 820.
          const uint32_t e = g * a_count + a;
          const uint8_t* record = level.records + uint64_t{a} * pitch;
          // The four int16 coordinates at byte 16 are shared by all groups of a record. From byte
          // 24 come four score bytes per group, then k_count class bytes per group. With 2 groups
          // and 3 classes, group 1 has its scores at bytes 28 to 31 and its classes at 35 to 37.
          for (int k = 0; k < 4; ++k) {
            int16_t coordinate;
            std::memcpy(&coordinate, record + 16 + 2 * k, 2);
            level.box_buffer[4 * e + k] = coordinate;
            level.score_buffer[4 * e + k] = static_cast<int8_t>(record[24 + 4 * g + k]);
          }
          for (uint32_t c = 0; c < k_count; ++c) {
            level.class_buffer[k_count * e + c] = static_cast<int8_t>(record[24 + 4 * g_count + k_count * g + c]);
          }
        }
      }
      stages.level(level.box_buffer, level.score_buffer, level.class_buffer, a_count * g_count, k_count, level.params,
                   stage_params, &candidates);
    }
    // The working arrays hold n entries, so a larger reported count is cut to n before they are
    // indexed.
    const uint32_t count = candidates.count < n ? candidates.count : n;
    counts[i] = count;
    stages.order(scores.data(), count, order.data());
    for (uint32_t c = 0; c < count; ++c) {
      // Boxes, scores and classes are gathered through the same order, so index c means the same
      // candidate in all three when suppress reads them.
      std::memcpy(&sorted_boxes[4 * c], &boxes[4 * order[c]], 16);
      sorted_scores[c] = scores[order[c]];
      sorted_classes[c] = classes[order[c]];
    }
    int32_t kept_count = 0;
    if (count > 0) {
      stages.suppress(&context.suppress, sorted_boxes.data(), sorted_scores.data(), sorted_classes.data(),
                      static_cast<int32_t>(count), 4, 256, kept_boxes, kept_classes.data(), kept_scores.data(),
                      &kept_count, valid.data());
    }
    // Each batch owns max_boxes places in box_out, and the cut keeps a batch out of the next
    // one's. With max_boxes 100, box 3 of batch 1 starts at element 103 * 6 = 618.
    const uint32_t taken = std::min<uint32_t>(static_cast<uint32_t>(kept_count), context.max_boxes);
    for (uint32_t k = 0; k < taken; ++k) {
      int16_t* out = box_out + (uint64_t{i} * context.max_boxes + k) * 6;
      for (int c = 0; c < 4; ++c) out[c] = static_cast<int16_t>(kept_boxes[4 * k + c]);
      // Only the low byte is kept and read as signed, so 200 is stored as -56.
      out[4] = static_cast<int8_t>(kept_scores[k] & 0xff);
      out[5] = static_cast<int8_t>(kept_classes[k] & 0xff);
    }
    kept[i] = taken;
  }
  g_qxrt_memory_hook.free_hook(counts);
  g_qxrt_memory_hook.free_hook(kept_boxes);
  return qxrtSuccess;
}

int32_t qxrtInternalDppPackOutput(uint8_t* output, const uint32_t* kept, uint32_t batch_count, uint32_t max_boxes,
                                  const int16_t* box_buffer) {
  auto* scratch = static_cast<uint8_t*>(g_qxrt_memory_hook.malloc_hook(16));
  if (scratch == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  for (uint32_t i = 0; i < batch_count; ++i) {
    // A batch takes one header slot and max_boxes box slots, whatever it kept: with max_boxes 100,
    // batch 2 starts at byte 2 * 101 * 16 = 3232.
    uint8_t* block = output + uint64_t{i} * (max_boxes + 1) * 16;
    std::memset(block, 0, 16);
    // The header holds the size in bytes of the boxes that follow, itself not counted: 3 boxes
    // give 48.
    const auto head = static_cast<int16_t>(16 * kept[i]);
    std::memcpy(block, &head, 2);
    // Slots beyond the kept boxes are not written and keep what the output held before.
    for (uint32_t k = 0; k < kept[i]; ++k) {
      const int16_t* box = box_buffer + (uint64_t{i} * max_boxes + k) * 6;
      // Clearing the slot first leaves bytes 10 to 15 zero, since only the coordinates, score and
      // class are filled in.
      std::memset(scratch, 0, 16);
      std::memcpy(scratch, box, 8);
      scratch[8] = static_cast<uint8_t>(box[4] & 0xff);
      scratch[9] = static_cast<uint8_t>(box[5] & 0xff);
      std::memcpy(block + 16 + 16 * k, scratch, 16);
    }
  }
  g_qxrt_memory_hook.free_hook(scratch);
  return qxrtSuccess;
}

}  // namespace qxdk
