// Section assembly with its checksum checks, the layout of the data area, shared parameters, the
// file bytes and their writing.
#include "qxm/qxm_builder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/report.h"
#include "qxm/debug_record.h"
#include "runtime/base/crc32.h"
#include "runtime/base/element_type.h"
#include "runtime/base/version.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

namespace {

// Packs the records and data streams of several models into one file. AddModel checks a model's
// checksums, appends its five sections and has Layout place all sections anew, which also patches
// the offsets inside every record. Section offsets count from the start of the data area, while
// offsets in a record count from that record, so moving either one changes the stored value. The
// number of names serves as the model count throughout, and the n-th section of a kind belongs to
// model n. EmitFile streams the result piece by piece, to memory in BuildFile or through a
// temporary file in WritePackedModelFile.
constexpr uint64_t kA64 = kQxmSectionAlignment;
// The kind values index arrays of this length in Layout, so each kind has to be below it.
constexpr uint32_t kSectionKinds = 5;
// The order the kinds are placed in.
constexpr uint32_t kPlacementOrder[kSectionKinds] = {kSectionRecord, kSectionInstructions, kSectionParams,
                                                     kSectionDynamic, kSectionDebug};

uint64_t Align16(uint64_t v) { return (v + 15) / 16 * 16; }
uint64_t A64(uint64_t v) { return (v + kA64 - 1) / kA64 * kA64; }

// Data-area offsets stay 32-bit as the format stores them; anything larger is an internal error.
uint32_t Offset32(uint64_t v) {
  // 4294967295 is the largest offset that passes; without the test the cast would drop the upper
  // bits and point elsewhere.
  if (v > 0xFFFFFFFFu) QXDK_INTERNAL_ERROR("packed model larger than 4 GiB");
  return static_cast<uint32_t>(v);
}

// Reads and writes the record fields the builder touches, within the record's bytes.
template <typename T>
T Field(const std::vector<uint8_t>& bytes, uint64_t offset) {
  if (offset + sizeof(T) > bytes.size()) QXDK_CORRUPTED_QXM("Corrupted QXM?");
  T value;
  // Copied with memcpy because an offset taken from a record need not be aligned for T.
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}
// T decides how many bytes are written. Callers name it for literals, since a plain 0 would be
// deduced as int and overwrite the three bytes after a one-byte field.
template <typename T>
void SetField(std::vector<uint8_t>& bytes, uint64_t offset, T value) {
  if (offset + sizeof(T) > bytes.size()) QXDK_CORRUPTED_QXM("Corrupted QXM?");
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}
// Adds `delta` to the signed 32-bit field at `offset`.
void MoveField(std::vector<uint8_t>& bytes, uint64_t offset, int64_t delta) {
  // With no move the field is not even read, so a field that does not change is not bounds-checked
  // here either.
  if (delta == 0) return;
  SetField<int32_t>(bytes, offset, static_cast<int32_t>(Field<int32_t>(bytes, offset) + delta));
}

// The model name: the NUL-terminated text at the record's name offset.
std::string RecordName(const std::vector<uint8_t>& record) {
  const auto offset = Field<int32_t>(record, offsetof(ModelRecord, name_offset));
  if (offset < 0 || static_cast<uint64_t>(offset) >= record.size()) QXDK_CORRUPTED_QXM("Corrupted QXM?");
  const auto* begin = reinterpret_cast<const char*>(record.data()) + offset;
  // The search stops at the end of the record. If offset plus length reaches that end, no NUL was
  // found: offset 1990 in a record of 2000 bytes with length 10 is reported as corrupted.
  const size_t length = strnlen(begin, record.size() - static_cast<size_t>(offset));
  if (static_cast<size_t>(offset) + length == record.size()) QXDK_CORRUPTED_QXM("Corrupted QXM?");
  return std::string(begin, length);
}

void CheckCrc(const char* what, uint32_t computed, uint32_t stored) {
  if (computed != stored) ReportErrorAndExit(what, InvalidValueShouldBeText(computed, stored));
}

// Takes over the bytes without copying them. The shared pointer lets the parameter sections of
// several models hold one buffer.
std::shared_ptr<std::vector<uint8_t>> Share(std::vector<uint8_t>&& bytes) {
  return std::make_shared<std::vector<uint8_t>>(std::move(bytes));
}

}  // namespace

