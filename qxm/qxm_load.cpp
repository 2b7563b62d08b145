// Reading a packed model's image into the builder: the version rule, the checksums, the sections
// of every model at their offsets in the image, and adding a model from its sections.
#include "runtime/model/qxm_load.h"

#include <cstring>
#include <sstream>
#include <string>

#include "common/report.h"
#include "qxm/debug_record.h"
#include "qxm/qxm_builder.h"
#include "qxm/qxm_image.h"
#include "runtime/base/crc32.h"
#include "runtime/base/version.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

namespace {

// Builds sections from a packed image and registers each model once its checksums are settled.
// Load refuses incompatible versions, copies a model's regions out of the image and passes them to
// AddModelSections, which works on a private copy of the record, appends one section of each kind
// and then collects the model's parameter regions. Names, sections and regions are the builder's
// shared state, and a model's index is its place in the order of adding. The name must be
// registered before the regions are collected, because ParamSections compares the number of
// parameter sections with the number of names.
std::string Hex(uint32_t v) {
  std::ostringstream text;
  text << std::hex << v;
  return text.str();
}

// Sections keep 32-bit offsets, so a larger value is reported with its field and model before the
// cast could cut it: 0x100000010 would otherwise become 0x10.
uint32_t Offset32(uint64_t v, const char* field, uint64_t model) {
  if (v > 0xFFFFFFFFu) ReportOutsideQxm(field, model);
  return static_cast<uint32_t>(v);
}

void CheckCrc(const char* what, uint32_t computed, uint32_t stored) {
  if (computed != stored) ReportErrorAndExit(what, InvalidValueShouldBeText(computed, stored));
}

// Compares a stream's checksum with the record's field at `at`; with `update` a difference is
// written into the record and told once.
void CheckOrUpdateCrc(std::vector<uint8_t>& record, size_t at, uint32_t computed, bool update, const char* what,
                      const char* update_text) {
  uint32_t stored;
  std::memcpy(&stored, record.data() + at, sizeof stored);
  if (computed == stored) return;
  if (!update) CheckCrc(what, computed, stored);
  std::memcpy(record.data() + at, &computed, sizeof computed);
  WarnOnce("INFO: ", update_text, Hex(stored), " to ", Hex(computed));
}

}  // namespace

// Null bytes or a zero size give an empty buffer, not a null pointer, since AppendSection treats a
// section without a buffer as an internal error. Instruction and parameter sections get a
// checksum, the other kinds carry 0.
void QxmBuilder::AddSection(uint32_t kind, uint32_t offset, uint64_t size, const uint8_t* bytes) {
  auto data = bytes != nullptr && size > 0 ? std::make_shared<std::vector<uint8_t>>(bytes, bytes + size)
                                           : std::make_shared<std::vector<uint8_t>>();
  const uint32_t crc = kind == kSectionInstructions || kind == kSectionParams ? Crc32(data->data(), data->size()) : 0;
  AppendSection(kind, offset, std::move(data), crc);
}

// A parameter section at the same offset with the same bytes as an earlier one takes over that
// section's buffer, so models that share parameters hold one vector. Equal bytes at another offset
// stay separate, and an empty section is never matched.
void QxmBuilder::AppendSection(uint32_t kind, uint32_t offset, std::shared_ptr<std::vector<uint8_t>> data,
                               uint32_t crc) {
  if (kind == kSectionParams && !data->empty()) {
    // Only parameter sections are looked at: records are rewritten in place by the layout, so a
    // buffer of any other kind is never shared.
    for (const QxmSection& s : sections_) {
      if (s.data == nullptr) QXDK_INTERNAL_ERROR();
      // Comparing the pointers first spares a byte comparison when the buffer is already the same
      // one.
      if (s.kind == kSectionParams && s.offset == offset && (s.data == data || *s.data == *data)) {
        data = s.data;
        break;
      }
    }
  }
  sections_.push_back({kind, offset, std::move(data), crc});
}

void QxmBuilder::AddModelSections(const QxmSection& description, const QxmSection& instructions,
                                  const QxmSection& params, const QxmSection& debug, const QxmSection& dynamic,
                                  bool update_crc) {
  AddModelSections(description, instructions, params, debug, dynamic, update_crc,
                   Crc32(instructions.data->data(), instructions.size()));
}

