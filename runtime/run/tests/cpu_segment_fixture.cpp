// The fixtures of the run-instance tests: load, make a run instance by hand, start at the CPU
// segment, tear down.
#include "runtime/run/tests/cpu_segment_fixture.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/global_config.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/model/code_cache.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/qxm_table.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"

namespace qxdk {

using testing_qxm::FixtureFeature;
using testing_qxm::FixtureFile;
using testing_qxm::FixtureModel;
using testing_qxm::FixtureSegment;

// The march is read after the base set-up and kept for TearDown, because LoadBytes changes the
// process march for each file it loads.
void LoadedModelTest::SetUp() {
  DeviceMemoryTest::SetUp();
  saved_march_ = qxrtInternalGetCurrentMarch();
}

// Everything is released from the users down to what they use: run instances, packed models,
// process-wide blocks, the test's own blocks, and the base class last. CpuSegmentTest::Restart
// also runs this in the middle of a test, so the lists must end up empty and ready for reuse.
void LoadedModelTest::TearDown() {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The whole table is walked instead of a list of ids, so an instance that a test started under
  // an id of its own choice is destroyed too.
  for (uint32_t id = 0; id < kQxrtRiCount; ++id) {
    if (g_qxrt_run_instances[id].in_use != 0) {
      EXPECT_EQ(qxrtRiDestroy(id), qxrtSuccess) << id;
    }
  }
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  for (uint32_t i = 0; i < kQxrtQxmSlotCount; ++i) {
    QxmSlot* slot = g_qxrt_qxm_slots[i].load();
    if (slot == nullptr) continue;
    // References a test left on the slot are written off by hand, and the offload below must then
    // succeed.
    slot->ref_count = 0;
    EXPECT_EQ(qxrtOffloadQXM(MakeQxmHandle(i)), qxrtSuccess);
  }
  qxrtInternalFreeLoadBlocks();
  qxrtInternalFreePresetPrograms();
  ::testing::internal::CaptureStdout();
  qxrtInternalDeepFreeCodeCache();
  ::testing::internal::GetCapturedStdout();
  // Run instances point at these blocks through their output region and input records, so the
  // blocks go after the instances. Clearing the list keeps a second TearDown from freeing them
  // twice.
  for (uint64_t block : blocks_) qxrtInternalDeviceFree(block);
  blocks_.clear();
  // The packed bytes were handed to the loader by address, so they are dropped only after the
  // offload.
  loaded_.clear();
  __atomic_store_n(&g_qxrt_global_config.march, saved_march_, __ATOMIC_SEQ_CST);
  g_qxrt_code_cache_size = 0;
  DeviceMemoryTest::TearDown();
}

uint64_t LoadedModelTest::LoadModel(const FixtureFile& file) {
  // When loaded_ grows it moves the inner vectors, but their heap buffers stay where they are, so
  // addresses given to earlier loads remain valid.
  loaded_.push_back(BuildFixture(file));
  return LoadBytes(loaded_.back(), file);
}

uint64_t LoadedModelTest::LoadModel(const FixtureModel& m) {
  FixtureFile file;
  file.march = m.march;
  file.models = {m};
  return LoadModel(file);
}

uint64_t LoadedModelTest::LoadBytes(const std::vector<uint8_t>& bytes, const FixtureFile& file) {
  // Setting the march before each load lets one test load files for different marches one after
  // the other.
  qxrtInternalSetMarchMayCheck(file.march, 0);
  qxrt_qxm_handle_t qxm = 0;
  std::string errors;
  const int32_t status = Quietly([&] { return qxrtLoadQXMFromAddr(&qxm, bytes.data(), bytes.size()); }, &errors);
  EXPECT_EQ(status, qxrtSuccess) << errors;
  uint64_t model = 0;
  // The lookup goes by the name of the first model, so file.models must not be empty.
  EXPECT_EQ(qxrtGetModelHandle(&model, qxm, file.models[0].name.c_str()), qxrtSuccess);
  return model;
}

uint64_t LoadedModelTest::DeviceBlock(uint32_t size) {
  uint64_t block = 0;
  EXPECT_EQ(qxrtInternalDeviceMalloc(&block, size, 0, 0), qxrtSuccess);
  // The fake driver's device memory is addressable from the host, which is why the device address
  // can be used as a pointer here and in StartAtCpuSegment.
  std::memset(reinterpret_cast<void*>(block), 0, size);
  blocks_.push_back(block);
  return block;
}

QxrtRunInstance* LoadedModelTest::InitRunInstance(uint32_t id, uint64_t model, uint32_t batch, uint32_t region_bytes) {
  EXPECT_EQ(qxrtInternalRiInit(id, model), qxrtSuccess);
  QxrtRunInstance* ri = &g_qxrt_run_instances[id];
  const uint8_t* record = nullptr;
  EXPECT_EQ(qxrtInternalGetModelInfoFromHandle(&record, model), qxrtSuccess);
  // The offset is signed and counts from the start of the model record: a record at 0x1000 with
  // offset 0x80 has its segment table at 0x1080.
  ri->segment_infos = record + RdI32(record + offsetof(ModelRecord, segments_offset));
  ri->segment_num = Rd32(record + offsetof(ModelRecord, segment_count));
  ri->runtime_batch_num = batch;
  ri->ri_config.config_tag = kQxrtRiConfigTag;
  // The region is a DeviceBlock, so TearDown frees it after destroying the instance; callers must
  // not free it.
  ri->ri_config.combined_output_region = DeviceBlock(region_bytes);
  ri->ri_config.combined_output_region_size = region_bytes;
  return ri;
}

int32_t LoadedModelTest::AssignInputs(uint32_t id, const std::vector<qxrt_ri_input_info_t>& records,
                                      std::string* errors) {
  // GoogleTest allows one capture per stream at a time, so this must not be called while the
  // caller is capturing stdout or stderr.
  return Quietly(
      [&] { return qxrtInternalAssignRiBatchInputInfo(id, records.data(), static_cast<uint32_t>(records.size())); },
      errors);
}

std::vector<qxrt_ri_input_info_t> LoadedModelTest::RecordsOnBlock(uint64_t model, uint64_t block) {
  uint32_t inputs = 0;
  const uint64_t* handles = nullptr;
  qxrtGetInputFeatureNumber(&inputs, model);
  qxrtGetInputFeatureHandles(&handles, model);
  std::vector<qxrt_ri_input_info_t> records;
  for (uint32_t i = 0; i < inputs; ++i) {
    uint32_t aligned[4];
    qxrtGetFeatureAlignedDimension(aligned, handles[i]);
    // Records are grouped by input, in handle order. Two inputs with aligned N of 1 and 4 give
    // five records, the last four for the second input.
    for (uint32_t j = 0; j < aligned[0]; ++j) {
      qxrt_ri_input_info_t r{};
      r.feature_handle = handles[i];
      r.feature_ptr = block;
      records.push_back(r);
    }
  }
  return records;
}

void CpuSegmentTest::TearDown() {
  // These lists hold addresses only; the base class frees the memory. They must be emptied because
  // StartAtCpuSegment appends, and Output(0) has to mean the newest run's first output after a
  // Restart.
  outputs_.clear();
  output_sizes_.clear();
  inputs_.clear();
  LoadedModelTest::TearDown();
}

void CpuSegmentTest::Restart() {
  // Both calls are virtual, so a fixture derived from this one has its own TearDown and SetUp run
  // as well.
  TearDown();
  SetUp();
}

const uint8_t* CpuSegmentTest::StartAtCpuSegment(const FixtureModel& m, const std::vector<std::vector<uint8_t>>& inputs,
                                                 uint32_t output_bytes) {
  FixtureFile file;
  file.march = m.march;
  file.models = {m};
  // The bytes live in a member because the model is loaded from their address. Another start would
  // replace them under the loaded model, so call Restart first.
  bytes_ = BuildFixture(file);
  const uint64_t model = LoadBytes(bytes_, file);
  QxrtRunInstance* ri = InitRunInstance(kRiId, model, 1, output_bytes);
  // The segment under test is the last one: with two segments the index is 1.
  ri->current_segment = ri->segment_num - 1;
  // The whole region is filled, gaps between outputs included, so a write outside an output shows
  // too.
  std::memset(reinterpret_cast<void*>(ri->ri_config.combined_output_region), 0xAB, output_bytes);
  const uint64_t* handles = nullptr;
  qxrtGetInputFeatureHandles(&handles, model);
  std::vector<qxrt_ri_input_info_t> records;
  // `inputs` follows the order of the model's input handles and must not be longer than that list.
  for (size_t i = 0; i < inputs.size(); ++i) {
    // One record per sample, each sample's bytes following the previous one's in a single block
    // with room to spare past the data.
    uint32_t size = 0;
    uint32_t aligned[4] = {};
    EXPECT_EQ(qxrtGetFeatureAlignedTotalByteSize(&size, handles[i]), qxrtSuccess);
    qxrtGetFeatureAlignedDimension(aligned, handles[i]);
    // At least one sample is assumed, which keeps the division below from dividing by zero.
    const uint32_t samples = std::max<uint32_t>(1, aligned[0]);
    // The share is rounded up: 10 bytes over 4 samples give 3 each, at offsets 0, 3, 6 and 9.
    const uint32_t per_sample = (size + samples - 1) / samples;
    // This leaves 49 to 64 bytes past the data and ends on a multiple of 16: 100 bytes give 164,
    // cut down to 160.
    const auto spare = static_cast<uint32_t>(inputs[i].size() + 64) & ~15u;
    const uint64_t block = DeviceBlock(std::max<uint32_t>({4096, size, spare}));
    std::memcpy(reinterpret_cast<void*>(block), inputs[i].data(), inputs[i].size());
    inputs_.push_back(block);
    for (uint32_t n = 0; n < samples; ++n) {
      qxrt_ri_input_info_t r{};
      r.feature_handle = handles[i];
      r.feature_ptr = block + uint64_t{n} * per_sample;
      records.push_back(r);
    }
  }
  std::string errors;
  EXPECT_EQ(AssignInputs(kRiId, records, &errors), qxrtSuccess) << errors;
  uint32_t count = 0;
  const uint64_t* outputs = nullptr;
  qxrtGetOutputFeatureNumber(&count, model);
  qxrtGetOutputFeatureHandles(&outputs, model);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t address = 0;
    uint32_t size = 0;
    EXPECT_EQ(qxrtRiGetFeatureTnxAddress(&address, kRiId, outputs[i]), qxrtSuccess);
    EXPECT_EQ(qxrtGetFeatureAlignedTotalByteSize(&size, outputs[i]), qxrtSuccess);
    // Each output is filled again at the address the instance reports, after the inputs were
    // assigned, so the pattern is in place when the operator starts.
    std::memset(reinterpret_cast<void*>(address), 0xAB, size);
    outputs_.push_back(address);
    output_sizes_.push_back(size);
  }
  // The returned pointer lies inside the loaded model and is valid only until TearDown or Restart.
  return ri->segment_infos + ri->current_segment * sizeof(SegmentInfo);
}

