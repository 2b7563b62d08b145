// What the CPU-segment fuzz targets share after drawing their model: the model packed, loaded and
// started on a run instance stopped at its last segment, with random device bytes in its outputs
// and inputs, and everything released afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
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

namespace qxdk::fuzz {

/// Packs the one model `m` for its march and loads it, starts run instance `ri_id` on it stopped at
/// its last segment with one batch, fills a combined output region that holds the outputs exactly
/// and one device buffer per input (one record per aligned sample) with bytes from `in`, and calls
/// `run(ri_id, segment)` once the inputs are assigned. Then destroys the run instance, offloads
/// every packed model and frees what the runtime and this function allocated.
template <typename Run>
void RunLastSegment(const testing_qxm::FixtureModel& m, ByteReader& in, uint32_t ri_id, Run run) {
  testing_qxm::FixtureFile file;
  file.march = m.march;
  file.models = {m};
  const std::vector<uint8_t> bytes = testing_qxm::BuildFixture(file);
  qxrtInternalSetMarchMayCheck(file.march, 0);
  qxrt_qxm_handle_t qxm = 0;
  if (qxrtLoadQXMFromAddr(&qxm, bytes.data(), bytes.size()) != qxrtSuccess) return;
  uint64_t model = 0;
  std::vector<uint64_t> blocks;
  if (qxrtGetModelHandle(&model, qxm, m.name.c_str()) == qxrtSuccess &&
      qxrtInternalRiInit(ri_id, model) == qxrtSuccess) {
    QxrtRunInstance* ri = &g_qxrt_run_instances[ri_id];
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
    for (size_t j = 0; j < m.outputs.size(); ++j) {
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
    for (size_t i = 0; i < m.inputs.size(); ++i) {
      uint32_t s = 0;
      qxrtGetFeatureAlignedTotalByteSize(&s, in_handles[i]);
      uint64_t input = 0;
      if (qxrtInternalDeviceMalloc(&input, s == 0 ? 1 : s, 0, 0) != qxrtSuccess) continue;
      blocks.push_back(input);
      for (uint32_t k = 0; k < s; ++k) reinterpret_cast<uint8_t*>(input)[k] = in.Byte();
      const uint32_t samples = m.features[m.inputs[i]].aligned[0];
      for (uint32_t n = 0; n < samples; ++n) {
        qxrt_ri_input_info_t r{};
        r.feature_handle = in_handles[i];
        r.feature_ptr = input + uint64_t{n} * (s / samples);
        records.push_back(r);
      }
    }
    if (qxrtInternalAssignRiBatchInputInfo(ri_id, records.data(), static_cast<uint32_t>(records.size())) ==
        qxrtSuccess) {
      run(ri_id, ri->segment_infos + ri->current_segment * sizeof(SegmentInfo));
    }
    qxrtRiDestroy(ri_id);
  }
  for (uint32_t i = 0; i < kQxrtQxmSlotCount; ++i) {
    QxmSlot* slot = g_qxrt_qxm_slots[i].load();
    if (slot == nullptr) continue;
    slot->ref_count = 0;
    qxrtOffloadQXM(MakeQxmHandle(i));
  }
  qxrtInternalFreeLoadBlocks();
  qxrtInternalFreePresetPrograms();
  qxrtInternalDeepFreeCodeCache();
  for (uint64_t b : blocks) qxrtInternalDeviceFree(b);
}

}  // namespace qxdk::fuzz
