// Tests of reading a packed model's image back into the builder: round trips, the version rule,
// checksums and names, the bounded reads of a cut or corrupted file, adding models from their
// sections with checksum repair, and the parameter regions that result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/report.h"
#include "qxm/qxm_builder.h"
#include "qxm/qxm_image.h"
#include "qxm/tests/qxm_test_model.h"
#include "runtime/base/crc32.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {
namespace {

using namespace qxm_test;

constexpr uint32_t kV31 = 0x313356;

template <typename T>
void Write(std::vector<uint8_t>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The image of a file: everything after its magic.
std::vector<uint8_t> ImageOf(const std::vector<uint8_t>& file) {
  return std::vector<uint8_t>(file.begin() + kQxmMagicBytes, file.end());
}

std::vector<uint8_t> TwoModelFile() {
  QxmBuilder builder;
  builder.tag = "nightly";
  TestModel a;
  a.stamped = true;
  a.param_features = {{0, 32}};
  a.debug.assign(20, 0x55);
  TestModel b;
  b.stamped = true;
  b.name = "second";
  b.inst.assign(40, 0x33);
  b.params.assign(96, 0x66);
  b.calls = 1;
  b.dynamic.assign(48, 0x44);
  b.dynamic_calls = true;
  Add(builder, a);
  Add(builder, b);
  return builder.BuildFile(kV31);
}

// The text of the user error that `f` raises, or "" when it raises none.
template <typename F>
std::string ErrorOf(F&& f) {
  ScopedUserErrorsAsExceptions as_exceptions;
  try {
    f();
  } catch (const UserError& e) {
    EXPECT_EQ(e.status(), 2);
    return e.text();
  }
  return "";
}

std::string LoadError(const std::vector<uint8_t>& image) {
  return ErrorOf([&] {
    QxmBuilder builder;
    builder.Load(image.data(), image.size());
  });
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", v);
  return text;
}

// The record of model `i` in `image` starts at the offset its table entry gives.
size_t RecordAt(const std::vector<uint8_t>& image, uint32_t i) {
  return static_cast<size_t>(Read<uint64_t>(image, kQxmTableOffset + 8 * i));
}

TEST(QxmLoadTest, AFileLoadedAndLaidOutAgainIsWrittenByteForByte) {
  const std::vector<uint8_t> file = TwoModelFile();
  const std::vector<uint8_t> image = ImageOf(file);
  QxmBuilder builder;
  builder.Load(image.data(), image.size());
  ASSERT_EQ(builder.model_count(), 2u);
  EXPECT_EQ(builder.tag, "nightly");
  ASSERT_EQ(builder.sections().size(), 10u);
  // Sections in the order record, instructions, parameters, dynamic region, debug; at their
  // offsets in the image.
  const auto& s = builder.sections();
  EXPECT_EQ(s[0].kind, kSectionRecord);
  EXPECT_EQ(s[0].offset, RecordAt(image, 0));
  EXPECT_EQ(s[1].kind, kSectionInstructions);
  EXPECT_EQ(*s[1].data, std::vector<uint8_t>(24, 0x11));
  EXPECT_EQ(s[2].kind, kSectionParams);
  EXPECT_EQ(s[3].kind, kSectionDynamic);
  EXPECT_EQ(s[4].kind, kSectionDebug);
  EXPECT_EQ(*s[4].data, std::vector<uint8_t>(20, 0x55));
  EXPECT_EQ(*s[8].data, std::vector<uint8_t>(48, 0x44));
  ASSERT_EQ(builder.param_regions().size(), 1u);
  EXPECT_EQ(builder.param_regions()[0].member_ids, std::vector<int32_t>{1});

  builder.Layout(true);
  EXPECT_EQ(builder.GetSerializedSize(), file.size() - kQxmMagicBytes);
  EXPECT_EQ(builder.BuildFile(kV31), file);
}

TEST(QxmLoadTest, VersionsOfTheFileAndOfEachModelFollowTheRuntimesRule) {
  const std::vector<uint8_t> image = ImageOf(TwoModelFile());
  struct Case {
    uint32_t major;
    uint32_t minor;
    const char* text;
    bool loads;
  };
  const Case cases[] = {
      {3, 4, "3.4.0.0", true},
      {3, 15, "3.15.1.0", true},
      {3, 3, "3.3.0.0", false},
      {4, 0, "4.0.0.0", false},
  };
  for (const Case& c : cases) {
    for (const bool of_model : {false, true}) {
      std::vector<uint8_t> bad = image;
      const size_t at = of_model ? RecordAt(image, 1) + offsetof(ModelRecord, version) : 0;
      Write(bad, at, c.major);
      Write(bad, at + 4, c.minor);
      std::memset(bad.data() + at + 12, 0, 32);
      std::memcpy(bad.data() + at + 12, c.text, std::strlen(c.text));
      const std::string expected =
          !c.loads ? std::string(of_model ? "ERROR: The version of model second is " : "ERROR: The version of qxm ") +
                         c.text + (of_model ? "which is" : " is") + " not compatible with the qxrt version 3.15.55.0"
                   : "";
      EXPECT_EQ(LoadError(bad), expected) << c.text << (of_model ? " (model)" : " (file)");
    }
  }
}

TEST(QxmLoadTest, ChecksumsAndNamesAreCheckedWithTheirMessages) {
  const std::vector<uint8_t> image = ImageOf(TwoModelFile());
  const size_t second = RecordAt(image, 1);
  const auto inst_at = [&](size_t record) { return record + Read<int32_t>(image, record + 164); };
  std::vector<uint8_t> bad_inst = image;
  bad_inst[inst_at(second)] ^= 1;
  const uint32_t good = Crc32(image.data() + inst_at(second), 40);
  const uint32_t flipped = Crc32(bad_inst.data() + inst_at(second), 40);
  char text[80];
  std::snprintf(text, sizeof text, "ERROR: qxinst crc32 = %x, should be %x", flipped, good);
  EXPECT_EQ(LoadError(bad_inst), text);

  std::vector<uint8_t> bad_debug = image;
  const size_t first = RecordAt(image, 0);
  bad_debug[first + Read<int32_t>(image, first + 200)] ^= 1;
  EXPECT_EQ(LoadError(bad_debug).rfind("ERROR: qxdebug crc32 = ", 0), 0u);
  // Without the debug flag the loader does not look at the debug bytes; adding the model does,
  // and sets the flag.
  bad_debug[first + offsetof(ModelRecord, has_debug)] = 0;
  EXPECT_EQ(LoadError(bad_debug).rfind("ERROR: qxdebug crc32 = ", 0), 0u);

  EXPECT_EQ(ErrorOf([&] {
              QxmBuilder builder;
              builder.Load(image.data(), image.size());
              builder.Load(image.data(), image.size());
            }),
            "ERROR: net already exists in QXM");
}

TEST(QxmLoadTest, EveryCutOfAFileAndEveryOutsidePointerGivesTheCorruptedLine) {
  const std::vector<uint8_t> image = ImageOf(TwoModelFile());
  for (size_t size = 0; size < image.size(); size += size < 4096 ? 1 : 997) {
    const std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(LoadError(cut).rfind("ERROR: Corrupted QXM? ", 0), 0u) << "cut at " << size;
  }
  // Every length short of the whole, read in place: the reader never looks past the length given.
  size_t refused = 0;
  for (size_t size = 0; size < image.size(); ++size) {
    const std::string error = ErrorOf([&] {
      QxmBuilder builder;
      builder.Load(image.data(), size);
    });
    if (error.rfind("ERROR: Corrupted QXM? ", 0) == 0) ++refused;
  }
  EXPECT_EQ(refused, image.size());
  const size_t second = RecordAt(image, 1);
  struct Case {
    size_t at;
    uint32_t value;
    const char* message;
  };
  const Case cases[] = {
      {88, 0xFFFFFFF0u, "ERROR: Corrupted QXM? the model table lies outside the file"},
      {96, 0x10000000u, "ERROR: Corrupted QXM? the model table lies outside the file"},
      {kQxmTableOffset + 8, 0xFFFFFF00u, "ERROR: Corrupted QXM? record of model 1 lies outside the file"},
      {second + 136, 0x7FFFFFF0u, "ERROR: Corrupted QXM? record of model 1 lies outside the file"},
      {second + 136, 400, "ERROR: Corrupted QXM? record of model 1 lies outside the file"},
      {second + 164, 0x7FFFFFF0u, "ERROR: Corrupted QXM? instruction region of model 1 lies outside the file"},
      {second + 172, 0x7FFFFFF0u, "ERROR: Corrupted QXM? instruction region of model 1 lies outside the file"},
      {second + 188, 0x80000000u, "ERROR: Corrupted QXM? parameter region of model 1 lies outside the file"},
      {second + 324, 0x00FFFFFFu, "ERROR: Corrupted QXM? dynamic region of model 1 lies outside the file"},
      {second + 128, 0x7FFFFFF0u, "ERROR: Corrupted QXM? name of model 1 lies outside the file"},
      {second + 224, 0x7FFFFFF0u, "ERROR: Corrupted QXM? feature infos of model 1 lies outside the file"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = image;
    Write(bad, c.at, c.value);
    EXPECT_EQ(LoadError(bad), c.message) << "byte " << c.at;
  }
  // A record with the extension mark is 1472 bytes at least; one without it, 448.
  const uint32_t record_size = Read<uint32_t>(image, second + 136);
  std::vector<uint8_t> short_extended = image;
  std::memcpy(short_extended.data() + second + offsetof(ModelRecord, extension_mark), kModelInfoExtensionMark,
              sizeof kModelInfoExtensionMark);
  Write<uint32_t>(short_extended, second + 136, kExtendedModelRecordMinBytes - 1);
  EXPECT_EQ(LoadError(short_extended), "ERROR: Corrupted QXM? record extension of model 1 lies outside the file");
  // A name that runs to the record's end without its NUL.
  std::vector<uint8_t> open_name = image;
  Write<int32_t>(open_name, second + 128, static_cast<int32_t>(record_size - 4));
  std::memset(open_name.data() + second + record_size - 4, 'n', 4);
  EXPECT_EQ(LoadError(open_name), "ERROR: Corrupted QXM? name of model 1 lies outside the file");
}

TEST(QxmLoadTest, TheTagIsTakenOnlyFromAFileThatHasOne) {
  // A header of 104 bytes: no tag, no models.
  std::vector<uint8_t> image(kQxmHeaderMinBytes, 0);
  qxrt_version_t version{};
  qxrtInternalGetVersionInfo(&version);
  std::memcpy(image.data(), &version, sizeof version);
  Write<uint32_t>(image, 88, kQxmHeaderMinBytes);
  Write<uint32_t>(image, 92, kQxmHeaderMinBytes);
  QxmBuilder builder;
  builder.tag = "kept";
  builder.Load(image.data(), image.size());
  EXPECT_EQ(builder.tag, "kept");
  EXPECT_EQ(builder.model_count(), 0u);
  // An unterminated tag fills the header up to the table.
  const std::vector<uint8_t> file = ImageOf(TwoModelFile());
  std::vector<uint8_t> bad = file;
  std::memset(bad.data() + kQxmHeaderMinBytes, 'x', kQxmTableOffset - kQxmHeaderMinBytes);
  EXPECT_EQ(LoadError(bad), "ERROR: Corrupted QXM? the tag lies outside the header");
  // A table at 168 follows a tag, which replaces the one the builder had.
  ASSERT_EQ(Read<uint32_t>(file, 88), kQxmTableOffset);
  ASSERT_EQ(kQxmTableOffset, 168u);
  QxmBuilder tagged;
  tagged.tag = "old";
  tagged.Load(file.data(), file.size());
  EXPECT_EQ(tagged.tag, "nightly");
}

// A model's five sections as a driver passes them: at offsets of their own source.
struct Sections {
  QxmSection record, inst, params, debug, dynamic;
};

Sections SectionsOf(const TestModel& m, uint32_t base) {
  const auto section = [](uint32_t kind, uint32_t offset, const std::vector<uint8_t>& bytes) {
    return QxmSection{kind, offset, std::make_shared<std::vector<uint8_t>>(bytes), 0};
  };
  const std::vector<uint8_t> record = MakeRecord(m);
  const auto at = [&](size_t field) { return base + static_cast<uint32_t>(Read<int32_t>(record, field)); };
  return {section(kSectionRecord, base, record), section(kSectionInstructions, at(164), m.inst),
          section(kSectionParams, at(188), m.params), section(kSectionDebug, at(200), m.debug),
          section(kSectionDynamic, at(180), m.dynamic)};
}

TEST(QxmLoadTest, AddingSectionsRepairsChecksumsOnRequestAndSharesEqualParameters) {
  TestModel a;
  a.param_features = {{0, 32}, {16, 32}};  // overlapping: one region
  Sections sa = SectionsOf(a, 0);
  // Wrong checksums in the record: refused, or written over with one line each.
  Write<uint32_t>(*sa.record.data, 176, 0);
  Write<uint32_t>(*sa.record.data, 196, 0);
  EXPECT_EQ(ErrorOf([&] {
              QxmBuilder builder;
              builder.AddModelSections(sa.record, sa.inst, sa.params, sa.debug, sa.dynamic, false);
            }).rfind("ERROR: qxinst crc32 = ", 0),
            0u);
  QxmBuilder builder;
  ::testing::internal::CaptureStderr();
  builder.AddModelSections(sa.record, sa.inst, sa.params, sa.debug, sa.dynamic, true);
  const std::string info = ::testing::internal::GetCapturedStderr();
  char expected[160];
  std::snprintf(expected, sizeof expected, "INFO: Update qxinst crc32 from 0 to %x\nINFO: Update crc32 from 0 to %x\n",
                Crc32(a.inst.data(), a.inst.size()), Crc32(a.params.data(), a.params.size()));
  EXPECT_EQ(info, expected);
  EXPECT_EQ(Read<uint32_t>(*builder.sections()[0].data, 176), Crc32(a.inst.data(), a.inst.size()));
  ASSERT_EQ(builder.param_regions().size(), 1u);
  EXPECT_EQ(builder.param_regions()[0].data.size(), 48u);
  EXPECT_EQ(builder.param_regions()[0].member_ids, (std::vector<int32_t>{1, 2}));

  // A second model whose parameters sit where the first one's are, with the same bytes, shares
  // their buffer; the same bytes elsewhere do not.
  TestModel b;
  b.name = "b";
  b.stamped = true;
  b.param_features = {{0, 16}, {16, 16}};  // touching: two regions
  Sections sb = SectionsOf(b, 4096);
  sb.params.offset = sa.params.offset;
  Write<int32_t>(*sb.record.data, 188, static_cast<int32_t>(sa.params.offset) - 4096);
  builder.AddModelSections(sb.record, sb.inst, sb.params, sb.debug, sb.dynamic, false);
  EXPECT_EQ(builder.sections()[7].data, builder.sections()[2].data);
  EXPECT_EQ(builder.param_regions().size(), 3u);
  TestModel c;
  c.name = "c";
  Sections sc = SectionsOf(c, 8192);
  builder.AddModelSections(sc.record, sc.inst, sc.params, sc.debug, sc.dynamic, false);
  EXPECT_NE(builder.sections()[12].data, builder.sections()[2].data);
  EXPECT_EQ(*builder.sections()[12].data, *builder.sections()[2].data);
}

TEST(QxmLoadTest, AllThreeChecksumsWrongGiveTheFirstErrorOrThreeRepairLines) {
  TestModel m;
  m.name = "d";
  // Bytes of their own: a repair line that another test has written is not written again.
  m.inst.assign(32, 0x5A);
  m.params.assign(64, 0x6B);
  m.debug.assign(24, 0x77);
  Sections s = SectionsOf(m, 0);
  for (const size_t field : {176, 196, 208}) Write<uint32_t>(*s.record.data, field, 0);
  (*s.record.data)[offsetof(ModelRecord, has_debug)] = 0;
  EXPECT_EQ(ErrorOf([&] {
              QxmBuilder builder;
              builder.AddModelSections(s.record, s.inst, s.params, s.debug, s.dynamic, false);
            }),
            "ERROR: qxinst crc32 = " + Hex(Crc32(m.inst.data(), m.inst.size())) + ", should be 0");
  QxmBuilder builder;
  ::testing::internal::CaptureStderr();
  builder.AddModelSections(s.record, s.inst, s.params, s.debug, s.dynamic, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "INFO: Update qxinst crc32 from 0 to " + Hex(Crc32(m.inst.data(), m.inst.size())) +
                "\nINFO: Update crc32 from 0 to " + Hex(Crc32(m.params.data(), m.params.size())) +
                "\nINFO: qxdebug crc32 from 0 to " + Hex(Crc32(m.debug.data(), m.debug.size())) + "\n");
  const std::vector<uint8_t>& record = *builder.sections()[0].data;
  EXPECT_EQ(Read<uint32_t>(record, 208), Crc32(m.debug.data(), m.debug.size()));
  EXPECT_EQ(record[offsetof(ModelRecord, has_debug)], 1) << "set by the debug bytes";
}

TEST(QxmLoadTest, MergedAndCheckedParametersOfALoadedFileStayAsCollected) {
  QxmBuilder source;
  TestModel a;
  a.stamped = true;
  a.param_features = {{0, 16}, {32, 16}};
  TestModel b;
  b.stamped = true;
  b.name = "b";
  b.params.assign(64, 0x22);
  b.param_features = {{0, 16}, {48, 16}};
  Add(source, a);
  Add(source, b);
  const std::vector<uint8_t> image = ImageOf(source.BuildFile(kV31));
  QxmBuilder builder;
  builder.Load(image.data(), image.size());
  const std::vector<ParamRegion> collected = builder.param_regions();
  ASSERT_EQ(collected.size(), 4u);
  builder.MergeParams();
  builder.CheckParams();
  ASSERT_EQ(builder.param_regions().size(), collected.size());
  for (size_t i = 0; i < collected.size(); ++i) {
    EXPECT_EQ(builder.param_regions()[i].data_offset, collected[i].data_offset);
    EXPECT_EQ(builder.param_regions()[i].member_ids, collected[i].member_ids);
  }
  EXPECT_EQ(builder.ParamSections().size(), 2u);
}

}  // namespace
}  // namespace qxdk