namespace {

// The model of CpuSegmentModel with the model's inputs and outputs given.
FixtureModel EndingInCpuSegment(std::vector<FixtureFeature> features, std::vector<uint32_t> model_inputs,
                                std::vector<uint32_t> model_outputs, FixtureSegment op) {
  FixtureModel m = testing_qxm::SimpleModel();
  m.features = std::move(features);
  m.inputs = std::move(model_inputs);
  m.outputs = std::move(model_outputs);
  // The lists are copied from `m` because the parameters were already moved from.
  m.segments[0].inputs = m.inputs;
  m.segments[0].outputs = m.outputs;
  // The CPU segment must stay last, since StartAtCpuSegment picks the last segment.
  m.segments.push_back(std::move(op));
  return m;
}

}  // namespace

FixtureFeature Tensor(const char* name, uint32_t type, std::initializer_list<uint32_t> dims, uint32_t region) {
  return testing_cpu::Feature(name, type, dims, region);
}

FixtureModel CpuSegmentModel(std::vector<FixtureFeature> features, std::vector<uint32_t> inputs,
                             std::vector<uint32_t> outputs, uint32_t type, std::vector<uint32_t> params) {
  std::vector<uint32_t> model_inputs, model_outputs;
  // Regions 1, 2, 1 make features 0 and 2 model inputs and feature 1 a model output. The
  // operator's own lists are separate and may name any of the features.
  for (uint32_t i = 0; i < features.size(); ++i) {
    (features[i].region_type == 1 ? model_inputs : model_outputs).push_back(i);
  }
  FixtureSegment op;
  op.type = type;
  op.inputs = std::move(inputs);
  op.outputs = std::move(outputs);
  op.table = std::move(params);
  return EndingInCpuSegment(std::move(features), std::move(model_inputs), std::move(model_outputs), std::move(op));
}

