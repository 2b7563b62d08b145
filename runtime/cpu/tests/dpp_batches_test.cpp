// The detection post-process batch loop and its output packing, with simple stages.
#include "runtime/cpu/dpp_batches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "runtime/base/status.h"

namespace qxdk {
namespace {

// Drives the batch loop with a level stage and an order stage simple enough to work out by hand,
// next to the library's own suppression. Records builds the packed input, TakeAll turns each
// unpacked entry into a candidate and notes the boxes it was given, and ByScore ranks the
// candidates. The kept boxes then go through the output packing, whose bytes are checked too.
// Buffers and counts start with odd fill values, so a slot that was left alone stays visible.
std::vector<int32_t> g_seen_boxes;  // what the level stage was given

// Every entry becomes a candidate: its box, the first of its four score values, class 0.
void TakeAll(const int32_t* boxes, const int32_t* score4, const int32_t*, uint32_t entries, uint32_t, const void*,
             const int32_t*, DppCandidates* out) {
  // assign replaces the earlier content, so only the latest call's boxes are left for the test to
  // inspect.
  g_seen_boxes.assign(boxes, boxes + 4 * entries);
  for (uint32_t e = 0; e < entries; ++e) {
    std::memcpy(out->boxes + 4 * out->count, boxes + 4 * e, 16);
    out->scores[out->count] = score4[4 * e];
    out->classes[out->count] = 0;
    ++out->count;
  }
}

void ByScore(const int32_t* scores, uint32_t count, uint32_t* order) {
  std::iota(order, order + count, 0u);
  // Stable, so equal scores keep their entry order and the result does not depend on the sort
  // library.
  std::stable_sort(order, order + count, [scores](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
}

// Packed records of one level: boxes far apart, score of record a in group g = 100 - a - 10 g.
std::vector<uint8_t> Records(uint32_t count, uint32_t groups, uint32_t classes, uint32_t* pitch) {
  // With 2 groups and 3 classes the length is 24 + 8 + 6 = 38, which the next line rounds up to a
  // pitch of 48.
  const uint32_t length = 24 + 4 * groups + classes * groups;
  *pitch = (length + 15) / 16 * 16;
  std::vector<uint8_t> bytes(count * *pitch, 0);
  for (uint32_t a = 0; a < count; ++a) {
    uint8_t* r = bytes.data() + a * *pitch;
    const int16_t box[4] = {static_cast<int16_t>(100 * a), -5, static_cast<int16_t>(100 * a + 10), 10};
    std::memcpy(r + 16, box, 8);
    // Only the low byte of each four-byte score is set; the rest stays zero from the allocation.
    // Record 1 gets 99 in group 0 and 89 in group 1.
    for (uint32_t g = 0; g < groups; ++g) r[24 + 4 * g] = static_cast<uint8_t>(100 - a - 10 * g);
  }
  return bytes;
}

TEST(DppBatchesTest, UnpacksEachGroupSelectsSuppressesAndCutsToTheMaximum) {
  const uint32_t groups = 2, classes = 3, count = 4;
  uint32_t pitch = 0;
  const std::vector<uint8_t> records = Records(count, groups, classes, &pitch);
  std::vector<int32_t> box_buffer(4 * count * groups), score_buffer(4 * count * groups),
      class_buffer(classes * count * groups);
  DppLevel levels[2] = {
      {records.data(), {0, 0, count, pitch - 1}, nullptr, box_buffer.data(), score_buffer.data(), class_buffer.data()},
      {nullptr, {0, 0, 0, 0}, nullptr, nullptr, nullptr, nullptr}};
  const uint32_t level_groups[2] = {groups, groups};
  const uint32_t level_classes[2] = {classes, classes};
  std::vector<int32_t> work(3 * kDppMaxCandidates);
  const int32_t pairs[4] = {1, 2, 3, 4};
  DppContext context{2, 5, level_groups, level_classes, {0, 0}, 0, pairs, SuppressBoxParams{work.data(), 1, 0}};
  const DppStages stages{TakeAll, ByScore, qxrtInternalSuppressBoxes};
  std::vector<int16_t> out(2 * 5 * 6, -7);
  // 9 is above both maxima used here, so a count that is never written fails the checks.
  uint32_t kept[2] = {9, 9};
  ASSERT_EQ(qxrtInternalDppForwardBatches(context, stages, levels, 2, out.data(), kept), qxrtSuccess);
  // With G = 2 each box is unpacked twice, at entries a and A + a.
  ASSERT_EQ(g_seen_boxes.size(), 4u * count * groups);
  EXPECT_EQ(g_seen_boxes[4 * 1], 100);
  EXPECT_EQ(g_seen_boxes[4 * (count + 1)], 100);
  EXPECT_EQ(g_seen_boxes[1], -5);
  // The duplicate of each box is suppressed: 4 kept, below M = 5; the best first.
  EXPECT_EQ(kept[0], 4u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[4], 100);
  EXPECT_EQ(out[6], 100);
  EXPECT_EQ(out[4 * 6], -7) << "the fifth box keeps the fill value";
  // A maximum of 2 cuts the kept boxes.
  context.max_boxes = 2;
  ASSERT_EQ(qxrtInternalDppForwardBatches(context, stages, levels, 2, out.data(), kept), qxrtSuccess);
  EXPECT_EQ(kept[1], 2u);
  std::vector<uint8_t> packed(2 * 3 * 16, 0xAA);
  ASSERT_EQ(qxrtInternalDppPackOutput(packed.data(), kept, 2, 2, out.data()), qxrtSuccess);
  int16_t head;
  std::memcpy(&head, packed.data(), 2);
  // Two records of 16 bytes follow the head, so it holds 2 * 16 = 32.
  EXPECT_EQ(head, 32);
  EXPECT_EQ(packed[2], 0);
  int16_t left;
  // Skips the head and the first record to reach the left edge of the second box.
  std::memcpy(&left, packed.data() + 16 + 16, 2);
  EXPECT_EQ(left, 100);
  EXPECT_EQ(packed[16 + 8], 100);
  EXPECT_EQ(packed[16 + 10], 0);
}

TEST(DppBatchesTest, AnElementWithoutCandidatesKeepsNothing) {
  DppLevel level{nullptr, {0, 0, 0, 0}, nullptr, nullptr, nullptr, nullptr};
  const uint32_t groups = 1, classes = 1;
  std::vector<int32_t> work(3 * kDppMaxCandidates);
  DppContext context{1, 3, &groups, &classes, {0, 0}, 1, nullptr, SuppressBoxParams{work.data(), 1, 0}};
  const DppStages stages{TakeAll, ByScore, qxrtInternalSuppressBoxes};
  std::vector<int16_t> out(3 * 6, -7);
  uint32_t kept = 9;
  ASSERT_EQ(qxrtInternalDppForwardBatches(context, stages, &level, 1, out.data(), &kept), qxrtSuccess);
  EXPECT_EQ(kept, 0u);
  EXPECT_EQ(out[0], -7);
  // Room for the head and 3 records, so a record written for an empty element would land inside
  // the buffer and be seen.
  std::vector<uint8_t> packed(4 * 16, 0xAA);
  ASSERT_EQ(qxrtInternalDppPackOutput(packed.data(), &kept, 1, 3, out.data()), qxrtSuccess);
  EXPECT_EQ(packed[0], 0);
  EXPECT_EQ(packed[16], 0xAA) << "no record after the head";
}

}  // namespace
}  // namespace qxdk
