// The queries of loaded packed models, models and features, and the model stages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/base/tests/fake_device_driver.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/tests/qxm_fixture.h"

namespace qxdk {
namespace {

using namespace testing_qxm;

// Builds packed models in memory, loads them with qxrtLoadQXMFromAddr and checks what the queries
// answer for their handles. A test describes its models in a FixtureFile; Load turns that into
// bytes and keeps the outcome in status_ and errors_, and Quiet runs one query with its error text
// caught in errors_. Both overwrite errors_, so a test has to look at the text before its next
// call. ModelStagesTest skips the loader and computes stages straight from a model record in the
// built bytes.
class ModelQueryTest : public DeviceMemoryTest {
 protected:
  // Offloads whatever the test left loaded, so a test need not do it itself and no slot stays
  // taken for the next one. The slots are emptied before the load blocks are freed and the base
  // class is torn down.
  void TearDown() override {
    for (uint32_t i = 0; i < kQxrtQxmSlotCount; ++i) {
      if (g_qxrt_qxm_slots[i].load() != nullptr) {
        EXPECT_EQ(qxrtOffloadQXM(MakeQxmHandle(i)), qxrtSuccess);
      }
    }
    qxrtInternalFreeLoadBlocks();
    DeviceMemoryTest::TearDown();
  }
  qxrt_qxm_handle_t Load(const FixtureFile& file) {
    // The image is a local that is gone when Load returns, so the queries that follow cannot
    // depend on the caller's bytes.
    const std::vector<uint8_t> bytes = BuildFixture(file);
    // Stays 0 if the load writes nothing; callers assert status_ before using the handle.
    qxrt_qxm_handle_t handle = 0;
    ::testing::internal::CaptureStderr();
    status_ = qxrtLoadQXMFromAddr(&handle, bytes.data(), bytes.size());
    errors_ = ::testing::internal::GetCapturedStderr();
    return handle;
  }
  // Runs `query`, keeping what it writes on the error stream.
  template <typename F>
  int32_t Quiet(F&& query) {
    ::testing::internal::CaptureStderr();
    const int32_t status = query();
    errors_ = ::testing::internal::GetCapturedStderr();
    return status;
  }
  int32_t status_ = 0;
  std::string errors_;
};

// Two models: "det" with a quantised int4 input, a scale-quantised output and descriptions, and
// "cls" with a float output.
FixtureFile TwoModels() {
  FixtureFile file;
  FixtureModel det = SimpleModel("det");
  det.core_count = 2;
  det.description = "model words";
  det.features[0].element_type = 13;  // int4
  // Valid and aligned C differ, 7 against 8, so a query that mixes up the two shapes gives a wrong
  // number.
  det.features[0].dims[3] = 7;
  det.features[0].aligned[3] = 8;
  det.features[0].description = "binary bytes";
  det.features[0].binary_description = true;
  det.features[0].real_dims = {3, 5, 7};
  det.features[1].flags = 0x10 | 0x08;  // scales, one per N
  // Two along N calls for two scales, which is why eight bytes of values follow.
  det.features[1].dims[0] = 2;
  det.features[1].values.assign(8, 0);
  const float scales[2] = {0.5f, 0.25f};
  // The values are raw bytes, so the floats are copied in with their bit patterns.
  std::memcpy(det.features[1].values.data(), scales, 8);
  det.features[1].description = "text words";
  // Mask 3 is cores 0 and 1, matching the core count of 2 and the cores named by the calls.
  det.segments[0].core_mask = 3;
  // Core 0 appears twice, out of order, so the latency query has to add up per core and not take
  // the largest single call.
  det.segments[0].calls = {FixtureCall{0, 100}, FixtureCall{1, 250}, FixtureCall{0, 50}};
  FixtureModel cls = SimpleModel("cls");
  cls.features[1].element_type = 5;  // float32
  cls.features[1].size_c = 0xFFFFFFFF;
  file.models = {det, cls};
  return file;
}

TEST_F(ModelQueryTest, PackedModelQueriesAndModelHandles) {
  const qxrt_qxm_handle_t qxm = Load(TwoModels());
  ASSERT_EQ(status_, qxrtSuccess) << errors_;
  uint32_t count = 0;
  ASSERT_EQ(qxrtGetModelNumberInQXM(&count, qxm), qxrtSuccess);
  EXPECT_EQ(count, 2u);
  const char* tag = nullptr;
  ASSERT_EQ(qxrtGetQxmTag(&tag, qxm), qxrtSuccess);
  EXPECT_STREQ(tag, "fixture");
  qxrt_version_t version{};
  ASSERT_EQ(qxrtGetQxmQxrtVersion(&version, qxm), qxrtSuccess);
  EXPECT_EQ(version.major, 3u);
  EXPECT_EQ(version.minor, 15u);
  qxrt_model_handle_t cls = 0;
  ASSERT_EQ(qxrtGetModelHandle(&cls, qxm, "cls"), qxrtSuccess);
  // A model handle is made of the slot and the position in the file, and "cls" is the second
  // model.
  EXPECT_EQ(cls, MakeModelHandle(HandleSlot(qxm), 1));
  // 77 is a marker: a failed lookup must leave the caller's handle as it was.
  qxrt_model_handle_t unknown = 77;
  EXPECT_EQ(Quiet([&] { return qxrtGetModelHandle(&unknown, qxm, "seg"); }), qxrtErrorInvalidModelName);
  EXPECT_EQ(unknown, 77u);
  // The message lists the names in file order, which helps a caller spot a misspelt one.
  EXPECT_NE(errors_.find("no model named \"seg\" in qxm[0], candidates are:  det\n  cls\n"), std::string::npos)
      << errors_;
  // Slot 5 is in range but empty and gives the "illegal" status. 0x7fff is 32767, one past the
  // last slot, and gives the "invalid" status. Callers can tell the two apart.
  EXPECT_EQ(Quiet([&] { return qxrtGetModelNumberInQXM(&count, MakeQxmHandle(5)); }), qxrtErrorIllegalQXMHandle);
  EXPECT_EQ(Quiet([&] { return qxrtGetModelHandle(&unknown, MakeQxmHandle(0x7fff), "cls"); }),
            qxrtErrorInvalidQXMHandle);
  EXPECT_EQ(Quiet([&] { return qxrtGetModelNumberInQXM(nullptr, qxm); }), qxrtErrorMemoryOverflow);
}

TEST_F(ModelQueryTest, ATagLessHeaderHasNoTag) {
  FixtureFile file;
  // The load itself still succeeds without a tag; the status comes from the tag query alone.
  file.with_tag = false;
  file.models = {SimpleModel()};
  const qxrt_qxm_handle_t qxm = Load(file);
  ASSERT_EQ(status_, qxrtSuccess) << errors_;
  const char* tag = nullptr;
  EXPECT_EQ(Quiet([&] { return qxrtGetQxmTag(&tag, qxm); }), qxrtErrorIncompatibleVersion);
}

TEST_F(ModelQueryTest, ModelQueries) {
  const qxrt_qxm_handle_t qxm = Load(TwoModels());
  ASSERT_EQ(status_, qxrtSuccess) << errors_;
  const uint32_t slot = HandleSlot(qxm);
  // Bits 0-21 of a model handle are not looked at.
  const qxrt_model_handle_t det = MakeModelHandle(slot, 0) & ~uint64_t{0x5};
  const char* name = nullptr;
  ASSERT_EQ(qxrtGetModelName(&name, det), qxrtSuccess);
  EXPECT_STREQ(name, "det");
  uint32_t march = 0;
  ASSERT_EQ(qxrtGetModelMarch(&march, det), qxrtSuccess);
  EXPECT_EQ(march, static_cast<uint32_t>(QXRT_MARCH_V31));
  uint8_t cores = 0;
  ASSERT_EQ(qxrtGetModelCoreNumber(&cores, det), qxrtSuccess);
  EXPECT_EQ(cores, 2);
  uint32_t inputs = 0, outputs = 0;
  ASSERT_EQ(qxrtGetInputFeatureNumber(&inputs, det), qxrtSuccess);
  ASSERT_EQ(qxrtGetOutputFeatureNumber(&outputs, det), qxrtSuccess);
  EXPECT_EQ(inputs, 1u);
  EXPECT_EQ(outputs, 1u);
  uint8_t one = 0;
  ASSERT_EQ(qxrtIsOneSegmentModel(&one, det), qxrtSuccess);
  // Three function calls inside one segment still make a one-segment model.
  EXPECT_EQ(one, 1);
  int32_t type = 0;
  uint32_t size = 0;
  const void* data = nullptr;
  ASSERT_EQ(qxrtGetModelDescriptionType(&type, det), qxrtSuccess);
  ASSERT_EQ(qxrtGetModelDescriptionSize(&size, det), qxrtSuccess);
  ASSERT_EQ(qxrtGetModelDescription(&data, det), qxrtSuccess);
  EXPECT_EQ(type, 1);
  // Eleven characters without the closing zero, so the text below is built from pointer and size.
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), "model words");
  // Core 0 runs 150 us, core 1 250 us: the larger of the two.
  uint32_t latency = 0;
  ASSERT_EQ(qxrtGetModelEstimatedLatency(&latency, det), qxrtSuccess);
  EXPECT_EQ(latency, 250u);
  ASSERT_EQ(qxrtGetModelEstimatedLatency(&latency, MakeModelHandle(slot, 1)), qxrtSuccess);
  EXPECT_EQ(latency, 120u);
  // The latency looks at the packed model's slot first: no packed model there is status 28; a
  // model the packed model does not hold, 29. The output keeps its value.
  const struct {
    const char* name;
    qxrt_model_handle_t model;
    int32_t status;
  } kBadLatencyHandles[] = {
      {"slot without a packed model", MakeModelHandle(slot + 1, 0), qxrtErrorInvalidQXMHandle},
      {"slot 0x7fff", MakeModelHandle(0x7fff, 0), qxrtErrorInvalidQXMHandle},
      {"model index past the count", MakeModelHandle(slot, 2), qxrtErrorInvalidModelHandle},
      {"bit 63 clear", det & ~(uint64_t{1} << 63), qxrtErrorInvalidModelHandle},
  };
  // The marker 7 is put back for each case, so one case that writes the output cannot hide behind
  // the next.
  for (const auto& c : kBadLatencyHandles) {
    latency = 7;
    EXPECT_EQ(Quiet([&] { return qxrtGetModelEstimatedLatency(&latency, c.model); }), c.status) << c.name;
    EXPECT_EQ(latency, 7u) << c.name;
  }
  qxrt_version_t version{};
  ASSERT_EQ(qxrtGetModelQxrtVersion(&version, det), qxrtSuccess);
  EXPECT_EQ(version.minor, 15u);
  EXPECT_EQ(version.compiler_major, 0u);
  // A model without a description reports an empty text.
  ASSERT_EQ(qxrtGetModelDescriptionSize(&size, MakeModelHandle(slot, 1)), qxrtSuccess);
  EXPECT_EQ(size, 0u);
  // Two models have indices 0 and 1, so 2 is the first index that must fail.
  EXPECT_EQ(Quiet([&] { return qxrtGetModelName(&name, MakeModelHandle(slot, 2)); }), qxrtErrorInvalidModelHandle);
  EXPECT_NE(errors_.find("model id from handle: 2, but model number in qxm: 2\n"), std::string::npos) << errors_;
  // Bit 63 marks a handle as one of a model; with it clear the rest of the handle does not help.
  EXPECT_EQ(Quiet([&] { return qxrtGetModelName(&name, det & ~(uint64_t{1} << 63)); }), qxrtErrorInvalidModelHandle);
}

