// Hand-made packed models for the listing's tests.
#include "tools/disas/tests/disas_test_model.h"

#include <cstdio>
#include <cstring>

#include "qxm/qx_desc.h"
#include "qxm/qxm_builder.h"
#include "runtime/base/crc32.h"

namespace qxdk::disas_test {

namespace {

// Turns a TestModel into the bytes of a model record, and several of them into a packed file.
// MakeRecord fills one QxDesc: each offset field takes the value AddReference or
// AddStringReference returns, while features, handles, calls, ROIs and tables are appended to the
// description's growing zones. An offset into a growing zone therefore has to be taken before its
// own entries are appended. Counts and sizes are read off the zones at the end, then the zones are
// assigned and the record is written. MakeFile hands each record and its data sections to
// QxmBuilder.
int32_t Ref(QxDesc& desc, uint32_t zone, uint64_t offset) {
  return static_cast<int32_t>(desc.AddReference(zone, static_cast<uint32_t>(offset)));
}

// Appends handles of the given features to the handle zone; returns where they start.
uint64_t AddHandles(QxDesc& desc, const std::vector<uint32_t>& features) {
  // The result is an index in handles, not bytes, so callers multiply it by 8. An empty list
  // yields the current end of the zone and adds nothing.
  const uint64_t at = desc.feature_handles.size();
  for (const uint32_t f : features) desc.feature_handles.push_back(HandleOf(f));
  return at;
}

}  // namespace

std::string TextBlock(const std::string& text) {
  std::string block = std::string("tXt\xC0", 4);
  // The size and the CRC take in the terminating zero that c_str() supplies, but the returned
  // block stops at the last character: "abc" stores size 4 in a block of 4 + 4 + 4 + 3 = 15 bytes.
  const uint32_t size = static_cast<uint32_t>(text.size() + 1);
  const uint32_t crc = Crc32(text.c_str(), size);
  block.append(reinterpret_cast<const char*>(&size), 4);
  block.append(reinterpret_cast<const char*>(&crc), 4);
  return block + text;
}

std::string BinaryBlock(const std::string& bytes) {
  std::string block = std::string("bIn\xE0", 4);
  // Unlike TextBlock, counts exactly the bytes given, with no terminator.
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  const uint32_t crc = Crc32(bytes.data(), size);
  block.append(reinterpret_cast<const char*>(&size), 4);
  block.append(reinterpret_cast<const char*>(&crc), 4);
  return block + bytes;
}

TestFeature MakeFeature(const std::string& name, uint32_t id, std::vector<uint32_t> dims, uint32_t type) {
  TestFeature f;
  f.name = name;
  f.info.feature_id = id;
  // Reads four entries unchecked, so dims must hold at least four. Valid and aligned dimensions
  // come out equal, that is, without padding.
  for (int i = 0; i < 4; ++i) f.info.valid_dims[i] = f.info.aligned_dims[i] = dims[i];
  f.info.element_type = type;
  f.info.region_type = 1;
  return f;
}

std::vector<uint8_t> MakeRecord(const TestModel& model) {
  QxDesc desc;
  ModelRecord& r = desc.record;
  r.name_offset = desc.AddStringReference(model.name);
  r.march = model.march;
  r.options_offset = desc.AddStringReference(model.options);
  r.compiler_version_offset = desc.AddStringReference(model.compiler_version);
  r.model_file_offset = desc.AddStringReference(model.model_file);
  r.param_file_offset = desc.AddStringReference(model.param_file);
  r.model_file_crc = model.model_crc;
  r.param_file_crc = model.param_crc;
  // The record keeps only the size and CRC of the instructions, dynamic data, parameters and debug
  // data; MakeFile passes the bytes themselves to the builder separately.
  r.inst_offset = Ref(desc, kZoneInstructions, 0);
  r.inst_size = static_cast<uint32_t>(model.inst.size());
  r.inst_crc = Crc32(model.inst.data(), model.inst.size());
  r.legacy_dynamic_words = model.legacy_dynamic_words;
  r.dynamic_offset = Ref(desc, kZoneDynamic, 0);
  r.dynamic_size = static_cast<uint32_t>(model.dynamic.size());
  r.dynamic_crc = Crc32(model.dynamic.data(), model.dynamic.size());
  r.param_offset = Ref(desc, kZoneParams, 0);
  r.param_size = static_cast<uint32_t>(model.params.size());
  r.param_crc = Crc32(model.params.data(), model.params.size());
  r.debug_offset = Ref(desc, kZoneDebug, 0);
  r.debug_size = static_cast<uint32_t>(model.debug.size());
  r.debug_crc = Crc32(model.debug.data(), model.debug.size());
  r.feature_handles_offset = Ref(desc, kZoneFeatureHandles, 0);
  r.feature_info_offset = Ref(desc, kZoneFeatureInfos, 0);
  r.segments_offset = Ref(desc, kZoneSegments, 0);
  r.funccalls_offset = Ref(desc, kZoneFunccalls, 0);
  r.values_offset = Ref(desc, kZoneValues, 0);
  r.strings_offset = Ref(desc, kZoneStrings, 0);
  r.tables_offset = Ref(desc, kZoneTables, 0);
  // These three lists share the start of the handle zone, and no count is set for them here.
  r.intermediates_offset = r.internals_offset = r.constants_offset = Ref(desc, kZoneFeatureHandles, 0);
  r.description_offset = desc.AddStringReference(model.description);
  r.reserved_text_offset = desc.AddStringReference("");
  r.extend.segment_extends_offset = Ref(desc, kZoneSegmentExtends, 0);
  r.extend.funccall_extends_offset = Ref(desc, kZoneFunccallExtends, 0);
  r.extend.feature_extends_offset = Ref(desc, kZoneFeatureInfoExtends, 0);
  r.op_count = model.op_count;
  r.core_count = model.cores;
  r.pe_count = model.pes;
  r.has_debug = model.has_debug;
  r.intermediate_region_size = model.intermediate;
  r.heap_region_size = model.heap;
  r.extra_region_size = model.extra;
  r.version.major = model.version[0];
  r.version.minor = model.version[1];
  r.version.patch = model.version[2];
  std::snprintf(r.version.text, sizeof r.version.text, "%u.%u.%u.0", model.version[0], model.version[1],
                model.version[2]);
  // Without the extension only the mark, magics and size are left out; the extension's offsets
  // above and its ROI count below are set either way.
  if (model.extended) {
    std::memcpy(r.extension_mark, kModelInfoExtensionMark, 3);
    r.extend.head_magic = kModelInfoExtendHeadMagic;
    r.extend.size = sizeof(ModelInfoExtend);
    r.extend.tail_magic = kModelInfoExtendTailMagic;
  }

  // Features, their handles first in the handle zone.
  std::vector<uint32_t> all;
  // Handle slot i belongs to feature i because this list is added before any other; the input,
  // output and segment lists follow it.
  for (uint32_t i = 0; i < model.features.size(); ++i) all.push_back(i);
  AddHandles(desc, all);
  for (const TestFeature& t : model.features) {
    FeatureInfo f = t.info;
    f.name_offset = desc.AddStringReference(t.name);
    f.record_offset = Ref(desc, kZoneFixedPart, 0);
    // Taken before value_bytes grows, so it is where this feature's values begin.
    f.values_offset = Ref(desc, kZoneValues, desc.value_bytes);
    desc.value_runs.push_back(t.values);
    // Rounds the run up to a multiple of 4 so the next one starts aligned: 5 bytes count as 8, 4
    // as 4 and 0 as 0.
    desc.value_bytes += static_cast<uint32_t>((t.values.size() + 3) / 4 * 4);
    f.description_offset = desc.AddStringReference(t.description);
    desc.features.push_back(f);
    FeatureInfoExtend e;
    e.head_magic = kFeatureInfoExtendHeadMagic;
    e.size = sizeof(FeatureInfoExtend);
    e.tail_magic = kFeatureInfoExtendTailMagic;
    // One count serves both tables, so the longer list decides it. An empty list adds no table and
    // leaves its offset at the default.
    e.real_dim_count = static_cast<uint32_t>(std::max(t.real_dims.size(), t.real_strides.size()));
    if (!t.real_dims.empty()) e.real_dims_offset = Ref(desc, kZoneTables, desc.AddTableWords(t.real_dims));
    if (!t.real_strides.empty()) e.real_strides_offset = Ref(desc, kZoneTables, desc.AddTableWords(t.real_strides));
    desc.feature_extends.push_back(e);
  }
  // With two features and one input, the input list starts at slot 2, byte 16, and the outputs at
  // byte 24.
  r.inputs_offset = Ref(desc, kZoneFeatureHandles, 8 * AddHandles(desc, model.inputs));
  r.input_count = static_cast<uint32_t>(model.inputs.size());
  r.outputs_offset = Ref(desc, kZoneFeatureHandles, 8 * AddHandles(desc, model.outputs));
  r.output_count = static_cast<uint32_t>(model.outputs.size());

  for (const TestSegment& t : model.segments) {
    SegmentInfo s{};
    s.name_offset = desc.AddStringReference(t.name);
    s.record_offset = Ref(desc, kZoneFixedPart, 0);
    s.operator_type = t.operator_type;
    s.core_mask = t.core_mask;
    std::memcpy(s.operator_version, t.version, 3);
    s.inst_offset = Ref(desc, kZoneInstructions, 0);
    s.dynamic_data_offset = Ref(desc, kZoneDynamic, 0);
    s.debug_offset = Ref(desc, kZoneDebug, 0);
    s.inputs_offset = Ref(desc, kZoneFeatureHandles, 8 * AddHandles(desc, t.uses));
    s.input_count = static_cast<uint32_t>(t.uses.size());
    s.outputs_offset = Ref(desc, kZoneFeatureHandles, 8 * AddHandles(desc, t.defines));
    s.output_count = static_cast<uint32_t>(t.defines.size());
    // Must come before this segment's calls are appended below: if the first segment has two
    // calls, the second one's start at 2 * sizeof(FunccallInfo).
    s.funccalls_offset = Ref(desc, kZoneFunccalls, sizeof(FunccallInfo) * desc.funccalls.size());
    s.funccall_count = static_cast<uint32_t>(t.calls.size());
    s.cache_table_offset = Ref(desc, kZoneTables, desc.AddTableWords(t.cache_table));
    s.cache_table_bytes = static_cast<uint32_t>(4 * t.cache_table.size());
    SegmentInfoExtend e{};
    e.head_magic = kSegmentInfoExtendHeadMagic;
    e.size = sizeof(SegmentInfoExtend);
    e.tail_magic = kSegmentInfoExtendTailMagic;
    e.stage_index = t.dynamic_n;
    e.rois_offset = Ref(desc, kZoneRois, sizeof(RoiEntry) * desc.rois.size());
    e.roi_inputs_offset = Ref(desc, kZoneFeatureHandles, 8 * AddHandles(desc, t.roi_inputs));
    // The count follows roi_inputs while the entries come from rois, so a test that wants them to
    // agree gives both the same length.
    e.roi_count = static_cast<uint32_t>(t.roi_inputs.size());
    // The call count can stand in for the extension count because the loop below appends one of
    // each per call.
    e.funccall_extends_offset = Ref(desc, kZoneFunccallExtends, sizeof(FunccallInfoExtend) * desc.funccalls.size());
    e.single_dynamic_n = t.single_dynamic_n;
    e.dynamic_n_index = t.dynamic_n_index;
    e.cache_unit = t.cache_unit;
    e.cache_bound = t.cache_bound;
    for (const RoiEntry& roi : t.rois) desc.rois.push_back(roi);
    for (uint32_t c = 0; c < t.calls.size(); ++c) {
      FunccallInfo call = t.calls[c].info;
      // Calls are spaced 8 bytes apart and start again at 0 in each segment, so call 2 points to
      // byte 16.
      call.inst_offset = Ref(desc, kZoneInstructions, 8 * c);
      call.debug_offset = Ref(desc, kZoneDebug, 0);
      call.jit_words_offset = Ref(desc, kZoneDynamic, 0);
      desc.funccalls.push_back(call);
      FunccallInfoExtend ce{};
      ce.head_magic = kFunccallInfoExtendHeadMagic;
      ce.size = sizeof(FunccallInfoExtend);
      ce.tail_magic = kFunccallInfoExtendTailMagic;
      // Any negative value selects the call's own estimated time; 0 is stored as a real worst
      // time.
      ce.worst_estimated_time_us =
          t.calls[c].worst_us < 0 ? call.estimated_time_us : static_cast<uint32_t>(t.calls[c].worst_us);
      desc.funccall_extends.push_back(ce);
    }
    desc.segments.push_back(s);
    desc.segment_extends.push_back(e);
  }
  // The description needs one ROI entry at least.
  if (desc.rois.empty()) desc.rois.push_back(RoiEntry{{0, 0, 0, 0}, {1, 1, 1, 1}});
  // Counts handle slots, repeats included, whereas the next field counts features: one feature
  // that is also the input and the output gives 3 handles and 1 info.
  r.feature_count = static_cast<uint32_t>(desc.feature_handles.size());
  r.feature_info_count = static_cast<uint32_t>(desc.features.size());
  r.segment_count = static_cast<uint32_t>(desc.segments.size());
  r.funccall_count = static_cast<uint32_t>(desc.funccalls.size());
  r.string_bytes = desc.string_bytes;
  r.value_bytes = desc.value_bytes;
  r.table_bytes = desc.table_bytes;
  r.extend.roi_count = static_cast<uint32_t>(desc.rois.size());
  // The size is itself part of the record, so it is set once everything has been appended and
  // before the bytes are written.
  r.record_size = desc.BinarySize();
  desc.AssignZones();
  std::vector<uint8_t> record(desc.BinarySize(), 0);
  desc.ToBinary(record.data());
  return record;
}

std::vector<uint8_t> MakeFile(const std::vector<TestModel>& models, uint32_t march, const std::string& tag) {
  QxmBuilder builder;
  builder.tag = tag;
  // Record and sections come from the same model, which keeps the stored sizes and CRCs in line
  // with the data. The file's march is a separate argument from each model's march, so a test for
  // another one sets both.
  for (const TestModel& m : models) builder.AddModel(MakeRecord(m), m.inst, m.params, m.debug, m.dynamic);
  return builder.BuildFile(march);
}

}  // namespace qxdk::disas_test
