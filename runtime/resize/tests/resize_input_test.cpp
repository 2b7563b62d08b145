// The records that resize a model input from the resizer: one record per sample with its own part
// of the frozen code, the refusals of bad image descriptions, the choice of the input's records,
// and the segment's entry of the generator table, also reached from a start.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/model/code_cache.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/qxm_table.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

namespace qxdk {
namespace {

using namespace testing_qxm;

constexpr uint32_t kResizeInput = 14;

// A model whose first segment resizes input 0 (N samples of a 16 x 16 NV12 image region) into
// feature 1, the model's output (N x 16 x 32 x 4 aligned, 2048 bytes a sample), and whose second
// segment runs on the device.
FixtureModel ResizeModel(uint32_t n) {
  FixtureModel m = SimpleModel();
  m.features[0].dims[0] = n;
  m.features[0].dims[1] = 16;
  m.features[0].dims[2] = 16;
  m.features[0].dims[3] = 3;
  m.features[0].input_source = 1;
  m.features[1].dims[0] = n;
  m.features[1].dims[1] = 16;
  m.features[1].dims[2] = 16;
  m.features[1].dims[3] = 4;
  m.features[1].aligned[0] = n;
  m.features[1].aligned[1] = 16;
  m.features[1].aligned[2] = 32;
  m.features[1].aligned[3] = 4;
  m.features[1].flags = kFeatureModelOutputFlag;
  FixtureSegment resize;
  resize.type = kResizeInput;
  resize.inputs = {0};
  resize.outputs = {1};
  FixtureSegment device = m.segments[0];
  device.inputs = {1};
  m.segments = {resize, device};
  return m;
}

qxrt_ri_input_info_t Image(uint64_t handle, uint32_t sample) {
  qxrt_ri_input_info_t r{};
  r.input_source = 1;
  r.feature_handle = handle;
  r.y_ptr = 0x200000 + 0x10000 * sample;
  r.uv_ptr = r.y_ptr + 0x8000;
  r.img_height = 64;
  r.img_width = 64;
  r.img_stride = 64;
  r.roi_coord[1] = 4;
  r.roi_coord[2] = 8;
  r.roi_size[1] = 32;
  r.roi_size[2] = 32;
  return r;
}

class ResizeInputTest : public LoadedModelTest {
 protected:
  uint64_t Load(const FixtureModel& m) { return LoadModel(m); }

  // A run instance of `model` with `records` as its canonical input records and a combined output
  // region, made by hand so that a segment's generator can be called on its own.
  QxrtRunInstance* Instance(uint32_t id, uint64_t model, const std::vector<qxrt_ri_input_info_t>& records) {
    QxrtRunInstance* ri = InitRunInstance(id, model, 1, 65536);
    region_ = ri->ri_config.combined_output_region;
    std::string errors;
    EXPECT_EQ(AssignInputs(id, records, &errors), qxrtSuccess) << errors;
    return ri;
  }
  static const uint8_t* Segment(const QxrtRunInstance* ri, uint32_t k) {
    return ri->segment_infos + k * sizeof(SegmentInfo);
  }
  static uint64_t InputHandle(uint64_t model, uint32_t i = 0) {
    const uint64_t* handles = nullptr;
    qxrtGetInputFeatureHandles(&handles, model);
    return handles[i];
  }
  // The generator of segment `k` of run instance `id` for `n` samples, its log and status.
  int32_t Generate(uint32_t id, uint32_t k, int32_t n, std::vector<qxrt_funccall_t>* records, uint32_t* count) {
    records->assign(n > 0 ? n : 1, qxrt_funccall_t{});
    ::testing::internal::CaptureStderr();
    const int32_t status =
        qxrtInternalGenResizeInputFc(records->data(), count, id, Segment(&g_qxrt_run_instances[id], k), n, 0);
    errors_ = ::testing::internal::GetCapturedStderr();
    return status;
  }

