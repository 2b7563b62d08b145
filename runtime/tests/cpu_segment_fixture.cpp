// The fixture of the CPU operator tests: load, start at the CPU segment, tear down.
#include "runtime/tests/cpu_segment_fixture.h"

#include <algorithm>
#include <cstring>

#include "runtime/byte_reads.h"
#include "runtime/code_cache.h"
#include "runtime/current_march.h"
#include "runtime/device_memory.h"
#include "runtime/global_config.h"
#include "runtime/preset_programs.h"
#include "runtime/qxm_load.h"
#include "runtime/qxm_records.h"
#include "runtime/qxm_table.h"
#include "runtime/run_instance.h"
#include "runtime/run_instance_loop.h"
#include "runtime/status.h"

namespace qxdk {

using testing_qxm::FixtureFeature;
using testing_qxm::FixtureModel;
using testing_qxm::FixtureSegment;

// Brings a packed model to the point where its last segment can be called as a CPU operator,
// without running the segments before it. SetUp saves the current march, and StartAtCpuSegment
// sets the model's own march, loads it, fills run instance 20 by hand and records the input and
// output addresses that the accessors hand out. TearDown undoes this from the run instances down
// to the device blocks and puts the march back. Tensor and CpuSegmentModel build the models that
// are passed in.
void CpuSegmentTest::SetUp() {
  DeviceMemoryTest::SetUp();
  saved_march_ = qxrtInternalGetCurrentMarch();
}

void CpuSegmentTest::TearDown() {
  ::testing::internal::CaptureStdout();
  // Every slot is scanned, not just kRiId, so an instance that a test started itself is destroyed
  // too. Stdout is captured around the loop, and googletest allows one capturer per stream, so
  // neither TearDown nor Restart may run inside a stdout capture.
  for (uint32_t id = 0; id < kQxrtRiCount; ++id) {
    if (g_qxrt_run_instances[id].in_use != 0) {
      EXPECT_EQ(qxrtRiDestroy(id), qxrtSuccess) << id;
    }
  }
  ::testing::internal::GetCapturedStdout();
  for (uint32_t i = 0; i < kQxrtQxmSlotCount; ++i) {
    QxmSlot* slot = g_qxrt_qxm_slots[i].load();
    if (slot == nullptr) continue;
    // The count is cleared by hand, so the offload below does not depend on what the run instances
    // or the test left in it.
    slot->ref_count = 0;
    EXPECT_EQ(qxrtOffloadQXM(MakeQxmHandle(i)), qxrtSuccess);
  }
  qxrtInternalFreeLoadBlocks();
  qxrtInternalFreePresetPrograms();
  ::testing::internal::CaptureStdout();
  qxrtInternalDeepFreeCodeCache();
  ::testing::internal::GetCapturedStdout();
  // blocks_ owns the device memory: the input blocks and the combined output region. It is freed
  // after the run instances that pointed into it are gone; outputs_ and inputs_ hold plain
  // addresses and free nothing.
  for (uint64_t block : blocks_) qxrtInternalDeviceFree(block);
  blocks_.clear();
  outputs_.clear();
  output_sizes_.clear();
  inputs_.clear();
  __atomic_store_n(&g_qxrt_global_config.march, saved_march_, __ATOMIC_SEQ_CST);
  DeviceMemoryTest::TearDown();
}

// TearDown restores the march before SetUp reads it again, so the value saved is still the one
// from before the first load.
void CpuSegmentTest::Restart() {
  TearDown();
  SetUp();
}

// Returns a zeroed block that TearDown frees; callers must not free it themselves.
uint64_t CpuSegmentTest::DeviceBlock(uint32_t size) {
  uint64_t block = 0;
  EXPECT_EQ(qxrtInternalDeviceMalloc(&block, size, 0, 0), qxrtSuccess);
  std::memset(reinterpret_cast<void*>(block), 0, size);
  blocks_.push_back(block);
  return block;
}

const uint8_t* CpuSegmentTest::StartAtCpuSegment(const FixtureModel& m,
                                                 const std::vector<std::vector<uint8_t>>& inputs) {
  testing_qxm::FixtureFile file;
  file.march = m.march;
  file.models = {m};
  // The file is built into a member, so its buffer stays alive after this function returns, until
  // the next start replaces it.
  bytes_ = BuildFixture(file);
  qxrtInternalSetMarchMayCheck(file.march, 0);
  qxrt_qxm_handle_t qxm = 0;
  std::string errors;
  const int32_t status = Quietly([&] { return qxrtLoadQXMFromAddr(&qxm, bytes_.data(), bytes_.size()); }, &errors);
  EXPECT_EQ(status, qxrtSuccess) << errors;
  uint64_t model = 0;
  EXPECT_EQ(qxrtGetModelHandle(&model, qxm, m.name.c_str()), qxrtSuccess);
  EXPECT_EQ(qxrtInternalRiInit(kRiId, model), qxrtSuccess);
  QxrtRunInstance* ri = &g_qxrt_run_instances[kRiId];
  const uint8_t* record = nullptr;
  EXPECT_EQ(qxrtInternalGetModelInfoFromHandle(&record, model), qxrtSuccess);
  // The segment table is found through a signed offset at byte 232 that counts from the record
  // itself, and the number of entries is at byte 236.
  ri->segment_infos = record + RdI32(record + 232);
  ri->segment_num = Rd32(record + 236);
  // With one device segment and one CPU segment, segment_num is 2 and the current segment is 1, so
  // the device segment is skipped.
  ri->current_segment = ri->segment_num - 1;
  ri->runtime_batch_num = 1;
  ri->ri_config.config_tag = kQxrtRiConfigTag;
  constexpr uint32_t kOutputRegion = 1 << 16;
  ri->ri_config.combined_output_region = DeviceBlock(kOutputRegion);
  ri->ri_config.combined_output_region_size = kOutputRegion;
  const uint64_t* handles = nullptr;
  qxrtGetInputFeatureHandles(&handles, model);
  std::vector<qxrt_ri_input_info_t> records;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // One record per sample, each sample's bytes following the previous one's in a single block.
    uint32_t size = 0;
    uint32_t aligned[4] = {};
    qxrtGetFeatureAlignedTotalByteSize(&size, handles[i]);
    qxrtGetFeatureAlignedDimension(aligned, handles[i]);
    const uint32_t samples = std::max<uint32_t>(1, aligned[0]);
    // Rounded up: 256 bytes over 2 samples give 128 each, while 10 bytes over 4 samples give 3.
    // The max above keeps the divisor at 1 or more when N is 0.
    const uint32_t per_sample = (size + samples - 1) / samples;
    // The block covers the feature's aligned size even when the test supplies fewer bytes; the
    // rest reads as zero.
    const uint64_t block = DeviceBlock(std::max<uint32_t>({4096, size, static_cast<uint32_t>(inputs[i].size())}));
    std::memcpy(reinterpret_cast<void*>(block), inputs[i].data(), inputs[i].size());
    inputs_.push_back(block);
    for (uint32_t n = 0; n < samples; ++n) {
      qxrt_ri_input_info_t r{};
      r.feature_handle = handles[i];
      // With 2 samples of 128 bytes, the records point at block and block + 128 under the same
      // feature handle.
      r.feature_ptr = block + uint64_t{n} * per_sample;
      records.push_back(r);
    }
  }
  EXPECT_EQ(Quietly([&] {
              return qxrtInternalAssignRiBatchInputInfo(kRiId, records.data(), static_cast<uint32_t>(records.size()));
            }),
            qxrtSuccess);
  uint32_t count = 0;
  const uint64_t* outputs = nullptr;
  qxrtGetOutputFeatureNumber(&count, model);
  qxrtGetOutputFeatureHandles(&outputs, model);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t address = 0;
    uint32_t size = 0;
    EXPECT_EQ(qxrtRiGetFeatureTnxAddress(&address, kRiId, outputs[i]), qxrtSuccess);
    EXPECT_EQ(qxrtGetFeatureAlignedTotalByteSize(&size, outputs[i]), qxrtSuccess);
    // Only the bytes of each output are filled, after its address is known; the rest of the region
    // keeps the zeros from DeviceBlock.
    std::memset(reinterpret_cast<void*>(address), 0xAB, size);
    outputs_.push_back(address);
    output_sizes_.push_back(size);
  }
  return ri->segment_infos + ri->current_segment * sizeof(SegmentInfo);
}

