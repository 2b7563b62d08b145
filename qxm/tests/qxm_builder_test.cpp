// Tests of the model description's zone layout and bytes, the section assembly with its checks,
// the layout of several models with own and shared parameters, parameter regions and debug records.
#include "qxm/qxm_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/report.h"
#include "qxm/debug_record.h"
#include "qxm/param_region.h"
#include "qxm/qx_desc.h"
#include "qxm/tests/qxm_test_model.h"
#include "runtime/base/crc32.h"
#include "runtime/base/element_type.h"
#include "runtime/base/status.h"
#include "runtime/base/version.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testsupport::RegexEscape;
using namespace qxm_test;

// AddString returns the value string_bytes had before the call, which is the string's offset in
// the string zone. Sizes are (length + 1) rounded up to 4: "abc" needs 4 and takes 4, "abcd" needs
// 5 and takes 8.
TEST(QxDescTest, StringsTakeTheirLengthAndANulRoundedUpToFour) {
  QxDesc desc;
  EXPECT_EQ(desc.AddString("abc"), 0u);
  EXPECT_EQ(desc.string_bytes, 4u) << "3 characters and the NUL";
  EXPECT_EQ(desc.AddString("abcd"), 4u);
  EXPECT_EQ(desc.string_bytes, 12u) << "4 characters take 8";
  // An empty string still stores its NUL, so it takes 1 byte rounded up to 4 and string_bytes goes
  // from 12 to 16.
  EXPECT_EQ(desc.AddString(""), 12u);
  EXPECT_EQ(desc.string_bytes, 16u);
}

TEST(QxDescTest, ZonesAndReferencesOfAModelWithoutCalls) {
  TestModel m;
  QxDesc desc;
  const std::vector<uint8_t> record = MakeRecord(m, desc);
  // Entry k is the byte of the record where zone k begins, so zone k runs from z[k] to z[k + 1]
  // and an empty zone shows as two equal neighbours. MakeRecord fills desc as well as the bytes,
  // which lets the test compare the computed layout with what was written.
  const std::vector<uint32_t>& z = desc.zones.zone_starts;
  ASSERT_EQ(z.size(), 16u);
  EXPECT_EQ(z[1], 1472u);
  EXPECT_EQ(z[2], 1472u + 16) << "two handles take 16 bytes";
  EXPECT_EQ(z[3], z[2] + 112) << "one feature entry rounded up to 16";
  EXPECT_EQ(z[6], z[5] + 272) << "one segment extension";
  EXPECT_EQ(z[7], z[6]) << "no calls: zone 6 is empty";
  EXPECT_EQ(z[8], z[7]) << "and zone 7 too";
  // The instructions start on the first 64 KiB file boundary for a record at file byte 208.
  EXPECT_EQ((z[12] + 208) % 65536, 0u);
  EXPECT_EQ((z[13] + 208) % 65536, 0u);
  // The end of the dynamic bytes is rounded up to 16. With z[14] a multiple of 16, 20 dynamic
  // bytes would give z[14] + 32, and none would leave z[15] equal to z[14].
  EXPECT_EQ(z[15], (z[14] + m.dynamic.size() + 15) / 16 * 16);
  EXPECT_EQ(record.size(), desc.BinarySize());
  EXPECT_EQ(Read<uint32_t>(record, 136), record.size());
  // Offsets are relative to their structures: the model name is the first string.
  EXPECT_EQ(Read<int32_t>(record, 128), static_cast<int32_t>(z[9]));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + z[9])), "net");
  EXPECT_EQ(Read<int32_t>(record, 164), static_cast<int32_t>(z[12]));
  // This field belongs to a structure at byte 448 of the record and counts from there, so 448
  // comes off the zone start.
  EXPECT_EQ(Read<int32_t>(record, 448 + 8), static_cast<int32_t>(z[5] - 448));
  // A feature's record offset points back to the record start.
  EXPECT_EQ(Read<int32_t>(record, z[2] + 8), -static_cast<int32_t>(z[2]));
  // The segment's extension has no call extensions: byte 24 is 0.
  EXPECT_EQ(Read<int32_t>(record, z[5] + 24), 0);
  // Zone 4's entry also leads back to the record start. Such backward offsets are negative, which
  // is why they are read as signed.
  EXPECT_EQ(Read<int32_t>(record, z[4] + 4), -static_cast<int32_t>(z[4]));
}

// EXPECT_DEATH runs its statement in a child process, so the parent goes on to the next case after
// each stop. Its pattern is a regular expression searched for in stderr, hence RegexEscape for the
// text with dots and the hand-escaped parentheses further down.
TEST(QxDescTest, TheLayoutChecksTheCountsAgainstTheLists) {
  TestModel m;
  QxDesc desc;
  MakeRecord(m, desc);
  QxDesc bad;
  bad.record.feature_count = 3;  // no handle in the list
  // With no ROI counted, the feature count is left as the number that disagrees with its list; the
  // next case does the same for the ROI count.
  bad.record.extend.roi_count = 0;
  EXPECT_DEATH(bad.AssignZones(), RegexEscape("internal error: qxdesc byte size is invalid when relocating."));
  QxDesc rois;
  rois.record.extend.roi_count = 1;
  EXPECT_DEATH(rois.AssignZones(), "internal error: \nPlease contact QXDK team");
  // ToBinary depends on the zone starts that AssignZones sets. Calling it first has to stop rather
  // than write a record with offsets that were not filled in.
  QxDesc unassigned;
  std::vector<uint8_t> out(unassigned.BinarySize());
  EXPECT_DEATH(unassigned.ToBinary(out.data()), "some zone\\(s\\) in qxdesc have unset offset.");
}

