// A one-model packed model rebuilt with new descriptions and feature names: its record taken apart
// into the writer's description, the texts and entries carried over or replaced, laid out again
// and added with its regions to a fresh packed model.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "common/report.h"
#include "common/startup.h"
#include "qxm/qx_desc.h"
#include "qxm/qxm_builder.h"
#include "qxm/qxm_image.h"
#include "runtime/base/crc32.h"
#include "runtime/model/qxm_records.h"
#include "tools/attach/attach_tool.h"

namespace qxdk {

namespace {

// 0xE0 and 0xC0 do not fit a signed char, so without the casts the braces would reject them as
// narrowing where char is signed.
constexpr char kBinaryTag[4] = {'b', 'I', 'n', static_cast<char>(0xE0)};
constexpr char kTextTag[4] = {'t', 'X', 't', static_cast<char>(0xC0)};

// The copy goes through memcpy, so `at` need not be aligned for T. The caller names T, since its
// size decides how many bytes are overwritten.
template <typename T>
void Store(void* base, size_t at, T v) {
  std::memcpy(static_cast<uint8_t*>(base) + at, &v, sizeof v);
}

// The length is given explicitly, so zero bytes inside the number are kept.
std::string U32Bytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A block is a 12-byte head (tag, data size, CRC32 of the data alone) and then the data: a text of
// 5 bytes becomes a block of 17 bytes whose size field says 5.
std::string Block(const char* tag, const std::string& data) {
  return std::string(tag, 4) + U32Bytes(static_cast<uint32_t>(data.size())) +
         U32Bytes(Crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size())) + data;
}

// A stored description at record-relative `offset`: a block whole, or a NUL-terminated text.
std::string StoredDescription(const QxmRecordView& record, int64_t offset, const char* field) {
  const uint8_t* head = record.Zone(offset, 1, 1, field);
  // The 12 head bytes must lie inside the record before memcmp may read four of them; a short text
  // near the record's end therefore falls through to the text case.
  if (offset >= 0 && static_cast<uint64_t>(offset) + 12 <= record.size() &&
      (std::memcmp(head, kBinaryTag, 4) == 0 || std::memcmp(head, kTextTag, 4) == 0)) {
    const uint32_t size = record.U32(static_cast<uint64_t>(offset) + 4, field);
    const uint8_t* block = record.Zone(offset, 12 + uint64_t{size}, 1, field);
    // The head is copied with the data, so a carried-over block keeps its stored size and CRC.
    return std::string(reinterpret_cast<const char*>(block), 12 + size);
  }
  return record.Text(offset, field);
}

// The block a document entry gives: "string" holds the text, "binary" names the file.
std::string NewDescription(const nlohmann::json& entry, const std::string& name) {
  // A missing desc_type makes at() throw; one that is not a string becomes empty here and ends in
  // the error at the bottom, which prints it as JSON.
  const std::string type = entry.at("desc_type").is_string() ? entry["desc_type"].get<std::string>() : "";
  if (type == "binary") {
    const std::string path = entry.at("desc").get<std::string>();
    errno = 0;
    // Opened at the end so that tellg gives the size; the seek back must come before the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) ReportErrorAndExit("desc_binary file ", path, " not exist, please check! ", StreamErrorText(in, errno));
    const std::streamoff size = in.tellg();
    std::string data(static_cast<size_t>(size < 0 ? 0 : size), '\0');
    in.seekg(0);
    errno = 0;
    if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
      ReportErrorAndExit("Fail to read ", data.size(), " bytes from ", path, " ", StreamErrorText(in, errno));
    }
    return Block(kBinaryTag, data);
  }
  if (type == "string") return Block(kTextTag, entry.at("desc").get<std::string>());
  ReportErrorAndExit(name, " desc_type Error! expected string or binary. you provide ", entry.at("desc_type").dump());
}

}  // namespace

