// The input preparation of a run on fixture models: batch entries, the input dump and its name,
// ROI lists, the layout check, and the sizes a feature file must have.
#include "tools/sim/run_inputs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/report.h"
#include "runtime/tests/qxm_fixture.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

class RunInputsTest : public testing::Test {
 protected:
  void TearDown() override {
    if (qxm_ != 0) qxrtOffloadQXM(qxm_);
  }

  // Loads a model whose only input is `input`.
  qxrt_model_handle_t Load(const testing_qxm::FixtureFeature& input) {
    testing_qxm::FixtureFile fixture;
    testing_qxm::FixtureModel m = testing_qxm::SimpleModel("net");
    m.features[0] = input;
    fixture.models = {m};
    bytes_ = testing_qxm::BuildFixture(fixture);
    EXPECT_EQ(qxrtLoadQXMFromAddr(&qxm_, bytes_.data(), bytes_.size()), 0);
    qxrt_model_handle_t model = 0;
    EXPECT_EQ(qxrtGetModelHandle(&model, qxm_, "net"), 0);
    return model;
  }

  // The user error PrepareRunInputs raises for `files`, or "".
  std::string Prepare(qxrt_model_handle_t model, const std::vector<std::string>& paths) {
    records_.assign(paths.size(), {});
    for (size_t i = 0; i < paths.size(); ++i) {
      records_[i].path = paths[i].c_str();
      records_[i].input_index = 0;
    }
    record_.output_dir = out_dir_.c_str();
    record_.frames_per_run = 1;
    ScopedUserErrorsAsExceptions errors;
    try {
      PrepareRunInputs(model, 1, records_.data(), static_cast<uint32_t>(records_.size()), &record_, prepared_);
    } catch (const UserError& e) {
      return e.text();
    }
    return "";
  }

  std::string Write(const std::string& name, size_t size, uint8_t seed = 1) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i);
    WriteTestFile(dir_.File(name), bytes);
    return dir_.File(name);
  }

  testing_qxm::FixtureFeature Feature(uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
    testing_qxm::FixtureFeature f = testing_qxm::SimpleModel("net").features[0];
    f.dims[0] = n;
    f.dims[1] = h;
    f.dims[2] = w;
    f.dims[3] = c;
    return f;
  }

  ScopedTempDir dir_;
  std::string out_dir_ = dir_.path();
  std::vector<uint8_t> bytes_;
  qxrt_qxm_handle_t qxm_ = 0;
  std::vector<InputFileRecord> records_;
  SimRunRecord record_;
  PreparedInputs prepared_;
};

TEST_F(RunInputsTest, OneFileHoldingABatchGivesAnEntryPerFrame) {
  testing_qxm::FixtureFeature f = Feature(4, 2, 2, 8);
  f.name = "a/b";
  const qxrt_model_handle_t model = Load(f);
  ASSERT_EQ(Prepare(model, {Write("in.bin", 4 * 2 * 2 * 8)}), "");
  ASSERT_EQ(prepared_.file_entries[0].size(), 4u);
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(prepared_.file_entries[0][k].feature_ptr, prepared_.file_entries[0][0].feature_ptr + k * 32) << k;
  }
  EXPECT_EQ(prepared_.frame_counts, std::vector<uint32_t>{4});
  EXPECT_EQ(prepared_.largest_aligned_n, 4u);
  EXPECT_EQ(prepared_.input_bytes, 128u);
  EXPECT_EQ(record_.frames_per_run, 4u);
  // The dump keeps the folder's '/' and turns the input name's into '_'.
  const std::string dump = ReadTestFile(out_dir_ + "/input_0_a_b_4x2x2x8_int8_NHWC_NATIVE.bin");
  EXPECT_EQ(dump, ReadTestFile(dir_.File("in.bin")));
}

TEST_F(RunInputsTest, RoiListsKeepAtMostWidthLessOneItems) {
  testing_qxm::FixtureFeature f = Feature(1, 1, 4, 4);
  f.definer = 2;
  const qxrt_model_handle_t model = Load(f);
  const struct {
    size_t file_bytes;
    uint32_t header;
    size_t kept;
  } cases[] = {{4, 16, 4}, {7 * 4, 48, 12}};
  for (const auto& c : cases) {
    ASSERT_EQ(Prepare(model, {Write("roi.bin", c.file_bytes, 9)}), "");
    const auto* device = reinterpret_cast<const uint8_t*>(prepared_.file_entries[0][0].feature_ptr);
    uint32_t header = 0;
    std::memcpy(&header, device, 4);
    EXPECT_EQ(header, c.header);
    const std::string file = ReadTestFile(dir_.File("roi.bin"));
    EXPECT_EQ(std::memcmp(device + 4, file.data(), c.kept), 0);
    EXPECT_EQ(std::vector<uint8_t>(device + 4 + c.kept, device + 16), std::vector<uint8_t>(12 - c.kept, 0));
  }
  EXPECT_EQ(Prepare(model, {Write("roi.bin", 6)}), "ERROR: RoiAlign input ROI file \"" + dir_.File("roi.bin") +
                                                       "\" has 6 bytes. But each  ROI item has 4 bytes. 6 % 4 != 0");
}

TEST_F(RunInputsTest, LayoutWithoutNOutermostNeedsOneFrame) {
  testing_qxm::FixtureFeature f = Feature(2, 1, 1, 32);
  f.layout = 280;  // HNWC_32C
  f.name = "in";
  const qxrt_model_handle_t model = Load(f);
  EXPECT_EQ(Prepare(model, {Write("in.bin", 64)}),
            "ERROR: Model input in, it's layout order N must in the outermost, but the layout is HNWC_32C");
}

TEST_F(RunInputsTest, LayoutWithoutNOutermostPassesForOneFrame) {
  testing_qxm::FixtureFeature f = Feature(1, 1, 1, 32);
  f.layout = 280;  // HNWC_32C
  EXPECT_EQ(Prepare(Load(f), {Write("in.bin", 32)}), "");
}

TEST_F(RunInputsTest, FeatureFileSizes) {
  testing_qxm::FixtureFeature f = Feature(1, 2, 2, 4);
  f.element_type = 2;  // int16: 32 bytes
  const qxrt_model_handle_t model = Load(f);
  const std::string small = Write("small.bin", 16);
  EXPECT_EQ(Prepare(model, {small}), "The file size of " + small + " is 16, expected values: 32");
  // A user shape's size is counted in bytes: half the bytes of an int16 shape are refused.
  const ShapeNhwc shape{1, 2, 2, 4};
  record_.user_shapes = &shape;
  record_.user_shape_count = 1;
  EXPECT_EQ(Prepare(model, {small}), "The file size of " + small + " is 16, expected values: 32, 32");
  EXPECT_EQ(Prepare(model, {Write("full.bin", 32)}), "");
}

}  // namespace
}  // namespace qxdk
