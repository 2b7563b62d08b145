// DDR allocation by instruction access: the bytes every load and store touches are recorded,
// overlapping accesses are grouped, and each group takes a place of its own with reuse.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/t4.h"
#include "compiler/lowering/ddr_allocation.h"

namespace qxdk {

class Inst;
class MarchConfig;
class Tensor;

/// Where an access starts in its root tensor's DDR bytes, and how many it covers.
struct DdrByteRange {
  uint32_t start = 0;
  uint32_t size = 0;
};

/// Inst -> the Inst it was united with; a root maps to itself.
using AccessUnionFind = std::unordered_map<const Inst*, const Inst*>;

/// Sets a's parent to the root of b's class (adding a when absent); only a's own link changes.
void UnionAccess(AccessUnionFind& union_find, const Inst* a, const Inst* b);

/// A part of a concatenation or split and where it lies in its whole.
struct DdrAliasEntry {
  Tensor* whole = nullptr;
  T4<uint32_t> coord;
};

/// An Inst and the root tensor it touches.
using DdrAccessKey = std::pair<const Inst*, const Tensor*>;

struct DdrAccessKeyHash {
  size_t operator()(const DdrAccessKey& key) const {
    const size_t a = std::hash<const Inst*>()(key.first);
    return a ^ (std::hash<const Tensor*>()(key.second) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

/// The records of one allocation call, filled by RecordDdrAccess.
struct DdrAccessContext {
  const MarchConfig* march = nullptr;
  bool use_compressed_size = false;
  bool second_generation = false;
  // Read only here: the allocation's alias map, whole-tensor set, host set and segment ends.
  const std::unordered_map<const Tensor*, DdrAliasEntry>* aliases = nullptr;
  const std::unordered_set<const Tensor*>* whole_tensors = nullptr;
  const std::unordered_set<const Inst*>* host = nullptr;
  const std::vector<int32_t>* segment_end = nullptr;  ///< by segment index

  std::unordered_map<const Inst*, AliveRange> ranges;
  std::vector<Inst*> recorded;                                             ///< the keys of `ranges` in recording order
  std::unordered_map<DdrAccessKey, DdrByteRange, DdrAccessKeyHash> table;  ///< one flat table: no map per Inst
  std::unordered_map<const Tensor*, AccessUnionFind> union_find;
  std::unordered_map<const Tensor*, std::vector<Inst*>> users;
  std::unordered_map<const Inst*, Roi> load_store_regions;
};

/// Records the access of `inst` to `tensor` over the positions `range`.
void RecordDdrAccess(DdrAccessContext& context, Inst& inst, Tensor& tensor, const AliveRange& range);

/// One placement unit: accesses of one tensor that overlap in time and bytes.
struct DdrAccessGroup {
  int32_t first = 0;
  int32_t last = 0;
  Tensor* tensor = nullptr;
  uint32_t base = 0;
  uint32_t span = 0;
  std::vector<Inst*> insts;
  uint8_t core = 0;
  int32_t offset = INT32_MAX;
};

/// The groups of the recorded accesses to the tensors of `ddr_tensors`, sorted by first position.
std::vector<DdrAccessGroup> GroupDdrAccesses(DdrAccessContext& context,
                                             const std::unordered_set<const Tensor*>& ddr_tensors);

/// Places `groups` in their regions, growing `region_sizes`, and gives every tensor its offset,
/// every load and store its offset in the tensor and a tensor its span when it differs.
void PlaceAccessGroups(DdrAccessContext& context, std::vector<DdrAccessGroup>& groups,
                       std::array<int32_t, kDdrRegionKindCount>& region_sizes);

}  // namespace qxdk