FixtureFeature Tensor(const char* name, uint32_t type, std::initializer_list<uint32_t> dims, uint32_t region) {
  FixtureFeature f;
  f.name = name;
  f.element_type = type;
  // dims may hold at most four values, in N, H, W, C order. A shorter list leaves the later
  // defaults in place, and aligned stays 0, which means the same as dims.
  std::copy(dims.begin(), dims.end(), f.dims);
  f.region_type = region;
  f.values.assign(f.dims[3], 0);
  return f;
}

FixtureModel CpuSegmentModel(std::vector<FixtureFeature> features, std::vector<uint32_t> inputs,
                             std::vector<uint32_t> outputs, uint32_t type, std::vector<uint32_t> params) {
  FixtureModel m = testing_qxm::SimpleModel();
  m.features = std::move(features);
  m.inputs.clear();
  m.outputs.clear();
  // The region type alone decides the model's lists: features with regions 1, 2, 2 give inputs {0}
  // and outputs {1, 2}. The inputs and outputs parameters are feature indices for the CPU segment
  // only.
  for (uint32_t i = 0; i < m.features.size(); ++i) {
    (m.features[i].region_type == 1 ? m.inputs : m.outputs).push_back(i);
  }
  m.segments[0].inputs = m.inputs;
  m.segments[0].outputs = m.outputs;
  FixtureSegment op;
  op.type = type;
  op.inputs = std::move(inputs);
  op.outputs = std::move(outputs);
  op.table = std::move(params);
  m.segments.push_back(op);
  return m;
}

}  // namespace qxdk