void QxmBuilder::AddModelSections(const QxmSection& description, const QxmSection& instructions,
                                  const QxmSection& params, const QxmSection& debug, const QxmSection& dynamic,
                                  bool update_crc, uint32_t inst_crc) {
  // The record is the model's own copy: the checksum fixes and the layout write into it.
  auto record = std::make_shared<std::vector<uint8_t>>(*description.data);
  const std::string name = QxmRecordView(record->data(), record->size(), names_.size()).Name();
  if (names_.count(name) != 0) ReportErrorAndExit(name, " already exists in QXM");

  CheckOrUpdateCrc(*record, offsetof(ModelRecord, inst_crc), inst_crc, update_crc,
                   "qxinst crc32 = ", "Update qxinst crc32 from ");
  const uint32_t param_crc = Crc32(params.data->data(), params.size());
  // Load makes no parameter check of its own: a wrong parameter checksum in an image is found
  // here.
  CheckOrUpdateCrc(*record, offsetof(ModelRecord, param_crc), param_crc, update_crc,
                   "qxparam crc32 = ", "Update crc32 from ");
  // The debug flag follows the debug bytes and not what the record said. Without debug bytes the
  // stored debug checksum stays as it was.
  if (debug.size() == 0) {
    (*record)[offsetof(ModelRecord, has_debug)] = 0;
  } else {
    (*record)[offsetof(ModelRecord, has_debug)] = 1;
    CheckOrUpdateCrc(*record, offsetof(ModelRecord, debug_crc), Crc32(debug.data->data(), debug.size()), update_crc,
                     "qxdebug crc32 = ", "qxdebug crc32 from ");
  }
  names_.insert(name);
  // A section is appended even when it is empty, which keeps one parameter section per name.
  AppendSection(kSectionRecord, description.offset, std::move(record), 0);
  AppendSection(kSectionInstructions, instructions.offset, instructions.data, inst_crc);
  AppendSection(kSectionParams, params.offset, params.data, param_crc);
  AppendSection(kSectionDynamic, dynamic.offset, dynamic.data, 0);
  AppendSection(kSectionDebug, debug.offset, debug.data, 0);
  CollectParams(names_.size() - 1);
}

void QxmBuilder::Load(const uint8_t* image, uint64_t size) {
  const QxmImageReader reader(image, size);
  qxrt_version_t running{};
  if (qxrtGetVersion(&running) != 0) QXDK_INTERNAL_ERROR();
  const qxrt_version_t file = reader.Version();
  if (qxrtIsCompatibleVersion(file, running) != 0) {
    ReportErrorAndExit("The version of qxm ", file.text, " is not compatible with the qxrt version ", running.text);
  }
  if (reader.has_tag()) tag = reader.Tag();

  for (uint32_t i = 0; i < reader.model_count(); ++i) {
    const QxmRecordView record = reader.Record(i);
    const uint64_t at = reader.RecordOffset(i);
    const qxrt_version_t version = record.Version();
    if (qxrtIsCompatibleVersion(version, running) != 0) {
      ReportErrorAndExit("The version of model ", record.Name(), " is ", version.text,
                         "which is not compatible with the qxrt version ", running.text);
    }
    // Copies a region out of the image, so the section does not depend on the image's lifetime.
    // The kind is left 0 for the caller to set, and the size is read first because RegionOffset
    // needs it.
    const auto region = [&](uint32_t offset_field, uint32_t size_field, const char* field) {
      const uint32_t bytes = record.U32(size_field, field);
      const uint64_t offset = reader.RegionOffset(i, offset_field, bytes, field);
      return QxmSection{0, Offset32(offset, field, i),
                        std::make_shared<std::vector<uint8_t>>(image + offset, image + offset + bytes), 0};
    };
    QxmSection description{kSectionRecord, Offset32(at, "record", i),
                           std::make_shared<std::vector<uint8_t>>(record.data(), record.data() + record.size()), 0};
    QxmSection inst =
        region(offsetof(ModelRecord, inst_offset), offsetof(ModelRecord, inst_size), "instruction region");
    inst.kind = kSectionInstructions;
    // Computed once and handed on, so that AddModelSections does not run over the instructions
    // again.
    const uint32_t inst_crc = Crc32(inst.data->data(), inst.size());
    if (inst.size() != 0) {
      CheckCrc("qxinst crc32 = ", inst_crc, record.U32(offsetof(ModelRecord, inst_crc), "instruction checksum"));
    }
    QxmSection params =
        region(offsetof(ModelRecord, param_offset), offsetof(ModelRecord, param_size), "parameter region");
    params.kind = kSectionParams;
    QxmSection debug = region(offsetof(ModelRecord, debug_offset), offsetof(ModelRecord, debug_size), "debug region");
    debug.kind = kSectionDebug;
    if (debug.size() != 0 && record.U8(offsetof(ModelRecord, has_debug), "debug flag") != 0) {
      CheckCrc("qxdebug crc32 = ", Crc32(debug.data->data(), debug.size()),
               record.U32(offsetof(ModelRecord, debug_crc), "debug checksum"));
    }
    QxmSection dynamic =
        region(offsetof(ModelRecord, dynamic_offset), offsetof(ModelRecord, dynamic_size), "dynamic region");
    dynamic.kind = kSectionDynamic;
    // Passing false for update_crc makes a differing checksum an error instead of a rewritten
    // field.
    AddModelSections(description, inst, params, debug, dynamic, false, inst_crc);
  }
}

uint32_t QxmBuilder::GetSerializedSize() const {
  // The sum is made in 64 bits so that the limit can be tested: 0x1000 + 0xFFFFF000 is
  // 0x100000000, which 32 bits would wrap to 0.
  const uint64_t size = uint64_t{HeaderSize()} + data_size_;
  if (size > 0xFFFFFFFFu) QXDK_INTERNAL_ERROR("packed model larger than 4 GiB");
  return static_cast<uint32_t>(size);
}

}  // namespace qxdk