void ReportCorruptedQxm(const char* source_id, int line, const std::string& message) {
  RaiseUserError(
      "", FormatToString(source_id, ':', line, ", in <>, internal error: ", message, "\nPlease contact QXDK team"), 2);
}

uint32_t QxmBuilder::HeaderSize() const {
  // Each model adds 16 bytes: one 8-byte entry for its record's position and one for its name's.
  // Adding a model can therefore shift the whole data area in the file, which is why Layout works
  // from the new size.
  return static_cast<uint32_t>(Align16(uint64_t{kQxmTableOffset} + 16 * names_.size()));
}

QxmSection& QxmBuilder::SectionOf(uint32_t kind, size_t index) {
  // Reuses the search of the const overload; casting const away is allowed because this object is
  // not const.
  return const_cast<QxmSection&>(static_cast<const QxmBuilder*>(this)->SectionOf(kind, index));
}

const QxmSection& QxmBuilder::SectionOf(uint32_t kind, size_t index) const {
  size_t seen = 0;
  for (const QxmSection& s : sections_) {
    if (s.kind != kind) continue;
    // Counts only sections of the wanted kind, in the order they were added. AddModel adds one of
    // each kind per model, so index is the model's index.
    if (seen++ == index) return s;
  }
  QXDK_INTERNAL_ERROR();
}

bool QxmBuilder::SharesParams() const {
  // Only sections with bytes count: a model without parameters has an empty section wherever the
  // layout put it, at the next model's offset say, and shares nothing.
  const QxmSection* first = nullptr;
  size_t with_bytes = 0;
  for (const QxmSection& s : sections_) {
    if (s.kind != kSectionParams || s.size() == 0) continue;
    ++with_bytes;
    if (first == nullptr) {
      first = &s;
    } else if (s.offset != first->offset) {
      return false;
    }
  }
  // A single section with bytes has nobody to share with, so one model, or one model with
  // parameters among others without, counts as not shared.
  return with_bytes >= 2;
}

