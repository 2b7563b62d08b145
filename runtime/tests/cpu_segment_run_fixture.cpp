// A run instance stopped at a CPU segment, for the tests of the CPU operators.
#include "runtime/tests/cpu_segment_run_fixture.h"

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
using testing_qxm::FixtureFile;
using testing_qxm::FixtureModel;
using testing_qxm::FixtureSegment;

// Loads a model and leaves run instance kRi standing at its last segment, so that a test can call
// one CPU operator directly and read the results from device memory. StartAt does the loading,
// input placement and output lookup; TearDown releases all of it in reverse dependency order, and
// Restart joins the two for table-driven tests. The march is global state, saved here and restored
// at the end. The helpers in testing_cpu make the features, models and parameter words, and tell
// whether an operator is built at all.
void CpuSegmentRunTest::SetUp() {
  DeviceMemoryTest::SetUp();
  saved_march_ = qxrtInternalGetCurrentMarch();
}

void CpuSegmentRunTest::TearDown() {
  ::testing::internal::CaptureStdout();
  // Run instances go first, while the models and device blocks they refer to still exist. The loop
  // also covers instances other than kRi.
  for (uint32_t id = 0; id < kQxrtRiCount; ++id) {
    if (g_qxrt_run_instances[id].in_use != 0) {
      EXPECT_EQ(qxrtRiDestroy(id), qxrtSuccess) << id;
    }
  }
  ::testing::internal::GetCapturedStdout();
  for (uint32_t i = 0; i < kQxrtQxmSlotCount; ++i) {
    QxmSlot* slot = g_qxrt_qxm_slots[i].load();
    if (slot == nullptr) continue;
    // Zeroed so that the offload is not tied to references still counted on the slot.
    slot->ref_count = 0;
    EXPECT_EQ(qxrtOffloadQXM(MakeQxmHandle(i)), qxrtSuccess);
  }
  qxrtInternalFreeLoadBlocks();
  qxrtInternalFreePresetPrograms();
  ::testing::internal::CaptureStdout();
  qxrtInternalDeepFreeCodeCache();
  ::testing::internal::GetCapturedStdout();
  // This frees the output region and every input block in one pass, since both came from
  // DeviceBlock.
  for (uint64_t block : blocks_) qxrtInternalDeviceFree(block);
  blocks_.clear();
  outputs_.clear();
  inputs_.clear();
  // The saved value is stored straight into the configuration rather than through the setter that
  // StartAt uses.
  __atomic_store_n(&g_qxrt_global_config.march, saved_march_, __ATOMIC_SEQ_CST);
  DeviceMemoryTest::TearDown();
}

// Without this between two cases, the second StartAt would initialise kRi while it is still in
// use, and the addresses of the first case would remain in inputs_.
void CpuSegmentRunTest::Restart() {
  TearDown();
  SetUp();
}

uint64_t CpuSegmentRunTest::DeviceBlock(uint32_t size) {
  uint64_t block = 0;
  EXPECT_EQ(qxrtInternalDeviceMalloc(&block, size, 0, 0), qxrtSuccess);
  std::memset(reinterpret_cast<void*>(block), 0, size);
  blocks_.push_back(block);
  return block;
}