TEST_F(ModelQueryTest, FeatureQueries) {
  const qxrt_qxm_handle_t qxm = Load(TwoModels());
  ASSERT_EQ(status_, qxrtSuccess) << errors_;
  const uint32_t slot = HandleSlot(qxm);
  const qxrt_feature_handle_t* in = nullptr;
  const qxrt_feature_handle_t* out = nullptr;
  // The query returns a pointer to an array of handles, which the test reads and does not free.
  ASSERT_EQ(qxrtGetInputFeatureHandles(&in, MakeModelHandle(slot, 0)), qxrtSuccess);
  ASSERT_EQ(qxrtGetOutputFeatureHandles(&out, MakeModelHandle(slot, 0)), qxrtSuccess);
  const char* name = nullptr;
  ASSERT_EQ(qxrtGetFeatureName(&name, in[0]), qxrtSuccess);
  EXPECT_STREQ(name, "det_in");
  int32_t value = -1;
  ASSERT_EQ(qxrtGetFeatureElementType(&value, in[0]), qxrtSuccess);
  EXPECT_EQ(value, 13);
  uint32_t dims[4] = {};
  ASSERT_EQ(qxrtGetFeatureValidDimension(dims, in[0]), qxrtSuccess);
  EXPECT_EQ(dims[3], 7u);
  ASSERT_EQ(qxrtGetFeatureAlignedDimension(dims, in[0]), qxrtSuccess);
  EXPECT_EQ(dims[3], 8u);
  // Four-bit elements have sizes too: 1 x 4 x 4 x 7 / 2 bytes valid, 64 aligned.
  uint32_t size = 0;
  ASSERT_EQ(qxrtGetFeatureValidTotalByteSize(&size, in[0]), qxrtSuccess);
  // 1 x 4 x 4 x 7 is 112 elements at half a byte each. With the aligned C of 8 it is 128 elements,
  // hence 64 bytes.
  EXPECT_EQ(size, 56u);
  ASSERT_EQ(qxrtGetFeatureAlignedTotalByteSize(&size, in[0]), qxrtSuccess);
  EXPECT_EQ(size, 64u);
  ASSERT_EQ(qxrtGetFeatureQuantiType(&value, in[0]), qxrtSuccess);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(qxrtGetFeatureShiftValueNumber(&value, in[0]), qxrtSuccess);
  // The number of shifts follows the valid C of 7 and not the aligned 8.
  EXPECT_EQ(value, 7);
  const uint8_t* shifts = nullptr;
  ASSERT_EQ(qxrtGetFeatureShiftValues(&shifts, in[0]), qxrtSuccess);
  EXPECT_EQ(shifts[0], 3);
  const float* scales = nullptr;
  // The feature is quantised by shifts, so asking for its scales is an error and not an empty
  // result.
  EXPECT_EQ(Quiet([&] { return qxrtGetFeatureScaleValues(&scales, in[0]); }), qxrtErrorAccessToEmptyData);
  // Scale-quantised output with per-N values.
  ASSERT_EQ(qxrtGetFeatureQuantiType(&value, out[0]), qxrtSuccess);
  // Seen over this test, the quantisation type is 0 for none, 1 for shifts and 2 for scales.
  EXPECT_EQ(value, 2);
  ASSERT_EQ(qxrtGetFeatureScaleValueNumber(&value, out[0]), qxrtSuccess);
  EXPECT_EQ(value, 2);
  ASSERT_EQ(qxrtGetFeatureScaleValues(&scales, out[0]), qxrtSuccess);
  // 0.25 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(scales[1], 0.25f);
  // Descriptions: binary and text tags.
  int32_t type = 0;
  const void* data = nullptr;
  ASSERT_EQ(qxrtGetFeatureDescriptionType(&type, in[0]), qxrtSuccess);
  ASSERT_EQ(qxrtGetFeatureDescriptionSize(&size, in[0]), qxrtSuccess);
  ASSERT_EQ(qxrtGetFeatureDescription(&data, in[0]), qxrtSuccess);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), "binary bytes");
  ASSERT_EQ(qxrtGetFeatureDescriptionType(&type, out[0]), qxrtSuccess);
  EXPECT_EQ(type, 1);
  // Real dimensions of the extended entry.
  uint32_t real_count = 0;
  const uint32_t* real = nullptr;
  ASSERT_EQ(qxrtGetFeatureRealDimensionNumber(&real_count, in[0]), qxrtSuccess);
  ASSERT_EQ(qxrtGetFeatureRealDimension(&real, in[0]), qxrtSuccess);
  EXPECT_EQ(real_count, 3u);
  EXPECT_EQ(real[2], 7u);
  // The output was given no real dimensions, and the input has dimensions but no strides. Each
  // missing part is reported by itself.
  EXPECT_EQ(qxrtGetFeatureRealDimensionNumber(&real_count, out[0]), qxrtErrorAccessToEmptyData);
  EXPECT_EQ(qxrtGetFeatureRealStride(&real, in[0]), qxrtErrorAccessToEmptyData);
  // Input source of an input; the warning for an output.
  ASSERT_EQ(qxrtGetInputFeatureSource(&value, in[0]), qxrtSuccess);
  EXPECT_EQ(value, 0);
  // An output handle is a valid feature handle, yet this query refuses it and adds a warning that
  // says why.
  EXPECT_EQ(Quiet([&] { return qxrtGetInputFeatureSource(&value, out[0]); }), qxrtErrorInvalidFeatureHandle);
  EXPECT_NE(errors_.find("[QXRT WARN] (LINE "), std::string::npos);
  EXPECT_NE(errors_.find("this api should only be called for input feature, given feature is not input"),
            std::string::npos);
  uint32_t stride = 0;
  // The input's source is DDR, as the value 0 above shows, so a pyramid stride has no meaning for
  // it.
  EXPECT_EQ(Quiet([&] { return qxrtGetInputPyramidStride(&stride, in[0]); }), qxrtErrorIllegalInputSourceType);
  EXPECT_NE(errors_.find("Only input from pyramid can have pyramid stride\n"), std::string::npos);
  // The float output of the second model: no quantisation; a stored size of all ones is 0.
  ASSERT_EQ(qxrtGetOutputFeatureHandles(&out, MakeModelHandle(slot, 1)), qxrtSuccess);
  ASSERT_EQ(qxrtGetFeatureQuantiType(&value, out[0]), qxrtSuccess);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(qxrtGetFeatureShiftValueNumber(&value, out[0]), qxrtSuccess);
  EXPECT_EQ(value, 0);
  // Asking for the shifts of an unquantised feature succeeds, so a caller has to go by the number,
  // 0 here, before reading through the pointer.
  ASSERT_EQ(qxrtGetFeatureShiftValues(&shifts, out[0]), qxrtSuccess);
  ASSERT_EQ(qxrtGetFeatureAlignedTotalByteSize(&size, out[0]), qxrtSuccess);
  EXPECT_EQ(size, 0u);
  // Handles that name no feature.
  EXPECT_EQ(Quiet([&] { return qxrtGetFeatureName(&name, in[0] & ~(uint64_t{1} << 63)); }),
            qxrtErrorInvalidFeatureHandle);
  // The low 22 bits hold the feature index. They are replaced by 4, while the model has one input
  // and one output.
  EXPECT_EQ(Quiet([&] { return qxrtGetFeatureName(&name, (in[0] & ~uint64_t{0x3fffff}) | 4); }),
            qxrtErrorInvalidFeatureHandle);
  EXPECT_EQ(Quiet([&] { return qxrtGetFeatureName(nullptr, in[0]); }), qxrtErrorMemoryOverflow);
}