void QxmBuilder::AddModel(std::vector<uint8_t> record, std::vector<uint8_t> instructions, std::vector<uint8_t> params,
                          std::vector<uint8_t> debug, std::vector<uint8_t> dynamic, const StreamChecksums* known) {
  if (record.empty()) QXDK_INTERNAL_ERROR("no QXDESC binary when assembling");
  if (record.size() < sizeof(ModelRecord)) QXDK_CORRUPTED_QXM("Corrupted QXM?");
  const std::string name = RecordName(record);
  // A duplicate has to stop here: the set of names would not grow while the sections did, and the
  // model count would no longer fit them.
  if (names_.count(name) != 0) ReportErrorAndExit(name, " already exists in QXM");

  // Checksums the caller already has save a pass over the two large streams, but they are still
  // compared with the record. The debug checksum is computed here in any case.
  const uint32_t inst_crc = known ? known->instructions : Crc32(instructions.data(), instructions.size());
  CheckCrc("qxinst crc32 = ", inst_crc, Field<uint32_t>(record, offsetof(ModelRecord, inst_crc)));
  const uint32_t param_crc = known ? known->params : Crc32(params.data(), params.size());
  CheckCrc("qxparam crc32 = ", param_crc, Field<uint32_t>(record, offsetof(ModelRecord, param_crc)));
  if (debug.empty()) {
    SetField<uint8_t>(record, offsetof(ModelRecord, has_debug), 0);
  } else {
    SetField<uint8_t>(record, offsetof(ModelRecord, has_debug), 1);
    CheckCrc("qxdebug crc32 = ", Crc32(debug.data(), debug.size()),
             Field<uint32_t>(record, offsetof(ModelRecord, debug_crc)));
  }
  // The name goes in before Layout runs, because the header size and the model count are both
  // taken from names_.
  names_.insert(name);

  // The new model's sections start where its record says they are, relative to the record at
  // the end of the data area, so that the layout's moves rebase its offsets right. (Placed by
  // the running data size instead, the streams of any model after the first would move by other
  // amounts than its record assumes.)
  const uint64_t at = Align16(data_size_);
  const auto place = [&record, at](size_t field) {
    const auto offset = Field<int32_t>(record, field);
    if (offset < 0) QXDK_CORRUPTED_QXM("Corrupted QXM?");
    return Offset32(at + static_cast<uint64_t>(offset));
  };
  // All positions are read before the record is moved into its section below; the lambda refers to
  // that same vector, which is no longer usable afterwards.
  const uint32_t inst_at = place(offsetof(ModelRecord, inst_offset));
  const uint32_t param_at = place(offsetof(ModelRecord, param_offset));
  const uint32_t dynamic_at = place(offsetof(ModelRecord, dynamic_offset));
  const uint32_t debug_at = place(offsetof(ModelRecord, debug_offset));
  // Taken while debug still holds its bytes. The data size set from it below is provisional, as
  // Layout replaces it.
  const uint64_t end = uint64_t{debug_at} + debug.size();
  sections_.push_back({kSectionRecord, Offset32(at), Share(std::move(record)), 0});
  sections_.push_back({kSectionInstructions, inst_at, Share(std::move(instructions)), inst_crc});
  // A parameter section equal to an earlier one at the same place shares its buffer.
  std::shared_ptr<std::vector<uint8_t>> param_data;
  for (const QxmSection& s : sections_) {
    // The offset is compared first so that the bytes are compared only for sections at the same
    // place. This has to happen before params is moved away.
    if (s.kind == kSectionParams && s.offset == param_at && *s.data == params) param_data = s.data;
  }
  sections_.push_back({kSectionParams, param_at, param_data ? param_data : Share(std::move(params)), param_crc});
  // Only instructions and parameters carry a checksum in their section, since CheckFile reads it
  // for those two kinds alone; the others get 0.
  sections_.push_back({kSectionDynamic, dynamic_at, Share(std::move(dynamic)), 0});
  sections_.push_back({kSectionDebug, debug_at, Share(std::move(debug)), 0});
  data_size_ = Offset32(Align16(end));

  Layout(true);

  size_t param_sections = 0;
  for (const QxmSection& s : sections_) param_sections += s.kind == kSectionParams ? 1 : 0;
  if (param_sections != names_.size()) QXDK_INTERNAL_ERROR();
  // Runs after Layout, when the new model's offsets are final for this round. Regions of earlier
  // models have been moved by Layout itself.
  CollectParams(names_.size() - 1);
}

