// Fuzz target: a CPU segment of one of the post-process, gather, scatter, top-k, voxel and
// detection types, with random features (counts, element types, valid and aligned dimensions,
// byte order), a random operator version and parameter block and random device bytes, run by its
// operator on a run instance stopped at it. Every status is acceptable; a read or write outside
// the features' buffers or the parameter block is a finding (AddressSanitizer).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/cpu_segment_fuzz_input.h"
#include "runtime/byte_reads.h"
#include "runtime/code_cache.h"
#include "runtime/current_march.h"
#include "runtime/device_memory.h"
#include "runtime/log.h"
#include "runtime/preset_programs.h"
#include "runtime/qxm_load.h"
#include "runtime/qxm_records.h"
#include "runtime/qxm_table.h"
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
  static const uint32_t kOperators[] = {1, 9, 12, 13, 15, 16, 17, 18, 19, 20};
  const uint32_t type = kOperators[in.Byte() % 10];
  const uint32_t inputs = 1 + in.Byte() % 3;
  const uint32_t outputs = 1 + in.Byte() % 2;
  FixtureModel m = testing_qxm::SimpleModel();
  m.features.clear();
  m.inputs.clear();
  m.outputs.clear();
  for (uint32_t i = 0; i < inputs + outputs; ++i) {
    m.features.push_back(RandomFeature(in, i < inputs ? 1 : 2));
    (i < inputs ? m.inputs : m.outputs).push_back(i);
  }
  m.segments[0].inputs = m.inputs;
  m.segments[0].outputs = m.outputs;
  FixtureSegment op;
  op.type = type;
  op.inputs = m.inputs;
  op.outputs = m.outputs;
  op.operator_version[0] = static_cast<uint8_t>(1 + (in.Byte() % 8 == 0 ? 2 : 0));
  op.operator_version[1] = in.Byte() % 3;
  // Parameter words: small counts and flags, floats and anything at all; the detection block
  // walked as its lists count (with an exponential table now and then), other blocks of the
  // sizes the operators read.
  auto word = [&in]() -> uint32_t {
    const uint8_t kind = in.Byte() % 4;
    if (kind == 0) return in.Byte() % 8;
    if (kind == 1) {
      const float f = static_cast<float>(static_cast<int8_t>(in.Byte())) / 4.0f;
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      return bits;
    }
    return in.Word();
  };
  if (type == 16 && (in.Byte() & 3) != 0) {
    op.table.push_back(1 + in.Byte() % inputs);
    for (int k = 0; k < 11; ++k) op.table.push_back(word());
    for (int l = 0; l < 14; ++l) {
      const uint32_t count = l == 12 && (in.Byte() & 1) != 0 ? 256 : in.Byte() % 6;
      op.table.push_back(count);
      for (uint32_t k = 0; k < count; ++k) op.table.push_back(l == 12 ? in.Byte() : word());
    }
    for (int k = 0; k < 4; ++k) op.table.push_back(in.Byte() & 1);
  } else {
    static const uint32_t kCounts[] = {0, 1, 3, 5, 11, 12, 20, 30, 70};
    const uint8_t pick = in.Byte() % 10;
    const uint32_t words = pick < 9 ? kCounts[pick] : in.Byte() % 96;
    for (uint32_t w = 0; w < words; ++w) op.table.push_back(word());
  }
  m.segments.push_back(op);
  m.march = (in.Byte() & 1) != 0 ? QXRT_MARCH_V31 : QXRT_MARCH_Q7;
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
      g_qxrt_cpu_operators[type](kRi, segment);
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
