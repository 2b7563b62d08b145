// The access recorder, the grouping of accesses and the placement of the groups.
#include "compiler/lowering/ddr_access_groups.h"

#include <algorithm>
#include <climits>
#include <numeric>
#include <set>
#include <tuple>
#include <utility>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

// Marks a tensor address or a transfer offset that has not been decided. A placed tensor cannot
// collide with it: a group spans at least one byte and must end at or below INT32_MAX, so it
// starts lower.
constexpr int32_t kUnplaced = INT32_MAX;

bool IsLoadOrStore(const Inst& inst) { return inst.GetType() == LOAD || inst.GetType() == STORE; }

// Follows parent links until an Inst is its own parent. The map is const, so paths are not
// shortened, and at() throws for an Inst that was not entered first.
const Inst* FindRoot(const AccessUnionFind& union_find, const Inst* inst) {
  const Inst* at = inst;
  while (true) {
    const Inst* parent = union_find.at(at);
    if (parent == at) return at;
    at = parent;
  }
}

// A negative coordinate would wrap to a huge one, so callers must pass regions that start inside
// the tensor.
T4<uint32_t> Unsigned(const T4<int32_t>& v) {
  return T4<uint32_t>(static_cast<uint32_t>(v.n), static_cast<uint32_t>(v.h), static_cast<uint32_t>(v.w),
                      static_cast<uint32_t>(v.c));
}

/// The whole tensor that `tensor`'s root is a part of, or the root itself.
Tensor* WholeOf(const DdrAccessContext& context, Tensor* tensor) {
  // Aliases are keyed by root tensors, hence the step to the root before the lookup.
  Tensor* root = tensor->GetParentOrSelf();
  auto alias = context.aliases->find(root);
  return alias == context.aliases->end() ? root : alias->second.whole;
}

// The comparison is between whole tensors, so reading one part counts as reading the tensor it
// belongs to.
bool Reads(const DdrAccessContext& context, const Inst& inst, const Tensor* whole) {
  for (const auto& input : inst.inputs) {
    if (input != nullptr && WholeOf(context, input.get()) == whole) return true;
  }
  return false;
}

// Such a FILTER is registered as a user of the tensor whatever its inputs are, and a later reader
// accepts it without asking whether it reads the tensor.
bool IsSecondGenerationFilter(const DdrAccessContext& context, const Inst& inst) {
  return context.second_generation && inst.GetType() == FILTER;
}

// Boxes are half-open in each of the four dimensions: h 0..4 and h 4..8 touch but do not overlap.
// One dimension without a common part is enough to separate them.
bool RegionsOverlap(const Roi& a, const Roi& b) {
  for (uint32_t d = 0; d < 4; ++d) {
    // 64 bits keep the sum of a signed coordinate and an unsigned size from wrapping.
    const int64_t begin = std::max<int64_t>(a.coord.dim(d), b.coord.dim(d));
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(a.coord.dim(d)) + a.size.dim(d),
                                          static_cast<int64_t>(b.coord.dim(d)) + b.size.dim(d));
    if (begin >= end) return false;
  }
  return true;
}

}  // namespace

// Links a to the root of b, not to b itself. If b already hangs under a root a, that root is a and
// the link stays a self-link, so no cycle arises that FindRoot could not leave. b has to be in the
// map already.
void UnionAccess(AccessUnionFind& union_find, const Inst* a, const Inst* b) { union_find[a] = FindRoot(union_find, b); }