// Places every section of every model and, with rebase set, corrects the records and parameter
// regions to match. Totals per kind give each kind its start, then the models are placed one after
// another within each kind. Without rebase only the section offsets and the data size change.
void QxmBuilder::Layout(bool rebase) {
  const size_t models = names_.size();
  // Kept in model order, so that entry i can be compared with model i's new offset once the
  // sections have moved.
  std::vector<uint32_t> old_param_offsets;
  for (const QxmSection& s : sections_) {
    if (s.kind == kSectionParams) old_param_offsets.push_back(s.offset);
  }
  if (old_param_offsets.size() != models) QXDK_INTERNAL_ERROR();
  // Decided once, before any offset changes; asking again in the middle of the loop would compare
  // old offsets with new ones.
  const bool shared = SharesParams();

  uint64_t total[kSectionKinds] = {};
  // Each section is rounded up before it is added, just as the placing loop advances: sizes 20 and
  // 40 need 32 + 48 = 80 bytes.
  for (const QxmSection& s : sections_) total[s.kind] += Align16(s.size());
  // Shared parameters are laid out once. The largest of the sections counts, not the first: the
  // first model may be one that brings no parameters of its own.
  if (shared) {
    total[kSectionParams] = 0;
    for (const QxmSection& s : sections_) {
      if (s.kind == kSectionParams) total[kSectionParams] = std::max(total[kSectionParams], Align16(s.size()));
    }
  }
  const uint64_t h = HeaderSize();
  uint64_t start[kSectionKinds] = {};
  start[kSectionRecord] = 0;
  // h and 16 are added before rounding and taken off after, so the boundary holds for the start
  // plus both. With h = 192 and 4992 bytes of records, 4992 + 208 rounds up to 65536 and the start
  // is 65328.
  start[kSectionInstructions] = A64(total[kSectionRecord] + h + 16) - h - 16;
  start[kSectionParams] = A64(h + start[kSectionInstructions] + total[kSectionInstructions] + 16) - h - 16;
  start[kSectionDynamic] = A64(h + start[kSectionParams] + total[kSectionParams] + 16) - h - 16;
  // Debug data needs only a 16-byte boundary, unlike the three kinds before it.
  start[kSectionDebug] = Align16(start[kSectionDynamic] + total[kSectionDynamic]);
  data_size_ = Offset32(A64(h + start[kSectionDebug] + total[kSectionDebug] + 16) - h - 16);

  for (size_t i = 0; i < models; ++i) {
    int64_t delta[kSectionKinds] = {};
    for (uint32_t kind : kPlacementOrder) {
      QxmSection& s = SectionOf(kind, i);
      // Signed, because a section can move towards the start as well as away from it.
      delta[kind] = static_cast<int64_t>(start[kind]) - s.offset;
      s.offset = Offset32(start[kind]);
      // With shared parameters the start stays where it is, so the parameter sections of all
      // models land at one offset, the empty ones too.
      if (!(shared && kind == kSectionParams)) start[kind] = Align16(start[kind] + s.size());
    }
    if (!rebase) continue;
    QxmSection& record_section = SectionOf(kSectionRecord, i);
    // The record is rewritten in place; its buffer is its own.
    std::vector<uint8_t>& r = *record_section.data;
    // What counts is the move relative to the record: if the record moves by 32 and the
    // instructions by 4096, the stored offset grows by 4064.
    const int64_t inst_move = delta[kSectionInstructions] - delta[kSectionRecord];
    const int64_t dynamic_move = delta[kSectionDynamic] - delta[kSectionRecord];
    const int64_t debug_move = delta[kSectionDebug] - delta[kSectionRecord];
    // Computed from the two final positions rather than moved by a difference, so the old value
    // plays no part.
    SetField<int32_t>(r, offsetof(ModelRecord, param_offset),
                      static_cast<int32_t>(int64_t{SectionOf(kSectionParams, i).offset} - record_section.offset));
    MoveField(r, offsetof(ModelRecord, inst_offset), inst_move);
    MoveField(r, offsetof(ModelRecord, dynamic_offset), dynamic_move);
    MoveField(r, offsetof(ModelRecord, debug_offset), debug_move);
    // The segment and call tables hold no parameter offsets that are corrected here, so when the
    // other three regions kept their distance the tables can stay as they are.
    if (inst_move == 0 && dynamic_move == 0 && debug_move == 0) continue;

    // The tables lie inside the record and move with it, so their own offsets need no correction.
    const auto segments = static_cast<uint32_t>(Field<int32_t>(r, offsetof(ModelRecord, segments_offset)));
    const auto segment_count = Field<uint32_t>(r, offsetof(ModelRecord, segment_count));
    const auto calls = static_cast<uint32_t>(Field<int32_t>(r, offsetof(ModelRecord, funccalls_offset)));
    const auto call_count = Field<uint32_t>(r, offsetof(ModelRecord, funccall_count));
    for (uint32_t k = 0; k < segment_count; ++k) {
      const uint64_t entry = segments + uint64_t{k} * sizeof(SegmentInfo);
      // A segment whose calls are all dynamic has its instructions in the dynamic region.
      const auto first_call = Field<int32_t>(r, entry + offsetof(SegmentInfo, funccalls_offset));
      const auto own_calls = Field<uint32_t>(r, entry + offsetof(SegmentInfo, funccall_count));
      bool dynamic_segment = false;
      if (own_calls > 0) {
        // The call offset counts from the segment entry, not from the record, and is added as a
        // signed number. Only the first call is looked at; it decides for the whole segment.
        const uint64_t call = static_cast<uint64_t>(static_cast<int64_t>(entry) + first_call);
        dynamic_segment = Field<uint8_t>(r, call + offsetof(FunccallInfo, is_dynamic)) != 0;
      }
      MoveField(r, entry + offsetof(SegmentInfo, inst_offset), dynamic_segment ? dynamic_move : inst_move);
      MoveField(r, entry + offsetof(SegmentInfo, dynamic_data_offset), dynamic_move);
      MoveField(r, entry + offsetof(SegmentInfo, debug_offset), debug_move);
    }
    for (uint32_t k = 0; k < call_count; ++k) {
      const uint64_t entry = calls + uint64_t{k} * sizeof(FunccallInfo);
      // Here each call goes by its own flag, independent of the segment it belongs to.
      const bool dynamic = Field<uint8_t>(r, entry + offsetof(FunccallInfo, is_dynamic)) != 0;
      MoveField(r, entry + offsetof(FunccallInfo, inst_offset), dynamic ? dynamic_move : inst_move);
      // These words move with the dynamic region whether or not the call itself is dynamic.
      MoveField(r, entry + offsetof(FunccallInfo, jit_words_offset), dynamic_move);
      MoveField(r, entry + offsetof(FunccallInfo, debug_offset), debug_move);
    }
  }
  if (rebase) {
    for (size_t i = 0; i < models; ++i) {
      // Regions hold data-area positions, so they take the section's full move, not the move
      // relative to the record. A section going from 65328 to 130864 adds 65536 to both offsets of
      // each of its regions.
      const int64_t moved = int64_t{SectionOf(kSectionParams, i).offset} - old_param_offsets[i];
      if (moved == 0) continue;
      for (ParamRegion& region : param_regions_) {
        if (region.model_index != static_cast<int32_t>(i)) continue;
        region.data_offset = static_cast<uint32_t>(region.data_offset + moved);
        region.place_offset = static_cast<uint32_t>(region.place_offset + moved);
      }
    }
  }

  CheckSections();
}

