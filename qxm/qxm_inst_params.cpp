// The parameter offsets inside the models' instruction streams: the walk over every function call
// that has a parameter register, reading its stream into instruction records, and its three uses
// (shift by a displacement, follow the parameter regions, verify).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "qxm/qxm_builder.h"
#include "qxm/qxm_image.h"
#include "runtime/base/crc32.h"
#include "runtime/base/current_march.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/inst_info.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

namespace {

constexpr uint32_t kRegisterTypeParam = 6;

uint32_t RegisterCount(uint32_t march) {
  switch (march) {
    case QXRT_MARCH_Q7:
    case QXRT_MARCH_Q7A:
      return 6;
    case QXRT_MARCH_V31:
    case QXRT_MARCH_V3E:
    case QXRT_MARCH_V3S:
      return 12;
    default:
      return 0;
  }
}

// The records of a second-generation stream: the memory words (opcodes 341, 342, 357) carry an
// offset in bits 16-43 in units of 16 bytes, and their register in bits 12-15 unless bit 44 makes
// it implicit.
InstInfo* ReadSecondGeneration(const uint8_t* bytes, uint32_t length) {
  const uint32_t n = length / 8;
  auto* records = static_cast<InstInfo*>(g_qxrt_memory_hook.calloc_hook(n == 0 ? 1 : n, sizeof(InstInfo)));
  if (records == nullptr) {
    QXRT_REPORT_ERROR_TRACE(qxrtErrorMemoryAllocationFail);
    return nullptr;
  }
  for (uint32_t k = 0; k < n; ++k) {
    uint64_t w;
    std::memcpy(&w, bytes + 8 * uint64_t{k}, 8);
    InstInfo& r = records[k];
    r.reg = 255;
    r.index = r.prev_related_inst_index = r.next_related_inst_index = k;
    const uint64_t op = w & 0x7FF;
    if (op != 341 && op != 342 && op != 357) continue;
    const bool implicit = ((w >> 44) & 1) != 0;
    if (!implicit) r.reg = static_cast<uint8_t>((w >> 12) & 0xF);
    r.set_flag = implicit ? 1 : 0;
    r.value = static_cast<int32_t>(static_cast<uint32_t>((w >> 16) << 4));
  }
  return records;
}

}  // namespace

