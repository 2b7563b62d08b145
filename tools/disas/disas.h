// qxdk-disas: the listing of a packed model as text or JSON. A model is read in place in the file
// buffer through the bounded reader; features, segments and function calls are printed one line
// or one JSON object at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "qxm/qxm_image.h"
#include "runtime/base/source_tag.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

/// What ends the listing when a value of the model is out of its range: by default the runtime's
/// fatal report (status name, source and line, then abort). A fuzz target installs a handler that
/// throws; a handler that returns is followed by the default report.
using DisasFatalHandler = void (*)(uint32_t status, const char* file_id, int line);
DisasFatalHandler SetDisasFatalHandler(DisasFatalHandler handler);
[[noreturn]] void DisasFatal(uint32_t status, const char* file_id, int line);

/// The listing's destination. Every write that fails writes "Fail to print to the log file: "
/// and the system's reason to the runtime's error stream and the listing goes on; Finish() then
/// reports the failure (status 2).
class DisasOutput {
 public:
  explicit DisasOutput(FILE* file) : file_(file) {}
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Write(const std::string& text);
  /// Flushes; true when every write went through.
  bool Finish();
  FILE* file() const { return file_; }
  bool failed() const { return failed_; }

 private:
  void Failed(int error);
  FILE* file_;
  bool failed_ = false;
};

/// Text from model data for the text listing: control bytes and bytes that are not valid UTF-8
/// written as \xNN; printable text unchanged.
std::string EscapeListingText(const std::string& text);

/// One model of the file: its record, read through its bounds, and the lookups the listing
/// makes in it (features by handle, each segment's entries).
class DisasModel {
 public:
  /// Model `index` of `image`, whose first byte is file byte 16; `file_name` names the file in
  /// the reports of values that run past what it holds.
  DisasModel(const QxmImageReader& image, uint32_t index, std::string file_name);

  const QxmRecordView& record() const { return record_; }
  uint32_t index() const { return index_; }
  const std::string& file_name() const { return file_name_; }
  /// The record's position from the start of the file.
  uint64_t file_position() const { return record_at_ + kQxmMagicSize; }
  uint32_t march() const { return record_.U32(offsetof(ModelRecord, march), "march"); }
  /// The record's runtime version is 3.7.0 or later.
  bool AtLeast37() const;

  /// The record-relative position of the feature entry a handle names (the first equal handle of
  /// the handle table), and of its extension or -1. A handle not in the table is reported as
  /// "Corrupted QXM? <field> of model <i> lies outside the file".
  struct Feature {
    uint64_t info_at = 0;
    int64_t extend_at = -1;
  };
  Feature FeatureOf(uint64_t handle, const char* field) const;
  /// Whether a handle names a feature entry.
  bool HasFeature(uint64_t handle) const;
  /// The handles of a handle list: `count` u64 at record-relative `offset`.
  std::vector<uint64_t> Handles(int64_t offset, uint32_t count, const char* field) const;

  /// Segment s: the record-relative position of its entry and of its extension (-1 none).
  uint64_t SegmentAt(uint32_t s) const { return segments_at_ + uint64_t{s} * sizeof(SegmentInfo); }
  int64_t SegmentExtendAt(uint32_t s) const;
  uint32_t segment_count() const { return segment_count_; }
  /// Function call f of segment s: its entry, and its extension entry or -1.
  uint64_t FunccallAt(uint32_t s, uint32_t f) const;
  int64_t FunccallExtendAt(uint32_t s, uint32_t f) const;
  uint32_t FunccallCount(uint32_t s) const;
  /// The stage index of every segment, from the runtime's stage rules (taken once).
  const std::vector<uint32_t>& StageIndexes() const;

  /// A NUL-terminated text at record-relative `at`.
  std::string Text(int64_t at, const char* field) const { return record_.Text(at, field); }
  /// A description at `holder` + `offset` (0: none): the text it shows, "...(binary)" for a
  /// binary block, or empty.
  std::string Description(uint64_t holder, int32_t offset, const char* field) const;

