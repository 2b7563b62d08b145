// The runners' input preparation on fixture models: DDR inputs read, padded and placed with their
// batch records, region lists, image inputs with their strides and regions, the empty set, the
// refusals with their exit statuses, and the stage views of a two-stage model.
#include "tools/runner/model_inputs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/tnx_driver.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using testing_qxm::FixtureFeature;
using testing_qxm::FixtureSegment;

FixtureFeature Input(const std::string& name, std::vector<uint32_t> valid, std::vector<uint32_t> aligned = {},
                     uint32_t element_type = 1) {
  FixtureFeature f;
  f.name = name;
  f.element_type = element_type;
  for (int a = 0; a < 4; ++a) {
    f.dims[a] = valid[a];
    f.aligned[a] = aligned.empty() ? 0 : aligned[a];
  }
  f.values.assign(valid[3], 3);
  return f;
}

std::string Pattern(size_t size, uint8_t seed = 1) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((seed + i) % 251 + 1);
  return bytes;
}

std::string Device(uint64_t address, size_t size) { return std::string(reinterpret_cast<const char*>(address), size); }

class ModelInputsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (uint64_t b : tables_.buffersToFree) {
      if (b != 0) tnx_mem_free(b);
    }
    if (qxm_ != 0) qxrtOffloadQXM(qxm_);
  }

  // Loads model "net" with `inputs` (feature order) and one output; `segments` replace the one
  // device segment when given.
  void Load(const std::vector<FixtureFeature>& inputs, const std::vector<FixtureSegment>& segments = {}) {
    testing_qxm::FixtureModel m = testing_qxm::SimpleModel("net");
    const FixtureFeature output = m.features[1];
    m.features = inputs;
    m.features.push_back(output);
    m.inputs.clear();
    for (uint32_t i = 0; i < inputs.size(); ++i) m.inputs.push_back(i);
    m.outputs = {static_cast<uint32_t>(inputs.size())};
    m.segments[0].inputs = m.inputs;
    m.segments[0].outputs = m.outputs;
    if (!segments.empty()) m.segments = segments;
    testing_qxm::FixtureFile file;
    file.models = {m};
    bytes_ = testing_qxm::BuildFixture(file);
    testing::internal::CaptureStderr();
    const int32_t status = qxrtLoadQXMFromAddr(&qxm_, bytes_.data(), bytes_.size());
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0) << errors;
    ASSERT_EQ(qxrtGetModelHandle(&model_, qxm_, "net"), 0);
    const qxrt_feature_handle_t* handles = nullptr;
    ASSERT_EQ(qxrtGetInputFeatureHandles(&handles, model_), 0);
    handles_.assign(handles, handles + inputs.size());
  }

  std::string File(const std::string& name, const std::string& bytes) {
    WriteTestFile(dir_.File(name), bytes);
    return dir_.File(name);
  }

  // The input set-up of model 0; what it printed on standard output.
  std::string SetUp(cmdOptions& options) {
    if (options.outputPath == nullptr) options.outputPath = dir_.path().c_str();
    testing::internal::CaptureStdout();
    setupModelInputs(tables_, options, 0, "net", handles_.data(), static_cast<uint32_t>(handles_.size()), {});
    return testing::internal::GetCapturedStdout();
  }

  // The same in a child that must end: its exit status and everything it wrote.
  ChildResult SetUpInChild(cmdOptions options) {
    if (options.outputPath == nullptr) options.outputPath = dir_.path().c_str();
    return RunInChild([&] {
      // The child is a copy of the test process: it ends without running that process's exit
      // handlers (the emulated memory's among them).
      setRunnerExitFunction([](int status) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        _exit(status);
      });
      modelInputTables tables;
      setupModelInputs(tables, options, 0, "net", handles_.data(), static_cast<uint32_t>(handles_.size()), {});
    });
  }

  ScopedTempDir dir_;
  std::vector<uint8_t> bytes_;
  qxrt_qxm_handle_t qxm_ = 0;
  qxrt_model_handle_t model_ = 0;
  std::vector<qxrt_feature_handle_t> handles_;
  modelInputTables tables_;
};