TEST_F(ModelQueryTest, AlignedSizeRoundsTheComputedSizeToSixteen) {
  FixtureFile file;
  file.models = {SimpleModel()};
  file.models[0].features[1].dims[0] = 1;
  file.models[0].features[1].dims[1] = 1;
  file.models[0].features[1].dims[2] = 1;
  file.models[0].features[1].dims[3] = 100;
  // One value byte for each of the 100 channels, to keep the quantisation data in step with the
  // new shape.
  file.models[0].features[1].values.assign(100, 1);
  const qxrt_qxm_handle_t qxm = Load(file);
  ASSERT_EQ(status_, qxrtSuccess) << errors_;
  uint32_t size = 0;
  ASSERT_EQ(qxrtGetOutputFeatureTotalSize(&size, MakeModelHandle(HandleSlot(qxm), 0)), qxrtSuccess);
  // 100 bytes rounded up to a multiple of 16 is 7 x 16 = 112.
  EXPECT_EQ(size, 112u);
}

// ---- Stages ----

FixtureSegment Segment(uint32_t type, uint8_t mask, uint32_t group = 0) {
  FixtureSegment s;
  s.type = type;
  s.core_mask = mask;
  s.stage_group = group;
  // An accelerator segment has its function call, as a loadable model's must.
  if (type == 0) s.calls = {FixtureCall{}};
  return s;
}

