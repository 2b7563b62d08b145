// Models added to a packed model from a compiler's pieces or from another packed model, and the
// merge of several packed models into one.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <sstream>

#include "common/report.h"
#include "qxm/debug_record.h"
#include "qxm/qxm_builder.h"
#include "qxm/qxm_image.h"
#include "runtime/base/crc32.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

namespace {

// Lays new models behind those already held, either from loose pieces or from another builder's
// sections, and merges whole packed models by repeating the latter. Both ways register the names
// first, append sections past the existing data, run Layout and then collect the parameter
// regions, because the regions' places are computed from section offsets and record fields.
// MergePackedModels decides about sharing around this: inputs are unshared before they are added,
// or the output is shared once all are in.
uint64_t Align16(uint64_t v) { return (v + 15) / 16 * 16; }
uint64_t A64(uint64_t v) { return (v + kQxmSectionAlignment - 1) / kQxmSectionAlignment * kQxmSectionAlignment; }

uint32_t Fit32(uint64_t v) {
  if (v > 0xFFFFFFFFu) QXDK_INTERNAL_ERROR("Equal(static_cast<from_int_type>(r), v)");
  return static_cast<uint32_t>(v);
}

std::string Hex(uint32_t v) {
  std::ostringstream text;
  text << std::hex << v;
  return text.str();
}

// Compares a region's checksum with the record's field at `at`; with `update` a difference is
// written into the record and told once.
void CheckOrUpdateCrc(std::vector<uint8_t>& record, size_t at, uint32_t computed, bool update, const char* what,
                      const char* update_text) {
  uint32_t stored;
  std::memcpy(&stored, record.data() + at, sizeof stored);
  if (computed == stored) return;
  if (!update) ReportErrorAndExit(what, InvalidValueShouldBeText(computed, stored));
  std::memcpy(record.data() + at, &computed, sizeof computed);
  WarnOnce("INFO: ", update_text, Hex(stored), " to ", Hex(computed));
}

std::shared_ptr<std::vector<uint8_t>> Share(std::vector<uint8_t>&& bytes) {
  return std::make_shared<std::vector<uint8_t>>(std::move(bytes));
}

}  // namespace

std::string QxmBuilder::ModelName(size_t i) const {
  const QxmSection& s = SectionOf(kSectionRecord, i);
  return QxmRecordView(s.data->data(), s.size(), i).Name();
}