TEST_F(ModelInputsTest, DdrInputsArePaddedWithZeros) {
  Load({Input("image", {1, 224, 224, 3}, {1, 224, 224, 4}), Input("extra", {1, 10, 10, 40}, {1, 10, 16, 40})});
  const std::string a = Pattern(150528, 1);
  const std::string b = Pattern(4000, 9);
  cmdOptions options;
  options.inputFiles = {{File("a.bin", a), File("b.bin", b)}};
  const std::string out = SetUp(options);
  EXPECT_EQ(out,
            "INPUT[0]: image, aligned NHWC = 1x224x224x4, valid NHWC = 1x224x224x3, element type = int8, "
            "input_source = DDR, layout = NHWC_NATIVE\n"
            "INPUT[1]: extra, aligned NHWC = 1x10x16x40, valid NHWC = 1x10x10x40, element type = int8, "
            "input_source = DDR, layout = NHWC_NATIVE\n");
  ASSERT_EQ(tables_.records.size(), 2u);
  EXPECT_EQ(tables_.firstRecordIndex, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(tables_.batchCounts, (std::vector<uint32_t>{1, 1}));
  ASSERT_EQ(tables_.buffersToFree.size(), 2u);
  EXPECT_TRUE(tables_.emptyRecords.empty());
  // Image: every pixel's fourth channel is padding.
  std::string want_a;
  for (size_t p = 0; p < 224 * 224; ++p) want_a += a.substr(p * 3, 3) + '\0';
  EXPECT_EQ(tables_.records[0].input_source, 0u);
  EXPECT_EQ(tables_.records[0].feature_handle, handles_[0]);
  EXPECT_EQ(tables_.records[0].feature_ptr, tables_.buffersToFree[0]);
  EXPECT_EQ(Device(tables_.records[0].feature_ptr, want_a.size()), want_a);
  // Extra: every row's last six columns are padding.
  std::string want_b;
  for (size_t r = 0; r < 10; ++r) want_b += b.substr(r * 400, 400) + std::string(6 * 40, '\0');
  EXPECT_EQ(Device(tables_.records[1].feature_ptr, want_b.size()), want_b);
}

TEST_F(ModelInputsTest, BatchRecordsAndTheEmptySet) {
  Load({Input("four", {4, 16, 16, 4}, {4, 16, 16, 4})});
  cmdOptions options;
  options.randomInput = true;
  options.emptyEveryOtherInput = true;
  options.devTimes = 3;
  SetUp(options);
  ASSERT_EQ(tables_.records.size(), 4u);
  for (size_t b = 0; b < 4; ++b) {
    EXPECT_EQ(tables_.records[b].feature_ptr, tables_.records[0].feature_ptr + 1024 * b) << b;
    EXPECT_EQ(tables_.records[b].feature_handle, handles_[0]);
  }
  // Input buffer, then the empty buffer; every empty record's data addresses are that buffer.
  ASSERT_EQ(tables_.buffersToFree.size(), 2u);
  ASSERT_EQ(tables_.emptyRecords.size(), 4u);
  for (const qxrt_ri_input_info_t& r : tables_.emptyRecords) {
    EXPECT_EQ(r.feature_ptr, tables_.buffersToFree[1]);
    EXPECT_EQ(r.y_ptr, tables_.buffersToFree[1]);
    EXPECT_EQ(r.uv_ptr, tables_.buffersToFree[1]);
    EXPECT_EQ(r.feature_handle, handles_[0]);
  }
  // Random input: no input file was named, and the data is not all zero.
  EXPECT_NE(Device(tables_.records[0].feature_ptr, 4096), std::string(4096, '\0'));
}

TEST_F(ModelInputsTest, NoEmptySetForOneRun) {
  Load({Input("in", {1, 4, 4, 8})});
  cmdOptions options;
  options.randomInput = true;
  options.emptyEveryOtherInput = true;
  SetUp(options);
  EXPECT_TRUE(tables_.emptyRecords.empty());
  EXPECT_EQ(tables_.buffersToFree.size(), 1u);
}

// The empty set's buffer is 10 MiB, or the largest input buffer when that is larger, so that an
// empty-input run never reads past it. Sizes as the device alloc hook was asked for them.
std::vector<std::pair<uint32_t, int32_t>> recorded_allocations;
uint64_t RecordingDeviceAlloc(uint32_t size, int32_t flags) {
  recorded_allocations.emplace_back(size, flags);
  return tnx_mem_alloc(size, flags);
}

TEST_F(ModelInputsTest, TheEmptyBufferCoversTheLargestInput) {
  const struct {
    std::vector<uint32_t> input;  // valid = aligned NHWC of one int8 DDR input
    uint32_t empty_size;
  } kCases[] = {
      {{1, 4, 4, 8}, 10485760},
      {{1, 1024, 1024, 11}, 11534336},
  };
  for (const auto& c : kCases) {
    Load({Input("in", c.input, c.input)});
    cmdOptions options;
    options.randomInput = true;
    options.emptyEveryOtherInput = true;
    options.devTimes = 2;
    options.outputPath = dir_.path().c_str();
    qxrt_global_config_t hooks{};
    hooks.device_alloc = &RecordingDeviceAlloc;
    recorded_allocations.clear();
    testing::internal::CaptureStdout();
    setupModelInputs(tables_, options, 0, "net", handles_.data(), static_cast<uint32_t>(handles_.size()), hooks);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(tables_.buffersToFree.size(), 2u) << c.empty_size;
    ASSERT_FALSE(recorded_allocations.empty()) << c.empty_size;
    // The last device allocation is the empty buffer, with flags 0.
    EXPECT_EQ(recorded_allocations.back(), std::make_pair(c.empty_size, int32_t{0}));
    EXPECT_EQ(tables_.emptyRecords[0].feature_ptr, tables_.buffersToFree[1]);
    TearDown();
    tables_ = {};
    qxm_ = 0;
    handles_.clear();
  }
}

TEST_F(ModelInputsTest, RegionListIsCutToTheFeature) {
  FixtureFeature rois = Input("rois", {1, 1, 101, 4}, {1, 1, 128, 4}, 3);
  rois.definer = 2;  // written by the detection post-process
  Load({rois});
  const std::string file = Pattern(3200);
  cmdOptions options;
  options.inputFiles = {{File("rois.bin", file)}};
  SetUp(options);
  const std::string device = Device(tables_.records[0].feature_ptr, 128 * 16);
  uint32_t header = 0;
  std::memcpy(&header, device.data(), 4);
  EXPECT_EQ(header, 1600u);
  EXPECT_EQ(device.substr(4, 12), std::string(12, '\0'));
  EXPECT_EQ(device.substr(16, 100 * 16), file.substr(0, 100 * 16));
  EXPECT_EQ(device.substr(101 * 16), std::string(27 * 16, '\0'));
}

TEST_F(ModelInputsTest, ImageInputsTakeTheModelsStride) {
  FixtureFeature pyramid = Input("pym", {2, 8, 8, 3}, {2, 8, 8, 3}, 7);
  pyramid.input_source = 2;
  pyramid.size_c = 128;  // the stride it was compiled for
  Load({pyramid});
  const std::string file = Pattern(2 * (3 * 100 + 100 * 2));
  cmdOptions options;
  options.inputFiles = {{File("img.nv12", file)}};
  options.yuvImgSizes = {3, 100};
  options.yuvStrides = {100};
  options.yuvRoiCoords = {-1, 4};
  options.yuvRoiSizes = {2, -1};
  testing::internal::CaptureStderr();
  const std::string out = SetUp(options);
  // The emulated driver may add its one-time notes after the warning.
  const std::string warnings = testing::internal::GetCapturedStderr();
  const std::string warning =
      "warning: yuv stride from cmd or image width (100) is different from stride specified when compiling QXM "
      "(128). Input data will be stride-loaded.\n";
  EXPECT_EQ(warnings.substr(0, warning.size()), warning);
  // The pyramid input's valid H and W come from --yuv-img-size, its aligned W from the stride.
  EXPECT_EQ(out,
            "INPUT[0]: pym, aligned NHWC = 2x8x100x3, valid NHWC = 2x3x100x3, element type = uint8, "
            "input_source = pyramid, layout = NHWC_NATIVE\nyuv h/w = 3x100, stride = 128\n");
  ASSERT_EQ(tables_.records.size(), 2u);
  const qxrt_ri_input_info_t& r = tables_.records[0];
  EXPECT_EQ(r.input_source, 2u);
  EXPECT_EQ(r.img_height, 3u);
  EXPECT_EQ(r.img_width, 100u);
  EXPECT_EQ(r.img_stride, 128u);
  EXPECT_EQ(r.roi_coord[1], 0);
  EXPECT_EQ(r.roi_coord[2], 4);
  EXPECT_EQ(r.roi_size[1], 2);
  EXPECT_EQ(r.roi_size[2], 100);
  EXPECT_EQ(tables_.buffersToFree, (std::vector<uint64_t>{r.y_ptr, r.uv_ptr}));
  // Record 1 addresses image 1 of the batch: its rows at the 128-byte pitch.
  EXPECT_EQ(tables_.records[1].y_ptr, r.y_ptr + 3 * 128);
  EXPECT_EQ(tables_.records[1].uv_ptr, r.uv_ptr + 2 * 128);
  const size_t frame = file.size() / 2;
  for (size_t row = 0; row < 3; ++row) {
    EXPECT_EQ(Device(tables_.records[1].y_ptr + row * 128, 100), file.substr(frame + row * 100, 100)) << row;
  }
  EXPECT_EQ(Device(tables_.records[1].uv_ptr + 128, 100), file.substr(frame + 300 + 100, 100));
}

TEST_F(ModelInputsTest, Refusals) {
  FixtureFeature pyramid = Input("pym", {1, 4, 4, 1}, {1, 4, 4, 1}, 7);
  pyramid.input_source = 2;
  pyramid.size_c = 4;
  FixtureFeature resizer = pyramid;
  resizer.input_source = 1;
  FixtureFeature rois = Input("rois", {1, 1, 101, 4}, {1, 1, 128, 4}, 3);
  rois.definer = 2;
  const struct Case {
    const char* name;
    FixtureFeature feature;
    std::vector<int32_t> sizes;
    std::vector<int32_t> strides;
    std::string file;  // the input file's bytes
    int status;
    std::string tail;  // how the output ends
  } kCases[] = {
      {"pyramid without its size",
       pyramid,
       {4},
       {4},
       "",
       2,
       "ERROR: Missing --yuv-img-size for pyramid input index 0\n"},
      {"pyramid without its stride",
       pyramid,
       {4, 4},
       {},
       "",
       2,
       "ERROR: Missing --yuv-stride for pyramid input index 0\n"},
      {"resizer without its size",
       resizer,
       {},
       {4},
       "",
       2,
       "ERROR: Missing --yuv-img-size for resizer input index 0\n"},
      {"resizer without its stride",
       resizer,
       {4, 4},
       {},
       "",
       2,
       "ERROR: Missing --yuv-stride for resizer input index 0\n"},
      {"a DDR file of the wrong size",
       Input("in", {1, 4, 4, 8}),
       {},
       {},
       Pattern(100),
       26,
       "] size [ 100] is different "
       "from what is required (128)\n"},
      {"a region list of part items",
       rois,
       {},
       {},
       Pattern(3201),
       2,
       "\" has 3201 bytes. But each  ROI item has 16 bytes. 3201 % 16 != 0\n"},
  };
  for (const Case& c : kCases) {
    if (qxm_ != 0) qxrtOffloadQXM(qxm_);
    qxm_ = 0;
    Load({c.feature});
    cmdOptions options;
    options.inputFiles = {{File("in.bin", c.file)}};
    options.yuvImgSizes = c.sizes;
    options.yuvStrides = c.strides;
    const ChildResult r = SetUpInChild(options);
    EXPECT_EQ(r.exit_code, c.status) << c.name << "\n" << r.output;
    ASSERT_GE(r.output.size(), c.tail.size()) << c.name;
    EXPECT_EQ(r.output.substr(r.output.size() - c.tail.size()), c.tail) << c.name;
  }
  // A file that does not open reads as a size of -1.
  if (qxm_ != 0) qxrtOffloadQXM(qxm_);
  qxm_ = 0;
  Load({Input("in", {1, 4, 4, 8})});
  cmdOptions options;
  options.inputFiles = {{dir_.File("missing.bin")}};
  const ChildResult r = SetUpInChild(options);
  EXPECT_EQ(r.exit_code, 26);
  EXPECT_NE(r.output.find("This input file [" + dir_.File("missing.bin") +
                          "] size [ -1] is different from what is required (128)\n"),
            std::string::npos)
      << r.output;
}

TEST_F(ModelInputsTest, ImageStrideChoices) {
  const struct Case {
    const char* name;
    uint32_t source;
    bool random;
    bool with_stride;
    int32_t command_stride;
    size_t file_size;  // of an image of 3 x 6, NV12 with batch 1
    uint32_t stride;   // the stride used
    std::string warning;
  } kCases[] = {
      // A resizer input ignores the compiled stride: rows of the command's 8 bytes in the file.
      {"resizer", 1, false, true, 8, 3 * 8 + 8 * 2, 8, ""},
      // A command stride above the compiled 7 wins silently.
      {"pyramid below the command", 2, false, true, 8, 3 * 8 + 8 * 2, 8, ""},
      // Random images have rows of the width whatever --yuv-stride says, and are re-strided.
      {"random pyramid", 2, true, true, 6, 0, 7,
       "warning: yuv stride from cmd or image width (6) is different from stride specified when compiling QXM (7). "
       "Input data will be stride-loaded.\n"},
  };
  for (const Case& c : kCases) {
    if (qxm_ != 0) qxrtOffloadQXM(qxm_);
    qxm_ = 0;
    FixtureFeature image = Input("img", {1, 3, 6, 2}, {1, 3, 6, 2}, 7);
    image.input_source = c.source;
    image.size_c = 7;
    Load({image});
    cmdOptions options;
    options.randomInput = c.random;
    if (!c.random) options.inputFiles = {{File("img.nv12", Pattern(c.file_size))}};
    options.yuvImgSizes = {3, 6};
    options.yuvStrides = {c.command_stride};
    options.yuvStrideGiven = c.with_stride;
    tables_ = {};
    testing::internal::CaptureStderr();
    SetUp(options);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings.substr(0, c.warning.size()), c.warning) << c.name;
    EXPECT_EQ(warnings.find("warning: yuv stride") != std::string::npos, !c.warning.empty()) << c.name;
    ASSERT_EQ(tables_.records.size(), 1u) << c.name;
    EXPECT_EQ(tables_.records[0].img_stride, c.stride) << c.name;
    for (uint64_t b : tables_.buffersToFree) tnx_mem_free(b);
    tables_.buffersToFree.clear();
  }
}

