// The test models of the packed-model writer's tests.
#include "qxm/tests/qxm_test_model.h"

#include "runtime/base/crc32.h"
#include "runtime/base/element_type.h"
#include "runtime/base/version.h"
#include "runtime/model/qxm_records.h"

namespace qxdk::qxm_test {

// Fills a description the way the writer does, with one segment, one ROI and one feature per
// parameter feature (plus one input), and returns its record bytes after `desc` was serialised.
std::vector<uint8_t> MakeRecord(const TestModel& m, QxDesc& desc) {
  ModelRecord& r = desc.record;
  r.name_offset = desc.AddStringReference(m.name);
  r.march = 0x313356;  // "V31"
  if (m.stamped) qxrtInternalGetVersionInfo(&r.version);
  if (m.extended) {
    std::memcpy(r.extension_mark, kModelInfoExtensionMark, sizeof kModelInfoExtensionMark);
    r.extend.head_magic = kModelInfoExtendHeadMagic;
    r.extend.size = sizeof(ModelInfoExtend);
    r.extend.tail_magic = kModelInfoExtendTailMagic;
  }
  r.inst_offset = static_cast<int32_t>(desc.AddReference(kZoneInstructions, 0));
  r.inst_size = static_cast<uint32_t>(m.inst.size());
  r.inst_crc = Crc32(m.inst.data(), m.inst.size());
  r.dynamic_offset = static_cast<int32_t>(desc.AddReference(kZoneDynamic, 0));
  r.dynamic_size = static_cast<uint32_t>(m.dynamic.size());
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
  if (!m.padding_text.empty()) r.description_offset = desc.AddStringReference(m.padding_text);

  std::vector<FeatureInfo> features(1);
  features[0].input_source = 0;
  features[0].region_type = 1;
  for (const ParamFeature& p : m.param_features) {
    FeatureInfo f;
    f.region_type = kFeatureParamRegion;
    f.region_offset = p.offset;
    f.size_c = p.size;
    f.element_type = ELEMENT_TYPE_INT8;
    features.push_back(f);
  }
  for (FeatureInfo& f : features) {
    f.feature_id = static_cast<uint32_t>(desc.features.size());
    f.name_offset = desc.AddStringReference("f" + std::to_string(f.feature_id));
    f.record_offset = static_cast<int32_t>(desc.AddReference(kZoneFixedPart, 0));
    f.values_offset = static_cast<int32_t>(desc.AddReference(kZoneValues, 0));
    f.description_offset = f.name_offset;
    desc.feature_handles.push_back(desc.features.size());
    desc.features.push_back(f);
    FeatureInfoExtend e;
    e.head_magic = kFeatureInfoExtendHeadMagic;
    e.size = 128;
    e.tail_magic = kFeatureInfoExtendTailMagic;
    desc.feature_extends.push_back(e);
  }
  const uint32_t inst_zone = m.dynamic_calls ? kZoneDynamic : kZoneInstructions;
  for (uint32_t k = 0; k < m.segments; ++k) {
    const uint32_t calls = m.calls;
    SegmentInfo s{};
    s.name_offset = desc.AddStringReference(m.name + "_segment_" + std::to_string(k));
    s.record_offset = static_cast<int32_t>(desc.AddReference(kZoneFixedPart, 0));
    s.inst_offset = static_cast<int32_t>(desc.AddReference(inst_zone, 0));
    s.inst_bytes = k == 0 ? r.inst_size : 0;
    s.dynamic_data_offset = static_cast<int32_t>(desc.AddReference(kZoneDynamic, 0));
    s.debug_offset = static_cast<int32_t>(desc.AddReference(kZoneDebug, 4));
    s.inputs_offset = static_cast<int32_t>(desc.AddReference(kZoneFeatureHandles, 0));
    s.outputs_offset = s.inputs_offset;
    s.funccalls_offset =
        static_cast<int32_t>(desc.AddReference(kZoneFunccalls, sizeof(FunccallInfo) * desc.funccalls.size()));
    s.funccall_count = calls;
    s.cache_table_offset = static_cast<int32_t>(desc.AddReference(kZoneTables, 0));
    SegmentInfoExtend se{};
    se.head_magic = kSegmentInfoExtendHeadMagic;
    se.size = 260;
    se.rois_offset = static_cast<int32_t>(desc.AddReference(kZoneRois, 32 * desc.rois.size()));
    se.roi_inputs_offset =
        static_cast<int32_t>(desc.AddReference(kZoneFeatureHandles, 8 * desc.feature_handles.size()));
    se.funccall_extends_offset = static_cast<int32_t>(
        desc.AddReference(kZoneFunccallExtends, sizeof(FunccallInfoExtend) * desc.funccall_extends.size()));
    se.roi_count = 1;
    se.tail_magic = kSegmentInfoExtendTailMagic;
    desc.feature_handles.push_back(0);
    desc.rois.push_back(RoiEntry{{0, 0, 0, 0}, {1, 4, 4, 8}});
    for (uint32_t c = 0; c < calls; ++c) {
      FunccallInfo call{};
      call.inst_offset = static_cast<int32_t>(desc.AddReference(inst_zone, 8 * c));
      call.is_dynamic = m.dynamic_calls ? 1 : 0;
      call.debug_offset = static_cast<int32_t>(desc.AddReference(kZoneDebug, 4));
      call.jit_words_offset = static_cast<int32_t>(desc.AddReference(kZoneDynamic, 0));
      call.inst_count = 1;
      call.inst_bytes = 8;
      desc.funccalls.push_back(call);
      FunccallInfoExtend ce{};
      ce.head_magic = kFunccallInfoExtendHeadMagic;
      ce.size = 1024;
      ce.tail_magic = kFunccallInfoExtendTailMagic;
      desc.funccall_extends.push_back(ce);
    }
    desc.segments.push_back(s);
    desc.segment_extends.push_back(se);
  }
  r.feature_count = static_cast<uint32_t>(desc.feature_handles.size());
  r.feature_info_count = static_cast<uint32_t>(desc.features.size());
  r.segment_count = m.segments;
  r.funccall_count = m.calls * m.segments;
  r.string_bytes = desc.string_bytes;
  r.extend.roi_count = m.segments;
  r.record_size = desc.BinarySize();
  desc.AssignZones();
  std::vector<uint8_t> record(desc.BinarySize(), 0);
  desc.ToBinary(record.data());
  return record;
}

std::vector<uint8_t> MakeRecord(const TestModel& m) {
  QxDesc desc;
  return MakeRecord(m, desc);
}

void Add(QxmBuilder& builder, const TestModel& m) {
  builder.AddModel(MakeRecord(m), m.inst, m.params, m.debug, m.dynamic);
}

}  // namespace qxdk::qxm_test