  uint64_t region_ = 0;
  std::string errors_;
};

TEST_F(ResizeInputTest, OneRecordPerSample) {
  const uint64_t model = Load(ResizeModel(3));
  const uint64_t input = InputHandle(model);
  std::vector<qxrt_ri_input_info_t> images;
  for (uint32_t k = 0; k < 3; ++k) images.push_back(Image(input, k));
  QxrtRunInstance* ri = Instance(1, model, images);
  std::vector<qxrt_funccall_t> records;
  uint32_t count = 0;
  ASSERT_EQ(Generate(1, 0, 3, &records, &count), qxrtSuccess) << errors_;
  ASSERT_EQ(count, 3u);
  uint64_t code = 0;
  for (uint32_t k = 0; k < 3; ++k) {
    const qxrt_funccall_t& r = records[k];
    EXPECT_EQ(r.format_word, 2u);
    EXPECT_EQ(r.march, QXRT_MARCH_V31);
    EXPECT_EQ(r.fc_flag, 1u);
    EXPECT_EQ(r.core_index, 0u);
    EXPECT_EQ(r.interrupt_number, 0u);
    EXPECT_EQ(r.instruction_length % 2, 0u) << "every stream ends on an even count";
    if (k == 0) code = r.instruction_address;
    EXPECT_EQ(r.instruction_address, code + 8 * uint64_t{records[0].instruction_length} * k)
        << "each sample's stream follows the one before";
    EXPECT_EQ(r.reg[1], region_) << "the model output's region";
    EXPECT_EQ(r.reg[3], images[k].y_ptr);
    EXPECT_EQ(r.reg[4], images[k].uv_ptr);
    EXPECT_EQ(r.reg[5], 4u);
    EXPECT_EQ(r.reg[6], 4u);
    const int32_t kTypes[12] = {255, 256, 255, 256, 256, 259, 259, 255, 255, 255, 255, 255};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(r.reg_type[i], kTypes[i]) << k << " register " << i;
    // The sample's store writes its own part of the output: 2048 bytes a sample.
    const auto* words = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(r.instruction_address));
    const uint64_t* end = words + r.instruction_length;
    const uint64_t* store = words;
    while (store != end && (*store & 0xFFF) != 0x956) ++store;
    ASSERT_NE(store, end) << k;
    EXPECT_EQ((*store >> 16) & 0xFFFFFFF, 2048u * k / 16) << k;
    EXPECT_EQ(end[-1], 15u) << "the interrupt word closes the stream";
  }
  EXPECT_GT(records[0].estimated_time_us, 0u);
  // The code belongs to the run instance, released with it.
  bool registered = false;
  for (uint32_t i = 0; i < ri->ptr_to_free_at_next_segment.count; ++i) {
    const QxrtReleaseEntry& e = ri->ptr_to_free_at_next_segment.entries[i];
    registered |= e.address == code && e.size == 8 * 3 * records[0].instruction_length;
  }
  EXPECT_TRUE(registered);