TEST_F(ModelInputsTest, StageViews) {
  // Stage 0 needs rows 1 and 2 of the input; stage 1 opens at the CPU segment, which lists no
  // region, so it needs nothing of it.
  FixtureSegment first;
  first.rois.push_back(FixtureSegment::Roi{0, {0, 1, 0, 0, 1, 2, 4, 8}});
  first.calls = {testing_qxm::FixtureCall{}};
  FixtureSegment cpu;
  cpu.type = 1;
  cpu.core_mask = 0;
  FixtureSegment tail = first;
  Load({Input("in", {1, 4, 4, 8})}, {first, cpu, tail});
  const std::string data = Pattern(128);
  cmdOptions options;
  options.inputFiles = {{File("in.bin", data)}};
  SetUp(options);
  const std::vector<const qxrt_ri_input_info_t*> records = {&tables_.records[0]};
  savedInputMap saved;
  saveStageInputs(saved, records);
  saveStageInputs(saved, records);  // each address once
  ASSERT_EQ(saved.size(), 1u);
  const uint64_t buffer = tables_.records[0].feature_ptr;
  restoreStageInputs(saved, model_, 0, records, {});
  EXPECT_EQ(Device(buffer, 128), std::string(32, '\0') + data.substr(32, 64) + std::string(32, '\0'));
  restoreStageInputs(saved, model_, 1, records, {1});
  EXPECT_EQ(Device(buffer, 128), std::string(128, '\0'));
  // The saved copy is untouched: stage 0 again gets its rows back.
  restoreStageInputs(saved, model_, 0, records, {1});
  EXPECT_EQ(Device(buffer, 128).substr(32, 64), data.substr(32, 64));
  releaseStageInputs(saved);
  EXPECT_TRUE(saved.empty());
}