namespace testing_cpu {

FixtureFeature Feature(const char* name, uint32_t type, std::initializer_list<uint32_t> dims, uint32_t region,
                       std::initializer_list<uint32_t> aligned) {
  FixtureFeature f;
  f.name = name;
  f.element_type = type;
  // The copy has no bounds check, so `dims` must not hold more values than f.dims; with fewer, the
  // remaining dimensions keep their defaults.
  std::copy(dims.begin(), dims.end(), f.dims);
  std::copy(aligned.begin(), aligned.end(), f.aligned);
  f.region_type = region;
  f.values.assign(f.dims[3], 0);
  return f;
}

FixtureModel CpuSegmentModel(const std::vector<FixtureFeature>& inputs, const std::vector<FixtureFeature>& outputs,
                             uint32_t type, const std::vector<uint32_t>& params, uint8_t major, uint8_t minor) {
  std::vector<FixtureFeature> features = inputs;
  features.insert(features.end(), outputs.begin(), outputs.end());
  FixtureSegment op;
  op.type = type;
  for (uint32_t i = 0; i < inputs.size(); ++i) op.inputs.push_back(i);
  // Outputs are numbered after the inputs, matching the order of `features`: two inputs and two
  // outputs give {0, 1} and {2, 3}.
  for (uint32_t j = 0; j < outputs.size(); ++j) op.outputs.push_back(static_cast<uint32_t>(inputs.size()) + j);
  op.operator_version[0] = major;
  op.operator_version[1] = minor;
  op.table = params;
  // `op` is copied, not moved, because the order in which arguments are initialised is unspecified
  // and a move could empty op.inputs before it is read.
  return EndingInCpuSegment(std::move(features), op.inputs, op.outputs, op);
}

bool OperatorBuilt(int32_t (*op)(uint32_t ri_id, const uint8_t* segment)) {
  const std::vector<uint8_t> segment(sizeof(SegmentInfo), 0);
  ::testing::internal::CaptureStderr();
  const int32_t status = op(20, segment.data());
  ::testing::internal::GetCapturedStderr();
  // Any other status counts as built, success included.
  return status != qxrtErrorFunctionNotImplemented;
}

void StoreAs(uint8_t* p, uint32_t type, int64_t v) {
  // memcpy lets `p` be unaligned, and the type of the cast value sets the number of bytes written:
  // 300 stored as type 1 writes the single byte 44.
  auto put = [p](auto x) { std::memcpy(p, &x, sizeof x); };
  switch (type) {
    case 1:
      put(static_cast<int8_t>(v));
      return;
    case 2:
      put(static_cast<int16_t>(v));
      return;
    case 3:
      put(static_cast<int32_t>(v));
      return;
    case 4:
      put(v);
      return;
    case 5:
      put(static_cast<float>(v));
      return;
    case 6:
      put(static_cast<double>(v));
      return;
    case 7:
      put(static_cast<uint8_t>(v));
      return;
    case 8:
      put(static_cast<uint16_t>(v));
      return;
    case 9:
      put(static_cast<uint32_t>(v));
      return;
    default:
      put(static_cast<uint64_t>(v));
      return;
  }
}

std::vector<uint32_t> FloatWords(const std::vector<float>& values) {
  std::vector<uint32_t> words(values.size());
  // The bits are copied without conversion, so 1.0f becomes 0x3F800000.
  std::memcpy(words.data(), values.data(), 4 * values.size());
  return words;
}

}  // namespace testing_cpu

}  // namespace qxdk
