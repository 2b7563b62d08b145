// The run-road fuzz target's input: decoding, encoding, the file our writer lays out, and the
// inputs of a compiled file.
#include "fuzz/run_road_input.h"

#include <algorithm>
#include <cstring>

#include "qxm/qxm_builder.h"
#include "runtime/base/crc32.h"
#include "runtime/model/qxm_records.h"

namespace qxdk::fuzz {
namespace {

// Limit for each piece of a decoded input, 16 MiB, tested before any bytes are copied.
constexpr uint32_t kLargestStream = 16u << 20;

// Copies the bytes because p may have any alignment. It checks no bounds: callers must know that
// four bytes are there.
uint32_t Word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void AppendWord(std::vector<uint8_t>& out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
}

// A record too short to hold the field is left as it is, so truncated records still reach the
// writer.
void SetCrc(std::vector<uint8_t>& record, size_t field, const std::vector<uint8_t>& stream) {
  if (record.size() < field + 4) return;
  const uint32_t crc = Crc32(stream.data(), stream.size());
  std::memcpy(record.data() + field, &crc, 4);
}

}  // namespace

// The input is the march, the record's length and bytes, three lengths, then the instruction,
// parameter and debug streams; whatever remains is the dynamic stream. On false, out may be partly
// filled and must not be used.
bool DecodeRunRoadInput(const uint8_t* data, size_t size, RunRoadInput* out) {
  size_t at = 0;
  const auto take_word = [&](uint32_t* v) {
    // at never passes size, so the subtraction cannot wrap.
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
  // A remainder above the limit is cut to one byte more than the limit, which take then refuses.
  // Without the cut, narrowing to 32 bits could turn a remainder of 2^32 + 5 bytes into an
  // accepted length of 5.
  return take(static_cast<uint32_t>(std::min<size_t>(size - at, kLargestStream + 1)), &out->dynamic);
}

// The inverse of DecodeRunRoadInput, so the order of the pieces must change in both together. The
// dynamic stream goes last because it has no length of its own. The size limit is not applied
// here: a larger stream encodes but does not decode.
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

// False means the input is to be skipped: a checksum differs or is missing, or the calls do not
// cut the instructions as compiled. It must see the record before LayOutRunRoadInput, which
// overwrites the checksums compared here.
bool StreamsAsCompiled(const RunRoadInput& input) {
  const std::vector<uint8_t>& r = input.record;
  const auto word = [&r](uint64_t at, uint32_t* v) {
    if (at + 4 > r.size()) return false;
    std::memcpy(v, r.data() + at, 4);
    return true;
  };
  uint32_t stored_inst = 0, stored_dynamic = 0;
  if (!word(offsetof(ModelRecord, inst_crc), &stored_inst) ||
      !word(offsetof(ModelRecord, dynamic_crc), &stored_dynamic) ||
      stored_inst != Crc32(input.inst.data(), input.inst.size()) ||
      stored_dynamic != Crc32(input.dynamic.data(), input.dynamic.size())) {
    return false;
  }
  // The static calls of each accelerator segment cut its instructions into consecutive runs of
  // whole words, as the writer lays them out. A record the loader cannot walk passes: the load
  // refuses it.
  uint32_t segments = 0, count = 0, segment_at = 0;
  if (!word(offsetof(ModelRecord, segments_offset), &segment_at) ||
      !word(offsetof(ModelRecord, segment_count), &segments) || segments > 4096) {
    return true;
  }
  for (uint32_t s = 0; s < segments; ++s) {
    // Offsets in the record are signed and may point backwards, so positions are computed in 64
    // bits and tested for a negative result before use. A position of -2 would otherwise pass the
    // bounds test of word, since adding 4 wraps it to 2.
    const int64_t segment = int64_t{static_cast<int32_t>(segment_at)} + int64_t{s} * sizeof(SegmentInfo);
    uint32_t type = 0, start = 0, bytes = 0, calls_at = 0;
    if (segment < 0 || !word(segment + offsetof(SegmentInfo, operator_type), &type) ||
        !word(segment + offsetof(SegmentInfo, inst_offset), &start) ||
        !word(segment + offsetof(SegmentInfo, inst_bytes), &bytes) ||
        !word(segment + offsetof(SegmentInfo, funccalls_offset), &calls_at) ||
        !word(segment + offsetof(SegmentInfo, funccall_count), &count) || count > 65536) {
      return true;
    }
    if (type != 0) continue;
    // Where the next call's instructions must begin. The offset counts from the segment's own
    // entry, not from the start of the record.
    int64_t next = segment + static_cast<int32_t>(start);
    for (uint32_t c = 0; c < count; ++c) {
      const int64_t call = segment + static_cast<int32_t>(calls_at) + int64_t{c} * sizeof(FunccallInfo);
      uint32_t first = 0, words = 0, call_bytes = 0;
      // Once the whole entry is known to lie in the record, the three reads below cannot fail and
      // their results are not tested.
      if (call < 0 || call + sizeof(FunccallInfo) > r.size()) return true;
      // The walk of this segment ends at its first dynamic call, so the total at the end is
      // compared only when all its calls are static.
      if (r[call + offsetof(FunccallInfo, is_dynamic)] != 0) break;
      word(call + offsetof(FunccallInfo, inst_offset), &first);
      word(call + offsetof(FunccallInfo, inst_count), &words);
      word(call + offsetof(FunccallInfo, inst_bytes), &call_bytes);
      // A call's offset counts from its own entry: an entry at 1000 with offset 500 must match a
      // next of 1500, and 10 words must be 80 bytes. The product is taken in 64 bits so that a
      // huge word count cannot wrap to a matching size.
      if (call + static_cast<int32_t>(first) != next || call_bytes != uint64_t{8} * words) return false;
      next += call_bytes;
      // After the last call the runs must end where the segment's instructions end: from 1500,
      // calls of 80 and 40 bytes need a segment size of 120.
      if (c + 1 == count && next != segment + static_cast<int32_t>(start) + int64_t{bytes}) return false;
    }
  }
  return true;
}

// Takes its own copy, since the checksums are written into the record and the pieces are then
// moved into the builder. The checksums must come first, while the streams still hold their bytes.
std::vector<uint8_t> LayOutRunRoadInput(RunRoadInput input) {
  SetCrc(input.record, offsetof(ModelRecord, inst_crc), input.inst);
  SetCrc(input.record, offsetof(ModelRecord, param_crc), input.params);
  SetCrc(input.record, offsetof(ModelRecord, debug_crc), input.debug);
  SetCrc(input.record, offsetof(ModelRecord, dynamic_crc), input.dynamic);
  QxmBuilder builder;
  builder.AddModel(std::move(input.record), std::move(input.inst), std::move(input.params), std::move(input.debug),
                   std::move(input.dynamic));
  return builder.BuildFile(input.march);
}

// Cuts one model of a packed file back into its pieces. False means the model does not exist or a
// piece leaves the file; out may then be partly filled.
bool RunRoadInputOf(const std::vector<uint8_t>& file, uint32_t model, RunRoadInput* out) {
  if (file.size() < kQxmMagicSize + sizeof(QxmHeader)) return false;
  const uint8_t* header = file.data() + kQxmMagicSize;
  const uint64_t table = Word(header + offsetof(QxmHeader, table_offset));
  if (model >= Word(header + offsetof(QxmHeader, model_count)) || table + 8 * (model + 1) > file.size() - 16) {
    return false;
  }
  // Table entries are eight bytes, and the first word of each is the record's offset from the
  // header: model 2 with a table at 64 is read at header + 80.
  const uint64_t record = kQxmMagicSize + Word(header + table + 8 * model);
  if (record + sizeof(ModelRecord) > file.size()) return false;
  const uint8_t* r = file.data() + record;
  const auto region = [&](size_t offset_field, uint32_t size, std::vector<uint8_t>* bytes) {
    int32_t offset;
    std::memcpy(&offset, r + offset_field, 4);
    const int64_t start = static_cast<int64_t>(record) + offset;
    // An empty piece succeeds whatever its offset says, and leaves the vector as the caller passed
    // it.
    if (size == 0) return true;
    if (start < 0 || static_cast<uint64_t>(start) + size > file.size()) return false;
    bytes->assign(file.begin() + start, file.begin() + start + size);
    return true;
  };
  ModelRecord m;
  std::memcpy(&m, r, sizeof m);
  // The record may be longer than the fixed structure, and the data after it is kept as part of
  // the record.
  if (m.record_size < sizeof(ModelRecord) || record + m.record_size > file.size()) return false;
  out->march = m.march;
  out->record.assign(r, r + m.record_size);
  return region(offsetof(ModelRecord, inst_offset), m.inst_size, &out->inst) &&
         region(offsetof(ModelRecord, param_offset), m.param_size, &out->params) &&
         region(offsetof(ModelRecord, debug_offset), m.debug_size, &out->debug) &&
         region(offsetof(ModelRecord, dynamic_offset), m.dynamic_size, &out->dynamic);
}

}  // namespace qxdk::fuzz