// Offsets in the file header count from file byte 16, after the 16 characters of the magic. The
// header's 168 bytes and two tables of one 8-byte entry make 184, rounded up to 192, so the record
// lands at 16 + 192 = 208.
TEST(QxmBuilderTest, OneModelSitsAt208WithItsInstructionsAt64KiB) {
  TestModel m;
  QxmBuilder builder;
  Add(builder, m);
  const std::vector<uint8_t> file = builder.BuildFile(0x313356);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 16), "#V31qxm#########");
  // The file is padded up to a whole number of 64 KiB blocks, whatever the length of its last
  // stream.
  EXPECT_EQ(file.size() % 65536, 0u);
  EXPECT_EQ(Read<uint32_t>(file, 16 + 88), 168u);
  EXPECT_EQ(Read<uint32_t>(file, 16 + 92), file.size() - 16);
  EXPECT_EQ(Read<uint32_t>(file, 16 + 96), 1u);
  EXPECT_EQ(Read<uint64_t>(file, 16 + 168), 192u) << "record at file byte 208";
  const std::vector<uint8_t> record = MakeRecord(m);
  // With one model the 8 bytes after the record table are the name table. Its entry is the
  // record's offset plus the record's own offset to the model name, so the name is not stored a
  // second time.
  EXPECT_EQ(Read<uint64_t>(file, 16 + 176), 192u + Read<int32_t>(record, 128));
  EXPECT_EQ(std::memcmp(file.data() + 208, record.data(), 128), 0);
  // The record's region offsets are those it was built with: instructions at 65536.
  EXPECT_EQ(208 + Read<int32_t>(file, 208 + 164), 65536);
  EXPECT_EQ(file[65536], 0x11);
  EXPECT_EQ(208 + Read<int32_t>(file, 208 + 188), 131072);
  EXPECT_EQ(file[131072], 0x22);
  EXPECT_EQ(file[208 + 355], 0) << "no debug stream";
  for (size_t i = 16 + 104; i < 16 + 168; ++i) EXPECT_EQ(file[i], 0) << "empty tag, byte " << i;
}

TEST(QxmBuilderTest, ARecordUpTo65328BytesKeepsTheInstructionsAt64KiB) {
  // The 70000 padding characters push the record over the first boundary but not over the second,
  // so the two rounds take different sides of the limit.
  for (const size_t extra : {size_t{0}, size_t{70000}}) {
    TestModel m;
    QxDesc desc;
    m.padding_text = std::string(extra, 'x');
    const std::vector<uint8_t> record = MakeRecord(m, desc);
    QxmBuilder builder;
    Add(builder, m);
    const std::vector<uint8_t> file = builder.BuildFile(0x313356);
    const int64_t inst = 208 + Read<int32_t>(file, 208 + 164);
    // A record of exactly 65328 bytes ends at 208 + 65328 = 65536, where the instructions may
    // still begin; one byte more moves them to 131072. The expectation is taken from the real
    // record size, not from the padding.
    EXPECT_EQ(inst, record.size() <= 65328 ? 65536 : 131072) << record.size();
    EXPECT_EQ(file[inst], 0x11);
  }
}

TEST(QxmBuilderTest, ASecondModelOfTheSameNameStops) {
  QxmBuilder builder;
  Add(builder, TestModel{});
  // Both models have the default name "net". EXPECT_EXIT makes the second Add in a child process,
  // so it can check both the exit status and the whole message.
  EXPECT_EXIT(Add(builder, TestModel{}), testing::ExitedWithCode(2), "^ERROR: net already exists in QXM\n$");
}

TEST(QxmBuilderTest, AFlippedStreamByteFailsItsChecksum) {
  TestModel m;
  const std::vector<uint8_t> record = MakeRecord(m);
  std::vector<uint8_t> inst = m.inst;
  // The record keeps the checksum of the untouched stream, and CRC-32 detects any single-bit
  // change, so flipping one bit is sure to cause a mismatch. The message gives the checksum of the
  // bytes passed in first, then the one from the record.
  inst[3] ^= 0x40;
  const std::string want =
      "^ERROR: qxinst crc32 = " +
      InvalidValueShouldBeText(Crc32(inst.data(), inst.size()), Crc32(m.inst.data(), m.inst.size())) + "\n$";
  EXPECT_EXIT(QxmBuilder().AddModel(record, inst, m.params, m.debug, m.dynamic), testing::ExitedWithCode(2), want);
  std::vector<uint8_t> params = m.params;
  params[0] ^= 1;
  EXPECT_EXIT(QxmBuilder().AddModel(record, m.inst, params, m.debug, m.dynamic), testing::ExitedWithCode(2),
              "^ERROR: qxparam crc32 = [0-9a-f]+, should be [0-9a-f]+\n$");
  // Values are printed in hexadecimal without prefix or leading zeros, so 0x1F becomes "1f" and
  // not "0000001f".
  EXPECT_EQ(InvalidValueShouldBeText(0xABCDEF01u, 0x1Fu), "abcdef01, should be 1f");
}