void QxmBuilder::CheckSections() const {
  const bool shared = SharesParams();
  for (size_t a = 0; a < sections_.size(); ++a) {
    // Starting at a + 1 visits each pair once and keeps a section from being compared with itself.
    for (size_t b = a + 1; b < sections_.size(); ++b) {
      const QxmSection& x = sections_[a];
      const QxmSection& y = sections_[b];
      if (shared && x.kind == kSectionParams && y.kind == kSectionParams) continue;
      // An empty range holds no byte, so it overlaps nothing, wherever it starts.
      if (x.size() == 0 || y.size() == 0) continue;
      // Ranges exclude their end, so 0 to 16 and 16 to 32 only touch and pass. The sums are
      // widened to 64 bits because offset plus size can exceed 32 bits.
      if (uint64_t{x.offset} < uint64_t{y.offset} + y.size() && uint64_t{y.offset} < uint64_t{x.offset} + x.size()) {
        QXDK_CORRUPTED_QXM("overlapping section detected in QXM. corrupted QXM?");
      }
    }
  }
  if (shared) {
    const QxmSection* first = nullptr;
    for (const QxmSection& s : sections_) {
      if (s.kind != kSectionParams || s.size() == 0) continue;
      if (first == nullptr) {
        // The same buffer needs no byte comparison. Different contents cannot be accepted at one
        // offset, because the file holds only one copy there.
        first = &s;
      } else if (s.data != first->data && *s.data != *first->data) {
        QXDK_CORRUPTED_QXM("QXM sharing param should has same param or no param. corrupted QXM?");
      }
    }
  }
}

