// Parameters shared between models and given back, the parameter offsets inside the instruction
// streams that follow them, models added from their pieces, merges, and the layout and image of
// the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxm/qxm_builder.h"
#include "runtime/base/crc32.h"
#include "runtime/model/qxm_records.h"
#include "testsupport/qxm/packed_models.h"

namespace qxdk {
namespace {

using namespace packed_test;

uint64_t RecordAt(const std::vector<uint8_t>& file, size_t i) { return 16 + Get<uint64_t>(file, 16 + 168 + 8 * i); }

// Where a record-relative offset field of model i points in the file.
uint64_t RegionAt(const std::vector<uint8_t>& file, size_t i, size_t field) {
  const uint64_t record = RecordAt(file, i);
  return record + static_cast<uint64_t>(static_cast<int64_t>(Get<int32_t>(file, record + field)));
}

// The first (model-wide) function call's stream offsets as the file holds them.
std::vector<int32_t> StreamOffsets(const std::vector<uint8_t>& file, size_t i, const Model& m) {
  const bool dynamic = !m.calls.empty() && m.calls[0].dynamic;
  const uint64_t at =
      RegionAt(file, i, dynamic ? offsetof(ModelRecord, dynamic_offset) : offsetof(ModelRecord, inst_offset));
  const size_t size = dynamic ? m.dynamic.size() : m.inst.size();
  if (m.march == kMarchV31) return SecondGenerationOffsets(file.data() + at, size);
  return FirstGenerationOffsets(file.data() + at, size, 2, m.march == kMarchQ7);
}

// Every parameter feature of model i, and every offset its stream loads from, still reaches the
// bytes the original model had there; the record's parameter checksum covers its region.
void ExpectParamsReachable(const std::vector<uint8_t>& file, size_t i, const Model& m) {
  SCOPED_TRACE(m.name);
  const uint64_t record = RecordAt(file, i);
  const uint64_t params = RegionAt(file, i, offsetof(ModelRecord, param_offset));
  const uint32_t size = Get<uint32_t>(file, record + offsetof(ModelRecord, param_size));
  EXPECT_EQ(Crc32(file.data() + params, size), Get<uint32_t>(file, record + offsetof(ModelRecord, param_crc)));
  const uint64_t infos = RegionAt(file, i, offsetof(ModelRecord, feature_info_offset));
  const uint32_t count = Get<uint32_t>(file, record + offsetof(ModelRecord, feature_info_count));
  std::vector<uint32_t> new_offsets;
  for (uint32_t k = 0, p = 0; k < count; ++k) {
    const uint64_t f = infos + 100 * k;
    if (Get<uint32_t>(file, f + 64) != kFeatureParamRegion) continue;
    const uint32_t offset = Get<uint32_t>(file, f + 68);
    const ParamFeature& original = m.param_features[p++];
    new_offsets.push_back(offset);
    EXPECT_LE(offset + original.size, size);
    EXPECT_EQ(
        std::vector<uint8_t>(file.begin() + params + offset, file.begin() + params + offset + original.size),
        std::vector<uint8_t>(m.params.begin() + original.offset, m.params.begin() + original.offset + original.size));
  }
  const std::vector<int32_t> loads = StreamOffsets(file, i, m);
  ASSERT_EQ(loads.size(), new_offsets.size());
  for (size_t k = 0; k < loads.size(); ++k) EXPECT_EQ(static_cast<uint32_t>(loads[k]), new_offsets[k]);
}

// A model with two parameter features of 32 bytes, its one call loading from both through
// register 2.
Model TwoBlobs(const std::string& name, uint32_t march, uint8_t first_seed, uint8_t second_seed) {
  Model m;
  m.name = name;
  m.march = march;
  m.params = Blob(32, first_seed);
  const std::vector<uint8_t> second = Blob(32, second_seed);
  m.params.insert(m.params.end(), second.begin(), second.end());
  m.param_features = {{0, 32}, {32, 32}};
  m.inst =
      march == kMarchV31 ? SecondGenerationStream(2, {0, 32}) : FirstGenerationStream(2, {0, 32}, march == kMarchQ7);
  m.calls = {{0, static_cast<uint32_t>(m.inst.size() / 8), 2}};
  return m;
}

std::vector<QxmBuilder> Inputs(const std::vector<std::vector<Model>>& files) {
  std::vector<QxmBuilder> inputs;
  for (const auto& models : files) inputs.push_back(LoadFile(MakeFile(models)));
  return inputs;
}

TEST(QxmLayoutTest, OneModelLandsOnTheFormatsBoundaries) {
  Model m;
  m.inst = std::vector<uint8_t>(4096, 0);
  m.params = Blob(100, 0);
  QxmBuilder builder;
  builder.AddModelFromPieces(MakeRecord(m), m.inst, m.params, {}, {}, false, true);
  const std::vector<uint32_t> want = {0, 65328, 130864, 196400, 196400};
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(builder.sections()[k].offset, want[k]) << k;
  EXPECT_EQ(builder.GetSerializedSize() + 16u, 196608u);
  const std::vector<uint8_t> record = *builder.sections()[0].data;
  builder.Layout(true);
  EXPECT_EQ(*builder.sections()[0].data, record) << "a second layout changes nothing";
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(builder.sections()[k].offset, want[k]) << k;
}

TEST(QxmLayoutTest, LoadLayoutAndSerializeGiveTheBytesBack) {
  const std::vector<uint8_t> file =
      MakeFile({TwoBlobs("a", kMarchQ7A, 1, 2), TwoBlobs("b", kMarchQ7A, 3, 4)}, "tagged");
  QxmBuilder builder = LoadFile(file);
  builder.Layout(true);
  std::vector<uint8_t> image(builder.GetSerializedSize());
  builder.Serialize(image.data());
  EXPECT_EQ(image, std::vector<uint8_t>(file.begin() + 16, file.end()));
}

TEST(QxmShareTest, OneIdenticalBlobIsStoredOnceAndEveryoneFollows) {
  for (const uint32_t march : {kMarchQ7A, kMarchQ7, kMarchV31}) {
    SCOPED_TRACE(march);
    // b's first blob is a's first blob; its second one is its own.
    const Model a = TwoBlobs("a", march, 1, 50);
    const Model b = TwoBlobs("b", march, 1, 100);
    std::vector<QxmBuilder> inputs = Inputs({{b}, {a}});
    QxmBuilder out = MergePackedModels(inputs, "", true);
    ASSERT_TRUE(out.SharesParams());
    EXPECT_EQ(out.ModelName(0), "a") << "ordered by name";
    const std::vector<uint8_t> file = out.BuildFile(march);
    const uint64_t ra = RecordAt(file, 0);
    const uint64_t rb = RecordAt(file, 1);
    EXPECT_EQ(Get<uint32_t>(file, ra + offsetof(ModelRecord, param_size)), 96u);
    EXPECT_EQ(Get<uint32_t>(file, rb + offsetof(ModelRecord, param_size)), 96u);
    EXPECT_EQ(Get<uint32_t>(file, ra + offsetof(ModelRecord, param_crc)),
              Get<uint32_t>(file, rb + offsetof(ModelRecord, param_crc)));
    EXPECT_EQ(RegionAt(file, 0, offsetof(ModelRecord, param_offset)),
              RegionAt(file, 1, offsetof(ModelRecord, param_offset)));
    ExpectParamsReachable(file, 0, a);
    ExpectParamsReachable(file, 1, b);
    EXPECT_EQ(StreamOffsets(file, 1, b), (std::vector<int32_t>{0, 64}));
    // The file loads again, and giving every model its own region back restores each one.
    QxmBuilder again = LoadFile(file);
    again.UnshareParams();
    EXPECT_FALSE(again.SharesParams());
    const std::vector<uint8_t> split = again.BuildFile(march);
    for (size_t i = 0; i < 2; ++i) {
      const Model& m = i == 0 ? a : b;
      const uint64_t r = RecordAt(split, i);
      EXPECT_EQ(Get<uint32_t>(split, r + offsetof(ModelRecord, param_size)), 64u);
      EXPECT_EQ(Get<uint32_t>(split, r + offsetof(ModelRecord, param_crc)), Crc32(m.params.data(), m.params.size()));
      ExpectParamsReachable(split, i, m);
    }
  }
}

TEST(QxmShareTest, WithoutReuseEveryModelKeepsItsRegion) {
  const Model a = TwoBlobs("a", kMarchQ7A, 1, 50);
  const Model b = TwoBlobs("b", kMarchQ7A, 1, 50);
  // One input whose two models share their parameters, split when reuse is off.
  std::vector<QxmBuilder> shared_input = Inputs({{a}, {b}});
  QxmBuilder shared = MergePackedModels(shared_input, "", true);
  std::vector<QxmBuilder> inputs;
  inputs.push_back(LoadFile(shared.BuildFile(kMarchQ7A)));
  ASSERT_TRUE(inputs[0].SharesParams());
  QxmBuilder out = MergePackedModels(inputs, "", false);
  EXPECT_FALSE(out.SharesParams());
  const std::vector<uint8_t> file = out.BuildFile(kMarchQ7A);
  EXPECT_NE(RegionAt(file, 0, offsetof(ModelRecord, param_offset)),
            RegionAt(file, 1, offsetof(ModelRecord, param_offset)));
  ExpectParamsReachable(file, 0, a);
  ExpectParamsReachable(file, 1, b);
}

TEST(QxmShareTest, AModelWithoutParametersIsSharedAndUnshared) {
  const Model a = TwoBlobs("a", kMarchQ7A, 1, 50);
  Model none;
  none.name = "none";
  std::vector<QxmBuilder> inputs = Inputs({{a}, {none}});
  QxmBuilder out = MergePackedModels(inputs, "t", true);
  const std::vector<uint8_t> file = out.BuildFile(kMarchQ7A);
  ExpectParamsReachable(file, 0, a);
  QxmBuilder again = LoadFile(file);
  EXPECT_EQ(again.tag, "t");
  again.UnshareParams();
  const std::vector<uint8_t> split = again.BuildFile(kMarchQ7A);
  ExpectParamsReachable(split, 0, a);
  EXPECT_EQ(Get<uint32_t>(split, RecordAt(split, 1) + offsetof(ModelRecord, param_size)), 0u);
}

TEST(QxmShareTest, ADynamicSegmentKeepsItsPointerThroughAMerge) {
  Model d = TwoBlobs("d", kMarchQ7A, 1, 50);
  d.dynamic = d.inst;
  d.inst = std::vector<uint8_t>(8 * 300, 0);  // the instruction zones of the two models differ
  d.calls[0].dynamic = true;
  const Model a = TwoBlobs("a", kMarchQ7A, 7, 8);
  std::vector<QxmBuilder> inputs = Inputs({{d}, {a}});
  QxmBuilder out = MergePackedModels(inputs, "", true);
  const std::vector<uint8_t> file = out.BuildFile(kMarchQ7A);
  const uint64_t record = RecordAt(file, 1);
  const uint64_t segment = RegionAt(file, 1, offsetof(ModelRecord, segments_offset));
  const auto segment_inst = static_cast<uint64_t>(static_cast<int64_t>(segment) + Get<int32_t>(file, segment + 16));
  EXPECT_EQ(segment_inst, RegionAt(file, 1, offsetof(ModelRecord, dynamic_offset)));
  EXPECT_NE(RegionAt(file, 1, offsetof(ModelRecord, inst_offset)),
            RegionAt(file, 1, offsetof(ModelRecord, dynamic_offset)));
  EXPECT_EQ(Get<uint32_t>(file, record + offsetof(ModelRecord, dynamic_crc)),
            Crc32(file.data() + segment_inst, d.dynamic.size()));
  ExpectParamsReachable(file, 1, d);
}

TEST(QxmShareTest, IdenticalBlobsOfOneModelAreNotFolded) {
  Model a = TwoBlobs("a", kMarchQ7A, 1, 1);
  const Model b = TwoBlobs("b", kMarchQ7A, 9, 10);
  std::vector<QxmBuilder> inputs = Inputs({{a}, {b}});
  QxmBuilder out = MergePackedModels(inputs, "", true);
  const std::vector<uint8_t> file = out.BuildFile(kMarchQ7A);
  EXPECT_EQ(Get<uint32_t>(file, RecordAt(file, 0) + offsetof(ModelRecord, param_size)), 128u);
  ExpectParamsReachable(file, 0, a);
  ExpectParamsReachable(file, 1, b);
}

TEST(QxmInstParamsTest, AShiftOfZeroChangesNothingAndCallsWithoutTheRegisterAreLeft) {
  Model m = TwoBlobs("a", kMarchQ7A, 1, 2);
  m.calls.push_back({0, 1, -1});  // no parameter register: its stream is not even read
  m.inst.insert(m.inst.end(), 8, 0xFF);
  m.calls.back().first_word = static_cast<uint32_t>(m.inst.size() / 8 - 1);
  QxmBuilder builder;
  Add(builder, m);
  const std::vector<uint8_t> before = builder.BuildFile(kMarchQ7A);
  builder.ShiftInstParamOffsets(0, 0);
  builder.CheckInstParamOffsets(0);
  EXPECT_EQ(builder.BuildFile(kMarchQ7A), before);
  builder.ShiftInstParamOffsets(0, -16);
  builder.CheckInstParamOffsets(0);
  const std::vector<uint8_t> after = builder.BuildFile(kMarchQ7A);
  EXPECT_EQ(
      FirstGenerationOffsets(after.data() + RegionAt(after, 0, offsetof(ModelRecord, inst_offset)), m.inst.size(), 2),
      (std::vector<int32_t>{16, 48}));
}

TEST(QxmInstParamsDeathTest, BrokenCallsEndTheRun) {
  Model twice = TwoBlobs("a", kMarchQ7A, 1, 2);
  twice.calls[0].second_param_register = 4;
  QxmBuilder builder;
  Add(builder, twice);
  EXPECT_EXIT(builder.CheckInstParamOffsets(0), testing::ExitedWithCode(2),
              "internal error: Invalid register allocation. Corrupted QXM\\?");
  Model outside = TwoBlobs("b", kMarchQ7A, 1, 2);
  outside.calls[0].words = 100;
  QxmBuilder second;
  Add(second, outside);
  EXPECT_EXIT(second.CheckInstParamOffsets(0), testing::ExitedWithCode(2),
              "internal error: Out of range detected. Corrupted QXM\\?");
  Model unchecked = TwoBlobs("c", kMarchQ7A, 1, 2);
  unchecked.inst.resize(unchecked.inst.size() - 16);  // the last check and the return dropped
  unchecked.calls[0].words -= 2;
  QxmBuilder third;
  Add(third, unchecked);
  EXPECT_EXIT(third.ShiftInstParamOffsets(0, 16), testing::ExitedWithCode(2),
              "is not checked\n(.|\n)*internal error: should not reach here");
}

TEST(QxmPiecesDeathTest, PiecesAreCheckedOrRepaired) {
  Model m = TwoBlobs("a", kMarchQ7A, 1, 2);
  std::vector<uint8_t> record = MakeRecord(m);
  Put<uint32_t>(record, offsetof(ModelRecord, inst_crc), 0x1234);
  Put<uint32_t>(record, offsetof(ModelRecord, param_crc), 0x5678);
  QxmBuilder refused;
  EXPECT_EXIT(refused.AddModelFromPieces(record, m.inst, m.params, {}, {}, false, false), testing::ExitedWithCode(2),
              "^ERROR: qxinst crc32 = [0-9a-f]+, should be 1234\n$");
  QxmBuilder repaired;
  testing::internal::CaptureStderr();
  repaired.AddModelFromPieces(record, m.inst, m.params, {}, {}, true, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("INFO: Update qxinst crc32 from 1234 to "), std::string::npos) << err;
  EXPECT_NE(err.find("INFO: Update qxparam crc32 from 5678 to "), std::string::npos) << err;
  EXPECT_EXIT(repaired.AddModelFromPieces(record, m.inst, m.params, {}, {}, true, false), testing::ExitedWithCode(2),
              "^ERROR: a already exists in QXM\n$");
  EXPECT_EXIT(repaired.AddModelFromPieces({}, m.inst, m.params, {}, {}, true, false), testing::KilledBySignal(SIGABRT),
              "no QXDESC binary when assembling");
}

}  // namespace
}  // namespace qxdk
