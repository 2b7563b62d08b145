// Packed-model files made byte by byte for the runtime's tests.
#include "runtime/model/tests/qxm_fixture.h"

#include <cstring>

#include "runtime/base/crc32.h"
#include "runtime/base/version.h"
#include "runtime/model/qxm_records.h"

namespace qxdk::testing_qxm {
namespace {

// Builds packed-model files as byte vectors from the FixtureFile and FixtureModel descriptions.
// BuildFixture turns each model into a record through BuildRecord, lays the records behind the
// header and its table, and then appends the instruction, parameter, debug and dynamic regions.
// Region offsets and checksums need final file positions, so BuildRecord leaves them at zero and
// returns lists of the calls to patch. Numeric positions such as 164 or 188 count from the start
// of a record, and values are copied in the host's byte order. OffsetsOf reads positions back from
// a finished file so that a caller can damage a chosen byte.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
// Copying through memcpy allows any byte position, aligned or not. The four bytes from at must lie
// inside the vector.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Rounds v up to the next multiple of a, which must not be zero. Align(37, 16) computes 52 / 16 *
// 16 = 48, and a value that is already a multiple stays as it is.
size_t Align(size_t v, size_t a) { return (v + a - 1) / a * a; }

// The struct is zeroed first because its raw bytes are copied whole into the header and into each
// record.
qxrt_version_t Version(uint32_t major, uint32_t minor) {
  qxrt_version_t v{};
  v.major = major;
  v.minor = minor;
  v.patch = 0;
  std::snprintf(v.text, sizeof v.text, "%u.%u.0.0", major, minor);
  std::snprintf(v.compiler_text, sizeof v.compiler_text, "3.49.15");
  v.compiler_major = 3;
  v.compiler_minor = 49;
  v.compiler_patch = 15;
  return v;
}

// Any march without its own case gets the V31 magic, so an unknown value still yields a file with
// a valid start.
const char* MagicOf(uint32_t march) {
  switch (march) {
    case QXRT_MARCH_Q7:
      return kQxmMagicQ7;
    case QXRT_MARCH_Q7A:
      return kQxmMagicQ7A;
    case QXRT_MARCH_V3E:
      return kQxmMagicV3E;
    case QXRT_MARCH_V3S:
      return kQxmMagicV3S;
    default:
      return kQxmMagicV31;
  }
}

// One record with its zones; region offsets are filled in later.
struct BuiltRecord {
  std::vector<uint8_t> bytes;
  // Kept apart from bytes because this data lands in a region of its own behind all records.
  std::vector<uint8_t> dynamic;                           // dynamic instructions then jit words of every dynamic call
  std::vector<std::pair<size_t, size_t>> dynamic_calls;   // (call entry offset, offset in `dynamic`)
  std::vector<std::pair<size_t, uint32_t>> static_calls;  // (call entry offset, first instruction word)
};

// Works in two passes. The first moves a cursor over the record and fixes where each zone starts;
// the second writes the entries, which can then point at zones before or behind them. Both passes
// must use the same sizes and the same conditions, or entries would overlap.
BuiltRecord BuildRecord(const FixtureModel& m) {
  BuiltRecord out;
  std::vector<uint8_t>& r = out.bytes;
  r.assign(sizeof(ModelRecord), 0);
  const size_t feature_count = m.features.size();
  size_t segment_handle_count = 0;
  size_t call_count = 0;
  size_t roi_count = 0;
  for (const FixtureSegment& s : m.segments) {
    segment_handle_count += s.inputs.size() + s.outputs.size();
    call_count += s.calls.size();
    roi_count += s.rois.size();
  }
  // Handle table: every feature once, then the input and the output lists, then the segments'
  // lists, all rewritten into handles by the loader.
  const size_t handle_count = feature_count + m.inputs.size() + m.outputs.size() + segment_handle_count;
  size_t at = Align(r.size(), 16);
  const size_t handles = at;
  // The segments' lists begin right behind the feature, input and output handles. For SimpleModel
  // that is 8 * (2 + 1 + 1) = 32 bytes after the start of a table of 6 handles.
  const size_t segment_handles = handles + 8 * (feature_count + m.inputs.size() + m.outputs.size());
  at = Align(at + 8 * handle_count, 16);
  const size_t infos = at;
  at = Align(at + sizeof(FeatureInfo) * feature_count, 16);
  const size_t feature_extends = at;
  // Without extensions the cursor stays put and feature_extends equals the start of the segments,
  // so the position may be used only under the same condition.
  if (m.extended) at = Align(at + sizeof(FeatureInfoExtend) * feature_count, 16);
  const size_t segments = at;
  at = Align(at + sizeof(SegmentInfo) * m.segments.size(), 16);
  const size_t segment_extends = at;
  if (m.extended) at = Align(at + sizeof(SegmentInfoExtend) * m.segments.size(), 16);
  const size_t rois = at;
  at = Align(at + (sizeof(RoiEntry) + 8) * roi_count, 16);
  const size_t calls = at;
  at = Align(at + sizeof(FunccallInfo) * call_count, 16);
  // Zero means that the segment has no such zone; a real zone cannot start at zero, where the
  // fixed part lies.
  std::vector<size_t> call_extends_at(m.segments.size(), 0), table_at(m.segments.size(), 0);
  for (size_t s = 0; s < m.segments.size(); ++s) {
    if (m.segments[s].call_extends) {
      call_extends_at[s] = at;
      at = Align(at + sizeof(FunccallInfoExtend) * m.segments[s].calls.size(), 16);
    }
    if (!m.segments[s].table.empty()) {
      table_at[s] = at;
      at = Align(at + 4 * m.segments[s].table.size(), 16);
    }
  }
  // Values, descriptions and strings.
  const size_t values = at;
  // Everything of variable length is gathered here first. Positions handed out are values plus the
  // current size, so they stay right as long as tail is later copied to exactly values.
  std::vector<uint8_t> tail;
  std::vector<size_t> value_at(feature_count), description_at(feature_count), name_at(feature_count);
  for (size_t i = 0; i < feature_count; ++i) {
    value_at[i] = values + tail.size();
    tail.insert(tail.end(), m.features[i].values.begin(), m.features[i].values.end());
    while (tail.size() % 4) tail.push_back(0);
  }
  // Appends one description and returns its position in the record. The plain form is just the
  // text and a zero. The tagged form is a four-byte tag, the text's size, its CRC32 and the text
  // without a closing zero, so the text starts 12 bytes behind the returned position.
  auto add_description = [&](const std::string& text, bool binary, bool plain) {
    while (tail.size() % 4) tail.push_back(0);
    const size_t where = values + tail.size();
    if (plain) {
      tail.insert(tail.end(), text.begin(), text.end());
      tail.push_back(0);
      return where;
    }
    const uint8_t tag[4] = {static_cast<uint8_t>(binary ? 'b' : 't'), static_cast<uint8_t>(binary ? 'I' : 'X'),
                            static_cast<uint8_t>(binary ? 'n' : 't'), static_cast<uint8_t>(binary ? 0xE0 : 0xC0)};
    tail.insert(tail.end(), tag, tag + 4);
    const auto size = static_cast<uint32_t>(text.size());
    const uint32_t crc = Crc32(text.data(), text.size());
    tail.insert(tail.end(), reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 4);
    tail.insert(tail.end(), reinterpret_cast<const uint8_t*>(&crc), reinterpret_cast<const uint8_t*>(&crc) + 4);
    tail.insert(tail.end(), text.begin(), text.end());
    return where;
  };
  for (size_t i = 0; i < feature_count; ++i) {
    const FixtureFeature& f = m.features[i];
    // Zero stands for no description. It cannot clash with a real position, since the zone starts
    // behind the fixed part.
    description_at[i] =
        f.description.empty() ? 0 : add_description(f.description, f.binary_description, f.plain_description);
  }
  const size_t model_description = m.description.empty() ? 0 : add_description(m.description, false, false);
  std::vector<size_t> real_at(feature_count);
  std::vector<size_t> strides_at(feature_count);
  for (size_t i = 0; i < feature_count; ++i) {
    while (tail.size() % 4) tail.push_back(0);
    // The position is recorded even when the list is empty; the extension entry below refers to it
    // only if there are dimensions.
    real_at[i] = values + tail.size();
    for (uint32_t d : m.features[i].real_dims) {
      tail.insert(tail.end(), reinterpret_cast<const uint8_t*>(&d), reinterpret_cast<const uint8_t*>(&d) + 4);
    }
    strides_at[i] = values + tail.size();
    for (uint32_t d : m.features[i].real_strides) {
      tail.insert(tail.end(), reinterpret_cast<const uint8_t*>(&d), reinterpret_cast<const uint8_t*>(&d) + 4);
    }
  }
  while (tail.size() % 16) tail.push_back(0);
  // The padding above makes this position a multiple of 16, as values already is one. It is final
  // from here on, so nothing more may be added to tail.
  const size_t strings = values + tail.size();
  std::string string_zone;
  auto add_string = [&](const std::string& s) {
    const size_t where = strings + string_zone.size();
    string_zone += s;
    string_zone.push_back('\0');
    return where;
  };
  const size_t model_name = add_string(m.name);
  for (size_t i = 0; i < feature_count; ++i) name_at[i] = add_string(m.features[i].name);
  while (string_zone.size() % 16) string_zone.push_back('\0');
  // Grows the record with zeros up to the string zone, which covers all entry tables and the tail
  // zone; the strings are then appended exactly at the position that add_string assumed.
  r.resize(strings, 0);
  if (!tail.empty()) std::memcpy(r.data() + values, tail.data(), tail.size());
  r.insert(r.end(), string_zone.begin(), string_zone.end());
  // Gives an offset counted from the entry that holds it. A target in front of its holder wraps
  // round: target 480 and holder 608 give 0xffffff80, which is -128 when read as a signed number.
  const auto rel = [](size_t target, size_t holder) { return static_cast<uint32_t>(target - holder); };

  // Fixed part.
  Put32(r, 128, rel(model_name, 0));
  Put32(r, 132, m.march);
  // Taken after the strings were appended, so the size covers the whole record but none of the
  // regions that BuildFixture adds later.
  Put32(r, 136, static_cast<uint32_t>(r.size()));
  Put32(r, 172, m.inst_bytes);
  Put32(r, 192, m.param_bytes);
  Put32(r, 204, m.debug_bytes);
  Put32(r, 216, static_cast<uint32_t>(handles));
  Put32(r, 220, static_cast<uint32_t>(handle_count));
  Put32(r, 224, static_cast<uint32_t>(infos));
  Put32(r, 228, static_cast<uint32_t>(feature_count));
  Put32(r, 232, static_cast<uint32_t>(segments));
  Put32(r, 236, static_cast<uint32_t>(m.segments.size()));
  Put32(r, 240, static_cast<uint32_t>(calls));
  Put32(r, 244, static_cast<uint32_t>(call_count));
  Put32(r, 248, static_cast<uint32_t>(values));
  Put32(r, 252, static_cast<uint32_t>(tail.size()));
  Put32(r, 256, static_cast<uint32_t>(strings));
  Put32(r, 260, static_cast<uint32_t>(string_zone.size()));
  Put32(r, 272, static_cast<uint32_t>(handles + 8 * feature_count));
  Put32(r, 276, static_cast<uint32_t>(m.inputs.size()));
  Put32(r, 280, static_cast<uint32_t>(handles + 8 * (feature_count + m.inputs.size())));
  Put32(r, 284, static_cast<uint32_t>(m.outputs.size()));
  Put32(r, 312, m.intermediate_bytes);
  Put32(r, 316, m.heap_size);
  r[355] = m.has_debug;
  if (model_description != 0) Put32(r, 344, static_cast<uint32_t>(model_description));
  r[352] = m.core_count;
  const qxrt_version_t version = Version(m.version_major, m.version_minor);
  std::memcpy(r.data() + 360, &version, sizeof version);
  if (m.extended) {
    // The extension block starts at 448 and declares 1024 bytes, so its closing magic sits in the
    // last four, at 448 + 1020 = 1468. Its own offsets count from 448 and not from the record.
    std::memcpy(r.data() + 357, kModelInfoExtensionMark, 3);
    Put32(r, 448, kModelInfoExtendHeadMagic);
    Put32(r, 452, 1024);
    Put32(r, 456, rel(segment_extends, 448));
    Put32(r, 448 + 28, rel(feature_extends, 448));
    Put32(r, 1468, kModelInfoExtendTailMagic);
  }
  // Handles: the stored form is the feature's index.
  size_t h = handles;
  // The three loops share one cursor and must run in this order, because the fixed part above has
  // already stored where the input and output lists begin.
  for (size_t i = 0; i < feature_count; ++i, h += 8) Put64(r, h, i);
  for (uint32_t i : m.inputs) Put64(r, h, i), h += 8;
  for (uint32_t i : m.outputs) Put64(r, h, i), h += 8;
  for (size_t i = 0; i < feature_count; ++i) {
    const FixtureFeature& f = m.features[i];
    FeatureInfo info{};
    // Offsets in a feature entry count from that entry, so the same target gives a different
    // number in each one.
    info.name_offset = static_cast<int32_t>(name_at[i] - (infos + i * sizeof(FeatureInfo)));
    info.feature_id = static_cast<uint32_t>(i);
    info.values_offset = static_cast<int32_t>(value_at[i] - (infos + i * sizeof(FeatureInfo)));
    for (int a = 0; a < 4; ++a) {
      info.valid_dims[a] = f.dims[a];
      // An aligned size of zero means that none was given, and the valid size is used instead.
      info.aligned_dims[a] = f.aligned[a] != 0 ? f.aligned[a] : f.dims[a];
    }
    info.element_type = f.element_type;
    info.layout = f.layout;
    info.input_source = f.input_source;
    info.region_type = f.region_type;
    info.size_a = f.size_a;
    info.size_c = f.size_c;
    info.definer = f.definer;
    info.header_size = f.header_size;
    info.flags = f.flags;
    info.dynamic_n_index = f.dynamic_n_index;
    if (description_at[i] != 0) {
      info.description_offset = static_cast<int32_t>(description_at[i] - (infos + i * sizeof(FeatureInfo)));
    }
    std::memcpy(r.data() + infos + i * sizeof(FeatureInfo), &info, sizeof info);
    if (m.extended) {
      const size_t e = feature_extends + i * sizeof(FeatureInfoExtend);
      Put32(r, e, kFeatureInfoExtendHeadMagic);
      Put32(r, e + 4, 128);
      Put32(r, e + 124, kFeatureInfoExtendTailMagic);
      // Strides are written only together with dimensions, as the extension holds a single count
      // for both lists.
      if (!f.real_dims.empty()) {
        Put32(r, e + 8, static_cast<uint32_t>(f.real_dims.size()));
        Put32(r, e + 12, rel(real_at[i], e));
        if (!f.real_strides.empty()) Put32(r, e + 16, rel(strides_at[i], e));
      }
    }
  }
  // These three cursors run on across all segments and are not reset, so the handles, calls and
  // regions of one segment follow those of the segment before it.
  size_t sh = segment_handles;
  size_t call = calls;
  size_t roi = rois;
  for (size_t s = 0; s < m.segments.size(); ++s) {
    const FixtureSegment& seg = m.segments[s];
    const size_t e = segments + s * sizeof(SegmentInfo);
    // Leads from the segment entry back to the record's start, hence the negative value: an entry
    // at 608 stores 0xfffffda0.
    Put32(r, e + 4, static_cast<uint32_t>(-static_cast<int64_t>(e)));
    Put32(r, e + 8, seg.type);
    r[e + 12] = seg.core_mask;
    std::memcpy(r.data() + e + 13, seg.operator_version, 3);
    // The list's offset has to be taken before the loop below moves the cursor, and the outputs
    // then start where the inputs ended.
    Put32(r, e + 40, rel(sh, e));
    for (uint32_t f : seg.inputs) Put64(r, sh, f), sh += 8;
    Put32(r, e + 44, rel(sh, e));
    for (uint32_t f : seg.outputs) Put64(r, sh, f), sh += 8;
    Put32(r, e + 48, static_cast<uint32_t>(seg.inputs.size()));
    Put32(r, e + 52, static_cast<uint32_t>(seg.outputs.size()));
    Put32(r, e + 56, rel(call, e));
    Put32(r, e + 60, static_cast<uint32_t>(seg.calls.size()));
    for (size_t k = 0; k < seg.calls.size(); ++k) {
      const FixtureCall& c = seg.calls[k];
      r[call + 24] = c.core;
      Put32(r, call + 48, c.time_us);
      r[call + 1205] = c.fc_flag;
      r[call + 1206] = c.resizer_sample;
      std::memcpy(r.data() + call + 26, &c.resizer, 2);
      Put32(r, call + 28, c.resizer_input);
      for (int w = 0; w < 4; ++w) Put32(r, call + 32 + 4 * w, c.window[w]);
      for (size_t g = 0; g < c.registers.size(); ++g) {
        const FixtureRegister& reg = c.registers[g];
        const size_t at_reg = call + 52 + 36 * g;
        Put32(r, at_reg, reg.type);
        Put32(r, at_reg + 4, reg.index);
        Put32(r, at_reg + 8, reg.sample);
        Put32(r, at_reg + 12, reg.window);
        Put32(r, at_reg + 16, reg.unit);
      }
      if (c.dynamic) {
        r[call + 1204] = 1;
        // Remembers where this call's data will begin, so it must come before the bytes are
        // appended.
        out.dynamic_calls.emplace_back(call, out.dynamic.size());
        if (!c.dynamic_words.empty()) {
          // With explicit words the byte count and the jit word count follow from the lists: 3
          // words and 2 pairs store 24 and 2.
          Put32(r, call + 8, static_cast<uint32_t>(8 * c.dynamic_words.size()));
          Put32(r, call + 4, static_cast<uint32_t>(c.dynamic_pairs.size()));
          for (uint64_t word : c.dynamic_words) {
            for (int b = 0; b < 8; ++b) out.dynamic.push_back(static_cast<uint8_t>(word >> (8 * b)));
          }
          // Each pair becomes two 32-bit values, 8 bytes together, the size of one jit word. Thus
          // the jit data begins right behind the instructions, where BuildFixture points the
          // call's second offset.
          for (const auto& [index, threshold] : c.dynamic_pairs) {
            for (int32_t v : {index, threshold}) {
              for (int b = 0; b < 4; ++b)
                out.dynamic.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
            }
          }
        } else {
          Put32(r, call + 8, c.dynamic_inst_bytes);
          Put32(r, call + 4, c.jit_words);
          // Made-up content that depends on the position and the segment. A call with 24
          // instruction bytes and 2 jit words gets 24 + 8 * 2 = 40 bytes.
          for (uint32_t b = 0; b < c.dynamic_inst_bytes + 8 * c.jit_words; ++b) {
            out.dynamic.push_back(static_cast<uint8_t>(b * 7 + s));
          }
        }
      } else if (c.inst_count != 0) {
        // Only a static call with instructions is noted for patching; one with a count of zero
        // keeps an offset of zero.
        Put32(r, call + 4, c.inst_count);
        Put32(r, call + 8, 8 * c.inst_count);
        out.static_calls.emplace_back(call, c.inst_word);
      }
      if (seg.call_extends) {
        const size_t x = call_extends_at[s] + k * sizeof(FunccallInfoExtend);
        Put32(r, x, kFunccallInfoExtendHeadMagic);
        Put32(r, x + 4, 1024);
        Put32(r, x + 8, c.worst_time_us);
        Put32(r, x + 12, c.minimum_count);
        r[x + 20] = c.init;
        Put32(r, x + 1020, kFunccallInfoExtendTailMagic);
      }
      // The step is taken for every kind of call, which keeps each entry in step with the space
      // reserved for it.
      call += sizeof(FunccallInfo);
    }
    if (!seg.table.empty()) {
      Put32(r, e + 64, rel(table_at[s], e));
      Put32(r, e + 68, static_cast<uint32_t>(4 * seg.table.size()));
      for (size_t w = 0; w < seg.table.size(); ++w) Put32(r, table_at[s] + 4 * w, seg.table[w]);
    }
    if (m.extended) {
      const size_t x = segment_extends + s * sizeof(SegmentInfoExtend);
      Put32(r, x, kSegmentInfoExtendHeadMagic);
      Put32(r, x + 4, 260);
      Put32(r, x + 8, seg.stage_group);
      Put32(r, x + 256, kSegmentInfoExtendTailMagic);
      Put32(r, x + 28, seg.dynamic_flag);
      Put32(r, x + 32, static_cast<uint32_t>(seg.dynamic_index));
      Put32(r, x + 36, seg.dynamic_unit);
      Put32(r, x + 40, seg.dynamic_max);
      // The call extensions are reached through the segment's extension, so they are linked only
      // in an extended model.
      if (seg.call_extends) Put32(r, x + 24, rel(call_extends_at[s], x));
      if (!seg.rois.empty()) {
        // The regions' handles are those of the handle table, which the loader rewrites: the
        // features of one segment's regions follow each other from the first one's.
        Put32(r, x + 12, rel(roi, x));
        Put32(r, x + 16, rel(handles + 8 * seg.rois[0].feature, x));
        Put32(r, x + 20, static_cast<uint32_t>(seg.rois.size()));
        for (size_t k = 0; k < seg.rois.size(); ++k) {
          std::memcpy(r.data() + roi + k * sizeof(RoiEntry), seg.rois[k].region, 32);
        }
        // Uses the same step as the reservation above, an entry plus eight bytes for each region,
        // so that the next segment's regions do not overlap these.
        roi += (sizeof(RoiEntry) + 8) * seg.rois.size();
      }
    }
  }
  return out;
}

}  // namespace

// A small valid model: one input, one output of region type 2, and one segment with a single call
// that is not dynamic. Callers change the fields they care about before building.
FixtureModel SimpleModel(const std::string& name) {
  FixtureModel m;
  m.name = name;
  FixtureFeature input;
  input.name = name + "_in";
  input.values = {3, 3, 3, 3, 3, 3, 3, 3};
  FixtureFeature output;
  output.name = name + "_out";
  output.region_type = 2;
  output.values = {1, 1, 1, 1, 1, 1, 1, 1};
  m.features = {input, output};
  m.inputs = {0};
  m.outputs = {1};
  FixtureSegment segment;
  segment.inputs = {0};
  segment.outputs = {1};
  segment.calls = {FixtureCall{0, 120, false, 0, 0}};
  m.segments = {segment};
  return m;
}

// All records are placed before any region, so every record position is known when the regions are
// appended. Positions are kept as indices, since each append may move the vector's memory.
std::vector<uint8_t> BuildFixture(const FixtureFile& file) {
  std::vector<BuiltRecord> records;
  for (const FixtureModel& m : file.models) records.push_back(BuildRecord(m));
  const size_t count = records.size();
  const uint32_t header_size = file.with_tag ? kQxmTableOffset : 104;
  // Each model has two 8-byte table entries, hence 16 * count behind the header.
  std::vector<uint8_t> b(16 + header_size + 16 * count, 0);
  std::memcpy(b.data(), MagicOf(file.march), 16);
  const qxrt_version_t version = Version(file.version_major, file.version_minor);
  std::memcpy(b.data() + 16, &version, sizeof version);
  Put32(b, 16 + 88, header_size);
  Put32(b, 16 + 96, static_cast<uint32_t>(count));
  // A longer tag is cut to 63 bytes.
  if (file.with_tag) std::memcpy(b.data() + 16 + 104, file.tag.data(), std::min<size_t>(file.tag.size(), 63));
  std::vector<size_t> record_at(count);
  for (size_t i = 0; i < count; ++i) {
    b.resize(Align(b.size(), 16), 0);
    record_at[i] = b.size();
    b.insert(b.end(), records[i].bytes.begin(), records[i].bytes.end());
  }
  // Regions: instructions, parameters, dynamic data and debug bytes of every model.
  size_t shared_params = 0;
  for (size_t i = 0; i < count; ++i) {
    const FixtureModel& m = file.models[i];
    const size_t rec = record_at[i];
    // Appends one region at a multiple of 64 and stores its offset from the record and its
    // checksum. Bytes go up by 13 from the seed, so seed 0x11 gives 0x11, 0x1e, 0x2b and wraps
    // past 255. A size of zero still stores an offset and the checksum of no bytes.
    auto place = [&](uint32_t size, uint32_t offset_field, uint32_t crc_field, uint8_t seed) {
      b.resize(Align(b.size(), 64), 0);
      const size_t where = b.size();
      for (uint32_t k = 0; k < size; ++k) b.push_back(static_cast<uint8_t>(seed + k * 13));
      Put32(b, rec + offset_field, static_cast<uint32_t>(where - rec));
      Put32(b, rec + crc_field, Crc32(b.data() + where, size));
      return where;
    };
    const size_t inst = place(m.inst_bytes, 164, 176, static_cast<uint8_t>(0x11 + i));
    for (const auto& [call, word] : records[i].static_calls) {
      // The offset counts from the call entry. Instruction words are 8 bytes, so a first word of 3
      // points 24 bytes into the region.
      Put32(b, rec + call, static_cast<uint32_t>(inst + 8 * word - (rec + call)));
    }
    // Later models reuse the first one's region. Its checksum is already stored because model 0 is
    // handled first, and the size written by BuildRecord is replaced so that it matches the shared
    // bytes.
    if (file.share_params && i > 0) {
      Put32(b, rec + 188, static_cast<uint32_t>(shared_params - rec));
      Put32(b, rec + 196, Get32(b, record_at[0] + 196));
      Put32(b, rec + 192, file.models[0].param_bytes);
    } else {
      const size_t where = place(m.param_bytes, 188, 196, static_cast<uint8_t>(0x5a + i));
      if (i == 0) shared_params = where;
    }
    place(m.debug_bytes, 200, 208, 0x33);
    // The dynamic region: each dynamic call's instructions and jit words.
    b.resize(Align(b.size(), 64), 0);
    const size_t dynamic = b.size();
    b.insert(b.end(), records[i].dynamic.begin(), records[i].dynamic.end());
    Put32(b, rec + 180, static_cast<uint32_t>(dynamic - rec));
    Put32(b, rec + 324, static_cast<uint32_t>(records[i].dynamic.size()));
    Put32(b, rec + 184, Crc32(b.data() + dynamic, records[i].dynamic.size()));
    for (const auto& [call, offset] : records[i].dynamic_calls) {
      const size_t entry = rec + call;
      Put32(b, entry, static_cast<uint32_t>(dynamic + offset - entry));
      // The jit words follow the call's instructions, whose byte count is read back from the
      // entry. With 24 bytes this offset is 24 larger than the one in the line above it minus the
      // 12 bytes of neither field, as both count from the entry's start.
      Put32(b, entry + 12, static_cast<uint32_t>(dynamic + offset + Get32(b, entry + 8) - entry));
    }
  }
  b.resize(Align(b.size(), 16), 0);
  // A requested size can only lengthen the file with zeros; a smaller one has no effect.
  if (file.file_size > b.size()) b.resize(file.file_size, 0);
  // Must follow the last resize. The stored size leaves out the 16 magic bytes.
  Put32(b, 16 + 92, static_cast<uint32_t>(b.size() - 16));
  for (size_t i = 0; i < count; ++i) {
    // With three models in reverse, record 0 goes to slot 2 and record 2 to slot 0, so the table
    // descends while the records keep their order in the file.
    const size_t slot = file.reverse_table ? count - 1 - i : i;
    Put64(b, 16 + header_size + 8 * slot, record_at[i] - 16);
    // The second half of the table holds where each model's name lies, in the same slot order.
    // Like the record offsets, it counts from behind the 16 magic bytes.
    Put64(b, 16 + header_size + 8 * (count + slot), record_at[i] - 16 + Get32(b, record_at[i] + 128));
  }
  return b;
}

std::vector<uint8_t> SimpleFile(const std::string& name) {
  FixtureFile file;
  file.models = {SimpleModel(name)};
  return BuildFixture(file);
}

// The index is a slot of the table, which differs from the model's place in the list when the
// table is reversed. All results count from the first byte of the file.
FixtureOffsets OffsetsOf(const std::vector<uint8_t>& bytes, uint32_t index) {
  const uint32_t header_size = Get32(bytes, 16 + 88);
  // Reads the low half of an 8-byte entry, which works for a little-endian host and positions
  // below 4 GiB.
  const uint32_t record = Get32(bytes, 16 + header_size + 8 * index) + 16;
  return FixtureOffsets{record, record + Get32(bytes, record + 164), record + Get32(bytes, record + 188)};
}

}  // namespace qxdk::testing_qxm
