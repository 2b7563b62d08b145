// Small packed models and compiled-model pieces for the tests of the packed-model tools.
#include "testsupport/qxm/packed_models.h"

#include <algorithm>
#include <cstdio>

#include "qxm/qx_desc.h"
#include "runtime/base/crc32.h"
#include "runtime/base/element_type.h"
#include "runtime/base/version.h"
#include "runtime/model/qxm_records.h"

namespace qxdk::packed_test {

namespace {

// Builds small models in memory and finds its way through the results. The stream functions encode
// parameter offsets into 8-byte instruction words and decode them again. MakeRecord describes a
// Model through a QxDesc and serialises it; Add and MakeFile hand that record and the model's
// streams to a QxmBuilder, while MakePieces wraps the same bytes as five separate files. The
// functions ending in OffsetIn follow the offsets stored in a finished file, so a test can read or
// change one entry in place.
void PutWords(std::vector<uint8_t>& bytes, uint32_t w0, uint32_t w1) {
  const size_t at = bytes.size();
  bytes.resize(at + 8);
  Put(bytes, at, w0);
  Put(bytes, at + 4, w1);
}

// Byte 0 stays '#', bytes 1 to 3 take the march code from its lowest byte up, and the letters
// start at byte 4. With kMarchQ7A (0x413751) and "qxdesc" this gives "#Q7Aqxdesc######". At most
// 12 letters fit.
std::vector<uint8_t> Magic(uint32_t march, const std::string& letters) {
  std::vector<uint8_t> magic(16, '#');
  for (size_t i = 0; i < 3; ++i) magic[1 + i] = static_cast<uint8_t>(march >> (8 * i));
  for (size_t i = 0; i < letters.size(); ++i) magic[4 + i] = static_cast<uint8_t>(letters[i]);
  return magic;
}

std::vector<uint8_t> WithMagic(uint32_t march, const std::string& letters, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> file = Magic(march, letters);
  file.insert(file.end(), bytes.begin(), bytes.end());
  return file;
}

}  // namespace

// Each offset takes three words and the end takes one, so two offsets give 7 words or 56 bytes; a
// Call over the stream needs that word count. The register number has three bits, so `reg` must be
// at most 7 or it runs into the field above it.
std::vector<uint8_t> FirstGenerationStream(uint32_t reg, const std::vector<uint32_t>& offsets, bool q7) {
  const uint32_t shift = q7 ? 3 : 2;
  std::vector<uint8_t> bytes;
  for (uint32_t offset : offsets) {
    // The offset is split over both words: its low 6 bits go to the top of the first, the other 26
    // to the bottom of the second. 0x1234 becomes 0x34 and 0x48.
    PutWords(bytes, reg << shift | 4u << (shift + 3) | (offset & 0x3F) << 26, ((offset >> 6) & 0x3FFFFFF) | 1u << 26);
    PutWords(bytes, 0, 32u << 26);
    PutWords(bytes, 0, 8u << 26 | 1u << 25);
  }
  PutWords(bytes, 0, 9u << 26);
  return bytes;
}

// The offset is stored in units of 16 bytes, so its low four bits are lost unless it is a multiple
// of 16. The register has bits 12 to 15, so `reg` must be at most 15. Offset 0x120 through
// register 2 gives 0x122155.
std::vector<uint8_t> SecondGenerationStream(uint32_t reg, const std::vector<uint32_t>& offsets) {
  std::vector<uint8_t> bytes;
  for (uint32_t offset : offsets) {
    // The offset field starts at bit 16 and can reach past bit 31, hence the 64-bit arithmetic
    // before the split into two words.
    const uint64_t w = 341 | uint64_t{reg} << 12 | uint64_t{offset >> 4} << 16;
    PutWords(bytes, static_cast<uint32_t>(w), static_cast<uint32_t>(w >> 32));
  }
  return bytes;
}

// The inverse of FirstGenerationStream. `q7` must match the value used for writing, since it moves
// the register field by one bit.
std::vector<int32_t> FirstGenerationOffsets(const uint8_t* bytes, size_t size, uint32_t reg, bool q7) {
  const uint32_t shift = q7 ? 3 : 2;
  std::vector<int32_t> offsets;
  // A tail shorter than 8 bytes is ignored, and an empty stream gives no offsets.
  for (size_t k = 0; k + 8 <= size; k += 8) {
    uint32_t w0, w1;
    std::memcpy(&w0, bytes + k, 4);
    std::memcpy(&w1, bytes + k + 4, 4);
    // Only words with 1 in their top six bits carry an offset; the load, check and return words
    // have 32, 8 and 9 there and are skipped.
    if (w1 >> 26 != 1 || ((w0 >> shift) & 7) != reg) continue;
    offsets.push_back(static_cast<int32_t>((w0 >> 26) | (w1 & 0x3FFFFFF) << 6));
  }
  return offsets;
}

// Unlike the first-generation reader this one does not look at the register, so offsets through
// different registers come back in one list. It accepts three operation codes, although
// SecondGenerationStream writes only 341.
std::vector<int32_t> SecondGenerationOffsets(const uint8_t* bytes, size_t size) {
  std::vector<int32_t> offsets;
  for (size_t k = 0; k + 8 <= size; k += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + k, 8);
    const uint64_t op = w & 0x7FF;
    if (op == 341 || op == 342 || op == 357)
      offsets.push_back(static_cast<int32_t>(static_cast<uint32_t>((w >> 16) << 4)));
  }
  return offsets;
}

