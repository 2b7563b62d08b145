// Bounded reading of packed-model images and their model records.
#include "qxm/qxm_image.h"

#include <cstring>

#include "common/report.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

namespace {

// [offset, offset + length) inside [0, size), without wrap-around.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

template <typename T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

void ReportOutsideQxm(const char* field, uint64_t model) {
  ReportErrorAndExit("Corrupted QXM? ", field, " of model ", model, " lies outside the file");
}

// ---- One record ----

QxmRecordView::QxmRecordView(const uint8_t* record, uint64_t size, uint64_t model)
    : record_(record), size_(size), model_(model), extended_(false) {
  if (size_ < kModelRecordMinBytes) ReportOutsideQxm("record", model_);
  extended_ = std::memcmp(record_ + offsetof(ModelRecord, extension_mark), kModelInfoExtensionMark,
                          sizeof kModelInfoExtensionMark) == 0;
  if (extended_ && size_ < kExtendedModelRecordMinBytes) ReportOutsideQxm("record extension", model_);
}

uint8_t QxmRecordView::U8(uint64_t at, const char* field) const {
  if (!Inside(at, 1, size_)) ReportOutsideQxm(field, model_);
  return record_[at];
}

uint32_t QxmRecordView::U32(uint64_t at, const char* field) const {
  if (!Inside(at, 4, size_)) ReportOutsideQxm(field, model_);
  return Load<uint32_t>(record_ + at);
}

int32_t QxmRecordView::I32(uint64_t at, const char* field) const { return static_cast<int32_t>(U32(at, field)); }

const uint8_t* QxmRecordView::Zone(int64_t offset, uint64_t count, uint64_t entry, const char* field) const {
  if (count == 0) return record_;
  if (offset < 0 || entry == 0 || count > size_ / entry ||
      !Inside(static_cast<uint64_t>(offset), count * entry, size_)) {
    ReportOutsideQxm(field, model_);
  }
  return record_ + offset;
}

std::string QxmRecordView::Text(int64_t offset, const char* field) const {
  if (offset < 0 || static_cast<uint64_t>(offset) >= size_) ReportOutsideQxm(field, model_);
  const auto* begin = reinterpret_cast<const char*>(record_) + offset;
  const size_t room = static_cast<size_t>(size_ - static_cast<uint64_t>(offset));
  const size_t length = strnlen(begin, room);
  if (length == room) ReportOutsideQxm(field, model_);
  return std::string(begin, length);
}

std::string QxmRecordView::Name() const { return Text(I32(offsetof(ModelRecord, name_offset), "name offset"), "name"); }

qxrt_version_t QxmRecordView::Version() const {
  return qxrtInternalVersionRecord(Load<qxrt_version_t>(record_ + offsetof(ModelRecord, version)));
}

// ---- The image ----

QxmImageReader::QxmImageReader(const uint8_t* image, uint64_t size) : image_(image), size_(size) {
  if (size_ < kQxmHeaderMinBytes) ReportErrorAndExit("Corrupted QXM? the header lies outside the file");
  table_offset_ = Load<uint32_t>(image_ + offsetof(QxmHeader, table_offset));
  model_count_ = Load<uint32_t>(image_ + offsetof(QxmHeader, model_count));
  const uint32_t declared = Load<uint32_t>(image_ + offsetof(QxmHeader, byte_size_after_magic));
  // A file shorter than its header says was cut: refused before anything is read from it.
  if (declared > size_) ReportErrorAndExit("Corrupted QXM? the file is shorter than its header says");
  if (table_offset_ < kQxmHeaderMinBytes || !Inside(table_offset_, uint64_t{model_count_} * 8, size_)) {
    ReportErrorAndExit("Corrupted QXM? the model table lies outside the file");
  }
}

qxrt_version_t QxmImageReader::Version() const {
  return qxrtInternalVersionRecord(Load<qxrt_version_t>(image_ + offsetof(QxmHeader, version)));
}

std::string QxmImageReader::Tag() const {
  if (!has_tag()) return {};
  const auto* begin = reinterpret_cast<const char*>(image_) + kQxmHeaderMinBytes;
  const size_t room = table_offset_ - kQxmHeaderMinBytes;
  const size_t length = strnlen(begin, room);
  if (length == room) ReportErrorAndExit("Corrupted QXM? the tag lies outside the header");
  return std::string(begin, length);
}

uint64_t QxmImageReader::RecordOffset(uint32_t i) const {
  QXDK_CHECK(i < model_count_);
  return Load<uint64_t>(image_ + table_offset_ + uint64_t{i} * 8);
}

QxmRecordView QxmImageReader::Record(uint32_t i) const {
  const uint64_t at = RecordOffset(i);
  if (!Inside(at, kModelRecordMinBytes, size_)) ReportOutsideQxm("record", i);
  const uint32_t record_size = Load<uint32_t>(image_ + at + offsetof(ModelRecord, record_size));
  if (!Inside(at, record_size, size_)) ReportOutsideQxm("record", i);
  return QxmRecordView(image_ + at, record_size, i);
}

const uint8_t* QxmImageReader::Bytes(uint64_t offset, uint64_t size, const char* field, uint64_t model) const {
  if (!Inside(offset, size, size_)) ReportOutsideQxm(field, model);
  return image_ + offset;
}

uint64_t QxmImageReader::RegionOffset(uint32_t i, uint32_t offset_field, uint64_t size, const char* field) const {
  const QxmRecordView record = Record(i);
  const int64_t relative = record.I32(offset_field, field);
  const int64_t at = static_cast<int64_t>(RecordOffset(i)) + relative;
  if (at < 0) ReportOutsideQxm(field, i);
  Bytes(static_cast<uint64_t>(at), size, field, i);
  return static_cast<uint64_t>(at);
}

}  // namespace qxdk
