// Bounded reading of a packed model's image (the bytes after its 16-byte magic) and of the model
// records inside it: every offset, size and count taken from the file is checked before it is
// used, and a read outside the file ends the run with the line that names the field and the model.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/base/version.h"

namespace qxdk {

/// The smallest model record, and the smallest one that carries the extension at byte 448.
inline constexpr uint32_t kModelRecordMinBytes = 448;
inline constexpr uint32_t kExtendedModelRecordMinBytes = 1472;
/// The header fields every file has; the tag follows when the model table starts later.
inline constexpr uint32_t kQxmHeaderMinBytes = 104;

/// "Corrupted QXM? <field> of model <model> lies outside the file" (status 2).
[[noreturn]] void ReportOutsideQxm(const char* field, uint64_t model);

/// One model record, read through its own bounds: fields inside the record's byte size, zones and
/// texts inside it, texts NUL-terminated there.
class QxmRecordView {
 public:
  /// `record` holds `size` bytes; `model` names the model in reports. The size must be at least
  /// 448 bytes, and 1472 when the record carries the extension mark.
  QxmRecordView(const uint8_t* record, uint64_t size, uint64_t model);

  const uint8_t* data() const { return record_; }
  uint64_t size() const { return size_; }
  uint64_t model() const { return model_; }
  bool extended() const { return extended_; }

  uint8_t U8(uint64_t at, const char* field) const;
  uint32_t U32(uint64_t at, const char* field) const;
  int32_t I32(uint64_t at, const char* field) const;
  /// `count` entries of `entry` bytes at record-relative offset `offset`: their first byte.
  const uint8_t* Zone(int64_t offset, uint64_t count, uint64_t entry, const char* field) const;
  /// The NUL-terminated text at record-relative offset `offset`.
  std::string Text(int64_t offset, const char* field) const;
  /// The record's name, at the offset its +128 field gives.
  std::string Name() const;
  /// The record's version (+360), normalised to its runtime part.
  qxrt_version_t Version() const;

 private:
  const uint8_t* record_;
  uint64_t size_;
  uint64_t model_;
  bool extended_;
};

/// The image of a packed model: its header, model table and tag, and the records and regions the
/// table and the records point at.
class QxmImageReader {
 public:
  /// The header's fields must lie in the image, the model table inside it, and the image must be
  /// as long as the size the header gives.
  QxmImageReader(const uint8_t* image, uint64_t size);

  uint64_t size() const { return size_; }
  /// The file's version record, normalised to its runtime part.
  qxrt_version_t Version() const;
  uint32_t table_offset() const { return table_offset_; }
  uint32_t model_count() const { return model_count_; }
  /// The tag when the model table starts after byte 104; empty and absent otherwise.
  bool has_tag() const { return table_offset_ > kQxmHeaderMinBytes; }
  std::string Tag() const;

  /// Where model `i`'s record starts, from the model table.
  uint64_t RecordOffset(uint32_t i) const;
  /// Model `i`'s record, inside the image.
  QxmRecordView Record(uint32_t i) const;
  /// `size` bytes at `offset` from the image start, named `field` of model `model` when they are
  /// not all inside the image.
  const uint8_t* Bytes(uint64_t offset, uint64_t size, const char* field, uint64_t model) const;
  /// A region of model `i` whose record-relative offset is at record field `offset_field` and whose
  /// byte size is `size`: its offset from the image start.
  uint64_t RegionOffset(uint32_t i, uint32_t offset_field, uint64_t size, const char* field) const;

  const uint8_t* data() const { return image_; }

 private:
  const uint8_t* image_;
  uint64_t size_;
  uint32_t table_offset_;
  uint32_t model_count_;
};

}  // namespace qxdk