TEST(QxmBuilderTest, ParameterFeaturesMustLieInTheirSection) {
  TestModel fits;
  // A parameter feature is an offset and a size: 32 + 32 = 64 is the end of the 64-byte section
  // and is accepted, while 33 + 32 = 65 below is not.
  fits.param_features = {{32, 32}};  // ends exactly at the section's end
  QxmBuilder builder;
  Add(builder, fits);
  ASSERT_EQ(builder.param_regions().size(), 1u);
  EXPECT_EQ(builder.param_regions()[0].data.size(), 32u);
  EXPECT_EQ(builder.param_regions()[0].member_ids, std::vector<int32_t>{1});

  TestModel over;
  over.param_features = {{33, 32}};  // one byte past it
  // A fresh builder is needed for each refused model because all of them are called "net"; the
  // builder above would stop at the repeated name before it looked at the parameters.
  EXPECT_EXIT(Add(*std::make_unique<QxmBuilder>(), over), testing::ExitedWithCode(2),
              "internal error: should not reach here. param should not across region boundary\nPlease contact QXDK "
              "team\n$");
  TestModel none;
  // A size with all bits set gets the corruption message, not the one for a feature that runs past
  // its section.
  none.param_features = {{0, 0xFFFFFFFFu}};
  EXPECT_EXIT(Add(*std::make_unique<QxmBuilder>(), none), testing::ExitedWithCode(2),
              "internal error: Corrupted QXM\\?\nPlease contact QXDK team\n$");
}

TEST(QxmBuilderTest, ARepeatedFeatureIdIsACorruption) {
  // Found by the fuzz target: two overlapping parameter features of one id would make a region
  // with the id twice.
  TestModel m;
  m.param_features = {{0, 32}, {16, 32}};
  QxDesc desc;
  std::vector<uint8_t> record = MakeRecord(m, desc);
  // The table has one entry ahead of the parameter features, so entry 2 is the second of them,
  // with id 2. Writing 1 over it gives the same id to the ranges 0..32 and 16..48, which overlap
  // and would otherwise merge.
  const uint32_t third = desc.zones.zone_starts[kZoneFeatureInfos] + 2 * sizeof(FeatureInfo);
  const uint32_t id = 1;
  std::memcpy(record.data() + third + offsetof(FeatureInfo, feature_id), &id, 4);
  EXPECT_EXIT(QxmBuilder().AddModel(record, m.inst, m.params, m.debug, m.dynamic), testing::ExitedWithCode(2),
              "internal error: Corrupted QXM\\?\nPlease contact QXDK team\n$");
}

TEST(QxmBuilderTest, OverlappingParameterFeaturesMergeAndAdjacentOnesDoNot) {
  TestModel m;
  m.params.resize(128);
  // Byte i has the value i, so data[47] == 47 proves that the tail of the merged region came from
  // the second feature. Values below 128 also read the same in the region's signed bytes.
  for (size_t i = 0; i < m.params.size(); ++i) m.params[i] = static_cast<uint8_t>(i);
  // 0..32 and 16..48 share bytes and become one region of 48 bytes. The third feature starts at
  // 48, where that region ends, and having no byte in common with it stays apart.
  m.param_features = {{0, 32}, {16, 32}, {48, 16}};
  QxmBuilder builder;
  Add(builder, m);
  const std::vector<ParamRegion>& regions = builder.param_regions();
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].member_ids, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(regions[0].member_offsets, (std::vector<uint32_t>{0, 16}));
  ASSERT_EQ(regions[0].data.size(), 48u);
  EXPECT_EQ(regions[0].data[47], 47);
  EXPECT_EQ(regions[1].member_ids, std::vector<int32_t>{3});
  EXPECT_EQ(regions[1].data_offset, regions[0].data_offset + 48);
}