// The values wrap at 256: size 8 from seed 250 gives 250 to 255, then 0 and 1.
std::vector<uint8_t> Blob(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return bytes;
}

// Works in three steps: the fixed fields, then the feature, segment and call entries, then the
// counts, zones and bytes. A reference names a zone and a byte position inside it, so it can be
// added before the zone has its entries.
std::vector<uint8_t> MakeRecord(const Model& m) {
  QxDesc desc;
  // A reference into `desc`, so whatever is set through `r` up to ToBinary ends up in the written
  // record.
  ModelRecord& r = desc.record;
  r.name_offset = desc.AddStringReference(m.name);
  r.march = m.march;
  std::memcpy(r.extension_mark, kModelInfoExtensionMark, 3);
  r.extend.head_magic = kModelInfoExtendHeadMagic;
  r.extend.size = sizeof(ModelInfoExtend);
  r.extend.tail_magic = kModelInfoExtendTailMagic;
  qxrtInternalGetVersionInfo(&r.version);
  // Only the major number decides: {0, 5, 1} keeps the running version. The override has to follow
  // the call above, which fills the version; {2, 3, 4} also sets the text "2.3.4".
  if (m.compiler[0] != 0) {
    r.version.compiler_major = m.compiler[0];
    r.version.compiler_minor = m.compiler[1];
    r.version.compiler_patch = m.compiler[2];
    std::snprintf(r.version.compiler_text, sizeof r.version.compiler_text, "%u.%u.%u", m.compiler[0], m.compiler[1],
                  m.compiler[2]);
  }
  r.options_offset = desc.AddStringReference("--march test");
  r.compiler_version_offset = desc.AddStringReference(m.compiler_build);
  r.model_file_offset = desc.AddStringReference(m.name + ".json");
  r.param_file_offset = desc.AddStringReference("");
  r.reserved_text_offset = desc.AddStringReference("");
  r.description_offset = desc.AddStringReference(m.description);
  r.inst_offset = static_cast<int32_t>(desc.AddReference(kZoneInstructions, 0));
  r.inst_size = static_cast<uint32_t>(m.inst.size());
  // The checksums cover the bare streams, without the 16-byte magic that MakePieces puts in front.
  r.inst_crc = Crc32(m.inst.data(), m.inst.size());
  r.dynamic_offset = static_cast<int32_t>(desc.AddReference(kZoneDynamic, 0));
  r.dynamic_size = static_cast<uint32_t>(m.dynamic.size());
  r.dynamic_crc = Crc32(m.dynamic.data(), m.dynamic.size());
  r.param_offset = static_cast<int32_t>(desc.AddReference(kZoneParams, 0));
  r.param_size = static_cast<uint32_t>(m.params.size());
  r.param_crc = Crc32(m.params.data(), m.params.size());
  r.debug_offset = static_cast<int32_t>(desc.AddReference(kZoneDebug, 0));
  r.debug_size = static_cast<uint32_t>(m.debug.size());
  r.debug_crc = Crc32(m.debug.data(), m.debug.size());
  r.feature_handles_offset = static_cast<int32_t>(desc.AddReference(kZoneFeatureHandles, 0));
  r.feature_info_offset = static_cast<int32_t>(desc.AddReference(kZoneFeatureInfos, 0));
  r.segments_offset = static_cast<int32_t>(desc.AddReference(kZoneSegments, 0));
  r.extend.segment_extends_offset = static_cast<int32_t>(desc.AddReference(kZoneSegmentExtends, 0));
  r.funccalls_offset = static_cast<int32_t>(desc.AddReference(kZoneFunccalls, 0));
  r.extend.funccall_extends_offset = static_cast<int32_t>(desc.AddReference(kZoneFunccallExtends, 0));
  r.extend.feature_extends_offset = static_cast<int32_t>(desc.AddReference(kZoneFeatureInfoExtends, 0));
  r.values_offset = static_cast<int32_t>(desc.AddReference(kZoneValues, 0));
  r.strings_offset = static_cast<int32_t>(desc.AddReference(kZoneStrings, 0));
  r.tables_offset = static_cast<int32_t>(desc.AddReference(kZoneTables, 0));

  // Inputs, outputs, then the parameter features; each with one quantisation value.
  std::vector<FeatureInfo> features;
  // `names` and `descriptions` run parallel to `features`, so each loop below must push to all
  // three; the numbering loop reads them by the same index.
  std::vector<std::string> names;
  std::vector<std::string> descriptions;
  for (size_t i = 0; i < m.inputs.size(); ++i) {
    FeatureInfo f{};
    f.region_type = 1;
    f.flags = 0x02;
    if (i < m.input_dims.size()) std::copy(m.input_dims[i].begin(), m.input_dims[i].end(), f.valid_dims);
    features.push_back(f);
    names.push_back(m.inputs[i]);
    descriptions.push_back(i < m.input_descriptions.size() ? m.input_descriptions[i] : "");
  }
  for (const std::string& name : m.outputs) {
    FeatureInfo f{};
    f.region_type = 2;
    features.push_back(f);
    names.push_back(name);
    descriptions.emplace_back();
  }
  for (const ParamFeature& p : m.param_features) {
    FeatureInfo f{};
    f.region_type = kFeatureParamRegion;
    f.region_offset = p.offset;
    // With int8 elements the channel count equals the byte size.
    f.size_c = p.size;
    f.element_type = ELEMENT_TYPE_INT8;
    f.flags = 0x08;
    features.push_back(f);
    // The feature is already in the list, so the number counts from 1 over inputs and outputs too:
    // after one input and one output the first parameter feature is "p3".
    names.push_back("p" + std::to_string(features.size()));
    descriptions.emplace_back();
  }
  for (size_t i = 0; i < features.size(); ++i) {
    FeatureInfo& f = features[i];
    f.feature_id = static_cast<uint32_t>(i);
    f.name_offset = desc.AddStringReference(names[i]);
    f.record_offset = static_cast<int32_t>(desc.AddReference(kZoneFixedPart, 0));
    // Must be taken before value_bytes grows, as it is the start of this feature's 4 bytes:
    // feature 2 gets position 8.
    f.values_offset = static_cast<int32_t>(desc.AddReference(kZoneValues, desc.value_bytes));
    // The run starts with the feature's index, which tells the values of different features apart
    // up to 256 features.
    desc.value_runs.push_back({static_cast<uint8_t>(i), 0, 0, 0});
    desc.value_bytes += 4;
    f.description_offset = desc.AddStringReference(descriptions[i]);
    for (uint32_t& d : f.aligned_dims) d = 1;
    desc.feature_handles.push_back(0x1000 + i);
    desc.features.push_back(f);
    FeatureInfoExtend e{};
    e.head_magic = kFeatureInfoExtendHeadMagic;
    e.size = 128;
    e.tail_magic = kFeatureInfoExtendTailMagic;
    desc.feature_extends.push_back(e);
  }
  // Inputs and outputs are neighbouring ranges of the handle zone, at 8 bytes a handle, in the
  // order the features were pushed. With one input, one output and two parameter features the
  // outputs start at 8, and the three lists below at 32, behind the last feature.
  r.inputs_offset = static_cast<int32_t>(desc.AddReference(kZoneFeatureHandles, 0));
  r.input_count = static_cast<uint32_t>(m.inputs.size());
  r.outputs_offset = static_cast<int32_t>(desc.AddReference(kZoneFeatureHandles, 8 * m.inputs.size()));
  r.output_count = static_cast<uint32_t>(m.outputs.size());
  const uint32_t all = static_cast<uint32_t>(features.size());
  r.intermediates_offset = static_cast<int32_t>(desc.AddReference(kZoneFeatureHandles, 8 * all));
  r.internals_offset = static_cast<int32_t>(desc.AddReference(kZoneFeatureHandles, 8 * all));
  r.constants_offset = static_cast<int32_t>(desc.AddReference(kZoneFeatureHandles, 8 * all));

  // Gives the position `8 * all` an entry to point at. It also makes feature_count one larger than
  // feature_info_count: 4 features have 5 handles.
  desc.feature_handles.push_back(0);
  const uint32_t slots = m.march == kMarchQ7 || m.march == kMarchQ7A ? 6 : 12;
  // A non-empty `segments` replaces `calls` altogether; the model's own `calls` are then not read.
  const std::vector<Segment> segments = m.segments.empty() ? std::vector<Segment>{Segment{0, m.calls}} : m.segments;
  uint32_t call_index = 0;
  uint32_t roi_index = 0;
  for (size_t k = 0; k < segments.size(); ++k) {
    const Segment& segment = segments[k];
    const bool cpu = segment.type != 0;
    SegmentInfo s{};
    s.name_offset = desc.AddStringReference(m.name + "_segment_" + std::to_string(k));
    s.record_offset = static_cast<int32_t>(desc.AddReference(kZoneFixedPart, 0));
    s.operator_type = segment.type;
    // The first call alone decides whether the segment is dynamic, while each call below still
    // picks its zone by its own flag.
    const bool dynamic_segment = !segment.calls.empty() && segment.calls[0].dynamic;
    const uint32_t zone = dynamic_segment ? kZoneDynamic : kZoneInstructions;
    uint32_t words = 0;
    for (const Call& c : segment.calls) words += c.words;
    // The one segment of `calls` covers the whole stream; a listed one its calls' words.
    const uint32_t first = m.segments.empty() || segment.calls.empty() ? 0 : 8 * segment.calls[0].first_word;
    s.inst_offset = static_cast<int32_t>(desc.AddReference(zone, first));
    // A listed segment is described by its first call's start and the sum of its calls' words,
    // which fits calls that lie back to back. Calls of 7 and 4 words from word 7 give start 56 and
    // 88 bytes.
    s.inst_bytes = dynamic_segment ? 0 : m.segments.empty() ? r.inst_size : 8 * words;
    s.dynamic_data_offset = static_cast<int32_t>(desc.AddReference(kZoneDynamic, 0));
    s.debug_offset = static_cast<int32_t>(desc.AddReference(kZoneDebug, 0));
    s.inputs_offset = static_cast<int32_t>(desc.AddReference(kZoneFeatureHandles, 0));
    s.outputs_offset = s.inputs_offset;
    // call_index counts over all segments and has not yet been advanced for this one, so it is the
    // index of the segment's first call. Without calls the position is where the next segment's
    // calls begin, with a count of 0.
    s.funccalls_offset = static_cast<int32_t>(
        desc.AddReference(kZoneFunccalls, call_index * static_cast<uint32_t>(sizeof(FunccallInfo))));
    s.funccall_count = static_cast<uint32_t>(segment.calls.size());
    s.cache_table_offset = static_cast<int32_t>(desc.AddReference(kZoneTables, 0));
    SegmentInfoExtend se{};
    se.head_magic = kSegmentInfoExtendHeadMagic;
    se.size = 260;
    se.rois_offset =
        static_cast<int32_t>(desc.AddReference(kZoneRois, roi_index * static_cast<uint32_t>(sizeof(RoiEntry))));
    se.roi_inputs_offset = static_cast<int32_t>(desc.AddReference(kZoneFeatureHandles, 8 * all));
    se.funccall_extends_offset =
        cpu ? 0
            : static_cast<int32_t>(desc.AddReference(kZoneFunccallExtends,
                                                     call_index * static_cast<uint32_t>(sizeof(FunccallInfoExtend))));
    // Accelerator segments have one ROI each and CPU segments none, so roi_index advances only for
    // the former and differs from `k` after a CPU segment.
    se.roi_count = cpu ? 0 : 1;
    se.tail_magic = kSegmentInfoExtendTailMagic;
    if (!cpu) {
      desc.rois.push_back(RoiEntry{{0, 0, 0, 0}, {1, 4, 4, 8}});
      ++roi_index;
    }
    for (const Call& c : segment.calls) {
      FunccallInfo call{};
      const uint32_t call_zone = c.dynamic ? kZoneDynamic : kZoneInstructions;
      call.inst_offset = static_cast<int32_t>(desc.AddReference(call_zone, 8 * c.first_word));
      call.is_dynamic = c.dynamic ? 1 : 0;
      call.core_index = c.core;
      call.debug_offset = static_cast<int32_t>(desc.AddReference(kZoneDebug, 0));
      call.jit_words_offset = static_cast<int32_t>(desc.AddReference(kZoneDynamic, 0));
      call.inst_count = c.words;
      call.inst_bytes = 8 * c.words;
      // Every slot gets type 3 first and the parameter registers are overwritten afterwards; the
      // other order would lose them. Register 2 on kMarchQ7A gives 3, 3, 6, 3, 3, 3. A register of
      // -1 leaves the slots as they are.
      for (uint32_t j = 0; j < slots; ++j) call.registers[j].type = 3;
      if (c.param_register >= 0) call.registers[c.param_register].type = 6;
      if (c.second_param_register >= 0) call.registers[c.second_param_register].type = 6;
      desc.funccalls.push_back(call);
      FunccallInfoExtend ce{};
      ce.head_magic = kFunccallInfoExtendHeadMagic;
      ce.size = 1024;
      ce.tail_magic = kFunccallInfoExtendTailMagic;
      // Pushed once per call, in step with `funccalls`, because call_index addresses both zones.
      desc.funccall_extends.push_back(ce);
      ++call_index;
    }
    desc.segments.push_back(s);
    desc.segment_extends.push_back(se);
  }
  // The record always holds its ROI zone, even when no segment refers to it.
  if (desc.rois.empty()) desc.rois.push_back(RoiEntry{{0, 0, 0, 0}, {1, 4, 4, 8}});
  // The counts are taken from the finished lists, so an entry added after this point would not be
  // counted.
  r.feature_count = static_cast<uint32_t>(desc.feature_handles.size());
  r.feature_info_count = static_cast<uint32_t>(desc.features.size());
  r.segment_count = static_cast<uint32_t>(segments.size());
  r.funccall_count = call_index;
  r.extend.roi_count = static_cast<uint32_t>(desc.rois.size());
  r.string_bytes = desc.string_bytes;
  r.value_bytes = desc.value_bytes;
  r.record_size = desc.BinarySize();
  desc.AssignZones();
  // The buffer has exactly the size the description reports, and ToBinary writes into it through a
  // bare pointer, so the description must not grow in between.
  std::vector<uint8_t> record(desc.BinarySize(), 0);
  desc.ToBinary(record.data());
  return record;
}