 private:
  uint32_t index_;
  std::string file_name_;
  uint64_t record_at_;
  QxmRecordView record_;
  std::unordered_map<uint64_t, uint32_t> handle_index_;  // lookups only, never walked
  uint64_t infos_at_ = 0;
  uint32_t info_count_ = 0;
  int64_t feature_extends_at_ = -1;
  uint64_t segments_at_ = 0;
  uint32_t segment_count_ = 0;
  int64_t segment_extends_at_ = -1;
  mutable std::vector<uint32_t> stages_;
  mutable bool stages_taken_ = false;
};

/// A copy of the feature entry (and its extension) at the positions `FeatureOf` gave.
struct DisasFeature {
  const DisasModel* model = nullptr;
  uint64_t info_at = 0;
  int64_t extend_at = -1;
  FeatureInfo info{};
  bool has_extend = false;
  FeatureInfoExtend extend{};
};
DisasFeature ReadFeature(const DisasModel& model, const DisasModel::Feature& at);

/// The definer names: "OUTPUT_BY_CONV" ... ; 0 and every other value "OUTPUT_BY_UNKNOWN".
const char* OutputByName(uint32_t definer);
/// "n=%u,h=%u,w=%u,c=%u".
void PrintDims(const uint32_t dims[4], DisasOutput& out);
/// "(", the values joined by ",", ")".
void PrintDimList(const std::vector<uint32_t>& values, DisasOutput& out);
/// The one-line text form of a feature, without a newline.
void PrintFeatureText(const DisasFeature& feature, DisasOutput& out);
/// The JSON object of a feature (at indentation level 3).
void PrintFeatureJson(const DisasFeature& feature, DisasOutput& out);
/// The entry "description" with the text escaped for JSON.
void PrintJsonDescription(DisasOutput& out, const std::string& text, const char* indent);
/// A JSON string's content and its closing quote, escaped as descriptions are.
void PrintJsonString(const std::string& text, DisasOutput& out);
/// The escaped form of PrintJsonDescription and PrintJsonString.
std::string EscapeJson(const std::string& text);
/// The aligned byte size of a feature by the runtime's rule; a failure ends the process with the
/// runtime's fatal report.
uint32_t FeatureAlignedSize(const DisasFeature& feature);

/// The segment part of a model's text block.
void qxrtInternalPrintSegmentInfo(const DisasModel& model, DisasOutput& out, bool internal_detail);

/// The memory budget of a model.
uint32_t GetInputRegionSize(const DisasModel& model);
uint32_t GetOutputRegionSize(const DisasModel& model);
uint32_t GetFullCodeCacheSize(const DisasModel& model);
uint32_t GetTotalDynamicMemorySize(const DisasModel& model);
uint32_t GetDynamicInstructionRegionSize(const DisasModel& model);
/// One model as a JSON object, without a leading or trailing separator.
void PrintModelJson(const DisasModel& model, DisasOutput& out, bool internal_detail);

/// Lists the `size` bytes of a packed model file at `file` (magic included) to `out`; `file_name`
/// names the file in the reports of a damaged one.
void ListQxm(uint32_t march, const uint8_t* file, uint64_t size, const std::string& file_name, DisasOutput& out,
             bool json, bool internal_detail);

/// Reads the packed model at `input`, checks its magic for `march` and lists it to `output` (an
/// empty name or one that cannot be opened: standard output). Returns 0; a failed read or write
/// ends the process with status 2.
int PrintQxm(uint32_t march, const std::string& input, const std::string& output, bool json, bool internal_detail);

/// The main body of qxdk-disas.
int DisasMain(int argc, char** argv);

}  // namespace qxdk

/// Ends the listing through DisasFatal unless `cond` holds.
#define DISAS_FATAL_CHECK(cond, status)                                   \
  do {                                                                    \
    if (!(cond)) ::qxdk::DisasFatal((status), QXRT_SOURCE_TAG, __LINE__); \
  } while (0)