// Features offered in any order grow a region on either side, lie inside it or cover it: the
// region takes the bytes of the section over the union, its members in (offset, id) order, and
// the checksum of the feature that formed it. Feature k has the id k + 1.
TEST(QxmBuilderTest, OverlappingParameterFeaturesMergeInAnyOrder) {
  struct Region {
    uint32_t begin;  // in the parameter section
    uint32_t size;
    std::vector<int32_t> ids;
    std::vector<uint32_t> offsets;
    // This is an index into features and counts from 0, while the ids count from 1: formed_by 1 is
    // the feature with id 2.
    size_t formed_by;  // the feature whose bytes the checksum is of
  };
  struct Case {
    const char* what;
    std::vector<ParamFeature> features;
    std::vector<Region> regions;
  };
  // In "before, after, then before again" the region goes from 64..80 to 48..80, to 48..112 and,
  // through the overlap at 48..64, to 0..112. Members 1 and 3 both end up at offset 64, so their
  // ids settle the order. In "touching keeps apart" the feature 16..48 only touches 0..16 but
  // overlaps 16..32, so it joins the second region.
  const Case kCases[] = {
      {"grows after", {{0, 32}, {16, 32}, {32, 32}}, {{0, 64, {1, 2, 3}, {0, 16, 32}, 0}}},
      {"grows before", {{64, 32}, {48, 32}, {32, 32}}, {{32, 64, {3, 2, 1}, {0, 16, 32}, 0}}},
      {"lies inside", {{0, 64}, {16, 16}}, {{0, 64, {1, 2}, {0, 16}, 0}}},
      {"covers both sides", {{32, 16}, {16, 64}}, {{16, 64, {2, 1}, {0, 16}, 0}}},
      {"the same place", {{16, 32}, {16, 32}}, {{16, 32, {1, 2}, {0, 0}, 0}}},
      {"before, after, then before again",
       {{64, 16}, {48, 32}, {64, 48}, {0, 64}},
       {{0, 112, {4, 2, 1, 3}, {0, 48, 64, 64}, 0}}},
      {"touching keeps apart, the later one grows",
       {{0, 16}, {16, 16}, {16, 32}},
       {{0, 16, {1}, {0}, 0}, {16, 32, {2, 3}, {0, 0}, 1}}},
      {"two chains",
       {{160, 16}, {0, 32}, {144, 32}, {16, 32}},
       {{0, 48, {2, 4}, {0, 16}, 1}, {144, 32, {3, 1}, {0, 16}, 0}}},
  };
  for (const Case& c : kCases) {
    TestModel m;
    m.params.resize(256);
    // 7 is odd, so the 256 bytes all have different values and a region copied from the wrong
    // place cannot match.
    for (size_t i = 0; i < m.params.size(); ++i) m.params[i] = static_cast<uint8_t>(i * 7 + 3);
    m.param_features = c.features;
    QxmBuilder builder;
    Add(builder, m);
    const std::vector<ParamRegion>& regions = builder.param_regions();
    ASSERT_EQ(regions.size(), c.regions.size()) << c.what;
    // The builder reports places in its own layout, not in the model's section. The first region
    // gives the distance between the two, and the later regions are measured with it; this needs
    // the regions sorted by offset, as the cases list them.
    const uint32_t base = regions[0].data_offset - c.regions[0].begin;
    for (size_t r = 0; r < regions.size(); ++r) {
      const ParamRegion& got = regions[r];
      const Region& want = c.regions[r];
      EXPECT_EQ(got.data_offset - base, want.begin) << c.what << ", region " << r;
      EXPECT_EQ(got.place_offset, got.data_offset) << c.what << ", region " << r;
      EXPECT_EQ(got.member_ids, want.ids) << c.what << ", region " << r;
      EXPECT_EQ(got.member_offsets, want.offsets) << c.what << ", region " << r;
      // Region data is signed, so the expected bytes are converted too; values from 128 up turn
      // negative on both sides of the comparison.
      const std::vector<int8_t> bytes(m.params.begin() + want.begin, m.params.begin() + want.begin + want.size);
      EXPECT_EQ(got.data, bytes) << c.what << ", region " << r;
      const ParamFeature& formed = c.features[want.formed_by];
      // Merging extends the data but leaves the checksum alone. In "grows after" the region has 64
      // bytes, yet its checksum covers the 32 of feature 0, so it must not be compared with a
      // checksum of the whole region.
      EXPECT_EQ(got.checksum, Crc32(m.params.data() + formed.offset, formed.size)) << c.what << ", region " << r;
    }
  }
}

// Streams are grouped by kind and not by model: records, both instruction streams, both parameter
// sections, then dynamic and debug bytes, with the instruction, parameter and debug groups seen
// here on 64 KiB boundaries.
TEST(QxmBuilderTest, TwoModelsWithTheirOwnParameters) {
  QxmBuilder builder;
  TestModel a;
  TestModel b;
  b.name = "second";
  b.inst.assign(40, 0x33);
  b.params.assign(48, 0x44);
  b.debug = {1, 2, 3, 4, 5};
  Add(builder, a);
  Add(builder, b);
  EXPECT_FALSE(builder.SharesParams());
  const std::vector<uint8_t> file = builder.BuildFile(0x313356);
  const std::vector<uint8_t> ra = MakeRecord(a);
  const uint64_t first = Read<uint64_t>(file, 16 + 168);
  // With two models byte 176 of the header is the second entry of the record table; in a file with
  // one model the name table begins there.
  const uint64_t second = Read<uint64_t>(file, 16 + 176);
  EXPECT_EQ(first, 208u) << "168 header bytes and two tables of two entries";
  EXPECT_EQ(second, first + (ra.size() + 15) / 16 * 16) << "the records come first, one after the other";
  // Gives the file byte of a region: the record's place counts from file byte 16 and the region
  // field from the record start, so both are added.
  const auto region = [&](uint64_t record, size_t field) {
    return 16 + record + static_cast<uint64_t>(Read<int32_t>(file, 16 + record + field));
  };
  EXPECT_EQ(region(first, 164), 65536u) << "both instruction streams from the first boundary";
  EXPECT_EQ(region(second, 164), 65536u + 32);
  EXPECT_EQ(file[region(second, 164)], 0x33);
  EXPECT_EQ(region(first, 188), 131072u) << "then both parameter sections";
  EXPECT_EQ(region(second, 188), 131072u + 64);
  EXPECT_EQ(file[region(second, 188)], 0x44);
  // The first model has no debug bytes, so the second one's stream begins right at the boundary
  // and its fifth byte, 5, is at + 4.
  EXPECT_EQ(region(second, 200), 196608u) << "the dynamic regions are empty; debug follows them";
  EXPECT_EQ(file[region(second, 200) + 4], 5);
  EXPECT_EQ(file[16 + second + 355], 1);
  // The segment entries moved with their streams.
  const uint64_t segments = 16 + second + static_cast<uint64_t>(Read<int32_t>(file, 16 + second + 232));
  // Offsets in a segment entry count from the entry itself. The distance between the second record
  // and its streams depends on the first model, so these fields have to be adjusted just like
  // those of the record.
  EXPECT_EQ(segments + static_cast<uint64_t>(Read<int32_t>(file, segments + 16)), 65536u + 32);
  EXPECT_EQ(segments + static_cast<uint64_t>(Read<int32_t>(file, segments + 32)), 196608u + 4);
}

