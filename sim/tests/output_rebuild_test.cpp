// Filter and conv3d outputs rebuilt from their fetched bytes into the dense form of the reference.
#include "sim/output_rebuild.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using U4 = T4<uint32_t>;

// Checks the functions that turn fetched output bytes into the packed tensor that is compared with
// the reference: filter records of two generations and grouped conv3d outputs. The filter cases
// build a record by hand, with a recognisable tag at the front of its entries, and pass a
// zero-filled reference that supplies the expected shape and type. The filter functions also hand
// back the resulting shape through `valid`. Input that does not fit ends the process, so those
// cases are death tests, and the expected message is escaped here because they match a regular
// expression.
std::string InternalError(const std::string& message) {
  return testsupport::RegexEscape("internal error: " + message + "\nPlease contact");
}

// The data is all zeros, so a tag found in a rebuilt tensor cannot have come from the reference.
// The callers pair type and element_size as 1 with 1, 2 with 2 and 5 with 4 bytes.
ReferenceTensor Reference(const U4& dims, uint32_t type, size_t element_size) {
  const std::vector<uint8_t> zeros(static_cast<size_t>(dims.reduceMultiply()) * element_size, 0);
  return ReferenceTensor("ref", dims, type, zeros.data(), zeros.size());
}

struct Entry {
  uint16_t h, w;
  uint8_t tag;  // written to the entry's first byte and to byte 5 after the position
};

/// A second-generation filter record: one block of `stride` bytes per batch, its count at byte 0
/// and entries of `entry_size` bytes from byte 16, bytes 4-7 holding h and w.
std::vector<uint8_t> FilterV2(const std::vector<std::vector<Entry>>& batches, size_t stride, size_t entry_size) {
  // Nothing below checks the fit: 16 + entries x entry_size must not exceed stride, or the copies
  // run past the block. Five 16-byte entries need exactly 96 bytes.
  std::vector<uint8_t> bytes(batches.size() * stride, 0);
  for (size_t b = 0; b < batches.size(); ++b) {
    uint8_t* block = bytes.data() + b * stride;
    const uint32_t m = static_cast<uint32_t>(batches[b].size());
    std::memcpy(block, &m, 4);
    for (size_t k = 0; k < batches[b].size(); ++k) {
      uint8_t* entry = block + 16 + k * entry_size;
      // The tag in byte 0 identifies the entry after sorting, when its original index is gone.
      entry[0] = batches[b][k].tag;
      std::memcpy(entry + 4, &batches[b][k].h, 2);
      std::memcpy(entry + 6, &batches[b][k].w, 2);
    }
  }
  return bytes;
}

