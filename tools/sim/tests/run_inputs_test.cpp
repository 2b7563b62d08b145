// The input preparation of a run on fixture models: batch entries, the input dump and its name,
// ROI lists, the layout check, and the sizes a feature file must have.
#include "tools/sim/run_inputs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/report.h"
#include "runtime/model/tests/qxm_fixture.h"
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
  // With `keep_records` the records set up by the test keep their image fields.
  std::string Prepare(qxrt_model_handle_t model, const std::vector<std::string>& paths, bool keep_records = false) {
    if (!keep_records) records_.assign(paths.size(), {});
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

// An image input of `source` (1 resizer, 2 pyramid) with valid N x H x W x C.
testing_qxm::FixtureFeature ImageInput(uint32_t source, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  testing_qxm::FixtureFeature f = testing_qxm::SimpleModel("net").features[0];
  f.element_type = 7;  // uint8
  f.input_source = source;
  f.dims[0] = n;
  f.dims[1] = h;
  f.dims[2] = w;
  f.dims[3] = c;
  f.values.assign(c, 0);
  return f;
}

TEST_F(RunInputsTest, GrayImageRowsLandAtTheStridesPitch) {
  const qxrt_model_handle_t model = Load(ImageInput(1, 1, 3, 6, 1));
  // A file of 3 rows of 6 bytes, the stride 16 taken from the options but not given for the file.
  const std::string image = Write("a.y", 3 * 6, 1);
  records_.assign(1, {});
  const std::vector<std::string> paths = {image};
  records_[0].stride = 16;
  ASSERT_EQ(Prepare(model, paths, /*keep_records=*/true), "");
  const qxrt_ri_input_info_t& entry = prepared_.file_entries[0][0];
  EXPECT_EQ(entry.input_source, 1u);
  EXPECT_EQ(entry.feature_ptr, 0u);
  EXPECT_EQ(entry.uv_ptr, 0u);
  EXPECT_EQ(entry.img_height, 3u);
  EXPECT_EQ(entry.img_width, 6u);
  EXPECT_EQ(entry.img_stride, 16u);
  EXPECT_EQ(entry.roi_size[1], 3);
  EXPECT_EQ(entry.roi_size[2], 6);
  const auto* y = reinterpret_cast<const uint8_t*>(entry.y_ptr);
  for (uint32_t row = 0; row < 3; ++row) {
    for (uint32_t col = 0; col < 6; ++col) EXPECT_EQ(y[row * 16 + col], 1 + row * 6 + col) << row << " " << col;
  }
  EXPECT_EQ(prepared_.input_bytes, 3u * 16);
  EXPECT_EQ(prepared_.frame_counts, std::vector<uint32_t>{1});
}

TEST_F(RunInputsTest, Nv12BatchInOneFileGivesAnEntryPerFrame) {
  // Two frames of 3 x 4 with an odd stride of 5, given for the file: each frame is 3 rows of 5 Y
  // bytes and 2 rows of 6 UV bytes.
  const qxrt_model_handle_t model = Load(ImageInput(1, 2, 3, 4, 2));
  const std::vector<std::string> paths = {Write("a.yuv", 2 * (3 * 5 + 2 * 6), 3)};
  records_.assign(1, {});
  records_[0].stride = 5;
  records_[0].stride_given = 1;
  records_[0].roi_top = 1;
  records_[0].roi_height = 2;
  ASSERT_EQ(Prepare(model, paths, /*keep_records=*/true), "");
  const std::vector<qxrt_ri_input_info_t>& entries = prepared_.file_entries[0];
  ASSERT_EQ(entries.size(), 2u);
  // Frame 1's planes follow frame 0's: Y by 3 rows at the stride, UV by 2 rows at the even stride,
  // where the reader puts them.
  EXPECT_EQ(entries[1].y_ptr, entries[0].y_ptr + 3 * 5);
  EXPECT_EQ(entries[1].uv_ptr, entries[0].uv_ptr + 2 * 6);
  const std::string file = ReadTestFile(paths[0]);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(entries[1].y_ptr)[0], static_cast<uint8_t>(file[27]));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(entries[1].uv_ptr)[0], static_cast<uint8_t>(file[27 + 15]));
  for (const qxrt_ri_input_info_t& e : entries) {
    EXPECT_EQ(e.roi_coord[1], 1);
    EXPECT_EQ(e.roi_size[1], 2);
    EXPECT_EQ(e.roi_size[2], 4);
  }
  EXPECT_EQ(prepared_.frame_counts, std::vector<uint32_t>{2});
  EXPECT_EQ(prepared_.input_bytes, 2u * 3 * 5 + 2u * 2 * 6);
}

TEST_F(RunInputsTest, ImageRefusals) {
  testing_qxm::FixtureFeature pyramid = ImageInput(2, 1, 2, 32, 1);
  pyramid.size_c = 32;  // the pyramid's stride
  const qxrt_model_handle_t model = Load(pyramid);
  const std::vector<std::string> paths = {Write("a.y", 2 * 32)};
  records_.assign(1, {});
  records_[0].roi_left = 8;
  EXPECT_EQ(Prepare(model, paths, /*keep_records=*/true), "error: pyramid input roi coord w (8) is not aligned to 16.");
  records_[0].roi_left = 16;
  EXPECT_EQ(Prepare(model, paths, /*keep_records=*/true), "");
  EXPECT_EQ(prepared_.file_entries[0][0].img_stride, 32u);
  // A file of the wrong size: the reader's status through the runtime check.
  records_[0] = {};
  testing::internal::CaptureStderr();
  const std::string error = Prepare(model, {Write("short.y", 2 * 32 - 1)}, /*keep_records=*/true);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error.rfind("qxrtErrorInvalidConfig", 0), 0u) << error;
  EXPECT_NE(log.find("Expect the file size of the image without stride to be 64 for gray image, but 63"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace qxdk
