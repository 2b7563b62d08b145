// Second-generation weight reordering: the KCP image of natural weights in every weight layout,
// read back to the natural form, the sparse groups and the rigid marks.
#include "march/v31_weight_reorder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// One weight layout under test. The sparse flag travels beside the layout because BuildKcpImage
// and ReadKcpImage take a block shape and a flag, not the layout itself.
struct LayoutCase {
  const char* name;
  uint32_t layout;
  bool sparse;
};
const LayoutCase kWeightLayouts[] = {
    {"16N8C", LAYOUT_NCWH_16N8C, false},       {"32N4C", LAYOUT_NCWH_32N4C, false},
    {"4G8N4C", LAYOUT_NCWH_4G8N4C, false},     {"2G16N4C", LAYOUT_NCWH_2G16N4C, false},
    {"4G8N", LAYOUT_NCWH_4G8N, false},         {"8G4N", LAYOUT_NCWH_8G4N, false},
    {"32N8C sparse", LAYOUT_NCWH_32N8C, true},
};

// Random values; for the sparse layout two of every four channels are zero, which the format
// needs (the padding channels are zero anyway).
std::vector<int8_t> RandomValues(const T4<uint32_t>& dims, bool sparse, int lo, int hi, std::mt19937& rng) {
  // The distribution draws int because the standard defines none for 8-bit types. The cast loses
  // nothing, as callers ask for -128 to 127 or -8 to 7.
  std::uniform_int_distribution<int> value(lo, hi);
  std::vector<int8_t> data(dims.reduceMultiply());
  for (auto& v : data) v = static_cast<int8_t>(value(rng));
  if (sparse) {
    // Channels are innermost, so size / c counts the (n, h, w) positions: 20 x 3 x 3 x 5 has 900
    // values and 180 positions.
    for (size_t pos = 0; pos < data.size() / dims.c; ++pos) {
      for (uint32_t g = 0; g < dims.c; g += 4) {
        const uint32_t a = rng() % 4;
        // The step from a is 1 to 3 modulo 4, so b never equals a. With a = 2 and a draw of 1, b =
        // (2 + 1 + 1) % 4 = 0.
        const uint32_t b = (a + 1 + rng() % 3) % 4;
        // The last group may be short: with c = 5 the group at 4 holds one channel. Without the
        // bound, the zero would land in the next position, or past the end of the vector.
        if (g + a < dims.c) data[pos * dims.c + g + a] = 0;
        if (g + b < dims.c) data[pos * dims.c + g + b] = 0;
      }
    }
  }
  return data;
}

// Extents are n, h, w, c. They include row counts that leave a block part full (33 is one more
// than 32) and odd channel counts, which leave half a byte over when packed as 4 bits.
const T4<uint32_t> kShapes[] = {{20, 3, 3, 5}, {7, 7, 7, 3}, {33, 1, 1, 9},
                                {4, 2, 5, 16}, {1, 6, 1, 1}, {17, 5, 4, 12}};