std::vector<uint32_t> StagesOf(const std::vector<FixtureSegment>& segments, int32_t* status = nullptr) {
  FixtureModel model = SimpleModel();
  model.segments = segments;
  std::vector<uint8_t> bytes;
  FixtureFile file;
  file.models = {model};
  bytes = BuildFixture(file);
  // The header starts 16 bytes into the file. OffsetsOf counts from the start of the file, so the
  // same 16 is taken off again for the record.
  const uint8_t* header = bytes.data() + 16;
  const uint8_t* record = header + OffsetsOf(bytes, 0).record - 16;
  // The stages come back in an allocated array with one entry per segment. The caller frees it
  // after a success; on failure the result here is an empty vector.
  uint32_t* stages = nullptr;
  ::testing::internal::CaptureStderr();
  const int32_t result = qxrtInternalGetModelSegmentStages(&stages, record);
  ::testing::internal::GetCapturedStderr();
  if (status != nullptr) *status = result;
  std::vector<uint32_t> out;
  if (result == qxrtSuccess) {
    out.assign(stages, stages + segments.size());
    std::free(stages);
  }
  return out;
}

TEST(ModelStagesTest, StagesOpenWhereTheWorkLeavesTheDeviceOrChangesCores) {
  using V = std::vector<uint32_t>;
  EXPECT_EQ(StagesOf({Segment(0, 1)}), V({0}));
  // The CPU segment opens stage 1, and the device segment after it stays there: going back to the
  // device opens nothing.
  EXPECT_EQ(StagesOf({Segment(0, 1), Segment(1, 0), Segment(0, 1)}), V({0, 1, 1}));
  EXPECT_EQ(StagesOf({Segment(0, 1), Segment(0, 2)}), V({0, 1}));
  EXPECT_EQ(StagesOf({Segment(0, 1), Segment(0, 1)}), V({0, 0}));
  // Masks 1 and 3 share core 0 but still open a stage, so what counts is an equal mask and not an
  // overlap.
  EXPECT_EQ(StagesOf({Segment(0, 1), Segment(0, 3)}), V({0, 1}));
  // The core mask is the same throughout; the change of stage group from 0 to 1 alone opens the
  // stage.
  EXPECT_EQ(StagesOf({Segment(0, 1, 0), Segment(0, 1, 0), Segment(0, 1, 1), Segment(0, 1, 1)}), V({0, 0, 1, 1}));
  // A DSP pool segment after a device segment opens a stage; a second one directly after does not.
  EXPECT_EQ(StagesOf({Segment(0, 1), Segment(11, 0), Segment(11, 0)}), V({0, 1, 1}));
  // resize_input (class 3) and a class-0 segment that reads its output.
  FixtureSegment resize = Segment(14, 0);
  // The reader takes number 1, which the resize segment writes, and moves to stage 1. The other
  // segment reads 0 and may stay in stage 0.
  resize.outputs = {1};
  FixtureSegment reader = Segment(3, 0);
  reader.inputs = {1};
  FixtureSegment other = Segment(3, 0);
  other.inputs = {0};
  EXPECT_EQ(StagesOf({resize, reader}), V({0, 1}));
  EXPECT_EQ(StagesOf({resize, other}), V({0, 0}));
  int32_t status = 0;
  // The groups fall from 1 to 0. They must not decrease along the segments, and the whole
  // computation fails instead of returning partial stages.
  StagesOf({Segment(0, 1, 1), Segment(0, 1, 0)}, &status);
  EXPECT_EQ(status, qxrtErrorForDeveloper);
}

