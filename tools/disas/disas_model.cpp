// The listing's output with its write-failure report, the escaping of model text, and one model
// of the file read through its bounds: feature lookups by handle, segments, calls and stages.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "common/report.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/model/qxm_load.h"
#include "tools/disas/disas.h"

namespace qxdk {

// ---- The end of a listing on an out-of-range value ----

namespace {
std::atomic<DisasFatalHandler> fatal_handler{nullptr};
}  // namespace

DisasFatalHandler SetDisasFatalHandler(DisasFatalHandler handler) { return fatal_handler.exchange(handler); }

void DisasFatal(uint32_t status, const char* file_id, int line) {
  if (DisasFatalHandler handler = fatal_handler.load(); handler != nullptr) handler(status, file_id, line);
  RuntimeFatalCheck(status, file_id, line);
}

// ---- Output ----

void DisasOutput::Failed(int error) {
  failed_ = true;
  std::fprintf(GetStderrDetail(), "Fail to print to the log file: %s\n", std::strerror(error));
  std::fflush(GetStderrDetail());
}

void DisasOutput::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  errno = 0;
  const int written = std::vfprintf(file_, format, args);
  va_end(args);
  if (written < 0) Failed(errno != 0 ? errno : EIO);
}

void DisasOutput::Write(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) Failed(errno != 0 ? errno : EIO);
}

bool DisasOutput::Finish() {
  errno = 0;
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
    if (!failed_) Failed(errno != 0 ? errno : EIO);
  }
  return !failed_;
}