TEST(QxmBuilderTest, AnAllDynamicSegmentFollowsItsDynamicRegion) {
  QxmBuilder builder;
  TestModel a;
  TestModel b;
  b.name = "dynamic";
  b.calls = 2;
  // With dynamic calls, the segment and its calls must point into the dynamic region instead of
  // the instruction stream, so they have to move with that region when the file is laid out.
  b.dynamic_calls = true;
  b.dynamic.assign(32, 0x66);
  Add(builder, a);
  Add(builder, b);
  const std::vector<uint8_t> file = builder.BuildFile(0x313356);
  const uint64_t record = 16 + Read<uint64_t>(file, 16 + 176);
  const uint64_t dynamic = record + Read<int32_t>(file, record + 180);
  EXPECT_EQ(file[dynamic], 0x66);
  const uint64_t segment = record + Read<int32_t>(file, record + 232);
  EXPECT_EQ(segment + Read<int32_t>(file, segment + 16), dynamic) << "the segment's instructions";
  const uint64_t calls = record + Read<int32_t>(file, record + 240);
  // Call extensions are 1208 bytes apart and the offset counts from the call's own extension, so
  // the second one's start is added on both sides of the read. Its instructions lie 8 bytes after
  // the beginning of the region.
  EXPECT_EQ(calls + 1208 + Read<int32_t>(file, calls + 1208), dynamic + 8) << "the second call's";
  // Despite its name, this is the file byte of the first record; the instruction offset is added
  // to it in the next line.
  const uint64_t first_inst = 16 + Read<uint64_t>(file, 16 + 168);
  EXPECT_EQ(first_inst + Read<int32_t>(file, first_inst + 164), 65536u) << "the first model's are where they were";
}

TEST(QxmBuilderTest, AModelWithoutParametersSharesNothing) {
  // A first model without parameters of its own leaves its empty section where the second one's
  // starts: that is no sharing, and the second one's bytes keep their own place in the zone.
  QxmBuilder builder;
  TestModel a;
  a.params.clear();
  TestModel b;
  b.name = "second";
  b.inst.assign(40, 0x33);
  Add(builder, a);
  Add(builder, b);
  ASSERT_FALSE(builder.SharesParams());
  // A repeated layout must start afresh: if places piled up from the first run, the sharing answer
  // or the offsets checked below would change.
  builder.Layout(true);  // the same again
  ASSERT_FALSE(builder.SharesParams());
  const std::vector<uint8_t> file = builder.BuildFile(0x313356);
  const uint64_t first = Read<uint64_t>(file, 16 + 168);
  const uint64_t second = Read<uint64_t>(file, 16 + 176);
  const auto region = [&](uint64_t record, size_t field) {
    return 16 + record + static_cast<uint64_t>(Read<int32_t>(file, 16 + record + field));
  };
  EXPECT_EQ(region(first, 188), 131072u);
  EXPECT_EQ(region(second, 188), 131072u) << "the empty section takes no room";
  // 0x22 fills the second model's parameters, so its bytes are at the very place where the first
  // model's empty section also points.
  EXPECT_EQ(file[131072], 0x22);
  EXPECT_EQ(region(second, 164), 65536u + 32);
  EXPECT_EQ(region(second, 200), 196608u) << "the dynamic group after the parameter zone";
}

// Records that the builder did not make (as the packed-model programs read them from files), with
// their checksums made right: every one is either taken or refused with a user error of status 2.
TEST(QxmBuilderTest, CorruptedRecordsAreRefusedAsUserErrors) {
  // User errors arrive as UserError exceptions here instead of ending the process, so thousands of
  // rounds can run in one process. A crash or any other exception still fails the test.
  ScopedUserErrorsAsExceptions as_exceptions;
  TestModel m;
  m.stamped = true;
  m.calls = 2;
  // The two features overlap at 8..16, so the records that are accepted also go through the
  // merging of regions.
  m.param_features = {{0, 16}, {8, 16}};
  const std::vector<uint8_t> good = MakeRecord(m);
  // The fixed seed gives the same records on each run, so a failing round can be repeated.
  std::mt19937 gen(94);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> record = good;
    const int flips = 1 + static_cast<int>(gen() % 4);
    for (int i = 0; i < flips; ++i) {
      // Mostly the fields of the fixed part and the tables, which hold the offsets and counts.
      const size_t at = gen() % 3 == 0 ? gen() % record.size() : 128 + gen() % 256;
      record[at] = static_cast<uint8_t>(gen());
    }
    // About one record in eight is also cut short. The new length can be 0, and such a round is
    // skipped.
    if (gen() % 8 == 0) record.resize(gen() % record.size());
    if (record.empty()) continue;
    // Writes a stream's checksum into the record, unless the record was cut before the end of that
    // field. It runs after the damage and overwrites what hit these fields, so that a round does
    // not end at a checksum before the other checks are reached.
    const auto set_crc = [&record](size_t field, const std::vector<uint8_t>& stream) {
      if (record.size() < field + 4) return;
      const uint32_t crc = Crc32(stream.data(), stream.size());
      std::memcpy(record.data() + field, &crc, 4);
    };
    set_crc(176, m.inst);
    set_crc(196, m.params);
    set_crc(208, m.debug);
    try {
      QxmBuilder builder;
      builder.AddModel(record, m.inst, m.params, m.debug, m.dynamic);
      // An accepted record must also survive the layout and the writing, and the file must have
      // the size the builder announces.
      EXPECT_EQ(builder.BuildFile(0x313356).size(), builder.FileSize());
    } catch (const UserError& e) {
      EXPECT_EQ(e.status(), 2) << e.text();
      ++refused;
    }
  }
  // Guards against a test that passes without having tried a refusal.
  EXPECT_GT(refused, 0);
}