std::vector<uint8_t> MakeQxmMagic(uint32_t march) {
  std::vector<uint8_t> magic(kQxmMagicSize, '#');
  // The low three bytes of march go to positions 1 to 3, lowest first: 0x00434241 gives 0x41,
  // 0x42, 0x43. Its top byte is dropped, and position 0 and those after the file kind keep the
  // '#'.
  for (size_t i = 0; i < 3; ++i) magic[1 + i] = static_cast<uint8_t>(march >> (8 * i));
  for (size_t i = 0; i < 3; ++i) magic[4 + i] = static_cast<uint8_t>(kQxmFileKind[i]);
  return magic;
}

void QxmBuilder::CheckFile() const {
  const size_t models = names_.size();
  for (size_t i = 0; i < models; ++i) {
    // The instruction section's checksum was computed from these very bytes when they came in.
    CheckCrc("qxinst crc32 = ", SectionOf(kSectionInstructions, i).crc,
             Field<uint32_t>(*SectionOf(kSectionRecord, i).data, offsetof(ModelRecord, inst_crc)));
  }
  // The parameters of every record, checked where the file will hold them.
  for (size_t i = 0; i < models; ++i) {
    const QxmSection& record = SectionOf(kSectionRecord, i);
    uint32_t crc = SectionOf(kSectionParams, i).crc;
    // With one model the checksum taken on arrival is used. With several, the parameters are
    // checksummed again at the place the record now points to, which also tests the offsets Layout
    // has rewritten.
    if (models > 1) {
      const auto offset = Field<int32_t>(*record.data, offsetof(ModelRecord, param_offset));
      const auto size = Field<uint32_t>(*record.data, offsetof(ModelRecord, param_size));
      const int64_t begin = static_cast<int64_t>(record.offset) + offset;
      crc = 0;
      // A record without parameters needs no section to hold them, and its stored checksum is
      // compared with 0.
      if (size != 0) {
        const QxmSection* holder = nullptr;
        for (const QxmSection& s : sections_) {
          // The whole range has to lie within one section. If several qualify, the last one is
          // taken.
          if (begin >= int64_t{s.offset} && begin + int64_t{size} <= int64_t{s.offset} + s.size()) holder = &s;
        }
        if (holder == nullptr) QXDK_CORRUPTED_QXM("Corrupted QXM?");
        crc = Crc32(holder->data->data() + (begin - holder->offset), size);
      }
    }
    CheckCrc("qxparam crc32 = ", crc, Field<uint32_t>(*record.data, offsetof(ModelRecord, param_crc)));
  }
}