const uint8_t* CpuSegmentRunTest::StartAt(const FixtureModel& m, const std::vector<std::vector<uint8_t>>& inputs,
                                          uint32_t output_bytes) {
  FixtureFile file;
  file.march = m.march;
  file.models = {m};
  bytes_ = BuildFixture(file);
  // The march must match the file before the load below, and TearDown puts back the earlier one.
  qxrtInternalSetMarchMayCheck(file.march, 0);
  qxrt_qxm_handle_t qxm = 0;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  const int32_t status = qxrtLoadQXMFromAddr(&qxm, bytes_.data(), bytes_.size());
  ::testing::internal::GetCapturedStdout();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, qxrtSuccess) << errors;
  uint64_t model = 0;
  EXPECT_EQ(qxrtGetModelHandle(&model, qxm, m.name.c_str()), qxrtSuccess);
  EXPECT_EQ(qxrtInternalRiInit(kRi, model), qxrtSuccess);
  QxrtRunInstance* ri = &g_qxrt_run_instances[kRi];
  const uint8_t* record = nullptr;
  EXPECT_EQ(qxrtInternalGetModelInfoFromHandle(&record, model), qxrtSuccess);
  ri->segment_infos = record + RdI32(record + 232);
  ri->segment_num = Rd32(record + 236);
  // The last entry is the operator under test; the segments before it are never run, so whatever
  // the operator reads must come from the inputs placed below.
  ri->current_segment = ri->segment_num - 1;
  ri->runtime_batch_num = 1;
  ri->ri_config.config_tag = kQxrtRiConfigTag;
  ri->ri_config.combined_output_region = DeviceBlock(output_bytes);
  ri->ri_config.combined_output_region_size = output_bytes;
  // The whole region is filled, not just the outputs, so a write into a gap between or after them
  // shows as well. This overwrites the zeros from DeviceBlock.
  std::memset(reinterpret_cast<void*>(ri->ri_config.combined_output_region), 0xAB, output_bytes);
  const uint64_t* handles = nullptr;
  qxrtGetInputFeatureHandles(&handles, model);
  std::vector<qxrt_ri_input_info_t> records;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // One record per sample, the samples one after another on the input's block.
    const std::vector<uint8_t>& data = inputs[i];
    // Adding 64 and rounding down to a multiple of 16 leaves at least 49 zero bytes after the
    // data: 300 bytes get a block of 352. Small inputs get 256, so 100 bytes are followed by 156
    // zeros.
    const uint64_t block = DeviceBlock(std::max<uint32_t>(256, static_cast<uint32_t>(data.size() + 64) & ~15u));
    std::memcpy(reinterpret_cast<void*>(block), data.data(), data.size());
    inputs_.push_back(block);
    const testing_qxm::FixtureFeature& f = m.features[m.inputs[i]];
    // An aligned N of 0 means that it equals the valid one, so dims is the fallback.
    const uint32_t samples = f.aligned[0] != 0 ? f.aligned[0] : f.dims[0];
    uint32_t sample_bytes = 0;
    EXPECT_EQ(qxrtGetFeatureAlignedTotalByteSize(&sample_bytes, handles[i]), qxrtSuccess);
    // A total of 256 bytes over 2 samples gives a stride of 128. With N of 0 the divisor becomes 1
    // and the loop below adds no record.
    sample_bytes /= std::max<uint32_t>(samples, 1);
    for (uint32_t j = 0; j < samples; ++j) {
      qxrt_ri_input_info_t r{};
      r.feature_handle = handles[i];
      r.feature_ptr = block + uint64_t{j} * sample_bytes;
      records.push_back(r);
    }
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The status is kept and checked only after both captures have ended, so the captured error text
  // can go into the failure message.
  const int32_t assigned =
      qxrtInternalAssignRiBatchInputInfo(kRi, records.data(), static_cast<uint32_t>(records.size()));
  const std::string assign_errors = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(assigned, qxrtSuccess) << assign_errors;
  const uint64_t* outputs = nullptr;
  uint32_t count = 0;
  qxrtGetOutputFeatureNumber(&count, model);
  qxrtGetOutputFeatureHandles(&outputs, model);
  // Sized before the lookups, because each one writes into its own element. An address that cannot
  // be found leaves a 0 there.
  outputs_.assign(count, 0);
  for (uint32_t j = 0; j < count; ++j)
    EXPECT_EQ(qxrtRiGetFeatureTnxAddress(&outputs_[j], kRi, outputs[j]), qxrtSuccess);
  return ri->segment_infos + ri->current_segment * sizeof(SegmentInfo);
}

namespace testing_cpu {

FixtureFeature Feature(const char* name, uint32_t type, std::initializer_list<uint32_t> dims, uint32_t region,
                       std::initializer_list<uint32_t> aligned) {
  FixtureFeature f;
  f.name = name;
  f.element_type = type;
  // At most four values fit in each of the two arrays. An empty aligned list leaves zeros, which
  // stand for the valid dimensions.
  std::copy(dims.begin(), dims.end(), f.dims);
  std::copy(aligned.begin(), aligned.end(), f.aligned);
  f.region_type = region;
  f.values.assign(f.dims[3], 0);
  return f;
}

FixtureModel CpuSegmentModel(const std::vector<FixtureFeature>& inputs, const std::vector<FixtureFeature>& outputs,
                             uint32_t type, const std::vector<uint32_t>& params, uint8_t major, uint8_t minor) {
  FixtureModel m = testing_qxm::SimpleModel();
  m.features = inputs;
  m.features.insert(m.features.end(), outputs.begin(), outputs.end());
  m.inputs.clear();
  m.outputs.clear();
  for (uint32_t i = 0; i < inputs.size(); ++i) m.inputs.push_back(i);
  // Outputs are numbered after the inputs: two inputs and one output give inputs {0, 1} and
  // outputs {2}. The region type of a feature is not looked at, so the caller must set it to agree
  // with the list it is in.
  for (uint32_t j = 0; j < outputs.size(); ++j) m.outputs.push_back(static_cast<uint32_t>(inputs.size()) + j);
  m.segments[0].inputs = m.inputs;
  m.segments[0].outputs = m.outputs;
  FixtureSegment op;
  op.type = type;
  // The operator gets the same lists as the device segment, so its operand order is the order of
  // the arguments.
  op.inputs = m.inputs;
  op.outputs = m.outputs;
  op.operator_version[0] = major;
  op.operator_version[1] = minor;
  op.table = params;
  m.segments.push_back(op);
  return m;
}

bool OperatorBuilt(int32_t (*op)(uint32_t ri_id, const uint8_t* segment)) {
  // An all-zero entry has type 0, which a built operator refuses with some other status. Any
  // result but the not-implemented one therefore counts as built, and no model has to be loaded.
  const std::vector<uint8_t> segment(sizeof(SegmentInfo), 0);
  ::testing::internal::CaptureStderr();
  const int32_t status = op(20, segment.data());
  ::testing::internal::GetCapturedStderr();
  return status != qxrtErrorFunctionNotImplemented;
}

std::vector<uint32_t> FloatWords(const std::vector<float>& values) {
  std::vector<uint32_t> words(values.size());
  // The bits are copied, not the values converted: 1.0f becomes 0x3F800000, where a cast would
  // give 1.
  std::memcpy(words.data(), values.data(), 4 * values.size());
  return words;
}

}  // namespace testing_cpu
}  // namespace qxdk