// Records which bytes of the whole tensor one Inst touches, then looks through the users recorded
// so far for writers whose data it reads, prolongs their lives and links them to it. Because only
// earlier users are searched, a writer has to be recorded before its readers. GroupDdrAccesses and
// PlaceAccessGroups work from the ranges, byte rows and links left here.
void RecordDdrAccess(DdrAccessContext& context, Inst& inst, Tensor& tensor, const AliveRange& range) {
  const MarchConfig& march = *context.march;
  const bool compressed_sizes = context.use_compressed_size;
  Tensor* t = tensor.GetParentOrSelf();
  T4<uint32_t> coord(0, 0, 0, 0);
  uint64_t base = 0;
  if (auto alias = context.aliases->find(t); alias != context.aliases->end()) {
    t = alias->second.whole;
    coord = alias->second.coord;
    // For a part, base is the byte offset of its first element in the whole tensor; it stays 0
    // when the tensor is no part.
    base = march.GetDdrByteOffset(*t, coord, compressed_sizes, false, false);
  }
  const bool load_store = IsLoadOrStore(inst);
  const bool whole = context.whole_tensors->count(t) != 0;
  // Only a load or store can address a piece of a tensor. Any other Inst needs the tensor
  // registered as a whole one.
  if (!load_store && !whole) QXDK_INTERNAL_ERROR();
  Roi sram_region;
  if (load_store) {
    sram_region = static_cast<const LoadStoreInst&>(inst).GetSramRoi(march);
    // The shifted copy is in the whole tensor's coordinates, so transfers made through different
    // parts can be compared. sram_region itself stays relative to the part for the size and offset
    // lookups below.
    Roi shifted = sram_region;
    for (uint32_t d = 0; d < 4; ++d) shifted.coord.dim(d) += static_cast<int32_t>(coord.dim(d));
    context.load_store_regions[&inst] = shifted;
  }
  AccessUnionFind& union_find = context.union_find[t];
  // try_emplace keeps a link made by an earlier recording of the same Inst; assigning would cut it
  // out of its class.
  union_find.try_emplace(&inst, &inst);

  uint64_t start = base;
  uint64_t size = 0;
  if (whole) {
    size = march.GetTensorSramByteSize(*t, compressed_sizes);
  } else {
    auto& transfer = static_cast<LoadStoreInst&>(inst);
    if (transfer.first_ddr_offset_in_root != kUnplaced) {
      QXDK_INTERNAL_ERROR("load/store OffsetInRootDdr should not be set at this point;");
    }
    const Tensor& sram_tensor = *transfer.GetSramTensor();
    const Tensor& sram_root = *sram_tensor.GetParentOrSelf();
    if (compressed_sizes && sram_root.attributes->compressed) {
      size = march.GetLoadStoreByteSize(inst);
    } else {
      // Clipping to the stored extents keeps the end corner on an element that exists in DDR: a
      // region of h 0..8 on a tensor stored with h 6 is measured up to h 5.
      const Roi extent(T4<int32_t>(0, 0, 0, 0), sram_tensor.attributes->ddr_dim);
      const Roi g = sram_region.Intersect(extent);
      const T4<uint32_t> first = Unsigned(g.coord);
      // The end coordinate is exclusive, so one is taken off per dimension to reach the last
      // element.
      const T4<uint32_t> last = Unsigned(g.OuterEndCoord() - T4<int32_t>(1, 1, 1, 1));
      // Both offsets are inclusive, hence the + 1: a first offset of 0 and a last one of 127 make
      // 128 bytes.
      size = static_cast<uint64_t>(march.GetDdrByteOffset(sram_root, last, compressed_sizes, true, true)) -
             march.GetDdrByteOffset(sram_root, first, compressed_sizes, false, false) + 1;
    }
    if (compressed_sizes && tensor.attributes->compressed) {
      const auto& pieces = sram_root.attributes->ddr_offsets;
      // The lookup is by the exact region. A transfer whose region differs from the recorded
      // pieces, even one lying inside a piece, ends in the error below.
      auto piece = pieces.find(sram_region);
      if (piece == pieces.end()) {
        QXDK_INTERNAL_ERROR("compressed feature offset_from_root_begin is not set when assembling.");
      }
      start = base + piece->second;
    } else {
      // The region is still relative to the part and base supplies the rest; using the shifted
      // coordinates here would count the part's position twice.
      start = base + march.GetDdrByteOffset(*t, Unsigned(sram_region.coord), compressed_sizes, false, false);
    }
  }
  context.table[{&inst, t}] = DdrByteRange{static_cast<uint32_t>(start), static_cast<uint32_t>(size)};

  // An Inst has one alive range across its tensors, and a repeated recording must bring the same
  // one. Since a later reader may prolong the stored range, the accesses of one Inst have to be
  // recorded before those of its readers.
  auto [own, added] = context.ranges.try_emplace(&inst, range);
  if (added) {
    context.recorded.push_back(&inst);
  } else if (own->second.first != range.first || own->second.last != range.last) {
    QXDK_INTERNAL_ERROR();
  }

  const int32_t type = inst.GetType();
  const bool reads = Reads(context, inst, t);
  std::vector<Inst*>& users = context.users[t];
  if (type == LOAD || (type != STORE && reads)) {
    const bool heap = t->attributes->located_region == kHeapRegion;
    for (Inst* user : users) {
      if (user == &inst) continue;
      const int32_t user_type = user->GetType();
      // Loads are not put into the user list at the end of this method, so meeting one means the
      // list was corrupted.
      if (user_type == LOAD) QXDK_INTERNAL_ERROR();
      if (user_type != STORE && !IsSecondGenerationFilter(context, *user) && !Reads(context, *user, t)) {
        QXDK_INTERNAL_ERROR();
      }
      if (heap) {
        if (inst.core_id > 1) QXDK_INTERNAL_ERROR("Bad core index for insts in heap");
        // PlaceAccessGroups keeps a separate heap pool per core, so equal offsets on different
        // cores are different memory.
        if (user->core_id != inst.core_id) continue;
      }
      // Within one segment, accesses of different cores are left unlinked; across segments the
      // core makes no difference.
      if (user->segment_id == inst.segment_id && user->core_id != inst.core_id) continue;
      bool overlap = false;
      if (type == LOAD && user_type == STORE) {
        // Transfers are compared as boxes because byte ranges also cover the gaps between rows. In
        // a 4 x 8 byte plane, columns 0..3 span bytes 0..27 and columns 4..7 span bytes 4..31: the
        // ranges overlap though no element is shared.
        overlap = RegionsOverlap(context.load_store_regions.at(&inst), context.load_store_regions.at(user));
      } else {
        const DdrByteRange& theirs = context.table.at({user, t});
        // Half-open ranges again, with the sums in 64 bits so that an end beyond the 32-bit range
        // does not wrap.
        overlap = theirs.start < start + size && start < static_cast<uint64_t>(theirs.start) + theirs.size;
      }
      AliveRange& user_range = context.ranges.at(user);
      if (overlap) {
        // The written bytes must survive until the reader is done: a store alive over 3..5 that is
        // read by a load at 9..9 becomes 3..9.
        user_range.last = std::max(user_range.last, range.last);
        UnionAccess(union_find, user, &inst);
      }
      // This stands outside the overlap test on purpose of the rule: for a host reader, the users
      // that passed the filters above keep their intermediate bytes until the reader's segment
      // ends, overlapping or not.
      if (context.host->count(&inst) != 0 && t->attributes->located_region == kIntermediateRegion) {
        user_range.last = std::max(user_range.last, context.segment_end->at(static_cast<uint16_t>(inst.segment_id)));
      }
    }
  }
  if (type == STORE || IsSecondGenerationFilter(context, inst) || (type != LOAD && reads)) users.push_back(&inst);
}