TEST(V31WeightReorderTest, ReorderThenReadBackIsIdentity) {
  // The fixed seed repeats the same draws on each run. The generator is shared by all cases, so
  // adding or reordering a case changes the values of those after it.
  std::mt19937 rng(20261219);
  for (const LayoutCase& c : kWeightLayouts) {
    const T4<uint32_t> block = GetLayoutBlockShape(c.layout);
    for (const T4<uint32_t>& dims : kShapes) {
      // The alignment starts at the block's own c, since read-back aborts on a c extent that is
      // not a multiple of it.
      for (uint32_t alignment : {block.c, 2 * block.c, 16u}) {
        SCOPED_TRACE(std::string(c.name) + " dims " + dims.ToString(true) + " alignment " + std::to_string(alignment));
        const std::vector<int8_t> values8 = RandomValues(dims, c.sparse, -128, 127, rng);
        const KcpImage image8 = BuildKcpImage(values8, dims, block, alignment, c.sparse);
        EXPECT_EQ(image8.dims.n % block.n, 0u);
        EXPECT_EQ(image8.dims.c % alignment, 0u);
        EXPECT_EQ(image8.bytes.size(), image8.dims.reduceMultiply());
        // The natural dims are passed as well because the image's padded extents cannot give them
        // back: 20 rows and 17 rows both become 32 in blocks of 16.
        EXPECT_EQ(ReadKcpImage(image8.bytes, image8.dims, block, c.sparse, dims), values8);

        const std::vector<int8_t> values4 = RandomValues(dims, c.sparse, -8, 7, rng);
        std::vector<int4> int4_values;
        for (int8_t v : values4) int4_values.push_back(int4{v});
        // PackInt4Weight rewrites the channel count through its pointer, so it gets a copy. The
        // natural dims are still needed for unpacking.
        T4<uint32_t> packed_dims = dims;
        const std::vector<int8_t> packed = PackInt4Weight(int4_values, &packed_dims);
        EXPECT_EQ(packed_dims.c, (dims.c + 1) / 2);
        // Packed bytes hold two channels each: the sparse test needs zero bytes, so only the
        // dense layouts take 4-bit weights here.
        if (c.sparse) continue;
        const KcpImage image4 = BuildKcpImage(packed, packed_dims, block, alignment, false);
        // The two steps are undone in reverse: the image is read back to packed bytes under the
        // packed dims, then split into nibbles under the natural dims, which drops an odd
        // channel's padding nibble.
        EXPECT_EQ(UnpackInt4Weight(ReadKcpImage(image4.bytes, image4.dims, block, false, packed_dims), dims), values4);
      }
    }
  }
}

TEST(V31WeightReorderTest, DenseImageOfTwentyByThreeByThreeByFive) {
  const T4<uint32_t> dims(20, 3, 3, 5);
  std::vector<int8_t> values(dims.reduceMultiply());
  // Values run from 1 to 97 and are never zero, so a zero byte in the image can only be padding.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(i % 97 + 1);
  const KcpImage image = BuildKcpImage(values, dims, GetLayoutBlockShape(LAYOUT_NCWH_16N8C), 8, false);
  // N 20 rounds up to 32, the 3 x 3 kernel becomes 9 columns with H = 1, and C 5 rounds up to 8:
  // 32 x 9 x 8 = 2304 bytes.
  EXPECT_EQ(image.dims, T4<uint32_t>(32, 1, 9, 8));
  ASSERT_EQ(image.bytes.size(), 2304u);
  // Natural weights are row-major in n, h, w, c, so one n spans 3 x 3 x 5 = 45 values and w_at(1,
  // 0, 0, 0) is values[45].
  auto w_at = [&](uint32_t n, uint32_t h, uint32_t w, uint32_t c) { return values[((n * 3 + h) * 3 + w) * 5 + c]; };
  for (uint32_t n = 0; n < 2; ++n) {
    for (uint32_t c = 0; c < 8; ++c) EXPECT_EQ(image.bytes[n * 8 + c], c < 5 ? w_at(n, 0, 0, c) : 0) << n << " " << c;
  }
  // Snake position 1 is kernel position (1, 0), position 3 is (2, 1).
  for (uint32_t n = 0; n < 16; ++n) {
    // Each kernel position takes 16 n x 8 c = 128 bytes, so position p, row n, channel c lies at p
    // * 128 + n * 8 + c.
    EXPECT_EQ(image.bytes[128 + n * 8], w_at(n, 1, 0, 0));
    EXPECT_EQ(image.bytes[3 * 128 + n * 8 + 4], w_at(n, 2, 1, 4));
  }
  // The second n-block starts at byte 1152; its rows for n = 20 to 31 are zero.
  EXPECT_EQ(image.bytes[1152], w_at(16, 0, 0, 0));
  // A block is 9 positions of 128 bytes, hence the 1152. Natural row 20 is row 4 of the second
  // block, where the padding rows begin.
  for (uint32_t w = 0; w < 9; ++w) {
    for (uint32_t n = 4; n < 16; ++n) {
      for (uint32_t c = 0; c < 8; ++c) EXPECT_EQ(image.bytes[1152 + w * 128 + n * 8 + c], 0);
    }
  }
}