void QxmBuilder::WalkInstParams(size_t model, InstWalk walk, int64_t displacement, const ParamPlaceIndex* index) {
  QxmSection& description = SectionOf(kSectionRecord, model);
  QxmSection& instructions = SectionOf(kSectionInstructions, model);
  QxmSection& dynamic = SectionOf(kSectionDynamic, model);
  std::vector<uint8_t>& record_bytes = *description.data;
  const QxmRecordView record(record_bytes.data(), record_bytes.size(), model);
  const uint32_t march = record.U32(offsetof(ModelRecord, march), "march");
  const uint32_t registers = RegisterCount(march);
  const int32_t segments_at = record.I32(offsetof(ModelRecord, segments_offset), "segment info offset");
  const uint32_t segment_count = record.U32(offsetof(ModelRecord, segment_count), "segment count");
  const uint8_t* segments = record.Zone(segments_at, segment_count, sizeof(SegmentInfo), "segment infos");
  const int32_t param_offset = record.I32(offsetof(ModelRecord, param_offset), "parameter offset");

  for (uint32_t s = 0; s < segment_count && registers > 0; ++s) {
    const uint8_t* segment = segments + uint64_t{s} * sizeof(SegmentInfo);
    const int64_t segment_at = segment - record.data();
    const int32_t calls_at = record.I32(segment_at + offsetof(SegmentInfo, funccalls_offset), "funccall offset");
    const uint32_t call_count = record.U32(segment_at + offsetof(SegmentInfo, funccall_count), "funccall count");
    const uint8_t* calls = record.Zone(segment_at + calls_at, call_count, sizeof(FunccallInfo), "funccall infos");
    for (uint32_t c = 0; c < call_count; ++c) {
      const int64_t call_at = (calls - record.data()) + int64_t{c} * static_cast<int64_t>(sizeof(FunccallInfo));
      FunccallInfo call;
      std::memcpy(&call, record.data() + call_at, sizeof call);
      uint32_t param_register = 0;
      uint32_t found = 0;
      for (uint32_t k = 0; k < registers; ++k) {
        if (call.registers[k].type != kRegisterTypeParam) continue;
        param_register = k;
        ++found;
      }
      if (found > 1) QXDK_CORRUPTED_QXM("Invalid register allocation. Corrupted QXM?");
      if (found == 0) continue;

      QxmSection& stream = call.is_dynamic != 0 ? dynamic : instructions;
      const int64_t position = int64_t{description.offset} + call_at + call.inst_offset - int64_t{stream.offset};
      const uint32_t length = call.inst_bytes;
      if (position < 0 || uint64_t(position) + length > stream.size()) {
        QXDK_CORRUPTED_QXM("Out of range detected. Corrupted QXM?");
      }
      uint8_t* bytes = stream.data->data() + position;
      InstInfo* records = nullptr;
      if (length % 8 != 0) {
        QXRT_REPORT_ERROR_TRACE(qxrtErrorForDeveloper);
        QXDK_CORRUPTED_QXM("should not reach here");
      }
      if (march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A) {
        const int32_t status = march == QXRT_MARCH_Q7 ? qxrtInternalQ7GetInstInfo(&records, bytes, length)
                                                      : qxrtInternalQ7AGetInstInfo(&records, bytes, length);
        if (status != qxrtSuccess) QXDK_CORRUPTED_QXM("should not reach here");
      } else {
        records = ReadSecondGeneration(bytes, length);
        if (records == nullptr) QXDK_CORRUPTED_QXM("should not reach here");
      }
      // A dynamic call counts its jit words among its instructions: only the stream's own
      // records are visited.
      const uint32_t visited = std::min(call.inst_count, length / 8);
      for (uint32_t k = 0; k < visited; ++k) {
        InstInfo& r = records[k];
        if (r.reg != param_register) continue;
        if (walk == InstWalk::kShift) {
          r.value = static_cast<int32_t>(static_cast<int64_t>(r.value) - displacement);
        } else if (walk == InstWalk::kRemap) {
          const int64_t place = int64_t{param_offset} + description.offset + r.value;
          const ParamRegion* owner = index->Find(static_cast<int32_t>(model), place);
          if (owner == nullptr) {
            g_qxrt_memory_hook.free_hook(records);
            QXDK_CORRUPTED_QXM("Param not found");
          }
          r.value = static_cast<int32_t>(int64_t{r.value} + int64_t{owner->data_offset} - owner->place_offset);
        } else if (r.value < 0) {
          g_qxrt_memory_hook.free_hook(records);
          QXDK_CORRUPTED_QXM("Int32 overflows detected. Corrupted QXM?");
        }
      }
      if (walk != InstWalk::kCheck && qxrtInternalSetInstInfo(bytes, length, records, march) != qxrtSuccess) {
        g_qxrt_memory_hook.free_hook(records);
        QXDK_CORRUPTED_QXM("should not reach here");
      }
      g_qxrt_memory_hook.free_hook(records);
    }
  }

  if (walk == InstWalk::kCheck) {
    const uint32_t crc = Crc32(instructions.data->data(), instructions.size());
    if (crc != record.U32(offsetof(ModelRecord, inst_crc), "instruction crc")) QXDK_CORRUPTED_QXM("Crc32 mismatch");
    return;
  }
  instructions.crc = Crc32(instructions.data->data(), instructions.size());
  const uint32_t dynamic_crc = Crc32(dynamic.data->data(), dynamic.size());
  std::memcpy(record_bytes.data() + offsetof(ModelRecord, inst_crc), &instructions.crc, 4);
  std::memcpy(record_bytes.data() + offsetof(ModelRecord, dynamic_crc), &dynamic_crc, 4);
}

void QxmBuilder::ShiftInstParamOffsets(size_t model, int64_t displacement) {
  if (displacement == 0) return;
  WalkInstParams(model, InstWalk::kShift, displacement);
}

void QxmBuilder::RemapInstParamOffsets() {
  const ParamPlaceIndex index(param_regions_);
  for (size_t i = 0; i < names_.size(); ++i) WalkInstParams(i, InstWalk::kRemap, 0, &index);
}

void QxmBuilder::CheckInstParamOffsets(size_t model) { WalkInstParams(model, InstWalk::kCheck, 0); }

}  // namespace qxdk
