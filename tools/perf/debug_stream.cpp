// Reading a model's debug stream into the debug records of its decoded instructions.
#include "tools/perf/debug_stream.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/report.h"
#include "hwmodel/v31_decoder.h"

namespace qxdk {

namespace {

constexpr char kIndexedLayerPrefix[] = "QXDK&Layer";
constexpr size_t kIndexedLayerPrefixSize = sizeof kIndexedLayerPrefix - 1;

// Reads little-endian fields from [pos, end); a field that would pass the end makes the reader
// fail, and it stays failed.
class FieldReader {
 public:
  FieldReader(const uint8_t* bytes, uint64_t pos, uint64_t end) : bytes_(bytes), pos_(pos), end_(end) {}

  template <typename T>
  T Take() {
    T value{};
    if (failed_ || end_ - pos_ < sizeof(T)) {
      failed_ = true;
      return value;
    }
    std::memcpy(&value, bytes_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  uint64_t TakeWide(bool wide) { return wide ? Take<uint32_t>() : Take<uint16_t>(); }

  bool failed() const { return failed_; }
  uint64_t pos() const { return pos_; }

 private:
  const uint8_t* bytes_;
  uint64_t pos_;
  uint64_t end_;
  bool failed_ = false;
};

// The name table after the record area: texts up to an empty one, whose NUL must be the stream's
// last byte.
bool ReadNameTable(const uint8_t* debug, uint64_t start, uint64_t size, std::vector<std::string>& names) {
  uint64_t pos = start;
  while (pos < size) {
    const auto* text = reinterpret_cast<const char*>(debug + pos);
    const void* nul = std::memchr(text, 0, size - pos);
    if (nul == nullptr) return false;
    const uint64_t length = static_cast<uint64_t>(static_cast<const char*>(nul) - text);
    if (length == 0) return pos == size - 1;
    names.emplace_back(text, length);
    pos += length + 1;
  }
  return false;
}

// Sets the layer name, and the layer index of a name "QXDK&Layer<n>&<name>".
void SetLayerName(BInstDebugInfo& info, const std::string& name) {
  const size_t amp =
      name.rfind(kIndexedLayerPrefix, 0) == 0 ? name.find('&', kIndexedLayerPrefixSize) : std::string::npos;
  if (amp == std::string::npos) {
    info.layer_name = name;
    return;
  }
  try {
    info.layer_index = std::stoul(name.substr(kIndexedLayerPrefixSize, amp - kIndexedLayerPrefixSize));
  } catch (const std::invalid_argument& e) {
    RaiseUserError("invalid argument: ", e.what(), 2);
  } catch (const std::out_of_range& e) {
    RaiseUserError("", e.what(), 2);
  }
  info.layer_name = name.substr(amp + 1);
}

// Reads one record into `info`; false when it does not fit the record area or names no name.
bool ReadRecord(FieldReader& in, const std::vector<std::string>& names, bool wide, BInstDebugInfo& info) {
  const uint64_t flags = in.TakeWide(wide);
  if (flags & 0x001) {
    const uint64_t index = in.TakeWide(wide);
    if (in.failed() || index >= names.size()) return false;
    SetLayerName(info, names[index]);
  }
  if (flags & 0x002) info.original_ops = in.Take<uint64_t>();
  if (flags & 0x004) info.original_cycles = in.Take<uint64_t>();
  if (flags & 0x008) info.segment_id = in.Take<uint16_t>();
  if (flags & 0x010) info.core_id = in.Take<uint8_t>();
  if (flags & 0x020) {
    const auto bits = in.Take<uint8_t>();
    info.flag0 = (bits & 1) != 0;
    info.flag1 = (bits & 2) != 0;
  }
  if (flags & 0x040) info.extra_value = in.Take<uint16_t>();
  if (flags & 0x080) {
    for (uint32_t& v : info.original_output_shape) v = in.Take<uint32_t>();
  }
  if (flags & 0x100) {
    for (uint32_t& v : info.aligned_output_shape) v = in.Take<uint32_t>();
  }
  return !in.failed();
}

bool AttachRecords(BInstList& insts, const uint8_t* debug, uint64_t size, bool public_build) {
  if (size < 4) return false;
  uint32_t record_bytes;
  std::memcpy(&record_bytes, debug, 4);
  if (record_bytes > size - 4) return false;
  const uint64_t end = 4 + uint64_t{record_bytes};
  std::vector<std::string> names;
  if (!ReadNameTable(debug, end, size, names)) return false;
  if (names.size() > 65535) QXDK_INTERNAL_ERROR("not enough bit size for name index");
  FieldReader in(debug, 4, end);
  size_t i = 0;
  while (in.pos() < end) {
    if (i == insts.size()) return false;
    if (!ReadRecord(in, names, !public_build, insts[i]->GetDebugInfo())) return false;
    ++i;
  }
  return i == insts.size();
}

}  // namespace

DecodedInstructions DecodeWithDebugInfo(uint32_t march, const uint8_t* inst, uint64_t inst_size, const uint8_t* debug,
                                        uint64_t debug_size, bool public_build) {
  DecodedInstructions result;
  result.insts = DecodeBInsts(march, inst, inst_size);
  if (debug_size == 0) return result;
  result.has_debug_info = AttachRecords(result.insts, debug, debug_size, public_build);
  if (!result.has_debug_info) {
    WarnOnce("WARNING: ", "Invalid debug data size, we will not use debug data.");
    for (const auto& i : result.insts) i->GetDebugInfo() = BInstDebugInfo{};
  }
  return result;
}

}  // namespace qxdk
