// The model description being built while a packed model is written: every part of one model
// record, filled in any order with zone references in its offset fields, then laid out into zones
// and serialised into the record's bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/model/description_zones.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

class MarchConfig;
class Tensor;
struct CodegenState;
struct CompilerOptions;

/// The zones of a model record, in order (zones 12 to 15 are the regions of the other sections).
enum QxDescZone : uint32_t {
  kZoneFixedPart = 0,
  kZoneFeatureHandles = 1,
  kZoneFeatureInfos = 2,
  kZoneFeatureInfoExtends = 3,
  kZoneSegments = 4,
  kZoneSegmentExtends = 5,
  kZoneFunccalls = 6,
  kZoneFunccallExtends = 7,
  kZoneValues = 8,
  kZoneStrings = 9,
  kZoneRois = 10,
  kZoneTables = 11,
  kZoneInstructions = 12,
  kZoneParams = 13,
  kZoneDynamic = 14,
  kZoneDebug = 15,
  kZoneCount = 16,
};

/// A record placed at this file byte (the place of the only record of a one-model file) has its
/// regions on 64 KiB file boundaries.
inline constexpr uint32_t kSingleRecordFileOffset = 208;

/// What the five feature-table calls of one model share: what they read of the compiler.
struct FeatureTableContext {
  /// The compiled model's DDR tensors, in the compiler's order.
  const std::vector<std::shared_ptr<Tensor>>& tensors;
  const MarchConfig& march;
  const CompilerOptions& options;
  /// The segments with their function calls, whose resizer steps a resizer-fed input's ROI
  /// alignment must divide.
  const std::vector<CodegenState>& segments;
};

/// The builder of one model's description record. While it is open every offset field of its
/// records holds the index of a reference in `zones.references`; AssignZones replaces each by
/// its offset. One builder describes one model and is used once.
struct QxDesc {
  /// Bytes 0 to 1471: model information and its extension.
  ModelRecord record{};
  std::vector<uint64_t> feature_handles;  ///< zone 1, stored form
  std::vector<FeatureInfo> features;      ///< zone 2
  std::vector<FeatureInfoExtend> feature_extends;
  std::vector<SegmentInfo> segments;
  std::vector<SegmentInfoExtend> segment_extends;
  std::vector<FunccallInfo> funccalls;
  std::vector<FunccallInfoExtend> funccall_extends;
  /// Zone 8: the quantisation value runs, one after another.
  std::vector<std::vector<uint8_t>> value_runs;
  /// The sum of the run lengths, each rounded up to a multiple of 4.
  uint32_t value_bytes = 0;
  std::vector<std::string> strings;  ///< zone 9
  uint32_t string_bytes = 0;         ///< each string with its NUL, rounded up to 4
  std::vector<RoiEntry> rois;        ///< zone 10
  /// Zone 11: u32 arrays, one after another.
  std::vector<std::vector<uint32_t>> table_runs;
  uint32_t table_bytes = 0;
  /// Zone starts (16 once assigned) and the references.
  DescriptionZones zones;
  /// Tensor to the index of its feature entry; for lookups only, never walked.
  std::unordered_map<const Tensor*, uint32_t> feature_ids;
  /// Tensor to its stored handle; for lookups only, never walked.
  std::unordered_map<const Tensor*, uint64_t> handles;

  /// Appends the reference (zone, offset); returns its index.
  uint32_t AddReference(uint32_t zone, uint32_t offset);
  /// Appends `text` to zone 9 and returns its offset there (string_bytes before the call); the
  /// text takes its length plus a NUL, rounded up to 4. The caller adds the reference.
  uint32_t AddString(const std::string& text);
  /// AddReference(9, AddString(text)).
  int32_t AddStringReference(const std::string& text);
  /// Appends `words` to zone 11 and returns their offset there (table_bytes before the call).
  uint32_t AddTableWords(const std::vector<uint32_t>& words);

  /// Describes the compiler's tensors that `select` picks, ordered stably by `key` (compared as
  /// unsigned): a feature entry, its extension and a handle each. Returns how many it added.
  uint32_t AddFeatures(FeatureTableContext& context, const std::function<bool(const Tensor&)>& select,
                       const std::function<uint32_t(const Tensor&)>& key);
  /// The same with a (region type, offset in region) key compared as signed numbers.
  uint32_t AddFeatures(FeatureTableContext& context, const std::function<bool(const Tensor&)>& select,
                       const std::function<std::pair<int32_t, int32_t>(const Tensor&)>& key);

  /// Computes the 16 zone starts from the counts of the record and the sizes of the regions,
  /// then replaces every reference index by its offset. Call once, when the builder is complete.
  void AssignZones();
  /// The byte size of the record: the fixed part and zones 1 to 11, each rounded up to 16.
  uint32_t BinarySize() const;
  /// Writes the record into `out`, BinarySize() zero-filled bytes. Call after AssignZones.
  void ToBinary(uint8_t* out) const;
};

}  // namespace qxdk
