// Parameter regions of a packed model: the stretches of a model's parameter section that its
// parameter features occupy, merged where they overlap and kept in one order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qxdk {

/// One stretch of parameter bytes and the features inside it.
struct ParamRegion {
  int32_t model_index = 0;
  uint32_t checksum = 0;      ///< CRC-32 of the data when the region was formed
  std::vector<int8_t> data;   ///< the bytes of the region
  uint32_t data_offset = 0;   ///< position of data byte 0 in the section area
  uint32_t place_offset = 0;  ///< position used for the overlap test
  std::vector<int32_t> member_ids;
  std::vector<uint32_t> member_offsets;  ///< for each member, its first byte inside the data

  /// At least one member, as many offsets as ids, every offset inside the data, offsets
  /// non-decreasing and ids distinct; otherwise an internal error.
  void Validate() const;

  /// The one region that covers both when `existing` and `added` belong to the same model and
  /// their place ranges overlap (ranges that only touch do not); nothing otherwise.
  static std::optional<ParamRegion> Merge(const ParamRegion& existing, const ParamRegion& added);
  /// The members of `existing` and `added` together, as Merge gives them to the region whose
  /// data begins at `data_offset`: each offset counted from there, in (offset, id) order.
  static void MergeMembers(const ParamRegion& existing, const ParamRegion& added, uint32_t data_offset,
                           std::vector<int32_t>* ids, std::vector<uint32_t>* offsets);
};

/// The regions of every model ordered by place, to find the region that holds a place without
/// walking the whole list.
class ParamPlaceIndex {
 public:
  /// `regions` must outlive the index and stay unchanged while it is used.
  explicit ParamPlaceIndex(const std::vector<ParamRegion>& regions);
  /// The region of `model` first in list order whose place range holds `place` and that `accept`
  /// takes (any when empty); null when there is none.
  const ParamRegion* Find(int32_t model, int64_t place,
                          const std::function<bool(const ParamRegion&)>& accept = nullptr) const;

 private:
  struct ModelIndex {
    std::vector<size_t> by_place;  // list indices ordered by place offset
    uint64_t longest = 0;
  };
  const std::vector<ParamRegion>& regions_;
  std::vector<ModelIndex> models_;
};

/// The order of the builder's region list: place offset, data offset, the LONGER data first,
/// model index, member ids, member offsets, checksum, then the bytes (signed).
bool operator<(const ParamRegion& x, const ParamRegion& y);

/// Three-way comparison (-1, 0, 1): the shorter vector is smaller; equal lengths compare element
/// by element as unsigned values.
int CompareInt32Vectors(const std::vector<int32_t>& a, const std::vector<int32_t>& b);
int CompareInt32Vectors(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

}  // namespace qxdk