TEST_F(ModelInputsTest, FillStageInputKeepsTheRegion) {
  // Elements in plain NHWC order, c fastest: a region in W and C of a 1x2x3x4 tensor.
  Load({Input("in", {1, 2, 3, 4})});
  const std::string data = Pattern(24);
  const uint64_t saved = tnx_cpumem_alloc(24, 1);
  const uint64_t destination = tnx_mem_alloc(24, 0);
  std::memcpy(reinterpret_cast<void*>(saved), data.data(), 24);
  const int32_t shape[4] = {1, 2, 3, 4};
  stageRoi roi;
  const int32_t coord[4] = {0, 1, 1, 2};
  const int32_t size[4] = {1, 1, 2, 5};  // past the end in C: up to the tensor's end
  std::copy(coord, coord + 4, roi.coord);
  std::copy(size, size + 4, roi.size);
  fillStageInput(destination, saved, handles_[0], shape, roi);
  std::string want(24, '\0');
  for (int w = 1; w < 3; ++w) {
    for (int c = 2; c < 4; ++c) want[(1 * 3 + w) * 4 + c] = data[(1 * 3 + w) * 4 + c];
  }
  EXPECT_EQ(Device(destination, 24), want);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(saved), 24), data);
  tnx_mem_free(destination);
  tnx_cpumem_free(saved);
}

}  // namespace
}  // namespace qxdk