// Turns the recorded accesses into groups that must keep their relative byte positions. It
// collects the accesses per tensor in time order, makes one group per union-find class, and then
// joins groups of one tensor until nothing changes. The result is ordered by first position, which
// the placement relies on.
std::vector<DdrAccessGroup> GroupDdrAccesses(DdrAccessContext& context,
                                             const std::unordered_set<const Tensor*>& ddr_tensors) {
  // Sorted with their ranges beside them, so that the comparisons look nothing up.
  std::vector<std::pair<AliveRange, Inst*>> keyed;
  keyed.reserve(context.recorded.size());
  for (Inst* inst : context.recorded) keyed.emplace_back(context.ranges.at(inst), inst);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.first, a.first.last) < std::tie(b.first.first, b.first.last);
  });
  std::vector<Inst*> insts;
  insts.reserve(keyed.size());
  for (const auto& entry : keyed) insts.push_back(entry.second);
  // The hash maps are keyed by pointers, whose order differs between runs. Walking this list
  // instead keeps the grouping repeatable.
  std::vector<Tensor*> tensors;  // in order of first access
  std::unordered_map<const Tensor*, std::vector<Inst*>> accesses;
  std::vector<const Tensor*> seen;  // an Inst has few operands: a list beats a set
  for (Inst* inst : insts) {
    seen.clear();
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      if (inst->GetInputOutput(i) == nullptr) continue;
      Tensor* t = WholeOf(context, inst->GetInputOutput(i));
      // An Inst that touches two parts of one tensor, or the same tensor twice, is entered once
      // for it.
      if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
      seen.push_back(t);
      if (ddr_tensors.count(t) == 0) continue;
      const int32_t region = t->attributes->located_region;
      // Tensors in other regions get no place from this pass.
      if (region != kIntermediateRegion && region != kHeapRegion) continue;
      AccessUnionFind& union_find = context.union_find[t];
      union_find.try_emplace(inst, inst);
      auto [list, fresh] = accesses.try_emplace(t);
      if (fresh) tensors.push_back(t);
      list->second.push_back(inst);
      if (context.whole_tensors->count(t) != 0) {
        // A whole tensor has one address for all its users, so its accesses are forced into a
        // single class.
        UnionAccess(union_find, inst, list->second.front());
        continue;
      }
      if (t->attributes->ddr_index != kUnplaced) {
        QXDK_INTERNAL_ERROR("located offset should not be determined at this point");
      }
      // An Inst has a range exactly when it has recorded bytes.
      if (context.ranges.count(inst) == 0) QXDK_INTERNAL_ERROR("Inst root offset and size not computed?");
    }
  }

  std::vector<DdrAccessGroup> groups;
  for (Tensor* t : tensors) {
    const AccessUnionFind& union_find = context.union_find.at(t);
    std::vector<const Inst*> roots;
    std::unordered_map<const Inst*, std::vector<Inst*>> classes;
    for (Inst* inst : accesses.at(t)) {
      const Inst* root = FindRoot(union_find, inst);
      auto [members, fresh] = classes.try_emplace(root);
      // Roots are kept in order of appearance for the same reason as the tensor list above.
      if (fresh) roots.push_back(root);
      members->second.push_back(inst);
    }
    for (const Inst* root : roots) {
      DdrAccessGroup group;
      group.tensor = t;
      group.insts = classes.at(root);
      // Puts the earliest Inst in front; its id is the last tie-breaker when the groups are
      // sorted.
      std::stable_sort(group.insts.begin(), group.insts.end(), [&](const Inst* a, const Inst* b) {
        return context.ranges.at(a).first < context.ranges.at(b).first;
      });
      group.first = INT32_MAX;
      group.last = INT32_MIN;
      uint64_t base = UINT64_MAX;
      uint64_t end = 0;
      for (const Inst* inst : group.insts) {
        const AliveRange& range = context.ranges.at(inst);
        group.first = std::min(group.first, range.first);
        group.last = std::max(group.last, range.last);
        // at() throws if an Inst has this tensor among its operands but never recorded bytes for
        // it.
        const DdrByteRange& bytes = context.table.at({inst, t});
        // The group takes the bounding range, gaps included: 64 bytes at 0 and 64 bytes at 128
        // give base 0 and span 192.
        base = std::min<uint64_t>(base, bytes.start);
        end = std::max<uint64_t>(end, static_cast<uint64_t>(bytes.start) + bytes.size);
        group.core = static_cast<uint8_t>(group.core | inst->core_id);
      }
      if (group.last < group.first) QXDK_INTERNAL_ERROR("Bad alive range");
      // An empty range is refused, so a group has a span of at least 1.
      if (base >= end) QXDK_INTERNAL_ERROR("Bad offset range");
      group.base = static_cast<uint32_t>(base);
      group.span = static_cast<uint32_t>(end - base);
      groups.push_back(std::move(group));
    }
  }
  // Equal first positions go by tensor id, then by the id of the group's first Inst.
  std::stable_sort(groups.begin(), groups.end(), [](const DdrAccessGroup& a, const DdrAccessGroup& b) {
    return std::make_tuple(a.first, a.tensor->id, a.insts.front()->id) <
           std::make_tuple(b.first, b.tensor->id, b.insts.front()->id);
  });

  bool joined = true;
  // A join widens a group, which may then meet a group it missed before, so passes repeat until
  // one joins nothing. Each join removes a group, so the loop ends.
  while (joined) {
    joined = false;
    std::vector<DdrAccessGroup> output;
    // Only groups of one tensor join: the output's groups by tensor, in output order.
    std::unordered_map<const Tensor*, std::vector<size_t>> by_tensor;
    for (DdrAccessGroup& q : groups) {
      std::vector<size_t>& candidates = by_tensor[q.tensor];
      auto p = std::find_if(candidates.begin(), candidates.end(), [&](size_t index) {
        const DdrAccessGroup& g = output[index];
        // Groups come in order of their first position, so g does not start after q and this one
        // comparison decides whether they are alive together. Both ends are inclusive.
        return g.last >= q.first && g.core == q.core &&
               !(static_cast<uint64_t>(g.base) >= static_cast<uint64_t>(q.base) + q.span);
      });
      if (p == candidates.end()) {
        // Indices are stored instead of pointers because output may reallocate as it grows. The
        // index must be taken before the push.
        candidates.push_back(output.size());
        output.push_back(std::move(q));
        continue;
      }
      DdrAccessGroup& into = output[*p];
      const uint64_t end =
          std::max<uint64_t>(static_cast<uint64_t>(into.base) + into.span, static_cast<uint64_t>(q.base) + q.span);
      into.first = std::min(into.first, q.first);
      into.last = std::max(into.last, q.last);
      into.base = std::min(into.base, q.base);
      if (end <= into.base) QXDK_INTERNAL_ERROR();
      // For example, 0..64 joined with 32..96 gives base 0 and span 96.
      into.span = static_cast<uint32_t>(end - into.base);
      into.insts.insert(into.insts.end(), q.insts.begin(), q.insts.end());
      joined = true;
    }
    groups = std::move(output);
  }
  // Joining appended one Inst list to another, so the time order inside a group has to be
  // restored.
  for (DdrAccessGroup& group : groups) {
    std::stable_sort(group.insts.begin(), group.insts.end(), [&](const Inst* a, const Inst* b) {
      return context.ranges.at(a).first < context.ranges.at(b).first;
    });
  }
  return groups;
}