TEST(RebuildFilterOutputTest, SecondGenerationSortsAndPacks) {
  // Batches are sorted separately and then joined, so (1,0) of the second batch comes after (2,0)
  // of the first.
  const std::vector<std::vector<Entry>> batches = {{{0, 5, 1}, {0, 1, 2}, {2, 0, 3}}, {{1, 1, 4}, {1, 0, 5}}};
  const std::vector<uint8_t> bytes = FilterV2(batches, 80, 16);
  // The 160 bytes cover two batches of 80. An entry shrinks from 16 bytes to 6, so 3 + 2 = 5
  // entries give 30 bytes.
  RebuiltOutputFacts facts{0, "out", 1, U4(2, 4, 64, 6), U4(2, 4, 64, 16), 160};
  U4 valid;
  const ReferenceTensor rebuilt =
      RebuildFilterOutputV2(bytes.data(), bytes.size(), facts, Reference(U4(1, 1, 5, 6), 1, 1), valid);
  EXPECT_EQ(valid, U4(1, 1, 5, 6));
  ASSERT_EQ(rebuilt.data.size(), 30u);
  std::vector<uint8_t> tags;
  for (size_t k = 0; k < 5; ++k) tags.push_back(rebuilt.data[k * 6]);
  EXPECT_EQ(tags, (std::vector<uint8_t>{2, 1, 3, 5, 4}));  // (0,1), (0,5), (2,0), then (1,0), (1,1)
  EXPECT_EQ(rebuilt.name, "out");

  // A repeated position keeps the later entry; the batch ends in a zero entry.
  const std::vector<uint8_t> repeated = FilterV2({{{0, 3, 1}, {0, 3, 2}}}, 80, 16);
  facts = {0, "out", 1, U4(1, 4, 64, 6), U4(1, 4, 64, 16), 80};
  const ReferenceTensor twice =
      RebuildFilterOutputV2(repeated.data(), repeated.size(), facts, Reference(U4(1, 1, 2, 6), 1, 1), valid);
  // The size follows the record's count of 2, not the single distinct position: 2 x 6 = 12 bytes,
  // the last six of them zero.
  EXPECT_EQ(twice.data, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Padded to the reference's size: 30 int8 bytes to 40, 60 int16 bytes to 80.
  const std::vector<uint8_t> five = FilterV2({{{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}}}, 96, 16);
  facts = {0, "out", 1, U4(1, 1, 64, 6), U4(1, 1, 64, 16), 96};
  EXPECT_EQ(RebuildFilterOutputV2(five.data(), five.size(), facts, Reference(U4(1, 1, 5, 8), 1, 1), valid).data.size(),
            40u);
  // The same record read as int16: six 2-byte values take 12 of an entry's 16 bytes.
  facts.element_type = 2;
  EXPECT_EQ(RebuildFilterOutputV2(five.data(), five.size(), facts, Reference(U4(1, 1, 5, 8), 2, 2), valid).data.size(),
            80u);

  // An entry count past the block stops before any entry beyond it is read.
  std::vector<uint8_t> past = five;
  const uint32_t many = 6;
  std::memcpy(past.data(), &many, 4);
  facts.element_type = 1;
  // The message is empty here, so the pattern wants "Please contact" on the line directly after
  // "internal error: ".
  EXPECT_DEATH(RebuildFilterOutputV2(past.data(), past.size(), facts, Reference(U4(1, 1, 8, 8), 1, 1), valid),
               InternalError(""));
}

TEST(RebuildFilterOutputTest, FirstGeneration) {
  // Two batches give no tensor, just a warning. The call is made twice and the expected output
  // holds the warning once.
  const ChildResult batched = RunInChild([] {
    const std::vector<uint8_t> bytes(64, 0);
    RebuiltOutputFacts facts{1, "out", 1, U4(2, 1, 8, 6), U4(2, 1, 8, 8), 64};
    U4 valid;
    for (int i = 0; i < 2; ++i) {
      if (RebuildFilterOutputV1(bytes.data(), bytes.size(), facts, Reference(U4(1, 1, 4, 6), 5, 4), valid))
        std::_Exit(1);
    }
  });
  EXPECT_EQ(batched.exit_code, 0);
  EXPECT_EQ(batched.output, "WARNING: output 1 is output by batched filter, not compared with the reference model\n\n");

  // Five entries of A.c = 8 bytes, the first six of each kept, sorted by h x V.w + w.
  std::vector<uint8_t> bytes(16 + 5 * 8, 0);
  // The count sits at byte 0, and 16 + 5 x 8 = 56 is the byte size given in the facts below.
  bytes[0] = 5;
  // With V.w = 4 the sort keys are 4, 3, 1, 10 and 0 for tags 10 to 14, which gives the order 14,
  // 12, 11, 10, 13.
  const uint16_t positions[5][2] = {{1, 0}, {0, 3}, {0, 1}, {2, 2}, {0, 0}};
  for (int k = 0; k < 5; ++k) {
    uint8_t* entry = bytes.data() + 16 + k * 8;
    entry[0] = static_cast<uint8_t>(10 + k);
    std::memcpy(entry + 4, &positions[k][0], 2);
    std::memcpy(entry + 6, &positions[k][1], 2);
  }
  RebuiltOutputFacts facts{2, "out", 1, U4(1, 3, 4, 6), U4(1, 3, 4, 8), 56};
  U4 valid;
  const auto rebuilt = RebuildFilterOutputV1(bytes.data(), bytes.size(), facts, Reference(U4(1, 1, 5, 6), 5, 4), valid);
  // Stops the test here when there is no tensor, since the code below dereferences the result.
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(valid, U4(1, 1, 5, 6));
  std::vector<uint8_t> tags;
  for (int k = 0; k < 5; ++k) tags.push_back(rebuilt->data[k * 6]);
  EXPECT_EQ(tags, (std::vector<uint8_t>{14, 12, 11, 10, 13}));
  // Four reference entries against five in the record: a differing shape ends the process instead
  // of returning an empty result.
  EXPECT_DEATH(RebuildFilterOutputV1(bytes.data(), bytes.size(), facts, Reference(U4(1, 1, 4, 6), 5, 4), valid),
               InternalError("output 2 is output by filter, but output size different from reference 1,1,5,6 vs. "
                             "1,1,4,6\n"));
  // The shape matches now, but the reference has type 1 instead of 5, which is refused even though
  // the output itself is type 1.
  EXPECT_DEATH(RebuildFilterOutputV1(bytes.data(), bytes.size(), facts, Reference(U4(1, 1, 5, 6), 1, 1), valid),
               InternalError(""));
}

TEST(RebuildConv3dOutputTest, RealChannelsOfEveryGroup) {
  const U4 a(1, 4, 4, 32);
  std::vector<uint8_t> bytes(a.reduceMultiply());
  // Each byte holds its own channel index, so the rebuilt values show which channels were kept.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 32);
  RebuiltOutputFacts facts{0, "c3", 1, a, a, bytes.size()};
  // The last two numbers mean 2 groups of 3 real channels. The 32 stored channels give 16 per
  // group, so 0-2 and 16-18 remain, 2 x 3 = 6 in all.
  const std::string description = "{\"output_padding_dim\": [0, 0], \"conv3d_output_real_dim\": [1, 4, 4, 2, 3]}";
  const auto rebuilt = RebuildConv3dOutput(bytes.data(), bytes.size(), facts, description);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->shape, U4(1, 4, 4, 6));
  EXPECT_EQ(std::vector<uint8_t>(rebuilt->data.end() - 6, rebuilt->data.end()),
            (std::vector<uint8_t>{0, 1, 2, 16, 17, 18}));
  // Without the real dimensions in the description the result is empty, which is not an error.
  EXPECT_FALSE(RebuildConv3dOutput(bytes.data(), bytes.size(), facts, "{}").has_value());
  // The key is present but lists four numbers where five are needed, and that does end the
  // process.
  EXPECT_DEATH(RebuildConv3dOutput(bytes.data(), bytes.size(), facts, "\"conv3d_output_real_dim\": [1, 4, 4, 2]"),
               InternalError("Invalid conv3d output real shape"));
  // The description is the valid one again, so the element type alone causes this failure.
  facts.element_type = 5;
  EXPECT_DEATH(RebuildConv3dOutput(bytes.data(), bytes.size(), facts, description),
               InternalError("Unexpected element_type 5"));
}

}  // namespace
}  // namespace qxdk