TEST(ParamRegionTest, MergeOrderingAndTheLongerFirst) {
  ParamRegion a;
  a.model_index = 0;
  a.data = {1, 2, 3, 4};
  a.data_offset = a.place_offset = 100;
  a.member_ids = {7};
  a.member_offsets = {0};
  ParamRegion b = a;
  // b covers 102..105 and a covers 100..104, so bytes 3 and 4 are in both and the union is
  // 100..105. Member offsets count from the start of the merged region, which puts id 9 at 2.
  b.data = {3, 4, 5};
  b.data_offset = b.place_offset = 102;
  b.member_ids = {9};
  const std::optional<ParamRegion> merged = ParamRegion::Merge(a, b);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->data, (std::vector<int8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(merged->member_offsets, (std::vector<uint32_t>{0, 2}));
  ParamRegion touching = b;
  touching.data_offset = touching.place_offset = 104;
  EXPECT_FALSE(ParamRegion::Merge(a, touching).has_value()) << "ranges that only touch";
  ParamRegion other = b;
  other.model_index = 1;
  EXPECT_FALSE(ParamRegion::Merge(a, other).has_value()) << "another model";

  ParamRegion longer = a;
  longer.data.push_back(9);
  // The order puts the region with more data first: 5 bytes come before 4 at the same place.
  EXPECT_TRUE(longer < a);
  EXPECT_FALSE(a < longer);
  EXPECT_EQ(CompareInt32Vectors(std::vector<int32_t>{-1}, std::vector<int32_t>{1}), 1) << "as unsigned";
  // Length decides before the values do: one element sorts ahead of two even though 5 is greater
  // than 1. In the line above, -1 compares as 0xFFFFFFFF and is therefore the greater.
  EXPECT_EQ(CompareInt32Vectors(std::vector<int32_t>{5}, std::vector<int32_t>{1, 1}), -1);
  ParamRegion empty;
  EXPECT_DEATH(empty.Validate(), "internal error: \nPlease contact QXDK team");
}

TEST(DebugRecordTest, FieldsFollowTheirFlags) {
  DebugNameMap names{{"no name", 0}};
  uint8_t out[kMaxDebugRecordBytes];
  const DebugRecordForm kPublic = DebugRecordForm::kPublic;
  InstDebugInfo name_only;
  name_only.layer_name = "conv";
  name_only.layer_number = 3;
  // The 6 bytes are the flag word, the name index and the 16-bit marker, whose flag 0x040 is set
  // although the test gave it no value. The layer number has no field of its own; it becomes part
  // of the name in the map.
  ASSERT_EQ(EncodeDebugRecord(name_only, names, kPublic, out), 6u);
  EXPECT_EQ(out[0] | out[1] << 8, 0x041);
  EXPECT_EQ(out[2] | out[3] << 8, 1) << "a new name takes the next index";
  EXPECT_EQ(names.at("QXDK&Layer3&conv"), 1u);
  EXPECT_EQ(DebugRecordSize(name_only, kPublic), 6u);

  InstDebugInfo full = name_only;
  full.value_b = 0x1122334455667788u;
  full.core_id = 1;
  full.flag_b = true;
  full.marker = -2;
  full.block_b = {0, 0, 0, 5};
  // Present fields follow each other without gaps: flags at 0, name index at 2, value_b at 4, core
  // id at 12, booleans at 13, marker at 14 and block_b at 16, which adds up to 32. DebugRecordSize
  // must agree with this count, so a new field has to be added to both functions.
  ASSERT_EQ(EncodeDebugRecord(full, names, kPublic, out), 2u + 2 + 8 + 1 + 1 + 2 + 16);
  EXPECT_EQ(out[0] | out[1] << 8, 0x001 | 0x004 | 0x010 | 0x020 | 0x040 | 0x100);
  EXPECT_EQ(out[2], 1) << "the same name keeps its index";
  EXPECT_EQ(Read<uint64_t>(std::vector<uint8_t>(out, out + 12), 4), 0x1122334455667788u);
  EXPECT_EQ(out[12], 1);
  EXPECT_EQ(out[13], 2) << "the second boolean is bit 1";
  EXPECT_EQ(static_cast<int16_t>(out[14] | out[15] << 8), -2);
  EXPECT_EQ(out[16 + 12], 5);
  EXPECT_EQ(DebugRecordSize(full, kPublic), 32u);

  // The development form: the flag word and the name index in 32 bits, the rest alike.
  const DebugRecordForm kDevelopment = DebugRecordForm::kDevelopment;
  // Widening the flag word and the name index by 2 bytes each shifts the rest by 4: value_b begins
  // at 8 instead of 4, and the size goes from 32 to 36.
  ASSERT_EQ(EncodeDebugRecord(full, names, kDevelopment, out), 4u + 4 + 8 + 1 + 1 + 2 + 16);
  const std::vector<uint8_t> record(out, out + 36);
  EXPECT_EQ(Read<uint32_t>(record, 0), 0x001u | 0x004 | 0x010 | 0x020 | 0x040 | 0x100);
  EXPECT_EQ(Read<uint32_t>(record, 4), 1u);
  EXPECT_EQ(Read<uint64_t>(record, 8), 0x1122334455667788u);
  EXPECT_EQ(DebugRecordSize(full, kDevelopment), 36u);
  EXPECT_EQ(DebugRecordSize(name_only, kDevelopment), 10u);
}

// The release type of the version text chooses the form, as the readers of the records choose it.
TEST(DebugRecordTest, TheVersionTextChoosesTheForm) {
  struct Case {
    const char* text;
    DebugRecordForm form;
  };
  // What counts is "dev" after "release_type", even where the type itself reads public, as in the
  // third case. A "dev" ahead of it has no effect, and a text without a release type gives the
  // public form.
  const Case kCases[] = {
      {"version: 3.49.15; release_type: development; ", DebugRecordForm::kDevelopment},
      {"version: 3.49.15\nrelease_type: public\n", DebugRecordForm::kPublic},
      {"release_type: public, for dev boards", DebugRecordForm::kDevelopment},
      {"dev branch; release_type: public", DebugRecordForm::kPublic},
      {"version: 3.49.15", DebugRecordForm::kPublic},
  };
  for (const Case& c : kCases) EXPECT_EQ(DebugRecordFormOf(c.text), c.form) << c.text;
}

TEST(QxmBuilderTest, SectionsMayTouchButNotOverlapExceptSharedParameters) {
  const std::vector<uint8_t> a(16, 0xA1);
  const std::vector<uint8_t> b(16, 0xB2);
  // The text of the corruption `sections` give, or "" when they pass the check.
  const auto check = [](const std::vector<std::tuple<uint32_t, uint32_t, const std::vector<uint8_t>*>>& sections) {
    ScopedUserErrorsAsExceptions as_exceptions;
    QxmBuilder builder;
    // The sections are put in directly, without models, so that offsets which the builder's own
    // layout would not produce can be tested.
    for (const auto& [kind, offset, bytes] : sections) builder.AddSection(kind, offset, bytes->size(), bytes->data());
    try {
      builder.CheckSections();
    } catch (const UserError& e) {
      EXPECT_EQ(e.status(), 2);
      const std::string text = e.text();
      const size_t at = text.find("internal error: ");
      // Keeps what follows the prefix "internal error: ", which is 16 characters long, so the
      // cases can list the bare message.
      return at == std::string::npos ? text : text.substr(at + 16);
    }
    return std::string();
  };
  const std::vector<uint8_t> none;
  const std::string overlap = "overlapping section detected in QXM. corrupted QXM?\nPlease contact QXDK team";
  const std::string sharing =
      "QXM sharing param should has same param or no param. corrupted QXM?\nPlease contact QXDK team";
  // Sharing needs the same offset: parameters at 64..80 and 72..88 overlap like any other
  // sections, even with equal bytes. At one offset the bytes must be equal or one section empty.
  // An empty section has no byte to overlap with, so it may lie at the end of another or inside
  // it.
  const struct {
    const char* what;
    std::vector<std::tuple<uint32_t, uint32_t, const std::vector<uint8_t>*>> sections;
    std::string error;
  } cases[] = {
      {"touching", {{kSectionInstructions, 0, &a}, {kSectionDebug, 16, &b}, {kSectionParams, 32, &a}}, ""},
      {"one byte over", {{kSectionInstructions, 0, &a}, {kSectionDebug, 15, &b}}, overlap},
      {"an empty one at the end of another", {{kSectionRecord, 100, &b}, {kSectionDebug, 116, &none}}, ""},
      {"an empty one inside another", {{kSectionRecord, 100, &b}, {kSectionDebug, 108, &none}}, ""},
      {"one parameter section", {{kSectionParams, 64, &a}, {kSectionInstructions, 70, &b}}, overlap},
      {"shared, equal bytes", {{kSectionParams, 64, &a}, {kSectionParams, 64, &a}}, ""},
      {"shared with an empty one",
       {{kSectionParams, 64, &a}, {kSectionParams, 64, &none}, {kSectionParams, 64, &a}},
       ""},
      {"shared, other bytes", {{kSectionParams, 64, &a}, {kSectionParams, 64, &b}}, sharing},
      {"parameters at two places", {{kSectionParams, 64, &a}, {kSectionParams, 72, &a}}, overlap},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.sections), c.error) << c.what;
}