TEST(V31WeightReorderTest, KcpExtentsAndPaddingColumns) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    uint32_t layout;
    uint32_t alignment;
    T4<uint32_t> kcp;
  };
  // C rounds up to the alignment and each kernel piece to the layout's column group. In 4G8N4C the
  // 7 x 7 pieces have 16, 12, 12 and 9 columns; the 9 become 12, giving 52. In 16N8C the 49
  // columns stay.
  const Case kCases[] = {
      {"7x7 in 4G8N4C pads each piece to 4", {8, 7, 7, 4}, LAYOUT_NCWH_4G8N4C, 4, {8, 1, 52, 4}},
      {"7x7 in 16N8C", {16, 7, 7, 8}, LAYOUT_NCWH_16N8C, 8, {16, 1, 49, 8}},
      {"1x1 in 8G4N", {4, 1, 1, 1}, LAYOUT_NCWH_8G4N, 1, {4, 1, 8, 1}},
      {"C 3 to a feature block of 8", {32, 1, 1, 3}, LAYOUT_NCWH_32N4C, 8, {32, 1, 1, 8}},
      {"C 3 to the weight block", {32, 1, 1, 3}, LAYOUT_NCWH_32N4C, 4, {32, 1, 1, 4}},
  };
  for (const Case& c : kCases) {
    const KcpImage image = BuildKcpImage(std::vector<int8_t>(c.dims.reduceMultiply(), 1), c.dims,
                                         GetLayoutBlockShape(c.layout), c.alignment, false);
    EXPECT_EQ(image.dims, c.kcp) << c.name;
  }
  // 7x7 pieces (4, 4), (4, 3), (3, 4), (3, 3) start at columns 0, 16, 28, 40; the columns left
  // over in each rounded piece are zero.
  const KcpImage image = BuildKcpImage(std::vector<int8_t>(8 * 49 * 4, 1), {8, 7, 7, 4},
                                       GetLayoutBlockShape(LAYOUT_NCWH_4G8N4C), 4, false);
  for (uint32_t w = 0; w < 52; ++w) {
    // Dense order within the only block row: w-blocks of 4 columns x 8 n x 4 c.
    const bool used = w < 16 || (w >= 16 && w < 28) || (w >= 28 && w < 40) || (w >= 40 && w < 49);
    // A column is 8 n x 4 c = 32 bytes, so byte w * 32 is its first weight. Columns 49 to 51 are
    // the ones expected to be zero.
    EXPECT_EQ(image.bytes[w * 32], used ? 1 : 0) << "column " << w;
  }
  // Here a column is 4 n x 1 c = 4 bytes. The single kernel position fills column 0 of a group of
  // 8, and the other seven are padding.
  const KcpImage one =
      BuildKcpImage(std::vector<int8_t>(4, 1), {4, 1, 1, 1}, GetLayoutBlockShape(LAYOUT_NCWH_8G4N), 1, false);
  for (uint32_t w = 0; w < 8; ++w) EXPECT_EQ(one.bytes[w * 4], w == 0 ? 1 : 0) << "column " << w;
}

TEST(V31WeightReorderTest, Int4PackingWithOddChannels) {
  std::vector<int4> values(2 * 5, int4{3});
  // This is the last channel of the first row, which has no partner. The second row must still
  // start in a fresh byte, so each row packs to three bytes, the earlier channel in the low
  // nibble.
  values[4] = int4{-8};
  T4<uint32_t> dims(2, 1, 1, 5);
  const std::vector<int8_t> packed = PackInt4Weight(values, &dims);
  EXPECT_EQ(dims.c, 3u);
  // Six values in three bytes; the third byte's high nibble is the padding 0.
  EXPECT_EQ(packed, (std::vector<int8_t>{0x33, 0x33, 0x08, 0x33, 0x33, 0x03}));
  // Unpacking must extend the sign: the nibble 8 comes back as -8, not 8. The count of 10 shows
  // that the two padding nibbles are dropped.
  const std::vector<int8_t> back = UnpackInt4Weight(packed, {2, 1, 1, 5});
  EXPECT_EQ(back[4], -8);
  EXPECT_EQ(back.size(), 10u);
}

