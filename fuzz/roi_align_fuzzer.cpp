// Fuzz target: a RoiAlign segment with random pyramid levels (shapes of int8 or other types), a
// random ROI tensor (header and boxes), a random parameter block of ROI-layout, count, pooling and
// padding choices, and random device bytes, run on a march chosen by the bytes: without run-time
// generation the ROI preparation, the level mapping and the CPU RoiAlign run; on the marches that
// generate, the level driver and the generators of both generations run as well, with the CPU for
// the ROIs they give up on. Every status is acceptable; a read or write outside the features'
// buffers, the parameter block or a code buffer is a finding (AddressSanitizer).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/cpu_segment_fuzz_input.h"
#include "runtime/byte_reads.h"
#include "runtime/code_cache.h"
#include "runtime/current_march.h"
#include "runtime/device_memory.h"
#include "runtime/funccall.h"
#include "runtime/log.h"
#include "runtime/preset_programs.h"
#include "runtime/qxm_load.h"
#include "runtime/qxm_records.h"
#include "runtime/qxm_table.h"
#include "runtime/roi_align.h"
#include "runtime/run_instance.h"
#include "runtime/run_instance_loop.h"
#include "runtime/status.h"
#include "runtime/tests/qxm_fixture.h"

namespace {

using qxdk::fuzz::RandomFeature;
using qxdk::testing_qxm::FixtureFeature;
using qxdk::testing_qxm::FixtureFile;
using qxdk::testing_qxm::FixtureModel;
using qxdk::testing_qxm::FixtureSegment;

using Reader = qxdk::fuzz::ByteReader;

constexpr uint32_t kRi = 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qxdk;
  Reader in{data, size};
  const uint32_t levels = 1 + in.Byte() % 2;
  const uint32_t inputs = levels + 1;
  const uint32_t outputs = 1;
  FixtureModel m = testing_qxm::SimpleModel();
  m.features.clear();
  m.inputs.clear();
  m.outputs.clear();
  for (uint32_t i = 0; i < inputs + outputs; ++i) {
    FixtureFeature f = RandomFeature(in, i < inputs ? 1 : 2);
    // Mostly the element types the segment works on: int8 levels and output, int16 ROIs.
    if ((in.Byte() & 3) != 0) f.element_type = i == levels ? 2 : 1;
    if (i == levels) f.dynamic_n_index = (in.Byte() & 7) == 0 ? -1 : 0;
    m.features.push_back(f);
    (i < inputs ? m.inputs : m.outputs).push_back(i);
  }
  m.segments[0].inputs = m.inputs;
  m.segments[0].outputs = m.outputs;
  FixtureSegment op;
  op.type = 4;
  op.inputs = m.inputs;
  op.outputs = m.outputs;
  op.operator_version[0] = 1;
  op.operator_version[1] = in.Byte() % 2;
  // The parameter block: small values in the words the segment reads, anything elsewhere.
  uint8_t params[roi_align_param::kSize] = {};
  for (uint8_t& byte : params) byte = in.Byte();
  auto set = [&params](uint32_t at, int32_t v) { std::memcpy(params + at, &v, 4); };
  set(roi_align_param::kLevelCount, static_cast<int32_t>((in.Byte() & 7) == 0 ? in.Byte() % 7 : levels));
  for (uint32_t l = 0; l < 5; ++l) {
    set(roi_align_param::kFeatureStrideH + 4 * l,
        (in.Byte() & 7) == 0 ? static_cast<int8_t>(in.Byte()) : 1 << (in.Byte() % 6));
    set(roi_align_param::kFeatureStrideW + 4 * l,
        (in.Byte() & 7) == 0 ? static_cast<int8_t>(in.Byte()) : 1 << (in.Byte() % 6));
  }
  set(roi_align_param::kNumPooling, static_cast<int32_t>(in.Byte() % 6) - 1);
  set(roi_align_param::kMaxNumPooling, static_cast<int32_t>(in.Byte() % 6) - 1);
  set(roi_align_param::kPaddingMode, static_cast<int32_t>(in.Byte() % 4));
  set(roi_align_param::kMiddleLayerId, static_cast<int32_t>(in.Byte() % 4));
  set(roi_align_param::kBaseImageScale, static_cast<int32_t>(in.Byte()));
  set(roi_align_param::kMaxRoiNum, static_cast<int32_t>(in.Byte() % 40));
  set(roi_align_param::kRoiLayout, static_cast<int32_t>(in.Byte() % 3));
  params[roi_align_param::kHwRoiFormat] = in.Byte() & 1;
  const uint32_t words = (in.Byte() & 3) == 0 ? in.Byte() % 34 : 33;
  for (uint32_t w = 0; w < words; ++w) op.table.push_back(Rd32(params + 4 * w));
  m.segments.push_back(op);
  constexpr uint32_t kMarches[] = {QXRT_MARCH_V3S, QXRT_MARCH_V31, QXRT_MARCH_V3E, QXRT_MARCH_Q7, QXRT_MARCH_Q7A};
  m.march = kMarches[in.Byte() % 5];
  FixtureFile file;
  file.march = m.march;
  file.models = {m};
  const std::vector<uint8_t> bytes = testing_qxm::BuildFixture(file);
  qxrtInternalSetMarchMayCheck(file.march, 0);
  qxrt_qxm_handle_t qxm = 0;
  if (qxrtLoadQXMFromAddr(&qxm, bytes.data(), bytes.size()) != qxrtSuccess) return 0;
  uint64_t model = 0;
  std::vector<uint64_t> blocks;
  if (qxrtGetModelHandle(&model, qxm, m.name.c_str()) == qxrtSuccess && qxrtInternalRiInit(kRi, model) == qxrtSuccess) {
    QxrtRunInstance* ri = &g_qxrt_run_instances[kRi];
    const uint8_t* record = nullptr;
    qxrtInternalGetModelInfoFromHandle(&record, model);
    ri->segment_infos = record + RdI32(record + 232);
    ri->segment_num = Rd32(record + 236);
    ri->current_segment = ri->segment_num - 1;
    ri->runtime_batch_num = 1;
    ri->ri_config.config_tag = kQxrtRiConfigTag;
    const uint64_t* out_handles = nullptr;
    const uint64_t* in_handles = nullptr;
    qxrtGetOutputFeatureHandles(&out_handles, model);
    qxrtGetInputFeatureHandles(&in_handles, model);
    // The combined output region holds the outputs exactly.
    uint32_t total = 0;
    for (uint32_t j = 0; j < outputs; ++j) {
      uint32_t s = 0;
      qxrtGetFeatureAlignedTotalByteSize(&s, out_handles[j]);
      total += s;
    }
    uint64_t block = 0;
    if (qxrtInternalDeviceMalloc(&block, total == 0 ? 1 : total, 0, 0) == qxrtSuccess) {
      blocks.push_back(block);
      for (uint32_t k = 0; k < total; ++k) reinterpret_cast<uint8_t*>(block)[k] = in.Byte();
      ri->ri_config.combined_output_region = block;
      ri->ri_config.combined_output_region_size = total;
    }
    std::vector<qxrt_ri_input_info_t> records;
    for (uint32_t i = 0; i < inputs; ++i) {
      uint32_t s = 0;
      qxrtGetFeatureAlignedTotalByteSize(&s, in_handles[i]);
      uint64_t input = 0;
      if (qxrtInternalDeviceMalloc(&input, s == 0 ? 1 : s, 0, 0) != qxrtSuccess) continue;
      blocks.push_back(input);
      for (uint32_t k = 0; k < s; ++k) reinterpret_cast<uint8_t*>(input)[k] = in.Byte();
      const uint32_t samples = m.features[i].aligned[0];
      for (uint32_t n = 0; n < samples; ++n) {
        qxrt_ri_input_info_t r{};
        r.feature_handle = in_handles[i];
        r.feature_ptr = input + uint64_t{n} * (s / samples);
        records.push_back(r);
      }
    }
    if (qxrtInternalAssignRiBatchInputInfo(kRi, records.data(), static_cast<uint32_t>(records.size())) == qxrtSuccess) {
      const uint8_t* segment = ri->segment_infos + ri->current_segment * sizeof(SegmentInfo);
      qxrt_funccall_t* calls = nullptr;
      uint32_t count = 0;
      g_qxrt_jit_generators[4](&calls, &count, kRi, segment);
    }
    qxrtRiDestroy(kRi);
  }
  for (uint32_t i = 0; i < qxdk::kQxrtQxmSlotCount; ++i) {
    QxmSlot* slot = g_qxrt_qxm_slots[i].load();
    if (slot == nullptr) continue;
    slot->ref_count = 0;
    qxrtOffloadQXM(MakeQxmHandle(i));
  }
  qxrtInternalFreeLoadBlocks();
  qxrtInternalFreePresetPrograms();
  qxrtInternalDeepFreeCodeCache();
  for (uint64_t b : blocks) qxrtInternalDeviceFree(b);
  return 0;
}