// The streams are the ones MakeRecord took sizes and checksums from. All four are byte vectors
// told apart by position only, with debug before dynamic.
void Add(QxmBuilder& builder, const Model& m) { builder.AddModel(MakeRecord(m), m.inst, m.params, m.debug, m.dynamic); }

std::vector<uint8_t> MakeFile(const std::vector<Model>& models, const std::string& tag) {
  QxmBuilder builder;
  builder.tag = tag;
  for (const Model& m : models) Add(builder, m);
  // The file takes the march of the first model, whatever the others have; an empty list gives a
  // kMarchQ7A file.
  return builder.BuildFile(models.empty() ? kMarchQ7A : models[0].march);
}

Pieces MakePieces(const Model& m) {
  Pieces p;
  p.desc = WithMagic(m.march, "qxdesc", MakeRecord(m));
  p.inst = WithMagic(m.march, "qxinst", m.inst);
  p.param = WithMagic(m.march, "qxparam", m.params);
  p.dynamic = WithMagic(m.march, "qxdi", m.dynamic);
  p.debug = WithMagic(m.march, "qxdebug", m.debug);
  return p;
}

QxmBuilder LoadFile(const std::vector<uint8_t>& file) {
  QxmBuilder builder;
  // The builder gets the bytes behind the magic. The file must have at least 16 bytes, since the
  // unsigned subtraction would wrap.
  builder.Load(file.data() + 16, file.size() - 16);
  return builder;
}