TEST(V31WeightReorderTest, SparseGroups) {
  struct Case {
    const char* name;
    std::vector<int8_t> group;
    std::vector<int8_t> kept;
    uint32_t index_bits;
  };
  // The index holds two bits per kept value, the first in the low bits. {0, 5, 0, 7} keeps
  // channels 1 and 3: 3 << 2 | 1 = 0xD. All zeros keep channels 2 and 3: 3 << 2 | 2 = 0xE.
  const Case kCases[] = {
      {"two values kept", {0, 5, 0, 7}, {5, 7}, 0xD},
      {"all zeros keep the last two", {0, 0, 0, 0}, {0, 0}, 0xE},
  };
  const T4<uint32_t> block = GetLayoutBlockShape(LAYOUT_NCWH_32N8C);
  for (const Case& c : kCases) {
    // One block of 32 n x 8 c is 256 bytes. Keeping two of four values fills the first 128, and 64
    // groups of 4 index bits take 32 more, so the bytes from 160 on are zero.
    const KcpImage image = BuildKcpImage(c.group, {1, 1, 1, 4}, block, 8, true);
    ASSERT_EQ(image.bytes.size(), 256u) << c.name;
    EXPECT_EQ(image.bytes[0], c.kept[0]) << c.name;
    EXPECT_EQ(image.bytes[1], c.kept[1]) << c.name;
    EXPECT_EQ(image.bytes[128] & 0xF, static_cast<int>(c.index_bits)) << c.name;
    for (uint32_t i = 160; i < 256; ++i) EXPECT_EQ(image.bytes[i], 0) << c.name << " byte " << i;
    EXPECT_EQ(ReadKcpImage(image.bytes, image.dims, block, true, {1, 1, 1, 4}), c.group) << c.name;
  }
  // Three non-zero values in a group of four do not fit the two kept places, so the build aborts
  // instead of dropping a weight.
  EXPECT_EXIT(BuildKcpImage({1, 2, 0, 3}, {1, 1, 1, 4}, block, 8, true), KilledBySignal(SIGABRT),
              "illegal sparse weight");
}

TEST(V31WeightReorderDeathTest, ReadBackChecksInOrder) {
  const T4<uint32_t> block = GetLayoutBlockShape(LAYOUT_NCWH_16N8C);
  EXPECT_EXIT(ReadKcpImage(std::vector<int8_t>(16 * 2 * 8), {16, 2, 1, 8}, block, false, {16, 1, 1, 8}),
              KilledBySignal(SIGABRT), "invalid reordered weight, h-dim must be 1");
  // Both n = 8 and h = 2 are wrong here, and the n message is expected, which fixes the n check
  // before the h check. The buffers match their stated dims, so their size is not at issue.
  EXPECT_EXIT(ReadKcpImage(std::vector<int8_t>(8 * 2 * 8), {8, 2, 1, 8}, block, false, {8, 1, 1, 8}),
              KilledBySignal(SIGABRT), "invalid reordered weight, n-dim must align to block dim");
  EXPECT_EXIT(ReadKcpImage(std::vector<int8_t>(16 * 4), {16, 1, 1, 4}, block, false, {16, 1, 1, 4}),
              KilledBySignal(SIGABRT), "invalid reordered weight, c-dim must align to block dim");
}

// Makes an INT8 or INT16 weight without data. The caller must set n * h * w * c values of the
// matching type before reordering it.
std::shared_ptr<Tensor> MakeWeight(uint32_t element_type, const T4<uint32_t>& dims, uint32_t layout) {
  auto weight = Tensor::CreateWeight("w", element_type);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  weight->attributes->layout = layout;
  return weight;
}

