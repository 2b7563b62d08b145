// The run-road fuzz target's input: decoding, encoding, the file our writer lays out, and the
// inputs of a compiled file.
#include "fuzz/run_road_input.h"

#include <algorithm>
#include <cstring>

#include "march/interface/march_code.h"
#include "qxm/qxm_builder.h"
#include "runtime/crc32.h"
#include "runtime/qxm_records.h"

namespace qxdk::fuzz {
namespace {

constexpr uint32_t kLargestStream = 16u << 20;

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void AppendWord(std::vector<uint8_t>& out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
}

void SetCrc(std::vector<uint8_t>& record, size_t field, const std::vector<uint8_t>& stream) {
  if (record.size() < field + 4) return;
  const uint32_t crc = Crc32(stream.data(), stream.size());
  std::memcpy(record.data() + field, &crc, 4);
}

// Check and interrupt words (module selectors 0 and 15) must carry register id 0.
void ClearAssertedRegisterIds(std::vector<uint8_t>& stream) {
  for (size_t at = 0; at + 8 <= stream.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, stream.data() + at, 8);
    const uint64_t selector = word & 0xF;
    if (selector == 0 || selector == 15) word &= ~(uint64_t{0x7F} << 4);
    std::memcpy(stream.data() + at, &word, 8);
  }
}

}  // namespace

bool DecodeRunRoadInput(const uint8_t* data, size_t size, RunRoadInput* out) {
  size_t at = 0;
  const auto take_word = [&](uint32_t* v) {
    if (size - at < 4) return false;
    *v = Word(data + at);
    at += 4;
    return true;
  };
  const auto take = [&](uint32_t length, std::vector<uint8_t>* bytes) {
    if (length > kLargestStream || size - at < length) return false;
    bytes->assign(data + at, data + at + length);
    at += length;
    return true;
  };
  uint32_t record = 0, inst = 0, params = 0, debug = 0;
  if (!take_word(&out->march) || !take_word(&record) || !take(record, &out->record)) return false;
  if (!take_word(&inst) || !take_word(&params) || !take_word(&debug)) return false;
  if (!take(inst, &out->inst) || !take(params, &out->params) || !take(debug, &out->debug)) return false;
  return take(static_cast<uint32_t>(std::min<size_t>(size - at, kLargestStream + 1)), &out->dynamic);
}

std::vector<uint8_t> EncodeRunRoadInput(const RunRoadInput& input) {
  std::vector<uint8_t> out;
  AppendWord(out, input.march);
  AppendWord(out, static_cast<uint32_t>(input.record.size()));
  out.insert(out.end(), input.record.begin(), input.record.end());
  AppendWord(out, static_cast<uint32_t>(input.inst.size()));
  AppendWord(out, static_cast<uint32_t>(input.params.size()));
  AppendWord(out, static_cast<uint32_t>(input.debug.size()));
  for (const std::vector<uint8_t>* stream : {&input.inst, &input.params, &input.debug, &input.dynamic}) {
    out.insert(out.end(), stream->begin(), stream->end());
  }
  return out;
}

std::vector<uint8_t> LayOutRunRoadInput(RunRoadInput input) {
  if (input.march == kMarchV31 || input.march == kMarchV3E || input.march == kMarchV3S) {
    ClearAssertedRegisterIds(input.inst);
    ClearAssertedRegisterIds(input.dynamic);
  }
  SetCrc(input.record, offsetof(ModelRecord, inst_crc), input.inst);
  SetCrc(input.record, offsetof(ModelRecord, param_crc), input.params);
  SetCrc(input.record, offsetof(ModelRecord, debug_crc), input.debug);
  SetCrc(input.record, offsetof(ModelRecord, dynamic_crc), input.dynamic);
  QxmBuilder builder;
  builder.AddModel(std::move(input.record), std::move(input.inst), std::move(input.params), std::move(input.debug),
                   std::move(input.dynamic));
  return builder.BuildFile(input.march);
}

bool RunRoadInputOf(const std::vector<uint8_t>& file, uint32_t model, RunRoadInput* out) {
  if (file.size() < kQxmMagicSize + sizeof(QxmHeader)) return false;
  const uint8_t* header = file.data() + kQxmMagicSize;
  const uint64_t table = Word(header + offsetof(QxmHeader, table_offset));
  if (model >= Word(header + offsetof(QxmHeader, model_count)) || table + 8 * (model + 1) > file.size() - 16) {
    return false;
  }
  const uint64_t record = kQxmMagicSize + Word(header + table + 8 * model);
  if (record + sizeof(ModelRecord) > file.size()) return false;
  const uint8_t* r = file.data() + record;
  const auto region = [&](size_t offset_field, uint32_t size, std::vector<uint8_t>* bytes) {
    int32_t offset;
    std::memcpy(&offset, r + offset_field, 4);
    const int64_t start = static_cast<int64_t>(record) + offset;
    if (size == 0) return true;
    if (start < 0 || static_cast<uint64_t>(start) + size > file.size()) return false;
    bytes->assign(file.begin() + start, file.begin() + start + size);
    return true;
  };
  ModelRecord m;
  std::memcpy(&m, r, sizeof m);
  if (m.record_size < sizeof(ModelRecord) || record + m.record_size > file.size()) return false;
  out->march = m.march;
  out->record.assign(r, r + m.record_size);
  return region(offsetof(ModelRecord, inst_offset), m.inst_size, &out->inst) &&
         region(offsetof(ModelRecord, param_offset), m.param_size, &out->params) &&
         region(offsetof(ModelRecord, debug_offset), m.debug_size, &out->debug) &&
         region(offsetof(ModelRecord, dynamic_offset), m.dynamic_size, &out->dynamic);
}

}  // namespace qxdk::fuzz
