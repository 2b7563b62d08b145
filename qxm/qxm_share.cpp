// Parameters shared between the models of a packed model and given back to each model: the
// parameter bytes rebuilt from the regions, the features, instructions and records that follow
// them, the checks of the result, and the file image after the magic.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "common/report.h"
#include "qxm/qxm_builder.h"
#include "qxm/qxm_image.h"
#include "runtime/base/crc32.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

namespace {

// Moves parameter bytes between one common buffer and a buffer per model, then makes the records
// and instructions follow. During a change a region's data_offset is its new position while
// place_offset is still where the features point, and the feature remap shifts them by the
// difference. So the order is fixed: write the bytes, lay out, remap, then let MergeParams set
// place_offset to data_offset and compare the regions with the records, and stamp sizes and
// checksums before the final checks. Serialize stands apart from this and writes the file without
// its magic.
int32_t ReadI32(const std::vector<uint8_t>& bytes, uint64_t at) {
  int32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
void WriteI32(std::vector<uint8_t>& bytes, uint64_t at, int32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
void WriteU32(std::vector<uint8_t>& bytes, uint64_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

constexpr uint64_t kRegionOffsetField = offsetof(FeatureInfo, region_offset);
constexpr uint64_t kFeatureIdField = offsetof(FeatureInfo, feature_id);
constexpr uint32_t kAnyFeature = 0xFFFFFFFFu;

}  // namespace

// Gives byte positions in the record rather than pointers, so callers can read and patch fields
// through the section's own buffer.
std::vector<uint64_t> QxmBuilder::ParamFeatureEntries(size_t model) const {
  const QxmSection& section = SectionOf(kSectionRecord, model);
  const QxmRecordView record(section.data->data(), section.size(), model);
  const uint32_t count = record.U32(offsetof(ModelRecord, feature_info_count), "feature info count");
  const uint8_t* infos = record.Zone(record.I32(offsetof(ModelRecord, feature_info_offset), "feature info offset"),
                                     count, sizeof(FeatureInfo), "feature infos");
  std::vector<uint64_t> entries;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = static_cast<uint64_t>(infos - record.data()) + uint64_t{i} * sizeof(FeatureInfo);
    uint32_t region_type;
    std::memcpy(&region_type, record.data() + at + offsetof(FeatureInfo, region_type), 4);
    if (region_type == kFeatureParamRegion) entries.push_back(at);
  }
  return entries;
}

// Must run once per change: it leaves place_offset alone, so a second run before MergeParams would
// look up features that have already moved.
void QxmBuilder::RemapFeatureParamOffsets() {
  const ParamPlaceIndex index(param_regions_);
  for (size_t i = 0; i < names_.size(); ++i) {
    QxmSection& description = SectionOf(kSectionRecord, i);
    std::vector<uint8_t>& r = *description.data;
    const int64_t param_offset = ReadI32(r, offsetof(ModelRecord, param_offset));
    for (uint64_t at : ParamFeatureEntries(i)) {
      const int32_t offset = ReadI32(r, at + kRegionOffsetField);
      const auto id = static_cast<uint32_t>(ReadI32(r, at + kFeatureIdField));
      // The same sum as in CollectModelParams: the record's param_offset counts from the record
      // section, and the feature's offset from the start of the parameter region.
      const int64_t place = param_offset + description.offset + offset;
      const ParamRegion* owner = index.Find(static_cast<int32_t>(i), place, [id](const ParamRegion& region) {
        return id == kAnyFeature || std::find(region.member_ids.begin(), region.member_ids.end(),
                                              static_cast<int32_t>(id)) != region.member_ids.end();
      });
      if (owner == nullptr) QXDK_CORRUPTED_QXM("Param not found");
      // The feature moves as far as its region did, keeping its distance from the region's start:
      // offset 256 in a region going from 4096 to 8192 becomes 4352.
      WriteI32(r, at + kRegionOffsetField,
               static_cast<int32_t>(int64_t{offset} + int64_t{owner->data_offset} - owner->place_offset));
    }
  }
  CheckParams();
}

void QxmBuilder::VerifySharedParams() const {
  CheckParams();
  const std::vector<const QxmSection*> sections = ParamSections();
  for (const ParamRegion& region : param_regions_) {
    const uint64_t begin = region.data_offset;
    const uint64_t end = begin + region.data.size();
    const QxmSection* holder = nullptr;
    for (const QxmSection* s : sections) {
      if (begin >= s->offset && end <= uint64_t{s->offset} + s->size()) {
        holder = s;
        break;
      }
    }
    if (holder == nullptr) QXDK_CORRUPTED_QXM("should not reach here. param should not across region boundary");
    // Records hold these offsets as signed 32-bit values, so one of 0x80000000 or more would read
    // as negative.
    if (static_cast<int32_t>(region.place_offset) < 0 || static_cast<int32_t>(region.data_offset) < 0) {
      QXDK_CORRUPTED_QXM("Should not reach here. int32 overflows detected");
    }
    if (!region.data.empty() &&
        std::memcmp(holder->data->data() + (begin - holder->offset), region.data.data(), region.data.size()) != 0) {
      QXDK_CORRUPTED_QXM("Param changed after sharing between models");
    }
  }
}

void QxmBuilder::StampParamRecords() {
  // Models that share their parameters hold one buffer: its checksum is computed once.
  const std::vector<uint8_t>* summed = nullptr;
  uint32_t summed_crc = 0;
  for (size_t i = 0; i < names_.size(); ++i) {
    QxmSection& params = SectionOf(kSectionParams, i);
    if (params.data.get() != summed) {
      summed = params.data.get();
      summed_crc = Crc32(params.data->data(), params.size());
    }
    params.crc = summed_crc;
    std::vector<uint8_t>& r = *SectionOf(kSectionRecord, i).data;
    // Load compares the stored checksum with the bytes of the stored size, so both must be stamped
    // after the last change to the buffer.
    WriteU32(r, offsetof(ModelRecord, param_size), params.size());
    WriteU32(r, offsetof(ModelRecord, param_crc), params.crc);
  }
}

namespace {

// Every parameter feature's offset is still a non-negative 32-bit value after a sharing change.
void CheckFeatureOffsets(const std::vector<uint8_t>& record, const std::vector<uint64_t>& features) {
  for (uint64_t at : features) {
    if (ReadI32(record, at + kRegionOffsetField) < 0) QXDK_CORRUPTED_QXM("Int32 overflows detected. Corrupted QXM?");
  }
}

}  // namespace

void QxmBuilder::ShareParams() {
  const size_t models = names_.size();
  if (models < 2) QXDK_INTERNAL_ERROR("sharing parameters needs two models");
  CheckParams();
  const uint32_t first = SectionOf(kSectionParams, 0).offset;
  auto shared = std::make_shared<std::vector<uint8_t>>();
  uint64_t total = 0;
  for (size_t i = 0; i < models; ++i) {
    QxmSection& params = SectionOf(kSectionParams, i);
    const uint32_t own = params.offset;
    // The size is read before the buffer is swapped, as the shared one is still empty. The old
    // bytes are not lost with their buffer: the regions hold copies.
    total += params.size();
    params.data = shared;
    if (own != first) {
      std::vector<uint8_t>& r = *SectionOf(kSectionRecord, i).data;
      for (uint64_t at : ParamFeatureEntries(i)) {
        // The section start moves from own to first, so the offset changes by own - first and the
        // place stays: with 8192 and 4096, offset 64 becomes 4160, and 4096 + 4160 = 8192 + 64.
        WriteI32(r, at + kRegionOffsetField,
                 static_cast<int32_t>(int64_t{ReadI32(r, at + kRegionOffsetField)} + own - first));
      }
    }
    ShiftInstParamOffsets(i, int64_t{first} - own);
    params.offset = first;
  }
  shared->reserve(total);
  std::map<std::pair<uint32_t, size_t>, std::vector<size_t>> by_content;
  for (size_t n = 0; n < param_regions_.size(); ++n) {
    ParamRegion& region = param_regions_[n];
    // The earlier regions with the same checksum and size, in list order.
    std::vector<size_t>& candidates = by_content[{region.checksum, region.data.size()}];
    const ParamRegion* same = nullptr;
    for (size_t k : candidates) {
      const ParamRegion& earlier = param_regions_[k];
      // Equal checksum and size prove nothing yet, so the bytes are compared. A region is not
      // matched with one of its own model, so equal blobs within a model are both kept when no
      // other model has them.
      if (earlier.model_index != region.model_index && earlier.data == region.data) {
        same = &earlier;
        break;
      }
    }
    candidates.push_back(n);
    if (same != nullptr) {
      region.data_offset = same->data_offset;
      continue;
    }
    if (uint64_t{first} + shared->size() > 0xFFFFFFFFu) QXDK_INTERNAL_ERROR("packed model larger than 4 GiB");
    // The region goes to the buffer's current end: with first = 4096 and 256 bytes written it
    // starts at 4352. No padding is added, and CheckParams demands starts that are multiples of
    // 16.
    region.data_offset = static_cast<uint32_t>(first + shared->size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(region.data.data());
    shared->insert(shared->end(), bytes, bytes + region.data.size());
  }
  shared->shrink_to_fit();

  CheckParams();
  // The layout moves sections and record fields only, not the regions: the remap checks them next.
  Layout(true);
  RemapFeatureParamOffsets();
  RemapInstParamOffsets();
  MergeParams();
  for (size_t i = 0; i < models; ++i) {
    if (SectionOf(kSectionParams, i).data != shared) QXDK_INTERNAL_ERROR();
  }
  StampParamRecords();
  VerifySharedParams();
  CheckSections();
  for (size_t i = 0; i < models; ++i) {
    CheckFeatureOffsets(*SectionOf(kSectionRecord, i).data, ParamFeatureEntries(i));
    CheckInstParamOffsets(i);
  }
}

// Each model's buffer is made from its own regions in list order, so bytes that no region covers
// are dropped.
void QxmBuilder::UnshareParams() {
  const size_t models = names_.size();
  CheckParams();
  std::vector<uint64_t> need(models, 0);
  std::vector<uint32_t> old(models, 0);
  for (const ParamRegion& region : param_regions_) need[static_cast<size_t>(region.model_index)] += region.data.size();
  std::vector<std::shared_ptr<std::vector<uint8_t>>> own(models);
  for (size_t m = 0; m < models; ++m) {
    QxmSection& params = SectionOf(kSectionParams, m);
    old[m] = params.offset;
    own[m] = std::make_shared<std::vector<uint8_t>>();
    own[m]->reserve(need[m]);
    params.data = own[m];
  }
  for (ParamRegion& region : param_regions_) {
    std::vector<uint8_t>& bytes = *own[static_cast<size_t>(region.model_index)];
    // Counted from the start of the model's buffer for now. The section starts are known once all
    // sizes are, and are added below.
    region.data_offset = static_cast<uint32_t>(bytes.size());
    const auto* data = reinterpret_cast<const uint8_t*>(region.data.data());
    bytes.insert(bytes.end(), data, data + region.data.size());
  }
  // Model 0 keeps its start and the others follow without gaps, in rising order since each start
  // needs the previous one: three models from 4096, the first two with 512 and 256 bytes, start at
  // 4096, 4608 and 4864.
  for (size_t m = 1; m < models; ++m) {
    const QxmSection& previous = SectionOf(kSectionParams, m - 1);
    const uint64_t at = uint64_t{previous.offset} + previous.size();
    if (at > 0xFFFFFFFFu) QXDK_INTERNAL_ERROR("packed model larger than 4 GiB");
    SectionOf(kSectionParams, m).offset = static_cast<uint32_t>(at);
  }
  for (ParamRegion& region : param_regions_) {
    region.data_offset += SectionOf(kSectionParams, static_cast<size_t>(region.model_index)).offset;
  }
  for (size_t m = 0; m < models; ++m) {
    const QxmSection& params = SectionOf(kSectionParams, m);
    if (params.size() != need[m]) QXDK_INTERNAL_ERROR();
    if (params.offset != old[m]) {
      std::vector<uint8_t>& r = *SectionOf(kSectionRecord, m).data;
      for (uint64_t at : ParamFeatureEntries(m)) {
        // Keeps the place under the new start: with old 4096 and new 4608, offset 1024 becomes
        // 512, and offset 64 becomes -448 until the remap moves it.
        WriteI32(r, at + kRegionOffsetField,
                 static_cast<int32_t>(int64_t{ReadI32(r, at + kRegionOffsetField)} + old[m] - params.offset));
      }
    }
    ShiftInstParamOffsets(m, int64_t{params.offset} - old[m]);
  }
  Layout(true);
  CheckParams();
  CheckSections();
  RemapFeatureParamOffsets();
  RemapInstParamOffsets();
  MergeParams();
  StampParamRecords();
  VerifySharedParams();
  CheckSections();
  for (size_t m = 0; m < models; ++m) {
    CheckFeatureOffsets(*SectionOf(kSectionRecord, m).data, ParamFeatureEntries(m));
    CheckInstParamOffsets(m);
  }
}

// The buffer has to hold the file less its magic. The blocks from EmitFile may be cut anywhere,
// since written counts file bytes across them.
void QxmBuilder::Serialize(uint8_t* buffer) const {
  uint64_t written = 0;
  EmitFile(0, [&](const uint8_t* bytes, size_t size) {
    // The magic is the caller's: skip it.
    for (size_t k = 0; k < size; ++k, ++written) {
      if (written >= kQxmMagicBytes) {
        // Once past the magic, the rest of the block is copied in one go. The return ends this
        // block, not the file.
        std::memcpy(buffer + (written - kQxmMagicBytes), bytes + k, size - k);
        written += size - k;
        return;
      }
    }
  });
}

}  // namespace qxdk