// Both steps count from the end of the magic, not from the start of the file: the 32-bit word at
// 88 gives the model table, and the table's 64-bit entry gives the record. The entry of model 2 is
// 16 bytes into the table.
size_t RecordOffsetIn(const std::vector<uint8_t>& file, uint32_t model) {
  const size_t header = kQxmMagicBytes;
  return header + static_cast<size_t>(Get<uint64_t>(file, header + Get<uint32_t>(file, header + 88) + 8 * model));
}

// The stored offset counts from the start of the record, and entries follow each other without
// gaps.
size_t FeatureOffsetIn(const std::vector<uint8_t>& file, uint32_t model, uint32_t feature) {
  const size_t record = RecordOffsetIn(file, model);
  return record + Get<int32_t>(file, record + offsetof(ModelRecord, feature_info_offset)) +
         size_t{feature} * sizeof(FeatureInfo);
}

size_t SegmentOffsetIn(const std::vector<uint8_t>& file, uint32_t model, uint32_t segment) {
  const size_t record = RecordOffsetIn(file, model);
  return record + Get<int32_t>(file, record + offsetof(ModelRecord, segments_offset)) +
         size_t{segment} * sizeof(SegmentInfo);
}

// Here the stored offset counts from the segment's own entry, not from the record, so each segment
// leads to its own calls and `call` starts at 0 in each.
size_t FuncallOffsetIn(const std::vector<uint8_t>& file, uint32_t model, uint32_t segment, uint32_t call) {
  const size_t at = SegmentOffsetIn(file, model, segment);
  return at + Get<int32_t>(file, at + offsetof(SegmentInfo, funccalls_offset)) + size_t{call} * sizeof(FunccallInfo);
}

}  // namespace qxdk::packed_test