// Copies the old record's structures into a QxDesc and overwrites their offset fields with
// references, each naming a text or a zone and a position in it. Running counts recompute those
// positions in the order the old record stores its data. AssignZones and ToBinary come last, once
// all contents are in. `document` must already be flattened by NormaliseDescriptionDocument, with
// features directly under their model.
std::vector<uint8_t> AttachDescriptions(const std::vector<uint8_t>& file, const nlohmann::json& document) {
  if (file.size() < kQxmMagicBytes) QXDK_INTERNAL_ERROR("Get name of 0th model failed.");
  const QxmImageReader reader(file.data() + kQxmMagicBytes, file.size() - kQxmMagicBytes);
  if (reader.model_count() == 0) QXDK_INTERNAL_ERROR("Get name of 0th model failed.");
  // The name offsets follow a table of 8 bytes per model: with 3 models they begin 24 bytes after
  // table_offset.
  const uint64_t names_at = uint64_t{reader.table_offset()} + 8 * uint64_t{reader.model_count()};
  uint64_t name_offset;
  std::memcpy(&name_offset, reader.Bytes(names_at, 8, "model name table", 0), 8);
  const std::string name =
      std::string(reinterpret_cast<const char*>(reader.Bytes(name_offset, 1, "model name", 0)),
                  strnlen(reinterpret_cast<const char*>(reader.data() + name_offset), reader.size() - name_offset));
  // Finds the first record with this name; with one model the loop body never runs and the index
  // stays 0.
  uint32_t model = 0;
  while (model + 1 < reader.model_count() && reader.Record(model).Name() != name) ++model;
  const QxmRecordView record = reader.Record(model);
  if (!record.extended()) ReportOutsideQxm("model info extension", model);

  const uint32_t major = record.U32(436, "compiler version");
  const uint32_t minor = record.U32(440, "compiler version");
  const uint32_t patch = record.U32(444, "compiler version");
  // Major, minor and patch are compared in turn: 3.26.0 is refused, while 3.26.1, 3.27.0 and 4.0.0
  // pass.
  if (major < 3 || (major == 3 && (minor < 26 || (minor == 26 && patch < 1)))) {
    ReportErrorAndExit("the compiler version of qxm file must be no lower than 3.26.1,but ",
                       record.Text(404, "compiler version"), " provided.");
  }

  const nlohmann::json& models = document.at("models");
  // Null when the document has no entry for this model; the stored texts and names are then
  // carried over. operator[] on a const object needs the key to exist, so contains comes first.
  const nlohmann::json* own = models.is_object() && models.contains(name) ? &models[name] : nullptr;

  QxDesc d;
  // Fields that nothing below overwrites keep their old values through this copy. From here on old
  // offsets are read from `record`, while `r` fills up with references.
  std::memcpy(&d.record, record.data(), sizeof(ModelRecord));
  ModelRecord& r = d.record;
  const auto string_field = [&](size_t field, const std::string& text) {
    Store<int32_t>(&r, field, d.AddStringReference(text));
  };
  const auto reference = [&](void* base, size_t field, uint32_t zone, uint64_t offset) {
    // AddReference is given a 32-bit position, so a larger one is reported before the cast could
    // cut it.
    if (offset > 0xFFFFFFFFu) ReportOutsideQxm("zone offset", model);
    Store<int32_t>(base, field, static_cast<int32_t>(d.AddReference(zone, static_cast<uint32_t>(offset))));
  };
  string_field(128, name);
  for (size_t field : {140, 144, 148, 152}) string_field(field, record.Text(record.I32(field, "text offset"), "text"));
  // These fields refer to the start of a zone, hence position 0. Field numbers on r.extend count
  // from the extension, not from the record.
  reference(&r, 164, kZoneInstructions, 0);
  reference(&r, 180, kZoneDynamic, 0);
  reference(&r, 188, kZoneParams, 0);
  reference(&r, 200, kZoneDebug, 0);
  reference(&r, 216, kZoneFeatureHandles, 0);
  reference(&r, 224, kZoneFeatureInfos, 0);
  reference(&r, 232, kZoneSegments, 0);
  reference(&r.extend, 8, kZoneSegmentExtends, 0);
  reference(&r, 240, kZoneFunccalls, 0);
  reference(&r.extend, 20, kZoneFunccallExtends, 0);
  reference(&r.extend, 28, kZoneFeatureInfoExtends, 0);
  reference(&r, 248, kZoneValues, 0);
  reference(&r, 256, kZoneStrings, 0);
  reference(&r, 264, kZoneTables, 0);

  // An entry may leave out desc, and the stored description then stays; with desc, desc_type is
  // required.
  if (own != nullptr && own->contains("desc")) {
    if (!own->contains("desc_type")) QXDK_CORRUPTED_QXM("json has no key :desc_type.");
    string_field(344, NewDescription(*own, name));
  } else {
    string_field(344, StoredDescription(record, record.I32(344, "model description offset"), "model description"));
  }
  string_field(348, record.Text(record.I32(348, "reserved text offset"), "reserved text"));

  // Features.
  const uint32_t feature_count = record.U32(228, "feature info count");
  const int32_t infos_at = record.I32(224, "feature info offset");
  const uint8_t* infos = record.Zone(infos_at, feature_count, sizeof(FeatureInfo), "feature infos");
  const int32_t extends_at = record.I32(448 + 28, "feature info extend offset");
  std::set<std::string> names;
  for (uint32_t i = 0; i < feature_count; ++i) {
    FeatureInfo f;
    // Offsets in a feature entry count from the entry's own first byte: entry 2 of a table at 1000
    // has its base at 1200.
    const int64_t entry_at = int64_t{infos_at} + 100 * int64_t{i};
    std::memcpy(&f, infos + 100 * uint64_t{i}, sizeof f);
    const std::string current = record.Text(entry_at + f.name_offset, "feature name");
    // A feature with neither of these flag bits does not enter its stored name in the set, so such
    // names may repeat.
    const bool named = (f.flags & 0x06) != 0;
    bool duplicate = false;
    if (named) duplicate = !names.insert(current).second;
    const nlohmann::json* entry = own != nullptr && own->contains(current) ? &(*own)[current] : nullptr;
    if (entry != nullptr && entry->contains("new_name")) {
      const std::string renamed = entry->at("new_name").get<std::string>();
      // A named feature whose new_name equals its current name also ends here, because the current
      // name was inserted just above.
      if (names.count(renamed) != 0) {
        ReportErrorAndExit("cannot have duplicate feature name in a model, but \"", renamed, "\" is repeated");
      }
      names.insert(renamed);
      // The old name is given up after the new one is in. erase returns 0 if the old name was not
      // in the set, as can happen for a feature without the flag bits.
      if (names.erase(current) == 0) QXDK_CORRUPTED_QXM("");
      if (renamed.empty()) QXDK_CORRUPTED_QXM(" new_name Error! new_name is empty.");
      WarnOnce("INFO: ", "Update feature name from \"", current, "\" to \"", renamed, "\"");
      Store<int32_t>(&f, 0, d.AddStringReference(renamed));
    } else {
      // Reported only for a feature that keeps its name, since a renamed one gives the clashing
      // name up. Swapping a and b thus passes: when the second feature, b, comes up, b is already
      // taken but a is free.
      if (duplicate)
        ReportErrorAndExit("cannot have duplicate feature name in a model, but \"", current, "\" is repeated");
      Store<int32_t>(&f, 0, d.AddStringReference(current));
    }
    reference(&f, 8, kZoneFixedPart, 0);
    const int32_t values = f.values_offset;
    if (values <= 0) QXDK_CORRUPTED_QXM("feature_infos[" + std::to_string(i) + "] <= 0 ?");
    int64_t length = 0;
    // The length follows from where the next run begins. The next entry's offset counts from that
    // entry, 100 bytes further on, hence the + 100: offsets 560 here and 500 there give 40 bytes.
    // The last run is bounded by the string zone.
    if (i + 1 < feature_count) {
      int32_t next;
      std::memcpy(&next, infos + 100 * uint64_t{i + 1} + 12, 4);
      length = int64_t{next} - values + 100;
    } else {
      length = int64_t{record.I32(256, "string offset")} - infos_at - 100 * int64_t{i} - values;
    }
    if (length < 0) ReportOutsideQxm("quantisation values", model);
    const uint8_t* value_bytes =
        record.Zone(entry_at + values, static_cast<uint64_t>(length), 1, "quantisation values");
    // The reference takes value_bytes before it grows, so it names the start of this run. The
    // position then moves on in multiples of 4: a run of 6 bytes counts as 8.
    reference(&f, 12, kZoneValues, d.value_bytes);
    d.value_runs.emplace_back(value_bytes, value_bytes + length);
    d.value_bytes += static_cast<uint32_t>((length + 3) / 4 * 4);

    FeatureInfoExtend e{};
    if (extends_at != 0) {
      // The table's offset counts from the extension at byte 448 of the record. Without a table
      // the entry stays all zero.
      const int64_t e_at = 448 + int64_t{extends_at} + 128 * int64_t{i};
      std::memcpy(&e, record.Zone(e_at, 1, sizeof e, "feature info extends"), sizeof e);
      const int32_t dims = e.real_dims_offset;
      const int32_t strides = e.real_strides_offset;
      // Cleared first, so that a feature whose dimensions are not carried over keeps no offset of
      // the old layout.
      e.real_dims_offset = e.real_strides_offset = 0;
      if (named && dims != 0) {
        const auto* p = record.Zone(e_at + dims, e.real_dim_count, 4, "real dimensions");
        std::vector<uint32_t> words(e.real_dim_count);
        std::memcpy(words.data(), p, 4 * words.size());
        reference(&e, 12, kZoneTables, d.AddTableWords(words));
        if (strides != 0) {
          const auto* q = record.Zone(e_at + strides, e.real_dim_count, 4, "real strides");
          std::memcpy(words.data(), q, 4 * words.size());
          reference(&e, 16, kZoneTables, d.AddTableWords(words));
        }
      }
    }
    d.feature_extends.push_back(e);

    if (entry != nullptr) {
      // Unlike the model's entry, a feature's entry must give both keys, even if it is there for
      // new_name alone.
      if (!entry->contains("desc_type")) QXDK_CORRUPTED_QXM("json has no key :desc_type.");
      if (!entry->contains("desc")) QXDK_CORRUPTED_QXM("json has no key :desc.");
      Store<int32_t>(&f, 96, d.AddStringReference(NewDescription(*entry, current)));
    } else {
      // Offset 0 stands for no description and gives an empty text. `f` still holds the old offset
      // here, as field 96 is overwritten afterwards.
      const std::string stored =
          f.description_offset == 0 ? std::string()
                                    : StoredDescription(record, entry_at + f.description_offset, "feature description");
      Store<int32_t>(&f, 96, d.AddStringReference(stored));
    }
    d.features.push_back(f);
  }

  // Handles and the head's handle lists.
  const uint32_t handle_count = record.U32(220, "feature count");
  const uint8_t* handles = record.Zone(record.I32(216, "feature handle offset"), handle_count, 8, "feature handles");
  d.feature_handles.resize(handle_count);
  std::memcpy(d.feature_handles.data(), handles, 8 * uint64_t{handle_count});
  uint64_t w = 0;
  // `w` counts the handles passed so far: after lists of 2 and 1 handles, the third list starts at
  // byte 24. The segments go on from where the fifth list ends.
  for (size_t field : {272, 280, 288, 296, 304}) {
    reference(&r, field, kZoneFeatureHandles, 8 * w);
    w += record.U32(field + 4, "handle count");
  }

  // Segments with their calls.
  const uint32_t segment_count = record.U32(236, "segment count");
  const int32_t segments_at = record.I32(232, "segment info offset");
  // The segment extends begin at the next multiple of 16: 3 segments take 216 bytes, so the
  // extends start 224 bytes after the table's start.
  const int64_t seg_ext_at = segments_at + static_cast<int64_t>((72 * uint64_t{segment_count} + 15) / 16 * 16);
  uint64_t x = 0, y = 0, z = 4, calls = 0;
  uint32_t previous_n = 0;
  SegmentInfoExtend previous_ext{};
  for (uint32_t s = 0; s < segment_count; ++s) {
    const int64_t at = int64_t{segments_at} + 72 * int64_t{s};
    const int64_t ext_at = seg_ext_at + 260 * int64_t{s};
    SegmentInfo seg;
    SegmentInfoExtend ext;
    std::memcpy(&seg, record.Zone(at, 1, sizeof seg, "segment infos"), sizeof seg);
    std::memcpy(&ext, record.Zone(ext_at, 1, sizeof ext, "segment info extends"), sizeof ext);
    // The old offsets are needed throughout the loop body, while seg and ext fill up with
    // references.
    const SegmentInfo original = seg;
    const SegmentInfoExtend original_ext = ext;
    Store<int32_t>(&seg, 0, d.AddStringReference(record.Text(at + original.name_offset, "segment name")));
    reference(&seg, 4, kZoneFixedPart, 0);
    const uint32_t call_count = original.funccall_count;
    bool dynamic_first = false;
    if (call_count > 0) {
      // The first call's flag decides for the whole segment which zone holds its instructions; a
      // segment without calls counts as not dynamic.
      dynamic_first = record.U8(static_cast<uint64_t>(at + original.funccalls_offset) + 1204, "funccall flag") != 0;
    }
    uint32_t inst_zone = kZoneInstructions;
    uint64_t inst_origin = x;
    if (!dynamic_first) {
      x += original.inst_bytes;
    } else {
      inst_zone = kZoneDynamic;
      // The old offset is made record-relative and the old dynamic zone's start taken off, which
      // leaves the position inside that zone. `x` does not move for such a segment.
      const int64_t q = at + original.inst_offset - record.I32(180, "dynamic offset");
      if (q < 0) ReportOutsideQxm("segment instructions", model);
      inst_origin = static_cast<uint64_t>(q);
    }
    reference(&seg, 16, inst_zone, inst_origin);
    // Kept as the segment's origin, because dynamic calls move `y` on in the loop below.
    const uint64_t dynamic_origin = y;
    reference(&seg, 28, kZoneDynamic, y);
    const uint64_t debug_origin = z;
    reference(&seg, 32, kZoneDebug, z);
    z += original.debug_bytes;
    reference(&seg, 40, kZoneFeatureHandles, 8 * w);
    const uint64_t w2 = w + original.input_count;
    reference(&seg, 44, kZoneFeatureHandles, 8 * w2);
    reference(&seg, 56, kZoneFunccalls, 1208 * calls);
    reference(&ext, 24, kZoneFunccallExtends, 1024 * calls);
    for (uint32_t j = 0; j < call_count; ++j) {
      const int64_t call_rel = int64_t{original.funccalls_offset} + 1208 * int64_t{j};
      FunccallInfo call;
      FunccallInfoExtend call_ext;
      std::memcpy(&call, record.Zone(at + call_rel, 1, sizeof call, "funccall infos"), sizeof call);
      std::memcpy(&call_ext,
                  record.Zone(ext_at + original_ext.funccall_extends_offset + 1024 * int64_t{j}, 1, sizeof call_ext,
                              "funccall extends"),
                  sizeof call_ext);
      // A call's offsets count from the call and the segment's from the segment. With the call
      // 2208 bytes into the segment, a value of 300 and a segment offset of 2400, the data lies
      // 108 bytes into the segment's share; that distance is added to the share's new origin.
      const auto rebase = [&](size_t field, int32_t segment_field, uint32_t zone, uint64_t origin) {
        int32_t value;
        std::memcpy(&value, reinterpret_cast<const uint8_t*>(&call) + field, 4);
        const int64_t distance = call_rel + value - segment_field;
        if (int64_t(origin) + distance < 0) ReportOutsideQxm("funccall offset", model);
        reference(&call, field, zone, static_cast<uint64_t>(int64_t(origin) + distance));
      };
      rebase(0, original.inst_offset, inst_zone, inst_origin);
      rebase(16, original.debug_offset, kZoneDebug, debug_origin);
      rebase(12, original.dynamic_data_offset, kZoneDynamic, dynamic_origin);
      if (call.is_dynamic != 0) y += 8 * uint64_t{call.inst_count};
      d.funccalls.push_back(call);
      d.funccall_extends.push_back(call_ext);
    }
    calls += call_count;
    // Cut to whole words: 10 bytes become 8.
    const uint32_t table_bytes = original.cache_table_bytes / 4 * 4;
    std::vector<uint32_t> table(table_bytes / 4);
    if (!table.empty()) {
      std::memcpy(table.data(), record.Zone(at + original.cache_table_offset, table_bytes, 1, "cache table"),
                  table_bytes);
    }
    reference(&seg, 64, kZoneTables, d.AddTableWords(table));
    w = w2 + original.output_count;
    uint32_t dynamic_n;
    std::memcpy(&dynamic_n, reinterpret_cast<const uint8_t*>(&original_ext) + 8, 4);
    // A segment with the same number as the one just before it shares that segment's ROIs. The
    // first segment has to be tested apart, because previous_n starts as 0, which may also be its
    // number.
    if (s == 0 || dynamic_n != previous_n) {
      reference(&ext, 12, kZoneRois, sizeof(RoiEntry) * d.rois.size());
      reference(&ext, 16, kZoneFeatureHandles, 8 * w);
      const uint8_t* rois =
          record.Zone(ext_at + original_ext.rois_offset, original_ext.roi_count, sizeof(RoiEntry), "rois");
      for (uint32_t k = 0; k < original_ext.roi_count; ++k) {
        RoiEntry roi;
        std::memcpy(&roi, rois + sizeof(RoiEntry) * k, sizeof roi);
        d.rois.push_back(roi);
      }
      w += original_ext.roi_count;
    } else {
      // previous_ext was saved after its references were stored, so these are already new ones.
      // `w` stays put, as no further ROI handles are passed.
      ext.rois_offset = previous_ext.rois_offset;
      ext.roi_inputs_offset = previous_ext.roi_inputs_offset;
      ext.roi_count = previous_ext.roi_count;
    }
    previous_n = dynamic_n;
    previous_ext = ext;
    d.segments.push_back(seg);
    d.segment_extends.push_back(ext);
  }
  (void)x;

  // Taken once all texts, values and tables are added; anything added later would be missing from
  // the totals in the record.
  r.string_bytes = d.string_bytes;
  r.value_bytes = d.value_bytes;
  r.table_bytes = d.table_bytes;
  r.record_size = d.BinarySize();
  d.AssignZones();
  std::vector<uint8_t> binary(d.BinarySize(), 0);
  d.ToBinary(binary.data());

  // Reads the old record's fields, since those of `r` no longer hold offsets into the file.
  const auto region = [&](uint32_t offset_field, uint32_t size_field, const char* field) {
    const uint32_t size = record.U32(size_field, field);
    const uint64_t offset = reader.RegionOffset(model, offset_field, size, field);
    const uint8_t* bytes = reader.Bytes(offset, size, field, model);
    return std::vector<uint8_t>(bytes, bytes + size);
  };
  std::vector<uint8_t> inst = region(164, 172, "instruction region");
  std::vector<uint8_t> params = region(188, 192, "parameter region");
  std::vector<uint8_t> debug = region(200, 204, "debug region");
  std::vector<uint8_t> dynamic = region(180, 324, "dynamic region");
  QxmBuilder out;
  out.AddModelFromPieces(std::move(binary), std::move(inst), std::move(params), std::move(debug), std::move(dynamic),
                         false, true);
  std::vector<uint8_t> result(kQxmMagicBytes + out.GetSerializedSize(), 0);
  // The magic comes from the input file unchanged, and the serialised image follows it.
  std::copy(file.begin(), file.begin() + kQxmMagicBytes, result.begin());
  out.Serialize(result.data() + kQxmMagicBytes);
  return result;
}

}  // namespace qxdk
