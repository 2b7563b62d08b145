// The packed model in the making: the sections of its models, their layout in the data area with
// shared parameters, the parameter regions, and the file bytes laid around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qxm/param_region.h"

namespace qxdk {

/// The size of a file's magic.
inline constexpr size_t kQxmMagicBytes = 16;

/// Section kinds, numbered as the format numbers them; the data area holds them grouped in the
/// order record, instructions, parameters, dynamic region, debug.
enum QxmSectionKind : uint32_t {
  kSectionRecord = 0,
  kSectionInstructions = 1,
  kSectionParams = 2,
  kSectionDebug = 3,
  kSectionDynamic = 4,
};

/// One section: its kind, its offset from the start of the data area and its bytes. Sections of
/// models that share their parameters share one buffer.
struct QxmSection {
  uint32_t kind = 0;
  uint32_t offset = 0;
  std::shared_ptr<std::vector<uint8_t>> data;
  /// The CRC-32 of `data`, computed once when the bytes came in (parameter and instruction
  /// sections only; the buffers never change afterwards).
  uint32_t crc = 0;

  uint32_t size() const { return static_cast<uint32_t>(data->size()); }
};

/// The checksums of a model's instruction and parameter streams, as computed by a caller that has
/// just made the streams.
struct StreamChecksums {
  uint32_t instructions = 0;
  uint32_t params = 0;
};

class QxmBuilder {
 public:
  /// Adds one model: its record bytes and its four streams. Checks the record's checksums against
  /// the streams and that its name is new (user errors, status 2), lays the data area out again
  /// and records the model's parameter regions. The streams are taken over. With `known`, the
  /// instruction and parameter checksums are taken from it instead of being computed again (a
  /// caller that has just computed them from the same buffers; a large parameter stream is then
  /// read once less); the record must still agree with them.
  void AddModel(std::vector<uint8_t> record, std::vector<uint8_t> instructions, std::vector<uint8_t> params,
                std::vector<uint8_t> debug, std::vector<uint8_t> dynamic, const StreamChecksums* known = nullptr);

  /// Places every section by kind on the format's boundaries; with `rebase` also rewrites the
  /// offsets inside each record that point into its other sections, and moves the parameter
  /// regions with their sections. Overlapping sections and shared parameters that differ end
  /// the run with status 2.
  void Layout(bool rebase);

  /// True when there are two models or more and every parameter section has the offset of the
  /// first one.
  bool SharesParams() const;

  /// Hands the bytes of the file to `emit`, in order and in pieces: the march's magic, the header,
  /// the model and name tables, then the data area with its zero padding. Before the first byte
  /// it checks the instruction and parameter checksums of every record once more (status 2).
  void EmitFile(uint32_t march, const std::function<void(const uint8_t*, size_t)>& emit) const;
  /// The checks of EmitFile alone.
  void CheckFile() const;
  /// The bytes of EmitFile in one buffer.
  std::vector<uint8_t> BuildFile(uint32_t march) const;
  /// The file size EmitFile gives.
  uint64_t FileSize() const { return kQxmMagicBytes + HeaderSize() + data_size_; }

  /// The size of the header and its tables for the current model count, rounded up to 16.
  uint32_t HeaderSize() const;

  size_t model_count() const { return names_.size(); }
  const std::vector<QxmSection>& sections() const { return sections_; }
  const std::vector<ParamRegion>& param_regions() const { return param_regions_; }
  uint32_t data_size() const { return data_size_; }
  std::string tag;

 private:
  /// The i-th section of `kind` in section order.
  QxmSection& SectionOf(uint32_t kind, size_t index);
  const QxmSection& SectionOf(uint32_t kind, size_t index) const;
  void AddParamRegions(size_t model_index, const QxmSection& record_section);

  std::vector<ParamRegion> param_regions_;
  std::set<std::string> names_;
  std::vector<QxmSection> sections_;
  uint32_t data_size_ = 0;
};

/// The 16 bytes that open a file of `march`: '#', the march code's three characters, "qxm", '#'.
std::vector<uint8_t> MakeQxmMagic(uint32_t march);

/// Writes the file of `builder` for `march` to `path` through a temporary beside it that is
/// renamed over the target, so a failed write never leaves a cut file. A file that cannot be
/// opened is the user error "can not open <path> for writing. <reason>"; a failed write or close
/// "can not write <path>: <reason>" (status 2, the temporary removed).
void WritePackedModelFile(const std::string& path, const QxmBuilder& builder, uint32_t march);

/// The internal-error report for a file the builder cannot make sense of, ending the run with
/// status 2 instead of terminating.
[[noreturn]] void ReportCorruptedQxm(const char* source_id, int line, const std::string& message);

}  // namespace qxdk

#define QXDK_CORRUPTED_QXM(message) ::qxdk::ReportCorruptedQxm(QXDK_SOURCE_ID, __LINE__, (message))