void QxmBuilder::EmitFile(uint32_t march, const std::function<void(const uint8_t*, size_t)>& emit) const {
  const uint64_t h = HeaderSize();
  const uint64_t buffer_size = h + data_size_;
  const size_t models = names_.size();
  // Header and tables.
  std::vector<uint8_t> head(h, 0);
  QxmHeader header{};
  qxrtInternalGetVersionInfo(&header.version);
  header.table_offset = kQxmTableOffset;
  // Counts the header and the data area but not the magic. Offset32 also stops a file whose
  // sections fit in 32 bits but whose total with the header does not.
  header.byte_size_after_magic = Offset32(buffer_size);
  header.model_count = static_cast<uint32_t>(models);
  // One byte less than the field at most, so a long tag is cut and the zeroed last byte still ends
  // it.
  std::memcpy(header.tag, tag.data(), std::min<size_t>(tag.size(), sizeof(header.tag) - 1));
  std::memcpy(head.data(), &header, sizeof header);
  for (size_t i = 0; i < models; ++i) {
    const QxmSection& record = SectionOf(kSectionRecord, i);
    // Positions in the tables count from the end of the magic, so the header size is added to the
    // data-area offset.
    const uint64_t at = h + record.offset;
    const uint64_t name_at =
        at + static_cast<uint64_t>(Field<int32_t>(*record.data, offsetof(ModelRecord, name_offset)));
    std::memcpy(head.data() + kQxmTableOffset + 8 * i, &at, 8);
    // All record positions come first, then all name positions: with three models, model 1 has its
    // record entry at byte 8 of the tables and its name entry at byte 32.
    std::memcpy(head.data() + kQxmTableOffset + 8 * (models + i), &name_at, 8);
  }
  // Runs before the first emit, so a checksum mismatch is reported before the receiver has been
  // given a byte.
  CheckFile();
  // The sections in the order of their offsets; shared parameters once.
  std::vector<const QxmSection*> order;
  for (const QxmSection& s : sections_) {
    if (s.size() != 0) order.push_back(&s);
  }
  // At equal offsets the larger section goes first, so that the skip below drops the ones it
  // covers instead of cutting it short.
  std::stable_sort(order.begin(), order.end(), [](const QxmSection* a, const QxmSection* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->size() > b->size();
  });
  const std::vector<uint8_t> magic = MakeQxmMagic(march);
  emit(magic.data(), magic.size());
  emit(head.data(), head.size());
  static const std::vector<uint8_t> zeros(kA64, 0);
  const auto pad_to = [&](uint64_t& pos, uint64_t to) {
    // Gaps can be longer than the block of zeros, so they are filled in several pieces.
    while (pos < to) {
      const uint64_t n = std::min<uint64_t>(to - pos, zeros.size());
      emit(zeros.data(), n);
      pos += n;
    }
  };
  uint64_t pos = 0;  // in the data area
  for (const QxmSection* s : order) {
    // Position 0 is the start of the data area, not of the file, matching the section offsets.
    if (uint64_t{s->offset} + s->size() <= pos) continue;  // a shared section already written
    pad_to(pos, s->offset);
    emit(s->data->data(), s->size());
    pos += s->size();
  }
  // Fills up to the aligned end, so the bytes emitted after the magic add up to the size stated in
  // the header.
  pad_to(pos, data_size_);
}

std::vector<uint8_t> QxmBuilder::BuildFile(uint32_t march) const {
  std::vector<uint8_t> file;
  file.reserve(FileSize());
  // Appends each piece in the order it comes; the pieces carry no positions, so order alone
  // decides where they land.
  EmitFile(march, [&file](const uint8_t* bytes, size_t size) { file.insert(file.end(), bytes, bytes + size); });
  return file;
}

void WritePackedModelFile(const std::string& path, const QxmBuilder& builder, uint32_t march) {
  // The checks first: a failed one leaves no file behind.
  builder.CheckFile();
  // The temporary file sits next to the target, so the rename stays within one directory and
  // readers of path do not see a half-written file. The process id keeps two processes from
  // writing to the same temporary file.
  const std::string temporary = path + ".tmp" + std::to_string(getpid());
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) {
    ReportErrorAndExit("can not open ", path, " for writing. ", std::strerror(errno));
  }
  bool written = true;
  int write_errno = 0;
  builder.EmitFile(march, [&](const uint8_t* bytes, size_t size) {
    // After the first failure later pieces are ignored, which keeps the errno of the original
    // cause.
    if (written && std::fwrite(bytes, 1, size, out) != size) {
      written = false;
      write_errno = errno;
    }
  });
  // Closing flushes what is still buffered, so a full disk may show up only here. errno is saved
  // at once, before another call can change it.
  const bool closed = std::fclose(out) == 0;
  const int close_errno = errno;
  // The order matters: the rename is tried only after every write and the close succeeded, so a
  // failed write leaves an existing file at path untouched.
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    // Picks the error of the step that failed first, and does so before remove can overwrite
    // errno. If no step set one, EIO is reported.
    const int error = !written ? write_errno : !closed ? close_errno : errno;
    std::remove(temporary.c_str());
    ReportErrorAndExit("can not write ", path, ": ", std::strerror(error != 0 ? error : EIO));
  }
}

}  // namespace qxdk