TEST_F(ModelQueryTest, StageQueries) {
  FixtureFile file;
  FixtureModel model = SimpleModel();
  FixtureSegment device = Segment(0, 1);
  // A region is four begins followed by four sizes, in the order N, H, W, C. This one begins at H
  // 1 with a size of 2 rows, the two numbers checked below.
  device.rois.push_back(FixtureSegment::Roi{0, {0, 1, 0, 0, 1, 2, 4, 8}});
  FixtureSegment cpu = Segment(1, 0);
  FixtureSegment tail = Segment(0, 1);
  // Begin C 1 with size 8 does not fit the input. This segment lies in stage 1 but is not its
  // first, so the region must never be looked at; if it were, the query below would fail.
  tail.rois.push_back(FixtureSegment::Roi{0, {0, 0, 0, 1, 1, 4, 4, 8}});
  model.segments = {device, cpu, tail};
  file.models = {model};
  const qxrt_qxm_handle_t qxm = Load(file);
  ASSERT_EQ(status_, qxrtSuccess) << errors_;
  const qxrt_model_handle_t m = MakeModelHandle(HandleSlot(qxm), 0);
  uint32_t stages = 0;
  ASSERT_EQ(qxrtGetModelStageNumber(&stages, m), qxrtSuccess);
  // Three segments give two stages, since the last device segment joins the CPU segment.
  EXPECT_EQ(stages, 2u);
  // 9 is neither of the two possible answers, so a query that writes nothing is noticed.
  uint8_t cpu_involved = 9;
  ASSERT_EQ(qxrtIsModelStageInvolveCpu(&cpu_involved, m, 0), qxrtSuccess);
  EXPECT_EQ(cpu_involved, 0);
  ASSERT_EQ(qxrtIsModelStageInvolveCpu(&cpu_involved, m, 1), qxrtSuccess);
  EXPECT_EQ(cpu_involved, 1);
  // With two stages, index 2 is the first one out of range.
  EXPECT_EQ(Quiet([&] { return qxrtIsModelStageInvolveCpu(&cpu_involved, m, 2); }), qxrtErrorInvalidField);
  EXPECT_NE(errors_.find("Invalid stage index 2\n"), std::string::npos);
  const qxrt_feature_handle_t* inputs = nullptr;
  ASSERT_EQ(qxrtGetInputFeatureHandles(&inputs, m), qxrtSuccess);
  int32_t roi[8] = {};
  ASSERT_EQ(qxrtGetModelStageRequiredInputRoi(roi, m, 0, inputs[0]), qxrtSuccess);
  EXPECT_EQ(roi[1], 1);
  EXPECT_EQ(roi[5], 2);
  // The second stage starts at the CPU segment, whose extended entry lists no region: all zero.
  ASSERT_EQ(qxrtGetModelStageRequiredInputRoi(roi, m, 1, inputs[0]), qxrtSuccess);
  // The array still held 2 here from the call before, so the zero shows that the query overwrites
  // it.
  EXPECT_EQ(roi[5], 0);
  const qxrt_feature_handle_t* outputs = nullptr;
  ASSERT_EQ(qxrtGetOutputFeatureHandles(&outputs, m), qxrtSuccess);
  // Regions are asked for by input feature; an output handle of the same model is refused.
  EXPECT_EQ(Quiet([&] { return qxrtGetModelStageRequiredInputRoi(roi, m, 0, outputs[0]); }),
            qxrtErrorInvalidFeatureHandle);
}