// Places the groups one after another, first fit, around the bytes still alive in the same pool,
// and raises region_sizes to the highest end reached. Groups must arrive by ascending first
// position, since expired entries are dropped for good. A second pass then writes the tensor
// addresses and the transfers' offsets, which is possible only once the lowest piece of each
// tensor is known.
void PlaceAccessGroups(DdrAccessContext& context, std::vector<DdrAccessGroup>& groups,
                       std::array<int32_t, kDdrRegionKindCount>& region_sizes) {
  const MarchConfig& march = *context.march;
  struct PoolEntry {
    int32_t last;
    int32_t inst_id;
    int32_t offset;
    uint32_t size;
    // Ordered by end of life, so expired entries sit at the front. Entries may compare equal, as
    // when one Inst uses two tensors, hence the multiset.
    bool operator<(const PoolEntry& other) const {
      return std::tie(last, inst_id) < std::tie(other.last, other.inst_id);
    }
  };
  std::map<std::pair<int32_t, uint32_t>, std::multiset<PoolEntry>> pools;
  std::vector<Tensor*> tensors;  // in order of first placement
  std::unordered_map<const Tensor*, std::map<int32_t, std::vector<Inst*>>> pieces;
  const uint64_t march_alignment = march.ddr_prefered_alignment;
  for (DdrAccessGroup& g : groups) {
    const int32_t region = g.tensor->attributes->located_region;
    if (region == kHeapRegion && g.core > 1) QXDK_INTERNAL_ERROR("Heap region group should only use one TNX");
    // A heap region has a pool per core; other regions share one pool among the cores.
    std::multiset<PoolEntry>& pool = pools[{region, region == kHeapRegion ? g.core : 0u}];
    // Alive ranges are inclusive: an entry whose last is 5 still blocks a group that starts at 5.
    for (auto entry = pool.begin(); entry != pool.end() && entry->last < g.first;) entry = pool.erase(entry);
    std::vector<std::pair<uint64_t, uint64_t>> used;
    for (const PoolEntry& entry : pool) used.emplace_back(entry.offset, entry.size);
    std::sort(used.begin(), used.end());
    std::vector<std::pair<uint64_t, uint64_t>> joined;
    for (const auto& range : used) {
      if (!joined.empty() && range.first < joined.back().first + joined.back().second) {
        auto& back = joined.back();
        // Merges overlapping pieces into one occupied range: 64 bytes at 0 and 64 bytes at 32
        // become 96 bytes at 0.
        back.second = std::max(back.first + back.second, range.first + range.second) - back.first;
      } else {
        joined.push_back(range);
      }
    }
    // Every candidate place honours the tensor's own alignment as well as the march's.
    const uint64_t own = g.tensor->attributes->ddr_alignment;
    // An own alignment of 0 means no demand and must bypass lcm, which would return 0. Otherwise
    // 64 and 48 give 192, a multiple of both.
    const uint64_t alignment = own == 0 ? march_alignment : std::lcm(march_alignment, own);
    uint64_t offset = 0;
    // Offset 0 stands when nothing is alive or the group fits before the first occupied range.
    if (!joined.empty() && joined.front().first < g.span) {
      for (size_t i = 0; i < joined.size(); ++i) {
        // Tries the place behind each occupied range; behind the last one there is no neighbour,
        // so the search ends there at the latest. With 0..100 and 256..300 occupied, alignment 64
        // and span 64, the first try is 128, and 128 + 64 does not pass 256.
        offset = AlignCeil<uint64_t>(joined[i].first + joined[i].second, alignment);
        if (i + 1 == joined.size() || joined[i + 1].first >= offset + g.span) break;
      }
    }
    const uint64_t end = AlignCeil<uint64_t>(offset + g.span, march_alignment);
    // Checked in 64 bits before the casts to int32_t below, which would otherwise turn a large end
    // negative.
    if (end > static_cast<uint64_t>(INT32_MAX)) {
      ReportUnsupportedModel(g.tensor->GetDescription(), " does not fit in DDR region ", GetDdrRegionName(region));
    }
    // Sizes already in the array are kept if larger, so the value is a high-water mark.
    region_sizes[region] = std::max(region_sizes[region], static_cast<int32_t>(end));
    g.offset = static_cast<int32_t>(offset);
    auto [tensor_pieces, fresh] = pieces.try_emplace(g.tensor);
    if (fresh) tensors.push_back(g.tensor);
    for (Inst* inst : g.insts) {
      auto row = context.table.find({inst, g.tensor});
      if (row == context.table.end()) QXDK_INTERNAL_ERROR("No inst root offset and size?");
      const DdrByteRange& bytes = row->second;
      if (bytes.start < g.base) QXDK_INTERNAL_ERROR("Bad offset");
      // Moves the access with its group and keeps its distance from the group's base: offset 128,
      // base 32 and start 96 give 192.
      const int32_t piece = static_cast<int32_t>(offset + bytes.start - g.base);
      tensor_pieces->second[piece].push_back(inst);
      // The pool holds single accesses with their own ends of life, not the group, so a later
      // group can reuse bytes as soon as their user has expired.
      pool.insert(PoolEntry{context.ranges.at(inst).last, inst->id, piece, bytes.size});
    }
  }

  for (Tensor* t : tensors) {
    const std::map<int32_t, std::vector<Inst*>>& by_offset = pieces.at(t);
    if (by_offset.empty()) QXDK_INTERNAL_ERROR("Empty offsets and insts?");
    if (t->attributes->ddr_index != kUnplaced) {
      QXDK_INTERNAL_ERROR("Located Offset should not be determined at this point");
    }
    if (!t->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    // The map is sorted by offset, so its first key is the tensor's lowest address.
    const int32_t located = by_offset.begin()->first;
    t->attributes->ddr_index = located;
    uint64_t end = 0;
    const bool whole = context.whole_tensors->count(t) != 0;
    for (const auto& [piece, insts] : by_offset) {
      for (Inst* inst : insts) {
        const uint64_t piece_end = static_cast<uint64_t>(piece) + context.table.at({inst, t}).size;
        if (piece_end > 4294967294ull) {
          const Inst& named = inst->original_inst != nullptr ? *inst->original_inst : *inst;
          QXDK_INTERNAL_ERROR(named.name, " has too large tensor in model, tensor size aligned to ",
                              context.table.at({inst, t}).size, ", offset is ", piece,
                              ", The sum exceeds UINT32_MAX, which is not supported");
        }
        end = std::max(end, piece_end);
        // Users of a whole tensor work from the tensor's address and need no offset of their own.
        if (whole) continue;
        if (!IsLoadOrStore(*inst)) QXDK_INTERNAL_ERROR("Only load store can use this allocation method");
        auto& transfer = static_cast<LoadStoreInst&>(*inst);
        if (transfer.first_ddr_offset_in_root != kUnplaced) {
          QXDK_INTERNAL_ERROR("First ddr offset in root should not be determined at this point");
        }
        if (WholeOf(context, transfer.GetInputOutput(0)) != t) QXDK_INTERNAL_ERROR("Bad root tensor");
        if (piece < located) QXDK_INTERNAL_ERROR("Bad offset");
        // Stored relative to the tensor's address: pieces at 128 and 512 give ddr_index 128 and
        // transfer offsets 0 and 384.
        transfer.first_ddr_offset_in_root = piece - located;
      }
    }
    if (end <= static_cast<uint64_t>(located)) QXDK_INTERNAL_ERROR("Bad offset");
    const uint64_t span = end - static_cast<uint64_t>(located);
    // Groups of one tensor may lie far apart or share bytes at different times, so the span used
    // can differ from the tensor's plain size. It is written only in that case.
    if (span != march.GetTensorSramByteSize(*t, context.use_compressed_size)) {
      t->attributes->ddr_byte_size = static_cast<uint32_t>(span);
    }
  }
}

}  // namespace qxdk