// What the builder writes, the runtime's loader takes: the loader's alignment rules for zones and
// records, its checksums and its queries, on files made by the builder rather than by hand.
class BuiltFileLoadTest : public ::testing::Test {
 protected:
  // Unloads what Load registered, also when a test stopped early at a failed ASSERT.
  void TearDown() override {
    for (const qxrt_qxm_handle_t handle : loaded_) EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
  }
  // Loads the file and returns its handle. The loader's stderr is captured so that its text
  // appears with a failed check. After a failure the handle is not registered, so TearDown does
  // not try to unload it, and the test itself goes on.
  qxrt_qxm_handle_t Load(const std::vector<uint8_t>& file) {
    qxrt_qxm_handle_t handle = 0;
    ::testing::internal::CaptureStderr();
    const int32_t status = qxrtLoadQXMFromAddr(&handle, file.data(), file.size());
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, qxrtSuccess) << errors;
    if (status == qxrtSuccess) loaded_.push_back(handle);
    return handle;
  }
  std::vector<qxrt_qxm_handle_t> loaded_;
};

TEST_F(BuiltFileLoadTest, OneModelLoadsWithItsNameMarchAndSegment) {
  TestModel m;
  m.stamped = true;
  m.calls = 2;
  m.param_features = {{0, 16}, {32, 32}};
  QxmBuilder builder;
  Add(builder, m);
  const std::vector<uint8_t> file = builder.BuildFile(0x313356);
  EXPECT_EQ(qxrtVerifyQXM(file.data()), qxrtSuccess);
  const qxrt_qxm_handle_t qxm = Load(file);
  uint32_t count = 0;
  ASSERT_EQ(qxrtGetModelNumberInQXM(&count, qxm), qxrtSuccess);
  EXPECT_EQ(count, 1u);
  qxrt_model_handle_t model = 0;
  ASSERT_EQ(qxrtGetModelHandle(&model, qxm, "net"), qxrtSuccess);
  const char* name = nullptr;
  ASSERT_EQ(qxrtGetModelName(&name, model), qxrtSuccess);
  EXPECT_STREQ(name, "net");
  uint32_t march = 0;
  ASSERT_EQ(qxrtGetModelMarch(&march, model), qxrtSuccess);
  // The value handed to BuildFile has to come back from the loader unchanged.
  EXPECT_EQ(march, 0x313356u);
  uint8_t one_segment = 0;
  ASSERT_EQ(qxrtIsOneSegmentModel(&one_segment, model), qxrtSuccess);
  EXPECT_EQ(one_segment, 1);
}