TEST_F(ModelQueryTest, ARegionPastTheFeatureIsRejected) {
  FixtureFile file;
  FixtureModel model = SimpleModel();
  // Begin C 1 with size C 8 passes the valid C of 8 even though begin N is 0.
  model.segments[0].rois.push_back(FixtureSegment::Roi{0, {0, 0, 0, 1, 1, 4, 4, 8}});
  file.models = {model};
  const qxrt_qxm_handle_t qxm = Load(file);
  // The load accepts the region. Its bounds are checked when the stage query reads it.
  ASSERT_EQ(status_, qxrtSuccess) << errors_;
  const qxrt_model_handle_t m = MakeModelHandle(HandleSlot(qxm), 0);
  const qxrt_feature_handle_t* inputs = nullptr;
  ASSERT_EQ(qxrtGetInputFeatureHandles(&inputs, m), qxrtSuccess);
  // The first entry starts as 1, and the zero expected after the failure shows that the query
  // clears the output before it rejects the region. The latency query differs: it leaves its
  // output alone on failure.
  int32_t roi[8] = {1};
  EXPECT_EQ(Quiet([&] { return qxrtGetModelStageRequiredInputRoi(roi, m, 0, inputs[0]); }), qxrtErrorForDeveloper);
  EXPECT_EQ(roi[0], 0);
}

TEST_F(ModelQueryTest, WithoutAnExtensionTheRegionIsTheWholeInput) {
  FixtureFile file;
  file.models = {SimpleModel()};
  file.models[0].extended = false;
  const qxrt_qxm_handle_t qxm = Load(file);
  ASSERT_EQ(status_, qxrtSuccess) << errors_;
  const qxrt_model_handle_t m = MakeModelHandle(HandleSlot(qxm), 0);
  const qxrt_feature_handle_t* inputs = nullptr;
  ASSERT_EQ(qxrtGetInputFeatureHandles(&inputs, m), qxrtSuccess);
  int32_t roi[8] = {};
  ASSERT_EQ(qxrtGetModelStageRequiredInputRoi(roi, m, 0, inputs[0]), qxrtSuccess);
  // Four begins of 0, then the valid sizes of the input: N 1, H 4, W 4, C 8.
  const int32_t expected[8] = {0, 0, 0, 0, 1, 4, 4, 8};
  EXPECT_EQ(std::memcmp(roi, expected, sizeof roi), 0);
}

}  // namespace
}  // namespace qxdk