void QxmBuilder::AddModelFromPieces(std::vector<uint8_t> record, std::vector<uint8_t> instructions,
                                    std::vector<uint8_t> params, std::vector<uint8_t> debug,
                                    std::vector<uint8_t> dynamic, bool update_crc, bool patch_records) {
  if (record.empty()) QXDK_INTERNAL_ERROR("no QXDESC binary when assembling");
  // The results are dropped: this is a size test for the padded pieces, made before names_ and
  // sections_ change.
  for (const auto* piece : {&record, &instructions, &params, &debug, &dynamic}) Fit32(Align16(piece->size()));
  // The record's fields are read only inside it.
  const std::string name = QxmRecordView(record.data(), record.size(), names_.size()).Name();
  if (names_.count(name) != 0) ReportErrorAndExit(name, " already exists in QXM");
  CheckOrUpdateCrc(record, offsetof(ModelRecord, inst_crc), Crc32(instructions.data(), instructions.size()), update_crc,
                   "qxinst crc32 = ", "Update qxinst crc32 from ");
  const uint32_t param_crc = Crc32(params.data(), params.size());
  CheckOrUpdateCrc(record, offsetof(ModelRecord, param_crc), param_crc, update_crc,
                   "qxparam crc32 = ", "Update qxparam crc32 from ");
  if (debug.empty()) {
    record[offsetof(ModelRecord, has_debug)] = 0;
  } else {
    record[offsetof(ModelRecord, has_debug)] = 1;
    CheckOrUpdateCrc(record, offsetof(ModelRecord, debug_crc), Crc32(debug.data(), debug.size()), update_crc,
                     "qxdebug crc32 = ", "qxdebug crc32 from ");
  }
  names_.insert(name);

  // The record, instruction and parameter sections start on 64 KiB boundaries of the file.
  const uint64_t t = HeaderSize();
  uint64_t c = data_size_;
  // Moves c past a section of this size to the next point where c + t + 16 is a multiple of the
  // alignment. With c = 0, t = 112 and 1000 bytes: 1008 + 112 + 16 = 1136, rounded up to 65536,
  // gives c = 65408.
  const auto next_boundary = [&](uint64_t size) { c = A64(c + Align16(size) + t + 16) - t - 16; };
  const uint32_t inst_crc = Crc32(instructions.data(), instructions.size());
  const uint64_t record_at = c;
  next_boundary(record.size());
  const uint64_t inst_at = c;
  next_boundary(instructions.size());
  const uint64_t param_at = c;
  next_boundary(params.size());
  // The dynamic section starts on the boundary left by the parameters, while the debug section
  // follows it with padding to 16 bytes only.
  const uint64_t dynamic_at = c;
  c += Align16(dynamic.size());
  const uint64_t debug_at = c;
  c += Align16(debug.size());
  // The pieces are moved away from here on, so their sizes had to be read above.
  sections_.push_back({kSectionRecord, Fit32(record_at), Share(std::move(record)), 0});
  sections_.push_back({kSectionInstructions, Fit32(inst_at), Share(std::move(instructions)), inst_crc});
  // Parameters alone go through AppendSection, which may swap in an equal buffer at the same
  // offset.
  AppendSection(kSectionParams, Fit32(param_at), Share(std::move(params)), param_crc);
  sections_.push_back({kSectionDynamic, Fit32(dynamic_at), Share(std::move(dynamic)), 0});
  sections_.push_back({kSectionDebug, Fit32(debug_at), Share(std::move(debug)), 0});
  data_size_ = Fit32(c);
  Layout(patch_records);
  CollectParams(names_.size() - 1);
}

// The bytes are copied, so the input stays as it was. Models that share parameters in the input
// still do here: their sections get the same shift, so AppendSection finds equal bytes at equal
// offsets.
void QxmBuilder::AddModelsOf(const QxmBuilder& input) {
  const size_t before = names_.size();
  for (size_t i = 0; i < input.model_count(); ++i) {
    const std::string name = input.ModelName(i);
    if (names_.count(name) != 0) ReportErrorAndExit(name, " already exists in QXM");
    names_.insert(name);
  }
  // Past everything this one holds: an input's offsets may equal ours by chance, and equal
  // parameter offsets would read as shared parameters.
  uint64_t end = data_size_;
  for (const QxmSection& s : sections_) end = std::max<uint64_t>(end, uint64_t{s.offset} + s.size());
  // With end = 1000 the shift is 1008, and an input section at 64 lands at 1072.
  const uint64_t shift = Align16(end);
  for (const QxmSection& s : input.sections()) {
    AddSection(s.kind, Fit32(shift + s.offset), s.size(), s.data->data());
  }
  Layout(true);
  CollectParamsFrom(before, names_.size());
  CheckParams();
}

QxmBuilder MergePackedModels(std::vector<QxmBuilder>& inputs, const std::string& tag, bool reuse) {
  std::vector<std::string> keys(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) keys[i] = inputs[i].model_count() > 0 ? inputs[i].ModelName(0) : "";
  std::vector<size_t> order(inputs.size());
  std::iota(order.begin(), order.end(), 0);
  // Inputs go in by the name of their first model: b, a, c gives the order 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
  if (!reuse) {
    for (QxmBuilder& input : inputs) {
      // Changes the caller's input. It must come before the adding, since AddModelsOf would carry
      // the sharing over.
      if (input.model_count() >= 2 && input.SharesParams()) input.UnshareParams();
    }
  }
  QxmBuilder output;
  output.tag = tag;
  for (size_t i : order) output.AddModelsOf(inputs[i]);
  // ShareParams treats fewer than two models as an internal error, hence the test.
  if (reuse && output.model_count() >= 2) output.ShareParams();
  return output;
}

}  // namespace qxdk