  // A resized feature that is no model output goes to the intermediate region.
  FixtureModel inner = ResizeModel(1);
  inner.name = "inner";
  inner.features[1].flags = 0;
  const uint64_t model2 = Load(inner);
  QxrtRunInstance* ri2 = Instance(2, model2, {Image(InputHandle(model2), 0)});
  ri2->intermediate_region = 0x777000;
  ASSERT_EQ(Generate(2, 0, 1, &records, &count), qxrtSuccess) << errors_;
  EXPECT_EQ(records[0].reg[1], 0x777000u);
}

TEST_F(ResizeInputTest, ImageDescriptionsAndTheInputsRecords) {
  const uint64_t model = Load(ResizeModel(1));
  const uint64_t input = InputHandle(model);
  struct Case {
    const char* name;
    uint32_t width, stride, padding;
    int32_t status;
    const char* message;
  };
  const Case kCases[] = {
      {"a stride of 1000: not a multiple of 16", 1000, 1000, 0, qxrtErrorInvalidConfig,
       "resizer config is invalid. image h/w/s = 64,1000,1000\n"},
      {"a stride of 1008", 1000, 1008, 0, qxrtSuccess, nullptr},
      {"pad mode 2", 64, 64, 2, qxrtErrorInvalidConfig, "pad mode 2 is not support\n"},
      {"pad mode 1: the nearest pixel", 64, 64, 1, qxrtSuccess, nullptr},
  };
  uint32_t id = 1;
  for (const Case& c : kCases) {
    qxrt_ri_input_info_t image = Image(input, 0);
    image.img_width = c.width;
    image.img_stride = c.stride;
    image.padding = c.padding;
    Instance(id, model, {image});
    std::vector<qxrt_funccall_t> records;
    uint32_t count = 0;
    EXPECT_EQ(Generate(id, 0, 1, &records, &count), c.status) << c.name << errors_;
    if (c.message != nullptr) {
      EXPECT_NE(errors_.find(c.message), std::string::npos) << c.name << errors_;
      EXPECT_EQ(records[0].format_word, 2u) << c.name << ": the sample's record is still written";
      EXPECT_EQ(count, 0u) << c.name;
    } else {
      EXPECT_EQ(count, 1u) << c.name;
    }
    ++id;
  }
  // Two resizer inputs, and the segment reads neither.
  FixtureModel two = ResizeModel(1);
  two.name = "two";
  FixtureFeature second = two.features[0];
  second.name = "two_in2";
  FixtureFeature other = two.features[0];
  other.name = "two_other";
  other.region_type = 3;
  two.features.push_back(second);
  two.features.push_back(other);
  two.inputs = {0, 2};
  two.segments[0].inputs = {3};
  const uint64_t model2 = Load(two);
  Instance(id, model2, {Image(InputHandle(model2, 0), 0), Image(InputHandle(model2, 1), 0)});
  std::vector<qxrt_funccall_t> records;
  uint32_t count = 0;
  EXPECT_EQ(Generate(id, 0, 1, &records, &count), qxrtErrorInvalidConfig);
  EXPECT_NE(errors_.find("can not determine roi input for segment "), std::string::npos) << errors_;
  // A segment of two outputs is no resize segment.
  FixtureModel wide = ResizeModel(1);
  wide.name = "wide";
  wide.segments[0].outputs = {1, 0};
  const uint64_t model3 = Load(wide);
  Instance(++id, model3, {Image(InputHandle(model3), 0)});
  EXPECT_EQ(Generate(id, 0, 1, &records, &count), qxrtErrorIllegalCPUOperator);
}

TEST_F(ResizeInputTest, TheSegmentsGeneratorEntry) {
  // No sample: no record and nothing generated.
  FixtureModel empty = ResizeModel(1);
  empty.name = "empty";
  FixtureFeature none = empty.features[0];
  none.name = "none";
  none.dims[0] = 0;
  none.region_type = 3;
  empty.features.push_back(none);
  empty.segments[0].inputs = {2};
  const uint64_t model = Load(empty);
  QxrtRunInstance* ri = Instance(1, model, {Image(InputHandle(model), 0)});
  qxrt_funccall_t* records = nullptr;
  uint32_t count = 7;
  EXPECT_EQ(g_qxrt_jit_generators[kResizeInput](&records, &count, 1, Segment(ri, 0)), qxrtSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(records, nullptr);

  // A start of two samples: the continue runs the resize segment, whose records come with those
  // of the device segment after it.
  const uint64_t started = Load(ResizeModel(2));
  const uint64_t input = InputHandle(started);
  const qxrt_ri_input_info_t images[2] = {Image(input, 0), Image(input, 1)};
  const qxrt_ri_input_info_t* per_input[1] = {images};
  const uint32_t batch_nums[1] = {2};
  qxrt_ri_config_t config{};
  config.config_tag = kQxrtRiConfigTag;
  config.combined_output_region = DeviceBlock(8192);
  config.combined_output_region_size = 8192;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int32_t status = qxrtRiBatchStart(&records, &count, started, per_input, batch_nums, &config, 2, 3);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, qxrtSuccess) << errors;
  ASSERT_EQ(count, 3u) << "two resize records and the device segment's record";
  EXPECT_EQ(records[0].reg[3], images[0].y_ptr);
  EXPECT_EQ(records[1].reg[3], images[1].y_ptr);
}

}  // namespace
}  // namespace qxdk