TEST(V31WeightReorderTest, AReorderedWeightHasOneShiftForAllChannels) {
  // A weight quantised per output channel: its reordered copy keeps one shift of 0, which stands
  // for every channel, so the copy is no longer quantised per channel.
  V31Config config(kMarchV31);
  auto weight = MakeWeight(ELEMENT_TYPE_INT8, {16, 1, 1, 8}, LAYOUT_NCWH_16N8C);
  weight->SetData(std::vector<int8_t>(128, 1));
  weight->attributes->per_channel_quanti = true;
  std::vector<int8_t> shifts(16);
  // One shift per output channel, cycling through 0 to 4, so the input is clearly not uniform and
  // the single 0 expected below cannot be a plain copy.
  for (size_t i = 0; i < shifts.size(); ++i) shifts[i] = static_cast<int8_t>(i % 5);
  weight->SetShifts(shifts);
  const std::shared_ptr<Tensor> reordered =
      config.CreateReorderedWeightTensor(weight, LAYOUT_NHCW_2H16W8C, false, true);
  EXPECT_EQ(reordered->attributes->shifts, std::vector<int8_t>{0});
  EXPECT_FALSE(reordered->attributes->per_channel_quanti);
  EXPECT_TRUE(reordered->HasUniformShift());
  // The weight it was made from is left as it was.
  EXPECT_TRUE(weight->attributes->per_channel_quanti);
  EXPECT_EQ(weight->GetShifts(), shifts);
}

TEST(V31WeightReorderDeathTest, TensorFailures) {
  V31Config config(kMarchV31);
  auto w16 = MakeWeight(ELEMENT_TYPE_INT16, {16, 1, 1, 8}, LAYOUT_NCWH_16N8C);
  w16->SetData(std::vector<int16_t>(128, 1));
  // An unsupported element type ends the process with exit code 1, whereas the broken tensor rules
  // below abort.
  EXPECT_EXIT(config.CreateReorderedWeightTensor(w16, LAYOUT_NHCW_2H16W8C, false, true), ExitedWithCode(1),
              "unsupported model: unexpected weight element type");

  auto rigid = MakeWeight(ELEMENT_TYPE_INT8, {16, 1, 1, 8}, LAYOUT_NCWH_16N8C);
  rigid->SetData(std::vector<int8_t>(128, 1));
  // Marking is allowed once, and the reorder of a marked tensor fails the same check. Each death
  // check runs in a child process, so this tensor stays marked and usable for the checks after it.
  rigid->MarkRigid();
  EXPECT_TRUE(rigid->attributes->rigid());
  EXPECT_EXIT(config.CreateReorderedWeightTensor(rigid, LAYOUT_NHCW_2H16W8C, false, true), KilledBySignal(SIGABRT),
              "rigid tensor twice\\?");
  EXPECT_EXIT(rigid->MarkRigid(), KilledBySignal(SIGABRT), "rigid tensor twice\\?");
  // The clone comes from a rigid tensor, yet the message is the one about root tensors, not the
  // one about marking twice.
  EXPECT_EXIT(rigid->Clone()->MarkRigid(), KilledBySignal(SIGABRT), "attributes must be set from root tensors");

  auto derived = MakeWeight(ELEMENT_TYPE_INT8, {16, 1, 1, 8}, LAYOUT_NCWH_16N8C);
  derived->SetData(std::vector<int8_t>(128, 1));
  // A weight that already names a rigid source cannot be given another, so reordering it aborts.
  // Having a source does not make the weight itself rigid, as the last check shows.
  derived->attributes->rigid_weight_source = rigid;
  EXPECT_EXIT(config.CreateReorderedWeightTensor(derived, LAYOUT_NHCW_2H16W8C, false, true), KilledBySignal(SIGABRT),
              "set rigid weight from twice\\?");
  EXPECT_FALSE(derived->attributes->rigid());
}

}  // namespace
}  // namespace qxdk