namespace {

// The length of the valid UTF-8 sequence at `p` (at most `room` bytes), or 0.
size_t Utf8Length(const unsigned char* p, size_t room) {
  const unsigned char b = p[0];
  size_t length = 0;
  uint32_t code = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    code = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    code = b & 0x07;
  } else {
    return 0;
  }
  if (length > room) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = code << 6 | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past the last code point are not text.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string EscapeListingText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = p[i];
    size_t length = 0;
    if (b >= 0x20 && b < 0x7F) {
      length = 1;
    } else if (b >= 0x80) {
      length = Utf8Length(p + i, text.size() - i);
    }
    if (length == 0) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

// ---- One model ----

DisasModel::DisasModel(const QxmImageReader& image, uint32_t index, std::string file_name)
    : index_(index),
      file_name_(std::move(file_name)),
      record_at_(image.RecordOffset(index)),
      record_(image.Record(index)) {
  const int32_t handles = record_.I32(offsetof(ModelRecord, feature_handles_offset), "feature handle offset");
  const uint32_t handle_count = record_.U32(offsetof(ModelRecord, feature_count), "feature handle count");
  const uint8_t* table = record_.Zone(handles, handle_count, 8, "feature handles");
  handle_index_.reserve(handle_count);
  for (uint32_t i = 0; i < handle_count; ++i) {
    uint64_t handle;
    std::memcpy(&handle, table + 8 * uint64_t{i}, 8);
    handle_index_.emplace(handle, i);  // the first equal handle wins
  }
  const int32_t infos = record_.I32(offsetof(ModelRecord, feature_info_offset), "feature info offset");
  info_count_ = record_.U32(offsetof(ModelRecord, feature_info_count), "feature info count");
  record_.Zone(infos, info_count_, sizeof(FeatureInfo), "feature infos");
  infos_at_ = static_cast<uint64_t>(infos < 0 ? 0 : infos);

  const uint32_t ext = kModelInfoExtendStart;
  const bool extension_valid =
      record_.extended() &&
      record_.U32(ext + offsetof(ModelInfoExtend, head_magic), "extension") == kModelInfoExtendHeadMagic &&
      record_.U32(ext + offsetof(ModelInfoExtend, tail_magic), "extension") == kModelInfoExtendTailMagic &&
      record_.U32(ext + offsetof(ModelInfoExtend, size), "extension") == sizeof(ModelInfoExtend);
  if (record_.extended()) {
    const int32_t zone = record_.I32(ext + offsetof(ModelInfoExtend, feature_extends_offset), "feature extends offset");
    if (zone != 0 && handle_count != 0) {
      const int64_t at = int64_t{ext} + zone;
      record_.Zone(at, info_count_, sizeof(FeatureInfoExtend), "feature info extends");
      feature_extends_at_ = at;
    }
  }

  const int32_t segments = record_.I32(offsetof(ModelRecord, segments_offset), "segment offset");
  segment_count_ = record_.U32(offsetof(ModelRecord, segment_count), "segment count");
  record_.Zone(segments, segment_count_, sizeof(SegmentInfo), "segments");
  segments_at_ = static_cast<uint64_t>(segments < 0 ? 0 : segments);
  if (extension_valid && segment_count_ != 0) {
    const int64_t at =
        int64_t{ext} + record_.I32(ext + offsetof(ModelInfoExtend, segment_extends_offset), "segment extends offset");
    record_.Zone(at, segment_count_, sizeof(SegmentInfoExtend), "segment info extends");
    segment_extends_at_ = at;
  }
  // The runtime's lookups follow each segment's way back to its record and read its handle
  // lists: both are checked here, once, before any of them runs.
  for (uint32_t s = 0; s < segment_count_; ++s) {
    const uint64_t at = SegmentAt(s);
    if (record_.I32(at + offsetof(SegmentInfo, record_offset), "segment") != -static_cast<int64_t>(at)) {
      ReportOutsideQxm("owning record of a segment", index_);
    }
    Handles(static_cast<int64_t>(at) + record_.I32(at + offsetof(SegmentInfo, inputs_offset), "segment"),
            record_.U32(at + offsetof(SegmentInfo, input_count), "segment"), "used features of a segment");
    Handles(static_cast<int64_t>(at) + record_.I32(at + offsetof(SegmentInfo, outputs_offset), "segment"),
            record_.U32(at + offsetof(SegmentInfo, output_count), "segment"), "defined features of a segment");
  }
}

bool DisasModel::AtLeast37() const {
  const qxrt_version_t v = record_.Version();
  return v.major > 3 || (v.major == 3 && v.minor >= 7);
}

DisasModel::Feature DisasModel::FeatureOf(uint64_t handle, const char* field) const {
  const auto found = handle_index_.find(handle);
  if (found == handle_index_.end() || found->second >= info_count_) ReportOutsideQxm(field, index_);
  Feature f;
  f.info_at = infos_at_ + uint64_t{found->second} * sizeof(FeatureInfo);
  if (feature_extends_at_ >= 0) f.extend_at = feature_extends_at_ + int64_t{found->second} * sizeof(FeatureInfoExtend);
  return f;
}

bool DisasModel::HasFeature(uint64_t handle) const {
  const auto found = handle_index_.find(handle);
  return found != handle_index_.end() && found->second < info_count_;
}

std::vector<uint64_t> DisasModel::Handles(int64_t offset, uint32_t count, const char* field) const {
  const uint8_t* at = record_.Zone(offset, count, 8, field);
  std::vector<uint64_t> handles(count);
  if (count != 0) std::memcpy(handles.data(), at, 8 * uint64_t{count});
  return handles;
}

int64_t DisasModel::SegmentExtendAt(uint32_t s) const {
  if (!record_.extended()) return -1;
  // The runtime's lookup; its log line names an extension whose marks do not match.
  const uint8_t* extend = qxrtInternalGetSegmentExtendInfo(record_.data() + SegmentAt(s));
  if (extend == nullptr || segment_extends_at_ < 0) return -1;
  return extend - record_.data();
}

uint32_t DisasModel::FunccallCount(uint32_t s) const {
  return record_.U32(SegmentAt(s) + offsetof(SegmentInfo, funccall_count), "segment");
}

uint64_t DisasModel::FunccallAt(uint32_t s, uint32_t f) const {
  const uint64_t at = SegmentAt(s);
  const int64_t first = static_cast<int64_t>(at) + record_.I32(at + offsetof(SegmentInfo, funccalls_offset), "segment");
  record_.Zone(first, FunccallCount(s), sizeof(FunccallInfo), "function calls");
  return static_cast<uint64_t>(first) + uint64_t{f} * sizeof(FunccallInfo);
}

int64_t DisasModel::FunccallExtendAt(uint32_t s, uint32_t f) const {
  const int64_t ext = SegmentExtendAt(s);
  if (ext < 0) return -1;
  const int32_t offset = record_.I32(ext + offsetof(SegmentInfoExtend, funccall_extends_offset), "segment extension");
  if (offset == 0) return -1;
  record_.Zone(ext + offset, FunccallCount(s), sizeof(FunccallInfoExtend), "function call extensions");
  return ext + offset + int64_t{f} * sizeof(FunccallInfoExtend);
}

const std::vector<uint32_t>& DisasModel::StageIndexes() const {
  if (stages_taken_) return stages_;
  uint32_t* stages = nullptr;
  const int32_t status = qxrtInternalGetModelSegmentStages(&stages, record_.data());
  DISAS_FATAL_CHECK(status == 0, static_cast<uint32_t>(status));
  stages_.assign(stages, stages + segment_count_);
  g_qxrt_memory_hook.free_hook(stages);
  stages_taken_ = true;
  return stages_;
}

std::string DisasModel::Description(uint64_t holder, int32_t offset, const char* field) const {
  if (offset == 0) return {};
  const int64_t at = static_cast<int64_t>(holder) + offset;
  static constexpr uint8_t kTextTag[4] = {'t', 'X', 't', 0xC0};
  static constexpr uint8_t kBinaryTag[4] = {'b', 'I', 'n', 0xE0};
  if (at >= 0 && static_cast<uint64_t>(at) + 4 <= record_.size()) {
    const uint8_t* head = record_.data() + at;
    if (std::memcmp(head, kBinaryTag, 4) == 0) return "...(binary)";
    if (std::memcmp(head, kTextTag, 4) == 0) return record_.Text(at + 12, field);
  }
  return record_.Text(at, field);
}

DisasFeature ReadFeature(const DisasModel& model, const DisasModel::Feature& at) {
  DisasFeature f;
  f.model = &model;
  f.info_at = at.info_at;
  std::memcpy(&f.info, model.record().Zone(static_cast<int64_t>(at.info_at), 1, sizeof(FeatureInfo), "feature info"),
              sizeof(FeatureInfo));
  if (at.extend_at >= 0) {
    f.has_extend = true;
    f.extend_at = at.extend_at;
    std::memcpy(&f.extend, model.record().Zone(at.extend_at, 1, sizeof(FeatureInfoExtend), "feature info extend"),
                sizeof(FeatureInfoExtend));
  }
  return f;
}

}  // namespace qxdk