TEST_F(BuiltFileLoadTest, EverySegmentsInputRegionsLoadWhateverTheSegmentsPlace) {
  // The segment extensions are 260 bytes apart, so an odd segment's offsets to its 8-byte input
  // handles are not multiples of 8 while the handles themselves are aligned.
  for (const uint32_t segments : {1u, 2u, 3u}) {
    TestModel m;
    m.stamped = true;
    m.extended = true;
    m.segments = segments;
    m.calls = 1;
    QxmBuilder builder;
    Add(builder, m);
    const std::vector<uint8_t> file = builder.BuildFile(0x313356);
    EXPECT_EQ(qxrtVerifyQXM(file.data()), qxrtSuccess) << segments;
    qxrt_model_handle_t model = 0;
    ASSERT_EQ(qxrtGetModelHandle(&model, Load(file), "net"), qxrtSuccess) << segments;
    uint8_t one_segment = 0;
    ASSERT_EQ(qxrtIsOneSegmentModel(&one_segment, model), qxrtSuccess);
    EXPECT_EQ(one_segment, segments == 1 ? 1 : 0) << segments;
  }
}

TEST_F(BuiltFileLoadTest, TwoModelsWithLongRecordsAndSharedParametersLoad) {
  QxmBuilder builder;
  TestModel a;
  // With this section empty, the second model's parameters are the only ones in the file.
  a.params.clear();
  a.padding_text = std::string(70000, 'x');  // a record past 64 KiB moves the instructions on
  a.calls = 1;                               // a loadable model's accelerator segment has a call
  TestModel b;
  b.name = "second";
  b.inst.assign(40, 0x33);
  b.calls = 1;
  b.dynamic.assign(48, 0x44);
  b.dynamic_calls = true;
  Add(builder, a);
  Add(builder, b);
  const std::vector<uint8_t> file = builder.BuildFile(0x313356);
  EXPECT_EQ(qxrtVerifyQXM(file.data()), qxrtSuccess);
  const qxrt_qxm_handle_t qxm = Load(file);
  const char* const* names = nullptr;
  ASSERT_EQ(qxrtGetModelNamesInQXM(&names, qxm), qxrtSuccess);
  ASSERT_NE(names, nullptr);
  // The loader lists the names in the order in which the models were added.
  EXPECT_STREQ(names[0], "net");
  EXPECT_STREQ(names[1], "second");
}

TEST_F(BuiltFileLoadTest, AFlippedInstructionByteFailsVerification) {
  TestModel m;
  QxmBuilder builder;
  Add(builder, m);
  std::vector<uint8_t> file = builder.BuildFile(0x313356);
  // Makes sure that the byte flipped next belongs to the instruction stream; if the layout
  // changed, the test would otherwise damage padding or another section.
  ASSERT_EQ(file[65536], 0x11);
  file[65536] ^= 0xFF;
  ::testing::internal::CaptureStderr();
  // A bad checksum comes back as a status here, whereas the builder ends the process for one. The
  // capture around the call keeps the expected error text out of the test's output.
  EXPECT_EQ(qxrtVerifyQXM(file.data()), 6);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace qxdk
